#!/usr/bin/python3
"""How well reader files read real plates in tilted photos: the labelled "sure" plates of the valid
splits, each photo turned about the plate's centre and cut at the upright box around the turned plate
(as a detector boxes a tilted plate), read by each file under ONNX Runtime; exact plate accuracy per
angle, the reader region "univ" (the whole vocabulary).

  /usr/bin/python3 tools/training/tilt_check.py READER.onnx [READER.onnx ...] [--degrees 0,4,-4,8,-8,12,-12]
"""
import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_export import run_ort  # noqa: E402
from common import decode_ids, load_rgb  # noqa: E402
from reader_data import cut_turned, real_plates, to_tensor  # noqa: E402


def crops(plates, degrees):
    cache = {}
    out = []
    for path, box, _ in plates:
        if path not in cache:
            cache[path] = load_rgb(path)
        out.append(to_tensor(cut_turned(cache[path], box, degrees)))
    return torch.stack(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("readers", nargs="+")
    ap.add_argument("--degrees", default="0,4,-4,8,-8,12,-12")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()
    angles = [float(v) for v in args.degrees.split(",")]
    plates = real_plates("valid")
    texts = [t for _, _, t in plates]
    inputs = {a: crops(plates, a) for a in angles}
    figures = {}
    print("reader", *(f"{a:g}°" for a in angles), "mean", sep="\t")
    for reader in args.readers:
        row = {}
        for a in angles:
            y, _ = run_ort(reader, inputs[a], threads=args.threads)
            reads = [decode_ids(ids) for ids in np.asarray(y).argmax(-1).tolist()]
            row[a] = sum(r == t for r, t in zip(reads, texts)) / len(texts)
        figures[reader] = row
        print(os.path.basename(os.path.dirname(reader)) + "/" + os.path.basename(reader),
              *(f"{row[a]:.3f}" for a in angles), f"{sum(row.values()) / len(row):.3f}", sep="\t")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"plates": len(texts), "figures": figures}, f, indent=1)


if __name__ == "__main__":
    main()
