"""`tl-anpr gpu-setup` through the real binary, with a fake interpreter (tests/stand_ins/fake_python.py)
answering the package installer and the check scripts from a scenario table."""
import json
import os

import pytest

from conftest import REPO

FAKE_PYTHON = os.path.join(REPO, "tests", "stand_ins", "fake_python.py")
PIN = "1.31.1"
PIP = FAKE_PYTHON + " -m pip "
SURVEY = ["-c", "survey"]

BANNER = ["", "Tolvane ANPR — GPU Setup ({})", "=" * 50]
HINT = ["", "✅ Done. Use --backend {0} to enable:", "   tl-anpr photo.jpg --backend {0}",
        "   tl-anpr server start  (set backend in server_config.yaml)"]
# This build's own runtime is the CPU build: after a GPU setup the tool says how to use the GPU itself.
OWN_RUNTIME = ["", f"⚠️  tl-anpr itself runs on its own ONNX Runtime {PIN}, which offers no CUDAExecutionProvider.",
               f"   To run tl-anpr on the GPU, build it against the GPU SDK of ONNX Runtime {PIN} (README, section GPU)."]
CUDA_OK = ["", "🔍 Verifying...", "✅ CUDAExecutionProvider is available!",
           "   Providers: CUDAExecutionProvider, CPUExecutionProvider", "   GPU ready: onnxruntime starts CUDA"] + \
          [line.format("cuda") for line in HINT] + OWN_RUNTIME
CPU_OK = ["", "🔍 Verifying...", "✅ CPUExecutionProvider is available!", "   Providers: CPUExecutionProvider"] + \
         [line.format("cpu") for line in HINT]
SETTING_UP = ["", "🔧 Setting up {} backend...",
              "   (install new → verify → remove old; the new package is rolled back when it does not import)"]
FAIL = {"status": 1, "err": "ERROR: Could not find a version that satisfies the requirement\n"
                            "ERROR: No matching distribution found\n"}
BROKEN_IMPORT = {"status": 1, "err": "Traceback (most recent call last):\nImportError: libcudart.so.12: cannot open\n"}


def banner(target):
    return [line.format(target) for line in BANNER]


def installed(*pairs):
    return ["", "📦 Currently installed:"] + [f"   {name} {version}" for name, version in sorted(pairs)]


def kinds(calls):
    """The children the command started, as the fake interpreter classified them."""
    named = []
    for args in calls:
        if args[:2] == ["-m", "pip"]:
            named.append("pip " + " ".join(args[2:]))
        else:
            script = args[1]
            named.append("survey" if "importlib.metadata" in script else "providers" if "PROVIDERS_JSON" in script
                         else "cuda" if "CUDA_PROBLEM" in script else "import")
    return named


GPU_FAST_PATH = ["", f"✅ onnxruntime-gpu {PIN} already installed, no conflicts.",
                 "   Making sure the NVIDIA CUDA libraries are there too...",
                 f"  → {PIP}install onnxruntime-gpu[cuda,cudnn]=={PIN}", "", "🔍 Verifying..."]
CUDA_CANNOT_START = ["   Models would run on the CPU. Possible causes:",
                     "   • the NVIDIA libraries are missing: pip install 'onnxruntime-gpu[cuda,cudnn]'",
                     "   • the NVIDIA driver is older than this onnxruntime-gpu needs (check: nvidia-smi)"] + \
                    [line.format("cuda") for line in HINT] + OWN_RUNTIME

# gpu-setup cpu over onnxruntime-gpu, up to the reinstall of the shared files.
CPU_OVER_GPU = banner("cpu") + installed(("onnxruntime-gpu", PIN)) + \
    SETTING_UP[:1] + [SETTING_UP[1].format("cpu"), SETTING_UP[2]] + \
    ["", "  Step 1: Installing onnxruntime...", f"  → {PIP}install onnxruntime=={PIN}",
     "", "  Step 2: Verifying onnxruntime import...", f"  ✓ onnxruntime {PIN} imports OK",
     "", "  Step 3: Removing conflicting packages...", "  Uninstalling onnxruntime-gpu...",
     f"  → {PIP}uninstall onnxruntime-gpu -y",
     "", "  Step 3b: Restoring onnxruntime files shared with the removed package...",
     f"  → {PIP}install --force-reinstall --no-deps onnxruntime=={PIN}"]

SCENARIOS = {
    "cpu already in place": dict(
        target=["cpu"], installed={"onnxruntime": PIN}, status=0,
        out=banner("cpu") + installed(("onnxruntime", PIN)) +
        ["", f"✅ onnxruntime {PIN} already installed, no conflicts."] + CPU_OK,
        calls=["survey", "providers"]),
    "cuda by default, extras install failing": dict(
        target=[], installed={"onnxruntime-gpu": PIN}, answers={f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}": [FAIL]},
        status=0,
        out=banner("cuda") + installed(("onnxruntime-gpu", PIN)) +
        ["", f"✅ onnxruntime-gpu {PIN} already installed, no conflicts.",
         "   Making sure the NVIDIA CUDA libraries are there too...",
         f"  → {PIP}install onnxruntime-gpu[cuda,cudnn]=={PIN}",
         "  ✗ Failed: ERROR: Could not find a version that satisfies the requirement",
         "ERROR: No matching distribution found"] + CUDA_OK,
        calls=["survey", f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}", "providers", "cuda"]),
    "cuda over cpu and gpu side by side": dict(
        target=["cuda"], installed={"onnxruntime": PIN, "onnxruntime-gpu": PIN, "onnxruntime-foo": "0.1"}, status=0,
        out=banner("cuda") +
        ["", "⚠️  Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden"] +
        installed(("onnxruntime", PIN), ("onnxruntime-gpu", PIN), ("onnxruntime-foo", "0.1")) +
        SETTING_UP[:1] + [SETTING_UP[1].format("cuda"), SETTING_UP[2]] +
        ["", "  Step 1: Reinstalling onnxruntime-gpu...",
         f"  → {PIP}install --force-reinstall onnxruntime-gpu[cuda,cudnn]=={PIN}",
         "", "  Step 2: Verifying onnxruntime-gpu import...", f"  ✓ onnxruntime {PIN} imports OK",
         "", "  Step 3: Removing conflicting packages...", "  Uninstalling onnxruntime...",
         f"  → {PIP}uninstall onnxruntime -y",
         "", "  Step 3b: Restoring onnxruntime-gpu files shared with the removed package...",
         f"  → {PIP}install --force-reinstall --no-deps onnxruntime-gpu=={PIN}",
         f"  ✓ onnxruntime {PIN} imports OK"] + CUDA_OK,
        calls=["survey", f"pip install --force-reinstall onnxruntime-gpu[cuda,cudnn]=={PIN}", "import",
               "pip uninstall onnxruntime -y", f"pip install --force-reinstall --no-deps onnxruntime-gpu=={PIN}",
               "import", "providers", "cuda"],
        left={"onnxruntime-gpu": PIN, "onnxruntime-foo": "0.1"}),
    "cpu over gpu, a removal failing": dict(
        target=["cpu"], installed={"onnxruntime-gpu": PIN}, answers={"pip uninstall onnxruntime-gpu -y": [FAIL]},
        status=0,
        out=banner("cpu") + installed(("onnxruntime-gpu", PIN)) +
        SETTING_UP[:1] + [SETTING_UP[1].format("cpu"), SETTING_UP[2]] +
        ["", "  Step 1: Installing onnxruntime...", f"  → {PIP}install onnxruntime=={PIN}",
         "", "  Step 2: Verifying onnxruntime import...", f"  ✓ onnxruntime {PIN} imports OK",
         "", "  Step 3: Removing conflicting packages...", "  Uninstalling onnxruntime-gpu...",
         f"  → {PIP}uninstall onnxruntime-gpu -y",
         "  ✗ Failed: ERROR: Could not find a version that satisfies the requirement",
         "ERROR: No matching distribution found",
         "  ⚠️  Could not uninstall onnxruntime-gpu — but onnxruntime is installed and works.",
         "     You may see provider conflicts. Run manually: pip uninstall onnxruntime-gpu -y",
         "", "  Step 3b: Restoring onnxruntime files shared with the removed package...",
         f"  → {PIP}install --force-reinstall --no-deps onnxruntime=={PIN}",
         f"  ✓ onnxruntime {PIN} imports OK", "", "🔍 Verifying...",
         "⚠️  CPUExecutionProvider not found in providers: CUDAExecutionProvider", ] +
        [line.format("cpu") for line in HINT],
        answers_extra={"providers": [{"out": "PROVIDERS_JSON:[\"CPUExecutionProvider\"]\n"
                                             "PROVIDERS_JSON:[\"CUDAExecutionProvider\"]\n"}]},
        calls=["survey", f"pip install onnxruntime=={PIN}", "import", "pip uninstall onnxruntime-gpu -y",
               f"pip install --force-reinstall --no-deps onnxruntime=={PIN}", "import", "providers"]),
    "an older gpu package is replaced by the pinned one": dict(
        target=["gpu"], installed={"onnxruntime-gpu": "1.20.0"}, status=0,
        out=banner("gpu") + installed(("onnxruntime-gpu", "1.20.0")) +
        SETTING_UP[:1] + [SETTING_UP[1].format("gpu"), SETTING_UP[2]] +
        ["", "  Step 1: Reinstalling onnxruntime-gpu...",
         f"  → {PIP}install --force-reinstall onnxruntime-gpu[cuda,cudnn]=={PIN}",
         "", "  Step 2: Verifying onnxruntime-gpu import...", f"  ✓ onnxruntime {PIN} imports OK"] + CUDA_OK,
        calls=["survey", f"pip install --force-reinstall onnxruntime-gpu[cuda,cudnn]=={PIN}", "import", "providers",
               "cuda"]),
    "install failing changes nothing": dict(
        target=["cuda"], installed={"onnxruntime": PIN}, answers={f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}": [FAIL]},
        status=1,
        out=banner("cuda") + installed(("onnxruntime", PIN)) +
        SETTING_UP[:1] + [SETTING_UP[1].format("cuda"), SETTING_UP[2]] +
        ["", "  Step 1: Installing onnxruntime-gpu...", f"  → {PIP}install onnxruntime-gpu[cuda,cudnn]=={PIN}",
         "  ✗ Failed: ERROR: Could not find a version that satisfies the requirement",
         "ERROR: No matching distribution found",
         "", "✗ Failed to install onnxruntime-gpu.", "   Environment UNCHANGED — your previous setup still works.",
         f"   Manual retry: pip install onnxruntime-gpu=={PIN}"],
        calls=["survey", f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}"], left={"onnxruntime": PIN}),
    "new package not importing is rolled back to a working cpu runtime": dict(
        target=["cuda"], installed={"onnxruntime": PIN}, answers={"import": [BROKEN_IMPORT, {"status": 0, "out": PIN}]},
        status=1,
        out=banner("cuda") + installed(("onnxruntime", PIN)) +
        SETTING_UP[:1] + [SETTING_UP[1].format("cuda"), SETTING_UP[2]] +
        ["", "  Step 1: Installing onnxruntime-gpu...", f"  → {PIP}install onnxruntime-gpu[cuda,cudnn]=={PIN}",
         "", "  Step 2: Verifying onnxruntime-gpu import...", "  ✗ onnxruntime import failed after install:",
         "    Traceback (most recent call last):", "ImportError: libcudart.so.12: cannot open",
         "   Rolling back: removing onnxruntime-gpu and reinstalling onnxruntime CPU...",
         f"  → {PIP}uninstall onnxruntime-gpu -y", f"  → {PIP}install --force-reinstall onnxruntime=={PIN}",
         f"  ✓ onnxruntime {PIN} imports OK"],
        calls=["survey", f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}", "import", "pip uninstall onnxruntime-gpu -y",
               f"pip install --force-reinstall onnxruntime=={PIN}", "import"], left={"onnxruntime": PIN}),
    "a rollback puts back the gpu runtime installed before": dict(
        target=["cuda"], installed={"onnxruntime-gpu": "1.20.1"},
        answers={"import": [BROKEN_IMPORT, {"status": 0, "out": "1.20.1"}]}, status=1,
        out=banner("cuda") + installed(("onnxruntime-gpu", "1.20.1")) +
        SETTING_UP[:1] + [SETTING_UP[1].format("cuda"), SETTING_UP[2]] +
        ["", "  Step 1: Reinstalling onnxruntime-gpu...",
         f"  → {PIP}install --force-reinstall onnxruntime-gpu[cuda,cudnn]=={PIN}",
         "", "  Step 2: Verifying onnxruntime-gpu import...", "  ✗ onnxruntime import failed after install:",
         "    Traceback (most recent call last):", "ImportError: libcudart.so.12: cannot open",
         "   Rolling back: reinstalling onnxruntime-gpu 1.20.1, the version installed before...",
         f"  → {PIP}install --force-reinstall onnxruntime-gpu==1.20.1", "  ✓ onnxruntime 1.20.1 imports OK"],
        calls=["survey", f"pip install --force-reinstall onnxruntime-gpu[cuda,cudnn]=={PIN}", "import",
               "pip install --force-reinstall onnxruntime-gpu==1.20.1", "import"], left={"onnxruntime-gpu": "1.20.1"}),
    "a rollback that cannot reinstall says no runtime is left": dict(
        target=["cuda"], installed={}, answers={"import": [BROKEN_IMPORT],
                                                f"pip install --force-reinstall onnxruntime=={PIN}": [FAIL]},
        status=1,
        out=banner("cuda") + SETTING_UP[:1] + [SETTING_UP[1].format("cuda"), SETTING_UP[2]] +
        ["", "  Step 1: Installing onnxruntime-gpu...", f"  → {PIP}install onnxruntime-gpu[cuda,cudnn]=={PIN}",
         "", "  Step 2: Verifying onnxruntime-gpu import...", "  ✗ onnxruntime import failed after install:",
         "    Traceback (most recent call last):", "ImportError: libcudart.so.12: cannot open",
         "   Rolling back: removing onnxruntime-gpu and reinstalling onnxruntime CPU...",
         f"  → {PIP}uninstall onnxruntime-gpu -y", f"  → {PIP}install --force-reinstall onnxruntime=={PIN}",
         "  ✗ Failed: ERROR: Could not find a version that satisfies the requirement",
         "ERROR: No matching distribution found", "",
         "✗ Rollback incomplete: onnxruntime (CPU) could not be reinstalled — no working ONNX Runtime is installed now.",
         f"   Fix with: pip install --force-reinstall onnxruntime=={PIN}"],
        calls=["survey", f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}", "import", "pip uninstall onnxruntime-gpu -y",
               f"pip install --force-reinstall onnxruntime=={PIN}"], left={}),
    "cpu not importing is not removed": dict(
        target=["cpu"], installed={"onnxruntime-directml": PIN}, answers={"import": [BROKEN_IMPORT]}, status=1,
        out=banner("cpu") + installed(("onnxruntime-directml", PIN)) +
        SETTING_UP[:1] + [SETTING_UP[1].format("cpu"), SETTING_UP[2]] +
        ["", "  Step 1: Installing onnxruntime...", f"  → {PIP}install onnxruntime=={PIN}",
         "", "  Step 2: Verifying onnxruntime import...", "  ✗ onnxruntime import failed after install:",
         "    Traceback (most recent call last):", "ImportError: libcudart.so.12: cannot open",
         "   onnxruntime was installed but does not import; it was left in place.",
         f"   Fix with: pip install --force-reinstall onnxruntime=={PIN}"],
        calls=["survey", f"pip install onnxruntime=={PIN}", "import"],
        left={"onnxruntime-directml": PIN, "onnxruntime": PIN}),
    "restoring shared files failing": dict(
        target=["cpu"], installed={"onnxruntime-gpu": PIN},
        answers={f"pip install --force-reinstall --no-deps onnxruntime=={PIN}": [FAIL]}, status=1,
        out=CPU_OVER_GPU + [
         "  ✗ Failed: ERROR: Could not find a version that satisfies the requirement",
         "ERROR: No matching distribution found",
         "", "✗ Could not reinstall onnxruntime after removing the old package.",
         "   onnxruntime is very likely broken right now. Fix with:",
         f"     pip install --force-reinstall onnxruntime=={PIN}"],
        calls=["survey", f"pip install onnxruntime=={PIN}", "import", "pip uninstall onnxruntime-gpu -y",
               f"pip install --force-reinstall --no-deps onnxruntime=={PIN}"]),
    "still not importing after restoring shared files": dict(
        target=["cpu"], installed={"onnxruntime-gpu": PIN},
        answers={"import": [{"out": PIN}, {"status": 1, "out": "first line\n" + "ü" * 300 + "\n"}]}, status=1,
        out=CPU_OVER_GPU + ["  ✗ " + "ü" * 160,
         "", "✗ onnxruntime still does not import cleanly.", f"   Fix with: pip install --force-reinstall onnxruntime=={PIN}"],
        calls=["survey", f"pip install onnxruntime=={PIN}", "import", "pip uninstall onnxruntime-gpu -y",
               f"pip install --force-reinstall --no-deps onnxruntime=={PIN}", "import"]),
    "an empty provider list": dict(
        target=["cuda"], installed={"onnxruntime-gpu": PIN}, status=0,
        answers={"providers": [{"out": "PROVIDERS_JSON:[]\n", "err": "x\n" + "e" * 300}]},
        out=banner("cuda") + installed(("onnxruntime-gpu", PIN)) +
        GPU_FAST_PATH + ["✗ Cannot read providers after install", "   " + "e" * 160] + OWN_RUNTIME,
        calls=["survey", f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}", "providers"]),
    # A marker whose text is not JSON is an error of the check: the command reports it and fails.
    "provider answers that cannot be read": dict(
        target=["cuda"], installed={"onnxruntime-gpu": PIN}, status=1,
        answers={"providers": [{"out": "PROVIDERS_JSON:[\"CUDAExecutionProvider\"]\n"
                                       "PROVIDERS_JSON:[\"CUDAExecutionProvider\",\n", "err": "x\n"}]},
        out=banner("cuda") + installed(("onnxruntime-gpu", PIN)) +
        GPU_FAST_PATH + ["Error: Expecting value: line 1 column 26 (char 25)"],
        calls=["survey", f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}", "providers"]),
    "cuda answers that cannot be read": dict(
        target=["gpu"], installed={"onnxruntime-gpu": PIN}, status=1,
        answers={"cuda": [{"out": "CUDA_PROBLEM:\"" + "é" * 250 + "\"\nCUDA_PROBLEM:{not json\n"}]},
        out=banner("gpu") + installed(("onnxruntime-gpu", PIN)) +
        GPU_FAST_PATH + ["Error: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"],
        calls=["survey", f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}", "providers", "cuda"]),
    "a long cuda problem is cut to 200 characters": dict(
        target=["cuda"], installed={"onnxruntime-gpu": PIN}, status=0,
        answers={"cuda": [{"out": "CUDA_PROBLEM:\"" + "é" * 250 + "\"\n"}]},
        out=banner("cuda") + installed(("onnxruntime-gpu", PIN)) +
        GPU_FAST_PATH + ["⚠️  onnxruntime-gpu is installed, but CUDA cannot start:",
         "   " + "é" * 200, "   Models would run on the CPU. Possible causes:",
         "   • the NVIDIA libraries are missing: pip install 'onnxruntime-gpu[cuda,cudnn]'",
         "   • the NVIDIA driver is older than this onnxruntime-gpu needs (check: nvidia-smi)"] +
        [line.format("cuda") for line in HINT] + OWN_RUNTIME,
        calls=["survey", f"pip install onnxruntime-gpu[cuda,cudnn]=={PIN}", "providers", "cuda"]),
    "directml is refused off Windows": dict(
        target=["directml"], installed={"onnxruntime": PIN}, status=1,
        out=banner("directml") + ["", "✗ onnxruntime-directml is Windows-only (detected: Linux). "
                                      "Run: tl-anpr gpu-setup cpu or cuda."],
        calls=[]),
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_gpu_setup(tl, tmp_path, name):
    case = SCENARIOS[name]
    scenario = tmp_path / "scenario.json"
    answers = dict(case.get("answers", {}), **case.get("answers_extra", {}))
    scenario.write_text(json.dumps({"installed": case["installed"], "answers": answers}))
    run = tl("gpu-setup", *case["target"], env={"TOLVANE_PYTHON": FAKE_PYTHON, "FAKE_PYTHON_SCENARIO": str(scenario)})
    assert run.err == ""
    assert run.out.split("\n")[:-1] == case["out"], run.out
    assert run.status == case["status"]
    state = json.loads(scenario.read_text())
    assert kinds(state.get("calls", [])) == case["calls"]
    if "left" in case:
        assert state["installed"] == case["left"]


def test_interpreter_missing(tl, tmp_path):
    run = tl("gpu-setup", "cpu", env={"TOLVANE_PYTHON": str(tmp_path / "no-python")})
    assert run.status == 1
    assert run.out.endswith(f"Error: [Errno 2] No such file or directory: '{tmp_path / 'no-python'}' "
                            "(set TOLVANE_PYTHON to the Python interpreter to use)\n")
