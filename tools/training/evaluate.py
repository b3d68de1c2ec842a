#!/usr/bin/python3
"""Figures of the torch models on the valid splits, defined as the product's evaluation defines them:

- detection: a detection (score >= 0.25 after NMS at IoU 0.5, as the detector reports them) is a true
  positive when it overlaps a not yet matched labelled plate with IoU > 0.4 (greedy by score);
  recall = TP / labelled plates, precision = TP / detections; per dataset and input size;
- reading on labelled crops: exact plate accuracy (upper case, no separators) and character accuracy
  (1 - edit distance / length) on plates whose text is "sure";
- end to end: the 640p detector's boxes cut as the pipeline cuts them, read by the reader; a "sure"
  plate counts as read when a detection matched to it reads exactly its text;
- synthetic held-out plates per region (fixed seed, backgrounds from the valid splits).

  /usr/bin/python3 tools/training/evaluate.py --reader CKPT --detector CKPT [--json out.json]
"""
import argparse
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import load_annotations, load_rgb  # noqa: E402
from export import load_ckpt  # noqa: E402
from models import Detector, Reader, detector_decoding  # noqa: E402
from reader_data import to_tensor  # noqa: E402
from train_detector import detect, detector_gamma, iou  # noqa: E402
from train_detector import evaluate as det_evaluate  # noqa: E402
from train_reader import char_accuracy, predict_texts, synthetic_heldout  # noqa: E402

TEXT_SETS = ["romanian_dashcam", "car_plate_detection"]


def norm(t):
    return "".join(c for c in t.upper() if c.isalnum())


def reader_on_crops(reader, split):
    res = {}
    for s in TEXT_SETS:
        xs, ts = [], []
        for a in load_annotations(s, split):
            sure = [p for p in a["plates"] if p.get("text") and p.get("text_quality") == "sure"]
            if not sure:
                continue
            img = load_rgb(a["path"])
            for p in sure:
                xs.append(to_tensor(img.crop(tuple(int(v) for v in p["box"]))))
                ts.append(norm(p["text"]))
        pred, conf = predict_texts(reader, torch.stack(xs))
        pred = [norm(p) for p in pred]
        res[s] = {"plates": len(ts), "exact": sum(a == b for a, b in zip(pred, ts)) / len(ts),
                  "char": sum(char_accuracy(a, b) for a, b in zip(pred, ts)) / len(ts),
                  "mean_conf_correct": sum(c for c, a, b in zip(conf, pred, ts) if a == b) / max(1, sum(a == b for a, b in zip(pred, ts))),
                  "mean_conf_wrong": sum(c for c, a, b in zip(conf, pred, ts) if a != b) / max(1, sum(a != b for a, b in zip(pred, ts)))}
    return res


def end_to_end(detector, reader, split, size=640, gammas=None):
    """`gammas`: {size: score exponent}, as `models.detector_decoding` takes them."""
    ex = detector_decoding(detector, size, gammas or {}).eval()
    res = {}
    for s in TEXT_SETS:
        n = ok = 0
        chars = 0.0
        for a in load_annotations(s, split):
            sure = [p for p in a["plates"] if p.get("text") and p.get("text_quality") == "sure"]
            if not sure:
                continue
            img = load_rgb(a["path"])
            dets = detect(ex, img, size)
            crops = []
            for b, _ in dets:
                x1, y1, x2, y2 = (int(v) for v in b)
                crops.append(img.crop((x1, y1, x2, y2)) if x2 > x1 and y2 > y1 else None)
            texts = [""] * len(dets)
            live = [i for i, c in enumerate(crops) if c is not None]
            if live:
                pred, _ = predict_texts(reader, torch.stack([to_tensor(crops[i]) for i in live]))
                for i, t in zip(live, pred):
                    texts[i] = norm(t)
            used = set()
            for p in sure:
                n += 1
                best, bj = 0.0, -1
                for j, (b, _) in enumerate(dets):
                    if j not in used and iou(b, p["box"]) > best:
                        best, bj = iou(b, p["box"]), j
                if best > 0.4:
                    used.add(bj)
                    ok += texts[bj] == norm(p["text"])
                    chars += char_accuracy(texts[bj], norm(p["text"]))
        res[s] = {"plates": n, "exact": ok / max(1, n), "char": chars / max(1, n)}
    tot = sum(r["plates"] for r in res.values())
    res["all"] = {"plates": tot, "exact": sum(r["exact"] * r["plates"] for r in res.values()) / max(1, tot)}
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reader")
    ap.add_argument("--detector")
    ap.add_argument("--split", default="valid")
    ap.add_argument("--json")
    ap.add_argument("--no-detection-figures", action="store_true", help="skip the detector's own figures (end to end still runs)")
    args = ap.parse_args()
    torch.set_num_threads(os.cpu_count())
    out = {}
    reader = load_ckpt(Reader, args.reader)[0] if args.reader else None
    detector = load_ckpt(Detector, args.detector)[0] if args.detector else None
    gamma = 1.0
    if detector is not None:
        rec = {size: detector_gamma(args.detector, detector, size) for size in (320, 640)}
        gamma = rec[640]["gamma"]
        out["detector_calibration"] = rec
        if not args.no_detection_figures:
            # each size with its own calibration; the summary score is the 640 one
            out["detection"] = {**det_evaluate(detector, sizes=(320,), split=args.split, gamma=rec[320]["gamma"]),
                                **det_evaluate(detector, sizes=(640,), split=args.split, gamma=gamma)}
    if reader is not None:
        out["reader_on_labelled_crops"] = reader_on_crops(reader, args.split)
        syn = {}
        for region, (x, ts) in synthetic_heldout().items():
            p, _ = predict_texts(reader, x)
            syn[region] = sum(a == b for a, b in zip(p, ts)) / len(ts)
        out["synthetic_heldout_exact"] = syn
    if reader is not None and detector is not None:
        out["end_to_end_640"] = end_to_end(detector, reader, args.split, gammas={k: r["gamma"] for k, r in rec.items()})
    text = json.dumps(out, indent=1)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
