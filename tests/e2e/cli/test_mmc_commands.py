"""`tl-anpr mmc-setup` and `tl-anpr mmc-uninstall` through the real binary, with a home folder of
their own and a loopback stand-in for the model hub and the llama.cpp release host."""
import hashlib
import json
import os
import platform
import signal
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, REPO

# tl-anpr whose remote addresses the leading options point at the stand-in (tests/stand_ins).
TL_ANPR = os.path.join(BUILD_DIR, "tests", "tl-anpr-with-stand-ins")

sys.path.insert(0, os.path.join(REPO, "tests", "stand_ins"))
from release_archive import tar_gz  # noqa: E402
from scripted_host import ScriptedHost  # noqa: E402

LLM = "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
MMPROJ = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"
HUB = "/hub/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main/"
API = "/repos/ggml-org/llama.cpp/releases"
PROGRAM = b"#!/bin/sh\necho 'version: 9999 (stand-in)'\n"
ARCH = {"x86_64": "x64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())

SETUP_BANNER = ["", "Tolvane ANPR — Local MMC Setup (on-device VLM)", "=" * 50, "",
                "📦 huggingface_hub already installed.", ""]
DOWNLOADING = "⬇️  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.tolvane/models/vlm)..."
LOOKING = "📁 Looking for the Qwen3-VL-2B GGUF model (downloads disabled, cache: ~/.tolvane/models/vlm)..."
SERVER_STEP = ["", "🔎 Setting up llama.cpp `llama-server` binary..."]
READY = ["", "✅ Local MMC ready. Switch backend with:", "   tl-anpr mmc-backend local", "",
         "   To remove later: tl-anpr mmc-uninstall [--all]"]
NOT_READY = ["", "⚠️  Model is ready but llama-server is not — install it (above), then:",
             "   tl-anpr mmc-backend local", "", "   To remove later: tl-anpr mmc-uninstall [--all]"]
MANUAL = ["", "   Manual install:", "     • prebuilt: https://github.com/ggml-org/llama.cpp/releases",
          "     • or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j",
          "     Then:  export TOLVANE_LLAMA_SERVER=/path/to/llama-server"]


@pytest.fixture
def world(tmp_path):
    host = ScriptedHost()
    home = tmp_path / "home"
    home.mkdir()

    class World:
        pass

    w = World()
    w.host, w.home, w.tmp = host, home, tmp_path
    w.cache = home / ".tolvane" / "models" / "vlm"
    w.bin = home / ".tolvane" / "bin"
    w.env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "HF_ENDPOINT": host.url + "/hub",
             "TOLVANE_VLM_DIR": "", "TOLVANE_LLAMA_SERVER": ""}
    w.addresses = ["--hub-mirror", host.url + "/mirror", "--vlm-store", host.url + "/data/vlm/",
                   "--llama-releases-api", host.url + API + "/latest", "--llama-download", host.url + "/dl"]

    def run(*args, stdin=None, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "HF_"))}
        env.update(w.env, **extra)
        done = subprocess.run([TL_ANPR, *w.addresses, *args], env=env, input=stdin if stdin is not None else "",
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout.split("\n")[:-1], done.stderr

    w.run = run

    def models():
        w.cache.mkdir(parents=True, exist_ok=True)
        (w.cache / LLM).write_bytes(b"L" * 1536)
        (w.cache / MMPROJ).write_bytes(b"P" * 100)

    w.models = models
    yield w
    host.close()


def test_everything_in_place(world):
    world.models()
    fake_bin = world.tmp / "path"
    fake_bin.mkdir()
    (fake_bin / "llama-server").write_bytes(PROGRAM)
    (fake_bin / "llama-server").chmod(0o755)
    status, out, err = world.run("mmc-setup", PATH=f"{fake_bin}:/usr/bin:/bin")
    assert (status, err) == (0, "")
    assert out == SETUP_BANNER + [DOWNLOADING, f"   ✓ LLM    : {world.cache / LLM}",
                                  f"   ✓ mmproj : {world.cache / MMPROJ}"] + SERVER_STEP + \
        [f"   ✓ llama-server ready (existing): {fake_bin / 'llama-server'}", "     note: already available"] + READY
    assert world.host.requests == []


def test_no_download_with_files_missing_fails(world):
    status, out, _ = world.run("mmc-setup", "--no-download")
    assert status == 1
    assert out == SETUP_BANNER + [LOOKING, "", f"✗ Model download failed: {LLM} not found and downloads disabled",
                                  f"   Retry later or set --hf-endpoint {world.host.url}/mirror"]
    assert world.host.requests == [] and not (world.cache / LLM).exists()


def test_downloads_then_skip_llama_reports_only(world):
    world.host.route("GET", HUB + LLM, body=b"llm bytes")
    world.host.route("GET", HUB + MMPROJ, body=b"projector bytes")
    status, out, _ = world.run("mmc-setup", "--skip-llama", "--server-bin", str(world.tmp / "nothing-here"))
    assert status == 0
    assert out == SETUP_BANNER + [DOWNLOADING, f"   ✓ LLM    : {world.cache / LLM}",
                                  f"   ✓ mmproj : {world.cache / MMPROJ}"] + SERVER_STEP + \
        ["   ✗ not installed (skipped by --skip-llama)"] + NOT_READY
    assert (world.cache / LLM).read_bytes() == b"llm bytes"
    assert not world.bin.exists()


def test_install_of_a_checked_release(world):
    world.models()
    archive = tar_gz([("build/bin/llama-server", PROGRAM, 0o700)])
    name = f"llama-b9999-bin-ubuntu-{ARCH}.tar.gz"
    release = json.dumps({"tag_name": "b9999", "assets": [{"name": name,
                                                          "digest": "sha256:" + hashlib.sha256(archive).hexdigest()}]})
    world.host.route("GET", API + "/tags/b9999", body=release)
    world.host.route("GET", f"/dl/b9999/{name}", body=archive)
    status, out, _ = world.run("mmc-setup", "--no-download", "--llama-variant", "cpu", "--llama-tag", "b9999")
    program = world.bin / "llama-b9999-cpu" / "build" / "bin" / "llama-server"
    assert status == 0
    assert out == SETUP_BANNER + [LOOKING, f"   ✓ LLM    : {world.cache / LLM}",
                                  f"   ✓ mmproj : {world.cache / MMPROJ}"] + SERVER_STEP + \
        [f"   ✓ llama-server ready (cpu): {program}"] + READY
    assert program.read_bytes() == PROGRAM


def test_install_failing_for_every_variant_fails(world):
    world.models()
    status, out, _ = world.run("mmc-setup", "--llama-variant", "cuda", "--llama-tag", "b1")
    assert status == 1
    assert out[:-len(MANUAL) - len(NOT_READY)][-1].startswith("   ✗ auto-install failed: could not obtain llama-server")
    assert out[-len(MANUAL) - len(NOT_READY):] == MANUAL + NOT_READY
    assert world.host.requests == []


# --- mmc-uninstall ------------------------------------------------------------------------------

UNINSTALL_BANNER = ["", "Tolvane ANPR — Local MMC Uninstall", "=" * 50]
CLOSING = ["", "✅ Done.", "   (Model kept in ~/.tolvane/models/vlm — use --all to remove it too.)",
           "   Python deps (e.g. huggingface_hub) were left intact.", "   Reinstall anytime with: tl-anpr mmc-setup"]


def install_bin(world, size=2048):
    (world.bin / "llama-b1-cpu").mkdir(parents=True)
    (world.bin / "llama-b1-cpu" / "llama-server").write_bytes(b"x" * size)


@pytest.mark.parametrize("options, listed, hint", [
    ((), ["llama-server binary"], True),
    (("--all",), ["llama-server binary", "on-device VLM model"], False),
    (("--models-only",), ["on-device VLM model"], False),
    (("--all", "--models-only"), ["on-device VLM model"], False),
])
def test_nothing_to_remove(world, options, listed, hint):
    dirs = {"llama-server binary": world.bin, "on-device VLM model": world.cache}
    status, out, _ = world.run("mmc-uninstall", *options)
    assert status == 0
    expected = UNINSTALL_BANNER + ["", "Nothing to remove — targets do not exist:"] + \
        [f"   • {label}: {dirs[label]}" for label in listed]
    if hint:
        expected += ["", "(Use --all to also remove the downloaded model, or --models-only to remove just the model.)"]
    assert out == expected


@pytest.mark.parametrize("answer, removed", [
    ("y\n", True), ("Y\n", True), (" yes \n", True), ("YES", True),
    ("n\n", False), ("\n", False), ("yep\n", False), ("", False),
])
def test_confirmation(world, answer, removed):
    install_bin(world)
    status, out, _ = world.run("mmc-uninstall", stdin=answer)
    assert status == 0
    head = UNINSTALL_BANNER + ["", "Will remove:", f"   • llama-server binary: {world.bin}  (2.0 KB)",
                               "   Total to free: 2.0 KB", ""]
    if removed:
        assert out == head + ["Proceed? [y/N] ", "   ✓ Removed llama-server binary (2.0 KB freed)"] + CLOSING
    else:
        assert out == head + ["Proceed? [y/N] Aborted. Nothing was removed."]
    assert world.bin.exists() is not removed


def test_all_with_only_the_model(world):
    world.models()
    status, out, _ = world.run("mmc-uninstall", "--all", "--yes")
    assert status == 0
    assert out == UNINSTALL_BANNER + ["", "Will remove:", f"   • on-device VLM model: {world.cache}  (1.6 KB)",
                                      "   Total to free: 1.6 KB", "", "   • llama-server binary: nothing to remove",
                                      "   ✓ Removed VLM model (1.6 KB freed)"] + CLOSING[:2] + CLOSING[3:]
    assert not world.cache.exists()


def test_what_cannot_be_removed_is_reported(world):
    install_bin(world, size=10)
    stuck = world.bin / "llama-b1-cpu" / "stuck.so"
    stuck.write_bytes(b"12345")
    if subprocess.run(["chattr", "+i", str(stuck)], capture_output=True).returncode != 0:
        pytest.skip("no immutable files here")
    try:
        status, out, _ = world.run("mmc-uninstall", "-y")
    finally:
        subprocess.run(["chattr", "-i", str(stuck)], capture_output=True)
    assert status == 1
    assert out[-3:] == [f"   ⚠️  llama-server binary: could not remove everything — 5 B left in {world.bin}", "",
                        "⚠️  Not everything could be removed (see above); delete what is left by hand."]
    assert "✅ Done." not in out


def test_ctrl_c_at_the_prompt_aborts(world):
    install_bin(world)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "HF_"))}
    env.update(world.env)
    child = subprocess.Popen([TL_ANPR, *world.addresses, "mmc-uninstall"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    seen = b""
    while not seen.endswith(b"Proceed? [y/N] "):
        chunk = child.stdout.read1(4096)
        assert chunk
        seen += chunk
    time.sleep(0.1)
    child.send_signal(signal.SIGINT)
    time.sleep(0.3)  # at a terminal the input stays open; here it closes with communicate()
    rest, _ = child.communicate(timeout=30)
    assert child.returncode == 0, seen + rest
    assert (seen + rest).decode().endswith("Proceed? [y/N] Aborted. Nothing was removed.\n")
    assert world.bin.exists()


def test_ctrl_c_stops_a_download(world):
    world.host.route("GET", HUB + LLM, body=b"L" * (40 << 16), drip=(1 << 16, 0.25))  # ten seconds
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TOLVANE_", "HF_"))}
    env.update(world.env)
    child = subprocess.Popen([TL_ANPR, *world.addresses, "mmc-setup", "--skip-llama"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 20
        while HUB + LLM not in world.host.paths() and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=5)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 1 and out.endswith("Operation cancelled.\n"), out
    assert not world.cache.exists() or os.listdir(world.cache) == []  # nothing half-written is left
