"""Model provisioning from Python: names, the offline road, the module's helpers."""
import json
import os

import pytest

from tolvane_anpr import tolvane_anpr_p as p
from model_store_standin import entry

DETECTOR = "tolvane_anpr_d_v17_640p_fp32.dat"
READER = "tolvane_anpr_r_v17_fp32.dat"
READER_CONFIG = "tolvane_anpr_r_v17_fp32_config.dat"


@pytest.fixture
def home(tmp_path, monkeypatch):
    root = tmp_path / "root"
    monkeypatch.setenv("TOLVANE_ANPR_HOME", str(root))
    return root


def cache(home):
    return home / "models" / "v17"


def leftovers(home):
    folder = cache(home)
    return [n for n in os.listdir(folder) if ".part" in n or n.endswith(".tmp")] if folder.exists() else []


def test_public_names():
    assert p.__all__ == [
        "download_anpr_detector_v17_model", "download_anpr_ocr_v17_model", "download_anpr_detector_model",
        "download_anpr_ocr_model", "download_anpr_detector_v14_model", "download_anpr_ocr_v14_model",
        "download_anpr_ocr_v15_model", "download_anpr_detector_v16_model", "download_anpr_ocr_v16_model"]
    assert issubclass(p._V17ModelError, ValueError)
    for base in p._V17_BASE_URLS:
        assert base.startswith("https://") and base.endswith("/data/v17/")


@pytest.mark.parametrize("name, shown", [
    ("v17_1080p", "v17_1080p"), (None, "None"), ("", ""), (0, "0"), ("V17_640p_fp32", "V17_640p_fp32"),
    (1080, "1080"),
])
def test_unknown_detector_names(home, name, shown):
    with pytest.raises(ValueError) as raised:
        p.download_anpr_detector_v17_model(name)
    assert type(raised.value) is ValueError
    assert str(raised.value) == f"Unknown V17 model: {shown}. Use one of: 320p_fp32, 640p_fp32"
    assert raised.value.__cause__ is None and raised.value.__suppress_context__ in (False, True)


def test_unknown_reader_name(home):
    with pytest.raises(ValueError, match=r"^Unknown V17 model: fp16\. Use one of: fp32, int8$"):
        p.download_anpr_ocr_v17_model("fp16")


@pytest.mark.parametrize("removed", [n for n in p.__all__ if "v17" not in n])
def test_removed_entry_points(removed):
    for args, kwargs in [((), {}), (("640p",), {"backend": "cpu"})]:
        with pytest.raises(ValueError, match="removed in tolvane-anpr 4.0"):
            getattr(p, removed)(*args, **kwargs)


def test_cached_files_are_used_offline(home):
    folder = cache(home)
    folder.mkdir(parents=True)
    (folder / READER).write_bytes(b"reader")
    (folder / READER_CONFIG).write_bytes(b"{}")
    (folder / "manifest.json").write_text(json.dumps({READER: entry(b"reader"), READER_CONFIG: entry(b"{}")}))
    p._use_model_store(["https://127.0.0.1:9/data/v17/", "https://127.0.0.1:9/x/data/v17/"])
    try:
        assert p.download_anpr_ocr_v17_model("v17_fp32") == [str(folder / READER), str(folder / READER_CONFIG)]
    finally:
        p._use_model_store()


def test_paths_whose_names_are_not_utf8(tmp_path):
    # A home folder or data root named in bytes that are not UTF-8 comes through as os.fsdecode gives it.
    import subprocess
    import sys
    root = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    folder = os.path.join(root, b"models", b"v17")
    os.makedirs(folder)
    for name, data in ((READER, b"reader"), (READER_CONFIG, b"{}")):
        with open(os.path.join(folder, os.fsencode(name)), "wb") as out:
            out.write(data)
    with open(os.path.join(folder, b"manifest.json"), "w") as out:
        json.dump({READER: entry(b"reader"), READER_CONFIG: entry(b"{}")}, out)
    script = ("import os, sys\n"
              "from tolvane_anpr import tolvane_anpr_mmc_local as local, tolvane_anpr_p as p\n"
              "assert os.fsencode(local._MODEL_DIR).startswith(os.fsencode(os.environ['HOME']))\n"
              "assert local._dir_size(os.environ['HOME']) > 0\n"
              "p._use_model_store(['https://127.0.0.1:9/data/v17/', 'https://127.0.0.1:9/x/data/v17/'])\n"
              "sys.stdout.buffer.write(os.fsencode(p.download_anpr_ocr_v17_model('fp32')[0]))\n")
    env = dict(os.environ, HOME=os.fsdecode(root), TOLVANE_ANPR_HOME=os.fsdecode(root),
               PYTHONPATH=os.path.dirname(os.path.dirname(p.__file__)))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout == os.path.join(folder, os.fsencode(READER))


def test_write_atomic_is_owner_only(tmp_path):
    target = tmp_path / "a" / "b.json"
    p._v17_write_atomic(str(target), b"{}")
    assert target.read_bytes() == b"{}"
    assert (target.stat().st_mode & 0o777) == 0o600


def test_install_step_fills_the_cache_for_offline_use(tmp_path, home):
    import hashlib
    import subprocess
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    models = tmp_path / "shipped"
    models.mkdir()
    files = {READER: b"reader model", READER_CONFIG: b'{"vocab": []}', DETECTOR: b"detector model"}
    for name, data in files.items():
        (models / name).write_bytes(data)
    (models / "manifest.json").write_text(json.dumps(
        {n: {"size": len(d), "sha256": hashlib.sha256(d).hexdigest(), "gen": 2} for n, d in files.items()}))
    folder = cache(home)
    folder.mkdir(parents=True)
    (folder / READER).write_bytes(b"damaged")
    (folder / "manifest.json").write_text(json.dumps({READER: entry(b"an older reader")}))
    script = os.path.join(source, "scripts", "install-models.sh")
    subprocess.run(["bash", script, str(models), str(home)], check=True, capture_output=True)
    assert all((folder / n).read_bytes() == d for n, d in files.items())
    assert not [n for n in os.listdir(folder) if n.startswith(".")]
    p._use_model_store(["https://127.0.0.1:9/data/v17/", "https://127.0.0.1:9/x/data/v17/"])  # offline
    try:
        assert p.download_anpr_ocr_v17_model("fp32") == [str(folder / READER), str(folder / READER_CONFIG)]
        assert p.download_anpr_detector_v17_model("640p_fp32") == str(folder / DETECTOR)
    finally:
        p._use_model_store()
    again = subprocess.run(["bash", script, str(models), str(home)], check=True, capture_output=True, text=True)
    assert again.stdout == ""  # everything already whole


def test_cmake_install_fills_the_model_cache(tmp_path, home):
    import subprocess
    from conftest import BUILD_DIR
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    manifest_path = os.path.join(source, "models", "manifest.json")
    if not os.path.isfile(manifest_path):
        pytest.skip("shipped models not built yet")
    with open(manifest_path) as f:
        shipped = json.load(f)
    env = dict(os.environ, TOLVANE_ANPR_HOME=str(home))
    subprocess.run(["cmake", "--install", os.path.abspath(BUILD_DIR), "--prefix", str(tmp_path / "prefix")],
                   check=True, capture_output=True, env=env)
    for name, expected in shipped.items():
        assert p._v17_model_matches(str(cache(home) / name), expected), name
    p._use_model_store(["https://127.0.0.1:9/data/v17/", "https://127.0.0.1:9/x/data/v17/"])  # offline
    try:
        assert p.download_anpr_detector_v17_model("v17_320p_fp32") == str(cache(home) / "tolvane_anpr_d_v17_320p_fp32.dat")
        assert p.download_anpr_ocr_v17_model("int8")[1] == str(cache(home) / "tolvane_anpr_r_v17_int8_config.dat")
    finally:
        p._use_model_store()


def offline(command, home, **extra_env):
    """Runs `command` with an empty data root in a network namespace with no route out."""
    import shutil
    import subprocess
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs root and unshare for a network namespace")
    env = dict(os.environ, TOLVANE_ANPR_HOME=str(home), **extra_env)
    return subprocess.run(["unshare", "-n", *command], capture_output=True, text=True, env=env, timeout=300)


def test_first_read_works_offline_from_an_empty_data_root(home):
    import sys
    from conftest import BUILD_DIR
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    if not os.path.isfile(os.path.join(source, "models", "manifest.json")):
        pytest.skip("no shipped models in this tree")
    samples = os.path.join(source, "samples")
    sample = os.path.join(samples, "dashcam_tr05ypp.jpg")
    done = offline([os.path.join(os.path.abspath(BUILD_DIR), "bin", "tl-anpr"), "read", samples], home)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Error" not in done.stdout, done.stdout
    assert int(done.stdout.split("Total: ")[1].split()[0]) >= 1, done.stdout
    # The library from Python, in a fresh process: the same shipped files, verified, in the cache.
    script = ("from tolvane_anpr import tolvane_anpr_d_v17 as d, tolvane_anpr_r_v17 as r, tolvane_anpr_sdk as s\n"
              f"out = s.tolvane_anpr_from_image_file(d.tl_anpr_detector_v17('320p_fp32', 'cpu'), "
              f"r.tl_anpr_ocr_v17('int8', 'univ', 'cpu'), {sample!r})\n"
              "print(len(out['results']))\n")
    done = offline([sys.executable, "-c", script], home, PYTHONPATH=os.path.dirname(os.path.dirname(p.__file__)))
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.strip().splitlines()[-1]) >= 0
    with open(os.path.join(source, "models", "manifest.json")) as f:
        shipped = json.load(f)
    for name in ("tolvane_anpr_d_v17_640p_fp32.dat", "tolvane_anpr_d_v17_320p_fp32.dat", READER, READER_CONFIG):
        assert p._v17_model_matches(str(cache(home) / name), shipped[name]), name


def test_without_cache_or_shipped_copy_the_message_says_what_is_missing_and_how_to_restore_it(home):
    import sys
    script = ("from tolvane_anpr import tolvane_anpr_p as p\n"
              "p._use_shipped_models([])\n"
              "try:\n    p.download_anpr_detector_v17_model('640p_fp32')\n"
              "except ValueError as error:\n    print(error)\n")
    done = offline([sys.executable, "-c", script], home, PYTHONPATH=os.path.dirname(os.path.dirname(p.__file__)))
    assert done.stdout.strip() == (
        f"Model file {DETECTOR} is missing: not in the model cache ({cache(home)}) and no shipped copy was found "
        "(no shipped models folder). Could not reach the model store for the model list. Check the internet "
        "connection and run again. To restore the shipped models, reinstall tolvane-anpr."), done.stderr
