"""The tall reader: the dual reader with a map of twice the height, started from a trained dual reader.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from models import READERS, BothExport, ReaderDualTall  # noqa: E402
from test_deep_reader import trained_looking_dual  # noqa: E402
from train_reader import teacher_loss  # noqa: E402


def test_a_tall_reader_takes_all_of_a_dual_reader_and_reads_from_a_map_twice_as_tall():
    dual = trained_looking_dual(3)
    tall = ReaderDualTall()
    assert READERS[tall.ARCH] is ReaderDualTall
    assert tall.take_backbone(dual.state_dict()) == len(dual.state_dict())
    own, given = tall.state_dict(), dual.state_dict()
    assert all(torch.equal(own[k], v) for k, v in given.items() if k != "pos")
    assert own["pos"].shape[2] == 2 * given["pos"].shape[2]
    # each row of the dual reader's position map lies between the two rows it became
    pairs = own["pos"].reshape(*given["pos"].shape[:2], -1, 2, given["pos"].shape[3])
    assert torch.allclose(pairs.mean(3)[:, :, 1:-1], given["pos"][:, :, 1:-1], atol=0.5 * given["pos"].abs().max())
    x = torch.rand(3, 3, 48, 144)
    assert tuple(tall.eval().backbone(x).shape[2:]) == (12, 18)
    with torch.no_grad():
        assert BothExport(tall)(x).shape == BothExport(dual)(x).shape


def test_a_dual_reader_teaches_a_tall_one_its_map_at_the_teacher_s_size():
    teacher = trained_looking_dual(4)
    tall = ReaderDualTall()
    tall.take_backbone(teacher.state_dict())
    tall.train()
    x = torch.rand(2, 3, 48, 144)
    fb, logits, seq = tall.map_and_both(x)
    loss = teacher_loss(teacher, x, fb, logits, seq, hint=1.0, kd=1.0)
    loss.backward()
    assert torch.isfinite(loss) and tall.backbone[0][0].weight.grad.abs().sum() > 0
    # a map that is the teacher's with each row doubled costs nothing
    with torch.no_grad():
        tb = teacher.map_and_both(x)[0]
    assert float(teacher_loss(teacher, x, tb.repeat_interleave(2, dim=2), *teacher.map_and_both(x)[1:], hint=1.0, kd=0.0)) < 1e-9
