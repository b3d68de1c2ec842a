#!/usr/bin/env bash
# Detections per second of the real tl-anpr-server for POST /api/anpr with a 1280 x 720 dash-cam JPEG
# (the frame bench_pipeline uses) at 1, 2, 4 and 8 workers, with p50/p99 latency (wrk on loopback);
# the server's overhead over the bare pipeline (one worker, one client, against bench_pipeline's
# end_to_end); and the peak resident set of an idle and of a loaded server.
# Usage: bench/bench_server.sh [build dir, default build] [seconds per run, default 10]
# With PIN_CPUS=1 each server runs on as many CPUs as it has workers (taskset, CPUs 0..N-1; counts
# above the machine's CPUs are left out), so the rate at N workers over the rate at one is the
# scaling across cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-10}"
server="$build/bin/tl-anpr-server"
command -v wrk >/dev/null || { echo "wrk is needed (scripts/install-system-packages.sh installs it)" >&2; exit 1; }
[ -x "$server" ] || { echo "build tl-anpr-server first (make build)" >&2; exit 1; }

pipeline="$build/bench/bench_bench_pipeline"
[ -x "$pipeline" ] || { echo "build bench_pipeline first (make build)" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$root/scripts/install-models.sh" "$root/models" "$work/home" >/dev/null
# The bare pipeline first: it names the frame it measured (a dash-cam photo, else a synthetic frame),
# which the server then gets too.
TOLVANE_ANPR_HOME="$work/home" "$pipeline" --benchmark_filter='^end_to_end' --benchmark_format=json \
  2> "$work/pipeline.err" > "$work/pipeline.json"
image="$(sed -n 's/^image: \(synthetic \)\{0,1\}\([^ ]*\).*/\2/p' "$work/pipeline.err" | head -1)"
[ -f "$image" ] || { echo "bench_pipeline named no image" >&2; cat "$work/pipeline.err" >&2; exit 1; }
echo "image: $image"
printf 'mmc:\n  enabled: false\nhealth:\n  enabled: false\n' > "$work/config.yaml"

port=18777
start_server() {  # workers
  sed -i "/^server:/,\$d" "$work/config.yaml"
  printf 'server:\n  threads: %s\n' "$1" >> "$work/config.yaml"
  local pin=()
  if [ "${PIN_CPUS:-0}" = 1 ]; then
    pin=(taskset -c "0-$(($1 - 1))")
  fi
  TOLVANE_ANPR_HOME="$work/home" "${pin[@]}" "$server" --port "$port" --config "$work/config.yaml" > "$work/server.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    grep -q "^Listening on" "$work/server.out" && return 0
    sleep 0.1
  done
  echo "server did not start" >&2; cat "$work/server.out" >&2; exit 1
}
stop_server() { kill -TERM "$pid"; wait "$pid" || true; pid=""; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$pid/status"; }

cat > "$work/post.lua" <<LUA
local file = io.open("$image", "rb")
local payload = file:read("*a")
file:close()
wrk.method = "POST"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=BenchBoundary"
wrk.body = "--BenchBoundary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"frame.jpg\"\r\n" ..
  "Content-Type: image/jpeg\r\n\r\n" .. payload .. "\r\n--BenchBoundary--\r\n"
LUA

percentile() { awk -v p="$2" '$1 == p"%" {print $2}' "$1"; }
rate() { sed -n 's/^Requests\/sec: *//p' "$1"; }

printf "%-8s %-8s %14s %10s %10s %12s\n" "workers" "clients" "detections/s" "p50" "p99" "peak RSS MiB"
for workers in 1 2 4 8; do
  [ "${PIN_CPUS:-0}" = 1 ] && [ "$workers" -gt "$(nproc)" ] && continue
  start_server "$workers"
  [ "$workers" = 1 ] && idle="$(peak_kib)"
  clients=$((workers * 2))
  wrk -t1 -c"$clients" -d2s -s "$work/post.lua" "http://127.0.0.1:$port/api/anpr?store=false&pretty=false" >/dev/null
  wrk -t2 -c"$clients" -d"${seconds}s" --timeout 60s --latency -s "$work/post.lua" \
    "http://127.0.0.1:$port/api/anpr?store=false&pretty=false" > "$work/wrk.txt"
  grep -q "Non-2xx" "$work/wrk.txt" && echo "warning: some replies were not 2xx" >&2
  printf "%-8s %-8s %14s %10s %10s %12s\n" "$workers" "$clients" "$(rate "$work/wrk.txt")" \
    "$(percentile "$work/wrk.txt" 50)" "$(percentile "$work/wrk.txt" 99)" "$(( $(peak_kib) / 1024 ))"
  if [ "$workers" = 1 ]; then
    wrk -t1 -c1 -d"${seconds}s" --timeout 60s --latency -s "$work/post.lua" \
      "http://127.0.0.1:$port/api/anpr?store=false&pretty=false" > "$work/single.txt"
    single_p50="$(percentile "$work/single.txt" 50)"
    wrk -t1 -c1 -d"${seconds}s" --timeout 60s --latency -s "$work/post.lua" \
      "http://127.0.0.1:$port/api/anpr?pretty=true" > "$work/stored.txt"
    stored_p50="$(percentile "$work/stored.txt" 50)"
  fi
  stop_server
done
echo "idle server peak RSS: $(( idle / 1024 )) MiB (after loading the models)"
echo "one client, one worker: p50 ${single_p50} (store=false), ${stored_p50} (stored with images, pretty JSON)"

/usr/bin/python3 - "$work/pipeline.json" "$single_p50" <<'PY'
import json, re, sys
bench = json.load(open(sys.argv[1]))["benchmarks"][0]
bare_ms = bench["real_time"] if bench["time_unit"] == "ms" else bench["real_time"] / 1000
value, unit = re.match(r"([\d.]+)(\w+)", sys.argv[2]).groups()
served_ms = float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
print(f"bare pipeline (decode + recognise, bench_pipeline end_to_end): {bare_ms:.1f} ms; "
      f"served p50 {served_ms:.1f} ms; server overhead {100 * (served_ms - bare_ms) / bare_ms:+.1f} %")
PY
