#!/usr/bin/env bash
# `make eval`: scores the detector and reader through our pipeline on the valid splits of the shared
# datasets and on the synthetic held-out set, for every detector and reader choice.
#   make-eval.sh BUILD_DIR
# Environment: EVAL_DATASETS (default ../shared/datasets), EVAL_MODELS (default models/ of this
# repository when it holds manifest.json, else the model cache), EVAL_DETECTORS (default
# 640p_fp32,320p_fp32), EVAL_READERS (default fp32,int8), EVAL_SPLIT (default valid), EVAL_ARGS
# (more tl-anpr-eval options), EVAL_SYNTHETIC=0 to leave the synthetic set out, EVAL_PERTURBED=1 to score
# the valid photos turned and scaled a little as well (make_perturbed_sets.py) and summarize those runs.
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
      --reader "${EVAL_READERS:-fp32,int8}")
models="${EVAL_MODELS:-}"
if [ -z "$models" ] && [ -f "$repo/models/manifest.json" ]; then models="$repo/models"; fi
if [ -n "$models" ]; then
  args+=(--models "$models")
else
  echo "make eval: no models/manifest.json in the repository; using the model cache" >&2
fi

# The Python the set writers need (the training code's: torch, Pillow, numpy).
have_training_python() { /usr/bin/python3 -c "import torch, PIL, numpy" 2>/dev/null; }
# stale MADE PATH...: MADE is missing, or a .py file among PATH... changed since it was made.
stale() {
  local made="$1"
  shift
  [ ! -e "$made" ] || [ -n "$(find "$@" -name '*.py' -newer "$made" -print -quit)" ]
}

paths=("$datasets")
if [ "${EVAL_SYNTHETIC:-1}" != "0" ]; then
  synthetic="$out/synthetic-heldout"
  # Drawn again whenever the renderer or this generator changed since the set was made.
  if stale "$synthetic/labels.jsonl" "$repo/tools/training" "$here/make_synthetic_set.py"; then
    if have_training_python; then
      TOLVANE_DATASETS="$datasets" /usr/bin/python3 "$here/make_synthetic_set.py" --force "$synthetic"
    else
      echo "make eval: python3-torch missing; synthetic held-out set left out" >&2
    fi
  fi
  if [ -f "$synthetic/labels.jsonl" ]; then paths+=("$synthetic"); fi
fi

# shellcheck disable=SC2086
"$tool" "${args[@]}" --json "$out/figures.json" ${EVAL_ARGS:-} "${paths[@]}"

if [ "${EVAL_PERTURBED:-0}" = "1" ]; then
  perturbed="$out/perturbed"
  # Written again whenever the code that frames them changed since they were made.
  if stale "$perturbed" "$here/make_perturbed_sets.py" "$repo/tools/training/tilt_check.py" \
      "$repo/tools/training/detector_data.py" "$repo/tools/training/common.py"; then
    if ! have_training_python; then
      echo "make eval: python3-torch missing; cannot write the perturbed photos" >&2
      exit 1
    fi
    TOLVANE_DATASETS="$datasets" /usr/bin/python3 "$here/make_perturbed_sets.py" --force "$perturbed"
  fi
  summary=()
  echo
  echo "== the valid photos turned and scaled a little (each run's tables in $out/perturbed-*.txt)"
  for set in "$perturbed"/*/; do
    name="$(basename "$set")"
    # shellcheck disable=SC2086
    if ! "$tool" "${args[@]}" --json "$out/perturbed-$name.json" ${EVAL_ARGS:-} "$set" > "$out/perturbed-$name.txt" 2>&1; then
      cat "$out/perturbed-$name.txt" >&2
      exit 1
    fi
    summary+=("$name=$out/perturbed-$name.json")
  done
  /usr/bin/python3 "$here/summarize_perturbed.py" "$out/figures.json" "${summary[@]}"
fi
