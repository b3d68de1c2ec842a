"""The detector with its heads at stride 4: it starts as the committed stride-8 network, its training
targets and the exported decoding agree on where a cell lies, and the teacher's stride-8 outputs are
brought to its cells around the same centre.

  /usr/bin/python3 -m pytest -q tools/training/tests/test_fine_detector.py
"""
import os
import sys

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from detector_data import targets  # noqa: E402
from distill_detector import teacher_at  # noqa: E402
from models import DetectorCPU, DetectorCPUFine, DetectorExport  # noqa: E402

CKPT = os.path.join(HERE, "..", "checkpoints", "detector-c2.pt")


def test_starts_as_the_coarse_network_repeated():
    coarse = DetectorCPU()
    coarse.load_state_dict(torch.load(CKPT, map_location="cpu")["model"])
    fine = DetectorCPUFine()
    missing, unexpected = fine.load_state_dict(coarse.state_dict(), strict=False)
    assert not unexpected and {k.split(".")[0] for k in missing} == {"lat4", "ctx4"}
    coarse.eval()
    fine.eval()
    x = torch.rand(1, 3, 160, 160)
    with torch.no_grad():
        want = [F.interpolate(t, scale_factor=2.0, mode="nearest") for t in coarse.forward_raw(x)]
        got = fine.forward_raw(x)
    for a, b in zip(got, want):
        assert a.shape == b.shape == (1, a.shape[1], 40, 40)
        assert torch.allclose(a, b, atol=1e-5)


class FromTargets(nn.Module):
    """A stand-in network whose raw outputs are given training targets, turned into logits."""

    STRIDE = 4

    def __init__(self, hm, wh, off):
        super().__init__()
        logit = lambda p: torch.log(p.clamp(1e-6, 1 - 1e-6) / (1 - p.clamp(1e-6, 1 - 1e-6)))  # noqa: E731
        self.out = (logit(hm)[None], wh[None], logit(off)[None])

    def forward_raw(self, x):
        return self.out


@pytest.mark.parametrize("box", [[50.0, 70.0, 74.0, 79.0], [10.5, 200.0, 31.0, 206.5], [150.0, 100.0, 290.0, 150.0]])
def test_targets_decode_back_to_their_box_at_stride_4(box):
    hm, wh, off, reg = [torch.from_numpy(t) for t in targets([box], 320, 4)]
    assert hm.shape == (1, 80, 80) and reg.sum() == 1
    rows = DetectorExport(FromTargets(hm, wh, off), 320)(torch.zeros(1, 3, 320, 320))[0]
    cx, cy, w, h, score = (rows[0] * torch.tensor([320.0, 320.0, 320.0, 320.0, 1.0])).tolist()
    assert score > 0.99
    assert [cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2] == pytest.approx(box, abs=0.05)


def test_teacher_outputs_on_finer_cells_keep_the_centre():
    thm = torch.full((1, 1, 4, 4), -6.0)
    thm[0, 0, 1, 2] = 4.0
    twh = torch.zeros(1, 2, 4, 4)
    twh[0, :, 1, 2] = torch.tensor([1.5, -0.5])
    toff = torch.zeros(1, 2, 4, 4)
    toff[0, :, 1, 2] = torch.logit(torch.tensor([0.8, 0.3]))    # centre at x = 2.8, y = 1.3 coarse cells
    hm, wh, off = teacher_at(thm, twh, toff, 2)
    assert hm.shape == (1, 1, 8, 8) and wh.shape == off.shape == (1, 2, 8, 8)
    # the fine cell holding the centre (x 5.6, y 2.6) is the heat map's peak, and measures it from there
    assert divmod(int(hm.flatten().argmax()), 8) == (2, 5)
    assert torch.sigmoid(off[0, :, 2, 5]).tolist() == pytest.approx([0.6, 0.6], abs=1e-4)
    assert wh[0, :, 2, 5].tolist() == [1.5, -0.5]
    assert torch.equal(teacher_at(thm, twh, toff, 1)[2], toff)
