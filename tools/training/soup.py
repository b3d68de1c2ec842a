"""Weighted mean of two reader checkpoints of one network ("soup"), saved as a model-only checkpoint
that export.py and train_reader.py --init take.

  /usr/bin/python3 tools/training/soup.py A.pt B.pt WEIGHT_OF_A OUT.pt
"""
import argparse

import torch


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("weight", type=float, help="weight of A, between 0 and 1 (B gets the rest)")
    ap.add_argument("out")
    args = ap.parse_args()
    if not 0.0 <= args.weight <= 1.0:
        ap.error("the weight must lie between 0 and 1")
    a = torch.load(args.a, map_location="cpu")
    b = torch.load(args.b, map_location="cpu")
    if a.get("arch") != b.get("arch") or a["model"].keys() != b["model"].keys():
        ap.error("the two checkpoints hold different networks")
    model = {}
    for k, va in a["model"].items():
        vb = b["model"][k]
        if va.shape != vb.shape:
            ap.error(f"{k}: shapes differ ({tuple(va.shape)} and {tuple(vb.shape)})")
        if va.is_floating_point():
            model[k] = (va.float() * args.weight + vb.float() * (1.0 - args.weight)).to(va.dtype)
        else:
            model[k] = va  # counters such as batch-norm step counts are not averaged
    torch.save({"model": model, "arch": a.get("arch"), "step": None, "eval": None}, args.out)
    print(f"{args.out}: {args.weight:g} x {args.a} + {1.0 - args.weight:g} x {args.b}")


if __name__ == "__main__":
    main()
