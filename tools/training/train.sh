#!/usr/bin/env bash
# Starts (or resumes) detector and reader training in the background (a new reader run uses the
# dual network and starts from the committed reader weights in checkpoints/, so a new machine goes on
# where the last session stopped; a resumed run keeps the network of its checkpoint). Checkpoints, logs and
# process ids live under ${TOLVANE_TRAINING_DIR:-~/.cache/tolvane-anpr/training}/{reader,detector}/<run>/.
# Each run resumes from its last.pt; the cosine schedule runs over --steps, so raising the step
# count on a resume lengthens the schedule.
#
#   tools/training/train.sh [reader_run] [detector_run]      ("-" leaves that network out)
# Environment: READER_STEPS, DETECTOR_STEPS, THREADS (per process), WORKERS (per process),
# READER_INIT (weights a new reader run starts from), READER_ARGS (more train_reader.py options).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="${TOLVANE_TRAINING_DIR:-$HOME/.cache/tolvane-anpr/training}"
rrun="${1:-r4}"
drun="${2:--}"
threads="${THREADS:-3}"
workers="${WORKERS:-2}"
export OMP_WAIT_POLICY=PASSIVE

start() {
  local dir="$1"; shift
  if [ "$(basename "$dir")" = "-" ]; then return; fi
  mkdir -p "$dir"
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    echo "already running: $dir (pid $(cat "$dir/pid"))"
    return
  fi
  nohup /usr/bin/python3 "$@" >>"$dir/stdout.log" 2>&1 &
  echo $! >"$dir/pid"
  echo "started pid $! -> $dir/stdout.log"
}

# shellcheck disable=SC2086
start "$work/reader/$rrun" "$here/train_reader.py" --run "$rrun" --steps "${READER_STEPS:-20000}" --arch dual \
  --init "${READER_INIT:-$here/checkpoints/reader-r6.pt}" --lr 1e-3 --shared-lr-scale 0.3 \
  --batch 64 --fresh 16 --real-fraction 0.3 --eval-every 500 --threads "$threads" --workers "$workers" ${READER_ARGS:-}
start "$work/detector/$drun" "$here/train_detector.py" --run "$drun" --steps "${DETECTOR_STEPS:-40000}" \
  --batch 16 --fresh 6 --eval-every 400 --threads "$threads" --workers "$workers"
