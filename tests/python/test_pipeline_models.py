"""The shipped models, placed in a fresh model cache by the install step and used offline, read known
plates from real dash-cam frames (read in place from ../shared/datasets)."""
import os
import subprocess
import sys

import pytest

from shipped_models import DATASETS, overlap
from tolvane_anpr import tolvane_anpr_sdk as sdk

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODELS = os.path.join(SOURCE, "models")
FRAMES = os.path.join(DATASETS, "romanian_dashcam", "images")
# (frame, plate text, labelled box) of "sure" labels in the valid split.
KNOWN = [
    ("dayride_type1_001_t00466.jpg", "B320WTW", (624.5, 439.2, 786.3, 483.4)),
    ("dayride_type1_001_t01462.jpg", "TR05YPP", (552.2, 387, 655.5, 413.6)),
    ("nightride_type3_001_t00053.jpg", "B276WOW", (674.2, 247.6, 772.5, 279.9)),
]

pytestmark = [
    pytest.mark.skipif(not os.path.isfile(os.path.join(MODELS, "manifest.json")), reason="shipped models not built yet"),
    pytest.mark.skipif(not os.path.isdir(FRAMES), reason="datasets not beside the checkout"),
]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("data-root")
    subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install-models.sh"), MODELS, str(root)], check=True,
                   capture_output=True)
    previous = os.environ.get("TOLVANE_ANPR_HOME")
    os.environ["TOLVANE_ANPR_HOME"] = str(root)
    from tolvane_anpr import tolvane_anpr_p as p
    p._use_model_store(["https://127.0.0.1:9/data/v17/", "https://127.0.0.1:9/x/data/v17/"])  # offline
    from tolvane_anpr import tolvane_anpr_d_v17 as d, tolvane_anpr_r_v17 as r
    try:
        yield d.tl_anpr_detector_v17("640p_fp32", "cpu"), r.tl_anpr_ocr_v17("fp32", "eup", "cpu")
    finally:
        p._use_model_store()
        if previous is None:
            os.environ.pop("TOLVANE_ANPR_HOME", None)
        else:
            os.environ["TOLVANE_ANPR_HOME"] = previous


def test_known_plates_are_found_and_read(models):
    # Every labelled plate is found where it is and read exactly.
    detector, reader = models
    for frame, plate, box in KNOWN:
        out = sdk.tolvane_anpr_from_image_file(detector, reader, os.path.join(FRAMES, frame))
        found = [row for row in out["results"] if overlap(row["ltrb"], box) > 0.4]
        assert found, (frame, out)
        row = found[0]
        assert 0 < row["ltrb_conf"] <= 100 and 0 <= row["ocr_conf"] <= 100
        assert out["ltrb_proc_sec"] >= 0 and out["ocr_proc_sec"] >= 0
        assert row["ocr"] == plate, (frame, row)


EXIT_WITH_READS_UNDER_WAY = """
import sys, threading, time
import numpy as np
from tolvane_anpr import tl_anpr_detector_v17, tl_anpr_ocr_v17, tolvane_anpr_from_image_file
detector, reader = tl_anpr_detector_v17("640p_fp32", "cpu"), tl_anpr_ocr_v17("fp32", "eup", "cpu")
work = {
    "detector": lambda: detector.detector(np.zeros((1000, 1500, 3), np.uint8)),
    "file": lambda: tolvane_anpr_from_image_file(detector, reader, sys.argv[2]),
    "reader": lambda: reader.predict([np.full((40, 160, 3), 200, np.uint8)] * 50),
}[sys.argv[1]]
def forever():
    while True:
        work()
for _ in range(4):
    threading.Thread(target=forever, daemon=True).start()
time.sleep(1)
print("main done")
"""


@pytest.mark.parametrize("kind", ["detector", "file", "reader"])
def test_the_interpreter_exits_cleanly_while_daemon_threads_read(models, kind):
    frame = os.path.join(FRAMES, KNOWN[0][0])
    done = subprocess.run([sys.executable, "-c", EXIT_WITH_READS_UNDER_WAY, kind, frame], capture_output=True,
                          text=True, timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (done.returncode, done.stdout) == (0, "main done\n"), done.stderr
