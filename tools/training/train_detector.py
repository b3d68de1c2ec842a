#!/usr/bin/python3
"""Train the plate detector. Resumable: state lives in <workdir>/detector/<run>/last.pt.

  /usr/bin/python3 tools/training/train_detector.py --run d1 --steps 20000
"""
import argparse
import json
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import WORK, Replay, ensure_dir, last_checkpoint, load_annotations, load_rgb, record_eval, resume, save_checkpoint, seed_all, turn_option  # noqa: E402
from detector_data import DETECTOR_SETS, DetectorStream, iou  # noqa: E402
from models import Detector, DetectorExport  # noqa: E402
from onnx_init import load_shipped_detector  # noqa: E402

CONF = 0.25
NMS_IOU = 0.5
MATCH_IOU = 0.4


def focal(pred, gt, mask):
    p = torch.sigmoid(pred).clamp(1e-4, 1 - 1e-4)
    pos = (gt >= 0.999).float()
    neg = (1 - pos) * mask
    pl = -torch.log(p) * (1 - p) ** 2 * pos
    nl = -torch.log(1 - p) * p ** 2 * (1 - gt) ** 4 * neg
    npos = pos.sum().clamp(min=1.0)
    return (pl.sum() + nl.sum()) / npos


def detection_loss(phm, pwh, poff, hm, wh, off, reg, m):
    """Focal heat-map loss and the size and offset losses at the boxes' centres."""
    npos = reg.sum().clamp(min=1.0)
    l_hm = focal(phm, hm, m)
    l_wh = (F.smooth_l1_loss(pwh, wh, reduction="none", beta=0.1) * reg).sum() / npos
    l_off = (F.l1_loss(torch.sigmoid(poff), off, reduction="none") * reg).sum() / npos
    return l_hm, l_wh, l_off


def learning_rate(base, step, steps, warmup):
    """Linear warm-up, then cosine down to 2 % of `base` at `steps`."""
    frac = min(1.0, step / max(1, steps))
    warm = min(1.0, (step + 1) / warmup)
    return base * warm * (0.02 + 0.98 * 0.5 * (1 + np.cos(frac * np.pi)))


def nms(boxes, scores, thr):
    order = np.argsort(-scores, kind="stable")
    keep = []
    while len(order):
        i = order[0]
        keep.append(i)
        rest = order[1:]
        if not len(rest):
            break
        b = boxes[i]
        xx1 = np.maximum(b[0], boxes[rest, 0])
        yy1 = np.maximum(b[1], boxes[rest, 1])
        xx2 = np.minimum(b[2], boxes[rest, 2])
        yy2 = np.minimum(b[3], boxes[rest, 3])
        inter = np.clip(xx2 - xx1, 0, None) * np.clip(yy2 - yy1, 0, None)
        a = (b[2] - b[0]) * (b[3] - b[1])
        ar = (boxes[rest, 2] - boxes[rest, 0]) * (boxes[rest, 3] - boxes[rest, 1])
        iou_ = inter / np.maximum(a + ar - inter, 1e-9)
        order = rest[iou_ <= thr]
    return keep


def postprocess(rows, W, H, conf=CONF, iou_thr=NMS_IOU):
    """What the detector's consumer does with the 50 x 5 rows."""
    boxes, scores = [], []
    for cx, cy, w, h, s in rows:
        if s < conf:
            continue
        x1, y1 = max(0.0, min(W, (cx - w / 2) * W)), max(0.0, min(H, (cy - h / 2) * H))
        x2, y2 = max(0.0, min(W, (cx + w / 2) * W)), max(0.0, min(H, (cy + h / 2) * H))
        if x2 > x1 and y2 > y1:
            boxes.append([x1, y1, x2, y2])
            scores.append(s)
    if not boxes:
        return []
    boxes = np.array(boxes, np.float32)
    scores = np.array(scores, np.float32)
    return [(boxes[i].tolist(), float(scores[i])) for i in nms(boxes, scores, iou_thr)]


def image_tensor(img, size):
    a = np.asarray(img.resize((size, size), Image.BILINEAR), dtype=np.uint8).astype(np.float32) / 255.0
    return torch.from_numpy(a.transpose(2, 0, 1).copy())[None]


def detect(export_model, img, size):
    with torch.no_grad():
        rows = export_model(image_tensor(img, size).contiguous(memory_format=torch.channels_last))[0].numpy()
    return postprocess(rows, img.size[0], img.size[1])


def match(dets, gts, thr=MATCH_IOU):
    """Greedy by score; returns (true positives, number of detections, number of truths)."""
    used = set()
    tp = 0
    for b, _ in sorted(dets, key=lambda d: -d[1]):
        best, bj = 0.0, -1
        for j, g in enumerate(gts):
            if j in used:
                continue
            v = iou(b, g)
            if v > best:
                best, bj = v, j
        if best > thr:
            used.add(bj)
            tp += 1
    return tp, len(dets), len(gts)


def calibrate(model, size=640, split="train", limit=80, target=CONF):
    """The score threshold that maximises F1 on the given split, and the exponent that moves it to
    `target` (the consumer's default threshold)."""
    ex = DetectorExport(model, size).eval()
    found = []
    ngt = 0
    for s in ("romanian_dashcam", "car_plate_detection", "openimages_plates"):
        for a in load_annotations(s, split)[:limit]:
            img = load_rgb(a["path"])
            with torch.no_grad():
                rows = ex(image_tensor(img, size).contiguous(memory_format=torch.channels_last))[0].numpy()
            dets = postprocess(rows, img.size[0], img.size[1], conf=0.02)
            gts = [p["box"] for p in a["plates"]]
            ngt += len(gts)
            used = set()
            for b, sc in sorted(dets, key=lambda d: -d[1]):
                best, bj = 0.0, -1
                for j, g in enumerate(gts):
                    if j not in used and iou(b, g) > best:
                        best, bj = iou(b, g), j
                ok = best > MATCH_IOU
                if ok:
                    used.add(bj)
                found.append((sc, ok))
    found.sort(key=lambda t: -t[0])
    best_f, best_t, tp = -1.0, CONF, 0
    for i, (sc, ok) in enumerate(found):
        tp += ok
        r, p = tp / max(1, ngt), tp / (i + 1)
        f = 2 * r * p / max(1e-9, r + p)
        if f > best_f and (i + 1 == len(found) or found[i + 1][0] < sc):
            best_f, best_t = f, sc
    best_t = min(max(best_t, 0.03), 0.97)
    gamma = float(np.log(target) / np.log(best_t))
    return best_t, gamma, best_f


def detector_gamma(ckpt_path, model, size=640):
    """The calibrated score exponent of a checkpoint at one input size (the best threshold differs
    between sizes), computed once and kept beside the training state."""
    import hashlib
    with open(ckpt_path, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()[:16]
    path = os.path.join(ensure_dir(os.path.join(WORK, "calibration")), key + ("" if size == 640 else f"-{size}") + ".json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    t, gamma, f1 = calibrate(model, size=size)
    rec = {"threshold": t, "gamma": gamma, "train_f1": f1}
    with open(path + ".tmp", "w") as f:
        json.dump(rec, f)
    os.replace(path + ".tmp", path)
    return rec


def evaluate(model, sizes=(640, 320), split="valid", sets=DETECTOR_SETS, limit=None, gamma=1.0):
    model.eval()
    res = {}
    for size in sizes:
        ex = DetectorExport(model, size, gamma=gamma).eval()
        tot = [0, 0, 0]
        for s in sets:
            rows = load_annotations(s, split)[:limit]
            acc = [0, 0, 0]
            for a in rows:
                img = load_rgb(a["path"])
                r = match(detect(ex, img, size), [p["box"] for p in a["plates"]])
                acc = [x + y for x, y in zip(acc, r)]
            res[f"{s}_{size}_recall"] = acc[0] / max(1, acc[2])
            res[f"{s}_{size}_precision"] = acc[0] / max(1, acc[1])
            tot = [x + y for x, y in zip(tot, acc)]
        res[f"all_{size}_recall"] = tot[0] / max(1, tot[2])
        res[f"all_{size}_precision"] = tot[0] / max(1, tot[1])
        negs = [a for a in load_annotations("road_signs", split) if a.get("negative")][:limit]
        fp = sum(len(detect(ex, load_rgb(a["path"]), size)) for a in negs)
        res[f"neg_{size}_fp_per_image"] = fp / max(1, len(negs))
    r, p = res[f"all_{sizes[0]}_recall"], res[f"all_{sizes[0]}_precision"]
    res["score"] = 2 * r * p / max(1e-9, r + p)
    return res


def freeze_batch_norms(model):
    """Batch norms keep their running statistics, so they act as fixed affine layers while the rest
    trains (call after model.train())."""
    for mod in model.modules():
        if isinstance(mod, torch.nn.BatchNorm2d):
            mod.eval()


def run_options(ap, run, steps, fresh, lr, threads, workers, eval_every, zoom):
    """The options every detector trainer takes, with that trainer's defaults."""
    ap.add_argument("--run", default=run)
    ap.add_argument("--steps", type=int, default=steps)
    ap.add_argument("--minutes", type=float, default=1e9)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--fresh", type=int, default=fresh, help="new scenes per batch; the rest come from the replay memory")
    ap.add_argument("--replay", type=int, default=1500)
    ap.add_argument("--lr", type=float, default=lr)
    ap.add_argument("--threads", type=int, default=threads)
    ap.add_argument("--workers", type=int, default=workers)
    ap.add_argument("--eval-every", type=int, default=eval_every)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--zoom", type=float, default=zoom, help="share of scenes cropped close around one plate")
    ap.add_argument("--eval-limit", type=int, default=40, help="images per valid set in the periodic check")
    ap.add_argument("--turn", default="", type=turn_option, help="SHARE,DEGREES: share of scenes whose photo is "
                    "turned by up to DEGREES either way, as a tilted camera frames it (default: none)")


def big_options(ap):
    ap.add_argument("--big-every", type=int, default=0, help="every N-th step trains on 640x640 patches instead, "
                    "so that plates wider than a 320 patch are seen whole (0: never)")
    ap.add_argument("--big-batch", type=int, default=4, help="scenes per 640x640 batch (half of them new)")
    ap.add_argument("--big-zoom", type=float, default=0.6, help="share of the 640x640 scenes cropped close around one plate")


def big_stream(args, step, stride=Detector.STRIDE, mark_turned=False):
    """The new 640x640 scenes of the --big-every steps and the replay memory for them (None, None when
    there are no such steps)."""
    if args.big_every <= 0:
        return None, None
    ds = DetectorStream(seed=args.seed * 100019 + step, patch=640, sizes=((1280, 0.5), (640, 0.5)), zoom=args.big_zoom,
                        stride=stride, turn=args.turn, mark_turned=mark_turned)
    loader = iter(torch.utils.data.DataLoader(ds, batch_size=max(1, args.big_batch // 2), num_workers=1))
    return loader, Replay(max(50, args.replay // 4), args.seed + step + 1)


def main():
    ap = argparse.ArgumentParser()
    run_options(ap, "d1", 20000, 6, 2e-3, os.cpu_count(), 3, 1500, 0.0)
    ap.add_argument("--init", help="checkpoint whose weights a new run starts from (with a fresh optimiser)")
    ap.add_argument("--init-onnx", help="shipped detector file (ONNX) whose weights a new run starts from; "
                    "its batch norms stay frozen (give --freeze-bn again on a resume)")
    ap.add_argument("--freeze-bn", action="store_true", help="batch norms keep their statistics and act as "
                    "fixed affine layers (fine-tuning a shipped detector, whose statistics are folded)")
    big_options(ap)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    out = ensure_dir(os.path.join(WORK, "detector", args.run))
    log = open(os.path.join(out, "log.jsonl"), "a")
    seed_all(args.seed)
    model = Detector().to(memory_format=torch.channels_last)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    step, best = 0, -1.0
    last = os.path.join(out, "last.pt")
    if os.path.exists(last):
        step, best = resume(torch.load(last), opt, model=model)
    elif args.init:
        model.load_state_dict(torch.load(args.init, map_location="cpu")["model"])
        print("started from", args.init, flush=True)
    elif args.init_onnx:
        load_shipped_detector(model, args.init_onnx)
        args.freeze_bn = True
        print("started from", args.init_onnx, flush=True)
    print("params", sum(p.numel() for p in model.parameters()), flush=True)
    ds = DetectorStream(seed=args.seed * 100003 + step, zoom=args.zoom, turn=args.turn)
    dl = torch.utils.data.DataLoader(ds, batch_size=args.fresh, num_workers=args.workers)
    replay = Replay(args.replay, args.seed + step)
    big, big_replay = big_stream(args, step)
    t0 = tl = time.time()
    agg = np.zeros(3)
    n = 0
    for batch in dl:
        replay.add(*batch)
        if args.batch > args.fresh:
            batch = [torch.cat([a, b]) for a, b in zip(batch, replay.sample(args.batch - args.fresh))]
        if big is not None and (step + 1) % args.big_every == 0:
            fresh = next(big)
            big_replay.add(*fresh)
            batch = [torch.cat([a, b]) for a, b in zip(fresh, big_replay.sample(args.big_batch - fresh[0].shape[0]))]
        x, hm, wh, off, reg, m = batch
        lr = learning_rate(args.lr, step, args.steps, 300)
        for g in opt.param_groups:
            g["lr"] = lr
        model.train()
        if args.freeze_bn:
            freeze_batch_norms(model)
        phm, pwh, poff = model(x.contiguous(memory_format=torch.channels_last))
        l_hm, l_wh, l_off = detection_loss(phm, pwh, poff, hm, wh, off, reg, m)
        loss = l_hm + l_wh + l_off
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
        opt.step()
        step += 1
        agg += [l_hm.item(), l_wh.item(), l_off.item()]
        n += 1
        if step % 50 == 0:
            rate = n * args.batch / (time.time() - tl)
            a = agg / n
            print(f"step {step} hm {a[0]:.4f} wh {a[1]:.4f} off {a[2]:.4f} lr {lr:.5f} {rate:.1f} img/s", flush=True)
            log.write(json.dumps({"step": step, "hm": a[0], "wh": a[1], "off": a[2], "lr": lr, "rate": rate, "time": time.time()}) + "\n")
            log.flush()
            agg[:] = 0
            n = 0
            tl = time.time()
        done = step >= args.steps or (time.time() - t0) > args.minutes * 60
        if step % 500 == 0 or done:
            save_checkpoint(last_checkpoint(model, opt, step, best), last)
        if step % args.eval_every == 0 or done:
            res = evaluate(model, sizes=(640,), limit=args.eval_limit)
            best = record_eval(res, step, log, model, opt, out, last, best)
        if done:
            break


if __name__ == "__main__":
    main()
