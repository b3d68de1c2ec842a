import numpy as np
import pytest

from sdk_fixtures import detector_files, providers  # noqa: F401  (pytest fixtures)
from tolvane_anpr import tolvane_anpr_d_v17 as d

GREEN = "\x1b[92m[DETECTOR-V17] "
RESET = "\x1b[0m"


def red_image(width=1280, height=720):
    image = np.zeros((height, width, 3), np.uint8)
    image[..., 2] = 255  # blue-green-red: the red plane
    return image


def test_module_names():
    assert d.__all__ == ["tl_anpr_detector_v17"]
    assert d.HAS_TENSORRT is False
    for name in ("tl_anpr_detector_v17_base", "tl_anpr_detector_v17_cpu", "tl_anpr_detector_v17_cuda",
                 "tl_anpr_detector_v17_dml", "tl_anpr_detector_v17_trt"):
        assert issubclass(getattr(d, name), d.tl_anpr_detector_v17_base)
    for name in ("nms", "compute_iou", "prepare_gpu_runtime", "session_backend", "normalize_backend",
                 "backend_unavailable"):
        assert callable(getattr(d, name))


def test_detections_are_records_in_image_pixels(detector_files):
    detector = d.tl_anpr_detector_v17("640p_fp32")
    assert isinstance(detector, d.tl_anpr_detector_v17_cpu)
    assert detector.active_backend == "cpu"
    found = detector.detector(red_image())
    assert [list(record) for record in found] == [["bbox", "score", "class"]] * 3
    assert found[0]["bbox"] == [576.0, 342.0, 704.0, 378.0]
    assert found[1]["score"] == 0.8999999761581421
    assert found[1]["class"] == "license_plate"
    assert found[2]["bbox"][2:] == [1280.0, 720.0]
    # A wide image keeps its own coordinates (stretched to the square, not letterboxed).
    wide = detector.detector(red_image(1000, 200))
    assert wide[0]["bbox"] == pytest.approx([450.0, 95.0, 550.0, 105.0])
    assert detector.detector(None) == []
    from PIL import Image

    assert len(detector.detector(Image.fromarray(red_image()))) == 3  # converted to an array first
    with pytest.raises(TypeError):
        detector.detector(red_image().tolist())  # int64 once converted


@pytest.mark.parametrize(
    "bad", [np.zeros((10, 10, 3), np.float32), np.zeros((10, 10), np.uint8), np.zeros((10, 10, 4), np.uint8)]
)
def test_images_that_are_not_8bit_three_channel_are_refused(detector_files, bad):
    detector = d.tl_anpr_detector_v17("320p_fp32", "cpu")
    with pytest.raises(TypeError):
        detector.detector(bad)
    assert len(detector.detector(red_image())) == 3


@pytest.mark.parametrize("name", ["640P_FP32", "640p_fp16", "1080p_fp32", "640p_fp32.dat", "v17_v17_640p_fp32"])
def test_invalid_model_names(name):
    with pytest.raises(ValueError) as refused:
        d.tl_anpr_detector_v17(name)
    assert str(refused.value) == "Invalid model: " + name
    assert refused.value.__cause__ is None


def test_not_text_model_name():
    with pytest.raises(TypeError):
        d.tl_anpr_detector_v17(640)


def test_verbose_summary_and_load_lines(detector_files, monkeypatch, capsys):
    monkeypatch.setenv("TOLVANE_VERBOSE", "1")
    d.tl_anpr_detector_v17("v17_640p_fp32", "cpu", 0.3)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:6] == [
        GREEN + "Initializing Tolvane ANPR Detector v17" + RESET,
        GREEN + "Model: v17_640p_fp32" + RESET,
        GREEN + "Backend: cpu" + RESET,
        GREEN + "Precision: fp32" + RESET,
        GREEN + "Confidence threshold: 0.3" + RESET,
        GREEN + "IoU threshold: 0.5" + RESET,
    ]
    assert lines[6] == GREEN + "Downloading model: 640p_fp32" + RESET
    assert lines[-1] == GREEN + "Model ready for inference" + RESET
    monkeypatch.setenv("TOLVANE_VERBOSE", "abc")
    d.tl_anpr_detector_v17("640p_fp32", "cpu")
    assert capsys.readouterr().out == ""


def test_backend_selection_matrix(providers):
    cpu, cuda, dml, trt = "CPUExecutionProvider", "CUDAExecutionProvider", "DmlExecutionProvider", "TensorrtExecutionProvider"
    providers([cuda, dml, cpu])
    assert d.get_best_backend("auto") == "cuda"
    providers([dml, cpu])
    assert d.get_best_backend("auto") == "dml"
    providers([trt, cpu])
    assert d.detect_available_backends() == ["cpu", "trt_onnx"]
    assert d.get_best_backend("trt") == "trt_onnx"
    assert d.get_best_backend("auto") == "cpu"
    providers([cpu])
    with pytest.warns(UserWarning):
        assert d.get_best_backend("dml") == "cpu"


def test_trt_onnx_runs_on_the_cpu_class(detector_files, providers):
    providers(["TensorrtExecutionProvider", "CPUExecutionProvider"])
    detector = d.tl_anpr_detector_v17("640p_fp32", "trt")
    assert type(detector) is d.tl_anpr_detector_v17_cpu
    assert detector.active_backend == "trt_onnx"


def test_unavailable_backend_falls_back_to_cpu_with_a_warning(detector_files):
    with pytest.warns(UserWarning):
        detector = d.tl_anpr_detector_v17("640p_fp32", "dml")
    assert detector.active_backend == "cpu"


def test_load_failures_are_runtime_errors_with_the_specified_text(detector_files):
    with pytest.raises(RuntimeError) as failed:
        d.tl_anpr_detector_v17_cpu("1080p", "cpu")
    assert str(failed.value) == "Unknown V17 model: 1080p_fp32. Use one of: 320p_fp32, 640p_fp32"
    assert failed.value.__cause__ is None and failed.value.__context__ is None
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"):
        d.tl_anpr_detector_v17_base("640p", "cpu")
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv17\)$"), pytest.warns(UserWarning):
        d.tl_anpr_detector_v17_trt("640p", "trt_onnx")


def test_model_choice_helpers():
    assert d.get_v17_model_filename("640p", "trt", "auto") == "640p_trt_fp16"
    assert d.get_v17_model_filename("640p", "trt", "fp8") == "640p_trt_fp8"
    assert d.get_v17_model_filename("640p", "cpu", "fp16") == "640p_fp16"
    assert d.parse_v17_model_string("v17_640p_fp32") == ("640p", "fp32")


@pytest.mark.parametrize("bad, kind, message", [
    ("abc", ValueError, "could not convert string to float: 'abc'"),
    (None, TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    ([0.5], TypeError, "float() argument must be a string or a real number, not 'list'"),
])
def test_thresholds_convert_as_float_does(detector_files, bad, kind, message):
    for make in (lambda: d.tl_anpr_detector_v17("640p_fp32", "cpu", bad),
                 lambda: d.tl_anpr_detector_v17("640p_fp32", "cpu", 0.25, bad),
                 lambda: d.tl_anpr_detector_v17_base("640p", "cpu", "auto", bad)):
        with pytest.raises(kind) as raised:
            make()
        assert str(raised.value) == message
    assert isinstance(d.tl_anpr_detector_v17("640p_fp32", "cpu", "0.3").detector(np.zeros((64, 64, 3), np.uint8)), list)
