"""Scripted loopback HTTP(S) server for the HTTP client tests (run with /usr/bin/python3).

Usage: http_test_server.py [CERT KEY]. Prints the port on the first line of stdout, then serves until killed.
"""
import json
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", reason=None, headers=()):
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        query = {k: v[-1] for k, v in parse_qs(url.query).items()}
        parts = url.path.strip("/").split("/")
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if parts[0] == "echo":
            self.reply(200, json.dumps({"method": self.command, "path": self.path, "body": body.decode("latin-1"),
                                        "headers": dict(self.headers.items())}).encode(),
                       headers=[("Content-Type", "application/json"), ("X-Twice", "a"), ("X-Twice", "b")])
        elif parts[0] == "status":
            self.reply(int(parts[1]), b"status body", reason=query.get("reason"))
        elif parts[0] == "redirect":
            left = int(parts[1])
            if left == 0:
                self.reply(200, b"arrived")
            else:
                self.reply(302, b"moving", headers=[("Location", f"/redirect/{left - 1}")])
        elif parts[0] == "redirect-to":
            self.reply(302, b"", headers=[("Location", query["url"])])
        elif parts[0] == "stall-headers":
            time.sleep(float(query.get("seconds", 3)))
            self.reply(200, b"late")
        elif parts[0] == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"12345")
            self.wfile.flush()
            time.sleep(float(query.get("seconds", 3)))
            self.wfile.write(b"67890")
        elif parts[0] == "trickle":
            # Slower overall than the read limit, yet never silent for long: no time-out may fire.
            count = int(query.get("count", 8))
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            for _ in range(count):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(float(query.get("gap", 0.3)))
        elif parts[0] == "big":
            size = int(query.get("size", 1 << 20))
            self.reply(200, bytes(i % 251 for i in range(size)))
        elif parts[0] == "short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"only part")
            self.wfile.flush()
            self.close_connection = True
        elif parts[0] == "hangup":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        else:
            self.reply(404, b"not here")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early (time-out and abort cases) are expected


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
