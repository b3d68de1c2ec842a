"""The deeper reader starts as the dual reader it grows from, growing only trains what it adds, training
the heads alone keeps the map they read, and a run's moving average of weights follows the network it
averages.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from models import BothExport, ReaderDual, ReaderDualDeep  # noqa: E402
from train_reader import follow, grow_only, heads_only  # noqa: E402


def trained_looking_dual(seed):
    torch.manual_seed(seed)
    m = ReaderDual()
    for name, t in m.state_dict().items():
        if t.is_floating_point():
            t.uniform_(0.5, 1.5) if name.endswith("running_var") else t.uniform_(-0.3, 0.3)
    return m.eval()


def test_a_grown_reader_reads_as_the_dual_reader_and_its_new_layers_learn():
    dual = trained_looking_dual(0)
    deep = ReaderDualDeep()
    taken = deep.take_backbone(dual.state_dict())
    assert taken == len(dual.state_dict())
    assert len(deep.layers) > len(dual.layers) and len(deep.neck) > len(dual.neck)
    assert len(deep.seqhead.seq) > len(dual.seqhead.seq)
    # what a run that trains only the additions trains: everything the dual reader lacks, nothing else
    assert {k for k in deep.state_dict() if deep.added(k)} == set(deep.state_dict()) - set(dual.state_dict())
    deep.eval()
    x = torch.rand(3, 3, 48, 144)
    with torch.no_grad():
        assert torch.allclose(BothExport(deep)(x), BothExport(dual)(x), atol=1e-5)
    deep.train()
    slot, seq = deep.forward_both(x)
    (slot.square().mean() + seq.square().mean()).backward()
    # the first steps move the zeroed outputs: the slot layer's projections, the blocks' last scales
    for module in (deep.layers[-1].so, deep.layers[-1].ff[2], deep.neck[-1].bn2, deep.seqhead.seq[-1].bn2):
        assert module.weight.grad is not None and module.weight.grad.abs().sum() > 0


def test_the_average_moves_towards_the_network_and_copies_counters():
    model, average = trained_looking_dual(1), trained_looking_dual(2)
    model.backbone[0][1].num_batches_tracked.fill_(7)
    key = "backbone.0.0.weight"
    start = average.state_dict()[key].clone()
    follow(average, model, 0.9)
    target = model.state_dict()[key]
    assert torch.allclose(average.state_dict()[key], 0.9 * start + 0.1 * target)
    assert int(average.backbone[0][1].num_batches_tracked) == 7
    for _ in range(300):
        follow(average, model, 0.9)
    for k, v in model.state_dict().items():
        assert torch.allclose(average.state_dict()[k].float(), v.float(), atol=1e-4), k


def changed_by_one_step(model, freeze, x):
    """The state entries one training step changes when `freeze` (grow_only, heads_only) chose what
    trains."""
    before = {k: v.clone() for k, v in model.state_dict().items()}
    trained, still = freeze(model)
    opt = torch.optim.AdamW(trained, lr=1e-2)
    model.train()
    for m in still:
        m.eval()
    slot, seq = model.forward_both(x)
    (slot.square().mean() + seq.square().mean()).backward()
    opt.step()
    model.eval()
    return {k for k, v in model.state_dict().items() if not torch.equal(v, before[k])}


def test_growing_only_trains_the_added_blocks():
    deep = ReaderDualDeep()
    deep.take_backbone(trained_looking_dual(3).state_dict())
    changed = changed_by_one_step(deep, grow_only, torch.rand(4, 3, 48, 144))
    assert changed and all(deep.added(k) for k in changed)
    assert any(k.endswith("running_mean") for k in changed)     # the added blocks' statistics follow the data


def test_training_the_heads_alone_keeps_the_map_they_read():
    dual = trained_looking_dual(4)
    x = torch.rand(4, 3, 48, 144)
    with torch.no_grad():
        before_map = dual.features(x)
    entries = changed_by_one_step(dual, heads_only, x)
    changed = {k.split(".")[0] for k in entries}
    assert changed and not changed & {"backbone", "neck", "pos"}
    assert {"seqhead", "layers", "head"} <= changed
    assert any(k.startswith("seqhead.") and k.endswith("running_mean") for k in entries)   # the heads' statistics move
    with torch.no_grad():
        assert torch.equal(dual.features(x), before_map)
