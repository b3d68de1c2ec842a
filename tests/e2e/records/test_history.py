"""History, statistics, export and the detection pictures through the real server."""
import csv
import io
import os
import signal
import socket
import sqlite3
import time

import pytest

from conftest import KNOWN_PLATES, call, clear_history, detect, launch, plant, request

PHOTO = "car_ja62uar.jpg"
PLATE = KNOWN_PLATES[PHOTO]["text"]


@pytest.fixture
def server(records_server):
    clear_history(records_server)
    return records_server


def test_a_detection_shows_in_history_detail_stats_and_its_pictures(server):
    envelope = detect(server)
    detection_id = envelope["detection_id"]
    status, rows = call(server, "GET", "/api/history")
    assert status == 200 and [row["id"] for row in rows] == [detection_id]
    row = rows[0]
    assert row["plates"] == [PLATE]
    assert row["thumbnail_url"] == f"/api/images/{detection_id}_thumb.jpg"
    assert row["full_image_url"] == f"/api/images/{detection_id}_full.jpg"
    assert row["crop_urls"] == [f"/api/images/{detection_id}_crop_0.jpg"]
    assert list(row)[-7:] == ["thumbnail_url", "full_image_url", "crop_urls", "processing_sec", "detector_sec",
                              "ocr_sec", "watchlist_alerts"]
    assert call(server, "GET", f"/api/history/{detection_id}") == (200, row)
    for url in (row["thumbnail_url"], row["full_image_url"], *row["crop_urls"]):
        status, headers, data = request(server.port, "GET", url)
        assert (status, headers["content-type"], data[:2]) == (200, "image/jpeg", b"\xff\xd8")
    status, stats = call(server, "GET", "/api/stats")
    assert list(stats) == ["total_detections", "successful_detections", "failed_detections", "total_plates_found",
                           "avg_processing_sec", "uptime", "requests_served"]
    assert stats["total_detections"] == 1 and stats["requests_served"] >= 1
    status, chart = call(server, "GET", "/api/stats/chart")
    assert list(chart) == ["hourly", "top_plates", "success_rate"]
    assert chart["top_plates"][0] == {"plate": PLATE, "count": 1} and chart["success_rate"] == 100.0
    status, found = call(server, "GET", f"/api/history/search?q={PLATE[2:5]}")
    assert [r["id"] for r in found] == [detection_id]
    assert call(server, "GET", "/api/history/search?q=NOSUCH")[1] == []


def images_dir(server):
    return os.path.join(server.home, "server", "results", "images")


def test_crops_left_under_a_reused_id_are_not_listed_as_the_new_detections(server):
    # what a replaced history file leaves behind: pictures of an earlier detection under the next id
    next_id = detect(server)["detection_id"] + 1
    for index in (1, 2):
        open(os.path.join(images_dir(server), f"{next_id}_crop_{index}.jpg"), "wb").close()
    assert detect(server)["detection_id"] == next_id
    row = call(server, "GET", f"/api/history/{next_id}")[1]
    assert row["crop_urls"] == [f"/api/images/{next_id}_crop_0.jpg"]


@pytest.mark.parametrize("name, prepare", [
    ("999_full.jpg", None),
    ("..", None),
    ("%2e%2e", None),
    ("..%2Fserver_config.yaml", None),
    ("..%5C..%5Capi_token", None),
    ("a%00.jpg", None),
    ("link.jpg", "symlink"),
    ("folder.jpg", "folder"),
])
def test_only_plain_files_inside_the_images_folder_are_served(server, name, prepare):
    detect(server)
    folder = images_dir(server)
    if prepare == "symlink" and not os.path.lexists(os.path.join(folder, "link.jpg")):
        os.symlink(os.path.join(server.home, "server", "api_token"), os.path.join(folder, "link.jpg"))
    if prepare == "folder":
        os.makedirs(os.path.join(folder, "folder.jpg"), exist_ok=True)
    status, body = call(server, "GET", "/api/images/" + name)
    assert status == 404 and body in ({"detail": "Image not found"}, {"detail": "Not Found"}), body


@pytest.mark.parametrize("query, expected", [
    ("limit=0", 1), ("limit=-5", 1), ("limit=2", 2), ("limit=5000", 4), ("limit=2&offset=3", 1),
    ("limit=10&offset=-4", 4),
])
def test_history_paging_is_clamped(server, query, expected):
    for _ in range(4):
        plant(server, ["AB12CDE"])
    status, rows = call(server, "GET", "/api/history?" + query)
    assert status == 200 and len(rows) == expected


def test_enrichment_of_planted_rows(server):
    bare = plant(server, [], times=(None, 0, 0.1234))
    os.makedirs(images_dir(server), exist_ok=True)
    open(os.path.join(images_dir(server), f"{bare}_crop_1.jpg"), "wb").close()
    row = call(server, "GET", f"/api/history/{bare}")[1]
    assert row["crop_urls"] == [] and row["full_image_url"] is None and row["thumbnail_url"] is None
    assert (row["processing_time"], row["processing_sec"], row["detector_sec"], row["ocr_sec"]) == (None, 0, 0, 0.123)
    assert row["watchlist_alerts"] == []


@pytest.mark.parametrize("body, status, reply, left", [
    ({"ids": ["A", 2, 3.7]}, 200, {"deleted": 3}, []),
    ({"ids": [999]}, 200, {"deleted": 0}, ["A", 2, 3]),
    ({"ids": []}, 400, {"detail": "ids must be a non-empty list"}, ["A", 2, 3]),
    ({"ids": "A"}, 400, {"detail": "ids must be a non-empty list"}, ["A", 2, 3]),
    ({}, 400, {"detail": "ids must be a non-empty list"}, ["A", 2, 3]),
    ({"ids": [2, "x"]}, 500, None, ["A", 2, 3]),
    ({"ids": [True]}, 500, None, ["A", 2, 3]),
    ({"ids": ["1_000"]}, 500, None, ["A", 2, 3]),
    ({"ids": [2, 2 ** 64 - 1]}, 500, None, ["A", 2, 3]),
    ({"ids": [2, 2 ** 63]}, 500, None, ["A", 2, 3]),
])
def test_batch_delete(server, body, status, reply, left):
    ids = [plant(server, ["AB12CDE"]) for _ in range(3)]
    # "A" stands for the first planted id written as text with blanks around it.
    names = {"A": f" {ids[0]} ", 2: ids[1], 3.7: ids[2] + 0.7}
    if isinstance(body.get("ids"), list):
        body = {"ids": [names.get(x, x) for x in body["ids"]]}
    elif body.get("ids") == "A":
        body = {"ids": str(ids[0])}
    if body.get("ids") == [True]:
        # A planted row with id 1 that true must not delete.
        plant_id_one(server)
    got_status, got = call(server, "POST", "/api/history/batch-delete", body)
    assert got_status == status
    if reply is not None:
        assert got == reply
    remaining = {row["id"] for row in call(server, "GET", "/api/history?limit=1000")[1]}
    expected = {{"A": ids[0], 2: ids[1], 3: ids[2]}[x] for x in left}
    assert expected <= remaining and not ({ids[0], ids[1], ids[2]} - expected) & remaining


def plant_id_one(server):
    import sqlite3
    with sqlite3.connect(server.database) as connection:
        connection.execute("INSERT OR IGNORE INTO detections (id, timestamp, plates) VALUES (1, '2026-01-01T00:00:00', '[]')")


def test_true_and_digit_groups_never_delete_detection_one(server):
    plant_id_one(server)
    for ids in ([True], ["1_000"], [1.0, True]):
        status, _ = call(server, "POST", "/api/history/batch-delete", {"ids": ids})
        assert status == 500
        assert call(server, "GET", "/api/history/1")[0] == 200


def test_delete_one_twice_and_route_order(server):
    detection_id = plant(server, ["AB12CDE"])
    assert call(server, "DELETE", f"/api/history/{detection_id}") == (200, {"deleted": True})
    assert call(server, "DELETE", f"/api/history/{detection_id}") == (404, {"detail": "Detection not found"})
    assert call(server, "GET", f"/api/history/{detection_id}") == (404, {"detail": "Detection not found"})
    assert call(server, "GET", "/api/history/search")[0] == 200
    assert call(server, "GET", "/api/history/abc")[0] == 422


def test_chart_on_an_empty_store(server):
    assert call(server, "GET", "/api/stats/chart?period=0") == (200, {"hourly": [], "top_plates": [],
                                                                       "success_rate": 0})


def read_csv(server, query=""):
    status, headers, data = request(server.port, "GET", "/api/history/export/csv" + query)
    headers = {name.lower(): value for name, value in headers.items()}
    assert status == 200
    assert headers["content-type"].startswith("text/csv")
    assert headers["content-disposition"] == "attachment; filename=anpr_history.csv"
    return headers, data.decode()


def test_export_of_an_empty_store(server):
    _, body = read_csv(server)
    assert body == "detection_id,timestamp,plate,confidence\n"
    assert call(server, "GET", "/api/history/export/json") == (200, [])


def chunked_body(raw):
    """The body of a chunked HTTP reply, and whether its closing chunk came."""
    body, rest = b"", raw.split(b"\r\n\r\n", 1)[1]
    while rest:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return body, True
        body, rest = body + rest[:size], rest[size + 2:]
    return body, False


def test_a_stop_during_an_export_finishes_it(tmp_path, model_cache):
    os.symlink(model_cache, tmp_path / "models")
    server = launch(tmp_path, {"mmc": {"enabled": False}, "health": {"enabled": False}})
    count = 100000
    try:
        with sqlite3.connect(server.database) as connection:
            connection.executemany(
                "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time,"
                " detector_time, ocr_time, success) VALUES (?, 1, '[\"AB123\"]', '[90.0]', '[[1, 2, 3, 4]]', 0.5, 0.25,"
                " 0.125, 1)", ((f"2026-01-02T03:{i // 3600 % 60:02d}:{i % 60:02d}",) for i in range(count)))
        with socket.create_connection(("127.0.0.1", server.port), timeout=60) as connection:
            connection.sendall(b"GET /api/history/export/csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            raw = connection.recv(65536)
            server.process.send_signal(signal.SIGTERM)  # the client has not read on: the reply is mid-way
            time.sleep(0.5)
            while chunk := connection.recv(1 << 20):
                raw += chunk
        body, complete = chunked_body(raw)
        assert complete
        assert body.count(b"\r\n") == count + 1
        assert server.process.wait(60) == 0
    finally:
        server.stop()


def test_export_to_an_http_1_0_client_is_bare_csv(server):
    import socket
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as connection:
        connection.sendall(b"GET /api/history/export/csv HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        reply = b""
        while chunk := connection.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200") and b"transfer-encoding" not in head.lower()
    assert body == b"detection_id,timestamp,plate,confidence\n"


def test_export_rows_labels_and_formula_cells(server):
    status, _ = call(server, "POST", "/api/watchlist", {"plate": "AB12", "label": "=HYPERLINK(\"x\")"},
                     {"X-TL-ANPR": "1"})
    assert status == 200
    call(server, "POST", "/api/watchlist", {"plate": "AB12CDE", "label": "second"}, {"X-TL-ANPR": "1"})
    three = plant(server, ["AB12CDE", "XY99", "-5+@"], confidences=[91.5, 80], bboxes=[[1, 2, 3, 4]],
                  mmc_data={"meta": {}, "per_plate": [{"mmc_make": "Volvo", "mmc_color": "red"}]})
    none = plant(server, [], timestamp="2026-01-01T00:00:00")
    status, rows = call(server, "GET", "/api/history/export/json")
    assert [(r["detection_id"], r["plate"], r["confidence"], r["bbox"]) for r in rows] == [
        (three, "AB12CDE", 91.5, [1, 2, 3, 4]), (three, "XY99", 80, []), (three, "-5+@", 0, []), (none, "", 0, [])]
    assert list(rows[0]) == ["detection_id", "timestamp", "plate", "confidence", "bbox", "processing_sec",
                             "detector_sec", "ocr_sec", "mmc_make", "mmc_model", "mmc_color", "mmc_type",
                             "mmc_plate_nation", "mmc_vehicle_side", "watchlist_label"]
    assert rows[0]["watchlist_label"] == "=HYPERLINK(\"x\")" and rows[1]["watchlist_label"] == ""
    assert (rows[0]["mmc_make"], rows[0]["mmc_color"], rows[1]["mmc_make"]) == ("Volvo", "red", "")
    headers, body = read_csv(server)
    assert headers.get("transfer-encoding") == "chunked"
    lines = body.split("\r\n")
    assert lines[0] == ",".join(rows[0])
    assert lines[1] == (f"{three},2026-01-02T03:04:05,AB12CDE,91.5,1|2|3|4,0.5,0.25,0.125,Volvo,,red,,,,"
                        "\"'=HYPERLINK(\"\"x\"\")\"")
    assert lines[3].startswith(f"{three},2026-01-02T03:04:05,'-5+@,0,,")
    parsed = list(csv.reader(io.StringIO(body)))
    assert [r[2] for r in parsed[1:5]] == ["AB12CDE", "XY99", "'-5+@", ""]
    assert call(server, "GET", "/api/history/export/CSV")[1] == rows
    assert len(call(server, "GET", "/api/history/export/json?limit=1")[1]) == 3


def test_export_streams_many_detections(server):
    import sqlite3
    with sqlite3.connect(server.database) as connection:
        connection.executemany("INSERT INTO detections (timestamp, plates, confidences, bboxes, processing_time,"
                               " detector_time, ocr_time) VALUES (?, ?, '[90]', '[[1,2,3,4]]', 0.1, 0.05, 0.05)",
                               [(f"2026-01-01T00:{i // 60:02d}:{i % 60:02d}", f'["P{i}"]') for i in range(1200)])
    _, body = read_csv(server)
    lines = body.rstrip("\r\n").split("\r\n")
    assert len(lines) == 1201 and len(set(lines)) == 1201


def test_json_export_streams_the_same_array_page_by_page(server):
    import json
    call(server, "POST", "/api/watchlist", {"plate": "P7", "label": "Blå bil"}, {"X-TL-ANPR": "1"})
    with sqlite3.connect(server.database) as connection:
        connection.executemany("INSERT INTO detections (timestamp, plates, confidences, bboxes, processing_time,"
                               " detector_time, ocr_time) VALUES (?, ?, '[90.5, 71]', '[[1,2,3,4]]', 0.1, 0.05, 0.05)",
                               [(f"2026-01-01T00:{i // 60:02d}:{i % 60:02d}", f'["P{i}", "Q{i}"]')
                                for i in range(600)])
    status, headers, pretty = request(server.port, "GET", "/api/history/export/json")
    headers = {name.lower(): value for name, value in headers.items()}
    assert status == 200 and headers["content-type"] == "application/json"
    assert headers.get("transfer-encoding") == "chunked"
    rows = json.loads(pretty)
    assert len(rows) == 1200 and rows[-1]["plate"] == "Q0" and rows[-16]["watchlist_label"] == "Blå bil"
    assert pretty == json.dumps(rows, indent=2, ensure_ascii=False).encode()
    status, _, compact = request(server.port, "GET", "/api/history/export/json?pretty=false&limit=400")
    assert compact == json.dumps(rows[:800], separators=(",", ":"), ensure_ascii=False).encode()
    # a client that ends its sending side once its request is out still gets the whole array
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as raw:
        raw.sendall(b"GET /api/history/export/json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        raw.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := raw.recv(65536):
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and body.endswith(b"0\r\n\r\n")
    whole = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            break
        whole, body = whole + body[:size], body[size + 2:]
    assert whole == pretty
    # a newest row that cannot be written as JSON: an error status, not a 200 with a cut array
    with sqlite3.connect(server.database) as connection:
        connection.execute("INSERT INTO detections (timestamp, plates, confidences, bboxes, processing_time,"
                           " detector_time, ocr_time) VALUES ('2027-01-01T00:00:00', '[\"N1\"]', '[NaN]', '[]',"
                           " 0.1, 0.05, 0.05)")
    status, _, _ = request(server.port, "GET", "/api/history/export/json")
    assert status == 500


def test_export_while_detections_are_stored_repeats_none(server):
    import sqlite3
    import threading
    insert = ("INSERT INTO detections (timestamp, plates, confidences, bboxes, processing_time, detector_time,"
              " ocr_time) VALUES (?, ?, '[90]', '[[1,2,3,4]]', 0.1, 0.05, 0.05)")
    with sqlite3.connect(server.database) as connection:
        connection.executemany(insert, [(f"2026-01-01T{i // 3600:02d}:{i // 60 % 60:02d}:{i % 60:02d}", f'["P{i}"]')
                                        for i in range(4000)])
    stop = threading.Event()

    def store_more():
        with sqlite3.connect(server.database, timeout=10) as connection:
            i = 0
            while not stop.is_set():
                connection.execute(insert, (f"2026-02-01T00:00:{i % 60:02d}.{i:06d}", f'["N{i}"]'))
                connection.commit()
                i += 1
                stop.wait(0.002)

    writer = threading.Thread(target=store_more)
    writer.start()
    try:
        for _ in range(3):
            status, rows = call(server, "GET", "/api/history/export/json")
            ids = [row["detection_id"] for row in rows]
            assert status == 200 and len(ids) == len(set(ids)) and len(ids) >= 4000
    finally:
        stop.set()
        writer.join()


def test_watchlist_matches_follow_each_rows_own_plates(server):
    for plate, label in (("AB12", "first"), ("XY99", "second"), ("AB12CDE", "third")):
        call(server, "POST", "/api/watchlist", {"plate": plate, "label": label}, {"X-TL-ANPR": "1"})
    plain = plant(server, ["QQ11"])
    both = plant(server, ["XY99", "AB12CDE", "XY99"])
    empty = plant(server, [])
    rows = {row["id"]: row["watchlist_alerts"] for row in call(server, "GET", "/api/history")[1]}
    assert rows[plain] == [] and rows[empty] == []
    # Per plate in the row's order, and per plate the entries in the store's order.
    xy = [{"plate": "XY99", "label": "second"}]
    ab = [m for m in rows[both] if m["plate"] == "AB12CDE"]
    assert sorted(m["label"] for m in ab) == ["first", "third"]
    assert rows[both] == xy + ab + xy
