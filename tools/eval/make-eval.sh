#!/usr/bin/env bash
# `make eval`: scores the detector and reader through our pipeline on the valid splits of the shared
# datasets and on the synthetic held-out set, for every detector and reader choice.
#   make-eval.sh BUILD_DIR
# Environment: EVAL_DATASETS (default ../shared/datasets), EVAL_MODELS (default models/ of this
# repository when it holds manifest.json, else the model cache), EVAL_DETECTORS (default
# 640p_fp32,320p_fp32), EVAL_READERS (default fp32,int8), EVAL_SPLIT (default valid), EVAL_ARGS
# (more tl-anpr-eval options), EVAL_SYNTHETIC=0 to leave the synthetic set out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
datasets="${EVAL_DATASETS:-$repo/../shared/datasets}"
tool="$build/bin/tl-anpr-eval"
out="$build/eval"
mkdir -p "$out"

if [ ! -d "$datasets" ]; then
  echo "make eval: no datasets at $datasets (set EVAL_DATASETS)" >&2
  exit 1
fi

args=(--split "${EVAL_SPLIT:-valid}" --detector "${EVAL_DETECTORS:-640p_fp32,320p_fp32}"
      --reader "${EVAL_READERS:-fp32,int8}" --json "$out/figures.json")
models="${EVAL_MODELS:-}"
if [ -z "$models" ] && [ -f "$repo/models/manifest.json" ]; then models="$repo/models"; fi
if [ -n "$models" ]; then
  args+=(--models "$models")
else
  echo "make eval: no models/manifest.json in the repository; using the model cache" >&2
fi

paths=("$datasets")
if [ "${EVAL_SYNTHETIC:-1}" != "0" ]; then
  synthetic="$out/synthetic-heldout"
  # Drawn again whenever the renderer or this generator changed since the set was made.
  stale=1
  if [ -f "$synthetic/labels.jsonl" ] && [ -z "$(find "$repo/tools/training" "$here/make_synthetic_set.py" \
      -name '*.py' -newer "$synthetic/labels.jsonl" -print -quit)" ]; then
    stale=0
  fi
  if [ "$stale" = 1 ]; then
    if /usr/bin/python3 -c "import torch, PIL, numpy" 2>/dev/null; then
      TOLVANE_DATASETS="$datasets" /usr/bin/python3 "$here/make_synthetic_set.py" --force "$synthetic"
    else
      echo "make eval: python3-torch missing; synthetic held-out set left out" >&2
    fi
  fi
  if [ -f "$synthetic/labels.jsonl" ]; then paths+=("$synthetic"); fi
fi

# shellcheck disable=SC2086
exec "$tool" "${args[@]}" ${EVAL_ARGS:-} "${paths[@]}"
