"""A loopback HTTP peer for tests: answers each (method, path) from a script and records every
request (method, path with query, headers, raw body). Stands in for the cloud make/model/colour
service, the model hub and its mirror, the object store and the release host.

    host = ScriptedHost()            # listens on 127.0.0.1, a free port
    host.route("GET", "/a.bin", body=b"...", status=200, headers={...}, delay=0.0)
    host.url + "/a.bin"; host.requests[-1].body; host.close()
"""
import http.server
import socket
import threading
import time


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body


class ScriptedHost:
    def __init__(self, address="127.0.0.1"):
        self.routes = {}
        self.requests = []
        self._lock = threading.Lock()
        host = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with host._lock:
                    host.requests.append(Recorded(self.command, self.path, dict(self.headers.items()), body))
                    route = host.routes.get((self.command, self.path.split("?")[0]))
                if route is None:
                    route = {"status": 404, "body": b"<html>not here</html>", "headers": {}, "delay": 0.0}
                if callable(route):
                    route = route(self)
                time.sleep(route.get("delay", 0.0))
                payload = route.get("body", b"")
                if isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(route.get("status", 200))
                headers = dict(route.get("headers", {}))
                headers.setdefault("Content-Length", str(len(payload)))
                for name, value in headers.items():
                    self.send_header(name, value)
                self.end_headers()
                if "truncate" in route:
                    # A transfer cut off before its announced length: the peer hangs up.
                    self.wfile.write(payload[: route["truncate"]])
                    self.close_connection = True
                elif "drip" in route:
                    # A slow transfer: pieces of the body with a pause before each.
                    piece, pause = route["drip"]
                    try:
                        for start in range(0, len(payload), piece):
                            time.sleep(pause)
                            self.wfile.write(payload[start:start + piece])
                            self.wfile.flush()
                    except OSError:
                        self.close_connection = True
                else:
                    self.wfile.write(payload)

            do_GET = _serve
            do_POST = _serve
            do_PUT = _serve

        server_class = http.server.ThreadingHTTPServer
        if ":" in address:
            server_class = type("IPv6Server", (server_class,), {"address_family": socket.AF_INET6})
        self.server = server_class((address, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://%s:%d" % (f"[{address}]" if ":" in address else address, self.port)
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def route(self, method, path, body=b"", status=200, headers=None, delay=0.0, truncate=None, drip=None):
        entry = {"status": status, "body": body, "headers": headers or {}, "delay": delay}
        if truncate is not None:
            entry["truncate"] = truncate
        if drip is not None:
            entry["drip"] = drip  # (bytes per piece, seconds before each)
        with self._lock:
            self.routes[(method, path)] = entry

    def paths(self):
        with self._lock:
            return [r.path for r in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
