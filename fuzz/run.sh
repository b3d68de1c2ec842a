#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time.
# Usage: fuzz/run.sh [seconds per target, default 60] [build dir, default build]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="$(cd "$root" && mkdir -p "${2:-build}/fuzz" && cd "${2:-build}/fuzz" && pwd)"
command -v clang++ >/dev/null || { echo "clang++ is needed for the fuzz targets" >&2; exit 1; }

sources=(src/server/http/multipart.cpp src/server/http/params.cpp src/server/http/request.cpp
         src/common/pyform.cpp src/common/errors.cpp)
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src")
for target in fuzz_multipart fuzz_json_body; do
  echo "building $target"
  (cd "$root" && clang++ "${flags[@]}" "fuzz/$target.cpp" "${sources[@]}" -o "$out/$target")
  corpus="$out/corpus_$target"
  mkdir -p "$corpus"
  cp -n "$root"/fuzz/seeds/"$target"/* "$corpus"/ 2>/dev/null || true
  echo "running $target for ${seconds}s"
  (cd "$out" && "./$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=1 "$corpus" 2>&1 |
    grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added|==.*ERROR|SUMMARY)" || true)
  # libFuzzer leaves crash-* files when it finds a fault.
  found="$(find "$out" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \))"
  if [ -n "$found" ]; then
    echo "$target found a fault: $found" >&2
    exit 1
  fi
done
echo "fuzzing finished without faults"
