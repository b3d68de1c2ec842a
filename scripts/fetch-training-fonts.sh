#!/usr/bin/env bash
# Brings condensed sans typefaces for rendering synthetic training plates from the npm registry
# (@fontsource packages, SIL OFL 1.1) into a cache outside the repository, each package checked by
# SHA-256. Idempotent. Prints the font folder on stdout: <cache>/fonts/<family>/ holds the Latin
# 400-700 weights (.woff, which FreeType and Pillow read) and the package's LICENSE.
# Only the training renderer uses them; nothing shipped contains them.
set -euo pipefail

PACKAGES=(
  "@fontsource/barlow-condensed@5.3.0 759fcdd25df64b4ef41653808d849cdb9ba0a520999032ceb137ce035a17e2ea"
  "@fontsource/roboto-condensed@5.3.0 03b2f8c75e4a4af7ae6180d0f3e9171a6dcbbcd5b1a02c48f5bcbd043a7a9868"
  "@fontsource/oswald@5.3.0 27bf46420288bb65bd186638cde54686aa8f9d5dc975b1d597dfe81a7dd472cb"
  "@fontsource/saira-condensed@5.3.0 0c7d9f849443ea181a61f20c5c32e95a428afbd94a811969245c8aa9a8695de6"
  "@fontsource/archivo-narrow@5.3.0 7adbb6ba7514b065ae523907c88b1ab37dc69c002bf3602ab3c8b31d66be8c33"
  "@fontsource/pt-sans-narrow@5.3.0 d22479707c849f8dfca08967bbdd2fecfdbae304ee5cc2171933a21ae81989f9"
  "@fontsource/antonio@5.3.0 a4bcfad9e90770faf0d4d2680361504033bb659e257375224449af9f8d5a0c6d"
  "@fontsource/big-shoulders-display@5.3.0 2b1193236ad6a1e801780541347a6d1b46bd11e866098edf492a87fdccc8849c"
  "@fontsource/saira-extra-condensed@5.3.0 b24e2ae4e253e0ad8b9ba7bc63cbcbfa16d65437438934f3a6604dbbc172c2ef"
  "@fontsource/sofia-sans-extra-condensed@5.3.0 1aaf733c76bd8ab28faabf526024aff10575b41108b0d7ca6a9c53d03143c91b"
  "@fontsource/fjalla-one@5.3.0 b550bf929a4e2479cdc1aea606748b301d4b67c07cd62ff5c77b7d6086c8ec7d"
  "@fontsource/pathway-gothic-one@5.3.0 69b9152c0d69088c936f154ff32fe76d919a500d961c0ca061158da65caf51e4"
  "@fontsource/asap-condensed@5.3.0 aa814cc3f1ba6b98fb32911a9d12b9e2d1129cf03ae2178931c9cf60eafdf88f"
  "@fontsource/encode-sans-condensed@5.3.0 e0c22b56f95a946fd491bd6a626ba97a7a3cbdddf8a5e9417082492d86789e0b"
  "@fontsource/fira-sans-condensed@5.3.0 c4246d51585c22e69c9fd0480fb68fa542ed86fcf0dff55b807162d656f4505b"
  "@fontsource/ibm-plex-sans-condensed@5.3.0 5e3bb031654559d320c2b0a49fb5230d2559b55e8840805c7b70beaaa12da7b4"
  "@fontsource/rajdhani@5.3.0 67d0bab8711edbefcb4a3f96f3ed7cd911c92063ab44b3b58317bed531f62154"
  "@fontsource/sofia-sans-condensed@5.3.0 f0e8618f6b051a05812d8108c71781d5591bb0cdb92b5e765a12aafb19608175"
  "@fontsource/teko@5.3.0 ed90afc402c7939762eaf2a10cda3418187faecfef021f59fc8ea3eee94bc7ea"
  "@fontsource/francois-one@5.3.0 90ec252a89b2c420eea8314be57de4db93f0da7f51aaa3a764e477bc0c3db95c"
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
  tar xzf "$file" --no-same-owner -C "$tmp" --wildcards 'package/LICENSE' 'package/files/*-latin-[4567]00-normal.woff'
  mkdir -p "$tmp/out"
  mv "$tmp"/package/files/*.woff "$tmp/package/LICENSE" "$tmp/out/"
  echo "$pkg sha256 $sum" >"$tmp/out/SOURCE"
  touch "$tmp/out/.complete"
  rm -rf "${fonts:?}/$family"
  mv "$tmp/out" "$fonts/$family"
  rm -rf "$tmp"
done
echo "$fonts"
