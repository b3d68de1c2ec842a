"""The recognition entry points from Python, with duck-typed detectors, readers and enrichment clients."""
import pathlib

import numpy as np
import pytest
from PIL import Image

from tolvane_anpr import tolvane_anpr_sdk as sdk


class Detector:
    def __init__(self, detections):
        self.detections = detections
        self.images = []

    def detector(self, img):
        self.images.append(img)
        return self.detections


class Reader:
    """Answers with the mode, size and the first pixel's bytes of what it was given."""

    def __init__(self):
        self.inputs = []

    def predict(self, x):
        self.inputs.append(x)
        return (f"R{len(self.inputs)}", 90, "ignored third item")


class Mmc:
    def __init__(self, reply=None, error=None):
        self.reply, self.error, self.calls = reply, error, []

    def enrich(self, img, anpr_results):
        self.calls.append((img, anpr_results))
        if self.error is not None:
            raise self.error
        return self.reply


def image(h=480, w=640):
    y, x = np.mgrid[0:h, 0:w]
    return np.dstack([x % 256, y % 256, (x + y) % 256]).astype(np.uint8)


D, R, IMG, M = object(), object(), np.zeros((2, 2, 3), np.uint8), object()


class Det:
    detector = None


class Ocr:
    predict = None


class Both:
    detector = predict = None


@pytest.mark.parametrize("args, roles", [
    ((Det, IMG), (Det, None, IMG, None)),
    ((Det, IMG, M), (Det, None, IMG, M)),
    ((Det, IMG, M, "x"), (Det, None, IMG, M)),
    ((Det, Ocr, IMG), (Det, Ocr, IMG, None)),
    ((Det, Ocr, IMG, M), (Det, Ocr, IMG, M)),
    ((Det, None, IMG, M), (Det, None, IMG, M)),
    ((Ocr, IMG), (None, Ocr, IMG, None)),
    ((Ocr, IMG, M), (None, Ocr, IMG, M)),
    ((Ocr, IMG, M, "x"), (None, Ocr, IMG, M)),
    ((Both, IMG), (Both, None, IMG, None)),
])
def test_argument_sorting(args, roles):
    args = tuple(a() if isinstance(a, type) else a for a in args)
    padded = args + (None,) * (4 - len(args))
    got = sdk._resolve_args_cv2(*padded)
    expected = tuple(args[[type(a) for a in args].index(r)] if isinstance(r, type) else r for r in roles)
    assert all(g is e for g, e in zip(got, expected))


@pytest.mark.parametrize("entry, img", [
    (sdk.tolvane_anpr_from_cv2, IMG), (sdk.tolvane_anpr_from_pil, Image.new("RGB", (2, 2))),
    (sdk.tolvane_anpr_from_image_file, "x.jpg")])
@pytest.mark.parametrize("first", [None, object(), 3])
def test_first_argument_must_be_a_model(entry, img, first):
    with pytest.raises(TypeError, match="^First arg must be a detector or OCR model$"):
        entry(first, Reader(), img)


def test_probing_errors_pass_through():
    class Broken:
        def __getattr__(self, name):
            raise RuntimeError("probe " + name)
    with pytest.raises(RuntimeError, match="probe detector"):
        sdk.tolvane_anpr_from_cv2(Broken(), IMG)


def test_full_road_with_number_examples():
    det = Detector([
        {"bbox": [37.2, 120.9, 97.5, 151.1], "score": float(np.float32(0.9)), "class": "license_plate"},
        {"bbox": [10.2, 5.0, 10.9, 30.0], "score": 0.99},
        {"box": [12.9, 40.99, 99.5, 60.2], "score": 0.5},
    ])
    reader = Reader()
    mmc = Mmc({"results": [{"mmc_make": "VW", "mmc_plate": "ZZ", "mmc_plate_conf": 0.8}], "mmc_backend": "local",
               "mmc_model_sec": 0.5})
    img = image()
    out = sdk.tolvane_anpr_from_cv2(det, reader, img, mmc)
    assert det.images[0] is img
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_model_sec"]
    assert out["results"][0] == {"ocr": "R1", "ocr_conf": 90, "ltrb": [37, 120, 97, 151], "ltrb_conf": 89,
                                 "mmc_make": "VW", "mmc_plate": "ZZ", "mmc_plate_conf": 0.8}
    assert out["results"][1] == {"ocr": "R2", "ocr_conf": 90, "ltrb": [12, 40, 99, 60], "ltrb_conf": 50}
    assert mmc.calls[0][0] is img
    assert mmc.calls[0][1] == [{"ocr": "R1", "ltrb": [0.0578, 0.25, 0.1516, 0.3146]},
                               {"ocr": "R2", "ltrb": [round(12 / 640, 4), 0.0833, 0.1547, 0.125]}]
    # The reader gets an "RGB" image holding the crop's blue-green-red bytes.
    crop = reader.inputs[0]
    assert isinstance(crop, Image.Image) and crop.mode == "RGB" and crop.size == (60, 31)
    assert np.array_equal(np.asarray(crop), img[120:151, 37:97])


def test_detector_only_and_empty_detection():
    mmc = Mmc({"results": []})
    out = sdk.tolvane_anpr_from_cv2(Detector([]), Reader(), image(), mmc)
    assert out == {"results": [], "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0} and mmc.calls == []
    out = sdk.tolvane_anpr_from_cv2(Detector([{"bbox": (1, 2, 30, 40), "score": 0.87}]), image())
    assert out["results"] == [{"ocr": "", "ocr_conf": 0.0, "ltrb": [1, 2, 30, 40], "ltrb_conf": 87}]
    # no image at all is handed to the detector as it is, and nothing found in it
    detector = Detector([])
    assert sdk.tolvane_anpr_from_cv2(detector, Reader(), None)["results"] == [] and detector.images == [None]
    assert isinstance(out["results"][0]["ocr_conf"], float)


def test_detection_faults_fail_the_run():
    for detections, kind in [([{"bbox": [1, 2, 3]}], ValueError), ([{"bbox": [1, 2, 3, 4]}], KeyError),
                             ([{"score": 1}], KeyError)]:
        with pytest.raises(kind):
            sdk.tolvane_anpr_from_cv2(Detector(detections), image())


def test_reader_only_roads():
    reader = Reader()
    out = sdk.tolvane_anpr_from_cv2(reader, image())
    assert out["results"] == [{"ocr": "R1", "ocr_conf": 90, "ltrb": [0, 0, 640, 480], "ltrb_conf": 100}]
    grey = np.full((30, 40), 77, np.uint8)
    sdk.tolvane_anpr_from_cv2(reader, grey)
    assert reader.inputs[-1].mode == "RGB" and reader.inputs[-1].getpixel((0, 0)) == (77, 77, 77)


class MyV14Reader:
    def __init__(self, answers):
        self.answers, self.inputs = answers, []

    def predict(self, crops):
        self.inputs.append(crops)
        return [(f"B{i}", 70) for i in range(self.answers)]


def test_v14_kind_in_any_case_reads_in_one_batch():
    reader_cls = type("Tl_Anpr_OCR_V14", (MyV14Reader,), {})
    boxes = [{"bbox": [i * 10, 0, i * 10 + 5, 5], "score": 0.5} for i in range(3)]
    reader = reader_cls(2)
    out = sdk.tolvane_anpr_from_cv2(Detector(boxes), reader, image())
    assert [r["ocr"] for r in out["results"]] == ["B0", "B1"]
    assert len(reader.inputs) == 1 and all(isinstance(c, np.ndarray) for c in reader.inputs[0])
    with pytest.raises(IndexError):
        sdk.tolvane_anpr_from_cv2(Detector(boxes), reader_cls(4), image())
    whole = reader_cls(3)
    out = sdk.tolvane_anpr_from_cv2(whole, image())
    assert len(whole.inputs[0]) == 1 and [r["ltrb"] for r in out["results"]] == [[0, 0, 640, 480]] * 3


@pytest.fixture
def pictures(tmp_path):
    rgb = Image.fromarray(image(48, 64)[..., ::-1].copy())
    forms = {
        "grey": rgb.convert("L"),
        "palette": rgb.convert("P", palette=Image.ADAPTIVE, colors=32),
        "rgba": rgb.convert("RGBA"),
        "rgb": rgb,
    }
    paths = {}
    for name, picture in forms.items():
        paths[name] = tmp_path / f"{name}.png"
        picture.save(paths[name])
    return forms, paths


@pytest.mark.parametrize("form", ["grey", "palette", "rgba", "rgb"])
def test_pil_and_file_give_the_same_array(pictures, form):
    forms, paths = pictures
    from_pil, from_file = Detector([]), Detector([])
    sdk.tolvane_anpr_from_pil(from_pil, forms[form])
    sdk.tolvane_anpr_from_image_file(from_file, str(paths[form]))
    a, b = from_pil.images[0], from_file.images[0]
    assert a.dtype == np.uint8 and a.shape == (48, 64, 3) and a.flags["C_CONTIGUOUS"]
    assert np.array_equal(a, b)
    expected = np.asarray(forms[form].convert("RGB"))[..., ::-1]
    assert np.array_equal(a, expected)


def test_a_turned_tiff_not_loaded_yet_gives_the_same_array_as_its_file(pictures, tmp_path):
    path = tmp_path / "turned.tif"
    pictures[0]["rgb"].save(path, tiffinfo={274: 6})  # its orientation tag turns it on loading
    from_pil, from_file = Detector([]), Detector([])
    sdk.tolvane_anpr_from_pil(from_pil, Image.open(path))
    sdk.tolvane_anpr_from_image_file(from_file, str(path))
    assert from_pil.images[0].shape == (64, 48, 3)
    assert np.array_equal(from_pil.images[0], from_file.images[0])


def test_image_file_failures(tmp_path, pictures):
    _, paths = pictures
    (tmp_path / "empty.jpg").write_bytes(b"")
    (tmp_path / "text.jpg").write_text("hello")
    for path in [tmp_path / "missing.jpg", tmp_path / "empty.jpg", tmp_path / "text.jpg"]:
        with pytest.raises(ValueError, match="^Failed to load image$"):
            sdk.tolvane_anpr_from_image_file(Reader(), str(path))
    # A path object fails the text test in the detector form, and serves in the reader-only form.
    with pytest.raises(ValueError, match="^Failed to load image$"):
        sdk.tolvane_anpr_from_image_file(Detector([]), pathlib.Path(paths["rgb"]))
    assert sdk.tolvane_anpr_from_image_file(Reader(), pathlib.Path(paths["rgb"]))["results"][0]["ltrb"] == [0, 0, 64, 48]


class QuotaError(RuntimeError):
    pass


@pytest.mark.parametrize("error, text", [
    (RuntimeError("Daily quota exceeded"), "Daily quota exceeded"),
    (ValueError("Invalid image"), "ValueError: Invalid image"),
    (KeyError("x"), "KeyError: 'x'"),
    (QuotaError("over"), "QuotaError: over"),
    (ConnectionError("refused"), "ConnectionError: refused"),
])
def test_enrichment_errors(error, text):
    out = sdk.tolvane_anpr_from_cv2(Detector([{"bbox": [0, 0, 9, 9], "score": 0.5}]), Reader(), image(), Mmc(error=error))
    assert out["mmc_error"] == text
    assert out["results"][0]["ocr"] == "R1"


def test_enrichment_reply_forms():
    det = Detector([{"bbox": [0, 0, 9, 9], "score": 0.5}] * 3)
    reply = {"results": [{"mmc_plate": "AA", "mmc_plate_conf": 0.87}, {"mmc_plate": "BB"}],
             "mmc_request_sec": 1.25, "mmc_error": "partial", "_client_sec": 1.3}
    out = sdk.tolvane_anpr_from_cv2(det, image(), Mmc(reply))
    assert [(r["ocr"], r["ocr_conf"]) for r in out["results"]] == [("AA", 87.0), ("BB", 0), ("", 0.0)]
    assert out["mmc_request_sec"] == 1.25 and out["mmc_error"] == "partial" and "_client_sec" not in out
    out = sdk.tolvane_anpr_from_cv2(det, image(), Mmc(["not", "a", "mapping"]))
    assert out["mmc_error"].endswith("object has no attribute 'get'")


def test_interruption_in_enrichment_passes_through():
    with pytest.raises(KeyboardInterrupt):
        sdk.tolvane_anpr_from_cv2(Detector([{"bbox": [0, 0, 9, 9], "score": 0.5}]), image(), Mmc(error=KeyboardInterrupt()))


def test_package_root_reexports():
    import tolvane_anpr
    assert tolvane_anpr.tolvane_anpr_from_cv2 is sdk.tolvane_anpr_from_cv2
    assert tolvane_anpr.tolvane_anpr_from_image_file is sdk.tolvane_anpr_from_image_file


def test_python_subclass_of_our_client_is_called_through_python():
    mmc_module = pytest.importorskip("tolvane_anpr.tolvane_anpr_mmc")

    class Scripted(mmc_module.tl_anpr_mmc):
        def enrich(self, img, anpr_results, timeout=10):
            return {"results": [{"mmc_make": "Scripted"}], "mmc_request_id": "s-1"}

    out = sdk.tolvane_anpr_from_cv2(Detector([{"bbox": [0, 0, 9, 9], "score": 0.5}]), image(),
                                    Scripted("user", "credential"))
    assert out["results"][0]["mmc_make"] == "Scripted" and out["mmc_request_id"] == "s-1"


from sdk_fixtures import detector_files, reader_files  # noqa: E402,F401  (pytest fixtures)


class ThroughPython:
    """Hides one of our model objects behind plain Python methods, forcing the duck-typed road."""

    def __init__(self, model, method):
        setattr(self, method, getattr(model, method))


def test_our_models_run_natively_with_the_same_result(detector_files, reader_files):
    from tolvane_anpr import tolvane_anpr_d_v17 as d, tolvane_anpr_r_v17 as r

    detector = d.tl_anpr_detector_v17("640p_fp32", "cpu", 0.01)
    reader = r.tl_anpr_ocr_v17("fp32", "univ")
    rng = np.random.default_rng(7)
    img = rng.integers(0, 256, (360, 640, 3), dtype=np.uint8)
    native = sdk.tolvane_anpr_from_cv2(detector, reader, img)
    python = sdk.tolvane_anpr_from_cv2(ThroughPython(detector, "detector"), ThroughPython(reader, "predict"), img)
    assert native["results"] == python["results"]
    assert len(native["results"]) > 0
    only_reader = sdk.tolvane_anpr_from_cv2(reader, img)
    assert only_reader["results"] == sdk.tolvane_anpr_from_cv2(ThroughPython(reader, "predict"), img)["results"]


def test_enrich_mmc_changes_rows_and_output_in_place():
    rows = [{"ocr": "", "ocr_conf": 0.0, "ltrb": [37, 120, 97, 151], "ltrb_conf": 80}]
    output = {"results": rows, "ltrb_proc_sec": 0.1, "ocr_proc_sec": 0.0}
    first = rows[0]
    mmc = Mmc({"results": [{"mmc_color": "red", "mmc_plate": "AB1", "mmc_plate_conf": 0.875}], "mmc_calls_today": 3})
    assert sdk._enrich_mmc(mmc, image(), rows, output) is None
    assert output["results"] is rows and rows[0] is first
    assert first == {"ocr": "AB1", "ocr_conf": 87.5, "ltrb": [37, 120, 97, 151], "ltrb_conf": 80,
                     "mmc_color": "red", "mmc_plate": "AB1", "mmc_plate_conf": 0.875}
    assert output["mmc_calls_today"] == 3
    assert mmc.calls[0][1] == [{"ocr": "", "ltrb": [0.0578, 0.25, 0.1516, 0.3146]}]
    bad = {"results": [{"ocr": "x"}]}
    sdk._enrich_mmc(mmc, image(), bad["results"], bad)
    assert bad["mmc_error"] == "KeyError: 'ltrb'"


def test_one_region_for_all_plates_of_a_run_while_another_thread_switches(reader_files):
    import threading

    from tolvane_anpr import tolvane_anpr_r_v17 as r

    reader = r.tl_anpr_ocr_v17("fp32", "univ")
    dark = np.zeros((20, 60, 3), np.uint8)
    univ = reader.predict(dark)[0]
    reader.set_region("korea")
    korea = reader.predict(dark)[0]
    assert univ != korea
    six = Detector([{"bbox": [60 * i, 0, 60 * (i + 1), 20], "score": 0.9} for i in range(6)])
    img = np.zeros((20, 360, 3), np.uint8)
    stop = threading.Event()

    def switch():
        flip = False
        while not stop.is_set():
            reader.set_region("korea" if flip else "univ")
            flip = not flip

    switcher = threading.Thread(target=switch)
    switcher.start()
    try:
        runs = [{row["ocr"] for row in sdk.tolvane_anpr_from_cv2(six, reader, img)["results"]} for _ in range(60)]
    finally:
        stop.set()
        switcher.join()
    assert [texts for texts in runs if len(texts) != 1] == []


def test_a_truncated_image_file_is_refused_and_closed(tmp_path):
    import gc
    import io
    import warnings

    buffer = io.BytesIO()
    Image.fromarray(image(48, 64)).save(buffer, "PNG")
    path = tmp_path / "cut.png"
    path.write_bytes(buffer.getvalue()[: len(buffer.getvalue()) // 2])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="^Failed to load image$"):
            sdk.tolvane_anpr_from_image_file(Reader(), str(path))
        gc.collect()
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == []
