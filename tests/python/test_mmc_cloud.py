"""The cloud make/model/colour client against a loopback stand-in of the service."""
import io
import json
import socket

import numpy as np
import pytest
from PIL import Image

from mmc_stand_ins import ScriptedHost
from tolvane_anpr import tolvane_anpr_mmc as mmc
from tolvane_anpr.tolvane_anpr_mmc import tl_anpr_mmc

ENDPOINT_PATH = "/v1/mmc/anpr"
PLATES = [{"ocr": "서울12가3456", "ocr_conf": 97.5, "ltrb": [10, 20, 110, 60], "ltrb_conf": 88}]
REPLY = {"results": [{"mmc_make": "Kia", "mmc_make_conf": 0.9}], "mmc_model_sec": 0.12, "mmc_request_sec": 0.2,
         "mmc_daily_limit": 500, "mmc_calls_today": 7, "mmc_request_id": "r-1", "extra": [1, 2]}


@pytest.fixture
def service():
    host = ScriptedHost()
    mmc._use_service(host.url + ENDPOINT_PATH)
    yield host
    mmc._use_service()
    host.close()


def test_request_bytes_and_reply(service):
    service.route("POST", ENDPOINT_PATH, body=json.dumps(REPLY), headers={"Content-Type": "application/json"})
    client = tl_anpr_mmc("acct one", "  cred-7 \n", mmc_secret="s3cret")
    jpeg = b"\xff\xd8 pretend jpeg \x00\xff\xd9"
    reply = client.enrich(jpeg, PLATES)

    assert reply["results"] == REPLY["results"] and reply["extra"] == [1, 2]
    assert "mmc_error" not in reply and isinstance(reply["_client_sec"], float)
    request = service.requests[-1]
    content_type = request.headers["Content-Type"]
    assert content_type.startswith("multipart/form-data; boundary=----B")
    boundary = content_type.split("boundary=")[1]
    assert boundary[5:].isdigit()
    user = json.dumps({"user_id": "acct one", "signature": "cred-7"})
    plates = json.dumps({"results": PLATES})
    expected = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"user\"\r\nContent-Type: application/json\r\n\r\n"
        f"{user}\r\n--{boundary}\r\n"
        "Content-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n"
    ).encode() + jpeg + (
        f"\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"anpr_results\"\r\n"
        f"Content-Type: application/json\r\n\r\n{plates}\r\n--{boundary}--\r\n"
    ).encode()
    assert request.body == expected
    assert request.headers["X-MMC-Secret"] == "s3cret"
    assert request.headers["Content-Length"] == str(len(expected))
    assert "\\uc11c" in plates and request.body.replace(jpeg, b"").isascii()


@pytest.mark.parametrize("secret, header, sent", [("s", "X-MMC-Secret", True), ("", "X-MMC-Secret", False),
                                                  ("s", "", False)])
def test_secret_header_needs_both(service, secret, header, sent):
    mmc._use_service(service.url + ENDPOINT_PATH, header)
    service.route("POST", ENDPOINT_PATH, body=json.dumps(REPLY))
    tl_anpr_mmc("u", "c", mmc_secret=secret).enrich(b"jpeg", PLATES)
    names = [name.lower() for name in service.requests[-1].headers]
    assert ("x-mmc-secret" in names) == sent


@pytest.mark.parametrize("status, body, message", [
    (429, json.dumps({"message": "Quota of 500 used"}), "Quota of 500 used"),
    (429, "", "Daily quota exceeded"),
    (401, "<html><body>denied</body></html>", "Unauthorized - check MMC secret"),
    (401, json.dumps({"message": "bad signature"}), "bad signature"),
    (503, "", "MMC server error (503)"),
    (500, json.dumps({"message": None}), "MMC server error (500)"),
    (500, json.dumps(["message"]), "MMC server error (500)"),
    (302, "", "MMC server error (302)"),
    (200, "not json", None),
    (200, json.dumps([1, 2]), None),
    (200, json.dumps({"error": "account suspended"}), "Request failed: MMC cloud error: account suspended"),
    (200, json.dumps({"error": ""}), "Request failed: MMC cloud error: "),
])
def test_failures_per_status(service, status, body, message):
    service.route("POST", ENDPOINT_PATH, status=status, body=body)
    with pytest.raises(RuntimeError) as caught:
        tl_anpr_mmc("u", "c").enrich(b"jpeg", PLATES)
    if message is None:
        assert str(caught.value).startswith("Request failed: ")
    else:
        assert str(caught.value) == message
    assert type(caught.value) is RuntimeError


def test_service_error_with_results(service):
    service.route("POST", ENDPOINT_PATH, body=json.dumps({"error": "partial", "results": [{"mmc_make": "x"}]}))
    reply = tl_anpr_mmc("u", "c").enrich(b"jpeg", PLATES)
    assert reply["mmc_error"] == "partial" and reply["error"] == "partial"
    for falsy in (None, False, ""):
        service.route("POST", ENDPOINT_PATH, body=json.dumps({"error": falsy, "results": []}))
        assert "mmc_error" not in tl_anpr_mmc("u", "c").enrich(b"jpeg", PLATES)
    service.route("POST", ENDPOINT_PATH, body=json.dumps({"other": 1}))
    assert tl_anpr_mmc("u", "c").enrich(b"jpeg", PLATES)["other"] == 1


def test_no_reply_and_read_timeout(service):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        dead_port = probe.getsockname()[1]
    mmc._use_service(f"http://127.0.0.1:{dead_port}/v1/mmc/anpr")
    with pytest.raises(RuntimeError, match=r"^Connection failed: "):
        tl_anpr_mmc("u", "c").enrich(b"jpeg", PLATES)
    assert "error" in tl_anpr_mmc("u", "c").status()

    mmc._use_service(service.url + ENDPOINT_PATH)
    service.route("POST", ENDPOINT_PATH, body=json.dumps(REPLY), delay=2.5)
    with pytest.raises(RuntimeError, match=r"^Request failed: "):
        tl_anpr_mmc("u", "c").enrich(b"jpeg", PLATES, timeout=1.9)  # cut to 1 s


def test_input_failures_send_nothing(service):
    client = tl_anpr_mmc("u", "c")
    for plates in (None, []):
        with pytest.raises(ValueError, match="^Empty ANPR results$"):
            client.enrich(b"jpeg", plates)
    for image in (b"", 42, np.zeros((4, 4), dtype=np.float64)):
        with pytest.raises(ValueError, match="^Invalid image$"):
            client.enrich(image, PLATES)
    assert service.requests == []


def test_construction(service, monkeypatch):
    client = tl_anpr_mmc("u", " c ")
    assert (client._user, client._cred, client._mmc_secret, client._hdr) == ("u", "c", "", "X-MMC-Secret")
    assert client._url == service.url + ENDPOINT_PATH
    with pytest.raises(TypeError):
        tl_anpr_mmc("u", 5)
    mmc._use_service("http://mmc.example.com/v1/mmc/anpr")
    with pytest.raises(RuntimeError, match="https"):
        tl_anpr_mmc("u", "c")
    # No environment variable re-points the service or lets the credential travel over plain HTTP.
    mmc._use_service()
    monkeypatch.setenv("TOLVANE_MMC_URL", "http://mmc.example.com/v1/mmc/anpr")
    monkeypatch.setenv("TOLVANE_MMC_SECRET_HEADER", "X-Other")
    monkeypatch.setenv("TOLVANE_MMC_ALLOW_HTTP", "1")
    client = tl_anpr_mmc("u", "c")
    assert (client._url, client._hdr) == ("https://mmc.tolvane.ai/v1/mmc/anpr", "X-MMC-Secret")


def test_usage_query(service):
    usage = "/v1/mmc/usage"
    service.route("GET", usage, body=json.dumps({"mmc_daily_limit": 500, "mmc_calls_today": None, "x": 1}))
    client = tl_anpr_mmc("team a/b", " key ")
    assert client.status() == {"mmc_daily_limit": 500, "mmc_calls_today": None, "mmc_remaining": 0}
    assert list(client.status()) == ["mmc_daily_limit", "mmc_calls_today", "mmc_remaining"]
    request = service.requests[-1]
    assert request.path == usage + "?user_id=team%20a%2Fb"
    assert request.headers["X-Tolvane-Key"] == "key"
    for status, body, error in [(500, json.dumps({"message": "db down"}), "db down"),
                                (500, "", "Usage check failed (500)"),
                                (404, "<html>", "Usage check failed (404)")]:
        service.route("GET", usage, status=status, body=body)
        assert client.status() == {"error": error}
    service.route("GET", usage, body="[]")
    assert list(client.status()) == ["error"]


def _decoded(jpeg):
    return np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB"))


def test_image_forms(service):
    client = tl_anpr_mmc("u", "c")
    blue_bgr = np.zeros((32, 48, 3), dtype=np.uint8)
    blue_bgr[..., 0] = 255
    pixel = _decoded(client._to_jpeg_bytes(blue_bgr))[16, 24]
    assert pixel[2] > 200 and pixel[0] < 60  # blue in RGB
    grey = np.full((20, 30), 128, dtype=np.uint8)
    assert _decoded(client._to_jpeg_bytes(grey)).shape == (20, 30, 3)
    rgba = np.zeros((20, 30, 4), dtype=np.uint8)
    rgba[..., 0] = 255
    assert _decoded(client._to_jpeg_bytes(rgba))[10, 15][0] > 200  # read in its own order: red
    pil = Image.new("RGB", (1920, 1080), (0, 200, 0))
    assert Image.open(io.BytesIO(client._to_jpeg_bytes(pil))).size == (640, 360)
    assert pil.size == (1920, 1080)
    assert client._to_jpeg_bytes(b"\x89PNG not decoded") == b"\x89PNG not decoded"
    assert client._to_jpeg_bytes(object()) == b""
    assert len(client._jpeg_encode(Image.new("RGB", (64, 64)), 70)) > 0
