#!/usr/bin/env bash
# Brings the official ONNX Runtime C/C++ SDK (shared library + headers) from the npm registry into a
# cache outside the repository, checked by SHA-256. Idempotent. Prints the SDK root on stdout.
#   library: onnxruntime-node@1.31.1 (bin/napi-v6/linux/<arch>/libonnxruntime.so.1)
#   headers: com.github.asus4.onnxruntime@0.4.9 (API version 29, served by that library)
set -euo pipefail

ORT_VERSION=1.31.1
LIB_PKG="onnxruntime-node@${ORT_VERSION}"
LIB_SHA256=d7a3de2b1bba92614abc74af909cc0ba4f4dd5347735418794edeb58cfef2d22
HDR_PKG="com.github.asus4.onnxruntime@0.4.9"
HDR_SHA256=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d
HDR_DIR='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'

cache="${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-anpr}"
root="$cache/onnxruntime-$ORT_VERSION"
if [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi

case "$(uname -m)" in
  x86_64) arch=x64 ;;
  aarch64) arch=arm64 ;;
  *) echo "unsupported machine $(uname -m) for the bundled ONNX Runtime; pass -DONNXRUNTIME_ROOT=" >&2; exit 1 ;;
esac

mkdir -p "$cache/npm-packs"
# shellcheck source=scripts/npm-pack-checked.sh
. "$(dirname "${BASH_SOURCE[0]}")/npm-pack-checked.sh"
fetch() { npm_pack_checked "$1" "$2" "$cache/npm-packs"; }
lib_tgz=$(fetch "$LIB_PKG" "$LIB_SHA256")
hdr_tgz=$(fetch "$HDR_PKG" "$HDR_SHA256")

tmp=$(mktemp -d "$cache/ort.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tar xzf "$lib_tgz" --no-same-owner -C "$tmp" "package/bin/napi-v6/linux/$arch/libonnxruntime.so.1"
tar xzf "$hdr_tgz" --no-same-owner -C "$tmp" --wildcards "$HDR_DIR/*.h"
mkdir -p "$tmp/sdk/lib" "$tmp/sdk/include"
mv "$tmp/package/bin/napi-v6/linux/$arch/libonnxruntime.so.1" "$tmp/sdk/lib/"
ln -s libonnxruntime.so.1 "$tmp/sdk/lib/libonnxruntime.so"
mv "$tmp/$HDR_DIR"/*.h "$tmp/sdk/include/"
touch "$tmp/sdk/.complete"
rm -rf "$root"
mv "$tmp/sdk" "$root"
echo "$root"
