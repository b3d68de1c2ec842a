"""The int8 reader file: the backbone and the neck quantised statically (int8 weights within +-63 with a
scale per output channel, uint8 activations between QuantizeLinear and DequantizeLinear), except the
first convolution, which reads the image in float; after them the large weights stored as int8 and
turned back into floats by nodes that ONNX Runtime folds at load, the classifiers and the slot decoder's
key and value maps float.

  TOLVANE_DATASETS=... /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
import torch
from onnx import numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from models import ReaderDual  # noqa: E402

EXPORT = os.path.join(HERE, "..", "export.py")


def export(tmp_path, head):
    torch.manual_seed(0)
    model = ReaderDual()
    with torch.no_grad():   # no weight left at its start value (the residual blocks begin at zero)
        for p in model.parameters():
            p.normal_(0, 0.05)
    ckpt = tmp_path / "reader.pt"
    torch.save({"model": model.state_dict(), "arch": "dual"}, ckpt)
    done = subprocess.run([sys.executable, EXPORT, "--reader", str(ckpt), "--reader-head", head, "--gen", "1",
                           "--out", str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def first_look_weights(model):
    """The weights a crop's first read uses: the outer graph's, and the sequence head's in the branch that
    reads the crops the slot decoder is unsure of (their copy's prefix taken off)."""
    found = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    branch = next(n for n in model.graph.node if n.op_type == "If")
    then = next(a.g for a in branch.attribute if a.name == "then_branch")
    prefix = "look/seq/"
    found.update({i.name[len(prefix):]: numpy_helper.to_array(i) for i in then.initializer if i.name.startswith(prefix)})
    return found


def test_the_backbone_and_neck_run_on_integers_and_the_heads_keep_float_classifiers(tmp_path):
    export(tmp_path, "both")
    fp32_model = onnx.load(str(tmp_path / "tolvane_anpr_r_v17_fp32.dat"))
    fp32 = first_look_weights(fp32_model)
    int8 = onnx.load(str(tmp_path / "tolvane_anpr_r_v17_int8.dat"))
    inits = first_look_weights(int8)
    producers = {o: n for n in int8.graph.node for o in n.output}
    convs = [n for n in int8.graph.node if n.op_type == "Conv"]
    fp32_weight = {n.name: n.input[1] for n in fp32_model.graph.node if n.op_type == "Conv"}

    static = [n for n in convs if n.name.startswith(("/backbone/", "/neck/"))]
    assert len(static) == 10 and static[0] is convs[0]
    assert inits[static[0].input[1]].dtype == np.float32      # the first convolution reads the image in float
    for conv in static[1:]:
        weights = producers[conv.input[1]]
        assert weights.op_type == "DequantizeLinear", conv.name
        q, scale = inits[weights.input[0]], inits[weights.input[1]]
        assert q.dtype == np.int8 and np.abs(q).max() == 63, conv.name
        assert (np.abs(q).reshape(q.shape[0], -1).max(axis=1) == 63).all(), conv.name
        w = fp32[fp32_weight[conv.name]]
        assert np.abs(q * scale.reshape(-1, 1, 1, 1) - w).max() <= scale.max() / 2 + 1e-7, conv.name
        # it reads an activation that passed through uint8
        assert producers[conv.input[0]].op_type == "DequantizeLinear", conv.name
        assert inits[producers[conv.input[0]].input[2]].dtype == np.uint8, conv.name

    stored = [name[:-2] for name, w in inits.items() if w.dtype == np.int8 and name.endswith("_q")]
    assert stored                                              # the heads' larger weights, rebuilt at load
    for name in stored:
        q, scale = inits[name + "_q"].astype(np.float32), inits[name + "_scale"]
        assert np.abs(q * scale - fp32[name]).max() <= scale.max() / 2 + 1e-7, name
        if q.ndim == 4:                           # a convolution: each output channel has its own scale
            assert (np.abs(q).reshape(q.shape[0], -1).max(axis=1) == 127).all(), name
    for name in ("model.head.2.weight", "model.seqhead.cls.weight", "model.key.weight", "model.val.weight"):
        assert inits[name].dtype == np.float32 and name not in stored


@pytest.mark.parametrize("head, classifier", [("seq", "model.seqhead.cls.weight"), ("slot", "head.2.weight")])
def test_a_one_head_export_keeps_its_own_classifier_float(tmp_path, head, classifier):
    export(tmp_path, head)
    inits = {i.name: numpy_helper.to_array(i)
             for i in onnx.load(str(tmp_path / "tolvane_anpr_r_v17_int8.dat")).graph.initializer}
    assert inits[classifier].dtype == np.float32 and classifier + "_q" not in inits
