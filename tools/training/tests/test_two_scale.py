"""The 640 detector file: a wide box takes its place and size from a second pass at half size; the file
(run by ONNX Runtime) does what the torch module does, on the committed detector's weights.

  TOLVANE_DATASETS=/path/to/datasets /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import numpy_helper
import pytest
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from check_export import run_ort  # noqa: E402
from common import DATASETS, load_annotations, load_rgb  # noqa: E402
from export import load_ckpt  # noqa: E402
from models import COARSE_WIDTH, SCORE_LIFT, Detector, TwoScaleExport, needs_coarse  # noqa: E402
from train_detector import image_tensor  # noqa: E402

EXPORT = os.path.join(HERE, "..", "export.py")
CKPT = os.path.join(HERE, "..", "checkpoints", "detector-c2.pt")

needs_data = pytest.mark.skipif(not os.path.isdir(os.path.join(DATASETS, "ccpd_china")),
                                reason="datasets not beside the checkout (TOLVANE_DATASETS)")


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    out = tmp_path_factory.mktemp("models")
    done = subprocess.run([sys.executable, EXPORT, "--detector", CKPT, "--detector-sizes", "640", "--det-gamma", "1.5",
                           "--gen", "1", "--out", str(out)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    model = load_ckpt(Detector, CKPT)[0]
    return str(out / "tolvane_anpr_d_v17_640p_fp32.dat"), TwoScaleExport(model, 1.5, 1.5, lift=SCORE_LIFT).eval()


def photo(dataset, wide):
    """The first valid photo of a set whose largest labelled plate is (or is not) wider than the coarse
    pass's share of the photo."""
    for a in load_annotations(dataset, "valid"):
        widest = max((p["box"][2] - p["box"][0]) / a["width"] for p in a["plates"]) if a["plates"] else 0
        if (widest > COARSE_WIDTH + 0.1) if wide else (0 < widest < COARSE_WIDTH / 2):
            return image_tensor(load_rgb(a["path"]), 640)
    raise AssertionError("no such photo")


def same_rows(y, ref):
    """Rows of equal score may come in another order: each row scoring above 0.05 has a nearest match."""
    top = ref[0][ref[0, :, 4] > 0.05]
    assert len(top)
    return max(float(np.abs(y[0] - r).sum(axis=1).min()) for r in top)


def passes(exported, dataset, wide):
    """A photo's fine rows and final rows in torch, and the file's rows from ONNX Runtime."""
    path, ex = exported
    x = photo(dataset, wide)
    with torch.no_grad():
        fine, rows = ex.fine(x), ex(x)
    y, _ = run_ort(path, x)
    assert y.shape == (1, 50, 5)
    return fine, rows, y


@needs_data
def test_a_wide_plate_takes_the_coarse_box_in_torch_and_in_the_file(exported):
    fine, rows, y = passes(exported, "ccpd_china", wide=True)
    assert bool(needs_coarse(fine))
    moved = (rows[0, :, :4] - fine[0, :, :4]).abs().sum(1) > 1e-3
    assert moved.any()
    # only wide boxes move, and every score and the order stay the fine pass's
    assert (fine[0, moved, 2] > COARSE_WIDTH).all()
    assert torch.equal(rows[0, :, 4], fine[0, :, 4])
    assert same_rows(y, rows.numpy()) < 1e-3


@needs_data
def test_a_photo_of_small_plates_is_the_fine_pass_alone(exported):
    fine, rows, y = passes(exported, "romanian_dashcam", wide=False)
    assert not bool(needs_coarse(fine))
    assert torch.equal(rows, fine)
    assert same_rows(y, fine.numpy()) < 1e-3


def test_the_coarse_pass_holds_the_fine_passs_weights(exported):
    path, _ = exported
    g = onnx.load(path).graph
    outer = [numpy_helper.to_array(i) for i in g.initializer]
    branch = next(a.g for n in g.node if n.op_type == "If" for a in n.attribute if a.name == "then_branch")
    own = {i.name: numpy_helper.to_array(i) for i in branch.initializer}
    convs = [n for n in branch.node if n.op_type == "Conv"]
    assert convs
    for n in convs:
        w = own[n.input[1]]
        assert any(o.shape == w.shape and np.array_equal(o, w) for o in outer), n.name
