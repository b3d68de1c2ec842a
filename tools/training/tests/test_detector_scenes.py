"""Detector training scenes: a plate that the scene's view cuts off is left out of the loss instead of
becoming a box that ends at the view's edge, and a view large enough shows it whole.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import random
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from detector_data import make_scene, shown_boxes  # noqa: E402
from models import Detector  # noqa: E402


def test_shown_boxes_keeps_mostly_visible_plates_and_cuts_the_rest():
    shown, cut = shown_boxes([[10, 10, 60, 40], [-5, 0, 95, 20], [-100, 0, 100, 50], [300, 300, 400, 340],
                              [400, 400, 450, 450]], 320)
    assert shown == [[10, 10, 60, 40], [0.0, 0, 95, 20]]
    assert cut == [[0.0, 0.0, 100, 50], [300, 300, 320, 320]]


def test_a_plate_wider_than_the_patch_is_ignored_and_seen_whole_in_a_wider_patch(tmp_path):
    path = tmp_path / "close-up.png"
    Image.fromarray(np.full((600, 1000, 3), 128, np.uint8)).save(path)
    plate = [100, 250, 900, 350]                    # 0.8 of the width: ~510 px on a 640 scene
    row = {"path": str(path), "plates": [{"box": plate}]}
    st = Detector.STRIDE
    for seed in range(12):
        rng = random.Random(seed)
        _, boxes, mask = make_scene(rng, row, 640, 320)
        # pasted extra plates (at most 0.3 of the photo's width) may remain; the close-up may not
        assert all(b[2] - b[0] < 0.32 * 640 for b in boxes), seed
        assert mask is not None and mask.min() == 0.0, seed
    wide = []
    for seed in range(12):
        _, boxes, mask = make_scene(random.Random(seed), row, 640, 640)
        wide += [b[2] - b[0] for b in boxes if b[2] - b[0] > 320]
        if mask is not None:
            assert mask.shape == (640 // st, 640 // st)
    assert wide and max(wide) > 400
