"""The detection road through the real server: every transport reads the same plates from the same
photo, storing is optional, watchlist hits raise alerts and live events, and hostile input (internal
URLs, oversized bodies, large batches) is refused."""
import base64
import json
import socket
import sqlite3
import threading
import time

import pytest

from conftest import KNOWN_PLATES, multipart, request, request_json, sample

PHOTO = "car_ja62uar.jpg"
JSON = {"Content-Type": "application/json"}
PLATE = KNOWN_PLATES[PHOTO]["text"]
INTERNAL = "URLs pointing to private/internal networks are not allowed"


def plates_of(envelope):
    return sorted(result["plate_text"] for result in envelope["results"])


def rows(server, sql, *args):
    with sqlite3.connect(server.database) as connection:
        return connection.execute(sql, args).fetchall()


def matches(value, schema, schemas):
    """Whether a JSON value has the form that a schema of the API document gives it."""
    if "$ref" in schema:
        return matches(value, schemas[schema["$ref"].rsplit("/", 1)[1]], schemas)
    if "anyOf" in schema:
        return any(matches(value, option, schemas) for option in schema["anyOf"])
    kind = schema["type"]
    if kind == "object":
        return (isinstance(value, dict) and set(schema["required"]) <= set(value) <= set(schema["properties"])
                and all(matches(item, schema["properties"][key], schemas) for key, item in value.items()))
    if kind == "array":
        return isinstance(value, list) and all(matches(item, schema["items"], schemas) for item in value)
    kinds = {"string": str, "integer": int, "number": (int, float), "boolean": bool, "null": type(None)}
    return isinstance(value, kinds[kind]) and (kind == "boolean" or not isinstance(value, bool))


def test_the_api_document_describes_the_envelope_that_the_routes_send(shared_server):
    status, document = shared_server.get("/openapi.json")
    schemas = document["components"]["schemas"]
    single = ["/api/anpr", "/api/anpr/base64", "/api/anpr/binary", "/api/anpr/url"]
    for path in single + [path.replace("/api/anpr", "/api/anpr/mmc", 1) for path in single]:
        declared = document["paths"][path]["post"]["responses"]["200"]["content"]["application/json"]["schema"]
        assert declared == {"$ref": "#/components/schemas/ANPRResponse"}, path
    for body in (sample(PHOTO), b"not an image"):
        status, envelope = shared_server.post("/api/anpr/binary", body)
        assert status == 200 and matches(envelope, {"$ref": "#/components/schemas/ANPRResponse"}, schemas), envelope
    assert envelope["success"] is False


def test_every_transport_reads_the_same_plates(shared_server, image_host):
    data = sample(PHOTO)
    port = shared_server.port
    body, content_type = multipart([("image", PHOTO, data)])
    replies = {
        "file": shared_server.post("/api/anpr", body, {"Content-Type": content_type}),
        "base64": shared_server.post("/api/anpr/base64", json.dumps({"image": base64.b64encode(data).decode()}).encode(),
                                     {"Content-Type": "application/json"}),
        "binary": shared_server.post("/api/anpr/binary", data),
        "url": shared_server.post("/api/anpr/url", json.dumps({"url": image_host.url("/" + PHOTO)}).encode()),
    }
    batch_body, batch_type = multipart([("images", PHOTO, data), ("images", "", b"not an image"),
                                        ("images", "", data)])
    batch_status, batch = shared_server.post("/api/anpr/batch", batch_body, {"Content-Type": batch_type})
    for name, (status, envelope) in replies.items():
        assert status == 200 and envelope["success"] is True, (name, envelope)
        assert PLATE in plates_of(envelope), (name, envelope)
        assert set(envelope["results"][0]) == {"plate_text", "confidence", "bbox", "detection_confidence"}
        assert isinstance(envelope["detection_id"], int)
    assert len({json.dumps(plates_of(envelope)) for _, envelope in replies.values()}) == 1

    assert batch_status == 200 and [list(item)[:3] for item in batch["results"]] == [["index", "filename", "success"]] * 3
    first, bad, third = batch["results"]
    assert (first["filename"], bad["filename"], third["filename"]) == (PHOTO, "image_1", "image_2")
    assert bad["success"] is False and set(bad) == {"index", "filename", "success", "error"}
    assert plates_of(first) == plates_of(third) == plates_of(replies["file"][1])
    assert first["results"][0]["mmc_make"] is None and first["error"] is None  # batch items keep nulls
    assert batch["total_images"] == 3 and batch["total_plates"] == 2 * len(first["results"])

    # Stored: one row per image, with its pictures on disk.
    detection_id = replies["binary"][1]["detection_id"]
    (image_path, thumbnail), = rows(shared_server, "SELECT image_path, thumbnail_path FROM detections WHERE id = ?",
                                    detection_id)
    assert (image_path, thumbnail) == (f"{detection_id}_full.jpg", f"{detection_id}_thumb.jpg")
    assert shared_server.logged("127.0.0.1 - Detected: ")


def test_store_false_leaves_no_row(shared_server):
    before = rows(shared_server, "SELECT COUNT(*) FROM detections")[0][0]
    status, envelope = shared_server.post("/api/anpr/binary?store=false&source=x", sample(PHOTO))
    assert status == 200 and envelope["success"] and "detection_id" not in envelope
    assert rows(shared_server, "SELECT COUNT(*) FROM detections")[0][0] == before


def test_source_and_region_reach_the_row(shared_server):
    status, envelope = shared_server.post("/api/anpr/binary?region=kr&source=%20gate%09north%20", sample(PHOTO))
    assert status == 200 and envelope["success"], envelope
    assert rows(shared_server, "SELECT source FROM detections WHERE id = ?", envelope["detection_id"]) == [("gate north",)]
    # A per-request region leaves the server's own region as it was.
    assert shared_server.get("/api/health")[1]["region"] == "univ"


def test_an_unknown_region_warns_once_however_often_it_is_asked(shared_server):
    for _ in range(3):
        status, envelope = shared_server.post("/api/anpr/binary?store=false&region=nowhere", sample(PHOTO))
        assert status == 200 and envelope["success"], envelope
    assert shared_server.logged("Region 'nowhere' (resolved: 'nowhere') not available in this model")
    time.sleep(0.2)
    assert shared_server.output.count("Region 'nowhere' (resolved: 'nowhere')") == 1


@pytest.mark.parametrize("url", [
    "http://127.0.0.1/", "http://127.1/", "http://2130706433/", "http://0x7f.1/", "http://010.0.0.1/",
    "http://10.1.2.3/", "http://[::1]/", "http://[fe80::1]/", "http://169.254.169.254/latest/meta-data",
    "http://LOCALHOST:8080/", "http://user:pw@192.168.0.1:8080/x", "http://0.0.0.0/", "http://100.64.0.1/",
    "http://224.0.0.1/", "file:///etc/passwd", "http://localhost.localdomain/",
])
def test_internal_urls_are_refused(shared_server, url):
    before = shared_server.get("/api/health")[1]["errors"]
    status, body = shared_server.post("/api/anpr/url", json.dumps({"url": url}).encode())
    assert (status, body) == (400, {"detail": INTERNAL})
    assert shared_server.get("/api/health")[1]["errors"] == before


def test_spaces_in_an_image_url_are_sent_percent_encoded(shared_server, image_host):
    url = image_host.url(f"/with space/{PHOTO}?note=a b")
    status, body = shared_server.post("/api/anpr/url", json.dumps({"url": url}).encode())
    assert status == 200 and body["success"] is True, body
    assert PLATE in plates_of(body)
    assert image_host.paths[-1] == f"/with%20space/{PHOTO}?note=a%20b"


def internal_name():
    """A host name of this machine that no name rule catches but that resolves to an internal address."""
    import ipaddress
    for name in (socket.gethostname(), "ip6-localhost", "ip6-loopback"):
        if name.lower().startswith("localhost"):
            continue
        try:
            addresses = {info[4][0] for info in socket.getaddrinfo(name, 80, proto=socket.IPPROTO_TCP)}
        except OSError:
            continue
        if addresses and all(not ipaddress.ip_address(a.split("%")[0]).is_global for a in addresses):
            return name
    pytest.skip("no host name here resolves to an internal address")


def test_a_name_resolving_inside_is_refused_at_connect_time(shared_server):
    # Nothing listens on the port: a connection attempt would fail with an error envelope, so only the
    # connect-time address check can answer 400.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
    url = f"http://{internal_name()}:{closed_port}/{PHOTO}"
    status, body = shared_server.post("/api/anpr/url", json.dumps({"url": url}).encode())
    assert (status, body) == (400, {"detail": INTERNAL})
    status, body = shared_server.post("/api/anpr/url", json.dumps({"url": "http://no-such-host.invalid/x.jpg"}).encode())
    assert status == 200 and body["success"] is False  # a name that does not resolve fails the fetch


@pytest.mark.parametrize("payload, status, check", [
    (b"{}", 400, lambda body: body == {"detail": "Missing 'url' field"}),
    (b'{"url": ""}', 400, lambda body: body == {"detail": "Missing 'url' field"}),
    (b"not json", 200, lambda body: body["success"] is False and "error" in body),
    (b'{"url": 5}', 200, lambda body: body["success"] is False),
])
def test_url_body_handling(shared_server, payload, status, check):
    got, body = shared_server.post("/api/anpr/url", payload)
    assert got == status and check(body), body


def test_url_fetch_failures_are_envelopes(shared_server, image_host):
    for path, text in (("/missing.jpg", "404"), ("/redirect", "302"), ("/huge", "exceeds")):
        status, body = shared_server.post("/api/anpr/url", json.dumps({"url": image_host.url(path)}).encode())
        assert status == 200 and body["success"] is False and text in body["error"], body
    assert shared_server.logged("ANPR URL error: ")


def test_image_hosts_that_keep_a_fetch_waiting_hold_up_no_other_url_request(shared_server, image_host):
    waiting = 12
    body = json.dumps({"url": image_host.url("/stall")}).encode()
    callers = [threading.Thread(target=shared_server.post, args=("/api/anpr/url", body)) for _ in range(waiting)]
    for caller in callers:
        caller.start()
    try:
        deadline = time.monotonic() + 20
        while image_host.stalled < waiting and time.monotonic() < deadline:
            time.sleep(0.05)
        assert image_host.stalled == waiting  # every fetch is under way at once, none queued behind another
        status, body = shared_server.post("/api/anpr/url", json.dumps({"url": image_host.url("/" + PHOTO)}).encode(),
                                          timeout=20)
        assert status == 200 and PLATE in plates_of(body)
    finally:
        image_host.release.set()
        for caller in callers:
            caller.join()


def test_a_failure_counts_and_is_logged_though_its_client_hung_up(shared_server, image_host):
    image_host.release.clear()
    try:
        stalled = image_host.stalled
        before = shared_server.get("/api/health")[1]["errors"]
        lines = shared_server.output.count("ANPR URL error: ")
        body = json.dumps({"url": image_host.url("/stall")}).encode()
        with socket.create_connection(("127.0.0.1", shared_server.port)) as client:
            client.sendall(b"POST /api/anpr/url HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                           % len(body) + body)
            deadline = time.monotonic() + 20
            while image_host.stalled == stalled and time.monotonic() < deadline:
                time.sleep(0.05)
            assert image_host.stalled == stalled + 1
        # the client is gone; now the fetch fails, and the failure is ours all the same
        image_host.release.set()
        deadline = time.monotonic() + 10
        while shared_server.get("/api/health")[1]["errors"] == before and time.monotonic() < deadline:
            time.sleep(0.05)
        assert shared_server.get("/api/health")[1]["errors"] == before + 1
        deadline = time.monotonic() + 10  # the output reaches us through a pipe, a little later
        while shared_server.output.count("ANPR URL error: ") == lines and time.monotonic() < deadline:
            time.sleep(0.02)
        assert shared_server.output.count("ANPR URL error: ") == lines + 1
    finally:
        image_host.release.set()


def test_a_batch_whose_client_hangs_up_still_counts_its_failures(shared_server):
    before = shared_server.get("/api/health")[1]["errors"]
    body, content_type = multipart([("images", "", b"not an image")] + [("images", PHOTO, sample(PHOTO))] * 4)
    with socket.create_connection(("127.0.0.1", shared_server.port)) as client:
        client.sendall(b"POST /api/anpr/batch?store=false HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       + content_type.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    deadline = time.monotonic() + 30  # the photos are read meanwhile
    while shared_server.get("/api/health")[1]["errors"] == before and time.monotonic() < deadline:
        time.sleep(0.1)
    assert shared_server.get("/api/health")[1]["errors"] == before + 1


def half_closed_exchange(port, head, body):
    """The whole reply (head, body) to a request whose client ends its sending side once it is sent."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as client:
        client.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
        client.shutdown(socket.SHUT_WR)
        data = b""
        while chunk := client.recv(65536):
            data += chunk
    reply_head, _, reply_body = data.partition(b"\r\n\r\n")
    return reply_head, reply_body


def test_a_client_that_half_closes_after_its_request_gets_the_whole_reply(shared_server):
    before = shared_server.get("/api/health")[1]["errors"]
    lines = shared_server.output.count("ANPR binary error: ")
    head, body = half_closed_exchange(shared_server.port, b"POST /api/anpr/binary?pretty=false HTTP/1.1\r\n"
                                      b"Host: 127.0.0.1\r\n", b"garbage")
    assert head.startswith(b"HTTP/1.1 200"), head
    reply = json.loads(body)
    assert reply["success"] is False and reply["error"]
    assert shared_server.get("/api/health")[1]["errors"] == before + 1
    deadline = time.monotonic() + 10
    while shared_server.output.count("ANPR binary error: ") == lines and time.monotonic() < deadline:
        time.sleep(0.02)
    assert shared_server.output.count("ANPR binary error: ") == lines + 1

    form, content_type = multipart([("images", PHOTO, sample(PHOTO))])
    head, body = half_closed_exchange(shared_server.port, b"POST /api/anpr/batch?store=false HTTP/1.1\r\n"
                                      b"Host: 127.0.0.1\r\nContent-Type: " + content_type.encode() + b"\r\n", form)
    assert head.startswith(b"HTTP/1.1 200"), head
    reply = json.loads(body)
    assert reply["total_images"] == 1 and reply["results"][0]["success"] is True
    assert PLATE in plates_of(reply["results"][0])


def test_base64_and_binary_failures(shared_server):
    data = base64.b64encode(sample(PHOTO)).decode()
    lines = "\n".join(data[i:i + 76] for i in range(0, len(data), 76))
    status, wrapped = shared_server.post("/api/anpr/base64?store=false", json.dumps({"image": lines}).encode(), JSON)
    assert status == 200 and PLATE in plates_of(wrapped)
    status, body = shared_server.post("/api/anpr/base64", json.dumps({"image": data.rstrip("=")[:-1]}).encode(), JSON)
    assert status == 200 and body["success"] is False
    status, body = shared_server.post("/api/anpr/base64", json.dumps({"image": "data:image/jpeg;base64," + data}).encode(),
                                       JSON)
    assert status == 200 and body["success"] is False
    assert shared_server.post("/api/anpr/base64", b"{}", JSON)[0] == 422
    before = shared_server.get("/api/health")[1]["errors"]
    status, body = shared_server.post("/api/anpr/binary", b"")
    assert status == 200 and body["success"] is False and list(body)[-1] == "error"
    assert shared_server.get("/api/health")[1]["errors"] == before + 1
    assert shared_server.logged("ANPR binary error: ")
    status, body = shared_server.post("/api/anpr", b"", {"Content-Type": "multipart/form-data; boundary=x"})
    assert status in (400, 422)


def test_huge_body_is_refused_before_it_is_read(shared_server):
    peak = shared_server.get("/api/health?detailed=false")[1]
    with socket.create_connection(("127.0.0.1", shared_server.port), timeout=30) as connection:
        connection.sendall(b"POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Content-Length: 314572800\r\n\r\n" + b"\0" * 65536)
        reply = connection.recv(4096)
    assert reply.startswith(b"HTTP/1.1 413"), reply
    assert shared_server.get("/api/health")[1]["uptime"] >= peak["uptime"]


def test_oversized_base64_text_is_refused(shared_server):
    body = b'{"image": "' + b"A" * (48 << 20) + b'"}'
    status, reply = shared_server.post("/api/anpr/base64", body, JSON)
    assert (status, reply) == (413, {"detail": "Image exceeds 32 MiB"})


def test_bodies_no_route_can_take_are_refused_before_they_are_parsed(shared_server):
    # a form of more fields than any form may carry stops at the cap, as a multipart one does
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    status, reply = shared_server.post("/api/anpr", b"&".join([b"a"] * 1001), form)
    assert (status, reply) == (400, {"detail": "Too many fields. Maximum number of fields is 1000."})
    assert shared_server.post("/api/anpr", b"&".join([b"a"] * 1000), form)[0] == 422
    # a JSON body longer than the longest image text and its companions is refused unread
    status, reply = shared_server.post("/api/anpr/base64", b"[" + b"1," * (24 << 20) + b"1]", JSON)
    assert (status, reply) == (413, {"detail": "Image exceeds 32 MiB"})
    # and what a client sent is not echoed back in megabytes
    status, _, data = request(shared_server.port, "POST", "/api/anpr/base64", b"[" + b"1," * (1 << 20) + b"1]", JSON)
    assert status == 422 and len(data) < 4096, len(data)
    assert json.loads(data)["detail"][0]["type"] == "model_attributes_type"


def test_batch_size_is_capped(shared_server):
    body, content_type = multipart([("images", f"{i}.jpg", b"x") for i in range(33)])
    status, reply = shared_server.post("/api/anpr/batch", body, {"Content-Type": content_type})
    assert status == 400 and "at most 32" in reply["detail"]


def test_watchlist_hit_raises_alert_and_live_event(start_server):
    server = start_server()
    with sqlite3.connect(server.database) as connection:
        connection.execute("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
                           (PLATE, "stolen", "2026-01-01T00:00:00"))
    events = []
    ready = threading.Event()

    def listen():
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as stream:
            stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            buffer = b""
            while b'"level": "alert"' not in buffer:
                chunk = stream.recv(65536)
                if not chunk:
                    break
                buffer += chunk
                if b"event: connected" in buffer:
                    ready.set()
            events.append(buffer.decode("utf-8", "replace"))

    listener = threading.Thread(target=listen, daemon=True)
    listener.start()
    assert ready.wait(30)
    status, envelope = server.post("/api/anpr/binary", sample(PHOTO))
    assert status == 200 and PLATE in plates_of(envelope)
    listener.join(30)
    alerts = rows(server, "SELECT plate, watchlist_label, detection_id FROM alerts")
    assert alerts == [(PLATE, "stolen", envelope["detection_id"])]
    frames = [json.loads(line[6:]) for line in events[0].split("\n") if line.startswith("data: {\"timestamp")]
    alert = [frame for frame in frames if frame["level"] == "alert"]
    assert alert and alert[0]["alert"]["plate"] == PLATE and alert[0]["detection_id"] == envelope["detection_id"]
    assert server.logged(f"WATCHLIST ALERT: '{PLATE}' matches '{PLATE}' [stolen]")


def test_text_a_client_sent_stays_inside_its_log_line(start_server):
    server = start_server()
    forged = "\n[12:00:00] [+] Server ready (forged)"
    with sqlite3.connect(server.database) as connection:
        connection.execute("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
                           (PLATE, "stolen" + forged, "2026-01-01T00:00:00"))
    status, envelope = server.post("/api/anpr/binary", sample(PHOTO))
    assert status == 200 and PLATE in plates_of(envelope)
    status, body = server.post("/api/anpr/url", json.dumps({"url": "http://127.0.0.1:1/a b\r" + forged}).encode())
    assert status == 200 and body["success"] is False
    assert server.logged("ANPR URL error: ") and server.logged("WATCHLIST ALERT: ")
    time.sleep(0.2)
    lines = [line for line in server.output.splitlines() if "forged" in line]
    assert len(lines) == 2, lines
    assert all(line.startswith("[") and "\\n[12:00:00]" in line for line in lines), lines
    assert any("WATCHLIST ALERT: " in line for line in lines) and any("ANPR URL error: " in line for line in lines)


def test_sigterm_during_a_batch_finishes_it(start_server):
    server = start_server(config={"server": {"threads": 1}})
    data = sample(PHOTO)
    body, content_type = multipart([("images", f"{i}.jpg", data) for i in range(6)])
    result = {}

    def post():
        result["reply"] = request_json(server.port, "POST", "/api/anpr/batch", body, {"Content-Type": content_type},
                                       timeout=120)

    poster = threading.Thread(target=post)
    poster.start()
    deadline = time.time() + 30
    while "Detected" not in server.output and "No plates" not in server.output and time.time() < deadline:
        time.sleep(0.01)
    assert server.stop() == 0
    poster.join(60)
    status, reply = result["reply"]
    assert status == 200 and reply["total_images"] == 6
    assert all(item["success"] for item in reply["results"])
    assert rows(server, "SELECT COUNT(*) FROM detections")[0][0] == 6


def test_decompression_bomb_is_refused_from_its_header(shared_server):
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    def png(side):
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))

    # 14000 x 14000 pixels declared, a few bytes of data: refused before any pixel is allocated.
    status, body = shared_server.post("/api/anpr/binary", png(14000))
    assert status == 200 and body["success"] is False and "exceeds limit of 178956970 pixels" in body["error"], body
    # A 64-megapixel photo is no bomb: this one fails only for its missing pixel data.
    status, body = shared_server.post("/api/anpr/binary", png(8000))
    assert status == 200 and body["success"] is False and "exceeds limit" not in body["error"], body


def test_enrichment_unavailable_still_reads_plates(shared_server):
    status, envelope = shared_server.post("/api/anpr/mmc/binary?store=false", sample(PHOTO))
    assert status == 200 and envelope["success"] is True and PLATE in plates_of(envelope)
    assert envelope["mmc_error"] == "MMC client not initialized. Results returned without MMC."
    assert set(envelope["results"][0]) == {"plate_text", "confidence", "bbox", "detection_confidence"}


def test_concurrent_requests_read_with_their_own_regions(shared_server):
    from concurrent.futures import ThreadPoolExecutor

    data = sample(PHOTO)

    def read(region):
        query = f"&region={region}" if region else ""
        status, envelope = shared_server.post(f"/api/anpr/binary?store=false{query}", data)
        assert status == 200, envelope
        return plates_of(envelope)

    universal, korean = read(None), read("kr")
    assert universal != korean  # the Korean character set cannot spell this plate
    regions = [None, "kr"] * 10
    with ThreadPoolExecutor(8) as pool:
        readings = list(pool.map(read, regions))
    assert readings == [universal if region is None else korean for region in regions]
    assert shared_server.get("/api/health")[1]["region"] == "univ"
