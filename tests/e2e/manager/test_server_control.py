"""The `tl-anpr server` commands against a loopback stand-in of the server program: the process
manager's roads that the real server cannot easily be made to take (dying, hanging, late listening,
foreign listeners, other users' servers)."""
import json
import os
import re
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import STAND_IN, alive, free_port, wait_listening


def start(machine, *extra, env=None):
    return machine.run("server", "start", "--daemon", *extra, env=env)


def requests_sent(machine):
    path = machine.env["FAKE_ANPR_REQUESTS"]
    if not os.path.exists(path):
        return []
    with open(path) as lines:
        return [json.loads(line) for line in lines]


def test_daemon_start_status_list_stop(stand_in):
    started = start(stand_in)
    assert started.status == 0, started
    pid = stand_in.read_pid()
    log = os.path.join(stand_in.config_dir, "logs", "server.log")
    url = f"http://127.0.0.1:{stand_in.port}"
    assert started.out == (f"Starting server (PID: {pid})...\n  Loading models done!\n  Dashboard: {url}\n"
                           f"  API Docs:  {url}/docs\n  Logs:      {log}\n")
    with open(stand_in.pid_file()) as text:
        assert re.fullmatch(r"\d+", text.read())
    assert "started_by='sdk-cli'" in stand_in.log()

    status = stand_in.run("server", "status")
    assert status.status == 0, status
    assert status.out.startswith(f"Server running (PID: {pid})\n  URL: {url}\n  Version:  0.1.0\n")
    assert "  Region:   univ\n  Threads:  4\n" in status.out
    assert "  Health:   OK\n  Memory:   124 MB\n  MMC:      Unavailable\n" in status.out

    listing = stand_in.run("server", "list")
    assert listing.status == 0
    lines = listing.out.split("\n")
    assert lines[1] == "  #   PID      Port    Version    Uptime    "
    assert re.fullmatch(rf"  1   {pid:<8} {stand_in.port:<7} 0\.1\.0      \d+s +\* \(current\)", lines[2])
    assert lines[3:] == ["", "1 ANPR server(s) running. * = matches current config.", ""]

    stopped = stand_in.run("server", "stop")
    assert stopped.status == 0, stopped
    assert stopped.out == f"Server stopped (PID: {pid}, port {stand_in.port})\n"
    assert not alive(pid)
    assert not os.path.exists(stand_in.pid_file())
    assert stand_in.run("server", "stop").out == "Server is not running\n"
    assert stand_in.run("server", "stop").status == 1


def test_start_whose_pid_file_cannot_be_written_leaves_no_server(stand_in, tmp_path):
    # The configuration folder is full (the server's log lives elsewhere): the server that was
    # launched goes with the failed start instead of holding the port unseen.
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    os.makedirs(stand_in.config_dir, exist_ok=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", stand_in.config_dir]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        (tmp_path / "logs").mkdir()
        os.symlink(tmp_path / "logs", os.path.join(stand_in.config_dir, "logs"))
        filler = os.open(os.path.join(stand_in.config_dir, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(filler, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        started = start(stand_in, "--port", str(stand_in.port))
        assert started.status == 1 and "No space left on device" in started.out, started
        for _ in range(30):  # a server left behind would be listening within this time
            with socket.socket() as probe:
                assert probe.connect_ex(("127.0.0.1", stand_in.port)) != 0, "a server was left listening"
            time.sleep(0.1)
    finally:
        subprocess.run(["umount", "-l", stand_in.config_dir])


def test_second_start_is_refused_while_one_runs(stand_in):
    assert start(stand_in).status == 0
    pid = stand_in.read_pid()
    again = start(stand_in, "--port", str(stand_in.port + 1))
    assert again.status == 1
    assert again.out == f"Server already running (PID: {pid})\nURL: http://127.0.0.1:{stand_in.port + 1}\n"
    assert stand_in.read_pid() == pid


def test_child_that_dies_at_once(stand_in):
    result = start(stand_in, env={"FAKE_ANPR_MODE": "die"})
    log = os.path.join(stand_in.config_dir, "logs", "server.log")
    assert result.status == 1
    assert result.out == f"Error: Server failed to start. Check logs:\n  {log}\n"
    assert not os.path.exists(stand_in.pid_file())
    assert "fake server: cannot start" in stand_in.log()
    assert result.seconds < 15


def test_child_that_dies_while_loading_is_noticed_at_once(stand_in):
    # Our own child stays a zombie until it is reaped; it must count as dead at the next attempt, not
    # after the whole wait for models.
    result = start(stand_in, env={"FAKE_ANPR_MODE": "die-after:4"})
    pid = int(re.search(r"Starting server \(PID: (\d+)\)", result.out).group(1))
    log = os.path.join(stand_in.config_dir, "logs", "server.log")
    assert result.status == 1, result
    assert re.fullmatch(rf"Starting server \(PID: {pid}\)\.\.\.\n  Loading models\.*\n"
                        rf"Error: Server process died during startup\. Check logs:\n  {re.escape(log)}\n", result.out)
    assert not os.path.exists(stand_in.pid_file())
    assert result.seconds < 20


@pytest.fixture
def foreign_listener(stand_in):
    """A plain Python HTTP server in its own process holding the configured port."""
    process = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(stand_in.port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                               cwd=tempfile.gettempdir())
    wait_listening("127.0.0.1", stand_in.port)
    yield process
    process.kill()
    process.wait()


def test_foreign_listener_on_the_port_is_never_adopted_or_killed(stand_in, foreign_listener):
    pid = foreign_listener.pid
    port = stand_in.port
    refused = start(stand_in)
    assert refused.status == 1
    assert refused.out == f"Error: Port {port} is already in use (PID {pid}).\n"
    assert not os.path.exists(stand_in.pid_file())

    stop = stand_in.run("server", "stop")
    assert stop.status == 1
    assert stop.out == (f"Port {port} is in use by another application (PID {pid}).\n"
                        "Refusing to kill a non-ANPR process.\n"
                        f"(If you're sure, use: tl-anpr server stop --pid {pid} --force)\n")
    by_port = stand_in.run("server", "stop", "--port", str(port), "--force")
    assert by_port.status == 1
    assert by_port.out == (f"No ANPR server found on port {port}.\n"
                           f"(Port {port} is in use by another application \u2014 refusing to kill PID {pid})\n")
    by_pid = stand_in.run("server", "stop", "--pid", str(pid))
    assert by_pid.status == 1
    assert by_pid.out.startswith(f"PID {pid} is not an ANPR server \u2014 refusing to kill.\n")
    assert stand_in.run("server", "status").out.startswith("Server is not running\n")
    assert stand_in.run("server", "list").out == "\nNo ANPR servers running.\n"
    assert foreign_listener.poll() is None


def test_stale_pid_file_of_a_foreign_process_is_cleared_without_killing_it(stand_in, foreign_listener):
    with open(stand_in.pid_file(), "w") as out:
        out.write(str(foreign_listener.pid))
    stop = stand_in.run("server", "stop", env={"TEST_PORTS": ""})
    assert stop.out.startswith(f"Stale pid-file (PID {foreign_listener.pid} is not an ANPR server) \u2014 clearing it.\n")
    assert not os.path.exists(stand_in.pid_file())
    assert foreign_listener.poll() is None


def test_two_concurrent_starts_leave_one_server(stand_in):
    first = stand_in.popen("server", "start", "--daemon")
    second = stand_in.popen("server", "start", "--daemon")
    outputs = [first.communicate(timeout=120), second.communicate(timeout=120)]
    statuses = sorted([first.returncode, second.returncode])
    assert statuses == [0, 1], outputs
    stand_in.remember_pid()
    refused = [out for (out, _), process in zip(outputs, [first, second]) if process.returncode == 1][0]
    assert refused.startswith("Server already running (PID: ")
    listing = stand_in.run("server", "list")
    assert "\n1 ANPR server(s) running." in listing.out


def start_listening_late(machine, seconds):
    """A background start whose server listens only after `seconds`, once its PID file is written."""
    starting = machine.popen("server", "start", "--daemon", env={"FAKE_ANPR_MODE": f"late:{seconds}"})
    for _ in range(100):
        if os.path.exists(machine.pid_file()):
            break
        time.sleep(0.05)
    return starting


def test_status_during_another_start_keeps_that_start_s_pid_file(stand_in):
    starting = start_listening_late(stand_in, 5)
    status = stand_in.run("server", "status")
    assert status.out.startswith("Server is not running\n")
    assert os.path.exists(stand_in.pid_file())
    out, _ = starting.communicate(timeout=120)
    assert starting.returncode == 0, out
    assert "done!" in out


def test_killed_server_is_cleaned_up_by_status(stand_in):
    assert start(stand_in).status == 0
    pid = stand_in.read_pid()
    os.kill(pid, 9)
    time.sleep(0.3)
    status = stand_in.run("server", "status")
    assert status.out == ("Server is not running\n  Installed version: 0.1.0\n"
                          "  Start with: tl-anpr server start --daemon\n")
    assert not os.path.exists(stand_in.pid_file())


def test_stop_by_pid_refuses_dangerous_targets_even_with_force(stand_in):
    own_group_member = os.getpid()  # pytest shares the tool's process group
    for target in ("1", "-1", str(own_group_member)):
        result = stand_in.run("server", "stop", "--pid", target, "--force")
        assert result.status == 1, result
        assert result.out.startswith(f"Refusing to stop PID {target}: "), result
    assert stand_in.run("server", "stop", "--pid", "999999999").out == "No process found with PID 999999999.\n"


def test_restart_keeps_the_configuration_file(stand_in):
    other_port = free_port()
    stand_in.watch(other_port)
    other = stand_in.write_config(other_port, os.path.join(stand_in.root, "other.yaml"))
    assert start(stand_in, "--config", "other.yaml").status == 0
    first = stand_in.read_pid()
    restarted = stand_in.run("server", "restart")
    assert restarted.status == 0, restarted
    assert restarted.out.startswith(f"Server stopped (PID: {first}, port {other_port})\nStarting server (PID: ")
    second = stand_in.read_pid()
    assert second != first and alive(second) and not alive(first)
    assert f"on 127.0.0.1:{other_port} config={other}" in stand_in.log().split("\n")[-2]
    # once that server is stopped, a restart brings up the default configuration's server
    assert stand_in.run("server", "stop").status == 0
    restarted = stand_in.run("server", "restart")
    assert restarted.out.startswith("Server is not running\nStarting server (PID: "), restarted
    assert f"on 127.0.0.1:{stand_in.port} config=None" in stand_in.log().split("\n")[-2]


def test_status_keeps_the_pid_file_of_a_server_on_another_port(stand_in):
    other_port = free_port()
    stand_in.watch(other_port)
    stand_in.write_config(other_port, os.path.join(stand_in.root, "other.yaml"))
    assert start(stand_in, "--config", "other.yaml").status == 0
    pid = stand_in.read_pid()
    assert stand_in.run("server", "status").out.startswith("Server is not running\n")
    assert stand_in.read_pid() == pid
    stopped = stand_in.run("server", "stop")
    assert stopped.status == 0 and stopped.out.startswith(f"Server stopped (PID: {pid}, port {other_port})"), stopped


def test_status_sends_the_token_and_says_why_health_failed(stand_in):
    assert start(stand_in, env={"FAKE_ANPR_MODE": "no-detail"}).status == 0
    token = stand_in.run("server", "token").out.split("\n")[0].removeprefix("API token: ")
    status = stand_in.run("server", "status")
    assert status.status == 1
    assert status.out.endswith("  Could not read the server's health: Internal Server Error\n")
    detailed = [r for r in requests_sent(stand_in) if r["path"] == "/api/health?detailed=true"]
    assert detailed and detailed[-1]["headers"]["x-tl-anpr-token"] == token


def test_remote_commands_and_token(stand_in):
    assert start(stand_in).status == 0
    port = str(stand_in.port)
    token = stand_in.run("server", "token")
    image = os.path.join(stand_in.root, 'we"ird\nname.jpg')
    with open(image, "wb") as out:
        out.write(b"\xff\xd8 not really a jpeg")
    detect = stand_in.run("server", "detect", image, "--region", "kr", "--port", port)
    assert detect.status == 0, detect
    assert detect.out == '  we"ird\nname.jpg: 1 plate(s)  [0.12s]\n    FAKE123 (97%)\n'
    sent = [r for r in requests_sent(stand_in) if r["path"] == "/api/anpr"][-1]
    boundary = sent["headers"]["content-type"].split("boundary=")[1]
    assert re.fullmatch(r"----Boundary[0-9a-f]{32}", boundary)
    assert 'filename="we%22ird%0Aname.jpg"' in sent["body"]
    assert sent["headers"]["x-tl-anpr-token"] == token.out.split("\n")[0].removeprefix("API token: ")
    # a server that refuses an image was reached: the line says how it refused
    refused = os.path.join(stand_in.root, "refused.jpg")
    with open(refused, "wb") as out:
        out.write(b"\xff\xd8")
    answer = stand_in.run("server", "detect", refused, "--port", port)
    assert (answer.status, answer.out) == (1, "  refused.jpg: Error - HTTP 413 Request Entity Too Large \u2014 "
                                      "File too large\\x1b[2J\\x0anext line\n")
    answer = stand_in.run("server", "detect", refused, "--port", str(free_port()))
    assert answer.status == 1 and answer.out.startswith("  refused.jpg: Error - server not reachable ("), answer

    # a device or a pipe named like an image is refused, not read until memory runs out or waited on
    zero, pipe = os.path.join(stand_in.root, "zero.jpg"), os.path.join(stand_in.root, "pipe.jpg")
    os.symlink("/dev/zero", zero)
    os.mkfifo(pipe)
    answer = stand_in.run("server", "detect", zero, pipe, "--port", port, timeout=30)
    assert answer.status == 1
    assert answer.out.startswith(f"  zero.jpg: Error - Not an image file (a device, pipe or socket): '{zero}'\n"
                                 f"  pipe.jpg: Error - Not an image file (a device, pipe or socket): '{pipe}'\n")

    region = stand_in.run("server", "region", "korea", "--port", port)
    assert region.out == "Region changed: univ \u2192 korea\n"
    view = stand_in.run("server", "region", "--port", port)
    assert view.out == "Region:    korea\nAvailable: univ, euplus, korea, + 80 country codes\n"
    health = stand_in.run("server", "health", "--port", port)
    assert health.status == 0
    assert health.out.startswith("Status:    ok\nVersion:   0.1.0\n")
    assert "Healthy:   Yes\nMemory:    124 MB\nMMC:       Unavailable\n" in health.out

    lines = token.out.split("\n")
    value = lines[0].removeprefix("API token: ")
    assert len(value) >= 43
    assert lines[1] == f"Dashboard sign-in: http://127.0.0.1:{port}/login#t={value}"
    rotated = stand_in.run("server", "token", "--rotate").out.split("\n")
    assert rotated[0] != lines[0]
    assert rotated[3] == "New token written. Restart the server to use it: tl-anpr server restart"
    # an IPv6 address is written in brackets, so that the link opens
    with open(os.path.join(stand_in.config_dir, "server_config.yaml"), "w") as out:
        out.write(f'server:\n  host: "::1"\n  port: {port}\n')
    value = rotated[0].removeprefix("API token: ")
    assert stand_in.run("server", "token").out.split("\n")[1] == f"Dashboard sign-in: http://[::1]:{port}/login#t={value}"
    stand_in.write_config(stand_in.port)

    free = str(free_port())
    unreachable = stand_in.run("server", "health", "--port", free)
    assert unreachable.status == 1
    assert unreachable.out.startswith(f"Error: Could not reach server at http://127.0.0.1:{free} (")


def test_ctrl_c_stops_remote_detection_between_images(stand_in):
    import signal

    assert start(stand_in).status == 0
    image = os.path.join(stand_in.root, "one.jpg")
    with open(image, "wb") as out:
        out.write(b"\xff\xd8 not really a jpeg")
    names = []
    for number in range(3000):
        names.append(os.path.join(stand_in.root, f"frame{number:04}.jpg"))
        os.symlink(image, names[-1])
    child = stand_in.popen("server", "detect", *names, "--port", str(stand_in.port))
    seen = ""
    while seen.count("\n") < 3:
        line = child.stdout.readline()
        assert line, child.stderr.read()
        seen += line
    child.send_signal(signal.SIGINT)
    rest, err = child.communicate(timeout=60)
    out = seen + rest
    assert child.returncode == 1 and err == ""
    assert out.endswith("\nOperation cancelled.\n") and "Total:" not in out, out[-300:]
    assert out.count("plate(s)") < 3000


def test_logs_tail_decodes_with_replacement(stand_in):
    os.makedirs(os.path.join(stand_in.config_dir, "logs"))
    with open(os.path.join(stand_in.config_dir, "logs", "server.log"), "wb") as out:
        out.write(b"one\ntwo\r\nthree\xff\rfour\nfive\nsix\n")
    assert stand_in.run("server", "logs", "-n", "5").out == "two\nthree\ufffd\nfour\nfive\nsix\n"
    assert stand_in.run("server", "logs", "-n", "-4").out == "five\nsix\n"
    no_tail = stand_in.run("server", "logs", "-f", env={"PATH": "/nonexistent"}, timeout=30)
    assert (no_tail.status, no_tail.out) == (1, "Error: [Errno 2] No such file or directory: 'tail'\n")
    assert stand_in.run("server", "logs", "-n", "0").out.count("\n") == 6
    os.remove(os.path.join(stand_in.config_dir, "logs", "server.log"))
    missing = stand_in.run("server", "logs")
    assert (missing.status, missing.out) == (1, "No log file found\n")
    # A log that cannot be read is an error, not an empty log.
    folder = os.path.join(stand_in.config_dir, "logs", "server.log")
    os.mkdir(folder)
    unreadable = stand_in.run("server", "logs")
    assert (unreadable.status, unreadable.out) == (1, f"Error: [Errno 21] Is a directory: '{folder}'\n")


def test_foreground_start_hands_on_no_secret(stand_in):
    with open(os.path.join(stand_in.config_dir, "server_config.yaml"), "a") as out:
        out.write("mmc:\n  api_secret: s3cr3t-value\n  token: 98765432101234\n  cameras:\n    - password: 1234567\n")
    result = stand_in.run("server", "start", "--threads", "3",
                          env={"FAKE_ANPR_MODE": "exit-after:1", "FAKE_ANPR_DUMP_ENV": "1", "ANPR_THREADS": "7"})
    assert result.status == 0, result
    rule = "=" * 60
    url = f"http://127.0.0.1:{stand_in.port}"
    assert result.out.startswith(f"{rule}\n  Tolvane ANPR Server\n{rule}\n  Dashboard: {url}\n"
                                 f"  API Docs:  {url}/docs\n  Threads:   3\n{rule}\n  Press Ctrl+C to stop\n\n")
    environment = json.loads(re.search(r"^ENV (.*)$", result.out, re.M).group(1))
    for secret in ("s3cr3t-value", "98765432101234", "1234567"):
        assert secret not in json.dumps(environment)
    handed_on = json.loads(environment["_ANPR_SERVER_CONFIG"])["mmc"]
    assert (handed_on["api_secret"], handed_on["token"], handed_on["cameras"]) == ("***", "***", [{"password": "***"}])
    assert environment["TOLVANE_ANPR_STARTED_BY"] == "sdk-cli"
    assert "threads=3" in result.out
    # the option wins over the tool's own environment, which the server is not given as well
    assert json.loads(re.search(r"^THREADS_ENTRIES (.*)$", result.out, re.M).group(1)) == ["ANPR_THREADS=3"]


def test_foreground_start_whose_server_fails_fails(stand_in):
    result = stand_in.run("server", "start", env={"FAKE_ANPR_MODE": "die"})
    assert result.status == 1, result
    assert "fake server: cannot start" in result.out


def test_foreground_server_of_the_same_process_group_can_be_stopped(stand_in):
    # a script that starts a server in the foreground and stops it later: one process group for both
    foreground = stand_in.popen("server", "start")
    try:
        for _ in range(200):
            if stand_in.run("server", "list").out.count(" ANPR server(s) running.") == 1:
                break
            time.sleep(0.05)
        stopped = stand_in.run("server", "stop")
        assert stopped.status == 0, stopped
        assert re.fullmatch(rf"Server stopped \(PID: \d+, found on port {stand_in.port}\)\n", stopped.out), stopped
        out, _ = foreground.communicate(timeout=30)
        assert foreground.returncode == 0, out
    finally:
        foreground.kill()


def test_numbers_too_large_for_a_pid_or_port_are_never_cut_down_to_one(stand_in):
    sleeper = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        wrapped = sleeper.pid + 2 ** 32
        result = stand_in.run("server", "stop", "--pid", str(wrapped), "--force")
        assert (result.status, result.out) == (1, f"No process found with PID {wrapped}.\n")
        assert sleeper.poll() is None
        assert start(stand_in).status == 0
        pid = stand_in.read_pid()
        wrapped = stand_in.port + 2 ** 32
        result = stand_in.run("server", "stop", "--port", str(wrapped))
        assert (result.status, result.out) == (1, f"No server found on port {wrapped}.\n")
        assert alive(pid)
    finally:
        sleeper.kill()
        sleeper.wait()


def test_stop_during_a_background_start_waits_for_it_and_stops_its_server(stand_in):
    starting = start_listening_late(stand_in, 4)
    pid = stand_in.read_pid()
    stopped = stand_in.run("server", "stop")
    out, _ = starting.communicate(timeout=120)
    assert "done!" in out
    assert stopped.status == 0, stopped
    assert stopped.out == f"Server stopped (PID: {pid}, port {stand_in.port})\n"
    assert not alive(pid)


def another_user_s_server(port):
    """The stand-in server, run by user 65534 from a folder that user can read."""
    shared = tempfile.mkdtemp()
    os.chmod(shared, 0o755)
    script = os.path.join(shared, "server.py")
    with open(STAND_IN) as source, open(script, "w") as out:
        out.write(source.read())
    os.chmod(script, 0o755)
    return subprocess.Popen(["/usr/bin/python3", script, "--port", str(port)], user=65534,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                            cwd=shared, env={"PATH": "/usr/bin:/bin"})


def test_stop_all_leaves_other_users_servers_alone(stand_in):
    assert start(stand_in).status == 0
    ours = stand_in.read_pid()
    other_port = free_port()
    stand_in.watch(other_port)
    theirs = another_user_s_server(other_port)
    try:
        wait_listening("127.0.0.1", other_port)
        result = stand_in.run("server", "stop", "--all")
        assert result.status == 0, result
        assert f"  Skipped PID {theirs.pid} (port {other_port}): not a server of this user\n" in result.out
        assert f"  Stopped PID {ours} (port {stand_in.port})\n" in result.out
        assert result.out.endswith("All 1 server(s) stopped.\n")
        assert theirs.poll() is None and not alive(ours)
    finally:
        theirs.kill()
        theirs.wait()


def test_missing_server_program_creates_nothing(stand_in):
    program = os.path.join(os.path.dirname(stand_in.tool), "tl-anpr-server")
    os.remove(program)
    for args in (["server", "start", "--daemon"], ["server", "start"]):
        result = stand_in.run(*args)
        assert (result.status, result.out) == (1, f"Error: Server program not found: {program}\n")
    assert not os.path.exists(os.path.join(stand_in.config_dir, "logs"))
    assert not os.path.exists(stand_in.pid_file())


def stand_in_named(name, port, host="127.0.0.1"):
    """The stand-in server in its own session, its process renamed to `name` (what ss shows)."""
    code = ("import ctypes, runpy, sys; ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0); "
            "sys.argv = [sys.argv[2], '--host', sys.argv[3], '--port', sys.argv[4]]; "
            "runpy.run_path(sys.argv[0], run_name='__main__')")
    process = subprocess.Popen(["/usr/bin/python3", "-c", code, name, STAND_IN, host, str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for _ in range(100):
        with socket.socket(family) as probe:
            if probe.connect_ex((host, port)) == 0:
                break
        time.sleep(0.05)
    return process


def test_a_pid_in_a_process_name_is_never_taken_for_the_owner(stand_in):
    victim = subprocess.Popen(["sleep", "60"], start_new_session=True)
    server = stand_in_named(f"pid={victim.pid}", stand_in.port)
    try:
        stopped = stand_in.run("server", "stop", "--port", str(stand_in.port))
        assert (stopped.status, stopped.out) == (0, f"Server stopped (PID: {server.pid}, port {stand_in.port})\n")
        assert victim.poll() is None
        server.wait(timeout=10)
    finally:
        for process in (victim, server):
            process.kill()
            process.wait()


def test_a_foreign_listener_sharing_the_port_at_another_address_is_left_alone(stand_in):
    assert start(stand_in).status == 0
    ours = stand_in.read_pid()
    port = stand_in.port
    foreign = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.5", str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                               cwd=tempfile.gettempdir())
    try:
        wait_listening("127.0.0.5", port)
        for first in ("127.0.0.5", "127.0.0.1"):
            env = {"TEST_SS_FIRST": first}
            assert stand_in.run("server", "status", env=env).out.startswith(f"Server running (PID: {ours})\n")
            listing = stand_in.run("server", "list", env=env).out
            assert re.search(rf"\n  1   {ours} .*\n\n1 ANPR server\(s\) running\.", listing), listing
        env = {"TEST_SS_FIRST": "127.0.0.5"}
        by_pid = stand_in.run("server", "stop", "--pid", str(foreign.pid), env=env)
        assert by_pid.status == 1 and by_pid.out.startswith(f"PID {foreign.pid} is not an ANPR server"), by_pid
        stopped = stand_in.run("server", "stop", "--port", str(port), env=env)
        assert (stopped.status, stopped.out) == (0, f"Server stopped (PID: {ours}, port {port})\n")
        assert foreign.poll() is None and not alive(ours)
    finally:
        foreign.kill()
        foreign.wait()


def test_a_server_bound_to_another_address_is_found_and_stopped(stand_in):
    assert start(stand_in, "--host", "::1").status == 0
    pid = stand_in.read_pid()
    listing = stand_in.run("server", "list")
    assert re.search(rf"\n  1   {pid:<8} {stand_in.port:<7} ", listing.out), listing
    stopped = stand_in.run("server", "stop")
    assert (stopped.status, stopped.out) == (0, f"Server stopped (PID: {pid}, port {stand_in.port})\n")
    assert not alive(pid)
    for target in ("--pid", "--port"):
        assert start(stand_in, "--host", "::1").status == 0
        pid = stand_in.read_pid()
        value = str(pid if target == "--pid" else stand_in.port)
        stopped = stand_in.run("server", "stop", target, value)
        assert (stopped.status, stopped.out) == (0, f"Server stopped (PID: {pid}, port {stand_in.port})\n")
        assert not alive(pid)


def test_stop_of_another_user_s_server_says_it_cannot_be_signalled(stand_in):
    # a server of user 65534, stopped by one that may not signal it (root without CAP_KILL)
    theirs = another_user_s_server(stand_in.port)
    try:
        wait_listening("127.0.0.1", stand_in.port)
        environment = dict(os.environ, **stand_in.env, TEST_PORTS=str(stand_in.port))
        for target in (["--pid", str(theirs.pid)], ["--pid", str(theirs.pid), "--force"], ["--port", str(stand_in.port)]):
            result = subprocess.run(["setpriv", "--bounding-set", "-kill", "--", stand_in.tool, "server", "stop", *target],
                                    env=environment, capture_output=True, text=True, timeout=60)
            assert (result.returncode, result.stdout) == (
                1, f"Could not stop PID {theirs.pid}: it belongs to another user and cannot be signalled.\n"), result
        assert theirs.poll() is None
    finally:
        theirs.kill()
        theirs.wait()


ODD_HEALTH = """
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
class Handler(BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass
    def do_GET(self):
        body = json.dumps({"server_id": "tolvane-anpr", "version": "\\x1b[2J\\nv1\\x9b", "uptime": float("nan")})
        self.send_response(200)
        self.send_header("Content-Length", str(len(body.encode())))
        self.end_headers()
        self.wfile.write(body.encode())
HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
"""


def test_list_shows_a_reply_s_control_characters_escaped_and_a_non_finite_uptime_as_unknown(stand_in):
    odd = subprocess.Popen(["/usr/bin/python3", "-c", ODD_HEALTH, str(stand_in.port)], start_new_session=True)
    try:
        wait_listening("127.0.0.1", stand_in.port)
        listing = stand_in.run("server", "list")
        assert listing.out.split("\n")[2] == (f"  1   {odd.pid:<8} {stand_in.port:<7} \\x1b[2J\\x0av1\\x9b "
                                              f"0s         * (current)"), listing
    finally:
        odd.kill()
        odd.wait()
