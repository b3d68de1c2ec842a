#!/usr/bin/python3
"""Summarizes `make eval`'s runs on the perturbed valid photos (make_perturbed_sets.py): for each detector
and reader, recall, exact reads on sure labels and the reader's exact reads on the labelled boxes, over
all photo sets, on the valid photos as they are and on each changed copy, and the mean over the changes.

  /usr/bin/python3 tools/eval/summarize_perturbed.py VALID.json CHANGE=CHANGE.json [CHANGE=CHANGE.json ...]
"""
import json
import sys


def pooled(figures):
    """{(detector, reader): (recall, exact, exact on the labelled box)} over the photo sets of one
    tl-anpr-eval JSON file."""
    out = {}
    for conf in figures["configurations"]:
        sets = [s for s in conf["sets"].values() if s.get("kind") == "photos"]
        plates = sum(s["plates"] for s in sets)
        sure = sum(s["sure_plates"] for s in sets)
        recall = sum(s["true_positives"] for s in sets) / plates if plates else None
        exact, box = (sum(s[k] * s["sure_plates"] for s in sets if s["sure_plates"]) / sure if sure else None
                      for k in ("exact", "exact_on_labelled_box"))
        out[(conf["detector"], conf["reader"])] = (recall, exact, box)
    return out


def cell(figures):
    return " / ".join("  -" if v is None else f"{100 * v:4.1f}" for v in figures)


def mean(rows):
    return tuple(None if any(r[i] is None for r in rows) else sum(r[i] for r in rows) / len(rows)
                 for i in range(3))


def main(argv):
    if len(argv) < 2 or any("=" not in a for a in argv[1:]):
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    with open(argv[0], encoding="utf-8") as f:
        valid = pooled(json.load(f))
    changes = {}
    for arg in argv[1:]:
        name, path = arg.split("=", 1)
        with open(path, encoding="utf-8") as f:
            changes[name] = pooled(json.load(f))
    names = list(changes)
    print("recall / exact on sure labels / exact on the labelled box (%), all photo sets")
    width = 18
    print("  ".join(["configuration".ljust(width), "valid".rjust(width)] + [n.rjust(width) for n in names]
                    + ["mean of changes".rjust(width)]))
    for key, figures in valid.items():
        row = [changes[n].get(key, (None,) * 3) for n in names]
        print("  ".join([f"{key[0]} + {key[1]}".ljust(width), cell(figures).rjust(width)]
                        + [cell(r).rjust(width) for r in row] + [cell(mean(row)).rjust(width)]))


if __name__ == "__main__":
    main(sys.argv[1:])
