"""The command line as users meet it: parsing, help pages, exit statuses, the bare-image form."""
import os
import re

import pytest

from conftest import BUILD_DIR, run_tool

SERVER_HELP_FILE = os.path.join(os.path.dirname(__file__), "..", "..", "data", "cli", "server_help.txt")


def server_help():
    with open(SERVER_HELP_FILE, encoding="utf-8") as handle:
        return handle.read()


def test_no_command_prints_the_main_help(tl):
    run = tl()
    assert run.status == 0 and run.err == ""
    assert run.out.startswith("usage: tolvane-anpr [-h] [--version]")
    assert "Tolvane ANPR CLI - License Plate Detection and Recognition\n" in run.out
    # `read` is a command word but has no line of its own in the listing.
    assert "read,server}" in run.out
    assert "\n    read" not in run.out
    for word in ("gpu-info", "gpu-setup", "model-info", "version", "mmc-setup", "mmc-backend",
                 "mmc-uninstall", "server"):
        assert f"\n    {word} " in run.out


def test_server_usage_text_is_exact(tl):
    text = server_help()
    assert len(text) == 1742 and text.count("\n") == 41
    run = tl("server")
    assert (run.status, run.out, run.err) == (0, text + "\n", "")
    page = tl("server", "-h")
    assert page.status == 0
    assert page.out.startswith("usage: tolvane-anpr server [-h]")
    assert page.out.endswith("\n\n" + text[text.index("\n") + 2:] + "\n")


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["read", "-h"], ["server", "stop", "-h"],
                                  ["gpu-setup", "--help"], ["server", "logs", "--he"]])
def test_help_at_every_level(tl, args):
    run = tl(*args)
    assert run.status == 0 and run.err == ""
    prog = " ".join(["tolvane-anpr"] + [a for a in args if not a.startswith("-")])
    assert run.out.startswith(f"usage: {prog} [-h]")
    assert re.search(r"^  -h, --help +show this help message and exit$", run.out, re.M)


@pytest.mark.parametrize("args", [["version"], ["--version"], ["--vers"]])
def test_version(tl, args):
    run = tl(*args)
    assert (run.status, run.out, run.err) == (0, "Tolvane ANPR CLI v0.1.0\n", "")


@pytest.mark.parametrize("args, prog, message", [
    (["nope"], "tolvane-anpr", "argument command: invalid choice: 'nope' (choose from 'gpu-info', "
     "'gpu-setup', 'model-info', 'version', 'mmc-setup', 'mmc-backend', 'mmc-uninstall', 'read', 'server')"),
    (["-x", "version"], "tolvane-anpr", "unrecognized arguments: -x"),
    (["read"], "tolvane-anpr read", "the following arguments are required: input"),
    (["read", "a.jpg", "--json", "o.json", "b.jpg"], "tolvane-anpr", "unrecognized arguments: b.jpg"),
    (["read", "a.jpg", "--backend", "dml"], "tolvane-anpr read",
     "argument --backend: invalid choice: 'dml' (choose from 'cpu', 'cuda', 'directml')"),
    (["read", "a.jpg", "--ocr-version", "v16"], "tolvane-anpr read",
     "argument --ocr-version: invalid choice: 'v16' (choose from 'v17')"),
    (["read", "a.jpg", "--region", "-x"], "tolvane-anpr read", "argument --region: expected one argument"),
    (["read", "a.jpg", "--ocr", "int8"], "tolvane-anpr read",
     "ambiguous option: --ocr could match --ocr-model, --ocr-version"),
    (["gpu-setup", "rocm"], "tolvane-anpr gpu-setup",
     "argument gpu_target: invalid choice: 'rocm' (choose from 'cuda', 'gpu', 'directml', 'cpu')"),
    (["server", "start", "--port", "eighty"], "tolvane-anpr server start",
     "argument --port: invalid int value: 'eighty'"),
    (["server", "logs", "--lines"], "tolvane-anpr server logs", "argument --lines/-n: expected one argument"),
])
def test_usage_errors(tl, tmp_path, args, prog, message):
    run = tl(*args, cwd=tmp_path)
    assert run.status == 2 and run.out == ""
    assert run.err.startswith(f"usage: {prog} ")
    assert run.err.endswith(f"\n{prog}: error: {message}\n")


def test_bare_image_form(tl, tmp_path):
    (tmp_path / "photos").mkdir()
    (tmp_path / "read").mkdir()
    # A word with a dot, slash, star or backslash is an image path: read runs (and skips it).
    for word in ("car.jpg", "x/y", "*.png", "a\\b"):
        run = tl(word, "--confidence", "0.9", cwd=tmp_path)
        assert (run.status, run.out) == (1, f"Skip: {word} (not found)\nNo valid files\n"), run
    # A plain word names a directory only when it exists.
    run = tl("photos", cwd=tmp_path)
    assert (run.status, run.out) == (1, "No valid files\n")
    run = tl("lorry", cwd=tmp_path)
    assert run.status == 2 and "invalid choice: 'lorry'" in run.err
    # An option first, or a command word first, is never rewritten.
    run = tl("--confidence", "0.9", "car.jpg", cwd=tmp_path)
    assert run.status == 2 and "invalid choice: '0.9'" in run.err
    run = tl("read", cwd=tmp_path)
    assert run.status == 2 and "the following arguments are required: input" in run.err


def test_both_command_names(tl):
    other = os.path.join(BUILD_DIR, "bin", "tolvane-anpr")
    assert run_tool("version", program=other).out == tl("version").out


def test_model_info_sheet(tl):
    run = tl("model-info")
    assert run.status == 0
    lines = run.out.split("\n")[:-1]
    assert len(lines) == 44 and lines.count("") == 11
    assert lines[1] == "Tolvane ANPR v0.1.0 — Model Info"
    regions = [line for line in lines if line.startswith("    ") and line[4:8].strip() in
               ("eup", "na", "kr", "cn", "jp", "univ")]
    assert [line[4:12].strip() for line in regions] == ["eup", "na", "kr", "cn", "jp", "univ"]
    assert {line[13] for line in regions} != {" "} and all(line[12] == " " and line[13] != " " for line in regions)
    assert lines[-1] == "  tl-anpr *.jpg --json results.json"


def test_gpu_info_reports_this_build(tl):
    run = tl("gpu-info")
    assert (run.status, run.err) == (0, "")  # a provider library that is missing is no error to show
    lines = run.out.split("\n")
    assert lines[:2] == ["Tolvane ANPR System Information", "=" * 50]
    assert lines[lines.index("🚀 Model Backend Support (V14–V16):") + 2].startswith("✅ CPU (ONNX Runtime 1.")
    assert "⚠️  DirectML (Windows only)" in lines
    assert any(line.startswith("Backends ready: cpu") for line in lines)
    assert lines[-2] == "💡 Tips:" or "💡 Tips:" in lines


# Help pages and usage errors, byte for byte as Python's argparse prints them for the same table.
ARGPARSE_CASES = [
    "-h", "read -h", "server -h", "server start -h", "server stop -h", "server logs -h", "server detect -h",
    "server region -h", "mmc-setup -h", "mmc-backend -h", "mmc-uninstall -h", "gpu-setup -h", "gpu-info -h",
    "foo", "read", "read a --json o b", "read a --region -x", "read a --detector x", "read a --confidence x",
    "read a --backend dml", "server nope", "server start --daemon=yes", "server start --port 8x", "server logs -x",
    "server logs --lines", "server region a b", "mmc-backend edge", "--foo version", "gpu-setup rocm",
    "read a --ocr-v v16", "server stop --p 1", "-x version", "read --confidence=",
    "server logs -n", "server detect", "read a.jpg --confidence 1e", "server logs -fx", "server start -dx",
]


@pytest.mark.parametrize("line", ARGPARSE_CASES)
def test_parser_matches_argparse(tl, tmp_path, line):
    import subprocess
    import sys

    model = os.path.join(os.path.dirname(__file__), "argparse_model.py")
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    expected = subprocess.run([sys.executable, model, *line.split()], capture_output=True, text=True, cwd=tmp_path,
                              env=env)
    run = tl(*line.split(), cwd=tmp_path)
    assert (run.status, run.out, run.err) == (expected.returncode, expected.stdout, expected.stderr)
