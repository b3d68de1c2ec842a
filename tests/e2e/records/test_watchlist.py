"""Watchlist, alerts, logs and live events through the real server."""
import json
import socket
import time

import pytest

from conftest import KNOWN_PLATES, call, clear_history, detect, plant

PHOTO = "car_ja62uar.jpg"
PLATE = KNOWN_PLATES[PHOTO]["text"]
CHANGE = {"X-TL-ANPR": "1"}


@pytest.fixture
def server(records_server):
    clear_history(records_server)
    return records_server


def log_messages(server, limit=500):
    return [entry["message"] for entry in call(server, "GET", f"/api/logs?limit={limit}")[1]]


def test_add_normalises_the_stored_plate_and_logs_it_as_sent(server):
    status, reply = call(server, "POST", "/api/watchlist", {"plate": " ab-12 cd ", "label": " van "}, CHANGE)
    assert status == 200 and list(reply) == ["id", "plate", "label"]
    assert (reply["plate"], reply["label"]) == ("AB-12 CD", " van ")
    entries = call(server, "GET", "/api/watchlist")[1]
    assert [(e["id"], e["plate"], e["label"]) for e in entries] == [(reply["id"], "AB-12 CD", "van")]
    assert list(entries[0]) == ["id", "plate", "label", "note", "created_at"]
    assert "Watchlist: added ' ab-12 cd ' [ van ]" in log_messages(server)
    second = call(server, "POST", "/api/watchlist", {"plate": "ab-12 cd"}, CHANGE)[1]
    assert second["id"] != reply["id"] and second["label"] == ""
    assert call(server, "DELETE", f"/api/watchlist/{reply['id']}") == (200, {"deleted": True})
    assert f"Watchlist: removed entry #{reply['id']}" in log_messages(server)
    before = len(log_messages(server))
    assert call(server, "DELETE", f"/api/watchlist/{reply['id']}") == (404, {"detail": "Watchlist entry not found"})
    assert len(log_messages(server)) == before


@pytest.mark.parametrize("body, status, detail", [
    ({"plate": "   "}, 400, "Plate text is required"),
    ({"plate": ""}, 400, "Plate text is required"),
    ({"label": "x"}, 422, None),
])
def test_add_refusals(server, body, status, detail):
    got_status, got = call(server, "POST", "/api/watchlist", body, CHANGE)
    assert got_status == status
    if detail:
        assert got == {"detail": detail}
    assert call(server, "GET", "/api/watchlist")[1] == []


@pytest.mark.parametrize("plate, label", [
    ("AB12\n[12:00:00] [+] forged", "x"),
    ("AB12", "van\r\n[12:00:00] [x] forged"),
    ("AB12", "van\u2028forged\x1b[31m\x85"),
])
def test_control_characters_cannot_forge_a_log_line(server, plate, label):
    seen = len(server.lines)
    status, reply = call(server, "POST", "/api/watchlist", {"plate": plate, "label": label}, CHANGE)
    assert status == 200 and reply["label"] == label
    added = [m for m in log_messages(server) if m.startswith("Watchlist: added")][-1]
    assert not any(ch in added for ch in "\n\r\x1b\x85\u2028")
    assert "forged" in added and ("\\n" in added or "\\u2028" in added)
    time.sleep(0.1)
    console = [line for line in server.lines[seen:] if "forged" in line]
    assert len(console) == 1 and "Watchlist: added" in console[0]


def test_watchlist_hit_raises_an_alert_and_live_events(server):
    call(server, "POST", "/api/watchlist", {"plate": PLATE, "label": "stolen"}, CHANGE)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as stream:
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        received = b""
        while b"event: connected" not in received:
            received += stream.recv(4096)
        envelope = detect(server)
        deadline = time.time() + 10
        while b'"level": "alert"' not in received and time.time() < deadline:
            received += stream.recv(65536)
    assert b"event: connected\ndata: {}\n\n" in received
    frames = [json.loads(line[6:]) for line in received.decode().split("\n") if line.startswith("data: {\"")]
    levels = [f["level"] for f in frames]
    assert levels.index("alert") > 0 and levels[levels.index("alert") - 1] == "warning"
    alert_frame = frames[levels.index("alert")]
    assert alert_frame["detection_id"] == envelope["detection_id"]
    assert "alert" not in [entry["level"] for entry in call(server, "GET", "/api/logs?limit=500")[1]]

    status, alerts = call(server, "GET", "/api/alerts")
    assert status == 200 and len(alerts) == 1
    assert list(alerts[0]) == ["id", "timestamp", "plate", "watchlist_label", "note", "detection_id", "confidence",
                               "is_read"]
    assert (alerts[0]["plate"], alerts[0]["watchlist_label"], alerts[0]["is_read"]) == (PLATE, "stolen", 0)
    assert call(server, "GET", "/api/alerts/count") == (200, {"count": 1})
    assert call(server, "POST", "/api/alerts/read", headers=CHANGE) == (200, {"marked": 1})
    assert call(server, "POST", "/api/alerts/read", headers=CHANGE) == (200, {"marked": 0})
    assert call(server, "GET", "/api/alerts/count") == (200, {"count": 0})
    assert call(server, "GET", "/api/alerts")[1][0]["is_read"] == 1
    rows = call(server, "GET", "/api/history")[1]
    assert rows[0]["watchlist_alerts"] == [{"plate": PLATE, "label": "stolen"}]


def add_alert(server, plate, detection_id):
    import sqlite3
    with sqlite3.connect(server.database) as connection:
        connection.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence)"
                           " VALUES ('2026-01-01T00:00:00', ?, 'x', ?, 90)", (plate, detection_id))


@pytest.mark.parametrize("plate, per_plate, expected", [
    ("BBB", [{"mmc_make": "Audi", "mmc_color": "red", "mmc_model": "A4"}, {"mmc_make": "Volvo"}],
     {"mmc_color": "", "mmc_make": "Volvo", "mmc_model": ""}),
    ("ZZZ", [{"mmc_make": "Audi", "mmc_color": "red", "mmc_model": "A4"}],
     {"mmc_color": "red", "mmc_make": "Audi", "mmc_model": "A4"}),
    ("AAA", [{"mmc_make": "", "mmc_color": "red", "mmc_model": "A4"}], {}),
    ("AAA", None, {}),
])
def test_alert_enrichment_follows_the_alerts_plate(server, plate, per_plate, expected):
    mmc = {"meta": {}, "per_plate": per_plate} if per_plate is not None else None
    detection_id = plant(server, ["AAA", "BBB"], mmc_data=mmc)
    add_alert(server, plate, detection_id)
    alert = call(server, "GET", "/api/alerts")[1][0]
    assert {k: v for k, v in alert.items() if k.startswith("mmc_")} == expected
    assert list(alert)[-len(expected):] == list(expected) if expected else list(alert)[-1] == "is_read"


def test_alert_of_a_deleted_detection_and_limit_clamp(server):
    for i in range(3):
        add_alert(server, "AAA", 424242 + i)
    assert len(call(server, "GET", "/api/alerts?limit=0")[1]) == 1
    assert len(call(server, "GET", "/api/alerts?limit=-3")[1]) == 1
    assert len(call(server, "GET", "/api/alerts?limit=1000")[1]) == 3
    assert len(call(server, "GET", "/api/alerts?limit=9223372036854775808")[1]) == 3
    assert list(call(server, "GET", "/api/alerts")[1][0])[-1] == "is_read"


@pytest.mark.parametrize("limit, expected", [("0", 1), ("-2", 1), ("3", 3), ("1000", None),
                                             ("99999999999999999999", None), ("-99999999999999999999", 1)])
def test_logs_limit_is_clamped(server, limit, expected):
    entries = call(server, "GET", f"/api/logs?limit={limit}")[1]
    if expected is None:
        assert 3 < len(entries) <= 500
    else:
        assert len(entries) == expected
    assert list(entries[0]) == ["timestamp", "full_timestamp", "message", "level"]
