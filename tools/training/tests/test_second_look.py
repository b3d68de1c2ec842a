"""The reader files look again at the crops they are unsure of: those crops' scores are the mean over the
crop and the crop shifted both ways, sure crops keep their one read; the sequence head reads only the
crops the slot decoder is unsure of; the file (run by ONNX Runtime) does what the torch module does, on
the committed reader's weights and real crops.

  TOLVANE_DATASETS=/path/to/datasets /usr/bin/python3 -m pytest -q tools/training/tests
"""
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from check_export import run_ort  # noqa: E402
from common import DATASETS, decode_ids, load_rgb  # noqa: E402
from export import load_ckpt  # noqa: E402
from models import (LOOK_AGAIN_BELOW, BothExport, Reader, SecondLook, SlotFirstExport, read_confidence,  # noqa: E402
                    shifted)
from reader_data import real_plates, to_tensor  # noqa: E402

EXPORT = os.path.join(HERE, "..", "export.py")
CKPT = os.path.join(HERE, "..", "checkpoints", "reader-g16h3.pt")

needs_data = pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "romanian_dashcam")),
                                reason="datasets not beside the checkout (TOLVANE_DATASETS)")


@pytest.fixture(scope="module")
def looked(tmp_path_factory):
    """The exported files, the torch reader and its second look, the valid crops and which are unsure."""
    out = tmp_path_factory.mktemp("models")
    done = subprocess.run([sys.executable, EXPORT, "--reader", CKPT, "--reader-head", "both", "--gen", "1",
                           "--out", str(out)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    model = load_ckpt(Reader, CKPT)[0]
    once, both = SlotFirstExport(model).eval(), BothExport(model).eval()
    x = torch.stack([to_tensor(load_rgb(p).crop(tuple(int(v) for v in b))) for p, b, _ in real_plates("valid")[:48]])
    with torch.no_grad():
        unsure = read_confidence(once(x)) < math.log(LOOK_AGAIN_BELOW)
    assert 0 < int(unsure.sum()) < len(x)
    return out, once, SecondLook(once, again=both).eval(), x, unsure


@needs_data
@pytest.mark.parametrize("choice", ["fp32", "int8"])
@pytest.mark.parametrize("rows", ["mixed", "sure", "one unsure"])
def test_the_file_looks_again_as_the_torch_module_does(looked, choice, rows):
    out, _, twice, x, unsure = looked
    if rows == "sure":
        x = x[~unsure]
    elif rows == "one unsure":
        x = x[unsure][:1]
    with torch.no_grad():
        ref = twice(x).numpy()
    y, _ = run_ort(str(out / f"tolvane_anpr_r_v17_{choice}.dat"), x)
    assert y.shape == ref.shape
    same = [decode_ids(a) == decode_ids(b) for a, b in zip(y.argmax(-1).tolist(), ref.argmax(-1).tolist())]
    if choice == "fp32":
        assert np.abs(y - ref).max() < 1e-3
        assert all(same)
    else:
        assert sum(same) >= len(same) - max(1, len(same) // 16)


@needs_data
def test_sure_crops_keep_their_one_read_and_unsure_ones_take_the_mean_of_three(looked):
    _, once, twice, x, unsure = looked
    with torch.no_grad():
        first = torch.log_softmax(once(x), -1)
        y = twice(x)
        left, right = (torch.log_softmax(twice.again(shifted(x, s)), -1) for s in (twice.shift, -twice.shift))
    assert torch.equal(y[~unsure], first[~unsure])
    assert torch.allclose(y[unsure], ((first + left + right) / 3)[unsure], atol=1e-5)
    assert not torch.allclose(left[unsure], first[unsure], atol=1e-2)


@needs_data
def test_the_sequence_head_reads_only_where_the_slot_decoder_is_unsure_and_the_reads_stay_the_same(looked):
    _, once, twice, x, _ = looked
    m = once.model
    with torch.no_grad():
        f = m.features(x)
        slot = m.slot_tokens(*m.key_value(f))
        both = twice.again(x)
        y = once(x)
    slot_unsure = read_confidence(slot) < math.log(LOOK_AGAIN_BELOW)
    assert 0 < int(slot_unsure.sum()) < len(x)
    assert torch.equal(y[~slot_unsure], slot[~slot_unsure])
    assert torch.equal(y[slot_unsure], both[slot_unsure])
    assert [decode_ids(a) for a in y.argmax(-1).tolist()] == [decode_ids(a) for a in both.argmax(-1).tolist()]


def test_a_shift_moves_columns_and_repeats_the_edge():
    x = torch.arange(10, dtype=torch.float32).reshape(1, 1, 1, 10).repeat(1, 3, 2, 1)
    assert torch.allclose(shifted(x, 2.0)[0, 0, 0], torch.tensor([2., 3, 4, 5, 6, 7, 8, 9, 9, 9]))
    assert torch.allclose(shifted(x, -0.5)[0, 0, 0], torch.tensor([0., 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5]))
