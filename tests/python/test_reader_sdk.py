import threading
import warnings

import numpy as np
import pytest

from sdk_fixtures import providers, reader_files  # noqa: F401  (pytest fixtures)
from tolvane_anpr import tolvane_anpr_r_v17 as r
from tolvane_anpr import tolvane_anpr_r_wrapper as w

CYAN = "\x1b[96m[OCR-V17] "
RESET = "\x1b[0m"
DARK = np.zeros((20, 60, 3), np.uint8)
BRIGHT = np.full((20, 60, 3), 255, np.uint8)


def test_module_names():
    assert r.__all__ == ["tl_anpr_ocr_v17"]
    assert w.__all__ == ["tl_anpr_ocr"]
    for name in ("prepare_gpu_runtime", "session_backend", "normalize_backend", "backend_unavailable"):
        assert callable(getattr(r, name))


def test_predict_forms(reader_files):
    reader = r.tl_anpr_ocr_v17("fp32", "univ")
    assert isinstance(reader, r.tl_anpr_ocr_v17_base)
    assert reader.predict(DARK) == ("A1", reader.predict([DARK])[0][1])
    assert reader.predict([DARK, BRIGHT]) == [reader.predict(DARK), reader.predict(BRIGHT)]
    assert reader.predict(BRIGHT)[0] == "KR2"
    assert reader.predict([]) == []
    assert isinstance(reader.predict(DARK)[1], int)


def test_predict_accepts_an_image_of_the_imaging_library(reader_files):
    from PIL import Image

    reader = r.tl_anpr_ocr_v17("fp32", "univ")
    assert reader.predict(Image.fromarray(BRIGHT, "RGB")) == reader.predict(BRIGHT)


def test_bad_input(reader_files):
    reader = r.tl_anpr_ocr_v17("fp32", "univ")

    class Unconvertible:
        def __array__(self, *args, **kwargs):
            raise RuntimeError("no")

    with pytest.raises(ValueError, match="^Invalid input$"):
        reader.predict(Unconvertible())
    with pytest.raises(TypeError):
        reader.predict([np.zeros((5, 5), np.uint8)])
    with pytest.raises(TypeError):
        reader.predict([DARK.astype(np.float64)])
    with pytest.raises(TypeError):
        reader.set_region(None)


def test_regions(reader_files):
    reader = r.tl_anpr_ocr_v17("fp32", "DE")
    assert reader.current_region == "eude"
    assert reader.available_regions == ["eu", "eude", "korea", "univ"]
    reader.set_region("korea")
    assert reader.predict(DARK) == ("", 33)  # the end token wins at the first position
    with pytest.warns(UserWarning) as caught:
        reader.set_region("xx")
    assert str(caught[0].message) == (
        "[OCR-V17] Region 'xx' (resolved: 'xx') not available in this model. Falling back to 'univ' "
        "(all 8 chars). Available: ['eu', 'eude', 'korea', 'univ']"
    )
    assert caught[0].filename == __file__
    assert reader.current_region == "univ"


def test_region_none_is_a_type_error(reader_files):
    with pytest.raises(TypeError):
        r.tl_anpr_ocr_v17("fp32", None)


@pytest.mark.parametrize("name", ["fp16", "v17_v17_fp32"])
def test_invalid_models_before_any_download(name):
    r._override_model_files_for_testing(None)
    with pytest.raises(ValueError) as refused:
        r.tl_anpr_ocr_v17(name, "no-such-region")
    assert str(refused.value) == "Invalid model: " + name


def test_verbose_lines(reader_files, monkeypatch, capsys):
    monkeypatch.setenv("TOLVANE_VERBOSE", "1")
    r.tl_anpr_ocr_v17("v17_int8", "kr")
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == [
        CYAN + "Initializing Tolvane ANPR OCR V17 (2026)" + RESET,
        CYAN + "Model: v17_int8, Region: kr, Backend: auto" + RESET,
        CYAN + "Initializing V17: v17_int8, region: kr" + RESET,
        CYAN + "Downloading: int8" + RESET,
    ]
    assert lines[5] == CYAN + "Region set to: korea (3 chars)" + RESET
    assert lines[7] == CYAN + "Backend: cpu, Provider: CPUExecutionProvider" + RESET
    r.print_ocr_v17(None)
    assert capsys.readouterr().out == CYAN + "None" + RESET + "\n"


def test_backend_fallbacks(reader_files, providers):
    assert r.tl_anpr_ocr_v17("fp32", "kr", "auto").active_backend == "cpu"
    assert r.tl_anpr_ocr_v17("fp32", "kr", None).active_backend == "cpu"
    with pytest.warns(UserWarning):
        assert r.tl_anpr_ocr_v17("fp32", "kr", "cuda").active_backend == "cpu"


def test_versions(reader_files):
    for version in ("v17", "V17", "17", None, ""):
        assert w.tl_anpr_ocr("fp32", "kr", version).current_region == "korea"
    with pytest.raises(ValueError, match="removed"):
        w.tl_anpr_ocr("fp32", "kr", "V15")
    for version in ("v18", "v17 "):
        with pytest.raises(ValueError) as refused:
            w.tl_anpr_ocr("fp32", "kr", version)
        assert str(refused.value) == "Invalid version: " + version + ". Use 'v17'"


def test_threads_share_one_reader_while_the_region_switches(reader_files):
    reader = r.tl_anpr_ocr_v17("fp32", "univ")
    univ = reader.predict(DARK)
    reader.set_region("korea")
    korea = reader.predict(DARK)
    stop = threading.Event()
    bad = []

    def switch():
        flip = False
        while not stop.is_set():
            reader.set_region("korea" if flip else "univ")
            flip = not flip

    def read():
        for _ in range(30):
            for reading in reader.predict([DARK, DARK]):
                if reading not in (univ, korea):
                    bad.append(reading)

    switcher = threading.Thread(target=switch)
    switcher.start()
    readers = [threading.Thread(target=read) for _ in range(4)]
    for thread in readers:
        thread.start()
    for thread in readers:
        thread.join()
    stop.set()
    switcher.join()
    assert bad == []
