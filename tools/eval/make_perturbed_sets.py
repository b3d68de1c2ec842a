#!/usr/bin/python3
"""Writes the valid photos of the shared datasets again as slightly different cameras would have taken
them, one photo set per change, for `make eval` with EVAL_PERTURBED=1: turned by 1 and 2 degrees either
way (`tilt_check.turned_frame`) and scaled to 0.85 and 0.7 of their size (Lanczos). The models were
chosen on the valid photos as they are, and a change this small moves which plates they read by several
points; the mean over these sets says more about photos they have not seen than the valid photos alone.

  /usr/bin/python3 tools/eval/make_perturbed_sets.py OUT [--force]

OUT/<change>/<set>/annotations.jsonl and images/ (PNG), in the layout of the shared datasets. The sets
are built in a temporary folder beside OUT and moved into place when whole.
"""
import argparse
import os
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "training"))
from tilt_check import turned_frame, write_photos  # noqa: E402
from whole_folder import whole_folder  # noqa: E402


def scaled_frame(factor):
    """The photo scaled by `factor` (Lanczos), its boxes with it."""
    def frame(img, boxes):
        w, h = img.size
        size = (max(1, round(w * factor)), max(1, round(h * factor)))
        sx, sy = size[0] / w, size[1] / h
        return img.resize(size, Image.LANCZOS), [[b[0] * sx, b[1] * sy, b[2] * sx, b[3] * sy] for b in boxes]
    return frame


def changes():
    return {"turned+1": turned_frame(1), "turned-1": turned_frame(-1), "turned+2": turned_frame(2),
            "turned-2": turned_frame(-2), "scaled0.85": scaled_frame(0.85), "scaled0.7": scaled_frame(0.7)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("--force", action="store_true", help="replace existing sets")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    if os.path.exists(out) and not args.force:
        sys.exit(f"make_perturbed_sets: {out} exists (use --force to replace it)")
    sets = changes()
    with whole_folder(out, ".perturbed-") as work:
        for name, frame in sets.items():
            write_photos(os.path.join(work, name), frame)
    print(f"make_perturbed_sets: {len(sets)} sets in {out}")


if __name__ == "__main__":
    main()
