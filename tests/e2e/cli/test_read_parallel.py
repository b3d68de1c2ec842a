"""`tl-anpr read` over many images runs one worker per CPU: what it prints, the results file and the
annotated copies are exactly those of a run on one CPU, which reads the images one by one."""
import io
import json
import os
import shutil
import subprocess

import pytest
from PIL import Image

from conftest import TL_ANPR
from test_read import model_home, SAMPLES  # noqa: F401 (fixture)


def read_on(cpus, folder, workdir, home):
    """The run's output, results file and annotated copies with the process limited to `cpus`."""
    out = workdir / "annotated"
    out.mkdir()
    results = workdir / "results.json"
    completed = subprocess.run(
        [TL_ANPR, "read", str(folder), str(folder / "again" / "car_dzvg49.jpg"), "--confidence", "0",
         "--json", str(results), "--output", str(out)],
        capture_output=True, text=True, timeout=600, cwd=workdir, env=dict(os.environ, **home),
        preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    saved = {path.name: path.read_bytes() for path in sorted(out.iterdir())}
    return completed.returncode, completed.stdout, completed.stderr, results.read_text(), saved


def test_a_parallel_run_matches_the_one_by_one_run(model_home, tmp_path):  # noqa: F811
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 2:
        pytest.skip("needs two CPUs")
    folder = tmp_path / "photos"
    (folder / "again").mkdir(parents=True)
    for name in sorted(os.listdir(SAMPLES)):
        if name.endswith(".jpg"):
            shutil.copy(os.path.join(SAMPLES, name), folder / name)
            shutil.copy(os.path.join(SAMPLES, name), folder / f"copy_{name}")
    shutil.copy(os.path.join(SAMPLES, "car_dzvg49.jpg"), folder / "again" / "car_dzvg49.jpg")
    (folder / "c_broken.jpg").write_bytes(b"\xff\xd8 not really a photo")
    # damaged files whose image libraries would print lines of their own between the run's lines
    whole_png = io.BytesIO()
    Image.open(os.path.join(SAMPLES, "car_dzvg49.jpg")).save(whole_png, "PNG")
    (folder / "c_cut.png").write_bytes(whole_png.getvalue()[:5000])
    jpeg = open(os.path.join(SAMPLES, "car_dzvg49.jpg"), "rb").read()
    (folder / "d_stray_bytes.jpg").write_bytes(jpeg[:20] + b"\0\0\0" + jpeg[20:])  # read all the same
    bmp = io.BytesIO()
    Image.new("RGB", (20, 10), "red").save(bmp, "BMP")
    (folder / "c_bad_header.bmp").write_bytes(bmp.getvalue()[:14] + b"\xff" * 40 + bmp.getvalue()[54:])

    # The same output paths for both runs: they appear in what the run prints and writes.
    workdir = tmp_path / "run"
    runs = []
    for cpus in (usable[:1], usable[:4]):
        workdir.mkdir()
        runs.append(read_on(cpus, folder, workdir, model_home))
        shutil.rmtree(workdir)
    one, parallel = runs

    status, out, err, results, saved = one
    assert status == 0 and err == "", one[:3]
    assert "c_broken.jpg: Error: Failed to load image\n" in out
    assert "c_cut.png: Error: Failed to load image\n" in out
    assert "c_bad_header.bmp: Error: Failed to load image\n" in out
    assert out.count("  → Saved: ") == 12 and "  → Saved: detected_car_dzvg49_2.jpg\n" in out
    assert json.loads(results)
    assert len(saved) == 12
    assert parallel == one
