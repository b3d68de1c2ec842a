import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from shipped_models import install_shipped_models  # noqa: E402
BUILD_DIR = os.path.abspath(os.environ.get("TOLVANE_BUILD_DIR", os.path.join(REPO, "build")))
BIN = os.path.join(BUILD_DIR, "bin")
STAND_IN = os.path.join(REPO, "tests", "stand_ins", "fake_anpr_server.py")
DATA = os.path.join(REPO, "tests", "data", "manager")


def free_port():
    """A port free on 127.0.0.1 whose next port is free too (the upgrade's temporary server uses it)."""
    for _ in range(100):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port < 65000:
            with socket.socket() as second:
                try:
                    second.bind(("127.0.0.1", port + 1))
                    return port
                except OSError:
                    continue
    raise RuntimeError("no free port pair")


class Run:
    def __init__(self, completed, seconds):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr
        self.seconds = seconds

    def __repr__(self):
        return f"Run(status={self.status}, out={self.out!r}, err={self.err!r})"


# The host's ss, showing only the ports a test watches: servers that other programs on this machine run
# at the same time stay out of the listings, and out of reach of `stop --all`.
SS_FILTER = """#!/usr/bin/python3
import os, subprocess, sys
ports = set(os.environ.get("TEST_PORTS", "").split(","))
run = subprocess.run(["/usr/bin/ss", *sys.argv[1:]], capture_output=True, text=True)
lines = run.stdout.splitlines()
# TEST_SS_FIRST=<address>: the listeners at that address are listed before the others
first = os.environ.get("TEST_SS_FIRST")
def address(line):
    return next((f for f in line.split() if ":" in f and not f.startswith("(")), "")
if first and lines:
    lines[1:] = sorted(lines[1:], key=lambda line: address(line).rsplit(":", 1)[0].strip("[]") != first)
for number, line in enumerate(lines):
    if number == 0 or address(line).rsplit(":", 1)[-1] in ports:
        print(line)
sys.exit(run.returncode)
"""


class Machine:
    """One data root (TOLVANE_ANPR_HOME) with its own configured port, and the programs to drive it."""

    def __init__(self, root, tool, port):
        self.root = root
        self.tool = tool
        self.port = port
        self.home = os.path.join(root, "home")
        self.config_dir = os.path.join(self.home, "server")
        os.makedirs(self.config_dir, exist_ok=True)
        self.write_config(port)
        tools = os.path.join(root, "host-tools")
        os.makedirs(tools, exist_ok=True)
        with open(os.path.join(tools, "ss"), "w") as out:
            out.write(SS_FILTER)
        os.chmod(os.path.join(tools, "ss"), 0o755)
        self.watched = {port, port + 1}
        self.env = {"TOLVANE_ANPR_HOME": self.home, "PATH": tools + ":" + os.environ.get("PATH", "")}
        self.started = set()

    def watch(self, port):
        self.watched.add(port)

    def write_config(self, port, path=None):
        path = path or os.path.join(self.config_dir, "server_config.yaml")
        with open(path, "w") as out:
            out.write(f"server:\n  host: 127.0.0.1\n  port: {port}\n")
        return path

    def run(self, *args, env=None, timeout=300):
        environment = dict(os.environ)
        environment.pop("TOLVANE_ANPR_API_TOKEN", None)
        environment.update(self.env)
        environment["TEST_PORTS"] = ",".join(str(p) for p in sorted(self.watched))
        environment.update(env or {})
        begin = time.monotonic()
        completed = subprocess.run([self.tool, *args], env=environment, capture_output=True, text=True,
                                   timeout=timeout, cwd=self.root, errors="replace")
        result = Run(completed, time.monotonic() - begin)
        self.remember_pid()
        return result

    def popen(self, *args, env=None):
        environment = dict(os.environ)
        environment.pop("TOLVANE_ANPR_API_TOKEN", None)
        environment.update(self.env)
        environment["TEST_PORTS"] = ",".join(str(p) for p in sorted(self.watched))
        environment.update(env or {})
        return subprocess.Popen([self.tool, *args], env=environment, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, cwd=self.root)

    def pid_file(self):
        return os.path.join(self.config_dir, "server.pid")

    def read_pid(self):
        try:
            with open(self.pid_file()) as text:
                return int(text.read())
        except (OSError, ValueError):
            return None

    def remember_pid(self):
        pid = self.read_pid()
        if pid:
            self.started.add(pid)

    def log(self):
        with open(os.path.join(self.config_dir, "logs", "server.log"), errors="replace") as text:
            return text.read()

    def cleanup(self):
        for pid in self.started:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.fixture
def stand_in(tmp_path):
    """tl-anpr beside a stand-in tl-anpr-server that mimics the server's documented health answer."""
    tool = os.path.join(BIN, "tl-anpr")
    if not os.path.exists(tool):
        pytest.fail(f"{tool} is not built")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    shutil.copy2(tool, bin_dir / "tl-anpr")
    shutil.copy2(STAND_IN, bin_dir / "tl-anpr-server")
    machine = Machine(str(tmp_path), str(bin_dir / "tl-anpr"), free_port())
    machine.env["FAKE_ANPR_REQUESTS"] = str(tmp_path / "requests.jsonl")
    yield machine
    machine.cleanup()


def real_server_program():
    return os.environ.get("TOLVANE_TEST_SERVER_PROGRAM") or os.path.join(BIN, "tl-anpr-server")


@pytest.fixture(scope="session")
def model_cache(tmp_path_factory):
    """The shipped models installed once into a model cache that every real server's data root links to."""
    return os.path.join(install_shipped_models(tmp_path_factory, "model_root"), "models")


def real_machine(tmp_path, model_cache, port=None):
    program = real_server_program()
    if not os.path.exists(program):
        pytest.fail(f"{program} is not built")
    tool = os.path.join(BIN, "tl-anpr")
    if os.path.dirname(program) != BIN:
        bin_dir = os.path.join(str(tmp_path), "bin")
        os.makedirs(bin_dir, exist_ok=True)
        shutil.copy2(tool, os.path.join(bin_dir, "tl-anpr"))
        shutil.copy2(program, os.path.join(bin_dir, "tl-anpr-server"))
        tool = os.path.join(bin_dir, "tl-anpr")
    machine = Machine(str(tmp_path), tool, port or free_port())
    os.symlink(model_cache, os.path.join(machine.home, "models"))
    return machine


@pytest.fixture
def real(tmp_path, model_cache):
    """The real tl-anpr and tl-anpr-server on loopback, with the shipped models."""
    machine = real_machine(tmp_path, model_cache)
    yield machine
    machine.cleanup()


def wait_listening(host, port, seconds=5.0):
    """Returns once something accepts connections at host:port (or the time is up)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as probe:
            if probe.connect_ex((host, port)) == 0:
                return
        time.sleep(0.05)
