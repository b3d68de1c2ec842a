"""The valid photos turned and scaled a little for `make eval`: each change keeps the labelled plates on
the plates, and the summary pools the photo sets by their plates (synthetic crops left out).

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "eval"))
from make_perturbed_sets import changes  # noqa: E402
from summarize_perturbed import mean, pooled  # noqa: E402


def test_every_change_keeps_the_box_on_the_plate():
    # a white plate on black, off the centre the turns go round: after each change the box still holds
    # the white area, and little else
    img = Image.new("RGB", (400, 300))
    img.paste((255, 255, 255), (40, 40, 140, 65))
    for name, frame in changes().items():
        out, (box,) = frame(img, [[40, 40, 140, 65]])
        a = np.asarray(out.convert("L"), dtype=np.float32) / 255
        x1, y1, x2, y2 = (int(round(v)) for v in box)
        inside = a[y1:y2, x1:x2].sum()
        assert inside > 0.95 * a.sum(), name
        assert inside > 0.6 * (x2 - x1) * (y2 - y1), name
    small, (box,) = changes()["scaled0.7"](img, [[40, 40, 140, 65]])
    assert small.size == (280, 210) and box == [28.0, 28.0, 98.0, 45.5]


def test_summary_pools_photo_sets_by_their_plates():
    def photos(plates, tp, sure, exact, box):
        return {"kind": "photos", "plates": plates, "true_positives": tp, "sure_plates": sure, "exact": exact,
                "exact_on_labelled_box": box}
    figures = {"configurations": [{"detector": "640p_fp32", "reader": "fp32", "sets": {
        "a": photos(10, 9, 4, 1.0, 0.5),
        "b": photos(30, 21, 12, 0.5, 0.75),
        "negatives": photos(0, 0, 0, None, None),
        "synthetic-heldout/eu": {"kind": "synthetic", "crops": 150, "exact": 0.1},
    }}]}
    recall, exact, box = pooled(figures)[("640p_fp32", "fp32")]
    assert (recall, exact, box) == (30 / 40, 10 / 16, 11 / 16)
    assert mean([(0.5, 0.25, 1.0), (1.0, 0.75, None)]) == (0.75, 0.5, None)
