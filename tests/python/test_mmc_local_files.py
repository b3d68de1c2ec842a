"""Model files, llama-server lookup, installation and removal, each run in a fresh interpreter whose
home folder and remote addresses point at a loopback stand-in."""
import hashlib
import json
import os
import subprocess
import sys

import pytest

import tolvane_anpr
from mmc_stand_ins import ScriptedHost
from release_archive import tar_gz

BUILD_PYTHON = os.path.dirname(os.path.dirname(os.path.abspath(tolvane_anpr.__file__)))
LLM = "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
MMPROJ = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"
HUB = "/hub/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/"
MIRROR = "/mirror/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/"
CUSTOM = "/custom/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/"
STORE = "/data/vlm/"
API = "/repos/ggml-org/llama.cpp/releases"


@pytest.fixture
def world(tmp_path):
    host = ScriptedHost()
    home = tmp_path / "home"
    home.mkdir()
    env = {
        "HOME": str(home), "PATH": "/usr/bin:/bin", "PYTHONPATH": BUILD_PYTHON,
        "HF_ENDPOINT": host.url + "/hub",
    }
    seam = (f"m._use_remote_addresses({host.url + '/mirror'!r}, {host.url + STORE!r}, "
            f"{host.url + API + '/latest'!r}, {host.url + '/dl'!r})\n")

    class World:
        pass

    w = World()
    w.host, w.home, w.env, w.tmp = host, home, env, tmp_path
    w.cache = home / ".tolvane" / "models" / "vlm"
    w.bin = home / ".tolvane" / "bin"

    def run(code, **extra_env):
        script = ("import json, os, sys\nfrom tolvane_anpr import tolvane_anpr_mmc_local as m\n" + seam +
                  "try:\n    result = (" + code + ")\n"
                  "except Exception as e:\n    result = {'raised': type(e).__name__, 'message': str(e)}\n"
                  "print(json.dumps(result))\n")
        done = subprocess.run([sys.executable, "-c", script], env={**env, **extra_env}, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    w.run = run
    yield w
    host.close()


def test_cache_hit_uses_no_network(world):
    world.cache.mkdir(parents=True)
    (world.cache / LLM).write_bytes(b"llm")
    (world.cache / MMPROJ).write_bytes(b"proj")
    assert world.run("m.ensure_models()") == {"llm": str(world.cache / LLM), "mmproj": str(world.cache / MMPROJ),
                                              "dir": str(world.cache), "llm_file": LLM, "mmproj_file": MMPROJ}
    assert world.host.requests == []


def test_downloads_disabled(world):
    assert world.run("m.ensure_models(allow_download=False)") == {
        "raised": "FileNotFoundError", "message": LLM + " not found and downloads disabled"}
    assert not world.cache.exists()
    dev = world.tmp / "dev"
    dev.mkdir()
    (dev / LLM).write_bytes(b"llm")
    (dev / MMPROJ).write_bytes(b"proj")
    record = world.run("m.ensure_models(None, False)", TOLVANE_VLM_DIR=str(dev))
    assert record["llm"] == str(dev / LLM) and record["dir"] == str(world.cache)
    assert world.run("m.ensure_models(allow_download=False)", TOLVANE_VLM_DIR="")["raised"] == "FileNotFoundError"


def test_resolution_order_and_error_pages_never_cached(world):
    world.cache.mkdir(parents=True)
    (world.cache / LLM).write_bytes(b"")  # a zero-byte file counts as missing
    world.host.route("GET", MIRROR + LLM, status=500, body=b"<html>mirror broken</html>")
    world.host.route("GET", STORE + LLM, body=b"LLM FROM STORE")
    world.host.route("GET", CUSTOM + MMPROJ, body=b"PROJ FROM CUSTOM")
    record = world.run("m.ensure_models(os.environ['CUSTOM'])", CUSTOM=world.host.url + "/custom/")
    assert (world.cache / LLM).read_bytes() == b"LLM FROM STORE"
    assert (world.cache / MMPROJ).read_bytes() == b"PROJ FROM CUSTOM"
    assert record["mmproj"] == str(world.cache / MMPROJ)
    assert world.host.paths() == [HUB + LLM, MIRROR + LLM, CUSTOM + LLM, STORE + LLM, HUB + MMPROJ,
                                  MIRROR + MMPROJ, CUSTOM + MMPROJ]
    assert sorted(os.listdir(world.cache)) == sorted([LLM, MMPROJ])  # no temporary files left


def test_nothing_obtainable(world):
    world.host.route("GET", STORE + LLM, body=b"0123456789", headers={"Content-Length": "100"}, truncate=10)
    assert world.run("m.ensure_models('')") == {
        "raised": "RuntimeError", "message": f"could not obtain {LLM}; place it in {world.cache}"}
    assert os.listdir(world.cache) == []  # neither the cut-off body nor the 404 pages were kept
    assert HUB + LLM in world.host.paths() and not any(p.startswith("/custom") for p in world.host.paths())


def test_expected_digest(world):
    good = b"the real projector"
    digest = hashlib.sha256(good).hexdigest()
    world.host.route("GET", HUB + MMPROJ, body=b"tampered projector")
    world.host.route("GET", MIRROR + MMPROJ, body=good)
    assert world.run(f"m._resolve_file(m._MMPROJ_FILE, '{digest}', None, True)") == str(world.cache / MMPROJ)
    assert world.run(f"m._file_ok(m._MODEL_DIR + '/' + m._MMPROJ_FILE, '{digest.upper()}')") is False
    assert world.run(f"m._sha256(m._MODEL_DIR + '/' + m._MMPROJ_FILE)") == digest
    world.host.requests.clear()
    assert world.run(f"m._resolve_file(m._MMPROJ_FILE, '{digest.upper()}', None, True)")["raised"] == "RuntimeError"
    assert (world.cache / MMPROJ).read_bytes() == good  # a refused download never replaces the file


def test_start_road_resolves_files_before_starting(world):
    result = world.run("m.tl_anpr_mmc_local(allow_download=False, server_bin='/bin/true')")
    assert result == {"raised": "FileNotFoundError", "message": LLM + " not found and downloads disabled"}


PROGRAM = b"#!/bin/sh\necho 'version: 9999 (stand-in)'\n"


def _publish(world, tag, archive, digest="right", extra_assets=()):
    arch = world.run("m._os_arch()")[1]
    name = f"llama-{tag}-bin-ubuntu-{arch}.tar.gz"
    sha = hashlib.sha256(archive).hexdigest() if digest == "right" else digest
    assets = [{"name": name, "digest": "sha256:" + sha}] if sha else []
    release = json.dumps({"tag_name": tag, "assets": assets + list(extra_assets)})
    world.host.route("GET", API + "/latest", body=release)
    world.host.route("GET", API + "/tags/" + tag, body=release)
    world.host.route("GET", f"/dl/{tag}/{name}", body=archive)
    return name


def test_install_checked_release_and_marker(world):
    _publish(world, "b9999", tar_gz([("build/bin/llama-server", PROGRAM, 0o700), ("build/lib/x.so", b"so", 0o644)]))
    record = world.run("m.download_server_bin('cpu')")
    program = world.bin / "llama-b9999-cpu" / "build" / "bin" / "llama-server"
    assert record == {"path": str(program), "variant": "cpu", "tag": "b9999", "note": ""}
    assert (world.bin / "llama_server_path.txt").read_text() == str(program)
    assert oct(program.stat().st_mode & 0o777) == "0o755"
    assert sorted(os.listdir(world.bin)) == ["llama-b9999-cpu", "llama_server_path.txt"]
    assert world.run("m.find_server_bin()") == str(program)
    assert world.run("m.download_server_bin()") == {"path": str(program), "variant": "existing", "tag": None,
                                                    "note": "already available"}
    assert world.run("m.download_server_bin(variant='cpu', force=True)")["variant"] == "cpu"
    removed = world.run("m.remove_server_bin()")
    assert removed["removed"] == [str(world.bin)] and removed["freed_bytes"] == len(PROGRAM) + 2 + len(str(program))
    assert world.run("m.find_server_bin()") == "llama-server"
    assert world.run("m.remove_models()") == {"removed": [], "freed_bytes": 0, "dir": str(world.cache)}


@pytest.mark.parametrize("digest, fragment", [
    ("", "no SHA-256 digest is known or published for llama-b9999-bin-ubuntu-"),
    ("0" * 64, "does not match the published digest"),
])
def test_unchecked_archive_is_refused(world, digest, fragment):
    _publish(world, "b9999", tar_gz([("llama-server", PROGRAM, 0o755)]), digest=digest)
    result = world.run("m.download_server_bin('cpu')")
    assert result["raised"] == "RuntimeError"
    assert result["message"].startswith("could not obtain llama-server (linux/")
    assert "build from source and set TOLVANE_LLAMA_SERVER. Details: cpu: " in result["message"]
    assert fragment in result["message"]
    assert os.listdir(world.bin) == []  # nothing unpacked, no marker


def test_given_tag_and_bad_tags(world):
    _publish(world, "b7777", tar_gz([("llama-server", PROGRAM, 0o755)]))
    assert world.run("m.download_server_bin('cpu', 'b7777')")["tag"] == "b7777"
    assert API + "/latest" not in world.host.paths()
    world.host.route("GET", API + "/latest", body=json.dumps({"tag_name": "../../evil"}))
    assert world.run("m.download_server_bin('cpu', force=True)")["raised"] == "ValueError"
    assert world.run("m.download_server_bin('../x', 'b1', True)")["raised"] == "ValueError"
    assert not (world.home / ".tolvane" / "evil").exists()


def test_attempt_failures_are_listed(world):
    result = world.run("m.download_server_bin('cuda', 'b1')")
    assert result["raised"] == "RuntimeError"
    assert result["message"].endswith("Details: cuda: no prebuilt CUDA build for Linux \u2014 build llama.cpp "
                                      "from source for CUDA speed")
    assert world.host.requests == []
    _publish(world, "b2", tar_gz([("bin/other-tool", PROGRAM, 0o755)]))
    assert world.run("m.download_server_bin('cpu', 'b2')")["message"].endswith("Details: cpu: llama-server not in archive")
    _publish(world, "b3", tar_gz([("llama-server", b"#!/bin/sh\nexit 1\n", 0o755)]))
    assert world.run("m.download_server_bin('cpu', 'b3')")["message"].endswith(
        "Details: cpu: binary failed to run (missing runtime libs?)")
    assert not (world.bin / "llama_server_path.txt").exists()


def test_malicious_archive_writes_nothing_outside(world):
    _publish(world, "b4", tar_gz([("llama-server", PROGRAM, 0o755), ("../../escaped", b"x", 0o644)]))
    result = world.run("m.download_server_bin('cpu', 'b4')")
    assert "refusing archive member ../../escaped" in result["message"]
    assert not (world.home / ".tolvane" / "escaped").exists() and not (world.bin.parent / "escaped").exists()
    assert os.listdir(world.bin) == []
