#!/usr/bin/python3
"""A stand-in for llama.cpp's llama-server: answers /health and /v1/chat/completions.

Behaviour comes from the environment:
  FAKE_LLAMA_MODE     comma list: slow=<sec> (sleep before listening), exit=<code> (exit at once),
                      ignore_term (SIGTERM ignored, also by the grandchild), grandchild (start a
                      child process of its own), health503=<n> (first n health probes get 503),
                      garbage_health (answer the health route with a non-HTTP line),
                      health_reset=<n> (first n health probes: the connection is reset),
                      health_short (health answers 200 with a body shorter than announced)
  FAKE_LLAMA_ANSWERS  JSON list of "content" values returned in turn (default: one valid answer)
  FAKE_LLAMA_RECORD   folder: argv.json, env.json, grandchild.pid and requests.jsonl are written
"""
import http.server
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

DEFAULT_ANSWER = json.dumps({
    "make": "Toyota", "make_conf": 0.91, "model": "Corolla", "model_conf": 0.8, "color": "white",
    "color_conf": 0.95, "type": "sedan", "type_conf": 0.9, "plate": "AB123CD", "plate_conf": 0.875,
    "plate_nation": "IT", "plate_nation_conf": 0.7, "vehicle_side": "rear", "vehicle_side_conf": 0.99,
})


def main():
    if "--version" in sys.argv:
        print("version: 1 (fake llama-server)")
        return 0
    modes = {}
    for item in filter(None, os.environ.get("FAKE_LLAMA_MODE", "").split(",")):
        key, _, value = item.partition("=")
        modes[key] = value
    record = os.environ.get("FAKE_LLAMA_RECORD")
    if record:
        with open(os.path.join(record, "argv.json"), "w") as f:
            json.dump(sys.argv, f)
        with open(os.path.join(record, "env.json"), "w") as f:
            json.dump(dict(os.environ), f)
    if "ignore_term" in modes:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if "grandchild" in modes:
        child = subprocess.Popen([sys.executable, "-c", "import signal, time\n"
                                  "signal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)"])
        if record:
            with open(os.path.join(record, "grandchild.pid"), "w") as f:
                f.write(str(child.pid))
    if "exit" in modes:
        return int(modes["exit"])
    time.sleep(float(modes.get("slow", 0)))

    port = int(sys.argv[sys.argv.index("--port") + 1])
    host = sys.argv[sys.argv.index("--host") + 1] if "--host" in sys.argv else "127.0.0.1"
    answers = json.loads(os.environ.get("FAKE_LLAMA_ANSWERS", "null")) or [DEFAULT_ANSWER]
    state = {"health": int(modes.get("health503", 0)), "reset": int(modes.get("health_reset", 0)), "answer": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _reply(self, status, payload):
            data = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != "/health":
                return self._reply(404, {"error": "not found"})
            if "garbage_health" in modes:
                self.wfile.write(b"NOT-HTTP garbage\r\n\r\n")
                self.close_connection = True
                return
            if state["reset"] > 0:
                state["reset"] -= 1
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
                self.close_connection = True
                return
            if "health_short" in modes:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok")
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            if state["health"] > 0:
                state["health"] -= 1
                return self._reply(503, {"error": {"message": "Loading model"}})
            return self._reply(200, {"status": "ok"})

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if record:
                with open(os.path.join(record, "requests.jsonl"), "a") as f:
                    f.write(json.dumps({"path": self.path, "content_type": self.headers.get("Content-Type"),
                                        "body": body.decode()}) + "\n")
            if self.path != "/v1/chat/completions":
                return self._reply(404, {"error": "not found"})
            answer = answers[state["answer"] % len(answers)]
            state["answer"] += 1
            if answer == "__http_500__":
                return self._reply(500, {"error": "boom"})
            if answer == "__no_choices__":
                return self._reply(200, {"object": "chat.completion"})
            return self._reply(200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": answer}}]})

    server = http.server.ThreadingHTTPServer((host, port), Handler)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
