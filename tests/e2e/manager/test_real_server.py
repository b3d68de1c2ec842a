"""The `tl-anpr server` commands against the real tl-anpr-server on loopback, with the shipped models."""
import json
import os
import re
import signal
import subprocess
import time
import urllib.request

import pytest

from conftest import REPO, alive, wait_listening

SAMPLES = os.path.join(REPO, "samples")
with open(os.path.join(REPO, "tests", "data", "cli", "sample_plates.json"), encoding="utf-8") as _handle:
    KNOWN_PLATES = json.load(_handle)


def health(port, path="/api/health"):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as reply:
        return json.loads(reply.read())


def test_main_road(real):
    port = real.port
    url = f"http://127.0.0.1:{port}"
    log = os.path.join(real.config_dir, "logs", "server.log")

    started = real.run("server", "start", "--daemon")
    assert started.status == 0, (started, real.log())
    pid = real.read_pid()
    assert re.fullmatch(rf"Starting server \(PID: {pid}\)\.\.\.\n  Loading models\.* done!(?: · MMC On)?\n  Dashboard: {url}\n"
                        rf"  API Docs:  {url}/docs\n  Logs:      {re.escape(log)}\n", started.out), started.out
    report = health(port)
    assert report["server_id"] == "tolvane-anpr" and report["models_loaded"] is True
    assert report["started_by"] == "sdk-cli"

    again = real.run("server", "start", "--daemon")
    assert (again.status, again.out) == (1, f"Server already running (PID: {pid})\nURL: {url}\n")

    status = real.run("server", "status")
    assert status.status == 0, status
    assert status.out.startswith(f"Server running (PID: {pid})\n  URL: {url}\n  Version:  0.1.0\n"
                                 "  Detector: ")
    assert re.search(r"^  Uptime:   \d+s$", status.out, re.M)
    assert "WARNING" not in status.out

    listing = real.run("server", "list")
    assert listing.status == 0
    lines = listing.out.split("\n")
    assert lines[1] == "  #   PID      Port    Version    Uptime    "
    assert re.fullmatch(rf"  1   {pid:<8} {port:<7} 0\.1\.0      \d+s +\* \(current\)", lines[2]), lines
    assert lines[3:] == ["", "1 ANPR server(s) running. * = matches current config.", ""]

    photo = os.path.join(SAMPLES, "car_ja62uar.jpg")
    detect = real.run("server", "detect", photo, "--port", str(port))
    assert detect.status == 0, detect
    assert re.fullmatch(r"  car_ja62uar\.jpg: 1 plate\(s\)  \[\d+\.\d\ds\]\n    JA62UAR \(\d+%\)\n", detect.out), detect.out

    region = real.run("server", "region", "korea", "--port", str(port))
    assert (region.status, region.out) == (0, "Region changed: univ \u2192 korea\n")

    remote = real.run("server", "health", "--port", str(port))
    assert remote.status == 0, remote
    assert remote.out.startswith("Status:    ok\nVersion:   0.1.0\nSDK:       0.1.0\n")

    token = real.run("server", "token")
    value = token.out.split("\n")[0].removeprefix("API token: ")
    assert token.out == (f"API token: {value}\nDashboard sign-in: {url}/login#t={value}\n"
                         "Scripts from other machines send it as:  Authorization: Bearer <token>\n")

    logs = real.run("server", "logs", "-n", "5")
    assert logs.status == 0 and len(logs.out.split("\n")) == 6
    assert f"Listening on http://127.0.0.1:{port}" in real.log()

    restarted = real.run("server", "restart")
    assert restarted.status == 0, restarted
    assert restarted.out.startswith(f"Server stopped (PID: {pid}, port {port})\nStarting server (PID: ")
    new = real.read_pid()
    assert new != pid and alive(new) and not alive(pid)

    stopped = real.run("server", "stop")
    assert (stopped.status, stopped.out) == (0, f"Server stopped (PID: {new}, port {port})\n")
    assert not alive(new) and not os.path.exists(real.pid_file())
    assert "[i] Server shutting down" in real.log()


def test_killed_server_then_status_cleans_up(real):
    assert real.run("server", "start", "--daemon").status == 0
    pid = real.read_pid()
    os.kill(pid, 9)
    time.sleep(0.5)
    status = real.run("server", "status")
    assert status.out.startswith("Server is not running\n")
    assert not os.path.exists(real.pid_file())


def test_server_that_cannot_start_is_reported_at_once(real):
    with open(os.path.join(real.config_dir, "server_config.yaml"), "a") as out:
        out.write("storage:\n  database: /proc/no-such-place/history.db\n")
    result = real.run("server", "start", "--daemon")
    log = os.path.join(real.config_dir, "logs", "server.log")
    assert result.status == 1, result
    assert result.out == f"Error: Server failed to start. Check logs:\n  {log}\n"
    assert "Application startup failed" in real.log()
    assert not os.path.exists(real.pid_file())


def test_foreign_listener_is_never_killed(real):
    listener = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(real.port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                                cwd=real.root)
    try:
        wait_listening("127.0.0.1", real.port)
        start = real.run("server", "start", "--daemon")
        assert (start.status, start.out) == (1, f"Error: Port {real.port} is already in use (PID {listener.pid}).\n")
        for args in (["stop"], ["stop", "--port", str(real.port), "--force"], ["stop", "--pid", str(listener.pid)]):
            assert real.run("server", *args).status == 1
        assert listener.poll() is None
    finally:
        listener.kill()
        listener.wait()


def test_two_concurrent_starts_leave_one_server(real):
    first = real.popen("server", "start", "--daemon")
    second = real.popen("server", "start", "--daemon")
    outputs = [process.communicate(timeout=300)[0] for process in (first, second)]
    real.remember_pid()
    assert sorted([first.returncode, second.returncode]) == [0, 1], outputs
    pid = real.read_pid()
    assert any(out == f"Server already running (PID: {pid})\nURL: http://127.0.0.1:{real.port}\n" for out in outputs)
    listing = real.run("server", "list")
    assert "\n1 ANPR server(s) running." in listing.out
    assert real.log().count("Listening on http://") == 1


@pytest.mark.parametrize("send", ["terminal", "process"])
def test_foreground_server_stops_with_ctrl_c(real, send):
    # Ctrl+C in a terminal signals the whole process group; a supervisor signals the tool's process alone
    environment = dict(os.environ, **real.env)
    process = subprocess.Popen([real.tool, "server", "start", "--threads", "2"], env=environment,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        for _ in range(300):
            try:
                if health(real.port)["models_loaded"]:
                    break
            except OSError:
                time.sleep(0.1)
        assert health(real.port)["threads"] == 2
        assert not os.path.exists(real.pid_file())
        if send == "terminal":
            os.killpg(process.pid, signal.SIGINT)
        else:
            os.kill(process.pid, signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 0, (out, err)
    assert out.startswith("=" * 60 + "\n  Tolvane ANPR Server\n")
    assert "  Threads:   2\n" in out
    assert "[i] Server shutting down" in out
