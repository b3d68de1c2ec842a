"""Writes the tiny ONNX models and reader configurations the detector and reader tests use.

Run with Debian's interpreter: /usr/bin/python3 tests/data/sdk/make_fixtures.py
The outputs are committed; rerun only when the fixtures must change.
"""
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))


def detector_model():
    # Rows (cx, cy, w, h, score, extra): row 0 scores the mean of the red input plane, so a red image
    # finds it and a blue one does not; the others are fixed to exercise overlap, clipping and thresholds.
    fixed = np.array(
        [
            [0.52, 0.5, 0.1, 0.05, 0.5, 7.0],  # overlaps row 0
            [0.1, 0.1, 0.1, 0.1, 0.9, 7.0],  # inside, near the top-left corner
            [1.5, 1.5, 0.2, 0.2, 0.95, 7.0],  # wholly outside the image
            [0.9, 0.9, 0.4, 0.4, 0.8, 7.0],  # sticks out at the bottom-right
            [0.3, 0.7, 0.1, 0.1, 0.1, 7.0],  # below the default threshold
        ],
        dtype=np.float32,
    ).reshape(1, 5, 6)
    head = np.array([0.5, 0.5, 0.1, 0.05], dtype=np.float32).reshape(1, 1, 4)
    nodes = [
        helper.make_node("Slice", ["images", "start", "end", "axis"], ["red"]),
        helper.make_node("ReduceMean", ["red"], ["red_mean"], axes=[1, 2, 3], keepdims=1),  # 1x1x1x1
        helper.make_node("Reshape", ["red_mean", "score_shape"], ["score"]),  # 1x1x1
        helper.make_node("Concat", ["head", "score", "extra"], ["row0"], axis=2),
        helper.make_node("Concat", ["row0", "fixed"], ["output0"], axis=1),
        helper.make_node("Identity", ["score"], ["aux"]),
    ]
    initializers = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "start"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis"),
        numpy_helper.from_array(np.array([1, 1, 1], dtype=np.int64), "score_shape"),
        numpy_helper.from_array(head, "head"),
        numpy_helper.from_array(np.array([7.0], dtype=np.float32).reshape(1, 1, 1), "extra"),
        numpy_helper.from_array(fixed, "fixed"),
    ]
    graph = helper.make_graph(
        nodes,
        "detector_fixture",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, "size", "size"])],
        [
            helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 6, 6]),
            helper.make_tensor_value_info("aux", TensorProto.FLOAT, [1, 1, 1]),
        ],
        initializers,
    )
    return graph


READER_CLASSES = 8
READER_POSITIONS = 5


def reader_model():
    # logits[n] = base + mean(crop n) * weight: a dark crop reads "A1", a bright one "KR2".
    base = np.zeros((READER_POSITIONS, READER_CLASSES), dtype=np.float32)
    base[0, 4] = 5.0  # A
    base[1, 1] = 5.0  # a skipped class
    base[2, 6] = 5.0  # 1
    base[3, 3] = 5.0  # end
    base[4, 5] = 5.0  # never reached
    weight = np.zeros_like(base)
    weight[0, 5] = 10.0  # KR
    weight[1, 7] = 10.0  # 2
    weight[2, 3] = 10.0  # end
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["brightness"], axes=[1, 2, 3], keepdims=1),  # N x 1 x 1 x 1
        helper.make_node("Reshape", ["brightness", "per_crop"], ["b"]),  # N x 1 x 1
        helper.make_node("Mul", ["b", "weight"], ["shift"]),
        helper.make_node("Add", ["shift", "base"], ["logits"]),
    ]
    initializers = [
        numpy_helper.from_array(np.array([-1, 1, 1], dtype=np.int64), "per_crop"),
        numpy_helper.from_array(base.reshape(1, READER_POSITIONS, READER_CLASSES), "base"),
        numpy_helper.from_array(weight.reshape(1, READER_POSITIONS, READER_CLASSES), "weight"),
    ]
    graph = helper.make_graph(
        nodes,
        "reader_fixture",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3, 16, 48])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", READER_POSITIONS, READER_CLASSES])],
        initializers,
    )
    return graph


def save(graph, name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="tolvane_tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(HERE, name))


def main():
    save(detector_model(), "detector_fixture.onnx")
    save(reader_model(), "reader_fixture.onnx")
    config = {
        "vocab": ["[PAD]", "[SOS]", "[UNK]", "[EOS]", "A", "KR", "1", "2"],
        "national_mappings": {"korea": [3, 6, 7], "DE": [3, 4, 6], "eude": [3, 5, 7]},
        "mean": [0.5, 0.5, 0.5],
        "std": [0.5, 0.5, 0.5],
        "input_size": [16, 48],
        "max_seq_length": 5,
        "comment": "extra keys are ignored",
    }
    with open(os.path.join(HERE, "reader_fixture_config.json"), "w", encoding="utf-8") as handle:
        json.dump(config, handle, indent=1)
        handle.write("\n")


if __name__ == "__main__":
    main()
