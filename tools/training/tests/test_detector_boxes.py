"""Crops cut at the shipped detector's boxes: how detections are matched to labelled boxes, and how the
reader's sample stream draws them.

  TOLVANE_DATASETS=/path/to/datasets /usr/bin/python3 -m pytest -q tools/training/tests
"""
import itertools
import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import detector_boxes  # noqa: E402
import reader_data  # noqa: E402
import render  # noqa: E402
from common import DATASETS, decode_ids, load_annotations, load_rgb  # noqa: E402

needs_data = pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "car_plate_detection")),
                                reason="datasets not beside the checkout (TOLVANE_DATASETS)")

A, B = [0, 0, 100, 20], [200, 0, 300, 20]


@pytest.mark.parametrize("detections, truths, expected", [
    ([[2, 0, 102, 20]], [A, B], {0: [2, 0, 102, 20]}),
    # each labelled box is taken once, by the first detection that overlaps it
    ([[0, 0, 90, 20], [0, 0, 100, 20]], [A], {0: [0, 0, 90, 20]}),
    # a second detection moves on to the next box it overlaps enough
    ([[0, 0, 100, 20], [5, 0, 105, 20]], [A, [10, 0, 110, 20]], {0: [0, 0, 100, 20], 1: [5, 0, 105, 20]}),
    # an overlap of 0.4 or less is no match
    ([[0, 0, 40, 20], [250, 0, 400, 20]], [A, B], {}),
])
def test_match(detections, truths, expected):
    assert detector_boxes.match(detections, truths) == expected


def _stream(monkeypatch, share, boxes, n=60):
    monkeypatch.setattr(render, "photometric", lambda im, rng, strength: im)
    ds = reader_data.ReaderStream(seed=7, real_fraction=1.0, detected_share=share, detected_boxes=boxes,
                                  real_weights={s: float(s == "car_plate_detection") for s in reader_data.REAL_SETS}
                                  | {"pseudo": 0})
    return [(x.numpy(), y.tolist()) for x, y in itertools.islice(iter(ds), n)]


@needs_data
def test_stream_cuts_at_detected_boxes(monkeypatch, tmp_path):
    photos = [a for a in load_annotations("car_plate_detection", "train") if a["plates"]]
    valid = load_annotations("car_plate_detection", "valid")[0]
    f = tmp_path / "boxes.jsonl"
    # each plate "detected" 3 px left of its labelled box, so a cut there is unlike any jittered one
    rows = [{"dataset": "car_plate_detection", "image": a["image"], "box": p["box"],
             "detected": {"640p": [p["box"][0] - 3, p["box"][1], p["box"][2] - 3, p["box"][3]]}}
            for a in photos + [valid] for p in a["plates"]]
    f.write_text("".join(json.dumps(r) + "\n" for r in rows))
    assert not any(k[0] == valid["path"] for k in reader_data.detector_boxes(str(f)))

    cut = {}
    for a in photos:
        img = load_rgb(a["path"])
        for p in a["plates"]:
            d = [p["box"][0] - 3, p["box"][1], p["box"][2] - 3, p["box"][3]]
            cut.setdefault(p.get("text"), []).append(reader_data.to_tensor(reader_data.cut_crop(img, d)).numpy())
    drawn = _stream(monkeypatch, 1.0, str(f))
    assert all(any(np.array_equal(x, c) for c in cut[decode_ids(y)]) for x, y in drawn)

    # share 0: the stream is what it was without the file
    without = _stream(monkeypatch, 0.0, str(tmp_path / "absent.jsonl"))
    zero = _stream(monkeypatch, 0.0, str(f))
    assert all(np.array_equal(a[0], b[0]) and a[1] == b[1] for a, b in zip(without, zero))
    assert not any(np.array_equal(a[0], b[0]) for a, b in zip(without, drawn))
