"""Exporting a detector at one input size writes that size's file and its manifest entry only; the
other size's file (another run's weights) stays as it was.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import json
import os
import subprocess
import sys

import pytest
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from models import Detector  # noqa: E402

EXPORT = os.path.join(HERE, "..", "export.py")


def export(*args):
    return subprocess.run([sys.executable, EXPORT, *args], capture_output=True, text=True)


def test_one_size_leaves_the_other_file_and_its_entry(tmp_path):
    torch.manual_seed(0)
    ckpt = tmp_path / "detector.pt"
    torch.save({"model": Detector().state_dict(), "step": 1}, ckpt)
    out = tmp_path / "models"
    out.mkdir()
    other = out / "tolvane_anpr_d_v17_640p_fp32.dat"
    other.write_bytes(b"the 640 file of another run")
    kept = {"size": 27, "sha256": "0" * 64, "gen": 10}
    (out / "manifest.json").write_text(json.dumps({other.name: kept}))

    done = export("--detector", str(ckpt), "--detector-sizes", "320", "--det-gamma", "1", "--gen", "11", "--out", str(out))
    assert done.returncode == 0, done.stderr

    assert other.read_bytes() == b"the 640 file of another run"
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest[other.name] == kept
    written = out / "tolvane_anpr_d_v17_320p_fp32.dat"
    assert manifest[written.name]["gen"] == 11
    assert manifest[written.name]["size"] == written.stat().st_size


@pytest.mark.parametrize("sizes", ["32", "320,480", ""])
def test_unknown_sizes_are_refused_before_anything_is_written(tmp_path, sizes):
    done = export("--detector", str(tmp_path / "missing.pt"), "--detector-sizes", sizes, "--gen", "11", "--out", str(tmp_path))
    assert done.returncode == 2
    assert "--detector-sizes takes 320, 640 or both" in done.stderr
    assert os.listdir(tmp_path) == []
