#!/usr/bin/env bash
# Throughput of `tl-anpr read` over a folder of 100 real photos, at both detector sizes.
# Usage: bench/bench_cli.sh [build dir]   (the shipped models must be installed: make demo does it)
# Prints images per second, whole runs included (start-up, one model load, decoding, drawing off),
# and the time of a one-image run: about what building the detector and reader for every image
# (instead of once per run) would add to each image.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
tl="$build/bin/tl-anpr"
datasets="$here/../shared/datasets"
[ -x "$tl" ] || { echo "bench_cli: $tl is not built" >&2; exit 1; }
[ -d "$datasets" ] || { echo "bench_cli: $datasets not found" >&2; exit 1; }
bash "$here/scripts/install-models.sh" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
# 60 web photos (up to 600 px) and 40 dash-cam frames (1280x720), linked, not copied.
ls "$datasets/car_plate_detection/images" | sort | head -60 |
  while read -r name; do ln -s "$datasets/car_plate_detection/images/$name" "$work/images/web_$name"; done
ls "$datasets/romanian_dashcam/images" | sort | head -40 |
  while read -r name; do ln -s "$datasets/romanian_dashcam/images/$name" "$work/images/cam_$name"; done
count=$(ls "$work/images" | wc -l)

echo "tl-anpr read over $count images ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
for model in 320p_fp32 640p_fp32; do
  start=$(date +%s.%N)
  "$tl" read "$work/images" --detector-model "$model" --json "$work/$model.json" > "$work/$model.log"
  end=$(date +%s.%N)
  plates=$(tail -n 1 "$work/$model.log")
  /usr/bin/python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); print(f'{sys.argv[3]:>10}: {int(sys.argv[4])/s:6.1f} images/s ({s:.1f} s; {sys.argv[5]})')" \
    "$start" "$end" "$model" "$count" "$plates"
done

one="$(ls "$work/images" | head -1)"
for model in 320p_fp32 640p_fp32; do
  start=$(date +%s.%N)
  "$tl" read "$work/images/$one" --detector-model "$model" > /dev/null
  end=$(date +%s.%N)
  /usr/bin/python3 -c "import sys; print(f'{sys.argv[3]:>10}: one-image run {float(sys.argv[2])-float(sys.argv[1]):.2f} s')" "$start" "$end" "$model"
done
