"""The shipped model files of models/, when the checkout has them, wired in place of provisioning."""
import json
import os

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODELS = os.environ.get("TOLVANE_TEST_MODELS") or os.path.join(ROOT, "models")
DATASETS = os.path.abspath(os.path.join(ROOT, "..", "shared", "datasets"))


def model(name):
    return os.path.join(MODELS, name)


def require(*names):
    missing = [name for name in names if not os.path.exists(model(name))]
    if missing:
        pytest.skip("shipped models not present: " + ", ".join(missing))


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
