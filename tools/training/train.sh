#!/usr/bin/env bash
# Starts (or resumes) detector and reader training in the background (a new reader run uses the
# decoder network; a resumed run keeps the network of its checkpoint). Checkpoints, logs and
# process ids live under ${TOLVANE_TRAINING_DIR:-~/.cache/tolvane-anpr/training}/{reader,detector}/<run>/.
# Each run resumes from its last.pt; the cosine schedule runs over --steps, so raising the step
# count on a resume lengthens the schedule.
#
#   tools/training/train.sh [reader_run] [detector_run]      ("-" leaves that network out)
# Environment: READER_STEPS, DETECTOR_STEPS, THREADS (per process), WORKERS (per process).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="${TOLVANE_TRAINING_DIR:-$HOME/.cache/tolvane-anpr/training}"
rrun="${1:-r2}"
drun="${2:-d1}"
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

start "$work/reader/$rrun" "$here/train_reader.py" --run "$rrun" --steps "${READER_STEPS:-60000}" --arch decoder \
  --batch 64 --fresh 24 --real-fraction 0.3 --eval-every 1000 --threads "$threads" --workers "$workers"
start "$work/detector/$drun" "$here/train_detector.py" --run "$drun" --steps "${DETECTOR_STEPS:-40000}" \
  --batch 16 --fresh 6 --eval-every 400 --threads "$threads" --workers "$workers"
