#!/usr/bin/env bash
# Places the shipped model files into the model cache (<data root>/models/v17) where a cached copy is
# missing or fails its size and SHA-256 check, so the system works offline right after installing.
# Usage: install-models.sh [models folder with manifest.json] [data root]
#   models folder: default the repository's models/; data root: default TOLVANE_ANPR_HOME, else
#   ~/.tolvane/anpr (the rule the library uses).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
models="${1:-$here/../models}"
root="${2:-${TOLVANE_ANPR_HOME:-}}"
[ -n "$root" ] || root="$HOME/.tolvane/anpr"
manifest="$models/manifest.json"
if [ ! -f "$manifest" ]; then
  echo "install-models: no $manifest; nothing to install" >&2
  exit 0
fi
cache="$root/models/v17"
mkdir -p "$cache"

# name size sha256, one file a line; names are checked to be plain file names.
/usr/bin/python3 - "$manifest" <<'PY' |
import json, re, sys
with open(sys.argv[1], encoding="utf-8") as f:
    manifest = json.load(f)
for name, entry in manifest.items():
    if not re.fullmatch(r"[A-Za-z0-9_.-]+", name) or name.startswith("."):
        sys.exit(f"install-models: refusing file name {name!r}")
    print(name, int(entry["size"]), entry["sha256"])
PY
while read -r name size sha; do
  source_file="$models/$name"
  target="$cache/$name"
  whole() { [ -f "$1" ] && [ "$(stat -c %s "$1")" = "$size" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$sha" ]; }
  if whole "$target"; then
    continue
  fi
  if ! whole "$source_file"; then
    echo "install-models: $source_file is missing or does not match the manifest; skipped" >&2
    continue
  fi
  temp="$(mktemp "$cache/.$name.XXXXXX")"
  trap 'rm -f "$temp"' EXIT
  cp "$source_file" "$temp"
  chmod 0644 "$temp"
  mv -f "$temp" "$target"
  trap - EXIT
  echo "install-models: $name -> $target"
done

# The library checks cached files against the records kept beside them before its built-in manifest;
# record what was placed here, so a cache left by an earlier version cannot shadow these files.
/usr/bin/python3 - "$manifest" "$cache" <<'PY'
import hashlib, json, os, sys, tempfile
manifest_path, cache = sys.argv[1], sys.argv[2]
with open(manifest_path, encoding="utf-8") as f:
    shipped = json.load(f)
records_path = os.path.join(cache, "manifest.json")
try:
    with open(records_path, encoding="utf-8") as f:
        records = json.load(f)
    if not isinstance(records, dict):
        records = {}
except (OSError, ValueError):
    records = {}
for name, entry in shipped.items():
    path = os.path.join(cache, name)
    if not os.path.isfile(path) or os.path.getsize(path) != int(entry["size"]):
        continue
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    if digest.hexdigest() == entry["sha256"]:
        records[name] = {k: entry[k] for k in ("size", "sha256", "gen") if k in entry}
fd, temp = tempfile.mkstemp(dir=cache, prefix=".manifest.json.")
try:
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(records, f, indent=2)
        f.write("\n")
    os.replace(temp, records_path)
except BaseException:
    os.unlink(temp)
    raise
PY
