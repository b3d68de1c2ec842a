"""Shared definitions: reader vocabulary, region alphabets, dataset access, paths."""
import argparse
import json
import os
import random
import time

import numpy as np
from PIL import Image

DATASETS = os.environ.get("TOLVANE_DATASETS", os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "datasets"))
DATASETS = os.path.abspath(DATASETS)
# plate-like typefaces kept beside the datasets (each folder with its LICENSE and SOURCE.md)
SHARED_FONTS = os.path.abspath(os.environ.get("TOLVANE_FONTS", os.path.join(DATASETS, "..", "fonts")))
WORK = os.path.expanduser(os.environ.get("TOLVANE_TRAINING_DIR", "~/.cache/tolvane-anpr/training"))

# Reader geometry: crops are stretched to this size (height, width) with Pillow BILINEAR.
READER_H, READER_W = 48, 144
READER_T = 16          # output positions; the longest plate text is 11 characters
SPECIAL = ["<pad>", "<s>", "<unk>", "</s>"]  # 0-2 carry no character, 3 ends the text
END = 3

DIGITS = "0123456789"
LATIN = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
# Korean plates: the use letters of current plates plus the syllables of the province names
# printed on older and commercial two-row plates.
HANGUL_USE = "가나다라마거너더러머버서어저고노도로모보소오조구누두루무부수우주아바사자배하허호"
HANGUL_PROV = ["서울", "부산", "대구", "인천", "광주", "대전", "울산", "세종", "경기", "강원",
               "충북", "충남", "전북", "전남", "경북", "경남", "제주"]
HANGUL = "".join(dict.fromkeys(HANGUL_USE + "".join(HANGUL_PROV)))
CHINA_PROV = "京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼"
CHINA_EXTRA = "学警挂"
JAPAN_KANA = "あいうえかきくけこさすせそたちつてとなにぬねのはひふほまみむめもやゆよらりるれろわを"
JAPAN_AREAS = ["品川", "練馬", "足立", "横浜", "大阪", "名古屋", "神戸", "京都", "札幌", "福岡",
               "多摩", "湘南", "千葉", "埼玉", "仙台", "広島"]
JAPAN_KANJI = "".join(dict.fromkeys("".join(JAPAN_AREAS)))

CHARS = DIGITS + LATIN + HANGUL + "".join(dict.fromkeys(CHINA_PROV + CHINA_EXTRA + JAPAN_KANJI)) + JAPAN_KANA
CHARS = "".join(dict.fromkeys(CHARS))
VOCAB = SPECIAL + list(CHARS)
CHAR_INDEX = {c: i for i, c in enumerate(VOCAB) if i >= 4}


def indices(chars):
    return [END] + sorted(CHAR_INDEX[c] for c in dict.fromkeys(chars))


LATIN_ALNUM = DIGITS + LATIN
# Cyrillic plate letters that look Latin; labels write them in Latin.
CYRILLIC_AS_LATIN = "ABEKMHOPCTYX"

EU_CODES = ["ad", "al", "at", "ax", "ba", "be", "bg", "ch", "cy", "cz", "de", "dk", "es", "fi", "fr", "gr",
            "hr", "hu", "ie", "is", "it", "li", "lu", "mc", "me", "mk", "mt", "nl", "no", "pl", "pt", "ro",
            "rs", "se", "si", "sk", "sm"]
EXUSSR_CODES = ["am", "az", "by", "ee", "ge", "kg", "kz", "lt", "lv", "md", "ru", "su", "tj", "ua", "uz"]
# Thai, Persian and Arabic-only plates are left out: the vocabulary has no such script.
ASIA_CODES = ["ae", "bh", "id", "il", "kh", "la", "mn", "my", "ps", "qa", "sa", "sg", "tr", "vn"]


def national_mappings():
    latin = indices(LATIN_ALNUM)
    m = {}
    m["euplus"] = latin
    for c in EU_CODES:
        m["eu" + c] = latin
    for c in EXUSSR_CODES:
        m["exussr" + c] = indices(DIGITS + CYRILLIC_AS_LATIN) if c in ("ru", "by", "kz", "ua") else latin
    for c in ASIA_CODES:
        m["asia" + c] = indices(DIGITS) if c == "il" else latin
    m["africama"] = latin
    m["oceaniaau"] = latin
    m["oceanianz"] = latin
    for c in ["uk", "gg", "gi", "je"]:
        m["uk" + c] = latin
    m["na"] = latin
    for c in ["us", "ca", "mx"]:
        m["northamerica" + c] = latin
    m["southamericaar"] = latin
    m["southamericabr"] = latin
    m["korea"] = indices(DIGITS + HANGUL)
    m["china"] = indices(LATIN_ALNUM + CHINA_PROV + CHINA_EXTRA)
    m["chinahk"] = latin
    m["japan"] = indices(DIGITS + JAPAN_KANJI + JAPAN_KANA)
    return m


def reader_config():
    return {
        "vocab": VOCAB,
        "national_mappings": national_mappings(),
        "mean": [0.0, 0.0, 0.0],
        "std": [1.0, 1.0, 1.0],
        "input_size": [READER_H, READER_W],
        "max_seq_length": READER_T,
    }


def encode_text(text):
    """Class indices for a plate text, padded with the end class to READER_T."""
    ids = [CHAR_INDEX[c] for c in text]
    if len(ids) >= READER_T:
        raise ValueError("text too long: " + text)
    return ids + [END] * (READER_T - len(ids))


def decode_ids(ids):
    out = []
    for k in ids:
        if k == END:
            break
        if k > END:
            out.append(VOCAB[k])
    return "".join(out)


# ---------------------------------------------------------------- real photos
PLATE_SETS = ["romanian_dashcam", "car_plate_detection", "openimages_plates"]
ALL_SETS = PLATE_SETS + ["road_signs"]


def load_annotations(name, split=None):
    rows = []
    with open(os.path.join(DATASETS, name, "annotations.jsonl"), encoding="utf-8") as f:
        for line in f:
            a = json.loads(line)
            if split is None or a["split"] == split:
                a["path"] = os.path.join(DATASETS, name, a["image"])
                a["set"] = name
                rows.append(a)
    return rows


def load_rgb(path):
    with Image.open(path) as im:
        return im.convert("RGB")


def seed_all(seed):
    import torch
    random.seed(seed)
    np.random.seed(seed % (2 ** 32))
    torch.manual_seed(seed)


def ensure_dir(p):
    os.makedirs(p, exist_ok=True)
    return p


class Replay:
    """Keeps recent samples (as uint8 images plus their targets) so that training can take most of
    each batch from memory when sample generation is slower than the network."""

    def __init__(self, capacity, seed):
        import torch
        self.capacity = capacity
        self.items = []
        self.pos = 0
        self.gen = torch.Generator().manual_seed(seed)

    def add(self, x, *targets):
        import torch
        xb = (x * 255.0 + 0.5).clamp(0, 255).to(torch.uint8)
        for i in range(x.shape[0]):
            item = (xb[i].clone(),) + tuple(t[i].clone() for t in targets)
            if len(self.items) < self.capacity:
                self.items.append(item)
            else:
                self.items[self.pos] = item
                self.pos = (self.pos + 1) % self.capacity

    def sample(self, n):
        import torch
        idx = torch.randint(0, len(self.items), (n,), generator=self.gen).tolist()
        cols = list(zip(*[self.items[i] for i in idx]))
        x = torch.stack(cols[0]).float() / 255.0
        return (x,) + tuple(torch.stack(c) for c in cols[1:])


def save_checkpoint(obj, path):
    """torch.save through a temporary file, so a stopped run never leaves half a checkpoint; the file is
    the process's own, so runs that write one path at once (the shared held-out crops) do not collide."""
    import torch

    tmp = f"{path}.{os.getpid()}.tmp"
    torch.save(obj, tmp)
    os.replace(tmp, path)


def resume(st, opt, **networks):
    """Loads a resume point (`last_checkpoint`'s dict) into the optimiser and the networks, each named by
    its key in the checkpoint; returns (step, best)."""
    for key, network in networks.items():
        network.load_state_dict(st[key])
    opt.load_state_dict(st["opt"])
    print("resumed at step", st["step"], "best", st["best"], flush=True)
    return st["step"], st["best"]


def last_checkpoint(model, opt, step, best):
    return {"model": model.state_dict(), "opt": opt.state_dict(), "step": step, "best": best,
            "arch": getattr(model, "ARCH", None)}


def record_eval(res, step, log, model, opt, out, last, best, point=None):
    """Logs one evaluation of `model`, keeps best.pt when it scores higher, saves the resume point (`point(best)`
    when given, else `model` and `opt`); returns the best score."""
    res["step"] = step
    res["time"] = time.time()
    print("eval", json.dumps(res), flush=True)
    log.write(json.dumps({"eval": res}) + "\n")
    log.flush()
    if res["score"] > best:
        best = res["score"]
        save_checkpoint({"model": model.state_dict(), "step": step, "eval": res, "arch": getattr(model, "ARCH", None)},
                        os.path.join(out, "best.pt"))
    save_checkpoint(point(best) if point else last_checkpoint(model, opt, step, best), last)
    return best


def turn_option(text):
    """(share, degrees) from --turn and --real-turn: nothing turned (the default) or two numbers."""
    if not text:
        return (0.0, 0.0)
    try:
        share, degrees = (float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes SHARE,DEGREES; got {text!r}")
    if not 0 <= share <= 1 or not 0 <= degrees <= 45:
        raise argparse.ArgumentTypeError("SHARE from 0 to 1, DEGREES from 0 to 45")
    return (share, degrees)
