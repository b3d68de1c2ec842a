"""Sign-in, the dashboard page and the guard on a server reachable from the network (bound to 0.0.0.0,
reached over loopback)."""
import json
import os

import pytest

from conftest import call, launch, request


@pytest.fixture(scope="module")
def open_server(tmp_path_factory):
    home = tmp_path_factory.mktemp("open_home")
    server = launch(home, {"mmc": {"enabled": False}, "health": {"enabled": False}}, host="0.0.0.0")
    with open(os.path.join(str(home), "server", "api_token"), encoding="utf-8") as handle:
        server.token = handle.read().strip()
    yield server
    server.stop()


def sign_in(server, body, headers):
    status, reply_headers, data = request(server.port, "POST", "/api/login", body,
                                          dict({"Content-Type": "application/json"}, **headers))
    cookies = [v for k, v in reply_headers.items() if k.lower() == "set-cookie"]
    return status, json.loads(data), cookies


@pytest.mark.parametrize("body, headers", [
    ("right", {}),
    ("right", {"X-TL-ANPR": "true"}),
    ("wrong", {"X-TL-ANPR": "1"}),
    ("not json", {"X-TL-ANPR": "1"}),
    ("", {"X-TL-ANPR": "1"}),
])
def test_failed_sign_in(open_server, body, headers):
    payload = {"right": json.dumps({"token": open_server.token}), "wrong": json.dumps({"token": "x" * 43})}
    status, reply, cookies = sign_in(open_server, payload.get(body, body).encode(), headers)
    assert (status, reply, cookies) == (401, {"detail": "Sign-in failed"}, [])


def test_sign_in_sets_a_strict_http_only_cookie_that_opens_the_dashboard(open_server):
    status, _, hint = request(open_server.port, "GET", "/")
    assert status == 200 and b"tl-anpr server token" in hint and b"dashboard-app" not in hint
    assert call(open_server, "GET", "/api/history")[0] == 401
    status, reply, cookies = sign_in(open_server, json.dumps({"token": open_server.token}).encode(), {"X-TL-ANPR": "1"})
    assert (status, reply) == (200, {"success": True}) and len(cookies) == 1
    name_value, *attributes = [part.strip() for part in cookies[0].split(";")]
    assert name_value.startswith("tl_anpr_session=") and len(name_value.split("=", 1)[1]) == 64
    assert {a.lower() for a in attributes} == {"httponly", "max-age=2592000", "path=/", "samesite=strict"}
    cookie = {"Cookie": name_value}
    status, _, page = request(open_server.port, "GET", "/", headers=cookie)
    assert status == 200 and b"dashboard-app" in page
    assert call(open_server, "GET", "/api/history", headers=cookie) == (200, [])
    # A change needs the header beside the cookie.
    assert call(open_server, "POST", "/api/alerts/read", headers=cookie)[0] == 401
    assert call(open_server, "POST", "/api/alerts/read", headers=dict(cookie, **{"X-TL-ANPR": "1"})) == \
        (200, {"marked": 0})
    assert list(call(open_server, "GET", "/api/health")[1]) == [
        "server_id", "status", "version", "sdk_version", "models_loaded", "started_by", "detector_version",
        "ocr_version", "uptime"]
