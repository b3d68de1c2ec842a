"""Reader training samples: synthetic plate crops and real labelled crops from the train splits."""
import json
import math
import os
import random

import numpy as np
import torch
from PIL import Image

import render
from common import (ALL_SETS, CHAR_INDEX, DATASETS, READER_H, READER_W, encode_text, load_annotations, load_rgb)


class Backgrounds:
    """Random patches of real photos (train splits only), loaded lazily per worker."""

    def __init__(self, split="train", limit=160, seed=0):
        rows = []
        for s in ALL_SETS:
            rows += [a for a in load_annotations(s, split)]
        random.Random(seed).shuffle(rows)
        self.paths = [a["path"] for a in rows[:limit]]
        self.cache = {}

    def image(self, rng):
        p = rng.choice(self.paths)
        if p not in self.cache:
            if len(self.cache) > 200:
                self.cache.pop(next(iter(self.cache)))
            im = load_rgb(p)
            if max(im.size) > 640:
                f = 640 / max(im.size)
                im = im.resize((int(im.size[0] * f), int(im.size[1] * f)), Image.BILINEAR)
            self.cache[p] = im
        return self.cache[p]

    def __call__(self, rng, w, h):
        if rng.random() < 0.15:
            c = tuple(rng.randint(0, 255) for _ in range(3))
            return Image.new("RGB", (w, h), c)
        im = self.image(rng)
        W, H = im.size
        # take a patch of random scale and resize it to (w, h)
        pw = min(W, max(8, int(w * rng.uniform(0.5, 2.0))))
        ph = min(H, max(8, int(h * rng.uniform(0.5, 2.0))))
        x = rng.randint(0, W - pw)
        y = rng.randint(0, H - ph)
        return im.crop((x, y, x + pw, y + ph)).resize((w, h), Image.BILINEAR)


# Real labelled plates and how often training draws from each set: the Romanian dash-cam set holds
# many frames of few cars, so it gets less than its size; the mixed-country sets more.
REAL_SETS = {"romanian_dashcam": 0.3, "car_plate_detection": 0.3, "openimages_plates": 0.25, "ccpd_china": 0.15}


def real_plates(split, quality=("sure",), sets=tuple(REAL_SETS)):
    """(path, box, text) for labelled plates whose text the vocabulary can express."""
    out = []
    for s in sets:
        for a in load_annotations(s, split):
            for p in a["plates"]:
                t = p.get("text")
                if t and p.get("text_quality") in quality and all(c in CHAR_INDEX for c in t) and len(t) < 16:
                    out.append((a["path"], p["box"], t))
    return out


# Train-split plates without a sure text, read by teacher.py and self_label.py (written there;
# committed, so training needs no teacher). Drawn as one more real source under the key "pseudo".
PSEUDO_LABELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pseudo_labels.jsonl")
PSEUDO = "pseudo"


def unread_train_boxes(sets=tuple(REAL_SETS)):
    """Train-split boxes without a sure text: (set, image name, box, image path, unsure text or None)."""
    for s in sets:
        for a in load_annotations(s, "train"):
            for p in a["plates"]:
                if not p.get("text") or p.get("text_quality") != "sure":
                    yield s, a["image"], p["box"], a["path"], p.get("text")


def jsonl_rows(path):
    """The objects of a JSON-lines file; none when it does not exist."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def train_images():
    """{set: names of its train-split images} for the labelled sets."""
    return {s: {a["image"] for a in load_annotations(s, "train")} for s in REAL_SETS}


def pseudo_rows(path=None):
    """The rows of a pseudo-labels file (default: PSEUDO_LABELS); none when it does not exist."""
    return jsonl_rows(path or PSEUDO_LABELS)


def pseudo_key(row):
    """What names one plate in a pseudo-labels file: its set, image and box."""
    return row["dataset"], row["image"], tuple(row["box"])


def pseudo_plates(path=None):
    """(path, box, text) of the pseudo-labelled plates whose image is in a train split (never a valid
    one, whatever the file says) and whose text the vocabulary can express."""
    train = train_images()
    out = []
    for p in pseudo_rows(path):
        s, t = p["dataset"], p["text"]
        if p["image"] in train.get(s, ()) and t and all(c in CHAR_INDEX for c in t) and len(t) < 16:
            out.append((os.path.join(DATASETS, s, p["image"]), p["box"], t))
    return out


# Where the shipped detector puts its boxes on train-split plates (written by detector_boxes.py; committed,
# so training needs no C++ build): the reader can train on crops cut as reading cuts them.
DETECTOR_BOXES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "detector_boxes.jsonl")


def detector_boxes(path=None):
    """{(image path, labelled box): [detected boxes]} of a detector boxes file (default: DETECTOR_BOXES),
    train-split images only; empty when the file does not exist."""
    train = train_images()
    return {(os.path.join(DATASETS, r["dataset"], r["image"]), tuple(r["box"])): list(r["detected"].values())
            for r in jsonl_rows(path or DETECTOR_BOXES) if r["image"] in train.get(r["dataset"], ())}


def default_pseudo_weight(real, weights):
    """The pseudo-labelled plates drawn as often as their count among all real plates gives."""
    n = sum(len(real[s]) for s in REAL_SETS)
    return sum(weights[s] for s in REAL_SETS if real[s]) * len(real[PSEUDO]) / max(1, n)


def real_crop(rng, img, box, jitter=0.08):
    x1, y1, x2, y2 = render.jitter_box(rng, box, jitter)
    W, H = img.size
    x1, y1 = max(0, int(x1)), max(0, int(y1))
    x2, y2 = min(W, int(x2)), min(H, int(y2))
    if x2 - x1 < 3 or y2 - y1 < 3:
        x1, y1, x2, y2 = [int(v) for v in box]
    return img.crop((x1, y1, x2, y2))


def cut_crop(img, box):
    """The crop reading cuts for a detected box: columns int(x1) up to int(x2), rows int(y1) up to int(y2),
    within the image."""
    W, H = img.size
    x1, y1, x2, y2 = (min(max(int(v), 0), lim) for v, lim in zip(box, (W, H, W, H)))
    if x2 - x1 < 1 or y2 - y1 < 1:
        return None
    return img.crop((x1, y1, x2, y2))


def warped_crop(rng, img, box, jitter=0.08):
    """A real plate as another photo might show it: the jittered box turned by up to 4 degrees and
    sheared by up to 0.15, cut from the photo in one affine resampling, then at times shrunk to a plate
    40-90 px wide (the small plates real photos hold) before the reader's own resize."""
    x1, y1, x2, y2 = render.jitter_box(rng, box, jitter)
    w, h = max(3.0, x2 - x1), max(3.0, y2 - y1)
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    a = math.radians(rng.uniform(-4, 4))
    k = rng.uniform(-0.15, 0.15)
    ca, sa = math.cos(a), math.sin(a)
    # output (u, v) -> photo: centre + rotation x shear x (u - w/2, v - h/2)
    m00, m01, m10, m11 = ca, ca * k - sa, sa, sa * k + ca
    ow, oh = int(round(w)), int(round(h))
    c = cx - m00 * ow / 2 - m01 * oh / 2
    f = cy - m10 * ow / 2 - m11 * oh / 2
    out = img.transform((ow, oh), Image.AFFINE, (m00, m01, c, m10, m11, f), resample=Image.BILINEAR)
    if ow > 40 and rng.random() < 0.3:
        nw = rng.randint(40, max(40, min(ow, 90)))
        out = out.resize((nw, max(3, int(round(oh * nw / ow)))), Image.BILINEAR)
    return out


def turned_crop(rng, img, box, max_turn, jitter=0.08):
    """A real plate as a tilted photo shows it: `cut_turned` by up to `max_turn` degrees either way,
    its box jittered."""
    return cut_turned(img, box, rng.uniform(-max_turn, max_turn), rng, jitter)


def cut_turned(img, box, degrees, rng=None, jitter=0.08):
    """The photo turned about the plate's centre by `degrees` (counter-clockwise), cut at the upright box
    around the turned plate, as a detector boxes a tilted plate (taller than the plate, the corners of the
    photo around it included); that box jittered when `rng` is given."""
    x1, y1, x2, y2 = box
    w, h = max(3.0, x2 - x1), max(3.0, y2 - y1)
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    a = math.radians(degrees)
    tw = abs(w * math.cos(a)) + abs(h * math.sin(a))
    th = abs(w * math.sin(a)) + abs(h * math.cos(a))
    # a square patch around the plate with room for the turned box and its jitter
    r = int(math.ceil(max(tw, th) * 0.75)) + 2
    left, top = int(cx) - r, int(cy) - r
    patch = img.crop((left, top, left + 2 * r, top + 2 * r))
    if degrees:
        patch = patch.rotate(degrees, resample=Image.BILINEAR, center=(cx - left, cy - top))
    upright = (cx - tw / 2, cy - th / 2, cx + tw / 2, cy + th / 2)
    bx1, by1, bx2, by2 = render.jitter_box(rng, upright, jitter) if rng is not None else upright
    # cut as the labelled box is cut (whole pixels from int(x1) up to int(x2)), within the photo
    W, H = img.size
    bx1, by1, bx2, by2 = (int(math.floor(v + 1e-6)) for v in (bx1, by1, bx2, by2))
    bx1, by1, bx2, by2 = max(0, bx1) - left, max(0, by1) - top, min(W, bx2) - left, min(H, by2) - top
    bx1, by1, bx2, by2 = max(0, bx1), max(0, by1), min(2 * r, bx2), min(2 * r, by2)
    if bx2 - bx1 < 3 or by2 - by1 < 3:
        return img.crop(tuple(int(v) for v in box)) if rng is None else real_crop(rng, img, box, jitter)
    return patch.crop((bx1, by1, bx2, by2))


def to_tensor(im):
    """Exactly the reader's preprocessing: Pillow BILINEAR stretch to the input size, RGB / 255."""
    im = im.resize((READER_W, READER_H), Image.BILINEAR)
    a = np.asarray(im, dtype=np.uint8).astype(np.float32) / 255.0
    return torch.from_numpy(a.transpose(2, 0, 1).copy())


class ReaderStream(torch.utils.data.IterableDataset):
    """Endless training crops. real_weights: how often each labelled set is drawn (REAL_SETS), and "pseudo"
    for the pseudo-labelled plates (default: the share their count gives; 0 leaves them out, and the stream is
    then what it was without them). real_warp: the share of real crops cut by `warped_crop` (0: none, and the
    stream is then what it was without it). pseudo_labels: the file of pseudo-labelled plates (default:
    PSEUDO_LABELS). real_turn: (share, degrees), the share of real crops cut by `turned_crop` turned by up to
    that many degrees (share 0: none, and the stream is then what it was without it). synthetic_turn: the
    spread of the synthetic plates' rotation in degrees (default render.TURN_SPREAD). detected_share: the
    share of real plates the detector found (`detector_boxes`) that are cut at one of its boxes instead of a
    jittered labelled box (0: none, and the stream is then what it was without it). region_weights: how often
    each synthetic plate style is drawn (default render.REGION_WEIGHTS); style_options: keyword arguments of
    the styles' renderers (render.render_plate). With neither, the stream is what it was without them."""

    def __init__(self, seed, real_fraction=0.2, split="train", jitter=0.08, real_weights=None, real_warp=0.0,
                 pseudo_labels=None, detected_share=0.0, detected_boxes=None, region_weights=None,
                 style_options=None, real_turn=(0.0, 0.0), synthetic_turn=render.TURN_SPREAD):
        self.real_turn = real_turn
        self.synthetic_turn = synthetic_turn
        self.region_weights = dict(render.REGION_WEIGHTS, **region_weights) if region_weights else None
        self.style_options = style_options
        self.pseudo_labels = pseudo_labels
        self.detected_share = detected_share
        self.detected_boxes = detected_boxes
        self.real_warp = real_warp
        self.real_weights = dict(REAL_SETS, **(real_weights or {}))
        self.seed = seed
        self.real_fraction = real_fraction
        self.split = split
        self.jitter = jitter

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid = info.id if info else 0
        rng = random.Random(self.seed * 1000 + wid)
        np.random.seed((self.seed * 1000 + wid) % (2 ** 32))
        bgs = Backgrounds(self.split, seed=self.seed + wid)
        real = {s: real_plates(self.split, sets=(s,)) for s in REAL_SETS}
        real[PSEUDO] = pseudo_plates(self.pseudo_labels) if self.split == "train" else []
        names = [s for s in REAL_SETS if real[s]]
        weights = [self.real_weights[s] for s in names]
        pseudo_weight = self.real_weights.get(PSEUDO)
        if pseudo_weight is None:
            pseudo_weight = default_pseudo_weight(real, self.real_weights)
        if real[PSEUDO] and pseudo_weight > 0:
            names.append(PSEUDO)
            weights.append(pseudo_weight)
        detected = detector_boxes(self.detected_boxes) if self.detected_share > 0 and self.split == "train" else {}
        imgs = {}
        while True:
            if names and rng.random() < self.real_fraction:
                path, box, text = rng.choice(real[rng.choices(names, weights)[0]])
                if path not in imgs:
                    if len(imgs) > 300:
                        imgs.pop(next(iter(imgs)))
                    imgs[path] = load_rgb(path)
                found = detected.get((path, tuple(box)))
                im = cut_crop(imgs[path], rng.choice(found)) if found and rng.random() < self.detected_share else None
                if im is None:
                    if self.real_warp > 0 and rng.random() < self.real_warp:
                        im = warped_crop(rng, imgs[path], box, self.jitter)
                    elif self.real_turn[0] > 0 and rng.random() < self.real_turn[0]:
                        im = turned_crop(rng, imgs[path], box, self.real_turn[1], self.jitter)
                    else:
                        im = real_crop(rng, imgs[path], box, self.jitter)
                if rng.random() < 0.7:
                    im = render.photometric(im, rng, 0.6)
            else:
                region = render.pick_region(rng, self.region_weights) if self.region_weights else None
                im, text, _ = render.synthetic_crop(rng, bgs, region, self.jitter, self.style_options,
                                                    self.synthetic_turn)
            yield to_tensor(im), torch.tensor(encode_text(text), dtype=torch.long)
