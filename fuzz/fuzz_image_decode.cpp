// libFuzzer target: image decoding of uploaded bytes (format sniffing, the size guard, the decoders).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.hpp"
#include "common/image_io.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Large enough for every format's paths, small enough that a decoder's allocation stays far below
  // the fuzzer's memory limit.
  tolvane::set_max_image_pixels(std::uint64_t{4} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    cv::Mat image = tolvane::decode_image_bgr(input);
    if (image.empty() || image.channels() != 3 || image.depth() != CV_8U) __builtin_trap();
  } catch (const tolvane::Error&) {
  }
  return 0;
}
