#!/usr/bin/python3
"""A loopback stand-in for tl-anpr-server: the launcher's arguments and the health answer, nothing more.

FAKE_ANPR_MODE: "ok" (ready at once), "slow:N" (models load after N seconds), "late:N" (listens only
after N seconds), "exit-after:N" (ends by itself after N seconds), "die" (exits at once), "die-after:N" (exits after N
seconds without ever listening), "ignore-term"
(shrugs SIGTERM off), "no-detail" (the detailed health report fails with 500). FAKE_ANPR_REQUESTS names
a file that receives one JSON line per request (method, path, headers), so tests can see what the tool
sent; FAKE_ANPR_DUMP_ENV=1 prints the environment the server was given.
"""
import argparse
import json
import os
import signal
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--port", type=int, default=8000)
parser.add_argument("--config")
args = parser.parse_args()

mode = os.environ.get("FAKE_ANPR_MODE", "ok")
started = time.time()
print(f"fake server pid {os.getpid()} on {args.host}:{args.port} config={args.config} "
      f"started_by={os.environ.get('TOLVANE_ANPR_STARTED_BY')!r} threads={os.environ.get('ANPR_THREADS')}",
      flush=True)
if os.environ.get("FAKE_ANPR_DUMP_ENV") == "1":
    print("ENV " + json.dumps(dict(os.environ)), flush=True)
    # every entry as given, a name given twice included (os.environ keeps one of them)
    with open("/proc/self/environ", "rb") as raw:
        entries = [e.decode(errors="replace") for e in raw.read().split(b"\0") if e.startswith(b"ANPR_THREADS=")]
    print("THREADS_ENTRIES " + json.dumps(entries), flush=True)
if mode == "die":
    print("fake server: cannot start", flush=True)
    sys.exit(3)
if mode == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
else:
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
load_after = float(mode.split(":")[1]) if mode.startswith("slow:") else 0.0
if mode.startswith("die-after:"):
    time.sleep(float(mode.split(":")[1]))
    print("fake server: gave up while loading", flush=True)
    sys.exit(4)
if mode.startswith("late:"):
    time.sleep(float(mode.split(":")[1]))
if mode.startswith("exit-after:"):
    signal.signal(signal.SIGALRM, lambda *_: os._exit(0))
    signal.alarm(int(mode.split(":")[1]))
state = {"region": "univ"}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def record(self, body=b""):
        path = os.environ.get("FAKE_ANPR_REQUESTS")
        if path:
            with open(path, "a") as out:
                out.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body.decode("latin-1")}) + "\n")

    def reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def do_GET(self):
        self.record()
        path = self.path.split("?")[0]
        if path == "/api/health":
            health = {"status": "ok", "server_id": "tolvane-anpr",
                      "version": os.environ.get("FAKE_ANPR_VERSION", "0.1.0"),
                      "uptime": round(time.time() - started, 2),
                      "models_loaded": time.time() - started >= load_after, "mmc_available": False}
            if "detailed=true" in self.path and mode == "no-detail":
                self.reply(500, {"detail": "Internal Server Error"})
                return
            if "detailed=true" in self.path:
                health.update({"sdk_version": "0.1.0", "detector_version": "640p_fp32", "ocr_version": "fp32",
                               "region": state["region"], "threads": 4, "requests_served": 0, "errors": 0,
                               "health_check": {"healthy": True, "memory_mb": 123.6}})
            self.reply(200, health)
        elif path == "/api/mmc/status":
            self.reply(200, {"available": False})
        elif path == "/api/region":
            self.reply(200, {"default_region": state["region"], "active_region": state["region"]})
        elif path == "/api/regions":
            self.reply(200, {"internal_groups": ["univ", "euplus", "korea"]})
        else:
            self.reply(404, {"detail": "Not Found"})

    def do_PUT(self):
        body = self.read_body()
        self.record(body)
        if self.path == "/api/region":
            previous = state["region"]
            state["region"] = {"korea": "korea", "kr": "korea"}.get(json.loads(body)["region"], "univ")
            self.reply(200, {"success": True, "previous_region": previous, "current_region": state["region"]})
        else:
            self.reply(404, {"detail": "Not Found"})

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        if self.path.startswith("/api/anpr") and b'filename="refused' in body:
            self.reply(413, {"detail": "File too large\x1b[2J\nnext line"})
        elif self.path.startswith("/api/anpr"):
            self.reply(200, {"success": True, "results": [{"plate_text": "FAKE123", "confidence": 96.6}],
                             "processing_sec": 0.123})
        else:
            self.reply(404, {"detail": "Not Found"})


ThreadingHTTPServer.allow_reuse_address = True
if ":" in args.host:
    ThreadingHTTPServer.address_family = socket.AF_INET6
server = ThreadingHTTPServer((args.host, args.port), Handler)
server.serve_forever()
