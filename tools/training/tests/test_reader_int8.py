"""The int8 reader file: the fp32 graph with its large weights stored as int8 and a scale per output
channel, turned back into floats by nodes that ONNX Runtime folds at load; the first convolution, the
classifiers and the slot decoder's key and value maps stay float.

  /usr/bin/python3 -m pytest -q tools/training/tests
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
    ckpt = tmp_path / "reader.pt"
    torch.save({"model": ReaderDual().state_dict(), "arch": "dual"}, ckpt)
    done = subprocess.run([sys.executable, EXPORT, "--reader", str(ckpt), "--reader-head", head, "--gen", "1",
                           "--out", str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_int8_weights_rebuild_the_fp32_ones_and_the_classifiers_stay_float(tmp_path):
    export(tmp_path, "both")
    fp32 = {i.name: numpy_helper.to_array(i) for i in onnx.load(str(tmp_path / "tolvane_anpr_r_v17_fp32.dat")).graph.initializer}
    int8 = onnx.load(str(tmp_path / "tolvane_anpr_r_v17_int8.dat"))
    inits = {i.name: numpy_helper.to_array(i) for i in int8.graph.initializer}
    assert not [n for n in int8.graph.node if n.op_type == "DequantizeLinear"]
    stored = [name[:-2] for name, w in inits.items() if w.dtype == np.int8]
    assert len(stored) >= 11                      # the backbone, neck and sequence-head convolutions at least
    for name in stored:
        q, scale = inits[name + "_q"].astype(np.float32), inits[name + "_scale"]
        assert np.abs(q * scale - fp32[name]).max() <= scale.max() / 2 + 1e-7, name
        if q.ndim == 4:                           # a convolution: each output channel has its own scale
            assert (np.abs(q).reshape(q.shape[0], -1).max(axis=1) == 127).all(), name
    for name in ("model.head.2.weight", "model.seqhead.cls.weight", "model.key.weight", "model.val.weight"):
        assert inits[name].dtype == np.float32 and name not in stored
    first = next(n for n in int8.graph.node if n.op_type == "Conv")
    assert inits[first.input[1]].dtype == np.float32


@pytest.mark.parametrize("head, classifier", [("seq", "model.seqhead.cls.weight"), ("slot", "head.2.weight")])
def test_a_one_head_export_keeps_its_own_classifier_float(tmp_path, head, classifier):
    export(tmp_path, head)
    inits = {i.name: numpy_helper.to_array(i)
             for i in onnx.load(str(tmp_path / "tolvane_anpr_r_v17_int8.dat")).graph.initializer}
    assert inits[classifier].dtype == np.float32 and classifier + "_q" not in inits
