#!/usr/bin/python3
"""Train the CPU-shaped detector (`DetectorCPU`) from the large detector (the teacher: gen 10's
weights in checkpoints/detector-d10.pt unless --teacher names another), on the same scenes as
train_detector.py. Resumable: state lives in <workdir>/detector/<run>/last.pt.

  /usr/bin/python3 tools/training/distill_detector.py --run c1 --steps 6000 --threads 2 --workers 1

The first `--hint-steps` steps only regress the student's stride-8/16/32 maps and the map its heads
read onto the teacher's (through 1 x 1 adapters that are not exported); after that the loss is the
ground-truth loss of train_detector.py plus the teacher's heat map, sizes and offsets, with the map
regression kept at a lower weight.

`--arch cpu-fine` trains `DetectorCPUFine` (heads at stride 4, for the 320 input; `--init` may name a
`DetectorCPU` checkpoint, whose tensors it all takes): the teacher's stride-8 outputs are brought up to
the student's cells (`teacher_at`).
"""
import argparse
import json
import os
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import WORK, Replay, ensure_dir, last_checkpoint, record_eval, resume, save_checkpoint, seed_all  # noqa: E402
from detector_data import DetectorStream  # noqa: E402
from export import load_ckpt  # noqa: E402
from models import DETECTORS, Detector  # noqa: E402
from onnx_init import load_shipped_detector  # noqa: E402
from train_detector import big_options, big_stream, detection_loss, evaluate, learning_rate, run_options  # noqa: E402

# the large detector (gen 10's weights); the shipped files now hold the CPU-shaped network itself
DEFAULT_TEACHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "checkpoints", "detector-d10.pt")


class Adapters(nn.Module):
    """1 x 1 maps from the student's feature widths to the teacher's (training only)."""

    def __init__(self, student_widths, teacher_widths):
        super().__init__()
        self.maps = nn.ModuleList(nn.Conv2d(s, t, 1) for s, t in zip(student_widths, teacher_widths))

    def forward(self, feats):
        return [m(f) for m, f in zip(self.maps, feats)]


def feature_loss(student, teacher):
    """Mean squared error per map, scaled by the teacher map's mean square so the maps weigh alike (a
    finer student map is averaged down to the teacher's cells first)."""
    total = 0.0
    for s, t in zip(student, teacher):
        if s.shape[-2:] != t.shape[-2:]:
            s = F.adaptive_avg_pool2d(s, t.shape[-2:])
        total = total + F.mse_loss(s, t) / t.pow(2).mean().clamp(min=1e-6)
    return total / len(student)


def teacher_loss(phm, pwh, poff, thm, twh, toff):
    """Soft heat-map cross entropy against the teacher's sigmoid, and its sizes and offsets where it
    sees a plate, normalised by the teacher's plate mass."""
    t = torch.sigmoid(thm)
    mass = t.sum().clamp(min=1.0)
    l_hm = F.binary_cross_entropy_with_logits(phm, t, reduction="sum") / mass
    w = (t > 0.3).float() * t
    wm = w.sum().clamp(min=1.0)
    l_wh = (F.smooth_l1_loss(pwh, twh, reduction="none", beta=0.1) * w).sum() / wm
    l_off = (F.l1_loss(torch.sigmoid(poff), torch.sigmoid(toff), reduction="none") * w).sum() / wm
    return l_hm, l_wh, l_off


def teacher_at(thm, twh, toff, factor, spread=0.6):
    """The teacher's stride-8 heat-map logits, log sizes and offset logits on cells `factor` times finer.
    Each coarse cell's score goes to the fine cell that holds the teacher's centre, and to the other fine
    cells of that coarse cell as much less as the targets' Gaussian (`spread` cells) gives; sizes are
    repeated, and each fine cell's offset is the teacher's centre measured from that cell (clamped to the
    cell; only the cells near a centre weigh in the loss)."""
    if factor == 1:
        return thm, twh, toff
    up = lambda t: F.interpolate(t, scale_factor=float(factor), mode="nearest")  # noqa: E731
    _, _, h, w = toff.shape
    sub = torch.arange(factor, dtype=toff.dtype)
    place = torch.cat([sub.repeat(w).reshape(1, 1, 1, w * factor).expand(1, 1, h * factor, w * factor),
                       sub.repeat(h).reshape(1, 1, h * factor, 1).expand(1, 1, h * factor, w * factor)], 1)
    centre = up(torch.sigmoid(toff)) * factor                      # the centre, from the coarse cell's corner
    held = centre.floor().clamp(max=factor - 1)                     # the fine cell that holds it
    fall = torch.exp(-((place - held) ** 2).sum(1, keepdim=True) / (2 * spread * spread))
    p = (torch.sigmoid(up(thm)) * fall).clamp(1e-6, 1 - 1e-6)
    off = (centre - place).clamp(1e-4, 1 - 1e-4)
    return torch.log(p / (1 - p)), up(twh), torch.log(off / (1 - off))


def feature_widths(model, size=64):
    with torch.no_grad():
        return [f.shape[1] for f in model.features(torch.zeros(1, 3, size, size))]


def main():
    ap = argparse.ArgumentParser()
    run_options(ap, "c1", 6000, 4, 3e-3, 2, 1, 1000, 0.25)
    ap.add_argument("--teacher", default=DEFAULT_TEACHER, help="the large detector to learn from: a checkpoint "
                    "(.pt) or a detector file (ONNX) of that network")
    ap.add_argument("--hint-steps", type=int, default=600, help="first steps with the map regression only")
    ap.add_argument("--kd", type=float, default=1.0, help="weight of the teacher's outputs")
    ap.add_argument("--feat", type=float, default=1.0, help="weight of the map regression after the hint steps")
    ap.add_argument("--level-kd", action="store_true", help="the teacher's outputs weigh on level scenes only, "
                    "not on the ones --turn turned (a teacher that never saw turned plates misses them)")
    ap.add_argument("--init", help="checkpoint whose student (and adapters, when it has them) a new run starts "
                    "from, with a fresh optimiser")
    ap.add_argument("--arch", choices=["cpu", "cpu-fine"], default="cpu", help="the student's network")
    ap.add_argument("--eval-size", type=int, default=640, help="input size of the periodic check")
    big_options(ap)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    out = ensure_dir(os.path.join(WORK, "detector", args.run))
    log = open(os.path.join(out, "log.jsonl"), "a")
    seed_all(args.seed)
    if args.teacher.endswith(".pt"):
        teacher = load_ckpt(Detector, args.teacher)[0]
    else:
        teacher = Detector()
        load_shipped_detector(teacher, args.teacher)
    teacher = teacher.eval().to(memory_format=torch.channels_last)
    for p in teacher.parameters():
        p.requires_grad_(False)
    model = DETECTORS[args.arch]().to(memory_format=torch.channels_last)
    factor = Detector.STRIDE // model.STRIDE
    adapters = Adapters(feature_widths(model), feature_widths(teacher)).to(memory_format=torch.channels_last)
    params = list(model.parameters()) + list(adapters.parameters())
    opt = torch.optim.AdamW(params, lr=args.lr, weight_decay=1e-4)
    step, best = 0, -1.0
    last = os.path.join(out, "last.pt")
    if os.path.exists(last):
        step, best = resume(torch.load(last), opt, model=model, adapters=adapters)
    elif args.init:
        st = torch.load(args.init, map_location="cpu")
        # a finer network takes every tensor of the coarse one; its own new layers keep their start
        missing, unexpected = model.load_state_dict(st["model"], strict=st.get("arch") == getattr(model, "ARCH", None))
        if unexpected:
            raise SystemExit(f"--init {args.init}: tensors this network lacks: {unexpected}")
        if missing:
            print("new layers:", sorted({k.split(".")[0] for k in missing}), flush=True)
        if "adapters" in st:
            adapters.load_state_dict(st["adapters"])
        print("started from", args.init, flush=True)
    print("params", sum(p.numel() for p in model.parameters()), "teacher", sum(p.numel() for p in teacher.parameters()), flush=True)
    ds = DetectorStream(seed=args.seed * 100003 + step, zoom=args.zoom, stride=model.STRIDE, turn=args.turn,
                        mark_turned=args.level_kd)
    dl = torch.utils.data.DataLoader(ds, batch_size=args.fresh, num_workers=args.workers)
    replay = Replay(args.replay, args.seed + step)
    big, big_replay = big_stream(args, step, model.STRIDE, mark_turned=args.level_kd)
    scenes = iter(dl)
    t0 = tl = time.time()
    agg = np.zeros(4)
    n = 0

    def save():
        st = last_checkpoint(model, opt, step, best)
        st["adapters"] = adapters.state_dict()
        save_checkpoint(st, last)

    while True:
        # every --big-every-th step takes 640x640 scenes (and their own memory) instead of 320x320 ones
        if big is not None and (step + 1) % args.big_every == 0:
            batch, memory, size = next(big), big_replay, args.big_batch
        else:
            batch, memory, size = next(scenes), replay, args.batch
        # the teacher sees each scene once: its outputs are kept with the scene in the replay memory,
        # and its maps are regressed on the new scenes of the batch only
        xf = batch[0].contiguous(memory_format=torch.channels_last)
        with torch.no_grad():
            tfeats = teacher.features(xf)
            t8 = tfeats[-1]
            tout = torch.cat([teacher.hm(t8), teacher.wh(t8), teacher.off(t8)], 1).contiguous()
        batch = list(batch) + [tout]
        memory.add(*batch)
        if size > xf.shape[0]:
            batch = [torch.cat([a, b]) for a, b in zip(batch, memory.sample(size - xf.shape[0]))]
        x, hm, wh, off, reg, m = batch[:6]
        tout = batch[-1]
        # the scenes the teacher's outputs weigh on: all of them, or with --level-kd the level ones (none
        # level in a batch: no teacher loss)
        taught = (batch[6][:, 0] < 0.5).nonzero()[:, 0] if args.level_kd else slice(None)
        thm, twh, toff = teacher_at(tout[:, 0:1], tout[:, 1:3], tout[:, 3:5], factor)
        x = x.contiguous(memory_format=torch.channels_last)
        lr = learning_rate(args.lr, step, args.steps, 200)
        for g in opt.param_groups:
            g["lr"] = lr
        model.train()
        sfeats = model.features(x)
        nf = xf.shape[0]
        l_feat = feature_loss(adapters([f[:nf] for f in sfeats]), tfeats)
        if step < args.hint_steps:
            loss = l_feat
            l_gt = l_kd = torch.zeros(())
        else:
            y8 = sfeats[-1]
            phm, pwh, poff = model.hm(y8), model.wh(y8), model.off(y8)
            l_gt = sum(detection_loss(phm, pwh, poff, hm, wh, off, reg, m))
            l_kd = sum(teacher_loss(*(t[taught] for t in (phm, pwh, poff, thm, twh, toff))))
            loss = l_gt + args.kd * l_kd + args.feat * l_feat
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 10.0)
        opt.step()
        step += 1
        agg += [loss.item(), l_gt.item(), l_kd.item(), l_feat.item()]
        n += 1
        if step % 50 == 0:
            rate = n * args.batch / (time.time() - tl)
            a = agg / n
            print(f"step {step} loss {a[0]:.4f} gt {a[1]:.4f} kd {a[2]:.4f} feat {a[3]:.4f} lr {lr:.5f} {rate:.1f} img/s", flush=True)
            log.write(json.dumps({"step": step, "loss": a[0], "gt": a[1], "kd": a[2], "feat": a[3], "lr": lr, "rate": rate,
                                  "time": time.time()}) + "\n")
            log.flush()
            agg[:] = 0
            n = 0
            tl = time.time()
        done = step >= args.steps or (time.time() - t0) > args.minutes * 60
        if step % 250 == 0 or done:
            save()
        if step >= args.hint_steps and (step % args.eval_every == 0 or done):
            res = evaluate(model, sizes=(args.eval_size,), limit=args.eval_limit)
            best = record_eval(res, step, log, model, opt, out, last, best)
            save()
        if done:
            break


if __name__ == "__main__":
    main()
