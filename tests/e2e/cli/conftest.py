import os
import subprocess

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("TOLVANE_BUILD_DIR", os.path.join(REPO, "build")))
TL_ANPR = os.path.join(BUILD_DIR, "bin", "tl-anpr")
DATA = os.path.join(REPO, "tests", "data", "cli")


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr

    def __repr__(self):
        return f"Run(status={self.status}, out={self.out!r}, err={self.err!r})"


def run_tool(*args, cwd=None, env=None, program=TL_ANPR):
    environment = dict(os.environ)
    environment.pop("COLUMNS", None)
    environment.update(env or {})
    completed = subprocess.run([program, *args], cwd=cwd, env=environment, capture_output=True,
                               text=True, timeout=600)
    return Run(completed)


@pytest.fixture
def tl():
    if not os.path.exists(TL_ANPR):
        pytest.fail(f"{TL_ANPR} is not built")
    return run_tool
