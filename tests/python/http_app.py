"""Starts the HTTP layer's test application on a free loopback port and talks raw HTTP to it."""
import http.client
import os
import signal
import socket
import subprocess
import time

BUILD_DIR = os.path.abspath(
    os.environ.get("TOLVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
APP = os.path.join(BUILD_DIR, "tests", "tl-http-test-app")


class HttpTestApp:
    def __init__(self, *args):
        self.proc = subprocess.Popen([APP, "--port", "0", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.port = None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("test app ended: " + self.proc.stderr.read())
            self.lines.append(line.rstrip("\n"))
            if line.startswith("listening on "):
                self.port = int(line.split()[-1])
                break

    def request(self, method, path, headers=None, body=None, host="default"):
        """Returns (status, [(name, value), ...], body bytes). headers: list of pairs (repeats kept)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host == "default":
            host = f"127.0.0.1:{self.port}"
        if host is not None:
            conn.putheader("Host", host)
        for name, value in headers or []:
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        data = response.read()
        result = (response.status, response.getheaders(), data)
        conn.close()
        return result

    def raw(self, payload, timeout=10):
        """Sends raw bytes; returns everything the server sends until it closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as sock:
            sock.sendall(payload)
            chunks = []
            while True:
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.lines.extend(out.splitlines())
        self.stderr = err
        return self.proc.returncode


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name.lower()]
    return values[-1] if values else None


def app_headers(headers):
    """The reply's headers without those the server itself manages (Date, Connection)."""
    return [(k.lower(), v) for k, v in headers if k.lower() not in ("date", "connection")]


def multipart(parts, boundary="XyZBoundary"):
    """parts: list of (name, filename or None, content bytes)."""
    out = b""
    for name, filename, content in parts:
        out += f"--{boundary}\r\n".encode()
        disposition = f'Content-Disposition: form-data; name="{name}"'
        if filename is not None:
            disposition += f'; filename="{filename}"'
        out += disposition.encode() + b"\r\n"
        if filename is not None:
            out += b"Content-Type: image/jpeg\r\n"
        out += b"\r\n" + content + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return [("Content-Type", f"multipart/form-data; boundary={boundary}")], out


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
