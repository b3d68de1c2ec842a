#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a bounded time.
# Usage: fuzz/run.sh [seconds per target, default 60] [build dir, default build] [target ...]
# Without targets, all of them run one after the other. A fault found fails the run and leaves the
# input that shows it in <build>/fuzz/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="$(cd "$root" && mkdir -p "${2:-build}" && cd "${2:-build}" && pwd)"
shift $(($# < 2 ? $# : 2))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_multipart fuzz_json_body fuzz_yaml_load fuzz_image_decode)
out="$build/fuzz"
mkdir -p "$out/obj"
command -v clang++ >/dev/null || { echo "clang++ is needed for the fuzz targets" >&2; exit 1; }
compiler=(clang++)
command -v ccache >/dev/null && compiler=(ccache clang++)

flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" -I"$build/generated" -I/usr/include/opencv4)
libs=(-Wl,--as-needed -lyaml-cpp -lopencv_imgcodecs -lopencv_imgproc -lopencv_core -ljpeg -lpng -lwebpdemux -lwebp -lcurl -lssl -lcrypto -licuuc)

# The code under test, built once into one archive (the targets run in parallel as separate tests,
# so the build takes a lock). A shared helper that does not compile here is left out; the link
# then says whether a target needed it.
(
  flock 9
  objects=()
  for source in "$root"/src/common/*.cpp "$root"/src/codecs/*.cpp "$root"/src/server/http/{multipart,params,request}.cpp; do
    name="$(basename "$(dirname "$source")")_$(basename "$source" .cpp).o"
    case "$name" in common_onnx_runtime.o) continue ;; esac
    if (cd "$root" && "${compiler[@]}" "${flags[@]}" -c "$source" -o "$out/obj/$name") 2>"$out/obj/$name.log"; then
      objects+=("$out/obj/$name")
    else
      echo "note: $(basename "$source") left out of the fuzz build (see $out/obj/$name.log)" >&2
    fi
  done
  # Replaced by a rename, so a target linking at this moment reads the old archive or the new one,
  # never one half written.
  rm -f "$out/libfuzzed.a.tmp"
  ar rcs "$out/libfuzzed.a.tmp" "${objects[@]}"
  mv -f "$out/libfuzzed.a.tmp" "$out/libfuzzed.a"
) 9>"$out/.lock"

status=0
for target in "${targets[@]}"; do
  dir="$out/$target"
  mkdir -p "$dir/corpus"
  echo "building $target"
  # The image codecs module's functions are linked in and exported, so the library code finds them in
  # the program instead of loading the module.
  (cd "$root" && "${compiler[@]}" "${flags[@]}" -fsanitize=fuzzer -rdynamic "fuzz/$target.cpp" \
    "$out/obj/codecs_opencv_codecs.o" "$out/libfuzzed.a" "${libs[@]}" -o "$dir/$target")
  cp -n "$root"/fuzz/seeds/"$target"/* "$dir/corpus"/ 2>/dev/null || true
  echo "running $target for ${seconds}s"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*
  (cd "$dir" && "./$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 -print_final_stats=1 corpus 2>&1 |
    grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added|==.*ERROR|SUMMARY)" || true)
  # libFuzzer leaves crash-* (and leak-*, timeout-*, oom-*) files when it finds a fault.
  found="$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \))"
  if [ -n "$found" ]; then
    echo "$target found a fault: $found" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "fuzzing finished without faults"
exit "$status"
