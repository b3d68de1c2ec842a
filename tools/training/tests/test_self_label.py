"""Pseudo-labels read by our own readers: which reads are kept, and what the labels file gains.

  TOLVANE_DATASETS=/path/to/datasets /usr/bin/python3 -m pytest -q tools/training/tests
"""
import itertools
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import self_label  # noqa: E402
from common import DATASETS, load_annotations  # noqa: E402

needs_data = pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "car_plate_detection")),
                                reason="datasets not beside the checkout (TOLVANE_DATASETS)")


class Reads:
    """An ensemble stand-in: per call (one call per view) the texts and confidences given."""

    def __init__(self, *views):
        self.views = iter(views)

    def read(self, x):
        text, conf = next(self.views)
        return [text] * len(x), [conf] * len(x)


@needs_data
@pytest.mark.parametrize("views, added", [
    ((("AB123CD", 0.9), ("AB123CD", 0.7)), 4),     # both views agree, the weaker above the threshold
    ((("AB123CD", 0.9), ("AB123CO", 0.9)), 0),     # the views disagree
    ((("AB123CD", 0.9), ("AB123CD", 0.5)), 0),     # the weaker view below the threshold
    ((("AB12", 0.9), ("AB12", 0.9)), 0),           # too short for a plate
])
def test_only_reads_both_views_agree_on_are_added_once(monkeypatch, tmp_path, views, added):
    items = list(itertools.islice(self_label.unread_train_boxes(), 5))
    monkeypatch.setattr(self_label, "unread_train_boxes", lambda: iter(items))
    out = tmp_path / "labels.jsonl"
    held = {"dataset": items[0][0], "image": items[0][1], "box": items[0][2], "text": "HELD1",
            "teacher_confidence": 0.8, "was": "null"}
    out.write_text(json.dumps(held) + "\n")
    self_label.label(Reads(*views), 0.6, str(out))
    rows = [json.loads(line) for line in out.read_text().splitlines()]
    assert rows[0] == held and len(rows) == 1 + added
    annotations = {a["image"]: a for s in {r["dataset"] for r in rows} for a in load_annotations(s, "train")}
    for r in rows[1:]:
        plate = next(p for p in annotations[r["image"]]["plates"] if p["box"] == r["box"])
        assert plate.get("text_quality") != "sure" and r["was"] == ("unsure" if plate.get("text") else "null")
        assert r["text"] == "AB123CD" and r["teacher_confidence"] == 0.7
