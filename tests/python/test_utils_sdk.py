import warnings

import numpy as np
import pytest

from tolvane_anpr import utils


def test_public_names():
    assert utils.__all__ == [
        "nms",
        "compute_iou",
        "prepare_gpu_runtime",
        "normalize_backend",
        "session_backend",
        "backend_unavailable",
        "cuda_runtime_problem",
    ]


def test_nms_returns_int64_indices_best_first():
    boxes = np.array([[0, 0, 10, 10], [1, 1, 10, 10], [20, 20, 30, 30]], dtype=np.float32)
    scores = np.array([0.5, 0.9, 0.3], dtype=np.float32)
    keep = utils.nms(boxes, scores, 0.5)
    assert keep.dtype == np.int64 and keep.ndim == 1
    assert keep.tolist() == [1, 2]
    assert utils.nms(boxes, scores).tolist() == [1, 2]
    with pytest.raises(ValueError):
        utils.nms(boxes, scores[:2])


def test_compute_iou():
    overlaps = utils.compute_iou([0, 0, 10, 10], [[0, 0, 10, 10], [5, 0, 15, 10]])
    assert overlaps.tolist() == pytest.approx([1.0, 1 / 3])


# The name table is tested in C++; here what the binding adds: None, and text passed through.
@pytest.mark.parametrize("given, expected", [(None, "auto"), (" CUDA ", "cuda")])
def test_normalize_backend(given, expected):
    assert utils.normalize_backend(given) == expected


def test_normalize_backend_default():
    assert utils.normalize_backend() == "auto"


def test_session_backend_reads_the_first_provider():
    class Session:
        def __init__(self, providers):
            self.providers = providers

        def get_providers(self):
            return self.providers

    assert utils.session_backend(Session(["CUDAExecutionProvider", "CPUExecutionProvider"]), "cuda") == "cuda"
    assert utils.session_backend(Session(["CPUExecutionProvider"]), "cuda") == "cpu"
    assert utils.session_backend(Session(["DmlExecutionProvider"]), "dml") == "dml"
    assert utils.session_backend(Session([]), "dml") is None


def test_backend_unavailable_is_a_user_warning():
    with pytest.warns(UserWarning, match="Backend 'cuda' is not available"):
        assert utils.backend_unavailable("cuda") is None


def test_cuda_problem_is_json_text_on_a_cpu_only_machine():
    problem = utils.cuda_runtime_problem()
    assert isinstance(problem, str) and problem
    assert utils.prepare_gpu_runtime() is None


def test_warnings_as_errors_reach_the_caller():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            utils.backend_unavailable("dml")
