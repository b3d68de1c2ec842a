"""The on-device client through the Python module, against the fake llama-server."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

import numpy as np
import pytest

from mmc_stand_ins import FAKE_LLAMA
from tolvane_anpr import tolvane_anpr_mmc_local as local
from tolvane_anpr.tolvane_anpr_mmc_local import tl_anpr_mmc_local


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def fake_server(tmp_path):
    """A running fake llama-server the client attaches to."""
    port = _free_port()
    env = dict(os.environ, FAKE_LLAMA_RECORD=str(tmp_path),
               FAKE_LLAMA_ANSWERS=json.dumps(["Sure:\n```json\n" + json.dumps({"make": "Fiat", "make_conf": 0.875,
                                                                               "plate": "AB 123"}) + "\n```",
                                              "no json here"]))
    process = subprocess.Popen([sys.executable, FAKE_LLAMA, "--host", "127.0.0.1", "--port", str(port)], env=env)
    url = f"http://127.0.0.1:{port}"
    for _ in range(200):
        try:
            urllib.request.urlopen(url + "/health", timeout=1)
            break
        except OSError:
            time.sleep(0.02)
    yield url, tmp_path
    process.terminate()
    process.wait()


def test_attach_road_enrich(fake_server):
    url, record = fake_server
    client = tl_anpr_mmc_local(server_url=url + "//")
    assert client.server_url == url and client._owns is False and client._proc is None
    with pytest.raises(AttributeError):
        client.port
    frame = np.zeros((1080, 1920, 3), dtype=np.uint8)
    reply = client.enrich(frame, [{"ocr": "AB123", "ltrb": [0.5, 0.5, 0.55, 0.53]}, {"ocr": "", "ltrb": []}])
    assert list(reply) == ["results", "mmc_model_sec", "mmc_request_sec", "mmc_backend"]
    first, second = reply["results"]
    assert first["mmc_make"] == "Fiat" and first["mmc_make_conf"] == 0.88 and first["mmc_plate"] == "AB 123"
    assert first["mmc_model"] == "unknown" and len(first) == 14
    assert second == local._to_mmc({})
    assert reply["mmc_backend"] == "local"
    requests = [json.loads(line) for line in (record / "requests.jsonl").read_text().splitlines()]
    assert [r["path"] for r in requests] == ["/v1/chat/completions"] * 2
    body = json.loads(requests[0]["body"])
    assert list(body) == ["messages", "temperature", "max_tokens"]
    client.close()
    client.close()


def test_enrich_input_errors(fake_server):
    client = tl_anpr_mmc_local(server_url=fake_server[0])
    empty = client.enrich(np.zeros((10, 10, 3), dtype=np.uint8), [])
    assert empty["results"] == [] and empty["mmc_model_sec"] == 0.0
    with pytest.raises(ValueError):
        client.enrich(np.zeros((10, 10), dtype=np.uint8), [])
    with pytest.raises(TypeError):
        client.enrich(np.zeros((10, 10, 3), dtype=np.uint8), [5])
    with pytest.raises(ValueError):
        client.enrich(np.zeros((10, 10, 3), dtype=np.uint8), [{"ltrb": [0.1, "x", 0.2, 0.3]}])


def test_unreachable_server_raises_its_transport_error():
    client = tl_anpr_mmc_local(server_url=f"http://127.0.0.1:{_free_port()}")
    with pytest.raises(ConnectionError):
        client.enrich(np.zeros((10, 10, 3), dtype=np.uint8), [{"ltrb": None}])


def test_start_road_owns_and_stops_its_child(tmp_path, monkeypatch):
    monkeypatch.setenv("FAKE_LLAMA_RECORD", str(tmp_path))
    with tl_anpr_mmc_local(server_bin=FAKE_LLAMA, model_path="/m/llm.gguf", mmproj_path="/m/proj.gguf",
                           startup_timeout=30, port=0) as client:
        pid = client._proc
        assert client._owns and client.server_url == f"http://127.0.0.1:{client.port}"
        assert os.getpgid(pid) == pid
    assert client._proc is None
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    argv = json.loads((tmp_path / "argv.json").read_text())
    assert argv[1:] == ["-m", "/m/llm.gguf", "--mmproj", "/m/proj.gguf", "-ngl", "99", "-c", "4096", "--host",
                        "127.0.0.1", "--port", str(client.port), "--parallel", "1"]


def test_start_failures(monkeypatch, tmp_path):
    with pytest.raises(FileNotFoundError, match="^llama-server not found: /no/such/llama-server$"):
        tl_anpr_mmc_local(server_bin="/no/such/llama-server", model_path="a", mmproj_path="b")
    monkeypatch.setenv("FAKE_LLAMA_MODE", "exit=1")
    with pytest.raises(RuntimeError, match=r"^llama-server exited early \(code 1\)$"):
        tl_anpr_mmc_local(server_bin=FAKE_LLAMA, model_path="a", mmproj_path="b")
    monkeypatch.setenv("FAKE_LLAMA_MODE", "slow=30")
    with pytest.raises(TimeoutError, match=r"^llama-server not ready within 0.0s$"):
        tl_anpr_mmc_local(server_bin=FAKE_LLAMA, model_path="a", mmproj_path="b", startup_timeout=0)
    with pytest.raises(TypeError):
        tl_anpr_mmc_local("positional")
    with pytest.raises(ValueError):
        tl_anpr_mmc_local(server_url="http://x", mmc_expand="wide")


def test_module_surface():
    assert local.__all__ == ["tl_anpr_mmc_local", "ensure_models", "find_server_bin", "download_server_bin",
                             "remove_server_bin", "remove_models", "_dir_size", "_rm_path"]
    assert local._FIELDS == ["make", "model", "color", "type", "plate", "plate_nation", "vehicle_side"]
    assert local._LLM_FILE == "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
    assert local._MMPROJ_FILE == "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"
    assert local._HF_REPO == "Qwen/Qwen3-VL-2B-Instruct-GGUF" and local._HF_REV == "main"
    assert local._S3_BASE.endswith("/data/vlm/")
    assert local._LLAMA_API_LATEST.endswith("/repos/ggml-org/llama.cpp/releases/latest")
    assert local._LLAMA_DL_BASE.endswith("/ggml-org/llama.cpp/releases/download")
    assert local._BIN_MARKER == os.path.join(local._BIN_DIR, "llama_server_path.txt")
    assert local._extract_json("x {\"a\": 1} y") == {"a": 1}
    for bad in (None, "", "nothing"):
        with pytest.raises(ValueError):
            local._extract_json(bad)
    with pytest.raises(TypeError):
        local._extract_json(5)
    assert local._llama_asset("b10068", "darwin", "arm64", "metal") == ("llama-b10068-bin-macos-arm64.tar.gz", "")
    assert local._llama_asset("b1", "linux", "x64", "cuda")[0] is None


def test_end_to_end_through_the_recognition_entry_point(fake_server, tmp_path):
    from PIL import Image

    sdk = pytest.importorskip("tolvane_anpr.tolvane_anpr_sdk")

    class Detector:
        def detector(self, img):
            return [{"bbox": [960.0, 540.0, 1056.0, 572.0], "score": 0.9, "class": "license_plate"}]

    class Reader:
        def predict(self, crop):
            return ("", 0)  # the reader saw nothing: the model's plate text takes its place

    url, record = fake_server
    frame = tmp_path / "frame.png"
    Image.new("RGB", (1920, 1080), (40, 80, 120)).save(frame)
    client = tl_anpr_mmc_local(server_url=url)
    out = sdk.tolvane_anpr_from_image_file(Detector(), Reader(), str(frame), client)
    plate = out["results"][0]
    assert plate["mmc_make"] == "Fiat" and plate["mmc_make_conf"] == 0.88 and len(plate) == 4 + 14
    assert plate["ocr"] == "AB 123" and plate["ltrb"] == [960, 540, 1056, 572]
    assert "mmc_model_sec" in out and "mmc_request_sec" in out and "mmc_error" not in out
    assert len((record / "requests.jsonl").read_text().splitlines()) == 1


def test_owned_child_is_stopped_at_interpreter_exit(tmp_path):
    import tolvane_anpr

    build_python = os.path.dirname(os.path.dirname(os.path.abspath(tolvane_anpr.__file__)))
    script = ("import sys\nfrom tolvane_anpr.tolvane_anpr_mmc_local import tl_anpr_mmc_local\n"
              f"keep = tl_anpr_mmc_local(server_bin={FAKE_LLAMA!r}, model_path='a', mmproj_path='b')\n"
              "print(keep._proc, flush=True)\n")
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, PYTHONPATH=build_python),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    pid = int(done.stdout.strip())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_confidences_read_alike_under_a_decimal_comma_locale(tmp_path):
    # A host program that sets a locale whose numbers use a comma must still get 0.87 from "0.87".
    import shutil

    import tolvane_anpr

    if shutil.which("localedef") is None or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("no locale sources to build de_DE.UTF-8 from")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")], check=True,
                   capture_output=True)
    build_python = os.path.dirname(os.path.dirname(os.path.abspath(tolvane_anpr.__file__)))
    script = ("import locale\n"
              "locale.setlocale(locale.LC_ALL, '')\n"
              "assert locale.localeconv()['decimal_point'] == ','\n"
              "from tolvane_anpr import tolvane_anpr_mmc_local as local\n"
              "record = local._to_mmc(local._extract_json('{\"make_conf\": 0.87, \"model_conf\": \" 0.875\"}'))\n"
              "print(record['mmc_make_conf'], record['mmc_model_conf'])\n")
    env = dict(os.environ, PYTHONPATH=build_python, LOCPATH=str(tmp_path), LC_ALL="de_DE.UTF-8")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0.87", "0.88"]
