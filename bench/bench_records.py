#!/usr/bin/env python3
"""Records and live events of the real tl-anpr-server on loopback:
- history page and search latency (p50/p99 over HTTP) with 100 000 stored detections, and the time and
  peak server memory of a full CSV export;
- live-event fan-out to 50 SSE clients: delay from the change request to each client's frame (p50/p99)
  and the server's resident memory per connected client.
Usage: /usr/bin/python3 bench/bench_records.py [build dir, default build] [detections, default 100000]"""
import json
import os
import random
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
SERVER = os.path.join(BUILD, "bin", "tl-anpr-server")
CLIENTS = 50


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as handle:
        for line in handle:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def get(port, path, method="GET", body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers={"Content-Type": "application/json"} if body else {})
    with urllib.request.urlopen(req, timeout=120) as reply:
        return reply.read()


def percentiles(samples):
    ordered = sorted(samples)
    return ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def timed(port, path, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        get(port, path)
        samples.append((time.perf_counter() - start) * 1000)
    p50, p99 = percentiles(samples)
    return f"p50 {p50:7.2f} ms  p99 {p99:7.2f} ms"


def main():
    work = tempfile.mkdtemp(prefix="tl-bench-records-")
    home = os.path.join(work, "home")
    os.makedirs(home)
    config = os.path.join(work, "config.yaml")
    with open(config, "w", encoding="utf-8") as handle:
        handle.write("mmc:\n  enabled: false\nhealth:\n  enabled: false\n")
    port = free_port()
    env = dict(os.environ, TOLVANE_ANPR_HOME=home, TZ="UTC")
    process = subprocess.Popen([SERVER, "--port", str(port), "--config", config], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for line in process.stdout:
            if line.startswith("Listening on"):
                break
        threading.Thread(target=lambda: [None for _ in process.stdout], daemon=True).start()
        database = os.path.join(home, "server", "server_history.db")
        rng = random.Random(7)
        letters = "ABCDEFGHJKLMNPRSTUVWXYZ"
        rows = []
        for i in range(COUNT):
            plate = "".join(rng.choice(letters) for _ in range(2)) + f"{rng.randrange(100):02d}" + \
                "".join(rng.choice(letters) for _ in range(3))
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() - (COUNT - i) * 30))
            rows.append((stamp, 1, json.dumps([plate]), json.dumps([round(rng.uniform(60, 99), 1)]),
                         json.dumps([[10, 20, 110, 50]]), 0.2, 0.1, 0.1, f"{i}_full.jpg", f"{i}_thumb.jpg", 1))
        with sqlite3.connect(database) as connection:
            connection.executemany(
                "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time,"
                " detector_time, ocr_time, image_path, thumbnail_path, success) VALUES (?,?,?,?,?,?,?,?,?,?,?)", rows)
        get(port, "/api/watchlist", "POST", json.dumps({"plate": "AB12CDE", "label": "bench"}).encode())
        print(f"detections stored: {COUNT}")
        print(f"GET /api/history?limit=100                 {timed(port, '/api/history?limit=100', 50)}")
        print(f"GET /api/history?limit=100&offset={COUNT // 2}     {timed(port, f'/api/history?limit=100&offset={COUNT // 2}', 20)}")
        print(f"GET /api/history/search?q=AB1&limit=100    {timed(port, '/api/history/search?q=AB1&limit=100', 20)}")
        print(f"GET /api/history/search?q=ZZZZZ (no match) {timed(port, '/api/history/search?q=ZZZZZ&limit=100', 10)}")
        print(f"GET /api/stats/chart                       {timed(port, '/api/stats/chart', 10)}")

        peak = [rss_kib(process.pid)]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(process.pid))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        before = rss_kib(process.pid)
        sampler.start()
        start = time.perf_counter()
        size = len(get(port, "/api/history/export/csv"))
        elapsed = time.perf_counter() - start
        done.set()
        sampler.join()
        print(f"CSV export of {COUNT} detections: {size / 1e6:.1f} MB in {elapsed:.2f} s; "
              f"server RSS {before / 1024:.0f} MiB before, peak {peak[0] / 1024:.0f} MiB during")

        # Live-event fan-out.
        idle = rss_kib(process.pid)
        sockets = []
        for _ in range(CLIENTS):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            sockets.append(s)
        for s in sockets:
            data = b""
            while b"event: connected" not in data:
                data += s.recv(4096)
        time.sleep(0.5)
        connected = rss_kib(process.pid)
        delays = []
        lock = threading.Lock()
        sent = {}

        def reader(s):
            buffer = b""
            s.settimeout(15)
            seen = 0
            while seen < 20:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                buffer += chunk
                while b"\n\n" in buffer:
                    frame, buffer = buffer.split(b"\n\n", 1)
                    text = frame.decode("utf-8", "replace")
                    if "bench-marker-" in text:
                        marker = text.split("bench-marker-")[1].split("'")[0]
                        now = time.perf_counter()
                        with lock:
                            if marker in sent:
                                delays.append((now - sent[marker]) * 1000)
                        seen += 1

        readers = [threading.Thread(target=reader, args=(s,)) for s in sockets]
        for thread in readers:
            thread.start()
        for i in range(20):
            with lock:
                sent[str(i)] = time.perf_counter()
            get(port, "/api/watchlist", "POST", json.dumps({"plate": f"bench-marker-{i}", "label": ""}).encode())
            time.sleep(0.05)
        for thread in readers:
            thread.join(20)
        for s in sockets:
            s.close()
        p50, p99 = percentiles(delays)
        print(f"SSE fan-out to {CLIENTS} clients: {len(delays)} frames, delay p50 {p50:.1f} ms p99 {p99:.1f} ms")
        print(f"server RSS per connected SSE client: {(connected - idle) / CLIENTS:.1f} KiB")
    finally:
        process.terminate()
        process.wait(30)
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
