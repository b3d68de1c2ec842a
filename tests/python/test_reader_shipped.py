"""The shipped reader model and its configuration through our reader."""
import json

import numpy as np
import pytest
from PIL import Image

from shipped_models import model, require
from tolvane_anpr import tolvane_anpr_r_v17 as r


@pytest.fixture(params=["fp32", "int8"])
def shipped_reader(request):
    choice = request.param
    files = [f"tolvane_anpr_r_v17_{choice}.dat", f"tolvane_anpr_r_v17_{choice}_config.dat"]
    require(*files)
    r._override_model_files_for_testing({choice: [model(name) for name in files]})
    yield choice, model(files[1])
    r._override_model_files_for_testing(None)


def test_configuration_contract(shipped_reader):
    _, config_path = shipped_reader
    with open(config_path, encoding="utf-8") as handle:
        config = json.load(handle)
    for key in ("vocab", "national_mappings", "mean", "std", "input_size", "max_seq_length"):
        assert key in config
    classes = len(config["vocab"])
    for region, indices in config["national_mappings"].items():
        # Restricted decoding only stops when the end class is allowed.
        assert 3 in indices, region
        assert all(0 <= index < classes for index in indices), region


def test_reads_crops_in_one_batch(shipped_reader):
    choice, _ = shipped_reader
    reader = r.tl_anpr_ocr_v17(choice, "univ", "cpu")
    assert {"euplus", "korea", "univ"} <= set(reader.available_regions)
    crops = [np.full((40, 150, 3), 255, np.uint8), np.zeros((30, 100, 3), np.uint8)]
    readings = reader.predict(crops)
    assert len(readings) == 2
    for text, confidence in readings:
        assert isinstance(text, str) and 0 <= confidence <= 100
    reader.set_region("de")
    assert reader.current_region == "eude"
    assert len(reader.predict(Image.fromarray(crops[0]))) == 2
