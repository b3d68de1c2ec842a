"""The HTTP layer's framework behaviours over real sockets: routing, validation, bodies, re-indenting,
CORS, streaming, limits, the worker pool, the API document and the server's start and stop."""
import json
import signal
import socket
import subprocess
import threading
import time

import pytest

from http_app import APP, HttpTestApp, app_headers, header, multipart, wait_until

ORIGIN = "http://allowed.example"


@pytest.fixture(scope="module")
def app():
    server = HttpTestApp("--cors", ORIGIN, "--io-threads", "2")
    yield server
    assert server.stop() == 0
    assert server.lines[0] == "startup" and server.lines[-1] == "shutdown"


def compact(app, method, path, headers=None, body=None):
    sep = "&" if "?" in path else "?"
    status, got_headers, data = app.request(method, path + sep + "pretty=false", headers, body)
    return status, got_headers, data


# --- router -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/nowhere", 404, b'{"detail":"Not Found"}'),
    ("PUT", "/api/items/3", 405, b'{"detail":"Method Not Allowed"}'),
    ("HEAD", "/api/health", 405, b""),
    ("GET", "/api/items/search?q=a", 200, b'{"q":"a","limit":100,"min_confidence":0.0,"date_from":null}'),
    ("POST", "/api/items/batch-delete", 200, b'{"route":"batch-delete","size":2}'),
    ("DELETE", "/api/items/7", 200, b'{"deleted":7}'),
    ("GET", "/api/items/404", 404, b'{"detail":"Item not found"}'),
])
def test_routes_match_in_registration_order(app, method, path, status, body):
    got_status, headers, data = compact(app, method, path, body=b"{}" if method == "POST" else None)
    assert got_status == status
    assert data == body
    if status == 405:
        assert header(headers, "allow") == ("GET" if method == "HEAD" else "GET, DELETE")


def test_trailing_slash_redirects_to_the_absolute_toggled_url(app):
    status, headers, body = app.request("GET", "/api/health/?detailed=1")
    assert status == 307 and body == b""
    assert header(headers, "location") == f"http://127.0.0.1:{app.port}/api/health?detailed=1"
    status, headers, _ = app.request("POST", "/mcp")
    assert status == 307 and header(headers, "location") == f"http://127.0.0.1:{app.port}/mcp/"


# --- validation ---------------------------------------------------------------------------------------

def fault(kind, loc, msg, value, **extra):
    item = {"type": kind, "loc": loc, "msg": msg, "input": value}
    item.update(extra)
    return item


INT_MSG = "Input should be a valid integer, unable to parse string as an integer"


@pytest.mark.parametrize("method,path,faults", [
    ("PUT", "/api/threads", [fault("missing", ["query", "count"], "Field required", None)]),
    ("PUT", "/api/threads?count=x", [fault("int_parsing", ["query", "count"], INT_MSG, "x")]),
    ("GET", "/api/items/abc", [fault("int_parsing", ["path", "item_id"], INT_MSG, "abc")]),
    ("GET", "/api/items/search?limit=1.5&min_confidence=high", [
        fault("int_parsing", ["query", "limit"], INT_MSG, "1.5"),
        fault("float_parsing", ["query", "min_confidence"],
              "Input should be a valid number, unable to parse string as a number", "high")]),
    ("GET", "/api/health?detailed=maybe", [
        fault("bool_parsing", ["query", "detailed"], "Input should be a valid boolean, unable to interpret input",
              "maybe")]),
])
def test_validation_faults_come_in_one_422_list(app, method, path, faults):
    status, _, body = compact(app, method, path)
    assert status == 422
    assert json.loads(body) == {"detail": faults}


def test_missing_query_fault_has_the_exact_compact_form(app):
    assert compact(app, "PUT", "/api/threads")[2] == \
        b'{"detail":[{"type":"missing","loc":["query","count"],"msg":"Field required","input":null}]}'


@pytest.mark.parametrize("text,value", [
    ("1", True), ("0", False), ("TRUE", True), ("False", False), ("yes", True), ("No", False), ("on", True),
    ("OFF", False), ("t", True), ("F", False), ("y", True), ("n", False),
])
def test_boolean_texts(app, text, value):
    status, _, body = compact(app, "GET", "/api/health?detailed=" + text)
    assert status == 200 and json.loads(body)["detailed"] is value


def test_repeated_query_values_last_wins_and_numbers_follow_python(app):
    status, _, body = compact(app, "GET", "/api/items/search?q=a&q=b&limit=%208_000%20&min_confidence=1e-5")
    assert status == 200
    assert json.loads(body) == {"q": "b", "limit": 8000, "min_confidence": 1e-05, "date_from": None}


# --- request bodies ---------------------------------------------------------------------------------------

def test_multipart_file_and_field(app):
    headers, body = multipart([("image", "car.jpg", b"\xff\xd8\x00binary\r\n--not-a-boundary"), ("region", None, b"korea")])
    status, _, data = compact(app, "POST", "/api/upload?store=off&source=cam1", headers, body)
    assert status == 200
    assert json.loads(data) == {"filename": "car.jpg", "content_type": "image/jpeg", "size": 27,
                                "checksum": json.loads(data)["checksum"], "region": "korea", "store": False,
                                "source": "cam1"}


def test_multipart_part_without_filename_is_not_a_file(app):
    headers, body = multipart([("image", None, b"text")])
    status, _, data = compact(app, "POST", "/api/upload", headers, body)
    assert status == 422
    assert json.loads(data) == {"detail": [fault("value_error", ["body", "image"],
                                                 "Value error, Expected UploadFile, received: <class 'str'>", "text",
                                                 ctx={"error": {}})]}


def test_multipart_missing_file_and_unparsable_body(app):
    headers, body = multipart([("region", None, b"korea")])
    status, _, data = compact(app, "POST", "/api/upload", headers, body)
    assert status == 422 and json.loads(data)["detail"] == [fault("missing", ["body", "image"], "Field required", None)]
    status, _, data = compact(app, "POST", "/api/upload", [("Content-Type", "multipart/form-data; boundary=B")],
                              b"--B\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\nno end")
    assert status == 400 and data == b'{"detail":"There was an error parsing the body"}'
    status, _, data = compact(app, "POST", "/api/upload", [("Content-Type", "text/plain")], b"raw")
    assert status == 422


def test_multipart_several_files(app):
    headers, body = multipart([("images", "a.jpg", b"1"), ("images", "b.jpg", b"22"), ("region", None, b"eu")])
    status, _, data = compact(app, "POST", "/api/upload/batch", headers, body)
    assert status == 200
    assert json.loads(data) == {"files": [{"filename": "a.jpg", "size": 1}, {"filename": "b.jpg", "size": 2}],
                                "region": "eu"}


@pytest.mark.parametrize("content_type,body,faults", [
    ("application/json", b"", [fault("missing", ["body"], "Field required", None)]),
    ("application/json", b'{"image": 1', [{"type": "json_invalid", "loc": ["body", 11], "msg": "JSON decode error",
                                           "input": {}, "ctx": {"error": "Expecting ',' delimiter"}}]),
    ("application/json", b'{"region": "eu"}', [fault("missing", ["body", "image"], "Field required", {"region": "eu"})]),
    ("application/json", b'{"image": 5}', [fault("string_type", ["body", "image"], "Input should be a valid string", 5)]),
    ("application/json", b'[1]', [fault("model_attributes_type", ["body"],
                                         "Input should be a valid dictionary or object to extract fields from", [1])]),
    ("text/plain", b'{"image": "x"}', [fault("model_attributes_type", ["body"],
                                              "Input should be a valid dictionary or object to extract fields from",
                                              '{"image": "x"}')]),
])
def test_json_body_faults(app, content_type, body, faults):
    status, _, data = compact(app, "POST", "/api/base64", [("Content-Type", content_type)], body)
    assert status == 422
    assert json.loads(data) == {"detail": faults}


@pytest.mark.parametrize("headers", [[("Content-Type", "application/json")], [("Content-Type", "application/vnd.x+json")], []])
def test_json_body_accepted_with_json_or_no_content_type(app, headers):
    status, _, data = compact(app, "POST", "/api/base64", headers, b'{"image": "QUJD", "region": null}')
    assert status == 200 and json.loads(data) == {"image_length": 4, "region": None}


# --- JSON re-indenting --------------------------------------------------------------------------------

def test_replies_are_reindented_unless_pretty_is_false(app):
    status, headers, body = app.request("GET", "/api/unicode")
    assert body.decode() == '{\n  "plate": "서울 12가 3456",\n  "score": 0.5,\n  "empty": []\n}'
    assert app_headers(headers)[:2] == [("content-length", str(len(body))), ("content-type", "application/json")]
    for value in ["False", "0", "no", ""]:
        assert app.request("GET", "/api/unicode?pretty=" + value)[2] == body
    assert app.request("GET", "/api/unicode?pretty=false")[2] == '{"plate":"서울 12가 3456","score":0.5,"empty":[]}'.encode()
    assert app.request("GET", "/api/unicode?pretty=false&pretty=true")[2] == body
    assert app.request("GET", "/api/unicode?pretty=true&pretty=false")[2] != body


def test_error_reply_leaves_as_three_lines(app):
    assert app.request("GET", "/nowhere")[2] == b'{\n  "detail": "Not Found"\n}'


def test_non_json_body_with_json_type_and_other_types_pass_unchanged(app):
    status, headers, body = app.request("GET", "/api/not-json")
    assert status == 200 and body == b"{not json"
    assert header(headers, "content-type") == "application/json; charset=utf-8"
    status, headers, body = app.request("GET", "/")
    assert body == b"<h1>dashboard</h1>" and header(headers, "content-type") == "text/html; charset=utf-8"


def test_reindented_reply_keeps_status_and_set_cookie(app):
    status, headers, body = app.request("POST", "/api/login", body=b"{}")
    assert status == 200 and body == b'{\n  "success": true\n}'
    assert header(headers, "set-cookie").endswith("; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict")
    names = [k for k, _ in app_headers(headers)]
    assert names == ["content-length", "content-type", "set-cookie"]


# --- CORS ---------------------------------------------------------------------------------------------------

def test_cors_headers_on_an_allowed_origin(app):
    status, headers, _ = app.request("GET", "/api/health", [("Origin", ORIGIN)])
    assert status == 200
    assert header(headers, "access-control-allow-origin") == ORIGIN
    assert header(headers, "access-control-expose-headers") == "Mcp-Session-Id"
    assert header(headers, "vary") == "Origin"
    status, headers, _ = app.request("GET", "/api/health")
    assert header(headers, "access-control-allow-origin") is None


def test_cors_preflight(app):
    status, headers, body = app.request("OPTIONS", "/api/items/1", [
        ("Origin", ORIGIN), ("Access-Control-Request-Method", "PUT"), ("Access-Control-Request-Headers", "X-Custom")])
    assert (status, body) == (200, b"OK")
    assert app_headers(headers) == [
        ("vary", "Origin"), ("access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS"),
        ("access-control-max-age", "600"), ("access-control-allow-origin", ORIGIN),
        ("access-control-allow-headers", "X-Custom"), ("content-length", "2"),
        ("content-type", "text/plain; charset=utf-8")]
    status, _, body = app.request("OPTIONS", "/api/items/1", [("Origin", ORIGIN), ("Access-Control-Request-Method", "PATCH")])
    assert (status, body) == (400, b"Disallowed CORS method")


def test_no_cors_headers_without_configured_origins():
    server = HttpTestApp()
    try:
        own = f"http://127.0.0.1:{server.port}"
        status, headers, _ = server.request("GET", "/api/health", [("Origin", own)])
        assert status == 200
        assert not [k for k, _ in headers if k.lower().startswith("access-control")]
    finally:
        assert server.stop() == 0


# --- streaming ------------------------------------------------------------------------------------------------

def read_until(sock, marker, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def open_events(app):
    sock = socket.create_connection(("127.0.0.1", app.port))
    sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{app.port}\r\n\r\n".encode())
    head = read_until(sock, b"event: connected")
    return sock, head


def subscribers(app):
    return json.loads(compact(app, "GET", "/api/events/count")[2])["subscribers"]


def test_server_sent_events_stream_and_disconnect(app):
    sock, head = open_events(app)
    assert b"content-type: text/event-stream" in head and b"Transfer-Encoding: chunked" in head
    assert b"event: connected\ndata: {}\n\n" in head
    assert wait_until(lambda: subscribers(app) == 1)
    compact(app, "POST", "/api/events/emit?text=caf%C3%A9", body=b"")
    data = read_until(sock, b'"}\n\n')
    assert b'data: {"message": "caf\\u00e9"}\n\n' in data
    sock.close()
    # The closed client is noticed and its queue unregistered.
    assert wait_until(lambda: subscribers(app) == 0)


def test_chunked_export_with_attachment_header(app):
    status, headers, body = app.request("GET", "/api/export/csv?limit=2")
    assert status == 200 and body == b"id,plate\r\n0,AB0\r\n1,AB1\r\n"
    assert header(headers, "content-disposition") == "attachment; filename=export.csv"
    assert header(headers, "transfer-encoding") == "chunked"
    status, _, body = compact(app, "GET", "/api/export/json?limit=2")
    assert body == b'[{"id":0},{"id":1}]'


# --- worker pool, handlers' errors -----------------------------------------------------------------------------

def test_worker_pool_resize(app):
    assert json.loads(compact(app, "GET", "/api/threads")[2]) == {"threads": 4, "active": 0}
    for count in ["0", "33"]:
        assert compact(app, "PUT", "/api/threads?count=" + count)[:3:2] == \
            (400, b'{"detail":"Thread count must be between 1 and 32"}')
    assert json.loads(compact(app, "PUT", "/api/threads?count=8")[2]) == {"threads": 8, "previous": 4}
    assert json.loads(compact(app, "PUT", "/api/threads?count=1")[2]) == {"threads": 1, "previous": 8}
    assert json.loads(compact(app, "PUT", "/api/threads?count=32")[2]) == {"threads": 32, "previous": 1}
    headers, body = multipart([("image", "x.jpg", b"abc")])
    assert compact(app, "POST", "/api/upload", headers, body)[0] == 200
    assert json.loads(compact(app, "PUT", "/api/threads?count=4")[2])["previous"] == 32


def test_unhandled_error_is_a_plain_500(app):
    status, headers, body = app.request("GET", "/api/crash", [("Origin", ORIGIN)])
    assert (status, body) == (500, b"Internal Server Error")
    assert header(headers, "content-type") == "text/plain; charset=utf-8"
    assert header(headers, "access-control-allow-origin") is None
    assert app.request("GET", "/api/health")[0] == 200


# --- API document ---------------------------------------------------------------------------------------------

def test_openapi_document_and_pages(app):
    doc = json.loads(app.request("GET", "/openapi.json")[2])
    assert doc["openapi"] == "3.1.0" and doc["info"]["title"] == "Tolvane ANPR Server"
    upload = doc["paths"]["/api/upload"]["post"]
    assert upload["operationId"] == "upload_file_api_upload_post" and upload["summary"] == "Upload File"
    assert upload["tags"] == ["Detection"]
    assert "422" in upload["responses"]
    assert doc["paths"]["/api/base64"]["post"]["description"].startswith("Detect plates from a base64")
    assert "/api/login" not in doc["paths"] and "/" in doc["paths"] and "/mcp" not in doc["paths"]
    assert doc["components"]["schemas"]["Base64ImageRequest"]["required"] == ["image"]
    docs = app.request("GET", "/docs")[2].decode()
    assert "/docs/assets/swagger-ui-bundle.js" in docs and "'/openapi.json'" in docs
    status, headers, script = app.request("GET", "/docs/assets/swagger-ui-bundle.js")
    assert status == 200 and len(script) > 100000 and header(headers, "content-type").startswith("text/javascript")
    assert "/redoc/assets/redoc.standalone.js" in app.request("GET", "/redoc")[2].decode()
    assert app.request("GET", "/redoc/assets/redoc.standalone.js")[0] == 200


# --- limits ---------------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def limited():
    server = HttpTestApp("--max-body", "1000", "--max-header", "2048", "--header-timeout-ms", "300",
                         "--keep-alive-ms", "300")
    yield server
    assert server.stop() == 0


def test_body_limit(limited):
    status, _, body = limited.request("POST", "/api/binary", body=b"x" * 1000)
    assert status == 200
    status, _, body = limited.request("POST", "/api/binary", body=b"x" * 1001)
    assert (status, body) == (413, b'{"detail":"Request body too large"}')
    chunked = (f"POST /api/binary HTTP/1.1\r\nHost: 127.0.0.1:{limited.port}\r\nTransfer-Encoding: chunked\r\n\r\n"
               "400\r\n" + "x" * 1024 + "\r\n0\r\n\r\n").encode()
    assert limited.raw(chunked).startswith(b"HTTP/1.1 413 ")


@pytest.mark.parametrize("unended", ["2;" + "e" * (1 << 20), "0\r\nX-Trailer: " + "t" * (1 << 20)],
                         ids=["chunk extension", "trailer"])
def test_a_chunk_line_or_trailer_that_never_ends_is_refused_not_held(limited, unended):
    head = f"POST /api/binary HTTP/1.1\r\nHost: 127.0.0.1:{limited.port}\r\nTransfer-Encoding: chunked\r\n\r\n"
    with socket.create_connection(("127.0.0.1", limited.port), timeout=8) as sock:
        try:
            sock.sendall((head + unended).encode())
        except OSError:
            pass  # the server has answered and closed while the line was still coming
        assert read_until(sock, b"\r\n").startswith(b"HTTP/1.1 400 ")


def test_header_limit_and_bad_requests(limited):
    reply = limited.raw(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{limited.port}\r\nX-Big: {'a' * 4000}\r\n\r\n".encode())
    assert reply.startswith(b"HTTP/1.1 431 ")
    assert limited.raw(b"NOT HTTP AT ALL\r\n\r\n").startswith(b"HTTP/1.1 400 ")


def test_slow_clients_are_cut_off(limited):
    # A head that never completes, and an idle kept-alive connection, are both closed by the server.
    assert limited.raw(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1", timeout=10) == b""
    reply = limited.raw(f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{limited.port}\r\n\r\n".encode(), timeout=10)
    assert reply.startswith(b"HTTP/1.1 200 ")


def test_expect_continue(limited):
    with socket.create_connection(("127.0.0.1", limited.port), timeout=10) as sock:
        sock.sendall(f"POST /api/binary?pretty=false HTTP/1.1\r\nHost: 127.0.0.1:{limited.port}\r\n"
                     "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n".encode())
        assert read_until(sock, b"\r\n\r\n").startswith(b"HTTP/1.1 100 Continue")
        sock.sendall(b"abc")
        assert read_until(sock, b'{"size":3}').endswith(b'{"size":3}')
    # HTTP/1.0 has no interim replies: the client hears only the answer
    old = limited.raw(f"POST /api/binary?pretty=false HTTP/1.0\r\nHost: 127.0.0.1:{limited.port}\r\n"
                      "Content-Length: 3\r\nExpect: 100-continue\r\n\r\nabc".encode())
    assert old.startswith(b"HTTP/1.0 200 ") and old.endswith(b'{"size":3}')


def test_keep_alive_serves_several_requests_on_one_connection(limited):
    one = f"GET /api/items/1?pretty=false HTTP/1.1\r\nHost: 127.0.0.1:{limited.port}\r\n\r\n"
    last = f"GET /api/items/2?pretty=false HTTP/1.1\r\nHost: 127.0.0.1:{limited.port}\r\nConnection: close\r\n\r\n"
    reply = limited.raw((one + last).encode())
    assert reply.count(b"HTTP/1.1 200 ") == 2 and reply.endswith(b'{"item_id":2}')


# --- start and stop ---------------------------------------------------------------------------------------------

def test_failed_startup_ends_the_process_with_status_3():
    proc = subprocess.run([APP, "--port", "0", "--fail-startup"], capture_output=True, text=True, timeout=20)
    assert proc.returncode == 3
    assert "listening on" not in proc.stdout
    assert "storage section missing" in proc.stderr


@pytest.mark.parametrize("sig, twice", [(signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGINT, True)])
def test_graceful_stop_finishes_requests_and_ends_streams(sig, twice):
    # twice: one Ctrl+C that reaches the server both from the terminal and through its parent
    server = HttpTestApp()
    events, _ = open_events(server)
    result = {}

    def slow():
        result["reply"] = server.request("GET", "/api/slow?ms=700&pretty=false")

    worker = threading.Thread(target=slow)
    worker.start()
    time.sleep(0.2)
    if twice:
        server.proc.send_signal(sig)
        time.sleep(0.05)
    code = server.stop(sig)
    worker.join(10)
    assert code == 0
    assert result["reply"][0] == 200 and result["reply"][2] == b'{"slept_ms":700}'
    # The event stream was ended with its last chunk rather than cut.
    assert read_until(events, b"0\r\n\r\n").endswith(b"0\r\n\r\n")
    events.close()
    assert server.lines[-1] == "shutdown"
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.port), timeout=2).close()
