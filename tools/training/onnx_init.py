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


def load_shipped_detector(model, path):
    """Fills `model` (a `Detector`) from the ONNX detector at `path`. The export folded each
    BatchNorm into its convolution; here the convolution takes the folded weight and the BatchNorm
    becomes the identity plus the folded bias, so evaluation computes exactly the exported network.
    Returns the number of convolutions filled."""
    g = onnx.load(path).graph
    inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    convs = [n for n in g.node if n.op_type == "Conv"]
    modules = [m for m in model.modules() if isinstance(m, torch.nn.Conv2d)]
    if len(convs) != len(modules):
        raise ValueError(f"{path}: {len(convs)} convolutions, the network has {len(modules)}")
    norms = {}
    for parent in model.modules():
        kids = list(parent.children())
        for a, b in zip(kids, kids[1:]):
            if isinstance(a, torch.nn.Conv2d) and isinstance(b, torch.nn.BatchNorm2d):
                norms[a] = b
    for node, conv in zip(convs, modules):
        w, b = inits[node.input[1]], inits[node.input[2]]
        if tuple(conv.weight.shape) != w.shape:
            raise ValueError(f"{path}: weight {w.shape} where the network has {tuple(conv.weight.shape)}")
        with torch.no_grad():
            conv.weight.copy_(torch.from_numpy(w.copy()))
            bn = norms.get(conv)
            if bn is None:
                conv.bias.copy_(torch.from_numpy(b.copy()))
            else:
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
                bn.weight.fill_(1.0)
                bn.bias.copy_(torch.from_numpy(b.copy()))
    return len(convs)
