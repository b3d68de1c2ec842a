"""A detector fine-tuned from its shipped file: the weights taken from the ONNX graph, with batch norms
frozen, compute in training mode what the shipped network computes.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import sys

import onnx
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from export import onnx_bytes  # noqa: E402
from models import Detector, DetectorExport  # noqa: E402
from onnx_init import load_shipped_detector  # noqa: E402
from train_detector import freeze_batch_norms  # noqa: E402


def test_shipped_weights_with_frozen_batch_norms_train_from_the_shipped_outputs(tmp_path):
    torch.manual_seed(0)
    shipped = Detector()
    for mod in shipped.modules():        # statistics far from the identity, as after training
        if isinstance(mod, torch.nn.BatchNorm2d):
            mod.running_mean.uniform_(-0.5, 0.5)
            mod.running_var.uniform_(0.5, 2.0)
            mod.weight.data.uniform_(0.5, 1.5)
            mod.bias.data.uniform_(-0.2, 0.2)
    shipped.eval()
    path = tmp_path / "detector.onnx"
    graph = onnx_bytes(DetectorExport(shipped, 320).eval(), torch.rand(1, 3, 320, 320), "images", "output", False)
    onnx.save(graph, str(path))

    x = torch.rand(2, 3, 320, 320)
    with torch.no_grad():
        want = shipped(x)
    model = Detector()
    load_shipped_detector(model, str(path))
    model.train()
    freeze_batch_norms(model)
    with torch.no_grad():
        got = model(x)
        for a, b in zip(got, want):
            assert torch.allclose(a, b, atol=1e-3, rtol=1e-3)
        model.train()                   # without the freeze, batch statistics change the outputs
        drift = max((a - b).abs().max().item() for a, b in zip(model(x), want))
    assert drift > 1e-2
