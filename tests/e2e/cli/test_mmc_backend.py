"""`tl-anpr mmc-backend` through the real binary: the configuration file as it is on disk gets only
the two enrichment keys, and a fake live server on loopback receives the switch."""
import json
import os
import socket
import stat
import subprocess
import sys

import pytest

from conftest import REPO, TL_ANPR

sys.path.insert(0, os.path.join(REPO, "tests", "stand_ins"))
from scripted_host import ScriptedHost  # noqa: E402

SET = "✅ MMC backend set to '{}' in server_config.yaml (was '{}')."


@pytest.fixture
def home(tmp_path):
    return tmp_path / "anpr"


def run(tl, home, *args, **env):
    environment = {k: v for k, v in os.environ.items() if not k.startswith(("ANPR_", "TOLVANE_ANPR_"))}
    environment.update(TOLVANE_ANPR_HOME=str(home), **env)
    done = subprocess.run([TL_ANPR, "mmc-backend", *args], env=environment, capture_output=True, text=True,
                          timeout=300)
    assert done.stderr == ""
    return done.returncode, done.stdout.split("\n")[:-1]


def config_file(home):
    return home / "server" / "server_config.yaml"


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def live():
    host = ScriptedHost()
    yield host
    host.close()


def test_show_form(tl, home):
    assert run(tl, home) == (0, ["", "Current MMC backend: cloud", "Switch with: tl-anpr mmc-backend <cloud|local>"])
    assert not config_file(home).exists()
    status, out = run(tl, home, ANPR_MMC_BACKEND="local")
    assert out[1] == "Current MMC backend: local"


def test_switch_writes_only_the_enrichment_keys(tl, home):
    config_file(home).parent.mkdir(parents=True)
    config_file(home).write_text("# mine\nserver:\n  port: 8123\nmmc:\n  backend: cloud\n  local:\n    ctx: 4096\n")
    port = closed_port()
    status, out = run(tl, home, "local", "--port", str(port), ANPR_MMC_SECRET="s3cret", ANPR_PORT="9999")
    assert status == 0
    assert out == ["", SET.format("local", "cloud"),
                   f"   (No running server on 127.0.0.1:{port} — change applies on next `tl-anpr server start`.)"]
    text = config_file(home).read_text()
    assert "s3cret" not in text and "9999" not in text and "detector" not in text
    assert "port: 8123" in text and "ctx: 4096" in text
    assert stat.S_IMODE(config_file(home).stat().st_mode) == 0o600
    assert [name for name in os.listdir(config_file(home).parent) if name.startswith(".")] == []
    status, out = run(tl, home)
    assert out[1] == "Current MMC backend: local"


def test_fresh_machine_switch(tl, home):
    status, out = run(tl, home, "local", "--host", "127.0.0.1", "--port", str(closed_port()))
    assert status == 0 and out[1] == SET.format("local", "cloud")
    assert config_file(home).read_text() == "mmc:\n  backend: local\n  enabled: true\n"


def test_unreadable_file_is_left_alone(tl, home):
    config_file(home).parent.mkdir(parents=True)
    config_file(home).write_text("server: [unclosed\n")
    status, out = run(tl, home, "local", "--port", str(closed_port()))
    assert status == 1
    assert out[-1].startswith(f"Error: cannot update {config_file(home)}: ")
    assert out[-1].endswith("; the file was left unchanged")
    assert config_file(home).read_text() == "server: [unclosed\n"


@pytest.mark.parametrize("requested, status, body, line", [
    ("local", 200, {"success": True, "backend": "local", "available": True},
     "   ↻ Live server switched to 'local' (no restart needed)."),
    ("cloud", 200, {"success": True}, "   ↻ Live server switched to 'cloud' (no restart needed)."),
    ("local", 200, {"success": False, "backend": "local", "available": False},
     "   ⚠️  Live switch reported failure; check server logs."),
    ("local", 200, "not json", "   ⚠️  Live switch: unreadable reply from 127.0.0.1:{port}; check server logs."),
    ("local", 401, {"detail": "API token required. Run on the server: tl-anpr server token"},
     "   ✗ Live switch refused by 127.0.0.1:{port}: HTTP 401 Unauthorized — API token required. "
     "Run on the server: tl-anpr server token"),
])
def test_live_switch(tl, home, live, requested, status, body, line):
    payload = body if isinstance(body, str) else json.dumps(body)
    live.route("PUT", "/api/mmc/backend", status=status, body=payload, headers={"Content-Type": "application/json"})
    code, out = run(tl, home, requested, "--port", str(live.port), TOLVANE_ANPR_API_TOKEN="tok-123")
    assert code == 0
    assert out[2] == line.format(port=live.port)
    if status == 401:
        assert out[3:] == ["     The file is changed; the server uses it on its next start."]
    request = live.requests[-1]
    assert (request.method, request.path, json.loads(request.body)) == ("PUT", "/api/mmc/backend", {"backend": requested})
    assert request.headers["Content-Type"] == "application/json"
    assert request.headers["X-TL-ANPR-Token"] == "tok-123"


def test_live_switch_over_ipv6_written_either_way(tl, home):
    server = ScriptedHost("::1")
    try:
        server.route("PUT", "/api/mmc/backend", body=json.dumps({"success": True, "backend": "cloud"}))
        for host in ("::1", "[::1]"):
            code, out = run(tl, home, "cloud", "--host", host, "--port", str(server.port))
            assert (code, out[2]) == (0, "   ↻ Live server switched to 'cloud' (no restart needed)."), (host, out)
    finally:
        server.close()


def test_token_file_is_sent_and_no_token_header_without_one(tl, home, live):
    live.route("PUT", "/api/mmc/backend", body=json.dumps({"success": True, "backend": "cloud"}))
    run(tl, home, "cloud", "--port", str(live.port))
    assert "X-TL-ANPR-Token" not in live.requests[-1].headers
    (home / "server" / "api_token").write_text("from-the-file\n")
    run(tl, home, "cloud", "--port", str(live.port))
    assert live.requests[-1].headers["X-TL-ANPR-Token"] == "from-the-file"


def test_token_is_not_sent_to_another_host(tl, home):
    # ::ffff:127.0.0.1 reaches this machine, but as an address that is neither loopback nor configured
    other = ScriptedHost("::ffff:127.0.0.1")
    try:
        other.route("PUT", "/api/mmc/backend", body=json.dumps({"success": True, "backend": "cloud"}))
        run(tl, home, "cloud", "--host", "::ffff:127.0.0.1", "--port", str(other.port), TOLVANE_ANPR_API_TOKEN="tok-123")
        assert "X-TL-ANPR-Token" not in other.requests[-1].headers
    finally:
        other.close()
