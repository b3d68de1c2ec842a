#!/usr/bin/python3
"""Check exported model files with ONNX Runtime (through the small ort_run helper) against torch,
and time them with one thread and with all threads.

  /usr/bin/python3 tools/training/check_export.py --reader CKPT --detector CKPT [--detector-sizes 320,640] [--models models]
ONNX Runtime is looked up in $ORT_DIR (include/ and lib/), default ~/.cache/tolvane-anpr/onnxruntime-*.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import READER_H, READER_W, WORK, decode_ids, load_annotations, load_rgb  # noqa: E402
from export import detector_sizes, load_ckpt, reader_file_module  # noqa: E402
from models import SCORE_LIFT, Detector, Reader, decoding_sizes, detector_decoding  # noqa: E402
from reader_data import real_plates, to_tensor  # noqa: E402
from train_detector import detector_gamma, image_tensor  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def ort_binary():
    ort = os.environ.get("ORT_DIR") or sorted(glob.glob(os.path.expanduser("~/.cache/tolvane-anpr/onnxruntime-*")))[-1]
    exe = os.path.join(WORK, "ort_run")
    src = os.path.join(HERE, "ort_run.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.check_call(["g++", "-O2", "-std=c++20", "-I" + os.path.join(ort, "include"), src,
                               "-L" + os.path.join(ort, "lib"), "-lonnxruntime", "-Wl,-rpath," + os.path.join(ort, "lib"), "-o", exe])
    return exe


def run_ort(model_path, x, threads=1, repeats=0):
    exe = ort_binary()
    with tempfile.TemporaryDirectory() as d:
        xi, xo = os.path.join(d, "in.f32"), os.path.join(d, "out.f32")
        x.numpy().astype("<f4").tofile(xi)
        out = subprocess.check_output([exe, model_path, xi, xo, *map(str, x.shape), str(threads), str(repeats)], text=True)
        y = np.fromfile(xo, dtype="<f4")
    ms = None
    for line in out.splitlines():
        if line.startswith("ms_per_run"):
            ms = float(line.split()[1])
        if line.startswith("output"):
            shape = [int(v) for v in line.split("shape")[1].split()]
    return y.reshape(shape), ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reader")
    ap.add_argument("--detector")
    ap.add_argument("--detector-sizes", default="320,640", help="as given to export.py")
    ap.add_argument("--models", default=os.path.join(HERE, "..", "..", "models"))
    ap.add_argument("--repeats", type=int, default=50)
    ap.add_argument("--reader-head", choices=["auto", "seq", "slot", "both"], default="auto", help="as given to export.py")
    ap.add_argument("--accuracy", action="store_true", help="also score both reader files on the valid and held-out crops")
    args = ap.parse_args()
    res = {}
    if args.detector:
        model, _ = load_ckpt(Detector, args.detector)
        a = [r for r in load_annotations("romanian_dashcam", "valid") if r["plates"]][0]
        img = load_rgb(a["path"])
        sizes = detector_sizes(ap, args.detector_sizes)
        gammas = {s: detector_gamma(args.detector, model, s)["gamma"] for size in sizes for s in decoding_sizes(size)}
        for size in sizes:
            x = image_tensor(img, size)
            with torch.no_grad():
                ref = detector_decoding(model, size, gammas, lift=SCORE_LIFT).eval()(x).numpy()
            path = os.path.join(args.models, f"tolvane_anpr_d_v17_{size}p_fp32.dat")
            y, _ = run_ort(path, x)
            # rows of equal score may come in another order: pair each confident row with its nearest
            top = ref[0][ref[0, :, 4] > 0.05]
            diff = max([float(np.abs(y[0] - r).sum(axis=1).min()) for r in top] or [0.0])
            _, ms1 = run_ort(path, x, 1, args.repeats)
            _, msn = run_ort(path, x, os.cpu_count(), args.repeats)
            res[f"detector_{size}"] = {"shape": list(y.shape), "max_row_l1_diff_score_above_0.05": diff, "ms_1_thread": ms1, f"ms_{os.cpu_count()}_threads": msn}
    if args.reader:
        model, _ = load_ckpt(Reader, args.reader)
        model = reader_file_module(model, args.reader_head)
        plates = real_plates("valid")[:64]
        x = torch.stack([to_tensor(load_rgb(p).crop(tuple(int(v) for v in b))) for p, b, _ in plates])
        with torch.no_grad():
            ref = model(x).numpy()
        ref_txt = [decode_ids(r) for r in ref.argmax(-1).tolist()]
        for choice in ("fp32", "int8"):
            path = os.path.join(args.models, f"tolvane_anpr_r_v17_{choice}.dat")
            y, _ = run_ort(path, x)
            txt = [decode_ids(r) for r in y.argmax(-1).tolist()]
            _, ms1 = run_ort(path, x[:1], 1, args.repeats * 4)
            _, ms8 = run_ort(path, x[:8], os.cpu_count(), args.repeats)
            res[f"reader_{choice}"] = {"shape": list(y.shape), "max_abs_diff_logits": float(np.abs(y - ref).max()),
                                       "same_text_as_torch": sum(a == b for a, b in zip(txt, ref_txt)) / len(txt),
                                       "ms_per_crop_batch1_1_thread": ms1, f"ms_per_crop_batch8_{os.cpu_count()}_threads": ms8 / 8 if ms8 else None}
    if args.reader and args.accuracy:
        # exact plate accuracy of the exported files themselves, fp32 against int8
        from train_reader import real_valid, synthetic_heldout
        sets = {"real_valid_sure": real_valid()[:2]}
        sets.update({"synthetic_" + k: v for k, v in synthetic_heldout().items()})
        for choice in ("fp32", "int8"):
            path = os.path.join(args.models, f"tolvane_anpr_r_v17_{choice}.dat")
            acc = {}
            right = total = 0
            for name, (x, ts) in sets.items():
                y, _ = run_ort(path, x, os.cpu_count())
                txt = [decode_ids(r) for r in y.argmax(-1).tolist()]
                ok = sum(a == b for a, b in zip(txt, ts))
                acc[name] = ok / len(ts)
                right += ok
                total += len(ts)
            acc["all"] = right / total
            res[f"reader_{choice}_exact_ort"] = acc
    print(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
