// libFuzzer target: the configuration file's YAML reader, and the writer on what it read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "common/yaml_compat.hpp"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The configuration loader refuses a file that is not UTF-8 before it parses anything.
  for (std::size_t at = 0; at < input.size();) {
    if (next_code_point(input, at) == kInvalidCodePoint) return 0;
  }
  Json value;
  try {
    value = yaml::load(input);
  } catch (const Error&) {
    return 0;
  }
  // What the writer makes of a tree must read back as the same tree (compared as JSON text).
  std::string text;
  try {
    text = yaml::dump(value);
  } catch (const Error&) {
    return 0;  // a tree the writer refuses (for instance a text that is not UTF-8)
  }
  if (json_dumps(yaml::load(text)) != json_dumps(value)) __builtin_trap();
  return 0;
}
