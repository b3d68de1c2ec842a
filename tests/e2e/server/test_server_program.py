"""tl-anpr-server as the process manager meets it: its command line, its health report, its pages,
its exit statuses and its stop on SIGTERM."""
import json
import os
import signal
import socket
import sqlite3
import subprocess
import time

from conftest import SERVER, free_port, request, request_json, sample, write_config

PUBLIC_KEYS = ["server_id", "status", "version", "sdk_version", "models_loaded", "started_by", "detector_version",
               "ocr_version", "uptime"]
REPORT_KEYS = ["server_id", "status", "version", "sdk_version", "models_loaded", "uptime", "host", "port",
               "config_dir", "db_path", "started_by", "detector_version", "ocr_version", "backend_requested",
               "backend_active", "region", "requests_served", "errors", "threads", "mmc_available",
               "mmc_quota_exhausted", "mmc_calls_today", "mmc_daily_limit", "mmc_remaining"]


def test_health_report_pages_and_clean_stop(start_server):
    server = start_server(config={"server": {"threads": 3}, "health": {"enabled": True}},
                          env={"TOLVANE_ANPR_STARTED_BY": "pytest"})
    status, report = server.get("/api/health")
    assert status == 200 and list(report) == REPORT_KEYS
    assert report["server_id"] == "tolvane-anpr" and report["status"] == "ok" and report["models_loaded"] is True
    assert (report["port"], report["threads"], report["started_by"]) == (server.port, 3, "pytest")
    assert report["db_path"] == os.path.join(server.home, "server", "server_history.db")
    status, detailed = server.get("/api/health?detailed=true")
    assert list(detailed) == REPORT_KEYS + ["health_check"] and detailed["health_check"]["healthy"] is True

    status, _, page = request(server.port, "GET", "/")
    assert status == 200 and b"dashboard-app" in page
    status, _, page = request(server.port, "GET", "/login")
    assert status == 200 and b"Signing in..." in page
    assert request(server.port, "GET", "/api/stats")[0] == 200
    status, spec = server.get("/openapi.json")
    assert status == 200 and "/api/anpr/mmc/batch" in spec["paths"] and "/login" not in spec["paths"]

    # The MCP endpoint answers with the server's name and its tool catalogue.
    mcp_headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    hello = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                        "clientInfo": {"name": "pytest", "version": "1"}}}
    status, headers, stream = request(server.port, "POST", "/mcp/", json.dumps(hello).encode(), mcp_headers)
    assert status == 200 and b'"name":"tolvane-anpr"' in stream.replace(b" ", b"")
    session = {key.lower(): value for key, value in headers.items()}["mcp-session-id"]
    listing = {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}
    status, _, stream = request(server.port, "POST", "/mcp/", json.dumps(listing).encode(),
                                dict(mcp_headers, **{"Mcp-Session-Id": session}))
    assert status == 200 and b'"tools":[{"name":"detect_plate",' in stream.replace(b" ", b"")

    assert server.stop() == 0
    log = server.output
    order = [log.index("MCP endpoint mounted at /mcp/"), log.index("Models loaded successfully!"),
             log.index(f"Server ready on 127.0.0.1:{server.port} (threads=3, backend=cpu)"),
             log.index("Health monitor started (interval=30s, max_failures=3)"), log.index("Server shutting down")]
    assert order == sorted(order)


def test_off_loopback_callers_see_the_public_health_keys(start_server):
    server = start_server(args=["--host", "0.0.0.0"])
    status, report = request_json(server.port, "GET", "/api/health", headers={"Host": "example.test"})
    assert status == 200 and list(report) == PUBLIC_KEYS
    assert request(server.port, "GET", "/api/health/check", headers={"Host": "example.test"})[0] == 401
    token = open(os.path.join(server.home, "server", "api_token")).read().strip()
    status, report = request_json(server.port, "GET", "/api/health",
                                  headers={"Host": "example.test", "Authorization": f"Bearer {token}"})
    assert list(report) == REPORT_KEYS and report["host"] == "0.0.0.0"
    assert "Bound beyond this machine" in server.output
    status, _, page = request(server.port, "GET", "/", headers={"Host": "example.test"})
    assert status == 200 and b"needs a sign-in link" in page
    status, _, _ = request(server.port, "POST", "/api/login", b'{"token": "' + token.encode() + b'"}',
                           headers={"Host": "example.test", "Content-Type": "application/json"})
    assert status == 401  # the X-TL-ANPR header is missing
    status, headers, _ = request(server.port, "POST", "/api/login", b'{"token": "' + token.encode() + b'"}',
                                 headers={"Host": "example.test", "Content-Type": "application/json", "X-TL-ANPR": "1"})
    assert status == 200 and headers["set-cookie"].startswith("tl_anpr_session=")


def test_without_models_detection_is_refused_with_503(start_server):
    server = start_server(models=False, config={"models": {"detector_model": "999p_fp32"}})
    status, report = server.get("/api/health")
    assert (report["status"], report["models_loaded"]) == ("degraded", False)
    status, body = server.post("/api/anpr/binary", b"\xff\xd8")
    assert (status, body) == (503, {"detail": "Models not loaded"})
    assert server.get("/api/health")[1]["errors"] == 0
    assert "[x] Failed to load models: " in server.output


def test_command_line_and_start_up_failures(start_server, tmp_path):
    bad = subprocess.run([SERVER, "--port", "eighty"], capture_output=True, text=True, timeout=30)
    assert bad.returncode == 2 and "invalid int value: 'eighty'" in bad.stderr
    bad = subprocess.run([SERVER, "--port", "99999"], capture_output=True, text=True, timeout=30)
    assert bad.returncode == 2 and "argument --port: port must be 0-65535, not 99999" in bad.stderr
    bad = subprocess.run([SERVER, "--verbose"], capture_output=True, text=True, timeout=30)
    assert bad.returncode == 2 and "unrecognized arguments: --verbose" in bad.stderr
    assert subprocess.run([SERVER, "--help"], capture_output=True, timeout=30).returncode == 0

    # The history database cannot be created: start-up fails with status 3, and nothing keeps running.
    blocker = tmp_path / "not_a_dir"
    blocker.write_text("x")
    server = start_server(config={"storage": {"database": str(blocker / "db.sqlite")}}, wait=False)
    assert server.process.wait(60) == 3
    server._reader.join(5)
    assert "Application startup failed" in server.output
    assert "Application startup failed. Exiting." in server.output

    # A port from the configuration file is taken as it is: one no socket can have fails to listen
    # (status 1, as a taken port does) and is never served as another port.
    for port in (70000, 65536, -1):
        config = tmp_path / f"port{port}.yaml"
        write_config(config, {"server": {"port": port}, "mmc": {"enabled": False}, "health": {"enabled": False}})
        run = subprocess.run([SERVER, "--config", str(config)], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, TOLVANE_ANPR_HOME=str(tmp_path / "home"), HOME=str(tmp_path)))
        assert run.returncode == 1, run.stdout + run.stderr
        assert f"Could not listen on 127.0.0.1:{port}: port must be 0-65535" in run.stdout + run.stderr
        assert "Listening on" not in run.stdout

    # A taken port is reported with the system's reason alone.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        run = subprocess.run([SERVER, "--port", str(port), "--config", str(tmp_path / "port70000.yaml")],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, TOLVANE_ANPR_HOME=str(tmp_path / "home"), HOME=str(tmp_path)))
    assert run.returncode == 1
    assert f"Could not listen on 127.0.0.1:{port}: Address already in use\n" in run.stdout + run.stderr


def test_an_ipv6_host_is_bracketed_in_the_address_shown(start_server):
    server = start_server(args=["--host", "::1"])
    assert f"Listening on http://[::1]:{server.port}\n" in server.output
    assert server.stop() == 0


def test_settings_of_the_wrong_kind_are_named(start_server):
    for config, code, message in [
        ({"server": {"threads": "abc"}}, 3, "Application startup failed: server.threads must be a whole number, not str abc"),
        ({"server": {"threads": 3000000000}}, 3, "Application startup failed: server.threads is out of range: 3000000000"),
        ({"health": {"interval": [1]}}, 3, "Application startup failed: health.interval must be a number, not list [1]"),
        ({"models": {"detector_model": 5}}, None, "[x] Failed to load models: models.detector_model must be text, not int 5"),
    ]:
        server = start_server(config=config, wait=code is None)
        if code is not None:
            assert server.process.wait(60) == code
        else:
            assert server.stop() == 0
        server._reader.join(5)
        assert message in server.output, server.output


def test_data_root_whose_name_is_not_utf8(tmp_path, model_cache):
    # The reports that show the data root answer, with the name's undecodable byte replaced.
    home = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(home)
    os.symlink(model_cache, os.path.join(home, b"models"))
    config = tmp_path / "config.yaml"
    write_config(config, {"mmc": {"enabled": False}, "health": {"enabled": False}})
    port = free_port()
    process = subprocess.Popen([SERVER, "--port", str(port), "--config", str(config)],
                               env=dict(os.environ, TOLVANE_ANPR_HOME=os.fsdecode(home)),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        while b"Listening on http://" not in process.stdout.readline():
            assert process.poll() is None, "server exited"
        status, report = request_json(port, "GET", "/api/health")
        assert status == 200 and report["config_dir"].endswith("caf\ufffd/server"), report
        assert report["db_path"].endswith("caf\ufffd/server/server_history.db"), report
        status, config = request_json(port, "GET", "/api/config")
        assert status == 200, config
    finally:
        process.kill()
        process.wait(10)


def test_output_pipe_closed_by_its_reader(tmp_path, model_cache):
    # `tl-anpr-server ... | head`: once the reader has gone, the server's log lines fail to print and
    # it goes on serving.
    home = tmp_path / "home"
    home.mkdir()
    os.symlink(model_cache, home / "models")
    config = tmp_path / "config.yaml"
    write_config(config, {"mmc": {"enabled": False}, "health": {"enabled": False}})
    port = free_port()
    process = subprocess.Popen([SERVER, "--port", str(port), "--config", str(config)],
                               env=dict(os.environ, TOLVANE_ANPR_HOME=str(home)),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        while b"Listening on http://" not in process.stdout.readline():
            assert process.poll() is None, "server exited"
        process.stdout.close()
        status, body = request_json(port, "POST", "/api/anpr/binary", sample("car_ja62uar.jpg"))
        assert status == 200 and body["success"] is True
        assert request_json(port, "GET", "/api/health")[0] == 200
        process.send_signal(signal.SIGTERM)
        assert process.wait(60) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(10)


def test_health_monitor_with_an_interval_beyond_the_clock_sleeps(start_server):
    server = start_server(config={"health": {"enabled": True, "interval": 1.0e12}})
    assert server.logged("Health monitor started")

    def cpu_seconds():
        with open(f"/proc/{server.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    before = cpu_seconds()
    time.sleep(2)
    assert cpu_seconds() - before < 0.5


def test_sigint_stops_like_sigterm(start_server):
    server = start_server()
    assert server.stop(signal.SIGINT) == 0
    assert "Server shutting down" in server.output


def test_a_stopped_server_leaves_its_history_whole_in_the_database_file(start_server):
    server = start_server()
    for _ in range(2):
        status, body = server.post("/api/anpr/binary", sample("car_ja62uar.jpg"))
        assert status == 200 and body["success"] is True
    db = os.path.join(server.home, "server", "server_history.db")
    assert server.stop() == 0
    # the file alone, read as a copy or backup would be, without any side file
    assert sorted(name for name in os.listdir(os.path.dirname(db)) if name.startswith("server_history")) == \
        ["server_history.db"]
    with sqlite3.connect(f"file:{db}?immutable=1", uri=True) as copy:
        assert copy.execute("SELECT count(*) FROM detections").fetchone() == (2,)
