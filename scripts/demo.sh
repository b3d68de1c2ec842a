#!/usr/bin/env bash
# What `make demo` shows: the bundled sample photos (samples/) read by `tl-anpr` with the shipped
# models, offline. Annotated copies and the results file go to demo-output/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
tl="$build/bin/tl-anpr"
out="$here/demo-output"

# The shipped models go into the model cache first, so everything below works offline.
bash "$here/scripts/install-models.sh"
PYTHONPATH="$build/python" /usr/bin/python3 -c 'import tolvane_anpr; print("tolvane_anpr", tolvane_anpr.__version__)'
"$tl" version

if [ ! -f "$here/models/manifest.json" ]; then
  echo "No shipped models in models/ yet: the sample photos cannot be read; the tool itself:"
  "$tl" model-info
  exit 0
fi

rm -rf "$out"
mkdir -p "$out"
echo
echo "→ tl-anpr read samples/ --output demo-output/ --json demo-output/results.json"
"$tl" read "$here/samples" --output "$out" --json "$out/results.json"
echo
echo "Plates read (samples/README.md lists what each photo shows):"
/usr/bin/python3 - "$out/results.json" <<'PY'
import json, os, sys
with open(sys.argv[1], encoding="utf-8") as handle:
    for plate in json.load(handle):
        print(f"  {os.path.basename(plate['filename']):28} {plate['ocr_text']:12} {plate['ocr_conf']:.2f}")
PY
echo "Annotated images and results.json: $out"
