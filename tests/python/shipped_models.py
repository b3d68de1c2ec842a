"""The shipped model files of models/, when the checkout has them, wired in place of provisioning."""
import json
import os

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODELS = os.environ.get("TOLVANE_TEST_MODELS") or os.path.join(ROOT, "models")
DATASETS = os.path.abspath(os.environ.get("TOLVANE_DATASETS") or os.path.join(ROOT, "..", "shared", "datasets"))


def model(name):
    return os.path.join(MODELS, name)


def require(*names):
    missing = [name for name in names if not os.path.exists(model(name))]
    if missing:
        pytest.skip("shipped models not present: " + ", ".join(missing))


def overlap(a, b):
    """Intersection over union of two (x1, y1, x2, y2) boxes."""
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def dashcam_samples(count):
    """(path, plate boxes) of the first validation frames of the dash-cam set that have plates."""
    folder = os.path.join(DATASETS, "romanian_dashcam")
    index = os.path.join(folder, "annotations.jsonl")
    if not os.path.exists(index):
        pytest.skip("datasets not present")
    samples = []
    with open(index, encoding="utf-8") as handle:
        for line in handle:
            record = json.loads(line)
            if record["split"] == "valid" and record["plates"]:
                samples.append((os.path.join(folder, record["image"]), [p["box"] for p in record["plates"]]))
            if len(samples) == count:
                break
    return samples
