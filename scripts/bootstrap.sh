#!/usr/bin/env bash
# All set-up a fresh Debian 12 machine needs before building: system packages, the ONNX Runtime SDK
# and the node packages of the tests and API pages. Idempotent and quick when everything is there.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

bash "$here/install-system-packages.sh"
bash "$here/fetch-onnxruntime.sh" >/dev/null

# Node packages: from the lock file only; install scripts are not run.
stamp="$root/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$root/package-lock.json" -nt "$stamp" ]; then
  (cd "$root" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
