"""The shipped detector model through our detector: the output contract, and that it finds plates."""
import numpy as np
import pytest
from PIL import Image

from shipped_models import dashcam_samples, model, overlap, require
from tolvane_anpr import tolvane_anpr_d_v17 as d


@pytest.fixture
def shipped_detector():
    require("tolvane_anpr_d_v17_320p_fp32.dat", "tolvane_anpr_d_v17_640p_fp32.dat")
    d._override_model_files_for_testing(
        {
            "320p_fp32": model("tolvane_anpr_d_v17_320p_fp32.dat"),
            "640p_fp32": model("tolvane_anpr_d_v17_640p_fp32.dat"),
        }
    )
    yield
    d._override_model_files_for_testing(None)


@pytest.mark.parametrize("name", ["320p_fp32", "640p_fp32"])
def test_shipped_detector_keeps_the_contract(shipped_detector, name):
    detector = d.tl_anpr_detector_v17(name, "cpu")
    samples = dashcam_samples(8)
    hits = 0
    for path, boxes in samples:
        bgr = np.asarray(Image.open(path).convert("RGB"))[..., ::-1]
        found = detector.detector(bgr)
        height, width = bgr.shape[:2]
        for record in found:
            x1, y1, x2, y2 = record["bbox"]
            assert 0 <= x1 < x2 <= width and 0 <= y1 < y2 <= height
            assert 0.25 <= record["score"] <= 1.0
        if any(overlap(record["bbox"], box) > 0.3 for record in found for box in boxes):
            hits += 1
    # A working detector finds the labelled plate in most of these frames.
    assert hits >= len(samples) // 2, f"{hits} of {len(samples)}"
