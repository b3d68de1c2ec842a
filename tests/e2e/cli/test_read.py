"""`tl-anpr read` through the real binary: gathering, output lines, the results file, annotated images,
and the faults it mends (lost results, overwritten files, failure reported as success)."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import REPO, TL_ANPR

SAMPLES = os.path.join(REPO, "samples")
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from shipped_models import install_shipped_models  # noqa: E402
REGION_MESSAGE = ("Unsupported region 'xx'. Use a 2-letter country code (de, kr, us...), country name "
                  "(germany, korea...), or region (eu, na, kr, cn, jp, univ).")
# The bundled photos, their plates and plate boxes (samples/README.md).
with open(os.path.join(REPO, "tests", "data", "cli", "sample_plates.json"), encoding="utf-8") as _handle:
    KNOWN_PLATES = json.load(_handle)


def overlap(a, b):
    width = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    height = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - width * height
    return width * height / union if union else 0.0


@pytest.fixture
def photos(tmp_path):
    """A folder laid out to show the gathering rules; the files are copies of one sample photo."""
    source = os.path.join(SAMPLES, "car_dzvg49.jpg")
    folder = tmp_path / "photos"
    (folder / "sub").mkdir(parents=True)
    for name in ("b.jpg", "a.jpg", "C.JPG", "d.Jpg", "e.png", "sub/f.jpg"):
        shutil.copy(source, folder / name)
    (folder / "notes.txt").write_text("not an image")
    return folder


def test_gathering_and_lines_when_every_image_fails(tl, photos, tmp_path):
    # An unknown region fails every image before any model is fetched; the run says so and ends with 1.
    results = tmp_path / "out.json"
    os.symlink("loop.jpg", tmp_path / "loop.jpg")
    run = tl("read", str(photos / "a.jpg"), str(photos / "notes.txt"), "missing.png", "loop.jpg", str(photos),
             str(photos / "C.JPG"), "--region", "xx", "--json", str(results), "--confidence", "1", cwd=tmp_path)
    assert run.status == 1 and run.err == ""
    found = ["a.jpg", "a.jpg", "b.jpg", "C.JPG", "e.png", "C.JPG"]
    assert run.out == (
        f"Skip: {photos / 'notes.txt'} (not an image type read here; use .jpg, .jpeg, .png, .bmp, .tiff or .tif)\n"
        "Skip: missing.png (not found)\n"
        "Skip: loop.jpg (Too many levels of symbolic links)\n"
        "Processing 6 images | 640p_fp32/fp32 | Conf: 1.0\n"
        + "".join(f"{name}: Error: {REGION_MESSAGE}\n" for name in found)
        + f"\nResults saved to: {results}\n\nTotal: 0 plates from 6 images\n"
        "Error: all 6 images failed\n")
    assert results.read_bytes() == b"[]"


def test_a_device_named_like_an_image_is_no_image(tl, model_home, tmp_path):
    # /dev/zero never ends: it is refused, not read until memory runs out.
    folder = tmp_path / "with_device"
    folder.mkdir()
    os.symlink("/dev/zero", folder / "zero.jpg")
    run = tl("read", str(folder), env=model_home, cwd=tmp_path)
    assert run.status == 1 and "zero.jpg: Error: Failed to load image\n" in run.out, run


def test_nothing_usable(tl, tmp_path):
    (tmp_path / "empty").mkdir()
    run = tl("read", "*.jpg", str(tmp_path / "empty"), "--json", str(tmp_path / "o.json"), cwd=tmp_path)
    assert (run.status, run.out) == (1, "Skip: *.jpg (not found)\nNo valid files\n")
    assert not (tmp_path / "o.json").exists()


def test_results_file_that_cannot_be_written(tl, photos, tmp_path):
    target = tmp_path / "no" / "such" / "dir" / "o.json"
    run = tl("read", str(photos / "a.jpg"), "--region", "xx", "--json", str(target), cwd=tmp_path)
    assert run.status == 1
    lines = run.out.split("\n")
    assert lines[-6] == "" and lines[-4] == "" and lines[-1] == ""
    assert lines[-5].startswith("Error: Failed to save JSON results: ") and len(lines[-5]) > 36
    assert lines[-3:-1] == ["Total: 0 plates from 1 images", "Error: all 1 images failed"]
    assert not target.parent.exists()


# --- with the shipped models --------------------------------------------------------------------

@pytest.fixture(scope="module")
def model_home(tmp_path_factory):
    return {"TOLVANE_ANPR_HOME": install_shipped_models(tmp_path_factory, "anpr_home")}


def test_reads_the_sample_plates(tl, model_home, tmp_path):
    results = tmp_path / "results.json"
    run = tl("read", SAMPLES, "--json", str(results), env=model_home, cwd=tmp_path)
    assert run.status == 0, run
    lines = run.out.split("\n")
    assert lines[0] == "Processing 5 images | 640p_fp32/fp32 | Conf: 0.5"
    assert [line.split(":")[0] for line in lines[1:6]] == sorted(KNOWN_PLATES)
    records = json.loads(results.read_text())
    for record in records:
        assert list(record) == ["ocr_text", "ocr_conf", "bbox", "bbox_conf", "filename"]
        assert 0.5 <= record["ocr_conf"] <= 1 and 0 < record["bbox_conf"] <= 1
        assert os.path.isabs(record["filename"]) and len(record["bbox"]) == 4
    read = {(os.path.basename(r["filename"]), r["ocr_text"]) for r in records}
    assert {(name, plate["text"]) for name, plate in KNOWN_PLATES.items()} <= read, read
    # The file is Python's json.dump(indent=2) text, non-ASCII escaped, without a final line end.
    assert results.read_text(encoding="ascii") == json.dumps(records, indent=2)
    assert lines[-2] == f"Total: {len(records)} plates from 5 images"


def test_reads_every_sample_plate_at_320p(tl, model_home, tmp_path):
    results = tmp_path / "results.json"
    run = tl("read", SAMPLES, "--detector-model", "v17_320p_fp32", "--json", str(results), env=model_home,
             cwd=tmp_path)
    assert run.status == 0, run
    read = {(os.path.basename(r["filename"]), r["ocr_text"]) for r in json.loads(results.read_text())}
    assert {(name, plate["text"]) for name, plate in KNOWN_PLATES.items()} <= read, read


def test_finds_every_sample_plate(tl, model_home, tmp_path):
    results = tmp_path / "all.json"
    run = tl("read", *sorted(os.path.join(SAMPLES, name) for name in KNOWN_PLATES), "--confidence", "0",
             "--json", str(results), "--detector-model", "v17_640p_fp32", env=model_home, cwd=tmp_path)
    assert run.status == 0, run
    records = json.loads(results.read_text())
    for name, plate in KNOWN_PLATES.items():
        boxes = [r["bbox"] for r in records if os.path.basename(r["filename"]) == name]
        assert max(overlap(box, plate["box"]) for box in boxes) >= 0.5, (name, boxes)


def test_lost_results_file_fails_the_run(tl, model_home, tmp_path):
    run = tl(os.path.join(SAMPLES, "car_dzvg49.jpg"), "--json", str(tmp_path / "missing" / "r.json"),
             "--confidence", "0", env=model_home, cwd=tmp_path)
    assert run.status == 1
    assert run.out.split("\n")[1].startswith("car_dzvg49.jpg: ") and " plates: " in run.out
    assert "\nError: Failed to save JSON results: " in run.out


def test_named_outputs_are_written_through_links_and_pipes(tl, model_home, tmp_path):
    import stat
    import threading

    photo = os.path.join(SAMPLES, "car_dzvg49.jpg")
    # A pipe is written into, not swapped for a file.
    pipe = tmp_path / "pipe.json"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()), daemon=True)
    reader.start()
    run = tl("read", photo, "--json", str(pipe), env=model_home, cwd=tmp_path)
    reader.join(30)
    assert run.status == 0, run
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert [r["ocr_text"] for r in json.loads(received[0])] == ["DZVG49"]
    # Symbolic links stay links; the file they lead to is written, also when it is not there yet.
    (tmp_path / "kept.json").write_text("{}")
    os.symlink("kept.json", tmp_path / "link.json")
    os.symlink(str(tmp_path / "copy.jpg"), tmp_path / "dangling.jpg")
    run = tl("read", photo, "--json", "link.json", "--output", "dangling.jpg", env=model_home, cwd=tmp_path)
    assert run.status == 0, run
    assert os.path.islink(tmp_path / "link.json") and os.path.islink(tmp_path / "dangling.jpg")
    assert json.loads((tmp_path / "kept.json").read_text())[0]["ocr_text"] == "DZVG49"
    assert (tmp_path / "copy.jpg").read_bytes()[:2] == b"\xff\xd8"
    # A link that leads nowhere yet: the file it names is made, and that is the path shown.
    os.symlink("made.json", tmp_path / "ahead.json")
    run = tl("read", photo, "--json", "ahead.json", env=model_home, cwd=tmp_path)
    assert run.status == 0 and f"Results saved to: {tmp_path / 'made.json'}\n" in run.out, run
    assert json.loads((tmp_path / "made.json").read_text())[0]["ocr_text"] == "DZVG49"
    # A file name that is not UTF-8 is kept in the results as Python writes it.
    folder = tmp_path / "names"
    folder.mkdir()
    shutil.copy(photo, os.path.join(os.fsencode(folder), b"caf\xe9.jpg"))
    run = subprocess.run([TL_ANPR, "read", str(folder), "--json", "names.json"], cwd=tmp_path,
                         env=dict(os.environ, **model_home), capture_output=True, timeout=600)
    assert run.returncode == 0 and b"caf\xe9.jpg: 1 plates: DZVG49" in run.stdout, run
    assert (tmp_path / "names.json").read_text(encoding="ascii") == json.dumps(json.loads(
        (tmp_path / "names.json").read_text()), indent=2)
    assert json.loads((tmp_path / "names.json").read_text())[0]["filename"] == os.fsdecode(
        os.path.join(os.fsencode(folder), b"caf\xe9.jpg"))
    # Any name the folder takes will do, the longest included.
    longest = "a" * 250 + ".json"
    run = tl("read", photo, "--json", longest, env=model_home, cwd=tmp_path)
    assert run.status == 0, run
    assert json.loads((tmp_path / longest).read_text())[0]["ocr_text"] == "DZVG49"
    # An empty name is a file that cannot be written, reported as such.
    run = tl("read", photo, "--json=", env=model_home, cwd=tmp_path)
    assert run.status == 1
    assert "\nError: Failed to save JSON results: [Errno 2] No such file or directory: ''\n" in run.out


def test_annotated_image_geometry(tl, model_home, tmp_path):
    import numpy
    from PIL import Image

    source = os.path.join(SAMPLES, "dashcam_night_b96trh.jpg")
    out = tmp_path / "annotated.png"
    results = tmp_path / "r.json"
    run = tl(source, "--output", str(out), "--json", str(results), "--confidence", "0", env=model_home,
             cwd=tmp_path)
    assert run.status == 0, run
    assert "  → Saved: annotated.png\n" in run.out
    records = json.loads(results.read_text())
    assert records
    drawn = numpy.asarray(Image.open(out).convert("RGB")).astype(int)
    plain = numpy.asarray(Image.open(source).convert("RGB")).astype(int)
    assert drawn.shape == plain.shape
    green = (drawn == [0, 255, 0]).all(axis=2)
    # The last plate drawn is covered by nothing: its frame lies two pixels inside its box corners
    # (the label may cover the upper part of the left edge, so the lower part is checked).
    x1, y1, x2, y2 = records[-1]["bbox"]
    # A box may reach the image's far edge; the part outside is cut off by the drawing.
    x2, y2 = min(x2, drawn.shape[1] - 1), min(y2, drawn.shape[0] - 1)
    low = min(y1 + 35, y2)
    assert green[y2, x1:x2 + 1].all() and green[y2 - 1, x1:x2 + 1].all()
    assert green[low:y2 + 1, x1].all() and green[low:y2 + 1, x1 + 1].all()
    assert green[low:y2 + 1, x2].all()
    # Its label: a green band at the left edge, above the frame when there is room, else inside.
    band = numpy.where(green[:, x1 + 3])[0]
    assert band.min() < y1 - 5 if y1 > 40 else band.max() > y1 + 10
    # Left of every plate the picture is untouched (PNG keeps it exactly).
    left = min(r["bbox"][0] for r in records) - 1
    assert (drawn[:, :left] == plain[:, :left]).all()


def test_outputs_never_overwrite_inputs_or_each_other(tl, model_home, tmp_path):
    one = tmp_path / "one"
    two = tmp_path / "two"
    for folder in (one, two):
        folder.mkdir()
        shutil.copy(os.path.join(SAMPLES, "car_dzvg49.jpg"), folder / "car.jpg")
    original = (one / "car.jpg").read_bytes()
    # One image whose --output names the image itself: refused, the photo stays as it was.
    run = tl(str(one / "car.jpg"), "--output", str(one / "car.jpg"), env=model_home, cwd=tmp_path)
    assert run.status == 1 and f"Error: not overwriting the input image {one / 'car.jpg'}\n" in run.out
    assert (one / "car.jpg").read_bytes() == original
    # Two images of the same name into one folder, plus an earlier annotated copy given as input.
    shutil.copy(one / "car.jpg", one / "detected_car.jpg")
    run = tl("read", str(one / "car.jpg"), str(two / "car.jpg"), str(one / "detected_car.jpg"),
             "--output", str(one), env=model_home, cwd=tmp_path)
    assert run.status == 0, run
    saved = [line.split(": ", 1)[1] for line in run.out.split("\n") if line.startswith("  → Saved: ")]
    assert saved == ["detected_car_2.jpg", "detected_car_3.jpg", "detected_detected_car.jpg"]
    assert (one / "detected_car.jpg").read_bytes() == original
    assert (one / "car.jpg").read_bytes() == original


def test_readme_examples(tl, model_home, tmp_path):
    shutil.copy(os.path.join(SAMPLES, "car_ja62uar.jpg"), tmp_path / "photo.jpg")
    run = tl("read", "photo.jpg", "--output", "out/", "--json", "results.json", "--region", "eup", env=model_home,
             cwd=tmp_path)
    assert run.status == 0, run
    assert "  → Saved: detected_photo.jpg\n" in run.out and (tmp_path / "out" / "detected_photo.jpg").is_file()
    assert json.loads((tmp_path / "results.json").read_text())
    run = tl("read", SAMPLES, "--output", "all/", env=model_home, cwd=tmp_path)
    assert run.status == 0, run
    assert sorted(os.listdir(tmp_path / "all")) == sorted("detected_" + name for name in KNOWN_PLATES)


def test_ctrl_c_cancels_the_run(model_home, tmp_path):
    import signal
    import time

    from conftest import TL_ANPR

    folder = tmp_path / "many"
    folder.mkdir()
    for number in range(300):
        os.symlink(os.path.join(SAMPLES, "dashcam_tr05ypp.jpg"), folder / f"frame{number:03}.jpg")
    child = subprocess.Popen([TL_ANPR, "read", str(folder), "--json", str(tmp_path / "r.json")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, **model_home),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    seen = b""
    while seen.count(b"\n") < 3:
        chunk = child.stdout.read1(4096)
        assert chunk, child.stderr.read()
        seen += chunk
    child.send_signal(signal.SIGINT)
    rest, err = child.communicate(timeout=120)
    out = (seen + rest).decode()
    assert child.returncode == 1 and err == b""
    assert out.endswith("\n\nOperation cancelled.\n") or out.endswith(": \nOperation cancelled.\n")
    assert "Total:" not in out
    assert not (tmp_path / "r.json").exists()
