"""Region, models, worker pool, configuration view and enrichment backend through the real server."""
import json
import os
import stat
import time

import pytest
import yaml

from conftest import KNOWN_PLATES, SERVER, call, detect, free_port, launch, request, sample, write_config

PHOTO = "car_ja62uar.jpg"
PLATE = KNOWN_PLATES[PHOTO]["text"]
CHANGE = {"X-TL-ANPR": "1"}


def log_messages(server):
    return [(e["message"], e["level"]) for e in call(server, "GET", "/api/logs?limit=500")[1]]


def test_regions_catalogue(records_server):
    status, reply = call(records_server, "GET", "/api/regions")
    assert status == 200 and list(reply) == ["internal_groups", "model_regions", "country_codes"]
    assert reply["internal_groups"] == ["univ", "euplus", "eu", "exussr", "asia", "africa", "oceania", "na", "korea",
                                        "china", "japan"]
    assert reply["model_regions"][-1] == "univ" and "korea" in reply["model_regions"]
    assert reply["country_codes"]["de"] == "eude" and reply["country_codes"]["kr"] == "korea"


@pytest.mark.parametrize("body, status, reply", [
    ({"region": "korea"}, 200, {"success": True, "previous_region": "univ", "current_region": "korea"}),
    ({"region": "atlantis"}, 200, {"success": True, "previous_region": "korea", "current_region": "univ"}),
    ({}, 400, {"detail": "Missing 'region' field"}),
    ({"region": ""}, 400, {"detail": "Missing 'region' field"}),
    ([1], 500, None),
])
def test_region_switch(records_server, body, status, reply):
    got_status, got = call(records_server, "PUT", "/api/region", body, CHANGE)
    assert got_status == status
    if reply is not None:
        assert got == reply
        if status == 200:
            now = reply["current_region"]
            assert call(records_server, "GET", "/api/region")[1] == {"default_region": now, "active_region": now}
            assert (f"Default region changed: {reply['previous_region']} -> {now}", "success") in \
                log_messages(records_server)


@pytest.mark.parametrize("method, path, body, answer", [
    ("PUT", "/api/region", {"region": "univ"}, lambda reply: reply["current_region"] == "univ"),
    ("POST", "/api/watchlist", {"plate": "BOM1", "label": "x"}, lambda reply: reply["plate"] == "BOM1"),
])
def test_a_body_saved_with_a_byte_order_mark_is_read(records_server, method, path, body, answer):
    data = b"\xef\xbb\xbf" + json.dumps(body).encode()
    status, _, reply = request(records_server.port, method, path, data, dict(CHANGE, **{"Content-Type": "application/json"}))
    assert status == 200 and answer(json.loads(reply)), reply


@pytest.mark.parametrize("count, status, detail", [
    ("0", 400, "Thread count must be between 1 and 32"),
    ("33", 400, "Thread count must be between 1 and 32"),
    ("x", 422, None),
    ("", 422, None),
])
def test_thread_counts_refused(records_server, count, status, detail):
    before = call(records_server, "GET", "/api/threads")[1]
    path = "/api/threads" + (f"?count={count}" if count else "")
    got_status, got = call(records_server, "PUT", path, headers=CHANGE)
    assert got_status == status
    if detail:
        assert got == {"detail": detail}
    assert call(records_server, "GET", "/api/threads")[1] == before


def test_thread_pool_resizes_chain(records_server):
    start = call(records_server, "GET", "/api/threads")[1]
    assert list(start) == ["threads", "active"] and start["active"] == 0
    previous = start["threads"]
    for count in (8, 2, 32, 1, 4):
        assert call(records_server, "PUT", f"/api/threads?count={count}", headers=CHANGE) == \
            (200, {"threads": count, "previous": previous})
        assert (f"Thread pool resized: {previous} -> {count}", "info") in log_messages(records_server)
        assert call(records_server, "GET", "/api/threads")[1]["threads"] == count
        assert call(records_server, "GET", "/api/health")[1]["threads"] == count
        assert call(records_server, "GET", "/api/config")[1]["server"]["threads"] == count
        previous = count
    assert [r["plate_text"] for r in detect(records_server)["results"]] == [PLATE]


@pytest.fixture
def secret_server(tmp_path, model_cache):
    config = {"mmc": {"enabled": False, "api_secret": "", "Api_Key": "k1", "monkey": "m", "MySecretPath": "p",
                      "local": {"hf_token": "t1", "ctx": 4096, "allow_download": False}},
              "health": {"enabled": False},
              "storage": {"db_password": "pw"},
              "credentials": {"user": "u"},
              "extra": {"deep": {"list": [{"Access_Token": "t2", "plain": 1}]}}}
    os.symlink(model_cache, tmp_path / "models")
    server = launch(tmp_path, config, env={"TOLVANE_MMC_KEY": "sk-env-only"})
    yield server
    server.stop()


def test_config_view_masks_secrets_at_any_depth(secret_server):
    status, view = call(secret_server, "GET", "/api/config")
    assert status == 200 and "credentials" not in view
    mmc = view["mmc"]
    assert [mmc[k] for k in ("api_secret", "Api_Key", "monkey", "MySecretPath")] == ["***"] * 4
    assert mmc["local"]["hf_token"] == "***" and mmc["local"]["ctx"] == 4096
    assert view["storage"]["db_password"] == "***"
    assert view["extra"]["deep"]["list"] == [{"Access_Token": "***", "plain": 1}]
    assert mmc["enabled"] is False and view["server"]["port"] == secret_server.port


def test_mmc_status_and_backend_switches(secret_server):
    status, report = call(secret_server, "GET", "/api/mmc/status")
    assert status == 200
    assert list(report) == ["available", "backend", "usage", "quota_exhausted", "mmc_calls_today", "mmc_daily_limit",
                            "mmc_remaining"]
    assert report["usage"] == "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection."
    assert (report["available"], report["backend"], report["mmc_remaining"]) == (False, "cloud", 0)
    for body in ({"backend": " local"}, {}, {"backend": "gpu"}, {"backend": 3}):
        assert call(secret_server, "PUT", "/api/mmc/backend", body, CHANGE) == \
            (400, {"detail": "backend must be 'cloud' or 'local'"})
    saved = os.path.join(secret_server.home, "server", "server_config.yaml")
    assert not os.path.exists(saved)

    # The on-device backend cannot start here (no model files, downloads off): 200, nothing held, no file.
    status, reply = call(secret_server, "PUT", "/api/mmc/backend", {"backend": "LOCAL"}, CHANGE)
    assert (status, reply) == (200, {"success": False, "backend": "local", "available": False})
    assert not os.path.exists(saved)
    status, report = call(secret_server, "GET", "/api/mmc/status")
    assert report == {"available": False, "backend": "local", "usage": report["usage"], "local_server_url": "",
                      "local_model": "qwen3-vl-2b"}
    assert any(level == "error" and message.startswith("Local MMC init failed: ")
               for message, level in log_messages(secret_server))

    # The cloud backend builds offline. The default file gets the two enrichment keys, owner-only and
    # atomically; its own keys stay, and nothing of this server's other file, command line or
    # environment is added to it.
    os.makedirs(os.path.dirname(saved), exist_ok=True)
    with open(saved, "w", encoding="utf-8") as handle:
        handle.write("models:\n  region: eu\nmmc:\n  backend: local\n  timeout: 9\n")
    status, reply = call(secret_server, "PUT", "/api/mmc/backend", {"backend": "Cloud"}, CHANGE)
    assert (status, reply) == (200, {"success": True, "backend": "cloud", "available": True})
    assert stat.S_IMODE(os.stat(saved).st_mode) == 0o600
    with open(saved, encoding="utf-8") as handle:
        written = yaml.safe_load(handle)
    assert written == {"models": {"region": "eu"}, "mmc": {"backend": "cloud", "timeout": 9, "enabled": True}}
    assert [n for n in os.listdir(os.path.dirname(saved)) if n.startswith("server_config")] == ["server_config.yaml"]
    assert call(secret_server, "GET", "/api/mmc/status")[1]["available"] is True

    # A save that fails is reported, not passed off as a plain success.
    os.remove(saved)
    os.mkdir(saved)
    status, reply = call(secret_server, "PUT", "/api/mmc/backend", {"backend": "cloud"}, CHANGE)
    assert status == 200 and reply["success"] is True and reply["saved"] is False and reply["save_error"]
    assert any(level == "error" and message.startswith("Could not save the configuration: ")
               for message, level in log_messages(secret_server))


def test_switches_at_once_each_report_their_own_outcome(secret_server):
    # the on-device backend cannot start here; the cloud one can: each reply says what its switch did
    from concurrent.futures import ThreadPoolExecutor
    asked = ["cloud", "local"] * 8
    with ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(lambda backend: call(secret_server, "PUT", "/api/mmc/backend", {"backend": backend},
                                                     CHANGE), asked))
    for backend, (status, reply) in zip(asked, replies):
        assert status == 200 and reply["backend"] == backend, (backend, reply)
        assert reply["success"] is (backend == "cloud"), (backend, reply)


def test_backend_switch_during_a_model_reload_stays(secret_server):
    # The reload rebuilds the enrichment backend; a switch made while it runs must not be undone by it.
    import threading
    reload = threading.Thread(target=call, args=(secret_server, "PUT", "/api/models", {"detector_model": "320p_fp32"},
                                                 CHANGE))
    reload.start()
    time.sleep(0.05)
    status, reply = call(secret_server, "PUT", "/api/mmc/backend", {"backend": "cloud"}, CHANGE)
    reload.join()
    assert (status, reply["success"]) == (200, True)
    report = call(secret_server, "GET", "/api/mmc/status")[1]
    assert (report["available"], report["backend"]) == (True, "cloud")
    assert call(secret_server, "GET", "/api/config")[1]["models"]["detector_model"] == "320p_fp32"


def on_device_home(tmp_path, model_cache):
    """A data root with the models, the on-device enrichment settings for two stand-in model files,
    and the llama-server stand-in."""
    home = tmp_path / "home"
    home.mkdir()
    os.symlink(model_cache, home / "models")
    files = [tmp_path / "model.gguf", tmp_path / "mmproj.gguf"]
    for path in files:
        path.write_bytes(b"GGUF")
    local = {"model_path": str(files[0]), "mmproj_path": str(files[1]), "allow_download": False}
    return home, local, os.path.join(os.path.dirname(__file__), "..", "..", "stand_ins", "fake_llama_server.py")


@pytest.fixture
def backend_starting(tmp_path, model_cache):
    """A server whose switch to the on-device backend is under way: it waits about 6 s for its llama-server."""
    import threading
    home, local, llama = on_device_home(tmp_path, model_cache)
    server = launch(home, {"mmc": {"enabled": False, "local": local}, "health": {"enabled": False}},
                    env={"TOLVANE_LLAMA_SERVER": llama, "FAKE_LLAMA_MODE": "slow=6"})
    switch = threading.Thread(target=call, args=(server, "PUT", "/api/mmc/backend", {"backend": "local"}, CHANGE))
    switch.start()
    time.sleep(1.0)
    try:
        yield server
    finally:
        switch.join()
        server.stop()


def answers_at_once(server, *bodies):
    """Health asked while the requests (method, path, body) wait: (its seconds, [(status, reply, seconds)])."""
    import threading
    answers = [None] * len(bodies)

    def send(index, method, path, body):
        begin = time.monotonic()
        status, reply = call(server, method, path, body, CHANGE)
        answers[index] = (status, reply, time.monotonic() - begin)

    threads = [threading.Thread(target=send, args=(i, *body)) for i, body in enumerate(bodies)]
    for thread in threads:
        thread.start()
    time.sleep(0.5)
    begin = time.monotonic()
    assert call(server, "GET", "/api/health")[0] == 200
    health_seconds = time.monotonic() - begin
    for thread in threads:
        thread.join(timeout=60)
    return health_seconds, answers


def test_region_changes_answer_while_the_enrichment_backend_starts(backend_starting):
    # meanwhile the server keeps serving
    health_seconds, answers = answers_at_once(backend_starting, *[("PUT", "/api/region", {"region": "korea"})] * 2)
    assert health_seconds < 2
    assert [(status, reply["current_region"]) for status, reply, _ in answers] == [(200, "korea")] * 2
    assert all(seconds < 2 for _, _, seconds in answers), answers


def test_model_changes_wait_for_a_backend_start_without_holding_up_the_server(backend_starting):
    health_seconds, answers = answers_at_once(
        backend_starting, *[("PUT", "/api/models", {"detector_model": "640p_fp32"})] * 2)
    assert health_seconds < 2
    assert [status for status, _, _ in answers] == [200, 200], answers
    assert all(reply["success"] and reply["detector_model"] == "640p_fp32" for _, reply, _ in answers), answers


def test_model_switch_reverts_on_failure_and_resets_the_region(records_server):
    assert call(records_server, "PUT", "/api/models", {}, CHANGE) == \
        (400, {"detail": "Provide 'detector_model' and/or 'ocr_model'"})
    call(records_server, "PUT", "/api/region", {"region": "korea"}, CHANGE)
    status, reply = call(records_server, "PUT", "/api/models", {"detector_model": "999p_nosuch"}, CHANGE)
    assert (status, reply) == (500, {"detail": "Model reload failed -- reverted to previous models"})
    assert call(records_server, "GET", "/api/config")[1]["models"]["detector_model"] == "640p_fp32"
    assert [r["plate_text"] for r in detect(records_server)["results"]] == [PLATE]
    assert ("Reloading models: det=999p_nosuch, ocr=fp32...", "info") in log_messages(records_server)

    status, reply = call(records_server, "PUT", "/api/models", {"detector_model": "320p_fp32"}, CHANGE)
    assert (status, reply) == (200, {"success": True, "detector_model": "320p_fp32", "ocr_model": "fp32"})
    assert call(records_server, "GET", "/api/region")[1]["default_region"] == "univ"
    health = call(records_server, "GET", "/api/health")[1]
    assert health["models_loaded"] is True and health["status"] == "ok"
    call(records_server, "PUT", "/api/models", {"detector_model": "640p_fp32"}, CHANGE)


def test_switches_during_detections_never_break_a_detection(records_server):
    import threading
    outcomes = []
    stop = threading.Event()

    def detect_loop():
        while not stop.is_set():
            status, envelope = call(records_server, "POST", "/api/anpr/binary?region=univ", sample_photo())
            # a failed read keeps its whole reply, so that an assertion below shows its error
            read = status == 200 and envelope.get("success") is True
            outcomes.append((status, [r["plate_text"] for r in envelope["results"]] if read else envelope))

    workers = [threading.Thread(target=detect_loop) for _ in range(3)]
    for worker in workers:
        worker.start()
    try:
        for round_ in range(3):
            for region in ("korea", "de", "univ"):
                assert call(records_server, "PUT", "/api/region", {"region": region}, CHANGE)[0] == 200
            detector = "320p_fp32" if round_ % 2 == 0 else "640p_fp32"
            assert call(records_server, "PUT", "/api/models", {"detector_model": detector}, CHANGE)[0] == 200
            assert call(records_server, "PUT", f"/api/threads?count={2 + round_}", headers=CHANGE)[0] == 200
    finally:
        stop.set()
        for worker in workers:
            worker.join(60)
    call(records_server, "PUT", "/api/models", {"detector_model": "640p_fp32"}, CHANGE)
    assert outcomes
    for status, result in outcomes:
        # A detection either reads the plate or, while the models are being swapped, is told to retry.
        assert (status == 200 and result == [PLATE]) or (status == 503 and result == {"detail": "Models not loaded"}), \
            (status, result)
    assert sum(1 for status, _ in outcomes if status == 200) >= 3
    assert records_server.process.poll() is None


def sample_photo():
    return sample(PHOTO)


def test_a_stop_during_start_up_still_stops_the_enrichment_helper(tmp_path, model_cache):
    # Ctrl+C while the on-device model loads: start-up ends, then the server shuts down as after any stop
    import signal
    import subprocess
    home, local, llama = on_device_home(tmp_path, model_cache)
    config = home / "config.yaml"
    write_config(config, {"mmc": {"enabled": True, "backend": "local", "local": local}, "health": {"enabled": False}})
    env = dict(os.environ, TOLVANE_ANPR_HOME=str(home), TOLVANE_LLAMA_SERVER=llama, FAKE_LLAMA_MODE="slow=3")
    server = subprocess.Popen([SERVER, "--host", "127.0.0.1", "--port", str(free_port()), "--config", str(config)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")

    def helpers():
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline, open(f"/proc/{pid}/environ", "rb") as environ:
                    if b"fake_llama_server" in cmdline.read() and str(home).encode() in environ.read():
                        found.append(int(pid))
            except OSError:
                pass
        return found

    try:
        deadline = time.time() + 60
        while not helpers() and time.time() < deadline:
            time.sleep(0.05)
        assert helpers(), "the helper never started"
        server.send_signal(signal.SIGTERM)
        output, _ = server.communicate(timeout=120)
        assert server.returncode == 0, output
        assert "shutting down" in output.lower(), output
        deadline = time.time() + 10
        while helpers() and time.time() < deadline:
            time.sleep(0.05)
        assert helpers() == []
    finally:
        if server.poll() is None:
            server.kill()
        for pid in helpers():
            os.kill(pid, signal.SIGKILL)
