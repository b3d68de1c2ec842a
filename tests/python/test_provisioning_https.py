"""Downloads from a loopback HTTPS stand-in of the model store (own test CA)."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from tolvane_anpr import tolvane_anpr_p as p
from model_store_standin import ModelStore, entry

DETECTOR = "tolvane_anpr_d_v17_640p_fp32.dat"
READER = "tolvane_anpr_r_v17_fp32.dat"
READER_CONFIG = "tolvane_anpr_r_v17_fp32_config.dat"


@pytest.fixture
def home(tmp_path, monkeypatch):
    root = tmp_path / "root"
    monkeypatch.setenv("TOLVANE_ANPR_HOME", str(root))
    return root


@pytest.fixture
def store(tmp_path):
    s = ModelStore(str(tmp_path))
    p._use_model_store([s.base, f"https://localhost:{s.port}/mirror/data/v17/"], s.ca)
    p._use_shipped_models([])
    yield s
    p._use_model_store()
    p._use_shipped_models()
    s.close()


def cache(home):
    return home / "models" / "v17"


def leftovers(home):
    folder = cache(home)
    return [n for n in os.listdir(folder) if ".part" in n or n.endswith(".tmp")] if folder.exists() else []


def test_download_from_https_store(home, store, capsys):
    data = os.urandom((5 << 20) // 2)
    store.files[DETECTOR] = data
    path = p.download_anpr_detector_v17_model("v17_640p_fp32")
    assert path == str(cache(home) / DETECTOR)
    with open(path, "rb") as f:
        assert f.read() == data
    assert capsys.readouterr().out == (f"\r{DETECTOR}: 1.0/2.5 MB (40%)\r{DETECTOR}: 2.0/2.5 MB (80%)"
                                       f"\r{DETECTOR}: 2.5/2.5 MB (100%)\n")
    assert p._v17_model_matches(path, entry(data))
    # Found again offline.
    store.requests.clear()
    assert p.download_anpr_detector_v17_model("640p_fp32") == path
    assert store.requests == []


@pytest.mark.parametrize("mode, message", [
    ("truncate", "The download of {} was incomplete or altered. Run again."),
    ("alter", "The download of {} was incomplete or altered. Run again."),
    ("403", "The download address for {} was already used or has expired. Run again for a new one."),
    ("404", "Could not download {} (HTTP 404). Run again."),
    ("redirect-http", "Could not download {}. Check the internet connection and run again."),
])
def test_download_failures(home, store, mode, message):
    store.files[READER] = b"R" * 5000
    store.files[READER_CONFIG] = b'{"vocab": []}'
    store.modes[READER_CONFIG] = mode
    with pytest.raises(ValueError) as raised:
        p.download_anpr_ocr_v17_model("fp32")
    assert str(raised.value) == message.format(READER_CONFIG)
    assert (cache(home) / READER).read_bytes() == b"R" * 5000  # the first file stays
    assert not (cache(home) / READER_CONFIG).exists()
    assert leftovers(home) == []


def test_redirect_to_https_in_any_case_is_followed(home, store):
    store.files[DETECTOR] = b"D" * 1000
    store.modes[DETECTOR] = "redirect"
    assert open(p.download_anpr_detector_v17_model("640p_fp32"), "rb").read() == b"D" * 1000
    assert any(r.startswith("/moved/") for r in store.requests)


def test_untrusted_store_is_refused(home, store):
    p._use_model_store([store.base, store.base])  # system trust anchors only
    store.files[DETECTOR] = b"D"
    with pytest.raises(ValueError, match=r"Check the internet connection and run again\. To restore"):
        p.download_anpr_detector_v17_model("640p_fp32")


def test_ctrl_c_during_download_leaves_nothing(home, store, tmp_path):
    store.files[DETECTOR] = os.urandom(8 << 20)
    store.modes[DETECTOR] = "slow"
    # A shell that starts the test run in the background hands it an ignored SIGINT, which Python keeps:
    # give the child the interactive default so the signal raises KeyboardInterrupt.
    script = textwrap.dedent(f"""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        from tolvane_anpr import tolvane_anpr_p as p
        p._use_model_store([{store.base!r}, {store.base!r}], {store.ca!r})
        p._use_shipped_models([])
        p.download_anpr_detector_v17_model("640p_fp32")
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(p.__file__)))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    seen = b""
    while b"MB (" not in seen:
        chunk = child.stdout.read1(4096)
        assert chunk, child.stderr.read().decode()
        seen += chunk
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=60)
    assert child.returncode != 0
    assert b"KeyboardInterrupt" in err
    assert leftovers(home) == []
    assert not (cache(home) / DETECTOR).exists()
