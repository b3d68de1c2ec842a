#!/usr/bin/python3
"""Pseudo-labels for real plate crops that have no sure text, read by a general text recogniser (the
teacher: PP-OCRv4 recognition, brought in by scripts/fetch-teacher-model.sh) and kept only where the
teacher is confident.

  /usr/bin/python3 tools/training/teacher.py measure [--json out.json]
      the teacher next to the shipped reader on the sure crops of the valid splits, per set, and the
      teacher's exact share above each confidence threshold
  /usr/bin/python3 tools/training/teacher.py label [--threshold T] [--out tools/training/pseudo_labels.jsonl]
      reads the train-split boxes without text and the unsure ones; writes the reads at or above T,
      and the unsure texts the teacher reads exactly (CONFIRM_THRESHOLD)

Both run ONNX Runtime through ort_run (check_export.py builds it) on at most --threads threads.
"""
import argparse
import json
import math
import os
import subprocess
import sys

import numpy as np
import torch
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_export import run_ort  # noqa: E402
from common import CHINA_PROV, END, LATIN_ALNUM, decode_ids, load_annotations, load_rgb  # noqa: E402
from reader_data import REAL_SETS, pseudo_key, pseudo_rows, to_tensor, unread_train_boxes  # noqa: E402
from train_reader import char_accuracy  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
PSEUDO_LABELS = os.path.join(HERE, "pseudo_labels.jsonl")
SHIPPED_READER = os.path.join(ROOT, "models", "tolvane_anpr_r_v17_fp32.dat")

# The characters a pseudo label may hold: what the labelled sets write (A-Z 0-9, and the province
# character that starts a Chinese plate).
KEEP = set(LATIN_ALNUM + CHINA_PROV)
# what a plate may print between its letter groups; any other character the teacher sees (a
# Chinese character for a Latin letter, a bracket) means it is guessing, and the read is dropped
SEPARATORS = set(" -·.:•")
TEACHER_H = 48
TEACHER_MIN_W = 320   # the recogniser's own batches are at least 48 x 320, padded on the right
TEACHER_MAX_W = 960
MIN_LEN, MAX_LEN = 5, 10
# a one-row plate is at least this much wider than tall; the teacher reads one line, so on a two-row
# or stacked plate it drops a row
MIN_ASPECT = 2.0
# room around the box, times its height, of the two views that must agree
MARGINS = (0.0, 0.1)
# openimages_plates photos were squeezed to a square; their plates read better widened back
WIDEN = {"openimages_plates": 1.4}
# kept reads at or above this confidence were 61 of 62 right on the sure plates of the valid Latin
# sets (126 of 127 with the Chinese ones); `measure` shows the table
THRESHOLD = 0.7
# an unsure label is taken when one view reads exactly its text at this confidence or more
CONFIRM_THRESHOLD = 0.4


def teacher_dir():
    out = subprocess.check_output(["bash", os.path.join(ROOT, "scripts", "fetch-teacher-model.sh")], text=True)
    return out.strip().splitlines()[-1]


class Teacher:
    def __init__(self, threads=2):
        d = teacher_dir()
        self.model = os.path.join(d, "ch_PP-OCRv4_rec_infer.onnx")
        with open(os.path.join(d, "ppocr_keys_v1.txt"), encoding="utf-8") as f:
            keys = [line.rstrip("\n") for line in f]
        # class 0 is the CTC blank; the list's characters follow, then the space
        self.chars = ["<blank>"] + keys + [" "]
        self.threads = threads

    @staticmethod
    def prepare(crop, widen=1.0):
        """Height 48, width by aspect, BGR, scaled to -1..1 (the recogniser's training input)."""
        w, h = crop.size
        tw = max(8, min(TEACHER_MAX_W, int(math.ceil(TEACHER_H * w * widen / max(1, h)))))
        a = np.asarray(crop.resize((tw, TEACHER_H), Image.BILINEAR), dtype=np.float32)[:, :, ::-1]
        return ((a / 255.0 - 0.5) / 0.5).transpose(2, 0, 1)

    def read(self, arrays, batch=32):
        """(text, confidence, raw text) per prepared crop; confidence is the lowest probability among
        the characters kept, so one doubtful character makes the whole read doubtful."""
        order = sorted(range(len(arrays)), key=lambda i: arrays[i].shape[2])
        out = [None] * len(arrays)
        for s in range(0, len(order), batch):
            idx = order[s:s + batch]
            width = max(TEACHER_MIN_W, max(arrays[i].shape[2] for i in idx))
            x = np.zeros((len(idx), 3, TEACHER_H, width), dtype=np.float32)
            for k, i in enumerate(idx):
                x[k, :, :, :arrays[i].shape[2]] = arrays[i]
            y, _ = run_ort(self.model, torch.from_numpy(x), self.threads)
            for k, i in enumerate(idx):
                out[i] = self.decode(y[k])
        return out

    def decode(self, probs):
        """CTC greedy decoding of one line (steps x classes of probabilities)."""
        best = probs.argmax(-1)
        text, raw, confs, prev = [], [], [], 0
        foreign = False
        for t, c in enumerate(best.tolist()):
            if c != 0 and c != prev:
                ch = self.chars[c] if c < len(self.chars) else ""
                raw.append(ch)
                if ch.upper() in KEEP:
                    text.append(ch.upper())
                    confs.append(float(probs[t, c]))
                elif ch not in SEPARATORS:
                    foreign = True
            prev = c
        text = "".join(text)
        conf = 0.0 if foreign or not confs or not plausible(text) else min(confs)
        return text, conf, "".join(raw)


def reader_read(crops, threads=2, batch=128):
    """(text, confidence 0..1) of the shipped reader per crop: arg-max per position up to the end
    class, confidence the product of those positions' probabilities."""
    out = []
    for s in range(0, len(crops), batch):
        x = np.stack([to_tensor(c).numpy() for c in crops[s:s + batch]])
        y, _ = run_ort(SHIPPED_READER, torch.from_numpy(x), threads)
        e = np.exp(y - y.max(-1, keepdims=True))
        p = e / e.sum(-1, keepdims=True)
        for row in p:
            ids = row.argmax(-1).tolist()
            conf = 1.0
            for t, k in enumerate(ids):
                conf *= float(row[t, k])
                if k == END:
                    break
            out.append((decode_ids(ids), conf))
    return out


def cut(img, box, margin=0.0):
    """The box, grown on every side by margin times its height (the recogniser reads text lines cut
    with some room around them), clipped to the image."""
    x1, y1, x2, y2 = box
    m = margin * (y2 - y1)
    W, H = img.size
    return img.crop((max(0, int(x1 - m)), max(0, int(y1 - m)), min(W, int(x2 + m)), min(H, int(y2 + m))))


def plausible(text):
    """Long enough to be a registration, with two digits or more (not a word or a model badge); a
    province character only where a Chinese
    plate has it (first, then a letter and five letters or digits)."""
    if not (MIN_LEN <= len(text) <= MAX_LEN and sum(c.isdigit() for c in text) >= 2):
        return False
    prov = [i for i, c in enumerate(text) if c in CHINA_PROV]
    return not prov or (prov == [0] and len(text) in (7, 8) and text[1] in LATIN_ALNUM[10:])


def readable_box(s, img, box):
    """A one-row plate wholly inside the photo (a box at the edge may hold part of a plate)."""
    x1, y1, x2, y2 = box
    W, H = img.size
    inside = x1 >= 1 and y1 >= 1 and x2 <= W - 1 and y2 <= H - 1
    return inside and (x2 - x1) * WIDEN.get(s, 1.0) >= MIN_ASPECT * (y2 - y1)


def read_boxes(teacher, items):
    """The teacher's read of each (set, image, box): the box cut twice, tight and with room around it
    (MARGINS); a read counts only when both views give the same text, and its confidence is the
    better of the two. Returns (text or "", confidence, [(text, confidence) per view])."""
    views = []
    for margin in MARGINS:
        views.append(teacher.read([Teacher.prepare(cut(img, box, margin), WIDEN.get(s, 1.0)) for s, img, box in items]))
    out = []
    for item, reads in zip(items, zip(*views)):
        reads = [r[:2] if readable_box(*item) else (r[0], 0.0) for r in reads]
        if len({r[0] for r in reads}) == 1 and min(r[1] for r in reads) > 0:
            out.append((reads[0][0], max(r[1] for r in reads), reads))
        else:
            out.append(("", 0.0, reads))
    return out


def confirms(reads, text):
    """Whether one view reads exactly the person's doubtful text, confidently enough: two readers
    that agree on a doubtful plate."""
    return any(t == text and c >= CONFIRM_THRESHOLD for t, c in reads)


def valid_items(sets):
    """(set, image, box) and text of each sure plate of the valid splits."""
    items, texts = [], []
    for s in sets:
        for a in load_annotations(s, "valid"):
            sure = [p for p in a["plates"] if p.get("text") and p.get("text_quality") == "sure"]
            if sure:
                img = load_rgb(a["path"])
                for p in sure:
                    items.append((s, img, p["box"]))
                    texts.append(p["text"])
    return items, texts


def exact_share(pairs):
    pairs = list(pairs)
    return {"n": len(pairs), "exact": round(sum(a == b for a, b in pairs) / max(1, len(pairs)), 4),
            "char": round(sum(char_accuracy(a, b) for a, b in pairs) / max(1, len(pairs)), 4)}


def measure(args, teacher):
    items, truth = valid_items(list(REAL_SETS))
    reads = read_boxes(teacher, items)
    ours = reader_read([cut(img, box) for _, img, box in items], args.threads)
    res = {"sets": {}, "thresholds": {}}
    for s in list(REAL_SETS) + ["all"]:
        idx = [i for i, it in enumerate(items) if s in ("all", it[0])]
        res["sets"][s] = {"plates": len(idx),
                          "teacher_tight_box": exact_share((reads[i][2][0][0], truth[i]) for i in idx),
                          "shipped_reader": exact_share((ours[i][0], truth[i]) for i in idx)}
    for t in args.thresholds:
        kept = [i for i, r in enumerate(reads) if r[1] >= t]
        res["thresholds"][str(t)] = {
            "kept": exact_share((reads[i][0], truth[i]) for i in kept),
            "kept_latin_sets": exact_share((reads[i][0], truth[i]) for i in kept if items[i][0] != "ccpd_china"),
            "per_set": {s: exact_share((reads[i][0], truth[i]) for i in kept if items[i][0] == s) for s in REAL_SETS}}
    if args.verbose:
        for (s, _, _), t, (r, c, tight), (o, oc) in zip(items, truth, reads, ours):
            print(f"{s:20s} {t:10s} teacher {r:11s} {c:.3f} (tight {tight[0][0]:11s}) reader {o:11s} {oc:.3f}")
    return res


def label(args, teacher):
    todo = list(unread_train_boxes(list(REAL_SETS)))
    imgs = {}
    for _, _, _, path, _ in todo:
        if path not in imgs:
            imgs[path] = load_rgb(path)
    reads = read_boxes(teacher, [(s, imgs[path], box) for s, _, box, path, _ in todo])
    lines = []
    for (s, image, box, _, old), (text, conf, views) in zip(todo, reads):
        if old is None and text and conf >= args.threshold:
            lines.append({"dataset": s, "image": image, "box": box, "text": text, "teacher_confidence": round(conf, 4),
                          "was": "null"})
        # an unsure label keeps its doubt unless the teacher reads exactly what the person read
        elif old is not None and confirms(views, old):
            lines.append({"dataset": s, "image": image, "box": box, "text": old,
                          "teacher_confidence": round(max(c for t, c in views if t == old), 4), "was": "unsure"})
    # rows another labeller wrote (self_label.py marks its own) stay, unless the teacher now reads that box
    ours = {pseudo_key(line) for line in lines}
    lines += [r for r in pseudo_rows(args.out) if r.get("teacher") and pseudo_key(r) not in ours]
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        for line in lines:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")
    os.replace(tmp, args.out)
    counts = {}
    for line in lines:
        key = line["dataset"] + " " + line["was"]
        counts[key] = counts.get(key, 0) + 1
    boxes = {}
    for s, _, _, _, old in todo:
        key = s + " " + ("unsure" if old else "null")
        boxes[key] = boxes.get(key, 0) + 1
    return {"boxes_read": boxes, "labels": len(lines), "labels_per_set": counts, "threshold": args.threshold}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["measure", "label"])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--threshold", type=float, default=THRESHOLD)
    ap.add_argument("--thresholds", type=float, nargs="*", default=[0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95, 0.97])
    ap.add_argument("--out", default=PSEUDO_LABELS)
    ap.add_argument("--json")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    teacher = Teacher(args.threads)
    res = measure(args, teacher) if args.command == "measure" else label(args, teacher)
    text = json.dumps(res, indent=1, ensure_ascii=False)
    print(text)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
