"""Starts a decoder reader from a shipped reader file (ONNX bytes), so training can go on from the
shipped weights on any machine, without the run's own checkpoints.

The export folds every BatchNorm into the convolution before it; loading puts the folded weights
into the convolutions and sets each BatchNorm so that it reproduces the folded layer exactly in
evaluation, with running statistics measured on sample crops (so training-mode batch statistics
start close to them)."""
import numpy as np
import onnx
import torch
from onnx import numpy_helper

from models import ReaderDecoder


def _folded_pairs(model):
    """(conv, batchnorm) pairs in the order the export writes their folded tensors."""
    pairs = [(seq[0], seq[1]) for seq in model.backbone]
    for block in model.neck:
        pairs += [(block.dw, block.bn1), (block.pw, block.bn2)]
    return pairs


def load_shipped_reader(model, path, sample=None):
    """Fills `model` (a ReaderDecoder or subclass) from the ONNX reader at `path`. `sample`: a batch
    of crops (B x 3 x H x W) for the BatchNorm statistics. Returns the number of tensors taken."""
    assert isinstance(model, ReaderDecoder)
    g = onnx.load(path).graph
    inits = [(i.name, numpy_helper.to_array(i)) for i in g.initializer]
    own = model.state_dict()
    taken = 0
    folded, norms, slot = [], [], None
    for name, a in inits:
        if name in own:
            assert tuple(own[name].shape) == a.shape, name
            own[name] = torch.from_numpy(a.copy())
            taken += 1
        elif name.startswith("onnx::Conv_"):
            folded.append(a)
        elif name.startswith("onnx::Expand_"):
            slot = a
        elif name.startswith(("onnx::Mul_", "onnx::Add_")):
            norms.append(a)
        else:
            raise ValueError("unexpected tensor " + name)
    model.load_state_dict(own)
    # slots: exported as 1 x T x C, held as 1 x C x T x 1
    model.slot.data.copy_(torch.from_numpy(slot[0].T.copy()).reshape(model.slot.shape))
    taken += 1
    norm_modules = [n for layer in model.layers for n in (layer.n1, layer.n2, layer.n3)] + [model.norm]
    assert len(norms) == 2 * len(norm_modules), len(norms)
    for k, n in enumerate(norm_modules):
        n.g.data.copy_(torch.from_numpy(norms[2 * k]).reshape(n.g.shape))
        n.b.data.copy_(torch.from_numpy(norms[2 * k + 1]).reshape(n.b.shape))
        taken += 2
    pairs = _folded_pairs(model)
    assert len(folded) == 2 * len(pairs), len(folded)
    biases = []
    for k, (conv, bn) in enumerate(pairs):
        conv.weight.data.copy_(torch.from_numpy(folded[2 * k]))
        b = torch.from_numpy(folded[2 * k + 1])
        biases.append(b)
        # identity BatchNorm plus the folded bias: evaluation computes exactly the exported layer
        bn.running_mean.zero_()
        bn.running_var.fill_(1.0 - bn.eps)
        bn.weight.data.fill_(1.0)
        bn.bias.data.copy_(b)
        taken += 2
    if sample is not None:
        # measure each convolution's output statistics, then move them into the BatchNorm without
        # changing what it computes in evaluation: (x - m) / s * s + m + bias
        stats = {}
        hooks = [bn.register_forward_hook(lambda mod, inp, out, k=k: stats.__setitem__(k, inp[0].detach()))
                 for k, (_, bn) in enumerate(pairs)]
        model.eval()
        with torch.no_grad():
            model(sample)
        for h in hooks:
            h.remove()
        for k, (_, bn) in enumerate(pairs):
            x = stats[k]
            m = x.mean((0, 2, 3))
            v = x.var((0, 2, 3), unbiased=False).clamp_min(1e-4)
            bn.running_mean.copy_(m)
            bn.running_var.copy_(v)
            s = torch.sqrt(v + bn.eps)
            bn.weight.data.copy_(s)
            bn.bias.data.copy_(m + biases[k])
    return taken
