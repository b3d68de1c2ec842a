"""The mix of synthetic plates a reader run draws: plate styles by weight, how many US plates carry
small stacked characters, an I with serifs, look-alike characters drawn part-way to their pair, and
holders' frames.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import random
import sys
from collections import Counter

import numpy as np
import pytest
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import reader_data  # noqa: E402
import render  # noqa: E402
from common import DATASETS, decode_ids  # noqa: E402
from train_reader import parse_weights  # noqa: E402

ONLY_US = {name: 0.0 for name in render.REGION_WEIGHTS} | {"us": 1.0}


def test_style_weights_are_drawn_by_their_share():
    rng = random.Random(5)
    drawn = Counter(render.pick_region(rng, dict(render.REGION_WEIGHTS, us=0.3)) for _ in range(20000))
    share = 0.3 / (sum(render.REGION_WEIGHTS.values()) - render.REGION_WEIGHTS["us"] + 0.3)
    assert abs(drawn["us"] / 20000 - share) < 0.01
    assert abs(drawn["eu"] / 20000 - render.REGION_WEIGHTS["eu"] / 0.3 * share) < 0.01
    assert {render.pick_region(rng, ONLY_US) for _ in range(200)} == {"us"}


@pytest.mark.parametrize("seed", range(12))
def test_stacked_characters_come_first_in_the_label(seed):
    plain = render.render_plate(random.Random(seed), "us", {"us": {"stacked": 0.0}})[1]
    stacked = render.render_plate(random.Random(seed), "us", {"us": {"stacked": 1.0}})[1]
    assert len(stacked) == len(plain) + 2 and stacked[2:] == plain


@pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "romanian_dashcam")),
                    reason="datasets not beside the checkout (TOLVANE_DATASETS)")
def test_reader_stream_draws_the_mix_it_is_given():
    def first_label(**kw):
        ds = reader_data.ReaderStream(seed=11, real_fraction=0.0, real_weights={"pseudo": 0}, **kw)
        return decode_ids(next(iter(ds))[1].tolist())
    plain, stacked = [first_label(region_weights=ONLY_US, style_options={"us": {"stacked": p}}) for p in (0.0, 1.0)]
    assert stacked[2:] == plain and len(stacked) == len(plain) + 2


def test_an_i_with_serifs_is_a_bar_with_a_cross_bar_at_each_end():
    fnt = render.font("narrow", 96, random.Random(0))
    plain = np.asarray(render.glyph("I", fnt, (0, 0, 0), 48).getchannel("A")) > 127
    serif = np.asarray(render.glyph("I", fnt, (0, 0, 0), 48, serifs=True).getchannel("A")) > 127
    inked = np.flatnonzero(serif.any(axis=1))
    top, middle, bottom = serif[inked[0]].sum(), serif[len(serif) // 2].sum(), serif[inked[-1]].sum()
    assert abs(middle - plain[len(plain) // 2].sum()) <= 1
    assert top >= 2.5 * middle and bottom >= 2.5 * middle


def test_a_us_plate_draws_its_i_with_serifs_when_asked():
    def plate(seed, share):
        im, text, _ = render.render_plate(random.Random(seed), "us", {"us": {"stacked": 0.0, "serif_i": share}})
        return np.asarray(im), text
    # a share just above 0 takes the same draws as 1 and (almost surely) no serifs
    seeds = {"I" in plate(seed, 1.0)[1]: seed for seed in range(60)}
    with_i, without_i = plate(seeds[True], 1.0), plate(seeds[True], 1e-12)
    assert with_i[1] == without_i[1] and not np.array_equal(with_i[0], without_i[0])
    assert np.array_equal(plate(seeds[False], 1.0)[0], plate(seeds[False], 1e-12)[0])


@pytest.mark.parametrize("seed", range(6))
def test_serifs_leave_the_label_as_it_is(seed):
    labels = {render.render_plate(random.Random(seed), "us", {"us": {"serif_i": p}})[1] for p in (0.0, 1.0)}
    assert len(labels) == 1


def look_alike_row(monkeypatch, text, fixed, share=1.0):
    monkeypatch.setattr(render, "LOOK_ALIKE", share)
    canvas = Image.new("RGBA", (400, 60), (255, 255, 255, 255))
    fnt = render.font("narrow", 96, random.Random(0))
    render.draw_text_row(canvas, [text], (0, 5, 400, 55), (0, 0, 0, 255), lambda c: fnt, random.Random(3), fixed=fixed)
    return np.asarray(canvas)


def test_look_alike_characters_lean_towards_their_pair_only_where_the_syntax_is_fixed(monkeypatch):
    pairs, others = "0O1I8B5S", "ACEFHKMX"
    assert not np.array_equal(look_alike_row(monkeypatch, pairs, True), look_alike_row(monkeypatch, pairs, False))
    assert np.array_equal(look_alike_row(monkeypatch, others, True), look_alike_row(monkeypatch, others, False))
    assert np.array_equal(look_alike_row(monkeypatch, pairs, True, 0.0), look_alike_row(monkeypatch, pairs, False))


@pytest.mark.parametrize("setting", ["LOOK_ALIKE", "FRAME"])
@pytest.mark.parametrize("region", ["uk", "br", "india", "eu", "us", "korea"])
def test_leaning_characters_and_frames_keep_the_label(monkeypatch, setting, region):
    for seed in range(12):
        labels = set()
        for share in (0.0, 1.0):
            monkeypatch.setattr(render, setting, share)
            labels.add(render.render_plate(random.Random(seed), region)[1])
        assert len(labels) == 1


@pytest.mark.parametrize("seed", range(6))
def test_a_frame_darkens_the_plate_edges_only_and_keeps_its_shape(seed):
    plate = render.new_plate(400, 100, (240, 240, 240, 255), random.Random(0))
    before, after = np.asarray(plate).astype(int), np.asarray(render.framed(plate, random.Random(seed))).astype(int)
    assert np.array_equal(after[..., 3], before[..., 3])
    assert after[96:98, 20:380, :3].mean() < before[96:98, 20:380, :3].mean() - 50
    assert np.array_equal(after[40:60, 20:380], before[40:60, 20:380])


def test_extra_fonts_take_a_kinds_draws_when_fetched(monkeypatch):
    extra = [f for files in render.FONT_EXTRA.values() for f in files]
    if not all(os.path.exists(f) for f in extra):
        pytest.skip("scripts/fetch-training-fonts.sh has not fetched the extra families")
    for share, expected in ((1.0, True), (0.0, False)):
        monkeypatch.setattr(render, "EXTRA_FONTS", share)
        for kind in render.FONT_EXTRA:
            drawn = {render.font(kind, 40, random.Random(seed)).path for seed in range(20)}
            assert drawn <= set(render.FONT_EXTRA[kind]) if expected else not drawn & set(extra)


def test_held_out_plates_are_drawn_as_they_were_whatever_the_run_asked_for(monkeypatch):
    def plates():
        return [np.asarray(render.render_plate(random.Random(seed), "uk")[0]) for seed in range(8)]
    monkeypatch.setattr(render, "USE_NPM_FONTS", False)
    plain = plates()
    for setting in ("USE_NPM_FONTS", "EXTRA_FONTS", "LOOK_ALIKE", "FRAME"):
        monkeypatch.setattr(render, setting, 1.0)
    with render.as_held_out():
        assert all(np.array_equal(a, b) for a, b in zip(plates(), plain))
    assert (render.USE_NPM_FONTS, render.EXTRA_FONTS, render.LOOK_ALIKE, render.FRAME) == (1.0, 1.0, 1.0, 1.0)


@pytest.mark.parametrize("text, expected", [("", None), ("us=0.3", {"us": 0.3}), ("us=0.3,eu=0", {"us": 0.3, "eu": 0.0})])
def test_weights_from_the_command_line(text, expected):
    assert parse_weights(text, render.REGION_WEIGHTS, "--region-weights") == expected


@pytest.mark.parametrize("text", ["mars=1", "us=-1", "us=lots", "us"])
def test_weights_from_the_command_line_refuse_what_they_cannot_draw(text):
    with pytest.raises(SystemExit, match="--region-weights"):
        parse_weights(text, render.REGION_WEIGHTS, "--region-weights")
