"""What the HTTP layer does against heavy and hostile clients, over real sockets: body caps and the
shared body allowance, slow bodies, the connection cap, request framing, streamed JSON, worker-pool
resizes under load, the MCP session cap and the multipart part limits."""
import json
import socket
import threading
import time

import pytest

from http_app import HttpTestApp, header, multipart, wait_until

TOKEN = "test-token"


def head(app, method, path, headers=(), length=None):
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{app.port}", *[f"{k}: {v}" for k, v in headers]]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_reply(sock, timeout=10):
    """Everything until the server closes (or the timeout passes)."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


# --- bodies: caps, the shared allowance, slow senders --------------------------------------------------------

@pytest.fixture(scope="module")
def wide():
    server = HttpTestApp("--guard-host", "0.0.0.0", "--token", TOKEN, "--max-body", "4000000",
                         "--anonymous-max-body", "1000")
    yield server
    assert server.stop() == 0


def test_anonymous_body_gets_the_small_cap_before_anything_is_read(wide):
    # A public path admitted without a credential: a large declared body is refused at once.
    started = time.monotonic()
    reply = wide.raw(head(wide, "POST", "/api/login", length=250 << 20), timeout=5)
    assert reply.startswith(b"HTTP/1.1 413 ") and reply.endswith(b'{"detail":"Request body too large"}')
    assert time.monotonic() - started < 4
    # Chunked, the cap holds as the body arrives.
    chunked = head(wide, "POST", "/api/login", [("Transfer-Encoding", "chunked")]) + b"800\r\n" + b"x" * 2048 + b"\r\n0\r\n\r\n"
    assert wide.raw(chunked, timeout=5).startswith(b"HTTP/1.1 413 ")
    # The sign-in body itself is small and gets through.
    assert wide.request("POST", "/api/login", [("X-TL-ANPR", "1")], body=b'{"token": "x"}')[0] == 200


def test_authenticated_upload_keeps_the_large_cap(wide):
    status, _, body = wide.request("POST", "/api/binary?pretty=false", [("Authorization", "Bearer " + TOKEN)],
                                   body=b"x" * 3000000)
    assert (status, body) == (200, b'{"size":3000000}')


def test_bodies_share_a_bounded_allowance():
    server = HttpTestApp("--max-body", "2000000", "--max-buffered", "2100000")
    try:
        with socket.create_connection(("127.0.0.1", server.port)) as holder:
            # An upload holds what has arrived of its body (and one read's room), not what it declares:
            # one that declares much and sends little leaves the allowance to the others.
            holder.sendall(head(server, "POST", "/api/binary?pretty=false", length=2000000) + b"x" * 1000)
            time.sleep(0.3)
            assert server.request("POST", "/api/binary?pretty=false", body=b"x" * 1500000)[2] == b'{"size":1500000}'
            # Once most of its body is in, a second upload that does not fit is refused without being read,
            holder.sendall(b"x" * 1900000)
            time.sleep(0.3)
            reply = server.raw(head(server, "POST", "/api/binary", length=2000000), timeout=5)
            assert reply.startswith(b"HTTP/1.1 503 ")
            assert reply.endswith(b'{"detail":"Server busy: too many request bodies in progress"}')
            # while small requests go on.
            assert server.request("POST", "/api/binary?pretty=false", body=b"abc")[2] == b'{"size":3}'
            holder.sendall(b"x" * (2000000 - 1901000))
            assert read_reply(holder, timeout=2).split(b"\r\n\r\n", 1)[1] == b'{"size":2000000}'
        # Handled requests give their share back.
        assert server.request("POST", "/api/binary?pretty=false", body=b"x" * 2000000)[2] == b'{"size":2000000}'
    finally:
        assert server.stop() == 0


@pytest.fixture(scope="module")
def strict():
    server = HttpTestApp("--body-grace-ms", "500", "--body-min-rate", "2000", "--max-connections", "4")
    yield server
    assert server.stop() == 0


def test_trickling_body_is_cut_with_408(strict):
    with socket.create_connection(("127.0.0.1", strict.port)) as sock:
        sock.sendall(head(strict, "POST", "/api/binary", length=100000))
        started = time.monotonic()
        reply = b""
        sock.settimeout(0.2)
        while time.monotonic() - started < 10:
            try:
                sock.sendall(b"x")
                chunk = sock.recv(65536)
                if not chunk:
                    break
                reply += chunk
            except socket.timeout:
                continue
            except OSError:
                break
        took = time.monotonic() - started
    assert reply.startswith(b"HTTP/1.1 408 ")
    assert reply.endswith(b'{"detail":"Request body not received in time"}')
    assert took < 5


def test_body_at_a_fair_pace_is_read(strict):
    # 4 000 bytes in 1.2 s: slower than the grace period alone would allow, above the minimum rate.
    with socket.create_connection(("127.0.0.1", strict.port)) as sock:
        sock.sendall(head(strict, "POST", "/api/binary?pretty=false", [("Connection", "close")], length=4000))
        for _ in range(4):
            sock.sendall(b"x" * 1000)
            time.sleep(0.3)
        assert read_reply(sock).endswith(b'{"size":4000}')


def test_connections_over_the_cap_get_503(strict):
    held = [socket.create_connection(("127.0.0.1", strict.port)) for _ in range(4)]
    try:
        time.sleep(0.3)
        reply = strict.raw(head(strict, "GET", "/api/health"), timeout=5)
        assert reply.startswith(b"HTTP/1.1 503 ") and reply.endswith(b'{"detail":"Too many connections"}')
    finally:
        for sock in held:
            sock.close()
    assert wait_until(lambda: strict.raw(head(strict, "GET", "/api/health", [("Connection", "close")]), timeout=5)
                      .startswith(b"HTTP/1.1 200 "))


# --- request framing ------------------------------------------------------------------------------------------

SMUGGLED = b"GET /api/crash HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


@pytest.mark.parametrize("framing,body,status", [
    # chunked is not the final coding: the length is unknown; the rest must not run as a request
    ([("Transfer-Encoding", "gzip")], SMUGGLED, 400),
    ([("Transfer-Encoding", "chunked, gzip")], SMUGGLED, 400),
    ([("Transfer-Encoding", "chunked"), ("Transfer-Encoding", "identity")], SMUGGLED, 400),
    # chunked twice
    ([("Transfer-Encoding", "chunked"), ("Transfer-Encoding", "chunked")], b"0\r\n\r\n" + SMUGGLED, 400),
    # a coding this server does not decode
    ([("Transfer-Encoding", "gzip, chunked")], b"0\r\n\r\n" + SMUGGLED, 501),
    # a length and a transfer coding at once
    ([("Content-Length", "5"), ("Transfer-Encoding", "chunked")], b"0\r\n\r\n" + SMUGGLED, 400),
    # a bad chunk size
    ([("Transfer-Encoding", "chunked")], b"zz\r\nabc\r\n0\r\n\r\n" + SMUGGLED, 400),
])
def test_bad_framing_gets_one_reply_and_the_connection_ends(strict, framing, body, status):
    reply = strict.raw(head(strict, "POST", "/api/binary", framing) + body, timeout=5)
    assert reply.startswith(f"HTTP/1.1 {status} ".encode())
    assert reply.count(b"HTTP/1.1 ") == 1


def test_plain_chunked_body_is_still_read(strict):
    body = b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
    reply = strict.raw(head(strict, "POST", "/api/binary?pretty=false", [("Transfer-Encoding", "chunked"),
                                                                         ("Connection", "close")]) + body)
    assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b'{"size":5}')


# --- streamed JSON ---------------------------------------------------------------------------------------------

def test_streamed_json_passes_the_reindenting_layer_and_stops_with_its_client(strict):
    sock = socket.create_connection(("127.0.0.1", strict.port))
    sock.sendall(head(strict, "GET", "/api/stream/json"))
    sock.settimeout(5)
    data = b""
    while b"\r\n\r\n" not in data or b",3" not in data:
        chunk = sock.recv(65536)
        assert chunk, "stream closed"
        data += chunk
    assert b"Transfer-Encoding: chunked" in data and b"[0" in data
    assert json.loads(strict.request("GET", "/api/stream/running?pretty=false")[2]) == {"running": 1}
    sock.close()
    assert wait_until(lambda: json.loads(strict.request("GET", "/api/stream/running?pretty=false")[2])["running"] == 0)


# --- worker pool ----------------------------------------------------------------------------------------------

def test_pool_resizes_under_upload_load_never_end_the_server():
    server = HttpTestApp("--io-threads", "4", "--workers", "2")
    headers, body = multipart([("image", "x.jpg", b"x" * 300000)])
    stop = threading.Event()
    statuses, errors = [], []

    def upload():
        while not stop.is_set():
            try:
                statuses.append(server.request("POST", "/api/upload?pretty=false", headers, body)[0])
            except OSError as error:
                errors.append(error)
                return

    uploaders = [threading.Thread(target=upload) for _ in range(8)]
    for thread in uploaders:
        thread.start()
    try:
        for round_ in range(40):
            count = [1, 7, 2, 32, 3][round_ % 5]
            assert server.request("PUT", f"/api/threads?count={count}&pretty=false")[0] == 200
    finally:
        stop.set()
        for thread in uploaders:
            thread.join(30)
    assert server.proc.poll() is None, server.stop()
    assert errors == []
    assert statuses and set(statuses) == {200}
    assert server.stop() == 0


# --- MCP sessions ---------------------------------------------------------------------------------------------

MCP_HEADERS = [("Accept", "application/json, text/event-stream"), ("Content-Type", "application/json")]
INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                                    "clientInfo": {"name": "t", "version": "1"}}}).encode()
PING = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "ping"}).encode()


def test_mcp_session_cap_refuses_newcomers_instead_of_evicting_live_sessions():
    server = HttpTestApp("--mcp-max-sessions", "2", "--mcp-evict-idle-ms", "800")
    try:
        def initialize():
            status, headers, _ = server.request("POST", "/mcp/", MCP_HEADERS, INITIALIZE)
            return status, header(headers, "mcp-session-id")

        def ping(session):
            return server.request("POST", "/mcp/", MCP_HEADERS + [("Mcp-Session-Id", session)], PING)[0]

        first, second = initialize()[1], initialize()[1]
        status, _ = initialize()
        assert status == 503
        assert ping(first) == 200 and ping(second) == 200
        time.sleep(0.5)
        assert ping(second) == 200
        time.sleep(0.5)
        # Now the first has been idle long enough to make room; the second, used lately, stays.
        status, third = initialize()
        assert status == 200 and third
        assert ping(first) == 404
        assert ping(second) == 200 and ping(third) == 200
    finally:
        assert server.stop() == 0


# --- multipart part limits ----------------------------------------------------------------------------------

@pytest.mark.parametrize("parts,detail", [
    ([("region", None, b"r")] * 1001 + [("images", "x.jpg", b"x")], "Too many fields. Maximum number of fields is 1000."),
    ([("images", "x.jpg", b"x")] * 1001, "Too many files. Maximum number of files is 1000."),
    ([("region", None, b"r")] * 1000 + [("images", "x.jpg", b"x")] * 1000, None),
])
def test_multipart_part_limits(strict, parts, detail):
    headers, body = multipart(parts)
    status, _, reply = strict.request("POST", "/api/upload/batch?pretty=false", headers, body)
    if detail is None:
        assert status == 200 and len(json.loads(reply)["files"]) == 1000
    else:
        assert (status, json.loads(reply)) == (400, {"detail": detail})
