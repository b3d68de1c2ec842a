"""Pseudo-labelled plates: what the committed file holds, how the reader's sample stream draws them,
and how the teacher's reads are decoded.

  TOLVANE_DATASETS=/path/to/datasets /usr/bin/python3 -m pytest -q tools/training/tests
"""
import itertools
import json
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import reader_data  # noqa: E402
import teacher  # noqa: E402
from common import CHAR_INDEX, DATASETS, decode_ids, load_annotations  # noqa: E402

LABELS = reader_data.PSEUDO_LABELS
needs_data = pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "car_plate_detection")),
                                reason="datasets not beside the checkout (TOLVANE_DATASETS)")


@needs_data
def test_committed_labels_name_unread_train_boxes():
    with open(reader_data.PSEUDO_LABELS, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    assert lines
    rows = {}
    for line in lines:
        s = line["dataset"]
        if s not in rows:
            rows[s] = {a["image"]: a for a in load_annotations(s)}
        a = rows[s][line["image"]]
        assert a["split"] == "train"
        plate = [p for p in a["plates"] if p["box"] == line["box"]]
        assert len(plate) == 1 and plate[0].get("text_quality") != "sure"
        assert line["was"] == ("unsure" if plate[0].get("text") else "null")
        assert all(c in CHAR_INDEX for c in line["text"]) and line["teacher_confidence"] > 0
    assert len(reader_data.pseudo_plates()) == len(lines)


@needs_data
def test_valid_split_images_are_never_drawn(tmp_path):
    valid = load_annotations("car_plate_detection", "valid")[0]
    train = load_annotations("car_plate_detection", "train")[0]
    f = tmp_path / "labels.jsonl"
    f.write_text("".join(json.dumps({"dataset": "car_plate_detection", "image": a["image"], "box": [1, 2, 60, 20],
                                     "text": t, "teacher_confidence": 0.9}) + "\n"
                         for a, t in [(valid, "AB123CD"), (train, "XY987ZW"), (train, "AB-12")]))
    assert [t for _, _, t in reader_data.pseudo_plates(str(f))] == ["XY987ZW"]


def _stream(monkeypatch, labels, weights, n=200):
    monkeypatch.setattr(reader_data, "PSEUDO_LABELS", labels)
    ds = reader_data.ReaderStream(seed=5, real_fraction=1.0, real_weights=weights)
    return [(x.numpy(), y.tolist()) for x, y in itertools.islice(iter(ds), n)]


@needs_data
def test_weight_zero_keeps_the_stream_without_them(monkeypatch, tmp_path):
    without = _stream(monkeypatch, str(tmp_path / "absent.jsonl"), {"car_plate_detection": 0.5})
    zero = _stream(monkeypatch, LABELS, {"car_plate_detection": 0.5, "pseudo": 0})
    assert len(without) == len(zero) == 200
    assert all(np.array_equal(a[0], b[0]) and a[1] == b[1] for a, b in zip(without, zero))
    # by default they come in at the share of their count
    default = _stream(monkeypatch, LABELS, {"car_plate_detection": 0.5})
    pseudo = {t for _, _, t in reader_data.pseudo_plates()}
    assert any(a[1] != b[1] and decode_ids(b[1]) in pseudo for a, b in zip(without, default))


@needs_data
def test_pseudo_key_draws_the_pseudo_plates(monkeypatch):
    texts = {t for _, _, t in reader_data.pseudo_plates()}
    only = {s: 0 for s in reader_data.REAL_SETS}
    drawn = _stream(monkeypatch, LABELS, dict(only, pseudo=1), n=20)
    assert {decode_ids(y) for _, y in drawn} <= texts


@needs_data
def test_a_labels_file_given_to_the_stream_is_the_one_drawn(tmp_path):
    train = load_annotations("car_plate_detection", "train")[0]
    f = tmp_path / "labels.jsonl"
    f.write_text(json.dumps({"dataset": "car_plate_detection", "image": train["image"], "box": [1, 2, 60, 20],
                             "text": "QW42ER", "reader_confidence": 0.9}) + "\n")
    only = {s: 0 for s in reader_data.REAL_SETS}
    ds = reader_data.ReaderStream(seed=5, real_fraction=1.0, real_weights=dict(only, pseudo=1), pseudo_labels=str(f))
    assert {decode_ids(y.tolist()) for _, y in itertools.islice(iter(ds), 5)} == {"QW42ER"}


def test_the_teacher_rewrites_its_own_rows_and_keeps_the_readers(monkeypatch, tmp_path):
    boxes = [("car_plate_detection", "a.jpg", [1, 2, 60, 20], "a.jpg", None),
             ("car_plate_detection", "b.jpg", [5, 5, 80, 30], "b.jpg", None)]
    monkeypatch.setattr(teacher, "unread_train_boxes", lambda sets: iter(boxes))
    monkeypatch.setattr(teacher, "load_rgb", lambda path: path)
    monkeypatch.setattr(teacher, "read_boxes", lambda t, items: [("AB123CD", 0.9, []), ("", 0.0, [])])
    out = tmp_path / "labels.jsonl"
    row = {"dataset": "car_plate_detection", "box": [5, 5, 80, 30], "text": "XY987ZW", "teacher_confidence": 0.8,
           "was": "null"}
    out.write_text("".join(json.dumps(r) + "\n" for r in [
        dict(row, image="a.jpg", text="OLD1234"),                     # the teacher's own, read again now
        dict(row, image="b.jpg", teacher="readers"),                  # another labeller's
        dict(row, image="a.jpg", box=[1, 2, 60, 20], teacher="readers")]))   # a box the teacher now reads
    teacher.label(type("Args", (), {"out": str(out), "threshold": 0.7})(), None)
    rows = [json.loads(line) for line in out.read_text().splitlines()]
    assert [(r["image"], r["text"], r.get("teacher")) for r in rows] == [("a.jpg", "AB123CD", None),
                                                                         ("b.jpg", "XY987ZW", "readers")]


def _decode(steps):
    """The teacher's decoding of one line given as (character, probability) per step; "" is the blank."""
    t = teacher.Teacher.__new__(teacher.Teacher)
    t.chars = ["<blank>"] + sorted({c for c, _ in steps if c}) + [" "]
    probs = np.full((len(steps), len(t.chars)), 0.001, dtype=np.float32)
    for i, (c, p) in enumerate(steps):
        probs[i, t.chars.index(c) if c else 0] = p
    return t.decode(probs)[:2]


@pytest.mark.parametrize("steps, text, conf", [
    # repeats collapse, blanks split them, separators vanish, lower case is raised
    ([("A", .9), ("A", .8), ("", .9), ("B", .95), ("-", .9), ("1", .99), ("", .9), ("1", .7), ("2", .9)], "AB112", .7),
    ([("k", .9), ("L", .9), ("5", .9), ("4", .9), ("A", .9), ("2", .9)], "KL54A2", .9),
    # a character outside the plate alphabet means the teacher is guessing
    ([("日", .9), ("0", .9), ("8", .9), ("9", .9), ("4", .9), ("1", .9)], "08941", 0.0),
    # too short, or fewer than two digits: a word or a badge, not a registration
    ([("A", .99), ("B", .99), ("1", .99), ("2", .99)], "AB12", 0.0),
    ([("B", .99), ("M", .99), ("W", .99), ("M", .99), ("5", .99)], "BMWM5", 0.0),
    # a province character only at the start of a Chinese plate
    ([("皖", .99), ("A", .99), ("1", .99), ("2", .99), ("3", .99), ("4", .99), ("5", .99)], "皖A12345", .99),
    ([("皖", .99), ("U", .99), ("N", .99), ("1", .99), ("2", .99), ("9", .99), ("5", .99), ("2", .99), ("6", .99)],
     "皖UN129526", 0.0),
])
def test_teacher_decoding(steps, text, conf):
    got_text, got_conf = _decode(steps)
    assert got_text == text
    assert got_conf == pytest.approx(conf, abs=1e-6)
