#!/usr/bin/python3
"""Writes a held-out set of synthetic plate crops for tl-anpr-eval, drawn with the training renderer
(tools/training/render.py) exactly as its held-out check draws them: one fixed seed, backgrounds from
the valid splits, the same number of crops per region in the renderer's region order. With the
default seed and count the crops are those the training figures were measured on.

  /usr/bin/python3 tools/eval/make_synthetic_set.py OUT [--per-region 150] [--seed 424242]

OUT/images/<region>_<n>.png and OUT/labels.jsonl, one line per crop:
  {"image": "images/eu_0000.png", "text": "B123XYZ", "region": "eu", "reader_region": "eu"}
"reader_region" is the reader region a user of that country would choose ("univ" where the reader has
no narrower one). The set is built in a temporary folder beside OUT and moved into place when whole.
"""
import argparse
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "training"))
from whole_folder import whole_folder  # noqa: E402

READER_REGION = {"eu": "eu", "uk": "uk", "us": "us", "br": "br", "korea": "korea", "china": "china",
                 "japan": "japan", "india": "univ", "generic": "univ"}
HELDOUT_SEED = 424242  # the training's held-out seed, used by no training worker


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--per-region", type=int, default=150)
    ap.add_argument("--seed", type=int, default=HELDOUT_SEED)
    ap.add_argument("--force", action="store_true", help="replace an existing set")
    args = ap.parse_args()
    if args.per_region < 1:
        ap.error("--per-region must be at least 1")
    out = os.path.abspath(args.out)
    if os.path.exists(out) and not args.force:
        sys.exit(f"make_synthetic_set: {out} exists (use --force to replace it)")

    import render  # noqa: E402  (the training renderer)
    from reader_data import Backgrounds  # noqa: E402

    with render.as_held_out(), whole_folder(out, ".synthetic-") as work:
        os.makedirs(os.path.join(work, "images"))
        rng = random.Random(args.seed)
        backgrounds = Backgrounds("valid", seed=args.seed)
        lines = []
        for region in render.RENDERERS:
            for n in range(args.per_region):
                image, text, _ = render.synthetic_crop(rng, backgrounds, region=region)
                name = f"images/{region}_{n:04d}.png"
                image.save(os.path.join(work, name))
                lines.append(json.dumps({"image": name, "text": text, "region": region,
                                         "reader_region": READER_REGION.get(region, "univ")}, ensure_ascii=False))
        with open(os.path.join(work, "labels.jsonl"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    print(f"make_synthetic_set: {len(lines)} crops in {out}")


if __name__ == "__main__":
    main()
