#!/usr/bin/python3
"""Train the plate reader. Resumable: state lives in <workdir>/reader/<run>/last.pt.

  /usr/bin/python3 tools/training/train_reader.py --run r1 --steps 60000 --minutes 120
"""
import argparse
import copy
import hashlib
import json
import os
import random
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import render  # noqa: E402
from common import (END, WORK, Replay, decode_ids, ensure_dir, last_checkpoint, load_rgb, record_eval, resume,
                    save_checkpoint, seed_all, turn_option)  # noqa: E402
from models import READERS, BothExport, SequenceExport, mean_of_looks  # noqa: E402
from onnx_init import load_shipped_reader  # noqa: E402
from reader_data import Backgrounds, ReaderStream, real_plates, to_tensor  # noqa: E402

HELDOUT_SEED = 424242
HELDOUT_PER_REGION = 150


def _renderer_digest():
    h = hashlib.sha256()
    here = os.path.dirname(os.path.abspath(__file__))
    for name in ("render.py", "reader_data.py", "common.py"):
        with open(os.path.join(here, name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:16]


def synthetic_heldout(per_region=HELDOUT_PER_REGION):
    """Fixed synthetic test crops per region, drawn with a seed no training worker uses and
    backgrounds from the valid splits; kept in the work folder for the renderer that drew them
    (drawing them takes minutes on a busy machine)."""
    path = os.path.join(WORK, "heldout", f"reader-{HELDOUT_SEED}-{per_region}-{_renderer_digest()}.pt")
    if os.path.exists(path):
        return torch.load(path)
    with render.as_held_out():
        out = _draw_heldout_crops(per_region)
    ensure_dir(os.path.dirname(path))
    save_checkpoint(out, path)
    return out


def _draw_heldout_crops(per_region):
    rng = random.Random(HELDOUT_SEED)
    bgs = Backgrounds("valid", seed=HELDOUT_SEED)
    out = {}
    for region in render.RENDERERS:
        xs, ts = [], []
        for _ in range(per_region):
            im, t, _ = render.synthetic_crop(rng, bgs, region=region)
            xs.append(to_tensor(im))
            ts.append(t)
        out[region] = (torch.stack(xs), ts)
    return out


def real_valid():
    """Labelled crops of the valid splits: images, texts and the set each comes from."""
    xs, ts, sets = [], [], []
    cache = {}
    for path, box, text in real_plates("valid"):
        if path not in cache:
            cache[path] = load_rgb(path)
        xs.append(to_tensor(cache[path].crop(tuple(int(v) for v in box))))
        ts.append(text)
        sets.append(os.path.basename(os.path.dirname(os.path.dirname(path))))
    return torch.stack(xs), ts, sets


def predict_texts(model, x, bs=256):
    model.eval()
    texts, confs = [], []
    with torch.no_grad():
        for i in range(0, len(x), bs):
            logits = model(x[i:i + bs].contiguous(memory_format=torch.channels_last))
            p = torch.softmax(logits, -1)
            conf, ids = p.max(-1)
            for row, crow in zip(ids.tolist(), conf.tolist()):
                texts.append(decode_ids(row))
                prod = 1.0
                for k, c in zip(row, crow):
                    prod *= c
                    if k == END:
                        break
                confs.append(prod)
    return texts, confs


def box_jitter(text):
    """ReaderStream's box jitter from --box-jitter: nothing (the stream's default) or four numbers."""
    if not text:
        return {}
    values = tuple(float(v) for v in text.split(","))
    if len(values) != 4 or values[1] < 0 or values[3] < 0:
        raise SystemExit("--box-jitter takes X_MEAN,X_SPREAD,Y_MEAN,Y_SPREAD with spreads >= 0")
    return {"jitter": values}


def parse_weights(text, known, flag):
    """NAME=W,... from the command line: only names of `known`, weights >= 0 (empty: None)."""
    weights = {}
    for item in filter(None, text.split(",")):
        name, _, value = item.partition("=")
        try:
            weights[name] = float(value)
        except ValueError:
            raise SystemExit(f"{flag} takes NAME=WEIGHT,...; got {item!r}")
        if name not in known or weights[name] < 0:
            raise SystemExit(f"{flag}: {name!r} is not one of {', '.join(known)} or its weight is negative")
    return weights or None


def char_accuracy(pred, truth):
    """1 - edit distance / length of the truth, floored at 0 (summed by the caller)."""
    a, b = pred, truth
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = d[j]
            d[j] = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev = cur
    return max(0.0, 1.0 - d[len(b)] / max(1, len(b)))


def evaluate_head(model, heldout, real, prefix=""):
    res = {}
    for region, (x, ts) in heldout.items():
        p, _ = predict_texts(model, x)
        res[prefix + "syn_" + region] = sum(a == b for a, b in zip(p, ts)) / len(ts)
    x, ts, sets = real
    p, c = predict_texts(model, x)
    res[prefix + "real_exact"] = sum(a == b for a, b in zip(p, ts)) / len(ts)
    for name in sorted(set(sets)):
        rows = [a == b for a, b, s in zip(p, ts, sets) if s == name]
        res[prefix + "real_" + name] = sum(rows) / len(rows)
    res[prefix + "real_char"] = sum(char_accuracy(a, b) for a, b in zip(p, ts)) / len(ts)
    res[prefix + "real_conf_mean"] = sum(c) / len(c)
    res[prefix + "syn_mean"] = sum(v for k, v in res.items() if k.startswith(prefix + "syn_")) / len(heldout)
    res[prefix + "score"] = 0.5 * res[prefix + "syn_mean"] + 0.5 * res[prefix + "real_exact"]
    return res


def evaluate(model, heldout, real, seq_only=False):
    """Figures of the slot head and, for a dual reader, of its sequence head as exported ("seq_") and of
    both read together, the surer one per crop ("both_"); "score" is the best of them."""
    res = {} if seq_only else evaluate_head(model, heldout, real)
    if hasattr(model, "seqhead"):
        res.update(evaluate_head(SequenceExport(model), heldout, real, "seq_"))
        res["score"] = max(res.get("score", 0.0), res["seq_score"])
        if not seq_only:
            res.update(evaluate_head(BothExport(model), heldout, real, "both_"))
            res["score"] = max(res["score"], res["both_score"])
    return res


def follow(average, model, decay):
    """One step of a moving average of `model`'s weights and BatchNorm statistics kept in `average` (a
    network of the same shape); counters are copied."""
    with torch.no_grad():
        for a, v in zip(average.state_dict().values(), model.state_dict().values()):
            if a.is_floating_point():
                a.mul_(decay).add_(v, alpha=1.0 - decay)
            else:
                a.copy_(v)


def keep_still(model, still):
    """Freezes the parameters and modules whose names `still` picks: returns the parameters left to train
    and the BatchNorm layers to hold in evaluation mode (their statistics stay as they started) whenever
    the model trains."""
    for n, p in model.named_parameters():
        p.requires_grad_(not still(n))
    kept = [m for n, m in model.named_modules() if isinstance(m, torch.nn.BatchNorm2d) and still(n)]
    return [p for p in model.parameters() if p.requires_grad], kept


def grow_only(model):
    """Freezes all but what a deeper reader adds (keep_still)."""
    return keep_still(model, lambda name: not model.added(name))


FEATURES = ("backbone", "neck", "pos")


def heads_only(model):
    """Freezes what makes the map the heads read (backbone, neck and position map), so both heads train
    (keep_still)."""
    return keep_still(model, lambda name: name.split(".")[0] in FEATURES)


def teacher_loss(teacher, xc, fb, logits, seq, hint, kd, views=False):
    """The student's backbone map against the teacher's (scaled by the teacher's spread), and both heads'
    distributions against the teacher's (KL per position). `views`: the teacher's slot reads are the mean
    of its log soft-maxes over the crop and the crop shifted both ways, as its second look reads."""
    with torch.no_grad():
        tb, t_slot, t_seq = teacher.map_and_both(xc)
        if views:
            t_slot = mean_of_looks(lambda z: teacher.map_and_both(z)[1], xc, t_slot)
    if fb.shape != tb.shape:
        # a tall student's map is compared at the teacher's size, each pair of its rows averaged
        fb = F.adaptive_avg_pool2d(fb, tb.shape[-2:])
    h = F.mse_loss(fb, tb) / tb.var().clamp(min=1e-6)

    def kl(s, t):
        return F.kl_div(torch.log_softmax(s, -1), torch.log_softmax(t, -1), log_target=True, reduction="batchmean") / s.shape[1]
    return hint * h + kd * (kl(logits, t_slot) + kl(seq, t_seq))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run", default="r1")
    ap.add_argument("--steps", type=int, default=60000, help="length of the cosine schedule")
    ap.add_argument("--minutes", type=float, default=1e9, help="stop after this much wall time")
    ap.add_argument("--batch", type=int, default=96)
    ap.add_argument("--fresh", type=int, default=32, help="new samples per batch; the rest come from the replay memory")
    ap.add_argument("--replay", type=int, default=30000)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--real-fraction", type=float, default=0.2)
    ap.add_argument("--real-weights", default="", help="how often each labelled set is drawn, e.g. "
                    "car_plate_detection=0.5,ccpd_china=0.1 (others as in reader_data.REAL_SETS); pseudo=W for "
                    "the teacher's pseudo-labelled plates (default: the share of their count; pseudo=0 leaves them out)")
    ap.add_argument("--region-weights", default="", help="how often each synthetic plate style is drawn, e.g. "
                    "us=0.3 (others as in render.REGION_WEIGHTS; the draw is by their sum)")
    ap.add_argument("--us-stacked", type=float, default=render.US_STACKED, help="share of synthetic US plates "
                    "with two small stacked characters before the main ones")
    ap.add_argument("--us-serif-i", type=float, default=render.US_SERIF_I, help="share of synthetic US plates "
                    "whose I has serifs")
    ap.add_argument("--look-alike", type=float, default=render.LOOK_ALIKE, help="share of synthetic rows of a "
                    "fixed syntax whose look-alike characters (0/O, 1/I, 8/B, ...) lean towards their pair's glyph")
    ap.add_argument("--extra-fonts", type=float, default=render.EXTRA_FONTS, help="share of US gothic and narrow "
                    "sans characters drawn in the further fetched families (scripts/fetch-training-fonts.sh)")
    ap.add_argument("--frame", type=float, default=render.FRAME, help="share of synthetic plates seen through "
                    "a holder's frame (dark bands over the edges, dealer's words at the bottom, screws)")
    ap.add_argument("--real-warp", type=float, default=0.0, help="share of real crops turned, sheared "
                    "and at times shrunk to a small plate before the reader's resize")
    ap.add_argument("--real-turn", default="", type=turn_option, help="SHARE,DEGREES: share of real crops cut "
                    "from the photo turned by up to DEGREES either way, at the upright box around the turned plate "
                    "(default: none)")
    ap.add_argument("--synthetic-turn", type=float, default=render.TURN_SPREAD,
                    help="spread of the synthetic plates' rotation in degrees")
    ap.add_argument("--box-jitter", default="", help="X_MEAN,X_SPREAD,Y_MEAN,Y_SPREAD: how far each side "
                    "of a crop's box lies outside the plate, in plate widths and heights (normal draws; default "
                    "0.02,0.04,0.05,0.08)")
    ap.add_argument("--pseudo-labels", help="file of pseudo-labelled plates (default: pseudo_labels.jsonl here)")
    ap.add_argument("--detected-share", type=float, default=0.0, help="share of real plates the shipped "
                    "detector found that are cut at one of its boxes (detector_boxes.py) instead of a jittered "
                    "labelled box")
    ap.add_argument("--detector-boxes", help="file of detected boxes (default: detector_boxes.jsonl here)")
    ap.add_argument("--eval-every", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--label-smoothing", type=float, default=0.0)
    ap.add_argument("--arch", choices=sorted(READERS), default="slot", help="network of a new run (a resume keeps its own)")
    ap.add_argument("--init", help="checkpoint of another reader run a new run starts from (all of it for the same "
                    "network, else its backbone), e.g. tools/training/checkpoints/reader-r4.pt")
    ap.add_argument("--init-onnx", help="shipped reader file (ONNX) whose weights a new decoder or dual run starts from")
    ap.add_argument("--seq-weight", type=float, default=1.0, help="weight of the sequence head's CTC loss (dual reader)")
    ap.add_argument("--shared-lr-scale", type=float, default=1.0,
                    help="dual reader: learning rate of everything but the sequence head, relative to --lr")
    ap.add_argument("--heads-only", action="store_true", help="dual reader: train both heads on the map as it is "
                    "(backbone, neck and position map kept still; give --hint 0 with --teacher)")
    ap.add_argument("--seq-only", action="store_true", help="dual reader: train (and check) the sequence head alone; "
                    "the slot decoder stays as it is (about half the work per step)")
    ap.add_argument("--teacher", help="dual reader checkpoint to learn from (a dual-lite run): its backbone's map is "
                    "regressed and both its heads' reads are matched, beside the labels (give it again on a resume)")
    ap.add_argument("--hint", type=float, default=1.0, help="weight of the teacher's backbone map (with --teacher)")
    ap.add_argument("--kd", type=float, default=1.0, help="weight of the teacher's reads (with --teacher)")
    ap.add_argument("--teacher-views", action="store_true", help="the teacher's slot reads averaged over the crop "
                    "and the crop shifted both ways (with --teacher)")
    ap.add_argument("--ema", type=float, default=0.0, help="keep a moving average of the weights with this decay per "
                    "step (e.g. 0.999); checks, best.pt and the step checkpoints then hold the average")
    ap.add_argument("--grow-only", action="store_true", help="deeper reader: train only the blocks and layers it adds "
                    "to the dual reader it grew from; the rest, BatchNorm statistics included, stays as it started")
    args = ap.parse_args()
    if not 0.0 <= args.ema < 1.0:
        ap.error("--ema takes a decay from 0 (no average) up to, not including, 1")
    region_weights = parse_weights(args.region_weights, render.REGION_WEIGHTS, "--region-weights")
    if region_weights and not sum(dict(render.REGION_WEIGHTS, **region_weights).values()) > 0:
        ap.error("--region-weights leaves no plate style to draw")

    torch.set_num_threads(args.threads)
    out = ensure_dir(os.path.join(WORK, "reader", args.run))
    log = open(os.path.join(out, "log.jsonl"), "a")
    seed_all(args.seed)
    last = os.path.join(out, "last.pt")
    st = torch.load(last) if os.path.exists(last) else None
    model = READERS[(st.get("arch") or "slot") if st else args.arch]()
    if st is None and args.init:
        init = torch.load(args.init, map_location="cpu")
        if init.get("arch") == model.ARCH:
            # the same network: every weight, and BatchNorm statistics, carry over
            model.load_state_dict(init["model"])
            taken = len(init["model"])
        elif hasattr(model, "take_backbone"):
            taken = model.take_backbone(init["model"])
        else:
            ap.error("--init of another network needs --arch decoder or dual")
        print("started from", args.init, "tensors", taken, flush=True)
    if st is None and args.init_onnx:
        taken = load_shipped_reader(model, args.init_onnx, real_valid()[0][:128])
        print("started from", args.init_onnx, "tensors", taken, flush=True)
    model = model.to(memory_format=torch.channels_last)
    teacher = None
    if args.teacher_views and not args.teacher:
        ap.error("--teacher-views needs --teacher")
    if args.teacher:
        if args.seq_only or not hasattr(model, "seqhead"):
            ap.error("--teacher teaches both heads of a dual reader (not with --seq-only)")
        teacher = READERS["dual"]()
        teacher.load_state_dict(torch.load(args.teacher, map_location="cpu")["model"])
        teacher = teacher.to(memory_format=torch.channels_last).eval()
    if hasattr(model, "seqhead"):
        # the part that is new learns at the full rate (the sequence head, or a backbone that learns
        # from a teacher); the trained rest of the network more gently
        new = "backbone." if teacher is not None else "seqhead."
        head = [p for n, p in model.named_parameters() if n.startswith(new)]
        rest = [p for n, p in model.named_parameters() if not n.startswith(new)]
        groups = [{"params": rest, "lr_scale": args.shared_lr_scale}, {"params": head, "lr_scale": 1.0}]
    else:
        groups = [{"params": list(model.parameters()), "lr_scale": 1.0}]
    kept_still = []
    if args.grow_only:
        if not hasattr(model, "added") or teacher is not None:
            ap.error("--grow-only trains what a deeper reader adds (--arch dual-deep, no --teacher)")
        trained, kept_still = grow_only(model)
        groups = [{"params": trained, "lr_scale": 1.0}]
    elif args.heads_only:
        if not hasattr(model, "seqhead") or args.seq_only:
            ap.error("--heads-only trains both heads of a dual reader")
        trained, kept_still = heads_only(model)
        groups = [{"params": trained, "lr_scale": 1.0}]
    opt = torch.optim.AdamW(groups, lr=args.lr, weight_decay=0.01)
    step, best = 0, -1.0
    if st is not None:
        step, best = resume(st, opt, model=model)
    average = None
    if args.ema:
        # the average starts at the start weights (or where the resumed run had it) and follows every step
        average = copy.deepcopy(model).eval()
        if st is not None and "ema" in st:
            average.load_state_dict(st["ema"])
    print("params", sum(p.numel() for p in model.parameters()), flush=True)

    heldout = synthetic_heldout()
    real = real_valid()
    render.LOOK_ALIKE, render.FRAME, render.EXTRA_FONTS = args.look_alike, args.frame, args.extra_fonts
    # a new seed per resume keeps the sample stream fresh while staying reproducible
    weights = {k: float(v) for k, v in (w.split("=") for w in args.real_weights.split(",") if w)}
    ds = ReaderStream(seed=args.seed * 100003 + step, real_fraction=args.real_fraction, real_weights=weights,
                       real_warp=args.real_warp, real_turn=args.real_turn,
                       synthetic_turn=args.synthetic_turn, pseudo_labels=args.pseudo_labels,
                       detected_share=args.detected_share, detected_boxes=args.detector_boxes,
                       region_weights=region_weights,
                       style_options={"us": {"stacked": args.us_stacked, "serif_i": args.us_serif_i}},
                       **box_jitter(args.box_jitter))
    dl = torch.utils.data.DataLoader(ds, batch_size=args.fresh, num_workers=args.workers, persistent_workers=False)
    replay = Replay(args.replay, args.seed + step)
    t0 = time.time()
    tl = time.time()

    def resume_point(best):
        point = last_checkpoint(model, opt, step, best)
        if average is not None:
            point["ema"] = average.state_dict()
        return point

    run_loss = 0.0
    n = 0
    for x, y in dl:
        replay.add(x, y)
        if args.batch > args.fresh:
            rx, ry = replay.sample(args.batch - args.fresh)
            x, y = torch.cat([x, rx]), torch.cat([y, ry])
        frac = min(1.0, step / max(1, args.steps))
        warm = min(1.0, (step + 1) / 500)
        lr = args.lr * warm * (0.02 + 0.98 * 0.5 * (1 + torch.cos(torch.tensor(frac * 3.14159265)).item()))
        for g in opt.param_groups:
            g["lr"] = lr * g.get("lr_scale", 1.0)
        model.train()
        for m in kept_still:
            m.eval()
        xc = x.contiguous(memory_format=torch.channels_last)
        if hasattr(model, "seqhead"):
            if args.seq_only:
                logits, seq = None, model.sequence_logits(xc)
            elif teacher is not None:
                fb, logits, seq = model.map_and_both(xc)
            else:
                logits, seq = model.forward_both(xc)
            lp = torch.log_softmax(seq, -1).transpose(0, 1)                   # T,B,K
            lengths = (y > END).sum(1)
            ctc = F.ctc_loss(lp, y, torch.full((y.shape[0],), lp.shape[0], dtype=torch.long), lengths,
                             blank=0, zero_infinity=True)
        else:
            logits, ctc = model(xc), 0.0
        loss = args.seq_weight * ctc
        if teacher is not None:
            loss = loss + teacher_loss(teacher, xc, fb, logits, seq, args.hint, args.kd, args.teacher_views)
        if logits is not None:
            loss = loss + F.cross_entropy(logits.reshape(-1, logits.shape[-1]), y.reshape(-1), label_smoothing=args.label_smoothing)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        step += 1
        if average is not None:
            follow(average, model, args.ema)
        run_loss += loss.item()
        n += 1
        if step % 100 == 0:
            rate = n * args.batch / (time.time() - tl)
            print(f"step {step} loss {run_loss / n:.4f} lr {lr:.5f} {rate:.0f} samples/s", flush=True)
            log.write(json.dumps({"step": step, "loss": run_loss / n, "lr": lr, "rate": rate, "time": time.time()}) + "\n")
            log.flush()
            run_loss, n, tl = 0.0, 0, time.time()
        done = step >= args.steps or (time.time() - t0) > args.minutes * 60
        if step % 500 == 0 and step % args.eval_every != 0:
            save_checkpoint(resume_point(best), last)
        if step % args.eval_every == 0 or done:
            judged = model if average is None else average
            res = evaluate(judged, heldout, real, args.seq_only)
            best = record_eval(res, step, log, judged, opt, out, last, best, resume_point)
            # every checked state is kept (small), so either head of any step can be exported
            save_checkpoint({"model": judged.state_dict(), "step": step, "eval": res, "arch": getattr(model, "ARCH", None)},
                            os.path.join(out, f"step{step:06d}.pt"))
        if done:
            break


if __name__ == "__main__":
    main()
