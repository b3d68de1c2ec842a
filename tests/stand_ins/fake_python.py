#!/usr/bin/python3
"""A stand-in for the Python interpreter that `tl-anpr gpu-setup` drives: answers the package
installer ("-m pip install|uninstall ...") and the "-c" check scripts from a scenario file, and
keeps the installed packages in that file so later children see what earlier ones changed.

FAKE_PYTHON_SCENARIO names a JSON file:
  {"installed": {"onnxruntime": "1.31.1", ...},
   "answers": {"<kind>": [{"status": 0, "out": "...", "err": "..."}, ...]},
   "calls": []}
Kinds: "pip install ...", "pip uninstall ..." (the installer arguments joined by spaces), "survey",
"import" (both import checks), "providers", "cuda". A kind's answers are used in turn, the last
one again once the list is used up. Without an answer: the installer succeeds and changes the
installed packages; "import" prints the installed runtime's version or fails when none is left;
"providers" lists the CPU provider (and CUDA for onnxruntime-gpu); "cuda" answers null.
Every call is appended to "calls" as the argument list after the interpreter.
"""
import json
import os
import re
import sys

VARIANTS = ("onnxruntime", "onnxruntime-gpu", "onnxruntime-directml")


def kind_of(args):
    if args[:2] == ["-m", "pip"]:
        return "pip " + " ".join(args[2:])
    script = args[1] if len(args) > 1 else ""
    if "importlib.metadata" in script:
        return "survey"
    if "PROVIDERS_JSON" in script:
        return "providers"
    if "CUDA_PROBLEM" in script:
        return "cuda"
    if "import onnxruntime" in script:
        return "import"
    return "other"


def default_answer(kind, args, installed):
    if kind.startswith("pip install"):
        requirement = args[-1]
        match = re.match(r"([A-Za-z0-9_.-]+)(\[[^\]]*\])?(==(.+))?$", requirement)
        installed[match.group(1).lower()] = match.group(4) or "9.9.9"
        return {"out": "Successfully installed " + requirement + "\n"}
    if kind.startswith("pip uninstall"):
        name = args[3].lower()
        if name not in installed:
            return {"err": "WARNING: Skipping " + name + " as it is not installed.\n"}
        del installed[name]
        return {"out": "Successfully uninstalled " + name + "\n"}
    if kind == "survey":
        listing = [["pip", "23.0.1"]] + [[name, version] for name, version in installed.items()]
        return {"out": "DISTRIBUTIONS_JSON:" + json.dumps(listing) + "\n"}
    runtimes = [name for name in VARIANTS if name in installed]
    if kind == "import":
        if not runtimes:
            return {"status": 1, "err": "Traceback (most recent call last):\n  File \"<string>\", line 1\n"
                                        "ModuleNotFoundError: No module named 'onnxruntime'\n"}
        return {"out": installed[runtimes[0]] + "\n"}
    if kind == "providers":
        providers = ["CPUExecutionProvider"]
        if "onnxruntime-gpu" in installed:
            providers = ["CUDAExecutionProvider"] + providers
        return {"out": "PROVIDERS_JSON:" + json.dumps(providers) + "\n"}
    if kind == "cuda":
        return {"out": "CUDA_PROBLEM:null\n"}
    return {"status": 2, "err": "fake interpreter: no answer for " + json.dumps(args) + "\n"}


def main():
    path = os.environ["FAKE_PYTHON_SCENARIO"]
    with open(path, encoding="utf-8") as handle:
        scenario = json.load(handle)
    args = sys.argv[1:]
    scenario.setdefault("calls", []).append(args)
    installed = scenario.setdefault("installed", {})
    kind = kind_of(args)
    queue = scenario.setdefault("answers", {}).get(kind)
    if queue:
        answer = queue.pop(0) if len(queue) > 1 else queue[0]
        if answer.get("apply"):
            default_answer(kind, args, installed)
    else:
        answer = default_answer(kind, args, installed)
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(scenario, handle)
    sys.stdout.write(answer.get("out", ""))
    sys.stderr.write(answer.get("err", ""))
    return answer.get("status", 0)


if __name__ == "__main__":
    sys.exit(main())
