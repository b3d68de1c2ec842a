"""Detector training scenes: a plate that the scene's view cuts off is left out of the loss instead of
becoming a box that ends at the view's edge, and a view large enough shows it whole; a photo turned as a
tilted camera frames it keeps its boxes around its turned plates, and each scene can say whether it was
turned.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import argparse
import os
import random
import sys

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from detector_data import make_scene, shown_boxes, turn_scene  # noqa: E402
from models import Detector  # noqa: E402
from common import turn_option  # noqa: E402


def test_shown_boxes_keeps_mostly_visible_plates_and_cuts_the_rest():
    shown, cut = shown_boxes([[10, 10, 60, 40], [-5, 0, 95, 20], [-100, 0, 100, 50], [300, 300, 400, 340],
                              [400, 400, 450, 450]], 320)
    assert shown == [[10, 10, 60, 40], [0.0, 0, 95, 20]]
    assert cut == [[0.0, 0.0, 100, 50], [300, 300, 320, 320]]
    # a view wider than it is tall cuts at its own height
    shown, cut = shown_boxes([[10, 10, 60, 40], [10, 80, 60, 120], [350, 60, 395, 100]], 400, height=100)
    assert shown == [[10, 10, 60, 40], [350, 60, 395, 100]] and cut == [[10, 80, 60, 100]]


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


def _bright_box(img):
    """The upright box around the photo's bright pixels."""
    g = np.asarray(img.convert("L")) > 128
    ys, xs = np.flatnonzero(g.any(axis=1)), np.flatnonzero(g.any(axis=0))
    return [xs[0], ys[0], xs[-1] + 1, ys[-1] + 1]


@pytest.mark.parametrize("degrees", [0.0, 9.0, -9.0])
def test_a_turned_scene_keeps_each_box_around_its_turned_plate(degrees):
    photo = Image.new("RGB", (400, 300), (0, 0, 0))
    plate = [250, 200, 330, 220]                      # off the centre, so that turning moves it
    photo.paste((255, 255, 255), tuple(plate))
    turned, (boxes, others) = turn_scene(photo, degrees, ([plate], [[10, 10, 20, 20]]))
    assert turned.size == photo.size and len(others) == 1
    assert np.allclose(boxes[0], _bright_box(turned), atol=1.5)
    if degrees > 0:   # counter-clockwise: a plate right of and below the centre moves up
        assert boxes[0][1] < plate[1] - 5


def test_scenes_are_turned_only_when_asked(tmp_path):
    path = tmp_path / "photo.png"
    Image.fromarray(np.random.default_rng(0).integers(0, 255, (300, 400, 3), np.uint8)).save(path)
    row = {"path": str(path), "plates": [{"box": [150, 140, 250, 165]}]}

    def scene(turn, info=None):
        return make_scene(random.Random(4), row, 320, 320, turn=turn, info=info)[0].numpy()
    assert np.array_equal(scene((0.0, 0.0)), make_scene(random.Random(4), row, 320, 320)[0].numpy())
    assert np.array_equal(scene((0.0, 10.0)), scene((0.0, 0.0)))
    assert not np.array_equal(scene((1.0, 10.0)), scene((0.0, 0.0)))
    # the scene says whether it was turned, and saying so changes nothing else
    for turn, turned in (((0.0, 10.0), False), ((1.0, 10.0), True)):
        info = {}
        assert np.array_equal(scene(turn, info), scene(turn)) and info == {"turned": turned}


@pytest.mark.parametrize("text, expected", [("", (0.0, 0.0)), ("0.5,10", (0.5, 10.0)), ("1,0", (1.0, 0.0)),
                                            ("0.5", None), ("2,10", None), ("0.5,60", None), ("a,b", None)])
def test_turn_option(text, expected):
    if expected is None:
        with pytest.raises(argparse.ArgumentTypeError):
            turn_option(text)
    else:
        assert turn_option(text) == expected
