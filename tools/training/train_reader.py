#!/usr/bin/python3
"""Train the plate reader. Resumable: state lives in <workdir>/reader/<run>/last.pt.

  /usr/bin/python3 tools/training/train_reader.py --run r1 --steps 60000 --minutes 120
"""
import argparse
import json
import os
import random
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import render  # noqa: E402
from common import (END, WORK, Replay, decode_ids, ensure_dir, last_checkpoint, load_rgb, record_eval,
                    save_checkpoint, seed_all)  # noqa: E402
from models import READERS  # noqa: E402
from reader_data import Backgrounds, ReaderStream, real_plates, to_tensor  # noqa: E402

HELDOUT_SEED = 424242
HELDOUT_PER_REGION = 150


def synthetic_heldout(per_region=HELDOUT_PER_REGION):
    """Fixed synthetic test crops per region, drawn with a seed no training worker uses and
    backgrounds from the valid splits."""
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
    xs, ts = [], []
    cache = {}
    for path, box, text in real_plates("valid"):
        if path not in cache:
            cache[path] = load_rgb(path)
        xs.append(to_tensor(cache[path].crop(tuple(int(v) for v in box))))
        ts.append(text)
    return torch.stack(xs), ts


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


def evaluate(model, heldout, real):
    res = {}
    for region, (x, ts) in heldout.items():
        p, _ = predict_texts(model, x)
        res["syn_" + region] = sum(a == b for a, b in zip(p, ts)) / len(ts)
    x, ts = real
    p, c = predict_texts(model, x)
    res["real_exact"] = sum(a == b for a, b in zip(p, ts)) / len(ts)
    res["real_char"] = sum(char_accuracy(a, b) for a, b in zip(p, ts)) / len(ts)
    res["real_conf_mean"] = sum(c) / len(c)
    res["syn_mean"] = sum(v for k, v in res.items() if k.startswith("syn_")) / len(heldout)
    res["score"] = 0.5 * res["syn_mean"] + 0.5 * res["real_exact"]
    return res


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
    ap.add_argument("--eval-every", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--label-smoothing", type=float, default=0.0)
    ap.add_argument("--arch", choices=sorted(READERS), default="slot", help="network of a new run (a resume keeps its own)")
    ap.add_argument("--init", help="checkpoint of another reader run whose backbone a new run starts from")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    out = ensure_dir(os.path.join(WORK, "reader", args.run))
    log = open(os.path.join(out, "log.jsonl"), "a")
    seed_all(args.seed)
    last = os.path.join(out, "last.pt")
    st = torch.load(last) if os.path.exists(last) else None
    model = READERS[(st.get("arch") or "slot") if st else args.arch]()
    if st is None and args.init:
        if not hasattr(model, "take_backbone"):
            ap.error("--init needs --arch decoder")
        taken = model.take_backbone(torch.load(args.init, map_location="cpu")["model"])
        print("started from", args.init, "tensors", taken, flush=True)
    model = model.to(memory_format=torch.channels_last)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=0.01)
    step, best = 0, -1.0
    if st is not None:
        model.load_state_dict(st["model"])
        opt.load_state_dict(st["opt"])
        step, best = st["step"], st["best"]
        print("resumed at step", step, "best", best, flush=True)
    print("params", sum(p.numel() for p in model.parameters()), flush=True)

    heldout = synthetic_heldout()
    real = real_valid()
    # a new seed per resume keeps the sample stream fresh while staying reproducible
    ds = ReaderStream(seed=args.seed * 100003 + step, real_fraction=args.real_fraction)
    dl = torch.utils.data.DataLoader(ds, batch_size=args.fresh, num_workers=args.workers, persistent_workers=False)
    replay = Replay(args.replay, args.seed + step)
    t0 = time.time()
    tl = time.time()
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
            g["lr"] = lr
        model.train()
        logits = model(x.contiguous(memory_format=torch.channels_last))
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), y.reshape(-1), label_smoothing=args.label_smoothing)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        step += 1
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
            save_checkpoint(last_checkpoint(model, opt, step, best), last)
        if step % args.eval_every == 0 or done:
            res = evaluate(model, heldout, real)
            best = record_eval(res, step, log, model, opt, out, last, best)
        if done:
            break


if __name__ == "__main__":
    main()
