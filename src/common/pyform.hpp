#pragma once
// Python-compatible text and number forms (str/repr of numbers, round, int(), json.dumps, ISO
// timestamps, truthiness). Users and peers see these texts, so they match Python exactly.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane {

using Json = nlohmann::ordered_json;

// repr(float)/str(float): shortest round-trip digits, "12.0", "1e+16", "1e-05", "nan", "inf", "-0.0".
std::string py_float_repr(double value);

// round(x, n) correctly rounded from the exact binary value (ties to even only on exact halves).
double py_round(double value, int ndigits);
// round(x) -> int (half to even).
std::int64_t py_round_int(double value);

// int(x) for a float: truncates; ValueError for NaN ("cannot convert float NaN to integer"),
// OverflowError text for infinities ("cannot convert float infinity to integer", raised as ValueError kind).
std::int64_t py_int_of_float(double value);
// f"{value:.{decimals}f}": every digit of the integer part, however large the value.
std::string py_format_fixed(double value, int decimals);
// A JSON integer as a signed 64-bit number; one above that range stands at its top, never wrapped.
std::int64_t saturated_int64(const Json& integer);

// int(text) / float(text) as Python parses them (blanks around, sign, "_" between digits, ...).
// ValueError with Python's message on failure: "invalid literal for int() with base 10: 'x'" and
// "could not convert string to float: 'x'".
std::int64_t py_int_of_text(std::string_view text);
// The same parse, with a whole number beyond 64 bits standing at the nearest end of the range
// instead of failing (for values that are clamped anyway).
std::int64_t py_int_of_text_clamped(std::string_view text);
double py_float_of_text(std::string_view text);

struct JsonDumpOptions {
  // Unset: ", " on one line, "," with an indent (Python's default for each).
  std::optional<std::string> item_separator;
  std::string key_separator = ": ";
  bool ensure_ascii = true;
  int indent = -1;  // -1: single line; >= 0: Python's indent=N layout
  bool allow_nan = true;  // NaN/Infinity written as Python does; false: ValueError
  // Text that is not UTF-8 (a file name's bytes) is written with each undecodable byte as a \udcXX
  // escape when ensure_ascii is on; otherwise, and by default, such text is a ValueError.
  bool escape_undecodable_bytes = false;
};
// json.dumps(value, ...) text, key order kept, floats per py_float_repr.
std::string json_dumps(const Json& value, const JsonDumpOptions& options = {});
// The web framework's compact reply form: "," and ":", raw UTF-8, NaN refused (ValueError).
std::string json_compact(const Json& value);
// json.loads: accepts NaN/Infinity/-Infinity, duplicate keys (last wins). ValueError on bad text.
Json json_loads(std::string_view text);
// json.loads of a request's bytes: as json_loads, past a UTF-8 byte-order mark (a file saved by an
// editor that writes one, sent as it is).
Json json_loads_body(std::string_view bytes);

// str(value) of a JSON-like value as Python prints it: None, True, 1.0, 'text', [1, 'b'], {'a': 1.0}.
std::string py_str(const Json& value);

// repr(text) of a Python str: quotes chosen as Python does, escapes for non-printable characters.
std::string py_repr(std::string_view text);

// type(value).__name__ of a JSON-like value ("dict", "list", "str", "int", "float", "bool", "NoneType"),
// for error texts that name the type as Python would.
const char* py_type_name(const Json& value);

// UTF-8 decoding shared by the text forms: the code point at `pos`, advancing past it; for a byte that
// starts no well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short), kInvalidCodePoint,
// advancing one byte.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Python's str.isspace() for one code point.
bool is_python_space(char32_t cp);

// str.strip(): Python's white space (Unicode blanks included) removed at both ends of UTF-8 text.
// Bytes that are not valid UTF-8 count as text and are kept.
std::string py_strip(std::string_view text);

// str.strip(chars): every byte of `chars` removed at both ends.
std::string_view py_strip_chars(std::string_view text, std::string_view chars);
// Python's white space among the ASCII bytes (what str.strip() removes there).
inline constexpr std::string_view kPythonAsciiSpace = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

// str.replace(old, new).
std::string py_replace(std::string text, std::string_view from, std::string_view to);

// Python truthiness of a JSON-like value.
bool truthy(const Json& value);

// datetime.now().isoformat() (local time, no zone; microseconds omitted when zero).
std::string iso_timestamp_local(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
// time.strftime(format) on local time.
std::string format_local_time(const char* format,
                              std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace tolvane
