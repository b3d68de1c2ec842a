#!/usr/bin/python3
"""Pseudo-labels read by our own readers: several reader checkpoints, their soft-max scores averaged,
read each train-split plate that has no sure text at two views (the labelled box, and the box widened
by VIEW_MARGIN); a read is kept when both views give it, at or above the threshold in confidence, with
MIN_LEN to MAX_LEN characters.

  /usr/bin/python3 tools/training/self_label.py measure CKPT [CKPT ...]
      the same reading on the sure plates of the valid splits: how many reads each threshold keeps and
      how many of those are right
  /usr/bin/python3 tools/training/self_label.py label CKPT [CKPT ...] [--threshold T] [--out FILE]
      appends the kept reads of plates the file does not hold yet (default: pseudo_labels.jsonl here),
      each row marked "teacher": "readers" (teacher.py label keeps such rows when it writes the file)
"""
import argparse
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import END, decode_ids, load_rgb  # noqa: E402
from export import load_ckpt  # noqa: E402
from models import BothExport, ReaderDual  # noqa: E402
from reader_data import (PSEUDO_LABELS, pseudo_key, pseudo_rows, real_plates, to_tensor,  # noqa: E402
                         unread_train_boxes)

VIEW_MARGIN = (0.03, 0.08)   # the second view: each side out by this share of the box's width, height
MIN_LEN, MAX_LEN = 5, 10
# on the sure valid plates, reads kept at 0.6 by the nine reader states of gen 15's family were 140 of 141
# right; `measure` shows the table
THRESHOLD = 0.6


class Ensemble:
    """The readers' slot and sequence scores averaged as probabilities, then decoded and chosen between
    as the exported reader does."""

    def __init__(self, paths):
        self.members = [BothExport(load_ckpt(ReaderDual, p)[0]).eval() for p in paths]

    def read(self, x, bs=128):
        """Texts and confidences (the product of each position's maximum up to the end class)."""
        texts, confs = [], []
        with torch.no_grad():
            for i in range(0, len(x), bs):
                slot = seq = 0
                for ex in self.members:
                    m = ex.model
                    f = m.features(x[i:i + bs])
                    slot = slot + torch.softmax(m.slot_tokens(*m.key_value(f)), -1) / len(self.members)
                    seq = seq + torch.softmax(m.seqhead(f), -1) / len(self.members)
                first = self.members[0]
                scores = first.choose(slot.clamp_min(1e-9).log(), first.seq.decode(seq.clamp_min(1e-9).log()))
                best, ids = torch.softmax(scores, -1).max(-1)
                for b, row in zip(best.tolist(), ids.tolist()):
                    conf = 1.0
                    for p, k in zip(b, row):
                        conf *= p
                        if k == END:
                            break
                    texts.append(decode_ids(row))
                    confs.append(conf)
        return texts, confs


def view(img, box, margin):
    W, H = img.size
    x1, y1, x2, y2 = box
    dx, dy = margin[0] * (x2 - x1), margin[1] * (y2 - y1)
    x1, y1, x2, y2 = int(max(0, x1 - dx)), int(max(0, y1 - dy)), int(min(W, x2 + dx)), int(min(H, y2 + dy))
    if x2 - x1 < 4 or y2 - y1 < 4:
        return None
    return to_tensor(img.crop((x1, y1, x2, y2)))


def read_boxes(ensemble, boxes):
    """Per (image path, box): (text, confidence of the weaker view) when both views can be cut and agree,
    else (None, 0)."""
    cut, views = [], ([], [])
    images = {}
    for i, (path, box) in enumerate(boxes):
        if path not in images:
            images[path] = load_rgb(path)
        pair = [view(images[path], box, m) for m in ((0.0, 0.0), VIEW_MARGIN)]
        if None in pair:
            continue
        cut.append(i)
        views[0].append(pair[0])
        views[1].append(pair[1])
    reads = [(None, 0.0)] * len(boxes)
    if cut:
        (t0, c0), (t1, c1) = (ensemble.read(torch.stack(v)) for v in views)
        for i, a, b, ca, cb in zip(cut, t0, t1, c0, c1):
            if a == b:
                reads[i] = (a, min(ca, cb))
    return reads


def kept(text, conf, threshold):
    return text is not None and conf >= threshold and MIN_LEN <= len(text) <= MAX_LEN


def measure(ensemble):
    plates = real_plates("valid")
    reads = read_boxes(ensemble, [(path, box) for path, box, _ in plates])
    print(f"{len(plates)} sure valid plates")
    for th in (0.3, 0.5, 0.6, 0.7, 0.8, 0.9):
        keep = [(truth, t) for (_, _, truth), (t, c) in zip(plates, reads) if kept(t, c, th)]
        print(f"threshold {th}: {len(keep)} kept, {sum(t == truth for truth, t in keep)} right")


def label(ensemble, threshold, out):
    held = {pseudo_key(r) for r in pseudo_rows(out)}
    boxes = list(unread_train_boxes())
    rows = []
    for (s, image, box, _, old), (text, conf) in zip(boxes, read_boxes(ensemble, [(b[3], b[2]) for b in boxes])):
        row = {"dataset": s, "image": image, "box": box, "text": text, "teacher_confidence": round(conf, 4),
               "was": "unsure" if old else "null", "teacher": "readers"}
        if kept(text, conf, threshold) and pseudo_key(row) not in held:
            rows.append(row)
    with open(out, "a", encoding="utf-8") as f:
        for r in rows:
            f.write(json.dumps(r, ensure_ascii=False) + "\n")
    print(f"{len(rows)} plates added to {out}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["measure", "label"])
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--threshold", type=float, default=THRESHOLD)
    ap.add_argument("--out", default=PSEUDO_LABELS)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    ensemble = Ensemble(args.checkpoints)
    if args.mode == "measure":
        measure(ensemble)
    else:
        label(ensemble, args.threshold, args.out)


if __name__ == "__main__":
    main()
