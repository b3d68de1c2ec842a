"""The slim reader: a trained dual reader hands over all of itself, each narrowed backbone step keeping
the channels that carry most, so a reader whose extra channels carry nothing is reproduced exactly.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from models import SLIM_WIDTHS, ReaderDual, ReaderDualSlim  # noqa: E402


def dual_with_idle_channels(seed):
    """A dual reader with random weights in which each backbone step uses only as many channels as the
    slim backbone has, scattered among idle ones (their BatchNorm gain and shift at zero)."""
    torch.manual_seed(seed)
    wide = ReaderDual().eval()
    for p in wide.parameters():
        p.data.uniform_(-0.4, 0.4)
    for step, keep in zip(wide.backbone, SLIM_WIDTHS):
        bn = step[1]
        bn.running_var.uniform_(0.5, 2.0)
        bn.running_mean.uniform_(-0.1, 0.1)
        bn.weight.data.abs_().add_(0.2)
        idle = torch.randperm(bn.num_features)[: bn.num_features - keep]
        bn.weight.data[idle] = 0.0
        bn.bias.data[idle] = 0.0
    return wide


def test_a_dual_reader_whose_extra_channels_are_idle_is_reproduced():
    wide = dual_with_idle_channels(3)
    slim = ReaderDualSlim().eval()
    taken = slim.take_backbone(wide.state_dict())
    assert taken == len(wide.state_dict())
    x = torch.rand(3, 3, 48, 144)
    with torch.no_grad():
        a, b = wide.map_and_both(x), slim.map_and_both(x)
    for mine, theirs in zip(b, a):
        assert torch.allclose(mine, theirs, atol=1e-5), float((mine - theirs).abs().max())
    for k, v in slim.state_dict().items():
        if not k.startswith("backbone."):
            assert torch.equal(v, wide.state_dict()[k]), k


def test_the_slim_backbone_is_narrower_where_it_counts():
    slim, wide = ReaderDualSlim(), ReaderDual()
    outs = [step[0].out_channels for step in slim.backbone]
    assert outs == list(SLIM_WIDTHS) and outs[-1] == wide.backbone[-1][0].out_channels

    def macs(backbone):
        total, h, w = 0, 48, 144
        for step in backbone:
            conv = step[0]
            h, w = h // conv.stride[0], w // conv.stride[1]
            total += conv.weight.numel() * h * w
        return total
    assert macs(slim.backbone) < 0.65 * macs(wide.backbone)
