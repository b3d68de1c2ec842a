#!/usr/bin/python3
"""Where the shipped detector puts its boxes on the train-split plates, so the reader can train on crops
cut as reading cuts them: runs `tl-anpr-eval` (640p and 320p, threshold 0.25) on every train photo with a
plate box, matches each detection to a labelled box as `make eval` does (IoU above 0.4, best first, each
labelled box taken once) and writes one row per labelled box that was found:

  {"dataset": ..., "image": ..., "box": [labelled box], "detected": {"640p": [x1, y1, x2, y2], ...}}

  /usr/bin/python3 tools/training/detector_boxes.py [--eval build/bin/tl-anpr-eval] [--out FILE]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import load_annotations  # noqa: E402
from detector_data import iou  # noqa: E402
from reader_data import DETECTOR_BOXES, REAL_SETS  # noqa: E402

SIZES = ("640p", "320p")
MATCH_IOU = 0.4


def match(detections, truths):
    """{labelled box index: detected box}: each detection in the detector's order takes the free labelled
    box it overlaps most, above MATCH_IOU."""
    taken = {}
    for d in detections:
        best, pick = MATCH_IOU, None
        for i, t in enumerate(truths):
            overlap = iou(d, t) if i not in taken else 0.0
            if overlap > best:
                best, pick = overlap, i
        if pick is not None:
            taken[pick] = d
    return taken


def link_name(a):
    return f"{a['set']}__{os.path.basename(a['path'])}"


def detect(tool, folder, size):
    """{link name: [detected box, ...]} of one `tl-anpr-eval` run over the folder."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "figures.json")
        subprocess.run([tool, "--detector", f"{size}_fp32", "--conf", "0.25", "--json", out, folder],
                       check=True, stdout=subprocess.DEVNULL)
        with open(out, encoding="utf-8") as f:
            figures = json.load(f)
    rows = figures["configurations"][0]["sets"][os.path.basename(folder)]["results"]
    return {r["image"]: [[float(v) for v in d["ltrb"]] for d in r["results"]] for r in rows}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--eval", default=os.path.join(here, "..", "..", "build", "bin", "tl-anpr-eval"))
    ap.add_argument("--out", default=DETECTOR_BOXES)
    args = ap.parse_args()
    photos = [a for s in REAL_SETS for a in load_annotations(s, "train") if a["plates"]]
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "train")
        os.mkdir(folder)
        for a in photos:
            os.symlink(a["path"], os.path.join(folder, link_name(a)))
        found = {size: detect(args.eval, folder, size) for size in SIZES}
    rows = []
    for a in photos:
        truths = [p["box"] for p in a["plates"]]
        per_size = {size: match(found[size].get(link_name(a), []), truths) for size in SIZES}
        for i, t in enumerate(truths):
            detected = {size: [round(v, 1) for v in per_size[size][i]] for size in SIZES if i in per_size[size]}
            if detected:
                rows.append({"dataset": a["set"], "image": a["image"], "box": t, "detected": detected})
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for r in rows:
            f.write(json.dumps(r) + "\n")
    os.replace(tmp, args.out)
    print(f"{len(rows)} of {sum(len(a['plates']) for a in photos)} train boxes found, written to {args.out}")


if __name__ == "__main__":
    main()
