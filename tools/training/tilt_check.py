#!/usr/bin/python3
"""How well reader files read real plates in tilted photos: the labelled "sure" plates of the valid
splits, each photo turned about the plate's centre and cut at the upright box around the turned plate
(as a detector boxes a tilted plate), read by each file under ONNX Runtime; exact plate accuracy per
angle, the reader region "univ" (the whole vocabulary). With --write-photos the valid photos themselves
are written as a turned camera frames them, with their boxes turned (the upright box around each), as sets
that `tl-anpr-eval` reads, so that the detector and the reader are scored together on tilted photos.

  /usr/bin/python3 tools/training/tilt_check.py READER.onnx [READER.onnx ...] [--degrees 0,4,-4,8,-8,12,-12]
  /usr/bin/python3 tools/training/tilt_check.py --write-photos DIR --degrees 8,-8
      (then build/bin/tl-anpr-eval --models models DIR/8 ...)
"""
import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_export import run_ort  # noqa: E402
from common import decode_ids, load_annotations, load_rgb  # noqa: E402
from detector_data import shown_boxes, turn_scene  # noqa: E402
from reader_data import cut_turned, real_plates, to_tensor  # noqa: E402


def crops(plates, degrees):
    cache = {}
    out = []
    for path, box, _ in plates:
        if path not in cache:
            cache[path] = load_rgb(path)
        out.append(to_tensor(cut_turned(cache[path], box, degrees)))
    return torch.stack(out)


VALID_PHOTO_SETS = ("car_plate_detection", "openimages_plates", "romanian_dashcam", "ccpd_china")


def write_photos(out, frame, sets=VALID_PHOTO_SETS):
    """The valid photos of `sets` as `frame` shows them: frame(image, boxes) -> (image, boxes), the boxes
    in the new image's pixels; a plate that the new frame cuts by more than 15 % of its box is left out.
    Written as OUT/<set>/annotations.jsonl and OUT/<set>/images/ (PNG)."""
    for name in sets:
        folder = os.path.join(out, name)
        os.makedirs(os.path.join(folder, "images"), exist_ok=True)
        rows = []
        for row in load_annotations(name, "valid"):
            img, boxes = frame(load_rgb(row["path"]), [p["box"] for p in row["plates"]])
            w, h = img.size
            plates = []
            for p, box in zip(row["plates"], boxes):
                shown, _ = shown_boxes([box], w, height=h)
                plates.extend(dict(p, box=b) for b in shown)
            image = "images/" + os.path.splitext(os.path.basename(row["image"]))[0] + ".png"
            img.save(os.path.join(folder, image))
            rows.append({"image": image, "width": w, "height": h, "split": "valid", "plates": plates})
        with open(os.path.join(folder, "annotations.jsonl"), "w", encoding="utf-8") as f:
            f.writelines(json.dumps(r, ensure_ascii=False) + "\n" for r in rows)


def turned_frame(degrees):
    """A camera turned by `degrees` (counter-clockwise), as `detector_data.turn_scene` frames it: the photo
    turned about its centre, the corners it loses black, each box the upright box around the turned one."""
    def frame(img, boxes):
        img, (boxes,) = turn_scene(img, degrees, (boxes,))
        return img, boxes
    return frame


def write_turned_photos(out, degrees, sets=VALID_PHOTO_SETS):
    """The valid photos of `sets` as a camera turned by `degrees` would frame them (`turned_frame`)."""
    write_photos(out, turned_frame(degrees), sets)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("readers", nargs="*")
    ap.add_argument("--write-photos", metavar="DIR", help="write the turned valid photos, one set folder per angle")
    ap.add_argument("--degrees", default="0,4,-4,8,-8,12,-12")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()
    angles = [float(v) for v in args.degrees.split(",")]
    if args.write_photos:
        for a in angles:
            write_turned_photos(os.path.join(args.write_photos, f"{a:g}"), a)
        return
    if not args.readers:
        ap.error("name reader files, or --write-photos")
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
