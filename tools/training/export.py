#!/usr/bin/python3
"""Export trained checkpoints to the shipped model files and refresh models/manifest.json.

  /usr/bin/python3 tools/training/export.py --reader CKPT --detector CKPT [--detector-sizes 320,640] [--gen N] [--out models]

Files written (ONNX bytes under .dat names, as the provisioning layer expects):
  tolvane_anpr_d_v17_320p_fp32.dat, tolvane_anpr_d_v17_640p_fp32.dat,
  tolvane_anpr_r_v17_fp32.dat (+ _config.dat), tolvane_anpr_r_v17_int8.dat (+ _config.dat)
"""
import argparse
import hashlib
import io
import json
import os
import sys

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import READER_H, READER_W, reader_config  # noqa: E402
from models import (DETECTORS, READERS, SCORE_LIFT, BothExport, Detector, Reader, SecondLook, SequenceExport,  # noqa: E402
                    SlotFirstExport, TwoScaleExport, decoding_sizes, detector_decoding, needs_coarse)
import static_int8  # noqa: E402
from second_look import renamed_copy, second_look, slot_first_look  # noqa: E402

OPSET = 13
MAX_BYTES = 15 * 1024 * 1024


def onnx_bytes(module, example, input_name, output_name, dynamic_batch):
    buf = io.BytesIO()
    axes = {input_name: {0: "batch"}, output_name: {0: "batch"}} if dynamic_batch else None
    torch.onnx.export(module, example, buf, opset_version=OPSET, input_names=[input_name], output_names=[output_name],
                      dynamic_axes=axes, do_constant_folding=True)
    m = onnx.load_from_string(buf.getvalue())
    onnx.checker.check_model(m)
    return m


class _Parts(torch.nn.Module):
    def __init__(self, module):
        super().__init__()
        self.module = module

    def forward(self, x):
        return self.module.parts(x)


def onnx_parts(module, example):
    """The graph of a `SlotFirstExport`'s parts: input "images", outputs "logits" (both heads' choice),
    "features" (the neck's map) and "slot" (the slot decoder's scores), the batch dynamic. The weights
    keep the module's own names, as a one-output export names them."""
    buf = io.BytesIO()
    names = ["logits", "features", "slot"]
    torch.onnx.export(_Parts(module).eval(), example, buf, opset_version=OPSET, input_names=["images"],
                      output_names=names, dynamic_axes={k: {0: "batch"} for k in ["images"] + names},
                      do_constant_folding=True)
    m = onnx.load_from_string(buf.getvalue())
    renamed = {}
    for init in m.graph.initializer:
        if init.name.startswith("module."):
            renamed[init.name] = init.name = init.name[len("module."):]
    for node in m.graph.node:
        for i, name in enumerate(node.input):
            node.input[i] = renamed.get(name, name)
    # the map leaves the network through an Identity, so that the int8 file, whose neck's output is
    # quantised, hands on the values its heads read
    nodes = list(m.graph.node)
    at = next(i for i, node in enumerate(nodes) if "features" in node.output)
    nodes[at].output[list(nodes[at].output).index("features")] = "features_map"
    nodes.insert(at + 1, helper.make_node("Identity", ["features_map"], ["features"], name="features_out"))
    del m.graph.node[:]
    m.graph.node.extend(nodes)
    onnx.checker.check_model(m)
    return m


def quantize_weights(model, keep_float=(), min_elements=256):
    """Stores the large float weights as int8 with a scale (per output channel), turned back into floats
    by a Cast and a Mul in front of their users; inputs and outputs stay float. The first weighted layer
    (it sees the raw image) and the weights named in `keep_float` stay float.

    Cast and Mul of stored values are folded into float weights when ONNX Runtime loads the file, so the
    int8 file runs as fast as the fp32 one (a DequantizeLinear would be kept and run on every call)."""
    g = model.graph
    consumers = {}
    for node in g.node:
        for i, name in enumerate(node.input):
            consumers.setdefault(name, []).append((node, i))
    weighted = [n for n in g.node if n.op_type in ("Conv", "MatMul", "Gemm")]
    inits = {i.name for i in g.initializer}
    missing = set(keep_float) - inits
    assert not missing, f"weights to keep float are not in the graph: {sorted(missing)}"
    keep = set(keep_float) | ({weighted[0].input[1]} if weighted else set())
    new_inits = []
    new_nodes = []
    for init in list(g.initializer):
        w = numpy_helper.to_array(init)
        users = consumers.get(init.name, [])
        if w.dtype != np.float32 or w.size < min_elements or not users or init.name in keep:
            new_inits.append(init)
            continue
        if not all(n.op_type in ("Conv", "MatMul", "Gemm") and i == 1 for n, i in users):
            new_inits.append(init)
            continue
        # one scale per output channel: axis 0 of conv weights, the output axis of matrix weights
        if w.ndim == 4:
            axis = 0
        elif w.ndim == 2:
            node = users[0][0]
            trans_b = any(a.name == "transB" and a.i == 1 for a in node.attribute)
            axis = 0 if (node.op_type == "Gemm" and trans_b) else 1
            if not all(n.op_type == node.op_type for n, _ in users):
                axis = None
        else:
            axis = None
        if axis is None:
            amax = np.abs(w).max()
            scale = np.array(max(float(amax), 1e-12) / 127.0, dtype=np.float32)
        else:
            moved = np.moveaxis(w, axis, 0)
            amax = np.abs(moved).reshape(moved.shape[0], -1).max(axis=1)
            shape = [1] * w.ndim
            shape[axis] = -1
            scale = (np.maximum(amax, 1e-12) / 127.0).astype(np.float32).reshape(shape)
        q = np.clip(np.round(w / scale), -127, 127).astype(np.int8)
        qn, sn, cn = init.name + "_q", init.name + "_scale", init.name + "_cast"
        new_inits.append(numpy_helper.from_array(q, qn))
        new_inits.append(numpy_helper.from_array(np.asarray(scale, dtype=np.float32), sn))
        new_nodes.append(helper.make_node("Cast", [qn], [cn], name=cn, to=onnx.TensorProto.FLOAT))
        new_nodes.append(helper.make_node("Mul", [cn, sn], [init.name], name=init.name + "_dq"))
    del g.initializer[:]
    g.initializer.extend(new_inits)
    nodes = list(g.node)
    del g.node[:]
    g.node.extend(new_nodes + nodes)
    onnx.checker.check_model(model)
    return model


def int8_reader(model, keep_float, weight_bits=7):
    """The int8 reader file: the backbone and the neck run on 8-bit integers (static_int8, ranges from
    train plates, weights within +-63 so that CPUs without VNNI do not saturate) except the first
    convolution, which reads the image in float (with 7-bit weights it alone doubled the reads that
    differ from the fp32 file's); the larger weights after them are stored as int8 and turned back into
    floats at load (quantize_weights)."""
    q = onnx.load_from_string(model.SerializeToString())
    features = [n for n in q.graph.node if n.name.startswith(("/neck/", "/backbone/"))][-1].output[0]
    static_int8.quantise(q, static_int8.part_up_to(q.graph, features), static_int8.reader_calibration(),
                         weight_bits=weight_bits, skip_first=True)
    return quantize_weights(q, keep_float)


def class_score_weights(module, num_classes):
    """Names of the weights of the layers that give one output per class (the classifiers)."""
    return [n for n, p in module.named_parameters() if n.endswith(".weight") and p.shape[0] == num_classes]


def attended_map_weights(module):
    """Names of the weights that make the key and value maps the slot decoder attends to."""
    return [n for n, _ in module.named_parameters() if ("." + n).endswith((".key.weight", ".val.weight"))]


def load_ckpt(cls, path):
    """The model of a checkpoint; a checkpoint names its network ("arch"; absent: the slot reader, or the
    full-convolution `Detector`)."""
    st = torch.load(path, map_location="cpu")
    if cls in READERS.values():
        cls = READERS[st.get("arch") or "slot"]
    elif cls in DETECTORS.values():
        cls = DETECTORS[st.get("arch")]
    m = cls()
    m.load_state_dict(st["model"])
    m.eval()
    return m, st


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def update_manifest(out, names, gen):
    path = os.path.join(out, "manifest.json")
    man = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            man = json.load(f)
    for n in names:
        p = os.path.join(out, n)
        man[n] = {"size": os.path.getsize(p), "sha256": sha256(p), "gen": gen}
    write_atomic(path, (json.dumps(dict(sorted(man.items())), indent=2) + "\n").encode())


def reader_module(model, head="auto"):
    """The module exported for a reader: a dual reader's sequence head with its greedy decoding in the
    graph ("seq", the default for it), its slot head ("slot") or both, each crop read by the surer one
    ("both": the sequence head only for the crops the slot decoder is unsure of); other readers their
    slot head."""
    if head == "auto":
        head = "seq" if hasattr(model, "seqhead") else "slot"
    if head == "seq":
        return SequenceExport(model).eval()
    if head == "both":
        return SlotFirstExport(model).eval()
    if hasattr(model, "tokens_last"):
        model.tokens_last = True
    return model


def reader_file_module(model, head="auto"):
    """The torch module whose reads the reader file written for `head` gives: `reader_module`'s reads with
    the second look (in which a reader with both heads reads the shifted crops with both)."""
    module = reader_module(model, head)
    again = BothExport(model).eval() if isinstance(module, SlotFirstExport) else None
    return SecondLook(module, again=again).eval()


def export_reader(ckpt, out, head="auto"):
    model, st = load_ckpt(Reader, ckpt)
    ex = torch.rand(2, 3, READER_H, READER_W)
    module = reader_module(model, head)
    if isinstance(module, SlotFirstExport):
        m = onnx_parts(module, ex)
        looked = slot_first_look
    else:
        m = onnx_bytes(module, ex, "images", "logits", True)
        looked = second_look
    # the classifiers stay float in the int8 file: few weights, and the most quantisation error; so do
    # the key and value maps of the slot decoder, whose error the attention's soft-max magnifies (in int8
    # they cost three valid plates at 320p, and in float 70 KB). A one-head export holds only its own
    # head's weights.
    held = {i.name for i in m.graph.initializer}
    classifiers = [n for n in class_score_weights(module, model.num_classes) if n in held]
    assert classifiers, "no classifier found in the reader graph"
    keep = classifiers + [n for n in attended_map_weights(module) if n in held]
    cfg = (json.dumps(reader_config(), ensure_ascii=False, indent=1) + "\n").encode("utf-8")
    names = []
    for choice, mm in (("fp32", m), ("int8", int8_reader(m, keep))):
        data = looked(mm).SerializeToString()
        assert len(data) <= MAX_BYTES, "reader model too large"
        write_atomic(os.path.join(out, f"tolvane_anpr_r_v17_{choice}.dat"), data)
        write_atomic(os.path.join(out, f"tolvane_anpr_r_v17_{choice}_config.dat"), cfg)
        names += [f"tolvane_anpr_r_v17_{choice}.dat", f"tolvane_anpr_r_v17_{choice}_config.dat"]
    return names, st


class _FinePass(torch.nn.Module):
    """The large input's own pass, and whether the coarse pass is needed."""

    def __init__(self, fine):
        super().__init__()
        self.fine = fine

    def forward(self, x):
        rows = self.fine(x)
        return rows, needs_coarse(rows)


def two_scale_graph(ex):
    """The graph of a models.TwoScaleExport: the fine pass, then, only when a wide box needs it, the
    coarse pass inside an If node."""
    ex = ex.eval()
    fine, coarse = ex.fine, ex.coarse
    x = torch.rand(1, 3, 640, 640)
    buf = io.BytesIO()
    # every module in eval mode: the export puts a module back into the mode it found it in, and a
    # module left training would move the batch-norm statistics the coarse pass reads
    torch.onnx.export(_FinePass(fine).eval(), x, buf, opset_version=OPSET, input_names=["images"],
                      output_names=["fine_rows", "coarse_needed"], do_constant_folding=True)
    outer = onnx.load_from_string(buf.getvalue())
    buf = io.BytesIO()
    with torch.no_grad():
        rows = fine(x)
    torch.onnx.export(coarse, (x, rows), buf, opset_version=OPSET, input_names=["images", "fine_rows"],
                      output_names=["coarse_rows"], do_constant_folding=True)
    inner = onnx.load_from_string(buf.getvalue()).graph
    # the coarse pass keeps its own copy of the weights: ONNX Runtime runs a branch's convolutions far
    # slower when they read the outer graph's initializers (18.5 against 11.5 ms for a close-up photo)
    nodes, own_inits, coarse_rows = renamed_copy(inner, "coarse/", {"images": "images", "fine_rows": "fine_rows"})
    shape = [1, fine.k, 5]
    then_graph = helper.make_graph(nodes, "coarse_pass", [], [helper.make_tensor_value_info(
        coarse_rows, onnx.TensorProto.FLOAT, shape)], own_inits)
    else_graph = helper.make_graph([helper.make_node("Identity", ["fine_rows"], ["fine_only"])], "fine_pass", [],
                                   [helper.make_tensor_value_info("fine_only", onnx.TensorProto.FLOAT, shape)])
    g = outer.graph
    g.node.append(helper.make_node("If", ["coarse_needed"], ["output"], name="coarse_if",
                                   then_branch=then_graph, else_branch=else_graph))
    del g.output[:]
    g.output.append(helper.make_tensor_value_info("output", onnx.TensorProto.FLOAT, shape))
    onnx.checker.check_model(outer)
    return outer


def export_detector(ckpt, out, gammas=None, sizes=(320, 640)):
    """The files of a detector checkpoint at the given input sizes, each with its score exponent
    ({size: gamma}) and the score lift (models.SCORE_LIFT). The 640 file measures wide boxes again at
    320 with the 320 exponent (see two_scale_graph)."""
    model, st = load_ckpt(Detector, ckpt)
    names = []
    for size in sizes:
        ex = detector_decoding(model, size, gammas or {}, lift=SCORE_LIFT).eval()
        if isinstance(ex, TwoScaleExport):
            m = two_scale_graph(ex)
        else:
            m = onnx_bytes(ex, torch.rand(1, 3, size, size), "images", "output", False)
        data = m.SerializeToString()
        assert len(data) <= MAX_BYTES, "detector model too large"
        name = f"tolvane_anpr_d_v17_{size}p_fp32.dat"
        write_atomic(os.path.join(out, name), data)
        names.append(name)
    return names, st


def detector_sizes(ap, text):
    """The input sizes named by a --detector-sizes value ("320", "640" or both, comma-separated)."""
    sizes = sorted(set(text.split(",")))
    if not sizes or any(v not in ("320", "640") for v in sizes):
        ap.error("--detector-sizes takes 320, 640 or both")
    return [int(v) for v in sizes]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reader")
    ap.add_argument("--detector")
    ap.add_argument("--gen", type=int, required=True)
    ap.add_argument("--reader-head", choices=["auto", "seq", "slot", "both"], default="auto",
                    help="which head of a dual reader to export (auto: the sequence head)")
    ap.add_argument("--det-gamma", type=float, default=None,
                    help="score exponent of both sizes; default: each size calibrated on the train split "
                    "(see train_detector.calibrate)")
    ap.add_argument("--detector-sizes", default="320,640",
                    help="input sizes whose detector files are written (the other files stay as they are)")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "models"))
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    names = []
    if args.reader:
        n, st = export_reader(args.reader, out, args.reader_head)
        names += n
        print("reader step", st.get("step"), json.dumps(st.get("eval")))
    if args.detector:
        sizes = detector_sizes(ap, args.detector_sizes)
        gammas = {s: args.det_gamma for size in sizes for s in decoding_sizes(size)}
        if args.det_gamma is None:
            from train_detector import detector_gamma
            model = load_ckpt(Detector, args.detector)[0]
            for size in gammas:
                rec = detector_gamma(args.detector, model, size)
                gammas[size] = rec["gamma"]
                print(f"detector {size}p threshold {rec['threshold']:.3f} (train F1 {rec['train_f1']:.3f}) "
                      f"-> score exponent {rec['gamma']:.3f}")
        n, st = export_detector(args.detector, out, gammas, sizes)
        names += n
        print("detector step", st.get("step"), json.dumps(st.get("eval")))
    update_manifest(out, names, args.gen)
    for n in names:
        print(n, os.path.getsize(os.path.join(out, n)))


if __name__ == "__main__":
    main()
