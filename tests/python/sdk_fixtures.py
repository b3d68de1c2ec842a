"""Fixture models of tests/data/sdk wired in place of provisioning for the detector and reader tests."""
import os

import pytest

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "sdk")
DETECTOR_MODEL = os.path.join(DATA, "detector_fixture.onnx")
READER_MODEL = os.path.join(DATA, "reader_fixture.onnx")
READER_CONFIG = os.path.join(DATA, "reader_fixture_config.json")


@pytest.fixture
def detector_files():
    from tolvane_anpr import tolvane_anpr_d_v17 as module

    module._override_model_files_for_testing({"320p_fp32": DETECTOR_MODEL, "640p_fp32": DETECTOR_MODEL})
    yield module
    module._override_model_files_for_testing(None)


@pytest.fixture
def reader_files():
    from tolvane_anpr import tolvane_anpr_r_v17 as module

    module._override_model_files_for_testing({"fp32": [READER_MODEL, READER_CONFIG], "int8": [READER_MODEL, READER_CONFIG]})
    yield module
    module._override_model_files_for_testing(None)


@pytest.fixture
def providers():
    from tolvane_anpr import utils

    yield utils._override_available_providers_for_testing
    utils._override_available_providers_for_testing(None)
    utils._fail_provider_listing_for_testing(False)
