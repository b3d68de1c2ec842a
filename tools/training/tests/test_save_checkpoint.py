"""Checkpoints written through a temporary file: several processes writing one path at once (training
runs started together all write the shared held-out crops) each finish, and the file holds one whole
object.

  /usr/bin/python3 -m pytest -q tools/training/tests
"""
import multiprocessing
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from common import save_checkpoint  # noqa: E402


def _write(path, k):
    for _ in range(40):
        save_checkpoint({"k": k, "x": torch.full((20000,), float(k))}, path)


def test_writers_of_one_path_do_not_collide(tmp_path):
    path = str(tmp_path / "shared.pt")
    ctx = multiprocessing.get_context("fork")
    procs = [ctx.Process(target=_write, args=(path, k)) for k in range(4)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    assert [p.exitcode for p in procs] == [0, 0, 0, 0]
    got = torch.load(path)
    assert bool((got["x"] == got["k"]).all())
    assert os.listdir(tmp_path) == ["shared.pt"]
