"""`tl-anpr server upgrade` with a stand-in package installer (no network) and a stand-in server."""
import os
import re

from conftest import alive

RULE = "=" * 60

# Records its arguments; `list` prints FAKE_PIP_LIST, the upgrade exits with FAKE_PIP_EXIT after writing
# FAKE_PIP_ERROR_LINES lines to standard error, and a successful upgrade installs a tool that reports
# FAKE_PIP_NEW_VERSION.
INSTALLER = r"""#!/bin/sh
echo "$*" >> "$FAKE_PIP_CALLS"
case "$1" in
  list) printf '%b' "$FAKE_PIP_LIST"; exit 0 ;;
  uninstall) exit 0 ;;
esac
if [ "$2" = "--upgrade" ]; then
  i=1
  while [ "$i" -le "${FAKE_PIP_ERROR_LINES:-0}" ]; do echo "error line $i" >&2; i=$((i+1)); done
  [ "${FAKE_PIP_EXIT:-0}" = 0 ] || exit "$FAKE_PIP_EXIT"
  if [ -n "$FAKE_PIP_NEW_VERSION" ]; then
    printf '#!/bin/sh\necho "Tolvane ANPR CLI v%s"\n' "$FAKE_PIP_NEW_VERSION" > "$FAKE_TOOL.new"
    chmod +x "$FAKE_TOOL.new"
    mv "$FAKE_TOOL.new" "$FAKE_TOOL"
  fi
  exit 0
fi
exit "${FAKE_PIP_RESTORE_EXIT:-0}"
"""


def installer(machine, **settings):
    path = os.path.join(machine.root, "fake-pip")
    with open(path, "w") as out:
        out.write(INSTALLER)
    os.chmod(path, 0o755)
    env = {"TOLVANE_ANPR_INSTALLER": path, "FAKE_PIP_CALLS": os.path.join(machine.root, "pip-calls"),
           "FAKE_TOOL": machine.tool, "FAKE_PIP_LIST": ""}
    env.update({key: str(value) for key, value in settings.items()})
    return env


def calls(machine):
    with open(os.path.join(machine.root, "pip-calls")) as text:
        return text.read().splitlines()


def test_no_server_running_upgrades_the_package_only(stand_in):
    env = installer(stand_in, FAKE_PIP_LIST="onnxruntime==1.20\\nonnxruntime-gpu==1.20\\nnumpy==2\\n")
    result = stand_in.run("server", "upgrade", "--pip-args", "  --pre    --no-cache-dir ", env=env)
    assert result.status == 0, result
    assert result.out == "\n".join([
        RULE, "  Tolvane ANPR Server \u2014 Seamless Upgrade", RULE,
        "  Installed version:  0.1.0",
        "  Running version:    (not running)",
        "  GPU backend:        onnxruntime-gpu (will restore after upgrade)",
        "",
        "[1/5] Upgrading package (old server still serving)...",
        "  Restoring GPU backend (onnxruntime-gpu)...",
        "  \u2705 onnxruntime-gpu restored",
        "  Already at latest version (0.1.0)",
        "",
        "[2/5] Server was not running \u2014 skip seamless swap",
        "[3/5] Skip", "[4/5] Skip", "[5/5] Package upgraded to 0.1.0",
        "  Start with: tl-anpr server start --daemon", RULE, ""])
    assert calls(stand_in) == ["list --format=freeze", "install --upgrade tolvane-anpr --pre --no-cache-dir",
                               "uninstall onnxruntime -y", "install --force-reinstall onnxruntime-gpu"]


def test_installer_failure_shows_the_last_five_error_lines(stand_in):
    env = installer(stand_in, FAKE_PIP_EXIT=3, FAKE_PIP_ERROR_LINES=12)
    result = stand_in.run("server", "upgrade", env=env)
    assert result.status == 1
    assert result.out.endswith("[1/5] Upgrading package (old server still serving)...\n"
                               "  pip upgrade FAILED (exit code 3)\n"
                               + "".join(f"    error line {n}\n" for n in range(8, 13))
                               + "  Old server unchanged \u2014 no downtime.\n")


def test_seamless_swap_proves_the_release_on_the_next_port(stand_in):
    assert stand_in.run("server", "start", "--daemon").status == 0
    old = stand_in.read_pid()
    env = installer(stand_in, FAKE_PIP_NEW_VERSION="0.2.0")
    env["FAKE_ANPR_VERSION"] = "0.2.0"
    result = stand_in.run("server", "upgrade", env=env)
    assert result.status == 0, result
    port = stand_in.port
    new = stand_in.read_pid()
    assert new != old and alive(new) and not alive(old)
    assert f"  Running version:    0.1.0 (PID: {old})\n  Old server stays live during upgrade\n" in result.out
    assert "  Upgraded: 0.1.0 -> 0.2.0\n" in result.out
    assert f"[2/5] Starting new server on temp port {port + 1} (old still on {port})...\n" in result.out
    assert "  New server healthy! (version: 0.2.0)\n" in result.out
    assert f"[4/5] Swapping: kill old (PID {old}), restart new on port {port}...\n" in result.out
    assert f"Starting server (PID: {new})...\n  Loading models done!\n" in result.out
    assert result.out.endswith(f"[5/5] Verifying on port {port}...\n  Server live! Version: 0.2.0\n"
                               "  Upgrade verified \u2014 zero downtime!\n" + RULE + "\n")


def test_a_busy_temporary_port_leaves_the_old_server_alone(stand_in):
    assert stand_in.run("server", "start", "--daemon").status == 0
    old = stand_in.read_pid()
    other = stand_in.run("server", "start", "--daemon", "--port", str(stand_in.port + 1),
                         env={"TOLVANE_ANPR_HOME": os.path.join(stand_in.root, "second-home")})
    assert other.status == 0, other
    result = stand_in.run("server", "upgrade", env=installer(stand_in))
    assert result.status == 1
    assert result.out.endswith(f"  Port {stand_in.port + 1} is already in use.\n"
                               "  Failed to start new server on temp port.\n"
                               "  Old server unchanged \u2014 no downtime.\n")
    assert alive(old)
    second = stand_in.run("server", "stop", "--port", str(stand_in.port + 1))
    assert second.status == 0


def test_temporary_server_that_dies_leaves_the_old_one_serving(stand_in):
    assert stand_in.run("server", "start", "--daemon").status == 0
    old = stand_in.read_pid()
    env = installer(stand_in)
    env["FAKE_ANPR_MODE"] = "die"
    result = stand_in.run("server", "upgrade", env=env)
    assert result.status == 1
    assert result.out.endswith("  Failed to start new server on temp port.\n"
                               "  Old server unchanged \u2014 no downtime.\n")
    assert alive(old) and stand_in.read_pid() == old


def test_temporary_server_still_loading_shows_progress(stand_in):
    assert stand_in.run("server", "start", "--daemon").status == 0
    env = installer(stand_in)
    env["FAKE_ANPR_MODE"] = "slow:5"
    result = stand_in.run("server", "upgrade", env=env)
    assert result.status == 0, result
    progress = re.findall(r"^    \.\.\. models loading \((\d+)s\)$", result.out, re.M)
    assert progress and [int(s) for s in progress] == sorted(int(s) for s in progress)
    assert "  New server healthy! (version: 0.1.0)\n" in result.out
