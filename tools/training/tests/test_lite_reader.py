"""The lighter reader: it takes everything but the backbone from a trained dual reader, and the
teacher's loss is zero exactly when the student computes what the teacher does.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import json
import os
import sys

import torch
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from export import load_ckpt  # noqa: E402
from models import LOOK_SHIFT, Reader, ReaderDual, ReaderDualLite, shifted  # noqa: E402
from reader_data import to_tensor  # noqa: E402
from train_reader import teacher_loss  # noqa: E402


def test_lite_reader_takes_all_but_the_backbone():
    torch.manual_seed(0)
    teacher = ReaderDual()
    for p in teacher.parameters():
        p.data.uniform_(-0.5, 0.5)
    lite = ReaderDualLite()
    taken = lite.take_backbone(teacher.state_dict())
    own, theirs = lite.state_dict(), teacher.state_dict()
    assert taken == len([k for k in theirs if not k.startswith("backbone.")])
    for k, v in own.items():
        if not k.startswith("backbone."):
            assert torch.equal(theirs[k], v), k
    for k, v in lite.backbone.named_parameters():     # the teacher's were drawn anew: none came over
        k = "backbone." + k
        assert k not in theirs or theirs[k].shape != v.shape or not torch.equal(theirs[k], v), k
    assert lite.backbone(torch.rand(2, 3, 48, 144)).shape == teacher.backbone(torch.rand(2, 3, 48, 144)).shape


def test_teacher_loss_is_zero_for_the_teacher_itself_and_grows_with_a_difference():
    torch.manual_seed(1)
    teacher = ReaderDual().eval()
    for p in teacher.parameters():
        p.data.uniform_(-0.3, 0.3)
    x = torch.rand(4, 3, 48, 144)
    with torch.no_grad():
        same = teacher_loss(teacher, x, *teacher.map_and_both(x), hint=1.0, kd=1.0)
        fb, slot, seq = teacher.map_and_both(x)
        # the heads' outputs are the network's own reads
        assert torch.allclose(slot, teacher(x), atol=1e-5) and torch.allclose(seq, teacher.sequence_logits(x), atol=1e-5)
        moved = [teacher_loss(teacher, x, fb + 0.1, slot, seq, 1.0, 0.0),
                 teacher_loss(teacher, x, fb, slot.roll(1, -1), seq, 0.0, 1.0),
                 teacher_loss(teacher, x, fb, slot, seq.roll(1, -1), 0.0, 1.0)]
    assert abs(float(same)) < 1e-5
    assert all(float(m) > 1e-3 for m in moved), moved


def test_a_teacher_with_views_teaches_the_mean_of_its_three_looks():
    # the committed reader on a sample plate it is unsure of, where the three looks differ
    teacher = load_ckpt(Reader, os.path.join(HERE, "..", "checkpoints", "reader-g16h3.pt"))[0]
    with open(os.path.join(HERE, "..", "..", "..", "tests", "data", "cli", "sample_plates.json"), encoding="utf-8") as f:
        box = json.load(f)["car_dzvg49.jpg"]["box"]
    photo = Image.open(os.path.join(HERE, "..", "..", "..", "samples", "car_dzvg49.jpg")).convert("RGB")
    x = to_tensor(photo.crop(tuple(box)))[None]
    with torch.no_grad():
        fb, slot, seq = teacher.map_and_both(x)
        looks = [torch.log_softmax(slot, -1)] + [torch.log_softmax(teacher.map_and_both(shifted(x, s))[1], -1)
                                                 for s in (LOOK_SHIFT, -LOOK_SHIFT)]
        mean = sum(looks) / 3
        assert float(teacher_loss(teacher, x, fb, mean, seq, 0.0, 1.0, views=True)) < 1e-5
        assert float(teacher_loss(teacher, x, fb, slot, seq, 0.0, 1.0, views=True)) > 1e-3
        assert float(teacher_loss(teacher, x, fb, slot, seq, 0.0, 1.0)) < 1e-5
