"""An installed tree works on its own: the package imports from the prefix, and the native modules find
libtolvane_anpr and the ONNX Runtime library it was built with through their rpath, without
LD_LIBRARY_PATH and without the build tree or the dependency cache."""
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import BUILD_DIR

BUILD = os.path.abspath(BUILD_DIR)


@pytest.fixture(scope="module")
def data_root(tmp_path_factory):
    return tmp_path_factory.mktemp("data-root")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory, data_root):
    root = tmp_path_factory.mktemp("prefix")
    # Installing also fills the model cache of the data root: keep it inside the test's own folder.
    env = dict(os.environ, TOLVANE_ANPR_HOME=str(data_root))
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(root)], check=True, stdout=subprocess.DEVNULL,
                   env=env)
    return root


def clean_env(pythonpath):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME")}
    env["PYTHONPATH"] = pythonpath
    return env


def test_installed_package_imports_without_library_path(prefix):
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "tolvane_anpr" / "__init__.py").is_file()
    assert (prefix / "lib" / "libonnxruntime.so.1").is_file()
    assert (prefix / "lib" / "libtolvane_anpr.so").is_file()
    modules = sorted(p.name for p in (site / "tolvane_anpr").glob("*.so"))
    # Every installed extension module must import, utils among them once it exists.
    code = "import importlib, tolvane_anpr\n"
    code += "".join(f"importlib.import_module('tolvane_anpr.{m.split('.')[0]}')\n" for m in modules)
    code += "print(tolvane_anpr.__version__, tolvane_anpr.__file__)\n"
    if any(m.startswith("utils.") for m in modules):
        code += "import tolvane_anpr.utils as u; print(u.nms)\n"
    # Run from the prefix so neither the source tree nor the build tree can be picked up.
    done = subprocess.run(["/usr/bin/python3", "-c", code], cwd=prefix, env=clean_env(str(site)),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    version, location = done.stdout.split()[:2]
    assert version.count(".") == 2
    assert location.startswith(str(site))


def test_installed_binaries_resolve_their_libraries_inside_the_prefix(prefix):
    lib = prefix / "lib"
    binaries = [lib / "libtolvane_anpr.so", lib / "libtolvane_anpr_codecs.so"]
    binaries += sorted((lib / "python3" / "dist-packages" / "tolvane_anpr").glob("*.so"))
    if (prefix / "bin").is_dir():
        binaries += sorted(p for p in (prefix / "bin").iterdir() if p.is_file() and not p.is_symlink())
        # the tool's second name is a link beside it in the prefix
        assert os.readlink(prefix / "bin" / "tolvane-anpr") == "tl-anpr"
    for binary in binaries:
        done = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, env=clean_env(""), check=True)
        assert "not found" not in done.stdout, (binary, done.stdout)
        for line in done.stdout.splitlines():
            # Ours and the ONNX Runtime library come from the prefix ($ORIGIN rpath), never from the
            # build tree or the download cache.
            if "libonnxruntime.so" in line or "libtolvane_anpr.so" in line:
                # A program's rpath is $ORIGIN/../lib, which ldd shows as <prefix>/bin/../lib.
                resolved = os.path.normpath(line.split("=>")[-1].split("(")[0].strip())
                assert resolved.startswith(str(lib) + os.sep), (binary, line)


def test_installed_program_reads_formats_beyond_jpeg_and_png(prefix, data_root, tmp_path):
    # JPEG and PNG are decoded in the library; a BMP needs the image codecs module installed beside it.
    from PIL import Image
    image = tmp_path / "car.bmp"
    Image.open(os.path.join(os.path.dirname(__file__), "..", "..", "samples", "car_dzvg49.jpg")).save(image)
    env = clean_env("")
    env["TOLVANE_ANPR_HOME"] = str(data_root)
    done = subprocess.run([str(prefix / "bin" / "tl-anpr"), "read", str(image)], cwd=tmp_path, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "car.bmp: " in done.stdout and "DZVG49" in done.stdout, done.stdout


def test_installed_server_serves_the_pages_installed_beside_it(prefix, data_root, tmp_path):
    # Marks on the installed copies tell them from the checkout's, which the build also knows.
    share = prefix / "share" / "tolvane_anpr"
    with open(share / "templates" / "dashboard.html", "a", encoding="utf-8") as page:
        page.write("<!-- installed copy -->\n")
    with open(share / "web" / "swagger-ui-dist" / "swagger-ui-bundle.js", "a", encoding="utf-8") as script:
        script.write("\n/* installed copy */\n")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    config = tmp_path / "config.yaml"
    config.write_text("mmc:\n  enabled: false\nhealth:\n  enabled: false\n", encoding="utf-8")
    env = clean_env("")
    env["TOLVANE_ANPR_HOME"] = str(data_root)
    env.pop("TOLVANE_WEB_ASSETS", None)
    server = subprocess.Popen([str(prefix / "bin" / "tl-anpr-server"), "--host", "127.0.0.1", "--port", str(port),
                               "--config", str(config)], cwd=tmp_path, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def fetch(path):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as reply:
                return reply.read().decode("utf-8", "replace")

        for _ in range(600):
            assert server.poll() is None, "the installed server exited"
            try:
                page = fetch("/")
                break
            except OSError:
                time.sleep(0.1)
        assert "<!-- installed copy -->" in page
        assert "/* installed copy */" in fetch("/docs/assets/swagger-ui-bundle.js")
    finally:
        server.terminate()
        server.wait(30)
