"""Reader files that look twice at the crops they are unsure of: the graphs of models.SecondLook.

The graph reads every crop once. A crop whose confidence (the product of the per-position soft-max
maxima up to and including the end class, as the consumer computes it over the whole vocabulary) is
below LOOK_AGAIN_BELOW is read again shifted LOOK_SHIFT pixels to the left and to the right (bilinear,
the edge columns repeated), and its scores become the mean of the three reads' log soft-maxes. The
crops read surely are read once; the output is log soft-maxes throughout, which decode and score as
the raw scores they stand for.

The second look sits in an If node and reads only the unsure rows of the batch; it holds its own copy
of the network's weights, as the detector's coarse pass does (ONNX Runtime runs a branch's
convolutions far slower when they read the outer graph's initializers). A reader with both heads
(`slot_first_look`, the graph of models.SlotFirstExport) runs its sequence head the same way, in a
branch for the crops its slot decoder is unsure of.
"""
import math

import numpy as np
import onnx
import onnx.utils
from onnx import TensorProto, helper, numpy_helper

from common import END
from models import LOOK_AGAIN_BELOW, LOOK_SHIFT


def renamed_copy(graph, prefix, rename):
    """The nodes and initializers of `graph`, each name given in `rename` renamed so and every other
    name put under `prefix` -> (nodes, initializers, the name of the graph's output in the copy). An If
    branch built from such a copy holds its own weights."""
    rename = dict(rename)
    inits = []
    for init in graph.initializer:
        copy = onnx.TensorProto()
        copy.CopyFrom(init)
        copy.name = rename[init.name] = prefix + init.name
        inits.append(copy)
    nodes = []
    for node in graph.node:
        copy = onnx.NodeProto()
        copy.CopyFrom(node)
        copy.name = prefix + node.name
        for i, name in enumerate(copy.input):
            if name:
                copy.input[i] = rename.setdefault(name, prefix + name)
        for i, name in enumerate(copy.output):
            copy.output[i] = rename.setdefault(name, prefix + name)
        nodes.append(copy)
    return nodes, inits, rename[graph.output[0].name]


def _confidence_nodes(scores, prefix, below, const):
    """Nodes that find the rows of log soft-maxes `scores` (N x 16 x C) whose read is less sure than
    `below` -> (nodes, name of their rows (K x 1 indices), name of "any such row")."""
    n = helper.make_node
    p = prefix
    return [
        n("ReduceMax", [scores], [p + "best"], axes=[-1], keepdims=0),
        n("ArgMax", [scores], [p + "class"], axis=-1, keepdims=0),
        n("Equal", [p + "class", const(p + "end", END, np.int64)], [p + "is_end"]),
        n("Cast", [p + "is_end"], [p + "is_end_f"], to=TensorProto.FLOAT),
        n("CumSum", [p + "is_end_f", const(p + "axis1", 1, np.int64)], [p + "ends_before"], exclusive=1),
        n("Less", [p + "ends_before", const(p + "half", 0.5)], [p + "counted"]),
        n("Cast", [p + "counted"], [p + "counted_f"], to=TensorProto.FLOAT),
        n("Mul", [p + "best", p + "counted_f"], [p + "best_counted"]),
        n("ReduceSum", [p + "best_counted", const(p + "axes1", [1], np.int64)], [p + "log_conf"], keepdims=0),
        n("Less", [p + "log_conf", const(p + "log_threshold", math.log(below))], [p + "unsure"]),
        n("NonZero", [p + "unsure"], [p + "unsure_rows_t"]),
        n("Transpose", [p + "unsure_rows_t"], [p + "unsure_rows"], perm=[1, 0]),
        n("Shape", [p + "unsure_rows"], [p + "unsure_shape"]),
        n("Gather", [p + "unsure_shape", const(p + "zero", 0, np.int64)], [p + "unsure_count"], axis=0),
        n("Greater", [p + "unsure_count", p + "zero"], [p + "any_unsure"]),
    ], p + "unsure_rows", p + "any_unsure"


def _shift_nodes(images, width, shift, prefix, const):
    """Nodes that give `images` (N x 3 x H x width) moved `shift` pixels to the left and to the right,
    bilinear with the edge columns repeated, one after the other along the batch -> (nodes, 2N x 3 x H x
    width). Each view is a weighted sum of two column slices of the images padded with their edges."""
    n = helper.make_node
    p = prefix
    whole = int(math.floor(shift))
    frac = shift - whole
    pad = whole + 1
    ax = const(p + "axis3", [3], np.int64)

    def columns(name, first):
        return n("Slice", [p + "padded", const(p + name + "_from", [first], np.int64),
                           const(p + name + "_to", [first + width], np.int64), ax], [p + name])

    return [
        n("Pad", [images, const(p + "pads", [0, 0, 0, pad, 0, 0, 0, pad], np.int64)], [p + "padded"], mode="edge"),
        # to the left: column j reads j + shift; to the right: j - shift
        columns("left_lo", pad + whole), columns("left_hi", pad + whole + 1),
        columns("right_lo", pad - whole - 1), columns("right_hi", pad - whole),
        n("Mul", [p + "left_lo", const(p + "keep", 1.0 - frac)], [p + "left_a"]),
        n("Mul", [p + "left_hi", const(p + "take", frac)], [p + "left_b"]),
        n("Add", [p + "left_a", p + "left_b"], [p + "left"]),
        n("Mul", [p + "right_lo", p + "take"], [p + "right_a"]),
        n("Mul", [p + "right_hi", p + "keep"], [p + "right_b"]),
        n("Add", [p + "right_a", p + "right_b"], [p + "right"]),
        n("Concat", [p + "left", p + "right"], [p + "views"], axis=0),
    ], p + "views"


def _mean_of_looks_nodes(images, first, graph, width, shift, prefix, const):
    """Nodes that read `images` shifted both ways with a copy of `graph` (input images, output raw
    scores) and give the mean of the two reads' log soft-maxes and `first` (log soft-maxes of the
    images as they are) -> (nodes, initializers, name of the mean)."""
    n = helper.make_node
    p = prefix
    nodes, views = _shift_nodes(images, width, shift, p, const)
    copy_nodes, copy_inits, views_out = renamed_copy(graph, p + "copy/", {graph.input[0].name: views})
    nodes += copy_nodes
    nodes += [
        n("LogSoftmax", [views_out], [p + "views_lsm"], axis=-1),
        n("Shape", [p + "views_lsm"], [p + "views_shape"]),
        n("Slice", [p + "views_shape", const(p + "from1", [1], np.int64), const(p + "to3", [3], np.int64)],
          [p + "row_shape"]),
        n("Concat", [const(p + "two_by", [2, -1], np.int64), p + "row_shape"], [p + "two_views"], axis=0),
        n("Reshape", [p + "views_lsm", p + "two_views"], [p + "by_view"]),
        n("ReduceSum", [p + "by_view", const(p + "axis0", [0], np.int64)], [p + "views_sum"], keepdims=0),
        n("Add", [p + "views_sum", first], [p + "three_sum"]),
        n("Div", [p + "three_sum", const(p + "three", 3.0)], [p + "mean"]),
    ]
    return nodes, copy_inits, p + "mean"


def _constants(inits):
    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype), name))
        return name
    return const


def _if(cond, out, out_type, then_nodes, then_inits, then_out, else_out, name):
    """An If node giving `out`: `then_out` of the nodes given, else `else_out` (an outer name)."""
    n = helper.make_node
    then_graph = helper.make_graph(then_nodes, name + "_then", [], [helper.make_value_info(then_out, out_type)],
                                   then_inits)
    else_graph = helper.make_graph([n("Identity", [else_out], [else_out + "_only"])], name + "_else", [],
                                   [helper.make_value_info(else_out + "_only", out_type)])
    return n("If", [cond], [out], name=name, then_branch=then_graph, else_branch=else_graph)


def _finish(model, nodes, inits, inputs, outputs):
    graph = helper.make_graph(nodes, model.graph.name, inputs, outputs, inits)
    out = helper.make_model(graph, opset_imports=list(model.opset_import), producer_name=model.producer_name)
    out.ir_version = model.ir_version
    onnx.checker.check_model(out)
    return out


def second_look(model, below=LOOK_AGAIN_BELOW, shift=LOOK_SHIFT):
    """The reader graph `model` (input images N x 3 x H x W, output logits N x 16 x C) with the second
    look added; `model` itself is left as it is."""
    core = model.graph
    assert len(core.input) == 1 and len(core.output) == 1
    image_name, out_name = core.input[0].name, core.output[0].name
    width = core.input[0].type.tensor_type.shape.dim[3].dim_value
    out_type = core.output[0].type
    # the first look: the network as it is, its output renamed (the If node gives the graph's output)
    outer_nodes, outer_inits, first = renamed_copy(core, "", {out_name: "look/raw"})
    const = _constants(outer_inits)
    outer_nodes.append(helper.make_node("LogSoftmax", [first], ["look/first"], axis=-1))
    found, rows, any_unsure = _confidence_nodes("look/first", "look/", below, const)
    outer_nodes += found

    # the second look: the unsure rows, shifted both ways, read by the network's own copy
    inner_inits = []
    inner_const = _constants(inner_inits)
    n = helper.make_node
    inner_nodes = [n("GatherND", [image_name, rows], ["look/unsure_images"]),
                   n("GatherND", ["look/first", rows], ["look/first_unsure"])]
    looks, copy_inits, mean = _mean_of_looks_nodes("look/unsure_images", "look/first_unsure", core, width, shift,
                                                   "look/", inner_const)
    inner_nodes += looks + [n("ScatterND", ["look/first", rows, mean], ["look/looked"])]
    outer_nodes.append(_if(any_unsure, out_name, out_type, inner_nodes, inner_inits + copy_inits, "look/looked",
                           "look/first", "second_look_if"))
    return _finish(model, outer_nodes, outer_inits, list(core.input), list(core.output))


def slot_first_look(model, below=LOOK_AGAIN_BELOW, shift=LOOK_SHIFT):
    """The reader file of a reader with both heads, from the graph `model` of SlotFirstExport.parts
    (input images; outputs the heads' choice "logits", the neck's map "features" and the slot decoder's
    scores "slot"): every crop is read by the slot decoder; the crops it is less sure of than `below`
    also by the sequence head, the surer read kept; of those, the crops still unsure are looked at
    again (the whole network, both heads, reading the crop shifted both ways). Output: log soft-maxes,
    as `second_look` gives; `model` itself is left as it is."""
    g = model.graph
    names = [o.name for o in g.output]
    assert names == ["logits", "features", "slot"], names
    image_name = g.input[0].name
    width = g.input[0].type.tensor_type.shape.dim[3].dim_value
    out_type = g.output[0].type
    typed = onnx.ModelProto()
    typed.CopyFrom(model)
    typed.graph.value_info.extend(typed.graph.output)   # outputs that the pieces take as inputs
    cut = onnx.utils.Extractor(typed)
    trunk = cut.extract_model([image_name], ["features", "slot"]).graph
    choice = cut.extract_model(["features", "slot"], ["logits"]).graph
    whole = cut.extract_model([image_name], ["logits"]).graph
    n = helper.make_node

    # every crop: the slot decoder
    outer_nodes, outer_inits, _ = renamed_copy(trunk, "", {})
    const = _constants(outer_inits)
    outer_nodes.append(n("LogSoftmax", ["slot"], ["look/slot_lsm"], axis=-1))
    found, rows, any_unsure = _confidence_nodes("look/slot_lsm", "look/slot_", below, const)
    outer_nodes += found

    # the crops the slot decoder is unsure of: the sequence head too, and the surer read
    seq_inits = []
    seq_const = _constants(seq_inits)
    seq_nodes = [n("GatherND", ["features", rows], ["look/unsure_features"]),
                 n("GatherND", ["slot", rows], ["look/unsure_slot"])]
    copy_nodes, copy_inits, chosen = renamed_copy(choice, "look/seq/", {"features": "look/unsure_features",
                                                                        "slot": "look/unsure_slot"})
    seq_nodes += copy_nodes
    seq_inits += copy_inits
    seq_nodes.append(n("LogSoftmax", [chosen], ["look/chosen"], axis=-1))
    found, rows2, any_unsure2 = _confidence_nodes("look/chosen", "look/", below, seq_const)
    seq_nodes += found

    # of those, the crops still unsure: the second look
    look_inits = []
    look_const = _constants(look_inits)
    look_nodes = [n("GatherND", [image_name, rows], ["look/unsure_images_all"]),
                  n("GatherND", ["look/unsure_images_all", rows2], ["look/unsure_images"]),
                  n("GatherND", ["look/chosen", rows2], ["look/chosen_unsure"])]
    looks, copy_inits, mean = _mean_of_looks_nodes("look/unsure_images", "look/chosen_unsure", whole, width, shift,
                                                   "look/", look_const)
    look_nodes += looks + [n("ScatterND", ["look/chosen", rows2, mean], ["look/looked"])]
    seq_nodes.append(_if(any_unsure2, "look/read", out_type, look_nodes, look_inits + copy_inits, "look/looked",
                         "look/chosen", "second_look_if"))
    seq_nodes.append(n("ScatterND", ["look/slot_lsm", rows, "look/read"], ["look/both_read"]))
    outer_nodes.append(_if(any_unsure, "logits", out_type, seq_nodes, seq_inits, "look/both_read", "look/slot_lsm",
                           "sequence_if"))
    return _finish(model, outer_nodes, outer_inits, [g.input[0]], [g.output[0]])
