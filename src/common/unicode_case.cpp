/*
 * Maps text to upper or lower case, either through ICU for all of Unicode or byte by byte for
 * ASCII alone. The Unicode pair differs only in the ICU function handed to a common routine, which
 * cuts the text at malformed bytes and maps the runs between them. One case map, opened on first
 * use, serves every call.
 */
#include "common/unicode_case.hpp"

#include <unicode/ucasemap.h>

#include <memory>

#include "common/errors.hpp"
#include "common/utf8.hpp"

namespace tolvane {

namespace {

using CaseMapFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Shared by every thread: the mapping functions take the map as const.
const UCaseMap* root_case_map() {
  // Initialised once even when several threads arrive together. If opening fails, the throw leaves
  // the static unset and the next call tries again.
  static const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) throw RuntimeError(std::string("case mapping unavailable: ") + u_errorName(status));
    return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(opened, &ucasemap_close);
  }();
  return map.get();
}

void map_run(CaseMapFunction function, std::string_view run, std::string& out) {
  if (run.empty()) return;
  // Room for most growth in the first attempt; the loop handles the rest.
  std::string mapped(run.size() * 3 + 16, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = function(root_case_map(), mapped.data(), static_cast<int32_t>(mapped.size()), run.data(),
                                    static_cast<int32_t>(run.size()), &status);
    // On overflow ICU still reports the full length needed, so the second attempt has enough room.
    // The status is reset on each turn because ICU functions return at once when given a failed
    // one.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      mapped.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) throw RuntimeError(std::string("case mapping failed: ") + u_errorName(status));
    out.append(mapped.data(), static_cast<std::size_t>(length));
    return;
  }
}

// Well-formed runs go through ICU whole (so context such as a final sigma is seen); malformed bytes
// are copied as they are.
std::string mapped(CaseMapFunction function, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = utf8_sequence_at(text, at);
    if (sequence.problem == nullptr) {
      at += sequence.length;
      continue;
    }
    // The pending run must be written before the malformed bytes to keep the order of the text.
    map_run(function, text.substr(run_start, at - run_start), out);
    out.append(text.substr(at, sequence.length));
    at += sequence.length;
    run_start = at;
  }
  map_run(function, text.substr(run_start), out);
  return out;
}

}  // namespace

std::string py_upper(std::string_view text) { return mapped(&ucasemap_utf8ToUpper, text); }

std::string py_lower(std::string_view text) { return mapped(&ucasemap_utf8ToLower, text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes from 0x80 up match neither end of the range, so UTF-8 sequences stay intact.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tolvane
