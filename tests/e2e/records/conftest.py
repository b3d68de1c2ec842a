"""The records, control and dashboard routes against the real tl-anpr-server on loopback. The server
fixtures come from the server suite; rows are planted straight into the server's history file where a
case needs stored detections of a precise shape."""
import importlib.util
import json
import os
import sqlite3
import subprocess

import pytest

_spec = importlib.util.spec_from_file_location(
    "server_fixtures", os.path.join(os.path.dirname(__file__), "..", "server", "conftest.py"))
server_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(server_fixtures)

KNOWN_PLATES = server_fixtures.KNOWN_PLATES
SERVER = server_fixtures.SERVER
ServerProcess = server_fixtures.ServerProcess
free_port = server_fixtures.free_port
multipart = server_fixtures.multipart
request = server_fixtures.request
request_json = server_fixtures.request_json
sample = server_fixtures.sample
write_config = server_fixtures.write_config
model_cache = server_fixtures.model_cache
start_server = server_fixtures.start_server

JSON = {"Content-Type": "application/json"}


def launch(home, config, env=None, host="127.0.0.1"):
    config_path = home / "config.yaml"
    write_config(config_path, config)
    port = free_port()
    environment = dict(os.environ, TOLVANE_ANPR_HOME=str(home), TZ="UTC")
    environment.pop("ANPR_PORT", None)
    environment.update(env or {})
    process = subprocess.Popen([SERVER, "--host", host, "--port", str(port), "--config", str(config_path)],
                               env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               errors="replace")
    server = ServerProcess(str(home), port, process, str(config_path))
    server.wait_listening()
    return server


@pytest.fixture(scope="module")
def records_server(tmp_path_factory, model_cache):
    """One loopback server per module, with models, enrichment off and the health monitor off."""
    home = tmp_path_factory.mktemp("records_home")
    os.symlink(model_cache, home / "models")
    server = launch(home, {"mmc": {"enabled": False}, "health": {"enabled": False}})
    yield server
    server.stop()


def call(server, method, path, body=None, headers=None):
    """(status, parsed JSON or text) of one request; dict/list bodies are sent as JSON."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        headers = dict(JSON, **(headers or {}))
    status, _, data = request(server.port, method, path, body, headers)
    try:
        return status, json.loads(data)
    except ValueError:
        return status, data.decode("utf-8", "replace")


def plant(server, plates=(), confidences=None, bboxes=None, timestamp="2026-01-02T03:04:05", mmc_data=None,
          success=1, thumbnail=None, times=(0.5, 0.25, 0.125)):
    """Stores one detection row straight in the server's history file; returns its id."""
    with sqlite3.connect(server.database) as connection:
        cursor = connection.execute(
            "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time,"
            " detector_time, ocr_time, image_path, thumbnail_path, success, mmc_data) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
            (timestamp, len(plates), json.dumps(list(plates)),
             json.dumps(list(confidences if confidences is not None else [90.0] * len(plates))),
             json.dumps(list(bboxes if bboxes is not None else [[1, 2, 3, 4]] * len(plates))),
             times[0], times[1], times[2], None, thumbnail, success,
             json.dumps(mmc_data) if mmc_data is not None else None))
        return cursor.lastrowid


def clear_history(server):
    with sqlite3.connect(server.database) as connection:
        connection.execute("DELETE FROM detections")
        connection.execute("DELETE FROM alerts")
        connection.execute("DELETE FROM watchlist")


def detect(server, photo="car_ja62uar.jpg"):
    status, envelope = call(server, "POST", "/api/anpr/binary", sample(photo))
    assert status == 200, envelope
    return envelope
