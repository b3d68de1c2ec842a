#!/usr/bin/env bash
# What `make demo` shows.
set -euo pipefail
build="${1:-build}"
# The shipped models go into the model cache first, so everything below works offline.
bash "$(dirname "$0")/install-models.sh"
PYTHONPATH="$build/python" /usr/bin/python3 -c 'import tolvane_anpr; print("tolvane_anpr", tolvane_anpr.__version__)'
