"""The shipped models of models/ installed into a fresh data root, as installing places them."""
import os
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODELS = os.environ.get("TOLVANE_SHIPPED_MODELS", os.path.join(REPO, "models"))


def install_shipped_models(tmp_path_factory, name):
    """A new data root holding the model cache filled from models/; skips when models/ has none."""
    if not os.path.isfile(os.path.join(MODELS, "manifest.json")):
        pytest.skip("the shipped models are not in models/")
    home = tmp_path_factory.mktemp(name)
    subprocess.run(["bash", os.path.join(REPO, "scripts", "install-models.sh"), MODELS, str(home)], check=True,
                   capture_output=True)
    return str(home)
