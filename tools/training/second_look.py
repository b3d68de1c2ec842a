"""A reader file that looks twice at the crops it is unsure of: the graph of models.SecondLook.

The graph reads every crop once. A crop whose confidence (the product of the per-position soft-max
maxima up to and including the end class, as the consumer computes it over the whole vocabulary) is
below LOOK_AGAIN_BELOW is read again shifted LOOK_SHIFT pixels to the left and to the right (bilinear,
the edge columns repeated), and its scores become the mean of the three reads' log soft-maxes. The
crops read surely cost what they did; the output is log soft-maxes throughout, which decode and score
as the raw scores they stand for.

The second look sits in an If node and reads only the unsure rows of the batch; it holds its own copy
of the network's weights, as the detector's coarse pass does (ONNX Runtime runs a branch's
convolutions far slower when they read the outer graph's initializers).
"""
import math

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from common import END
from models import LOOK_AGAIN_BELOW, LOOK_SHIFT


def shift_matrix(width, shift):
    """M with x @ M = x moved `shift` pixels to the left along its last axis: output column j samples
    input column j + shift, bilinear, clamped to the edge columns."""
    m = np.zeros((width, width), np.float32)
    for j in range(width):
        src = min(max(j + shift, 0.0), width - 1.0)
        lo = int(math.floor(src))
        hi = min(lo + 1, width - 1)
        frac = src - lo
        m[lo, j] += 1.0 - frac
        m[hi, j] += frac
    return m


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


def second_look(model, below=LOOK_AGAIN_BELOW, shift=LOOK_SHIFT):
    """The reader graph `model` (input images N x 3 x H x W, output logits N x 16 x C) with the second
    look added; `model` itself is left as it is."""
    core = model.graph
    assert len(core.input) == 1 and len(core.output) == 1
    image_name, out_name = core.input[0].name, core.output[0].name
    width = core.input[0].type.tensor_type.shape.dim[3].dim_value
    # the first look: the network as it is, its output renamed (the If node gives the graph's output)
    outer_nodes, outer_inits, first = renamed_copy(core, "", {out_name: "look/raw"})

    def const(name, value, dtype=np.float32):
        outer_inits.append(numpy_helper.from_array(np.asarray(value, dtype), name))
        return name

    n = helper.make_node
    outer_nodes += [
        n("LogSoftmax", [first], ["look/first"], axis=-1),
        n("ReduceMax", ["look/first"], ["look/best"], axes=[-1], keepdims=0),
        n("ArgMax", ["look/first"], ["look/class"], axis=-1, keepdims=0),
        n("Equal", ["look/class", const("look/end", END, np.int64)], ["look/is_end"]),
        n("Cast", ["look/is_end"], ["look/is_end_f"], to=TensorProto.FLOAT),
        n("CumSum", ["look/is_end_f", const("look/axis1", 1, np.int64)], ["look/ends_before"], exclusive=1),
        n("Less", ["look/ends_before", const("look/half", 0.5)], ["look/counted"]),
        n("Cast", ["look/counted"], ["look/counted_f"], to=TensorProto.FLOAT),
        n("Mul", ["look/best", "look/counted_f"], ["look/best_counted"]),
        n("ReduceSum", ["look/best_counted", const("look/axes1", [1], np.int64)], ["look/log_conf"], keepdims=0),
        n("Less", ["look/log_conf", const("look/log_threshold", math.log(below))], ["look/unsure"]),
        n("NonZero", ["look/unsure"], ["look/unsure_rows_t"]),
        n("Transpose", ["look/unsure_rows_t"], ["look/unsure_rows"], perm=[1, 0]),
        n("Shape", ["look/unsure_rows"], ["look/unsure_shape"]),
        n("Gather", ["look/unsure_shape", const("look/zero", 0, np.int64)], ["look/unsure_count"], axis=0),
        n("Greater", ["look/unsure_count", "look/zero"], ["look/any_unsure"]),
    ]

    # the second look: the unsure rows, shifted both ways, read by the network's own copy
    inner_inits = [numpy_helper.from_array(shift_matrix(width, shift), "look/left_matrix"),
                   numpy_helper.from_array(shift_matrix(width, -shift), "look/right_matrix"),
                   numpy_helper.from_array(np.asarray([2, -1], np.int64), "look/two_by"),
                   numpy_helper.from_array(np.asarray([0], np.int64), "look/axis0"),
                   numpy_helper.from_array(np.asarray([1], np.int64), "look/from1"),
                   numpy_helper.from_array(np.asarray([3], np.int64), "look/to3")]
    inner_nodes = [
        n("GatherND", [image_name, "look/unsure_rows"], ["look/unsure_images"]),
        n("MatMul", ["look/unsure_images", "look/left_matrix"], ["look/left"]),
        n("MatMul", ["look/unsure_images", "look/right_matrix"], ["look/right"]),
        n("Concat", ["look/left", "look/right"], ["look/views"], axis=0),
    ]
    copy_nodes, copy_inits, views_out = renamed_copy(core, "look/copy/", {image_name: "look/views"})
    inner_nodes += copy_nodes
    inner_inits += copy_inits
    inner_nodes += [
        n("LogSoftmax", [views_out], ["look/views_lsm"], axis=-1),
        n("Shape", ["look/views_lsm"], ["look/views_shape"]),
        n("Slice", ["look/views_shape", "look/from1", "look/to3"], ["look/row_shape"]),
        n("Concat", ["look/two_by", "look/row_shape"], ["look/two_views"], axis=0),
        n("Reshape", ["look/views_lsm", "look/two_views"], ["look/by_view"]),
        n("ReduceSum", ["look/by_view", "look/axis0"], ["look/views_sum"], keepdims=0),
        n("GatherND", ["look/first", "look/unsure_rows"], ["look/first_unsure"]),
        n("Add", ["look/views_sum", "look/first_unsure"], ["look/three_sum"]),
        n("Div", ["look/three_sum", const("look/three", 3.0)], ["look/mean"]),
        n("ScatterND", ["look/first", "look/unsure_rows", "look/mean"], ["look/looked"]),
    ]
    out_type = core.output[0].type
    then_graph = helper.make_graph(inner_nodes, "second_look", [],
                                   [helper.make_value_info("look/looked", out_type)], inner_inits)
    else_graph = helper.make_graph([n("Identity", ["look/first"], ["look/first_only"])], "first_look", [],
                                   [helper.make_value_info("look/first_only", out_type)])
    outer_nodes.append(n("If", ["look/any_unsure"], [out_name], name="second_look_if",
                         then_branch=then_graph, else_branch=else_graph))
    graph = helper.make_graph(outer_nodes, core.name, list(core.input), list(core.output), outer_inits)
    out = helper.make_model(graph, opset_imports=list(model.opset_import), producer_name=model.producer_name)
    out.ir_version = model.ir_version
    onnx.checker.check_model(out)
    return out
