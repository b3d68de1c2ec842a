"""The real tl-anpr-server on loopback: each server gets a fresh data root whose model cache points at
the shipped models, its own configuration file and a free port."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("TOLVANE_BUILD_DIR", os.path.join(REPO, "build")))
SERVER = os.path.join(BUILD_DIR, "bin", "tl-anpr-server")
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from shipped_models import install_shipped_models  # noqa: E402
SAMPLES = os.path.join(REPO, "samples")
with open(os.path.join(REPO, "tests", "data", "cli", "sample_plates.json"), encoding="utf-8") as _handle:
    KNOWN_PLATES = json.load(_handle)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=60):
    """(status, headers, body bytes) of one request; HTTP errors are answers too."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as reply:
            return reply.status, dict(reply.headers), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def request_json(port, method, path, body=None, headers=None, timeout=60):
    status, _, data = request(port, method, path, body, headers, timeout)
    return status, json.loads(data)


def multipart(files, fields=None):
    """(body, content type) of a multipart/form-data request: files are (name, filename, bytes)."""
    boundary = "tolvane-test-boundary"
    parts = []
    for name, value in (fields or {}).items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    for name, filename, data in files:
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename is not None else "")
        parts.append(f"--{boundary}\r\nContent-Disposition: {disposition}\r\nContent-Type: image/jpeg\r\n\r\n".encode()
                     + data + b"\r\n")
    return b"".join(parts) + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


class ServerProcess:
    def __init__(self, home, port, process, config_path):
        self.home = home
        self.port = port
        self.process = process
        self.config_path = config_path
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    @property
    def output(self):
        return "".join(self.lines)

    @property
    def database(self):
        return os.path.join(self.home, "server", "server_history.db")

    def logged(self, text, timeout=10):
        """True once `text` shows in the server's output (which reaches us through a pipe, a little later)."""
        deadline = time.time() + timeout
        while text not in self.output and time.time() < deadline:
            time.sleep(0.02)
        return text in self.output

    def wait_listening(self, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if "Listening on http://" in self.output:
                return
            if self.process.poll() is not None:
                self._reader.join(5)
                raise AssertionError(f"server exited with {self.process.returncode}:\n{self.output}")
            time.sleep(0.05)
        raise AssertionError("server did not start:\n" + self.output)

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        status = self.process.wait(timeout)
        self._reader.join(5)
        return status

    def get(self, path, **kwargs):
        return request_json(self.port, "GET", path, **kwargs)

    def post(self, path, body, headers=None, **kwargs):
        return request_json(self.port, "POST", path, body, headers, **kwargs)


@pytest.fixture(scope="session")
def model_cache(tmp_path_factory):
    return os.path.join(install_shipped_models(tmp_path_factory, "model_home"), "models")


def write_config(path, extra):
    """A YAML configuration: the sections of `extra` (nested dicts of scalars) in block form."""
    def emit(mapping, indent):
        lines = []
        for key, value in mapping.items():
            if isinstance(value, dict):
                lines.append(" " * indent + f"{key}:")
                lines.extend(emit(value, indent + 2))
            else:
                lines.append(" " * indent + f"{key}: {json.dumps(value)}")
        return lines
    path.write_text("\n".join(emit(extra, 0)) + "\n")


@pytest.fixture
def start_server(tmp_path, model_cache):
    """start_server(config=None, env=None, wait=True) -> ServerProcess; every server is stopped at the end."""
    started = []

    def start(config=None, env=None, wait=True, args=None, models=True):
        home = tmp_path / f"home{len(started)}"
        home.mkdir()
        if models:
            os.symlink(model_cache, home / "models")
        settings = {"mmc": {"enabled": False}, "health": {"enabled": False}}
        for section, values in (config or {}).items():
            settings.setdefault(section, {}).update(values)
        config_path = tmp_path / f"config{len(started)}.yaml"
        write_config(config_path, settings)
        port = free_port()
        environment = dict(os.environ, TOLVANE_ANPR_HOME=str(home), TZ="UTC")
        environment.pop("ANPR_PORT", None)
        environment.update(env or {})
        process = subprocess.Popen(
            [SERVER, "--host", "127.0.0.1", "--port", str(port), "--config", str(config_path), *(args or [])],
            env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
        server = ServerProcess(str(home), port, process, str(config_path))
        started.append(server)
        if wait:
            server.wait_listening()
        return server

    yield start
    for server in started:
        if server.process.poll() is None:
            server.process.kill()
            server.process.wait(10)


class ImageHost:
    """A loopback web server for the URL input: serves the sample photos, a 404, a redirect, an
    oversized body, and "/stall", which answers 404 only once `release` is set (`stalled` counts the
    requests waiting there)."""

    def __init__(self):
        import http.server

        samples = SAMPLES
        host = self
        self.release = threading.Event()
        self.stalled = 0
        self.lock = threading.Lock()
        self.paths = []  # the request targets of the photos asked for, as sent

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", "/car_dzvg49.jpg")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.path == "/stall":
                    with host.lock:
                        host.stalled += 1
                    host.release.wait(60)
                    self.send_error(404)
                    return
                if self.path == "/huge":
                    size = 40 << 20
                    self.send_response(200)
                    self.send_header("Content-Length", str(size))
                    self.end_headers()
                    try:
                        chunk = b"\0" * (1 << 20)
                        for _ in range(size >> 20):
                            self.wfile.write(chunk)
                    except OSError:
                        pass
                    return
                host.paths.append(self.path)
                path = os.path.join(samples, os.path.basename(self.path.split("?")[0]))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as handle:
                    data = handle.read()
                self.send_response(200)
                self.send_header("Content-Type", "image/jpeg")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


@pytest.fixture(scope="module")
def image_host():
    host = ImageHost()
    yield host
    host.server.shutdown()


@pytest.fixture(scope="module")
def shared_server(tmp_path_factory, model_cache, image_host):
    """One server shared by the tests of a module; its URL input may reach the loopback image host."""
    home = tmp_path_factory.mktemp("shared_home")
    os.symlink(model_cache, home / "models")
    config_path = home / "config.yaml"
    write_config(config_path, {"mmc": {"enabled": False}, "health": {"enabled": False},
                               "models": {"detector_model": "640p_fp32", "confidence": 0.25}})
    port = free_port()
    environment = dict(os.environ, TOLVANE_ANPR_HOME=str(home), TZ="UTC",
                       TOLVANE_URL_INPUT_LOOPBACK_PORT=str(image_host.port))
    process = subprocess.Popen([SERVER, "--host", "127.0.0.1", "--port", str(port), "--config", str(config_path)],
                               env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               errors="replace")
    server = ServerProcess(str(home), port, process, str(config_path))
    server.wait_listening()
    yield server
    server.stop()


def sample(name):
    with open(os.path.join(SAMPLES, name), "rb") as handle:
        return handle.read()
