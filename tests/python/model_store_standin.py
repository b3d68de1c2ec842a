"""A loopback HTTPS stand-in of the model store, with a CA of its own made by the openssl command."""
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import threading
import time


def make_test_ca(folder):
    """CA certificate plus a server certificate for 127.0.0.1 signed by it; returns (ca, cert, key)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=tolvane test CA")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return tuple(os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))


def entry(data, gen=3):
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "gen": gen}


class ModelStore:
    """Serves /data/v17/manifest.json and /data/v17/g<gen>/<file>; `modes` bends single files."""

    def __init__(self, folder):
        self.ca, cert, key = make_test_ca(folder)
        self.files = {}      # name -> bytes
        self.modes = {}      # name -> "truncate" | "alter" | "403" | "404" | "redirect" | "redirect-http" | "slow"
        self.requests = []
        store = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send_body(self, status, body, headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                store.requests.append(self.path)
                path = self.path.split("?", 1)[0]
                if path == "/data/v17/manifest.json":
                    listing = {n: entry(d) for n, d in store.files.items()}
                    return self.send_body(200, json.dumps(listing).encode())
                if path.startswith("/moved/"):
                    return self.send_file(path[len("/moved/"):], "plain")
                if path.startswith("/data/v17/g3/"):
                    return self.send_file(path[len("/data/v17/g3/"):], store.modes.get(path[len("/data/v17/g3/"):], "plain"))
                self.send_body(404, b"no such file")

            def send_file(self, name, mode):
                data = store.files.get(name)
                if data is None or mode == "404":
                    return self.send_body(404, b"no such file")
                if mode == "403":
                    return self.send_body(403, b"expired")
                if mode == "truncate":
                    return self.send_body(200, data[:-1])
                if mode == "alter":
                    return self.send_body(200, bytes([data[0] ^ 1]) + data[1:])
                if mode == "redirect":
                    return self.send_body(302, b"", [("Location", f"HTTPS://127.0.0.1:{store.port}/moved/{name}?sig=1")])
                if mode == "redirect-http":
                    return self.send_body(302, b"", [("Location", f"http://127.0.0.1:{store.port}/moved/{name}")])
                if mode == "slow":
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data[: 1 << 20])
                    try:
                        for at in range(1 << 20, len(data), 16384):
                            self.wfile.write(data[at:at + 16384])
                            self.wfile.flush()
                            time.sleep(0.05)
                    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                        pass
                    return None
                return self.send_body(200, data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base(self):
        return f"https://127.0.0.1:{self.port}/data/v17/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
