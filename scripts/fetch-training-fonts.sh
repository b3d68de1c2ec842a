#!/usr/bin/env bash
# Brings condensed sans typefaces for rendering synthetic training plates from the npm registry
# (@fontsource packages, SIL OFL 1.1) into a cache outside the repository, each package checked by
# SHA-256. Idempotent. Prints the font folder on stdout: <cache>/fonts/<family>/ holds the Latin
# 500-700 weights (.woff, which FreeType and Pillow read) and the package's LICENSE.
# Only the training renderer uses them; nothing shipped contains them.
set -euo pipefail

PACKAGES=(
  "@fontsource/barlow-condensed@5.3.0 759fcdd25df64b4ef41653808d849cdb9ba0a520999032ceb137ce035a17e2ea"
  "@fontsource/roboto-condensed@5.3.0 03b2f8c75e4a4af7ae6180d0f3e9171a6dcbbcd5b1a02c48f5bcbd043a7a9868"
  "@fontsource/oswald@5.3.0 27bf46420288bb65bd186638cde54686aa8f9d5dc975b1d597dfe81a7dd472cb"
  "@fontsource/saira-condensed@5.3.0 0c7d9f849443ea181a61f20c5c32e95a428afbd94a811969245c8aa9a8695de6"
  "@fontsource/archivo-narrow@5.3.0 7adbb6ba7514b065ae523907c88b1ab37dc69c002bf3602ab3c8b31d66be8c33"
  "@fontsource/pt-sans-narrow@5.3.0 d22479707c849f8dfca08967bbdd2fecfdbae304ee5cc2171933a21ae81989f9"
)

# shellcheck source=scripts/npm-pack-checked.sh
. "$(dirname "${BASH_SOURCE[0]}")/npm-pack-checked.sh"

cache="${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-anpr}"
fonts="$cache/fonts"
packs="$cache/npm-packs"
mkdir -p "$fonts" "$packs"

for entry in "${PACKAGES[@]}"; do
  read -r pkg sum <<<"$entry"
  family=$(echo "$pkg" | sed 's|^@fontsource/||; s|@.*$||')
  if [ -f "$fonts/$family/.complete" ]; then continue; fi
  file=$(npm_pack_checked "$pkg" "$sum" "$packs")
  tmp=$(mktemp -d "$fonts/.$family.XXXXXX")
  tar xzf "$file" --no-same-owner -C "$tmp" --wildcards 'package/LICENSE' 'package/files/*-latin-[567]00-normal.woff'
  mkdir -p "$tmp/out"
  mv "$tmp"/package/files/*.woff "$tmp/package/LICENSE" "$tmp/out/"
  echo "$pkg sha256 $sum" >"$tmp/out/SOURCE"
  touch "$tmp/out/.complete"
  rm -rf "${fonts:?}/$family"
  mv "$tmp/out" "$fonts/$family"
  rm -rf "$tmp"
done
echo "$fonts"
