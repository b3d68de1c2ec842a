#!/usr/bin/python3
"""Static int8 form of an exported network: its convolutions get int8 weights (symmetric, one scale
per output channel) and QuantizeLinear/DequantizeLinear pairs on the activations they read and write,
with ranges measured on train data, so ONNX Runtime can run the convolutions, additions and
concatenations on 8-bit integers. What follows the quantised part stays float.

A detector file, the network up to its heads (the decoding after them stays float):

  /usr/bin/python3 tools/training/static_int8.py models/tolvane_anpr_d_v17_640p_fp32.dat /tmp/d640_int8.onnx

The reader's int8 file gets its backbone and neck quantised this way when export.py writes it.

Activations are uint8 (a ReLU output has zero point 0, so ONNX Runtime can drop the ReLU into the
quantised convolution). `--weight-bits 7` keeps weights within +-63, which the AVX2 u8 x s8 kernels
without VNNI need to avoid saturating their 16-bit pair sums.
"""
import argparse
import os
import sys

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import helper, numpy_helper
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import load_annotations, load_rgb  # noqa: E402
from reader_data import cut_crop, real_plates, to_tensor  # noqa: E402

QUANTISED_OPS = ("Conv", "Add", "Concat", "Resize")


def constant_values(graph):
    vals = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    for n in graph.node:
        if n.op_type == "Constant":
            vals[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
        elif n.op_type == "Identity" and n.input[0] in vals:   # an exporter's copy of a shared initializer
            vals[n.output[0]] = vals[n.input[0]]
    return vals


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def detector_part(graph):
    """A detector's nodes from the input up to the convolutions that read the last feature map (the
    heads); everything after them is the float decoding."""
    convs = [i for i, n in enumerate(graph.node) if n.op_type == "Conv"]
    return graph.node[:convs[-1] + 1]


def part_up_to(graph, tensor):
    """The nodes `tensor` is computed from, in graph order."""
    producers = {o: n for n in graph.node for o in n.output}
    wanted, stack = set(), [tensor]
    while stack:
        node = producers.get(stack.pop())
        if node is not None and node.name not in wanted:
            wanted.add(node.name)
            stack.extend(node.input)
    return [n for n in graph.node if n.name in wanted]


def run_network(graph, nodes, consts, x):
    """Evaluates `nodes` of the graph on x (N x C x H x W); returns every tensor by name."""
    env = {graph.input[0].name: torch.from_numpy(x)}
    for n in nodes:
        t = n.op_type
        if n.output[0] in consts:
            continue
        ins = [env[i] if i in env else torch.from_numpy(np.array(consts[i])) if i else None for i in n.input]
        if t == "Conv":
            pads = attr(n, "pads", [0, 0, 0, 0])
            y = F.conv2d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, stride=tuple(attr(n, "strides", [1, 1])),
                         padding=(pads[0], pads[1]), groups=attr(n, "group", 1))
        elif t == "Relu":
            y = F.relu(ins[0])
        elif t == "Add":
            y = ins[0] + ins[1]
        elif t == "Concat":
            y = torch.cat(ins, attr(n, "axis"))
        elif t == "Resize":
            scales = ins[2].tolist() if len(ins) > 2 and ins[2] is not None and ins[2].numel() else None
            if scales is None:
                size = ins[3].tolist()[2:]
                y = F.interpolate(ins[0], size=tuple(int(s) for s in size), mode="nearest")
            else:
                y = F.interpolate(ins[0], scale_factor=tuple(scales[2:]), mode="nearest")
        else:
            raise ValueError("unexpected operator in the network: " + t)
        env[n.output[0]] = y
    return env


def detector_calibration(size, count):
    """Train photos of the boxed sets and plate-free photos, stretched to the input as the library does."""
    rows = []
    for s in ("romanian_dashcam", "car_plate_detection", "openimages_plates", "road_signs"):
        rows += load_annotations(s, "train")[::7][: max(1, count // 4)]
    for a in rows:
        img = load_rgb(a["path"]).resize((size, size), Image.BILINEAR)
        arr = np.asarray(img, dtype=np.uint8).astype(np.float32) / 255.0
        yield arr.transpose(2, 0, 1)[None].copy()


def reader_calibration(count=200, batch=50):
    """Train plates with sure texts (evenly spread over the sets' lists), cut as reading cuts a box and
    resized as the reader sees them, in batches."""
    plates = real_plates("train")
    step = max(1, len(plates) // count)
    crops = []
    for path, box, _ in plates[::step][:count]:
        crop = cut_crop(load_rgb(path), box)
        if crop is not None:
            crops.append(to_tensor(crop))
    for i in range(0, len(crops), batch):
        yield torch.stack(crops[i:i + batch]).numpy()


def measure_ranges(graph, nodes, names, calibration, percentile):
    """Per tensor: the lowest and highest per-batch `percentile` values over the calibration batches."""
    consts = constant_values(graph)
    lows = {n: [] for n in names}
    highs = {n: [] for n in names}
    with torch.no_grad():
        for x in calibration:
            env = run_network(graph, nodes, consts, x)
            for n in names:
                v = env[n].flatten()
                if v.numel() > 1_000_000:
                    v = v[:: v.numel() // 1_000_000 + 1]
                if percentile >= 100.0:
                    lo, hi = v.min().item(), v.max().item()
                else:
                    q = torch.tensor([1 - percentile / 100.0, percentile / 100.0])
                    lo, hi = torch.quantile(v, q).tolist()
                lows[n].append(min(lo, 0.0))
                highs[n].append(max(hi, 0.0))
    # the widest range seen: the rare strong responses are the plates
    return {n: (float(np.min(lows[n])), float(np.max(highs[n]))) for n in names}


def uint8_params(lo, hi):
    scale = max(hi - lo, 1e-8) / 255.0
    zero = int(np.clip(round(-lo / scale), 0, 255))
    return np.float32(scale), np.uint8(zero)


def quantise(model, net, calibration, float_outputs=(), percentile=100.0, weight_bits=8, skip_first=False):
    """Quantises the nodes `net` of the model in place, with activation ranges measured on the
    `calibration` batches (the input as the library feeds it, k / 255); the tensors named in
    `float_outputs` stay float."""
    g = model.graph
    net = list(net)
    consts = constant_values(g)
    producers = {o: n for n in g.node for o in n.output}
    image = g.input[0].name
    # activation tensors read or written by the quantised operators, without those kept float
    acts = []
    for n in net:
        if n.op_type not in QUANTISED_OPS:
            continue
        ins = [n.input[0]] if n.op_type in ("Conv", "Resize") else list(n.input)
        for name in ins + [n.output[0]]:
            if name in consts or name in float_outputs or name in acts:
                continue
            acts.append(name)
    # a ReLU right after an operator: quantise its output, so the pair (op, ReLU) fuses into one
    consumers = {}
    for n in g.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    moved = []
    for name in acts:
        users = consumers.get(name, [])
        if name != image and producers.get(name) is not None and producers[name].op_type != "Relu" \
                and len(users) == 1 and users[0].op_type == "Relu":
            moved.append(users[0].output[0])
        else:
            moved.append(name)
    acts = list(dict.fromkeys(moved))
    measured = measure_ranges(g, net, [a for a in acts if a != image], calibration, percentile)
    ranges = dict(measured)
    ranges[image] = (0.0, 1.0)   # the image is k / 255 exactly: scale 1/255 loses nothing
    # nearest-neighbour resizing keeps the values: its output shares its input's scale
    for n in net:
        if n.op_type == "Resize" and n.output[0] in ranges and n.input[0] in ranges:
            ranges[n.output[0]] = ranges[n.input[0]]
    if skip_first:
        first = [n for n in net if n.op_type == "Conv"][0]
        ranges.pop(first.input[0], None)

    new_inits, new_nodes = [], []
    qparams = {}
    for name, (lo, hi) in ranges.items():
        scale, zero = uint8_params(lo, hi)
        qparams[name] = scale
        s, z = name + "_qs", name + "_qz"
        new_inits += [numpy_helper.from_array(np.array(scale, np.float32), s), numpy_helper.from_array(np.array(zero, np.uint8), z)]
        q, dq = name + "_q", name + "_dq"
        new_nodes.append((name, [helper.make_node("QuantizeLinear", [name, s, z], [q], name=q),
                                 helper.make_node("DequantizeLinear", [q, s, z], [dq], name=dq)]))
    renamed = {name: name + "_dq" for name in ranges}

    qmax = 2 ** (weight_bits - 1) - 1
    weight_nodes = []
    convs = [n for n in net if n.op_type == "Conv"]
    for n in convs:
        if skip_first and n is convs[0]:
            continue
        w = consts[n.input[1]]
        amax = np.abs(w).reshape(w.shape[0], -1).max(axis=1)
        ws = (np.maximum(amax, 1e-12) / qmax).astype(np.float32)
        qw = np.clip(np.round(w / ws.reshape(-1, 1, 1, 1)), -qmax, qmax).astype(np.int8)
        base = n.output[0]
        new_inits += [numpy_helper.from_array(qw, base + "_wq"), numpy_helper.from_array(ws, base + "_ws"),
                      numpy_helper.from_array(np.zeros(w.shape[0], np.int8), base + "_wz")]
        weight_nodes.append(helper.make_node("DequantizeLinear", [base + "_wq", base + "_ws", base + "_wz"], [base + "_w"],
                                             name=base + "_wdq", axis=0))
        new_w = base + "_w"
        new_b = n.input[2] if len(n.input) > 2 else ""
        src = n.input[0]
        if new_b and src in qparams:
            # bias as int32 in the product scale, as the integer kernel adds it
            b = consts[n.input[2]]
            bs = (ws * qparams[src]).astype(np.float32)
            qb = np.round(b / bs).astype(np.int32)
            new_inits += [numpy_helper.from_array(qb, base + "_bq"), numpy_helper.from_array(bs, base + "_bs"),
                          numpy_helper.from_array(np.zeros(w.shape[0], np.int32), base + "_bz")]
            weight_nodes.append(helper.make_node("DequantizeLinear", [base + "_bq", base + "_bs", base + "_bz"], [base + "_b"],
                                                 name=base + "_bdq", axis=0))
            new_b = base + "_b"
        n.input[1] = new_w
        if new_b:
            n.input[2] = new_b

    # every reader of a quantised tensor reads its dequantised copy
    qdq_names = {d for _, pair in new_nodes for d in (pair[0].name, pair[1].name)}
    for n in g.node:
        if n.name in qdq_names:
            continue
        for i, name in enumerate(n.input):
            if name in renamed:
                n.input[i] = renamed[name]
    for o in g.output:
        if o.name in renamed:
            raise ValueError("graph output would be quantised: " + o.name)

    # insert each pair right after its tensor's producer, keeping the node order topological
    after = {name: pair for name, pair in new_nodes}
    nodes = []
    if image in after:
        nodes += after.pop(image)
    nodes += weight_nodes
    for n in list(g.node):
        nodes.append(n)
        for o in n.output:
            if o in after:
                nodes += after.pop(o)
    assert not after, after
    del g.node[:]
    g.node.extend(nodes)
    g.initializer.extend(new_inits)
    # copies of initializers that only the rewritten convolutions read
    used = {i for n in g.node for i in n.input} | {o.name for o in g.output}
    dead = [n for n in g.node if n.op_type == "Identity" and n.output[0] not in used]
    for n in dead:
        g.node.remove(n)
    used = {i for n in g.node for i in n.input}
    kept = [i for i in g.initializer if i.name in used]
    del g.initializer[:]
    g.initializer.extend(kept)
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--images", type=int, default=80, help="calibration photos")
    ap.add_argument("--percentile", type=float, default=100.0)
    ap.add_argument("--weight-bits", type=int, default=8, choices=[7, 8])
    ap.add_argument("--skip-first", action="store_true", help="keep the first convolution float")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    model = onnx.load(args.src)
    size = model.graph.input[0].type.tensor_type.shape.dim[2].dim_value
    net = detector_part(model.graph)
    convs = [n for n in net if n.op_type == "Conv"]
    heads = {n.output[0] for n in convs[-3:]}   # the heat map, size and offset convolutions stay float
    quantise(model, net, detector_calibration(size, args.images), heads, args.percentile, args.weight_bits,
             args.skip_first)
    tmp = args.dst + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, args.dst)
    print(args.dst, os.path.getsize(args.dst))


if __name__ == "__main__":
    main()
