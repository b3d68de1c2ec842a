"""The access guard's rule matrix against a real server, refusals byte for byte."""
import hashlib

import pytest

from http_app import HttpTestApp, app_headers

TOKEN = "test-token"
SESSION = hashlib.sha256(("tolvane_anpr.session1:" + TOKEN).encode()).hexdigest()
HOST_REFUSED = b'{"detail": "Host not allowed"}'
ORIGIN_REFUSED = b'{"detail": "Cross-origin request refused"}'
TOKEN_REFUSED = b'{"detail": "API token required. Run on the server: tl-anpr server token"}'


@pytest.fixture(scope="module")
def servers():
    started = {
        "loop": HttpTestApp("--guard-host", "127.0.0.1", "--cors", "http://allowed.example"),
        "loop2": HttpTestApp("--guard-host", "127.0.0.2"),
        "wide": HttpTestApp("--guard-host", "0.0.0.0", "--token", TOKEN, "--cors", "http://Allowed.Example/"),
        "no_token": HttpTestApp("--guard-host", "0.0.0.0", "--token", ""),
        "name127": HttpTestApp("--guard-host", "127.evil.example", "--token", TOKEN),
        "bracketed": HttpTestApp("--guard-host", "[::1]", "--token", TOKEN),
        "star": HttpTestApp("--guard-host", "0.0.0.0", "--token", TOKEN, "--cors", "*"),
    }
    yield started
    for app in started.values():
        assert app.stop() == 0


def test_refusal_bodies_have_the_documented_lengths():
    assert (len(HOST_REFUSED), len(ORIGIN_REFUSED), len(TOKEN_REFUSED)) == (30, 42, 73)


OWN = "{own}"  # replaced by the server's own host:port

CASES = [
    # server, method, path, headers, host, expected status, expected body (None: admitted), verdict
    ("loop", "GET", "/api/items/1", [], "localhost:8000", 200, None),
    ("loop", "GET", "/api/items/1", [], "127.0.0.1:8000", 200, None),
    ("loop", "GET", "/api/items/1", [], "[::1]:8000", 200, None),
    ("loop", "GET", "/api/items/1", [], "LOCALHOST", 200, None),
    ("loop", "GET", "/api/items/1", [], "127.0.0.2:8000", 403, HOST_REFUSED),
    ("loop", "GET", "/api/items/1", [], None, 403, HOST_REFUSED),
    ("loop", "GET", "/api/health", [], "evil.example", 403, HOST_REFUSED),
    # a server on another loopback address is reached at that address, and at no other
    ("loop2", "GET", "/api/items/1", [], "127.0.0.2:8000", 200, None),
    ("loop2", "GET", "/api/items/1", [], "localhost:8000", 200, None),
    ("loop2", "GET", "/api/items/1", [], "127.0.0.3:8000", 403, HOST_REFUSED),
    ("loop", "GET", "/api/items/1", [("Authorization", "Bearer wrong")], OWN, 200, None),
    ("loop", "GET", "/api/items/1", [("Cookie", "tl_anpr_session=stale")], OWN, 200, None),
    ("loop", "GET", "/api/items/1", [("Origin", "http://127.0.0.1:8000/")], "127.0.0.1:8000", 200, None),
    ("loop", "GET", "/api/items/1", [("Origin", "HTTP://LOCALHOST:8000")], "localhost:8000", 200, None),
    ("loop", "GET", "/api/items/1", [("Origin", "null")], OWN, 403, ORIGIN_REFUSED),
    ("loop", "GET", "/api/items/1", [("Origin", "")], OWN, 403, ORIGIN_REFUSED),
    ("loop", "GET", "/api/items/1", [("Origin", "http://allowed.example")], OWN, 200, None),
    ("loop", "GET", "/api/items/1", [("Origin", "http://evil.example")], "evil.example", 403, HOST_REFUSED),
    ("wide", "GET", "/api/health", [], OWN, 200, None),
    ("wide", "GET", "/", [], OWN, 200, None),
    ("wide", "GET", "/api/items/1", [], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/health/", [], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/API/health", [], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/docs", [], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/openapi.json", [], OWN, 401, TOKEN_REFUSED),
    ("wide", "POST", "/mcp/", [], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [], "evil.example", 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Authorization", "Bearer " + TOKEN)], OWN, 200, None),
    ("wide", "GET", "/api/items/1", [("Authorization", "bearer   " + TOKEN + "  ")], OWN, 200, None),
    ("wide", "GET", "/api/items/1", [("Authorization", "BEARER " + TOKEN)], OWN, 200, None),
    ("wide", "GET", "/api/items/1", [("Authorization", "Bearer\t" + TOKEN)], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Authorization", "Bearer " + TOKEN + "x")], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Authorization", "Bearer wrong"), ("X-TL-ANPR-Token", TOKEN)], OWN, 200, None),
    ("wide", "GET", "/api/items/1", [("X-TL-ANPR-Token", TOKEN.upper())], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Cookie", "tl_anpr_session=" + SESSION)], OWN, 200, None),
    ("wide", "OPTIONS", "/api/items/1", [("Cookie", "tl_anpr_session=" + SESSION)], OWN, 405, None),
    ("wide", "POST", "/api/items/batch-delete", [("Cookie", "tl_anpr_session=" + SESSION)], OWN, 401, TOKEN_REFUSED),
    ("wide", "POST", "/api/items/batch-delete", [("Cookie", "tl_anpr_session=" + SESSION), ("X-TL-ANPR", "1")], OWN, 200, None),
    ("wide", "POST", "/api/items/batch-delete", [("Cookie", "tl_anpr_session=" + SESSION), ("X-TL-ANPR", "true")], OWN, 401,
     TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Cookie", "a=1; tl_anpr_session=" + SESSION + "; b=2")], OWN, 200, None),
    ("wide", "GET", "/api/items/1", [("Cookie", "tl_anpr_session = " + SESSION)], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Cookie", "tl_anpr_session=" + SESSION + "; tl_anpr_session=x")], OWN, 200, None),
    ("wide", "GET", "/api/items/1", [("Cookie", "tl_anpr_session=x; tl_anpr_session=" + SESSION)], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Cookie", "tl_anpr_session=" + SESSION), ("Cookie", "a=1")], OWN, 401, TOKEN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Authorization", "Bearer " + TOKEN), ("Origin", "http://evil.example")], OWN, 403,
     ORIGIN_REFUSED),
    ("wide", "GET", "/api/items/1", [("Authorization", "Bearer " + TOKEN), ("Origin", "http://allowed.example")], OWN, 200,
     None),
    # Pre-flights: from a configured origin they reach the CORS layer without credentials.
    ("wide", "OPTIONS", "/api/items/1", [("Origin", "http://allowed.example"), ("Access-Control-Request-Method", "PUT")], OWN,
     400, None),
    ("wide", "OPTIONS", "/api/items/1", [("Origin", "http://allowed.example")], OWN, 401, TOKEN_REFUSED),
    ("wide", "OPTIONS", "/api/items/1", [("Origin", "http://{own}"), ("Access-Control-Request-Method", "GET")], OWN, 401,
     TOKEN_REFUSED),
    ("no_token", "GET", "/api/items/1", [("Authorization", "Bearer ")], OWN, 401, TOKEN_REFUSED),
    ("no_token", "GET", "/api/items/1", [("X-TL-ANPR-Token", "")], OWN, 401, TOKEN_REFUSED),
    ("no_token", "GET", "/api/health", [], OWN, 200, None),
    # A bind host *name* that merely starts with "127." is not loopback: credentials are required.
    ("name127", "GET", "/api/items/1", [], OWN, 401, TOKEN_REFUSED),
    ("name127", "GET", "/api/items/1", [], "evil.example", 401, TOKEN_REFUSED),
    ("name127", "GET", "/api/items/1", [("X-TL-ANPR-Token", TOKEN)], "evil.example", 200, None),
    ("bracketed", "GET", "/api/items/1", [], "evil.example", 401, TOKEN_REFUSED),
    ("star", "GET", "/api/items/1", [("Authorization", "Bearer " + TOKEN), ("Origin", "*")], OWN, 200, None),
    ("star", "GET", "/api/items/1", [("Authorization", "Bearer " + TOKEN), ("Origin", "http://x.example")], OWN, 403,
     ORIGIN_REFUSED),
]


@pytest.mark.parametrize("server,method,path,headers,host,status,body", CASES)
def test_guard_rule(servers, server, method, path, headers, host, status, body):
    app = servers[server]
    own = f"127.0.0.1:{app.port}"
    host = own if host == OWN else host
    headers = [(k, v.replace("{own}", own)) for k, v in headers]
    got_status, got_headers, got_body = app.request(method, path, headers, host=host,
                                                    body=b"{}" if method == "POST" else None)
    assert got_status == status
    if body is not None:
        assert got_body == body
        # The guard writes exactly these two headers: no CORS headers, no re-indenting.
        assert app_headers(got_headers) == [("content-type", "application/json"),
                                            ("content-length", str(len(body)))]


@pytest.mark.parametrize("server,headers,authed", [
    ("loop", [("Authorization", "Bearer wrong")], True),
    ("wide", [], False),
    ("wide", [("Authorization", "Bearer " + TOKEN)], True),
    ("wide", [("Cookie", "tl_anpr_session=" + SESSION)], True),
])
def test_verdict_reaches_handlers(servers, server, headers, authed):
    app = servers[server]
    status, _, body = app.request("GET", "/api/health?pretty=false", headers)
    assert status == 200
    assert (b'"authed":true' in body) is authed


def test_preflight_passed_on_carries_no_verdict_and_reaches_cors(servers):
    app = servers["wide"]
    status, headers, body = app.request("OPTIONS", "/api/items/1", [
        ("Origin", "http://allowed.example"), ("Access-Control-Request-Method", "GET")])
    # The CORS layer compares the origin exactly as configured ("http://Allowed.Example/"), so it
    # answers the pre-flight itself, with its own refusal.
    assert status == 400 and body == b"Disallowed CORS origin"


@pytest.mark.parametrize("server,host,headers", [
    ("wide", OWN, []),
    ("loop", "evil.example", []),
    ("wide", OWN, [("Origin", "http://evil.example"), ("Authorization", "Bearer " + TOKEN)]),
])
def test_refused_websocket_handshake_gets_a_bare_403(servers, server, host, headers):
    app = servers[server]
    own = f"127.0.0.1:{app.port}"
    status, got_headers, body = app.request("GET", "/ws", [
        ("Upgrade", "websocket"), ("Connection", "Upgrade"), ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
        ("Sec-WebSocket-Version", "13"), *headers], host=own if host == OWN else host)
    assert status == 403 and body == b""


def test_admitted_websocket_handshake_is_refused_too(servers):
    status, _, body = servers["loop"].request("GET", "/ws", [
        ("Upgrade", "websocket"), ("Connection", "Upgrade"), ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
        ("Sec-WebSocket-Version", "13")])
    assert status == 403 and body == b""


def test_refused_request_body_is_never_read(servers):
    app = servers["wide"]
    # A refused upload announces a large body it never sends: the refusal comes at once and the
    # connection is closed rather than left waiting for the body.
    reply = app.raw(f"POST /api/binary HTTP/1.1\r\nHost: 127.0.0.1:{app.port}\r\nContent-Length: 100000000\r\n\r\n".encode(),
                    timeout=5)
    assert reply.startswith(b"HTTP/1.1 401 ")
    assert reply.endswith(TOKEN_REFUSED)
