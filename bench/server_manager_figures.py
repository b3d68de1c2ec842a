#!/usr/bin/python3
"""Wall times of the server commands with the real programs on loopback: `server start --daemon` until the
server reports its models loaded, and `server status` and `server list` with three servers running.

Usage: bench/server_manager_figures.py [build dir]   (the shipped models are installed into a temporary
data root; every server started here is stopped again).
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build"))
TOOL = os.path.join(BUILD, "bin", "tl-anpr")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(home, *args):
    env = dict(os.environ, TOLVANE_ANPR_HOME=home)
    begin = time.monotonic()
    done = subprocess.run([TOOL, *args], env=env, capture_output=True, text=True)
    seconds = time.monotonic() - begin
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed: {done.stdout}{done.stderr}")
    return seconds


def main():
    root = tempfile.mkdtemp(prefix="manager-figures-")
    models = os.path.join(root, "models-root")
    subprocess.run(["bash", os.path.join(REPO, "scripts", "install-models.sh"), os.path.join(REPO, "models"), models],
                   check=True, capture_output=True)
    homes = []
    try:
        starts = []
        for index in range(3):
            home = os.path.join(root, f"home{index}")
            os.makedirs(os.path.join(home, "server"))
            os.symlink(os.path.join(models, "models"), os.path.join(home, "models"))
            with open(os.path.join(home, "server", "server_config.yaml"), "w") as out:
                out.write(f"server:\n  host: 127.0.0.1\n  port: {free_port()}\n")
            starts.append(run(home, "server", "start", "--daemon"))
            homes.append(home)
        status = [run(homes[0], "server", "status") for _ in range(5)]
        listing = [run(homes[0], "server", "list") for _ in range(5)]
        print(f"server start --daemon until models loaded: {', '.join(f'{s:.2f}' for s in starts)} s "
              f"(of which 2.0 s is the fixed settle pause)")
        print(f"server status, 3 servers running: median {statistics.median(status):.3f} s "
              f"(min {min(status):.3f}, max {max(status):.3f})")
        print(f"server list, 3 servers running:   median {statistics.median(listing):.3f} s "
              f"(min {min(listing):.3f}, max {max(listing):.3f})")
    finally:
        for home in homes:
            subprocess.run([TOOL, "server", "stop"], env=dict(os.environ, TOLVANE_ANPR_HOME=home), capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
