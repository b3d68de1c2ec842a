"""The shipped detector files' score lift: a consumer at 0.25 keeps exactly the detections it kept
without it, one at 0.5 those scored from SCORE_LIFT up, and the order of the rows stays.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from export import load_ckpt  # noqa: E402
from models import SCORE_LIFT, Detector, DetectorExport, lift_scores  # noqa: E402

CHECKPOINT = os.path.join(HERE, "..", "checkpoints", "detector-c2.pt")


def test_map_points():
    cases = [(0.0, 0.0), (0.1, 0.1), (0.2499, 0.2499), (0.25, 0.25), (0.275, 0.375), (0.3, 0.5), (0.65, 0.75),
             (1.0, 1.0)]
    got = lift_scores(torch.tensor([s for s, _ in cases]), 0.3)
    assert torch.allclose(got, torch.tensor([e for _, e in cases]), atol=1e-6)
    grid = torch.linspace(0, 1, 1001)
    assert bool((lift_scores(grid, SCORE_LIFT).diff() > 0).all())


def test_export_keeps_rows_and_moves_only_scores():
    torch.manual_seed(0)
    det = load_ckpt(Detector, CHECKPOINT)[0].eval()
    x = torch.rand(1, 3, 320, 320)
    with torch.no_grad():
        raw = DetectorExport(det, 320).eval()(x)[0, :, 4]
        # an exponent that puts the middle row between 0.25 and SCORE_LIFT, so every branch is met
        gamma = float(torch.log(torch.tensor(0.27)) / torch.log(raw.median()))
        plain = DetectorExport(det, 320, gamma=gamma).eval()(x)[0]
        lifted = DetectorExport(det, 320, gamma=gamma, lift=SCORE_LIFT).eval()(x)[0]
    assert torch.equal(plain[:, :4], lifted[:, :4])
    assert torch.equal(plain[:, 4] >= 0.25, lifted[:, 4] >= 0.25)
    assert torch.equal(plain[:, 4] >= SCORE_LIFT, lifted[:, 4] >= 0.5)
    scores = plain[:, 4]
    assert bool((scores < 0.25).any()) and bool(((scores >= 0.25) & (scores < SCORE_LIFT)).any())
    assert bool((scores >= SCORE_LIFT).any())
