"""Real plate crops for reader training: the turned, sheared and shrunk cut of a labelled box.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import itertools
import os
import random
import sys

import numpy as np
import pytest
from PIL import Image, ImageDraw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import reader_data  # noqa: E402
from common import DATASETS  # noqa: E402

BOX = (100, 80, 300, 130)


def _photo():
    """A dark photo with a white plate in BOX and a dark cross through the plate's centre."""
    im = Image.new("RGB", (400, 220), (20, 20, 20))
    d = ImageDraw.Draw(im)
    d.rectangle((BOX[0], BOX[1], BOX[2] - 1, BOX[3] - 1), fill=(250, 250, 250))
    d.rectangle((194, BOX[1], 205, BOX[3] - 1), fill=(0, 0, 0))
    d.rectangle((BOX[0], 101, BOX[2] - 1, 108), fill=(0, 0, 0))
    return im


def _first_samples(**kw):
    """The first 40 (crop, label) pairs of a reader stream of fixed seed, without pseudo-labelled plates."""
    ds = reader_data.ReaderStream(seed=7, real_weights={"pseudo": 0}, **kw)
    return [(x.numpy(), y.tolist()) for x, y in itertools.islice(iter(ds), 40)]


def _dark_centre(profile):
    """Where a profile's dark part lies, as a share of its length (pixel centres)."""
    d = np.clip(200.0 - profile, 0, None)
    return (np.arange(len(profile)) + 0.5) @ d / d.sum() / len(profile)


def test_warped_crop_keeps_the_plate_in_place_at_its_box_size_or_small():
    photo = _photo()
    widths = set()
    for seed in range(200):
        crop = reader_data.warped_crop(random.Random(seed), photo, BOX, jitter=0.0)
        w, h = crop.size
        widths.add(w)
        assert w in range(206, 211) or 40 <= w <= 90, (seed, crop.size)
        g = np.asarray(crop.convert("L"), dtype=np.float32)
        cols = [slice(int(w * 0.1), int(w * 0.4)), slice(int(w * 0.6), int(w * 0.9))]
        rows = [slice(int(h * 0.2), int(h * 0.35)), slice(int(h * 0.67), int(h * 0.82))]
        # the plate fills the cut around the cross, and the cross stays at the cut's centre
        assert all(g[r, c].mean() > 160 for r in rows for c in cols), seed
        near = slice(int(w * 0.25), int(w * 0.75))
        assert abs(_dark_centre(g[rows[0], near].mean(axis=0)) - 0.5) < 0.07, seed
        assert abs(_dark_centre(g[int(h * 0.2):int(h * 0.8) + 1, int(w * 0.38):int(w * 0.45) + 1].mean(axis=1))
                   - 0.5) < 0.07, seed
    assert min(widths) <= 90 and max(widths) >= 206


@pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "romanian_dashcam")),
                    reason="datasets not beside the checkout (TOLVANE_DATASETS)")
def test_real_warp_cuts_real_crops_only_when_asked():
    def stream(**kw):
        return _first_samples(real_fraction=1.0, **kw)
    plain, zero, warped = stream(), stream(real_warp=0.0), stream(real_warp=1.0)
    assert all(np.array_equal(a[0], b[0]) and a[1] == b[1] for a, b in zip(plain, zero))
    assert sum(not np.array_equal(a[0], b[0]) for a, b in zip(plain, warped)) >= 30


@pytest.mark.parametrize("mean_x, mean_y", [(0.0, 0.0), (0.1, 0.2), (-0.05, -0.1)])
def test_box_jitter_moves_each_side_by_its_mean(mean_x, mean_y):
    crop = reader_data.real_crop(random.Random(3), _photo(), BOX, jitter=(mean_x, 0.0, mean_y, 0.0))
    w, h = BOX[2] - BOX[0], BOX[3] - BOX[1]
    assert crop.size == (round(w * (1 + 2 * mean_x)), round(h * (1 + 2 * mean_y)))


@pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "romanian_dashcam")),
                    reason="datasets not beside the checkout (TOLVANE_DATASETS)")
def test_box_jitter_option_reaches_the_crops():
    from train_reader import box_jitter

    def stream(option):
        return [x for x, _ in _first_samples(real_fraction=0.5, **box_jitter(option))]
    plain = stream("")
    assert all(np.array_equal(a, b) for a, b in zip(plain, stream("0.02,0.04,0.05,0.08")))
    assert sum(not np.array_equal(a, b) for a, b in zip(plain, stream("0,0.055,0,0.085"))) >= 30
    with pytest.raises(SystemExit):
        box_jitter("0,0.05,0")


def test_an_upright_turned_cut_is_the_labelled_box():
    photo = _photo()
    for box in (BOX, (100.4, 80.6, 299.7, 129.2)):
        cut = reader_data.cut_turned(photo, box, 0.0)
        assert np.array_equal(np.asarray(cut), np.asarray(photo.crop(tuple(int(v) for v in box))))


@pytest.mark.parametrize("degrees", [10.0, -10.0])
def test_a_turned_cut_holds_the_tilted_plate_in_its_upright_box(degrees):
    photo = _photo()
    ImageDraw.floodfill(photo, (0, 0), (120, 120, 120))  # a grey photo around the plate
    cut = reader_data.cut_turned(photo, BOX, degrees)
    w, h = BOX[2] - BOX[0], BOX[3] - BOX[1]
    a = np.radians(abs(degrees))
    assert abs(cut.size[0] - (w * np.cos(a) + h * np.sin(a))) <= 2
    assert abs(cut.size[1] - (w * np.sin(a) + h * np.cos(a))) <= 2
    g = np.asarray(cut.convert("L"), dtype=np.float32)
    cw, ch = cut.size
    # the cross at the cut's centre, the photo in its four corners
    assert g[ch // 2 - 2:ch // 2 + 3, cw // 2 - 2:cw // 2 + 3].mean() < 40
    assert all(abs(g[r, c].mean() - 120) < 15 for r in (slice(0, 3), slice(-3, None)) for c in (slice(0, 3), slice(-3, None)))

    def bar_row(col):
        rows = np.flatnonzero(g[:, col] < 60)
        return rows.mean()
    # the cross bar rises to the right when the photo turns counter-clockwise
    left, right = bar_row(int(cw * 0.25)), bar_row(int(cw * 0.75))
    assert (right < left) == (degrees > 0) and abs(right - left) > 0.15 * ch


@pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "romanian_dashcam")),
                    reason="datasets not beside the checkout (TOLVANE_DATASETS)")
def test_turned_real_crops_and_turned_synthetic_plates_only_when_asked():
    def stream(real_fraction, **kw):
        return [x for x, _ in _first_samples(real_fraction=real_fraction, **kw)]
    real, synthetic = stream(1.0), stream(0.0)
    assert all(np.array_equal(a, b) for a, b in zip(real, stream(1.0, real_turn=(0.0, 10.0))))
    assert sum(not np.array_equal(a, b) for a, b in zip(real, stream(1.0, real_turn=(1.0, 10.0)))) >= 30
    assert all(np.array_equal(a, b) for a, b in zip(synthetic, stream(0.0, synthetic_turn=4.0)))
    assert sum(not np.array_equal(a, b) for a, b in zip(synthetic, stream(0.0, synthetic_turn=8.0))) >= 30
