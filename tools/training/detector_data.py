"""Detector training scenes: real photos (train split) with their plate boxes, synthetic plates pasted
over real plates and at random places, plate-free photos as negatives."""
import math
import random

import numpy as np
import torch
from PIL import Image

import render
from common import load_annotations, load_rgb
from models import Detector


# Photo sets with plate boxes the detectors learn from (ccpd_china brings close-up plates that
# fill half the frame).
DETECTOR_SETS = ("romanian_dashcam", "car_plate_detection", "openimages_plates", "ccpd_china")


def detector_rows(split):
    rows = []
    for s in DETECTOR_SETS:
        rows += load_annotations(s, split)
    negs = [a for a in load_annotations("road_signs", split)]
    return rows, negs


def box_quad(rng, box):
    """A plate quad inside an axis-aligned box (slight perspective), TL TR BR BL."""
    x1, y1, x2, y2 = box
    w, h = x2 - x1, y2 - y1
    j = lambda s: rng.uniform(-s, s)  # noqa: E731
    dy = j(0.15) * h
    return [(x1 + j(0.03) * w, y1 + max(0, dy)), (x2 + j(0.03) * w, y1 + max(0, -dy)),
            (x2 + j(0.03) * w, y2 - max(0, -dy)), (x1 + j(0.03) * w, y2 - max(0, dy))]


def paste(img, rng, quad):
    plate, _, _ = render.render_plate(rng)
    xs = [p[0] for p in quad]
    target_w = max(8, int(max(xs) - min(xs)))
    s = target_w / plate.size[0]
    plate = plate.resize((max(8, int(plate.size[0] * s)), max(4, int(plate.size[1] * s))), Image.BILINEAR)
    arr = np.asarray(plate).astype(np.float32)
    arr[..., :3] *= rng.uniform(0.5, 1.05)
    plate = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8), "RGBA")
    return render.place_plate(img, plate, quad)


def clip_boxes(boxes, W, H):
    out = []
    for x1, y1, x2, y2 in boxes:
        x1, x2 = max(0.0, min(W, x1)), max(0.0, min(W, x2))
        y1, y2 = max(0.0, min(H, y1)), max(0.0, min(H, y2))
        if x2 - x1 >= 2 and y2 - y1 >= 2:
            out.append([x1, y1, x2, y2])
    return out


def shown_boxes(boxes, side, keep=0.85, height=None):
    """Splits boxes against a side x side view (side x height when `height` is given): those showing at
    least `keep` of their area, clipped to the view (plates to find), and the visible parts of the others
    (to leave out of the loss), so that a plate wider than the view never teaches a box that ends at the
    view's edge."""
    shown, cut = [], []
    for b in boxes:
        c = clip_boxes([b], side, side if height is None else height)
        if not c:
            continue
        c = c[0]
        full = max(1e-6, (b[2] - b[0]) * (b[3] - b[1]))
        (shown if (c[2] - c[0]) * (c[3] - c[1]) >= keep * full else cut).append(c)
    return shown, cut


def turn_scene(img, degrees, box_lists):
    """The photo as a camera turned by `degrees` (counter-clockwise) frames it: turned about its centre on
    a canvas of its own size, the corners it loses black; each box of `box_lists` becomes the upright box
    around the turned box (not clipped: what the frame cuts is judged later) -> (image, box lists)."""
    w, h = img.size
    a = math.radians(degrees)
    ca, sa = math.cos(a), math.sin(a)

    def turned(b):
        xs, ys = [], []
        for x, y in ((b[0], b[1]), (b[2], b[1]), (b[2], b[3]), (b[0], b[3])):
            dx, dy = x - w / 2, y - h / 2
            xs.append(w / 2 + dx * ca + dy * sa)
            ys.append(h / 2 - dx * sa + dy * ca)
        return [min(xs), min(ys), max(xs), max(ys)]
    return img.rotate(degrees, resample=Image.BILINEAR), [[turned(b) for b in bs] for bs in box_lists]


def make_scene(rng, row, size, patch, zoom=0.0, stride=Detector.STRIDE, turn=(0.0, 0.0), info=None):
    """Returns (tensor 3 x patch x patch, boxes in patch pixels, ignore-mask or None; the mask has a
    cell per `stride` pixels). With probability `zoom` the crop closes in on one plate, so that it
    fills 15-70 % of the width; with probability turn[0] the photo is turned (`turn_scene`) by up to
    turn[1] degrees either way (`info`, a dict when given, gets "turned": True or False)."""
    img = load_rgb(row["path"])
    W, H = img.size
    boxes = [list(p["box"]) for p in row["plates"]]
    known_neg = row.get("negative", False) or bool(boxes)
    # for street scenes with plates that nobody boxed, only sign boxes and pasted plates teach
    signs = [s["box"] for s in row.get("signs", [])]
    if boxes and rng.random() < 0.4:
        # replace real plates by synthetic ones where the plate is large enough to carry text
        for b in boxes:
            if b[2] - b[0] > 12 and rng.random() < 0.7:
                img = paste(img, rng, box_quad(rng, b))
    extra = []
    n_extra = rng.choice([0, 0, 1, 1, 2, 3]) if boxes else rng.choice([0, 1, 1, 2, 3])
    for _ in range(n_extra):
        pw = W * math.exp(rng.uniform(math.log(0.03), math.log(0.3)))
        aspect = rng.choice([rng.uniform(3.5, 5.2), rng.uniform(1.6, 2.6)])
        ph = pw / aspect * rng.uniform(0.8, 1.25)
        if pw >= W - 2 or ph >= H - 2:
            continue
        x1 = rng.uniform(0, W - pw)
        y1 = rng.uniform(H * 0.2 if H > pw * 3 else 0, H - ph)
        b = [x1, y1, x1 + pw, y1 + ph]
        if any(iou(b, o) > 0.0 for o in boxes + extra):
            continue
        img = paste(img, rng, box_quad(rng, b))
        extra.append(b)
    boxes += extra
    turned = turn[0] > 0 and rng.random() < turn[0]
    if turned:
        img, (boxes, signs, extra) = turn_scene(img, rng.uniform(-turn[1], turn[1]), (boxes, signs, extra))
    if info is not None:
        info["turned"] = turned
    # random crop with aspect jitter, then the stretch to a square as inference does
    cs = rng.uniform(0.6, 1.0) if rng.random() < 0.6 else 1.0
    cw, ch = W * cs * rng.uniform(0.85, 1.0), H * cs * rng.uniform(0.85, 1.0)
    cx, cy = rng.uniform(0, W - cw), rng.uniform(0, H - ch)
    if boxes and rng.random() < zoom:
        b = rng.choice(boxes)
        bw, bh = b[2] - b[0], b[3] - b[1]
        cw = min(W, max(bw / rng.uniform(0.15, 0.7), 16.0))
        ch = min(H, max(cw * H / W * rng.uniform(0.8, 1.25), bh * 1.2, 16.0))
        cx = min(max(0.0, b[0] - rng.uniform(0.0, max(0.0, cw - bw))), W - cw)
        cy = min(max(0.0, b[1] - rng.uniform(0.0, max(0.0, ch - bh))), H - ch)
    if rng.random() < 0.5:
        img = img.transpose(Image.FLIP_LEFT_RIGHT)
        boxes = [[W - b[2], b[1], W - b[0], b[3]] for b in boxes]
        signs = [[W - b[2], b[1], W - b[0], b[3]] for b in signs]
        extra = [[W - b[2], b[1], W - b[0], b[3]] for b in extra]
        cx = W - cx - cw
    img = img.crop((int(cx), int(cy), int(cx + cw), int(cy + ch)))
    cw, ch = img.size
    img = img.resize((size, size), Image.BILINEAR)
    sx, sy = size / cw, size / ch
    # plates stay whole here: one that the crops below cut off is judged on what is left of it at the end
    tr = lambda bs: [[(b[0] - int(cx)) * sx, (b[1] - int(cy)) * sy, (b[2] - int(cx)) * sx, (b[3] - int(cy)) * sy] for b in bs]  # noqa: E731
    boxes, signs, extra = tr(boxes), clip_boxes(tr(signs), size, size), tr(extra)
    # patch of `patch` x `patch` from the `size` x `size` image, preferring one that holds a plate
    ox = oy = 0
    if size > patch:
        seen = clip_boxes(boxes, size, size)
        if seen and rng.random() < 0.8:
            b = rng.choice(seen)
            bx, by = (b[0] + b[2]) / 2, (b[1] + b[3]) / 2
            ox = int(min(max(0, bx - rng.uniform(0.1, 0.9) * patch), size - patch))
            oy = int(min(max(0, by - rng.uniform(0.1, 0.9) * patch), size - patch))
        else:
            ox, oy = rng.randint(0, size - patch), rng.randint(0, size - patch)
        img = img.crop((ox, oy, ox + patch, oy + patch))
        sh = lambda bs: [[b[0] - ox, b[1] - oy, b[2] - ox, b[3] - oy] for b in bs]  # noqa: E731
        boxes, signs, extra = sh(boxes), sh(signs), sh(extra)
    boxes, cut = shown_boxes(boxes, patch)
    signs, extra = clip_boxes(signs, patch, patch), clip_boxes(extra, patch, patch)
    img = render.photometric(img, rng, 0.5)
    mask = None
    g = patch // stride

    def cells(b):
        x1, y1 = int(max(0, b[0] // stride)), int(max(0, b[1] // stride))
        x2, y2 = int(min(g, b[2] // stride + 1)), int(min(g, b[3] // stride + 1))
        return slice(y1, y2), slice(x1, x2)
    if not known_neg:
        mask = np.zeros((g, g), np.float32)
        for b in signs + [[b[0] - (b[2] - b[0]), b[1] - (b[3] - b[1]), b[2] + (b[2] - b[0]), b[3] + (b[3] - b[1])] for b in extra]:
            mask[cells(b)] = 1.0
    if cut:
        # a plate mostly cut off is neither a plate to find nor background: its cells are left out
        mask = np.ones((g, g), np.float32) if mask is None else mask
        for b in cut:
            mask[cells([b[0] - stride, b[1] - stride, b[2] + stride, b[3] + stride])] = 0.0
    a = np.asarray(img, dtype=np.uint8).astype(np.float32) / 255.0
    return torch.from_numpy(a.transpose(2, 0, 1).copy()), boxes, mask


def iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    u = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / u if u > 0 else 0.0


def targets(boxes, patch, st=Detector.STRIDE):
    """Heat map (1,g,g), size (2,g,g) as log(px/16), offset (2,g,g) in [0,1], weight (1,g,g); a cell
    per `st` pixels."""
    g = patch // st
    hm = np.zeros((g, g), np.float32)
    wh = np.zeros((2, g, g), np.float32)
    off = np.zeros((2, g, g), np.float32)
    reg = np.zeros((g, g), np.float32)
    ys, xs = np.mgrid[0:g, 0:g].astype(np.float32)
    for x1, y1, x2, y2 in sorted(boxes, key=lambda b: -(b[2] - b[0]) * (b[3] - b[1])):
        w, h = x2 - x1, y2 - y1
        cx, cy = (x1 + x2) / 2 / st, (y1 + y2) / 2 / st
        ix, iy = min(g - 1, int(cx)), min(g - 1, int(cy))
        sx = max(0.6, w / st / 6)
        sy = max(0.6, h / st / 6)
        gauss = np.exp(-((xs - ix) ** 2) / (2 * sx * sx) - ((ys - iy) ** 2) / (2 * sy * sy))
        hm = np.maximum(hm, gauss)
        hm[iy, ix] = 1.0
        wh[0, iy, ix] = math.log(max(w, 1.0) / 16.0)
        wh[1, iy, ix] = math.log(max(h, 1.0) / 16.0)
        off[0, iy, ix] = min(max(cx - ix, 0.0), 1.0)
        off[1, iy, ix] = min(max(cy - iy, 0.0), 1.0)
        reg[iy, ix] = 1.0
    return hm[None], wh, off, reg[None]


class DetectorStream(torch.utils.data.IterableDataset):
    """Endless training scenes; turn: (share, degrees) of scenes turned by `turn_scene` (share 0: none, and
    the stream is then what it was without it); with mark_turned each scene also carries a 1-element
    tensor, 1 for a turned scene and 0 for a level one."""

    def __init__(self, seed, patch=320, sizes=((640, 0.5), (320, 0.5)), zoom=0.0, stride=Detector.STRIDE,
                 turn=(0.0, 0.0), mark_turned=False):
        self.turn = turn
        self.mark_turned = mark_turned
        self.seed = seed
        self.stride = stride
        self.zoom = zoom
        self.patch = patch
        self.sizes = sizes

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid = info.id if info else 0
        rng = random.Random(self.seed * 1000 + wid)
        np.random.seed((self.seed * 1000 + wid) % (2 ** 32))
        rows, negs = detector_rows("train")
        while True:
            if rng.random() < 0.2:
                row = rng.choice(negs)
            else:
                row = rng.choice(rows)
            r = rng.random()
            size = self.sizes[0][0] if r < self.sizes[0][1] else self.sizes[1][0]
            size = int(size * rng.uniform(0.8, 1.25)) if size > self.patch else size
            # a close-up is seen whole, at the patch size
            zoom = 1.0 if row["plates"] and rng.random() < self.zoom else 0.0
            if zoom:
                size = self.patch
            info = {}
            x, boxes, mask = make_scene(rng, row, max(size, self.patch), self.patch, zoom, self.stride, self.turn, info)
            hm, wh, off, reg = targets(boxes, self.patch, self.stride)
            m = np.ones_like(hm) if mask is None else np.maximum(mask[None], (hm > 0.05).astype(np.float32))
            scene = (x, torch.from_numpy(hm), torch.from_numpy(wh), torch.from_numpy(off), torch.from_numpy(reg), torch.from_numpy(m))
            yield scene + (torch.tensor([float(info["turned"])]),) if self.mark_turned else scene
