#!/usr/bin/env bash
# Throughput of the HTTP layer with wrk on loopback: a small JSON route and a 200 KB multipart upload,
# with 1 and 4 I/O threads; then the memory an idle server-sent-events client costs the server.
# Usage: bench/bench_http.sh [build dir, default build] [seconds per run, default 5]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-5}"
app="$build/tests/tl-http-test-app"
command -v wrk >/dev/null || { echo "wrk is needed (scripts/install-system-packages.sh installs it)" >&2; exit 1; }
[ -x "$app" ] || { echo "build the test application first (make build)" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_app() {
  "$app" --port 0 --workers 4 "$@" > "$work/app.out" 2> "$work/app.err" &
  pid=$!
  for _ in $(seq 1 100); do
    port="$(sed -n 's/^listening on //p' "$work/app.out")"
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "test application did not start" >&2
  exit 1
}

stop_app() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}

cat > "$work/upload.lua" <<'LUA'
local payload = string.rep("x", 200 * 1024)
wrk.method = "POST"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=BenchBoundary"
wrk.body = "--BenchBoundary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"car.jpg\"\r\n" ..
  "Content-Type: image/jpeg\r\n\r\n" .. payload .. "\r\n--BenchBoundary\r\n" ..
  "Content-Disposition: form-data; name=\"region\"\r\n\r\nkorea\r\n--BenchBoundary--\r\n"
LUA

rate() { sed -n 's/^Requests\/sec: *//p' "$1"; }
latency() { awk '/^    Latency/ {print $2}' "$1"; }

printf "%-34s %12s %12s %12s\n" "route" "io threads" "requests/s" "avg latency"
for threads in 1 4; do
  start_app --io-threads "$threads"
  wrk -t2 -c32 -d"${seconds}s" "http://127.0.0.1:$port/api/items/1?pretty=false" > "$work/json.txt"
  printf "%-34s %12s %12s %12s\n" "GET small JSON (pretty=false)" "$threads" "$(rate "$work/json.txt")" "$(latency "$work/json.txt")"
  wrk -t2 -c32 -d"${seconds}s" "http://127.0.0.1:$port/api/items/1" > "$work/pretty.txt"
  printf "%-34s %12s %12s %12s\n" "GET small JSON (re-indented)" "$threads" "$(rate "$work/pretty.txt")" "$(latency "$work/pretty.txt")"
  wrk -t2 -c16 -d"${seconds}s" -s "$work/upload.lua" "http://127.0.0.1:$port/api/upload?pretty=false" > "$work/upload.txt"
  printf "%-34s %12s %12s %12s\n" "POST 200 KB multipart upload" "$threads" "$(rate "$work/upload.txt")" "$(latency "$work/upload.txt")"
  if grep -q "Non-2xx" "$work/json.txt" "$work/upload.txt"; then echo "warning: some replies were not 2xx" >&2; fi
  stop_app
done

# Memory per idle live-events client: resident set before and after opening the streams.
clients=500
start_app --io-threads 1
/usr/bin/python3 - "$port" "$pid" "$clients" <<'PY'
import socket, sys, time
port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def open_stream():
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    data = b""
    while b"event: connected" not in data:
        data += sock.recv(4096)
    return sock

# Warm up allocator pools with a few streams, then measure the increment.
warm = [open_stream() for _ in range(20)]
time.sleep(0.3)
before = rss_kib()
streams = [open_stream() for _ in range(count)]
time.sleep(0.5)
after = rss_kib()
print(f"idle SSE clients: {count}, server RSS {before} KiB -> {after} KiB, "
      f"{(after - before) / count:.1f} KiB per client")
for sock in streams + warm:
    sock.close()
PY
stop_app
