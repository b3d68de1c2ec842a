// Expected texts below were produced by CPython 3.11 (repr, round, int, float, json.dumps, str).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "common/errors.hpp"
#include "common/pyform.hpp"

namespace tolvane {
namespace {

// Lets the tables hold doubles as text. It goes through C's strtod and not through
// py_float_of_text, so a mistake in that parser cannot hide one in the formatting or rounding
// tests.
double parse_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Python prints the fewest digits that read back as the same double. Plain notation is used from
// 0.0001 up to below 1e+16, with ".0" added to whole numbers; outside that range comes an exponent
// with a sign and at least two digits. So 1000000000000000.0 stays plain, while ten times that is
// 1e+16, and 0.0001 stays plain while a tenth of it is 1e-05.
TEST(PyForm, FloatReprMatchesPython) {
  const char* cases[][2] = {
    {"0.1", "0.1"},
    {"0.30000000000000004", "0.30000000000000004"},
    {"1.0", "1.0"},
    {"12.0", "12.0"},
    {"1000000000000000.0", "1000000000000000.0"},
    {"1e+16", "1e+16"},
    {"1.2345678901234568e+17", "1.2345678901234568e+17"},
    {"1.5e-05", "1.5e-05"},
    {"0.0001", "0.0001"},
    {"0.0001234", "0.0001234"},
    {"-0.0", "-0.0"},
    {"0.0", "0.0"},
    {"5e-324", "5e-324"},
    {"1.7976931348623157e+308", "1.7976931348623157e+308"},
    {"-2.5", "-2.5"},
    {"100.0", "100.0"},
    {"1e+22", "1e+22"},
    {"1e-05", "1e-05"},
    {"123.456", "123.456"},
    {"0.6666666666666666", "0.6666666666666666"},
    {"-1e-07", "-1e-07"},
    {"9999999999999998.0", "9999999999999998.0"},
    {"0.5", "0.5"},
    {"87.5", "87.5"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(py_float_repr(parse_double(input)), expected) << input;
  EXPECT_EQ(py_float_repr(std::numeric_limits<double>::quiet_NaN()), "nan");
  // The sign of a NaN is not shown, unlike the sign of a zero or an infinity.
  EXPECT_EQ(py_float_repr(-std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(py_float_repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(py_float_repr(-std::numeric_limits<double>::infinity()), "-inf");
}

// Only true ties go to the even digit: 0.125 and 0.375 are exact in binary and give 0.12 and 0.38.
// The double for 2.675 lies slightly below that decimal, so it is no tie and gives 2.67; scaling
// by 100 and rounding the product could get this wrong.
TEST(PyForm, RoundIsHalfEvenOnTheExactBinaryValue) {
  struct Case {
    const char* value;
    // A negative count rounds to the left of the point. With -2 the unit is one hundred: 1250 and
    // 1350 are ties and go to the even hundreds 1200 and 1400, 50 goes to 0 and 51 to 100. Extreme
    // counts are valid as well: 400 returns the value unchanged and -400 gives zero.
    int ndigits;
    const char* expected;
  } cases[] = {
    {"0.125", 2, "0.12"},
    {"0.375", 2, "0.38"},
    {"2.675", 2, "2.67"},
    {"2.5", 0, "2.0"},
    {"3.5", 0, "4.0"},
    {"-0.4", 0, "-0.0"},
    {"1234.5", -2, "1200.0"},
    {"1250.0", -2, "1200.0"},
    {"1350.0", -2, "1400.0"},
    {"50.0", -2, "0.0"},
    {"51.0", -2, "100.0"},
    {"-51.0", -2, "-100.0"},
    {"0.1", 5, "0.1"},
    {"1e+300", -299, "1e+300"},
    {"87.456", 1, "87.5"},
    {"96.5", 0, "96.0"},
    {"1.005", 2, "1.0"},
    {"0.5", 400, "0.5"},
    {"123.0", -400, "0.0"},
  };
  // Results are compared as text because == treats -0.0 and 0.0 as equal, and rounding -0.4 must
  // keep the sign.
  for (const auto& c : cases)
    EXPECT_EQ(py_float_repr(py_round(parse_double(c.value), c.ndigits)), c.expected) << c.value << " " << c.ndigits;
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
}

// py_round_int sends ties to the even neighbour, so 0.5 gives 0 while 1.5 and 2.5 both give 2. The
// value 1000000000000000.5 is still exact as a double and is also a tie; adding one half and
// cutting off would give an odd result there.
TEST(PyForm, RoundToIntAndTruncation) {
  struct Case {
    const char* value;
    long long expected;
  } cases[] = {
    {"0.5", 0},
    {"1.5", 2},
    {"2.5", 2},
    {"-0.5", 0},
    {"-1.5", -2},
    {"2.4999", 2},
    {"1000000000000000.5", 1000000000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round_int(parse_double(c.value)), c.expected) << c.value;
  // Truncation goes towards zero, so -2.9 becomes -2 and not -3.
  EXPECT_EQ(py_int_of_float(-2.9), -2);
  EXPECT_EQ(py_int_of_float(2.9), 2);
  // Python's integers have no upper limit, but the result here is a 64-bit integer, so 1e19 is
  // refused along with NaN and infinity. Converting such a double directly would be undefined
  // behaviour in C++, so the range has to be checked before the cast.
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(), 1e19, -1e300};
  for (double value : bad) {
    EXPECT_THROW(py_int_of_float(value), ValueError) << value;
    EXPECT_THROW(py_round_int(value), ValueError) << value;
  }
  try {
    py_int_of_float(std::nan(""));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "cannot convert float NaN to integer");
  }
}

// One row of the parsing tables: ok decides whether value, the result written as text, or error,
// the exact message, is compared. The other one is left empty.
struct TextCase {
  const char* text;
  bool ok;
  const char* value;
  const char* error;
};

// An underscore is valid only singly and between digits. Unicode blanks around the number are
// skipped, and decimal digits of other scripts count, so the two Arabic-Indic digits read as 34,
// but a superscript two does not. U+001C in front of the number is refused here, although py_strip
// removes that character.
TEST(PyForm, IntOfTextAsPythonParsesIt) {
  // Messages quote the text as Python's repr does: a control character appears as an escape, and a
  // text with an apostrophe is put in double quotes. The long run of x is cut within its quoted
  // form, so that message has no closing quote.
  const TextCase cases[] = {
    {"12", true, "12", ""},
    {" 12 ", true, "12", ""},
    {"+7", true, "7", ""},
    {"-0", true, "0", ""},
    {"8_000", true, "8000", ""},
    {"1__0", false, "", "invalid literal for int() with base 10: '1__0'"},
    {"_1", false, "", "invalid literal for int() with base 10: '_1'"},
    {"1_", false, "", "invalid literal for int() with base 10: '1_'"},
    {"", false, "", "invalid literal for int() with base 10: ''"},
    {"  ", false, "", "invalid literal for int() with base 10: '  '"},
    {"1.5", false, "", "invalid literal for int() with base 10: '1.5'"},
    {"0x10", false, "", "invalid literal for int() with base 10: '0x10'"},
    {"\xd9""\xa3""\xd9""\xa4""", true, "34", ""},
    {"\xc2""\xa0"" 42\xe3""\x80""\x80""", true, "42", ""},
    {"12a", false, "", "invalid literal for int() with base 10: '12a'"},
    {"007", true, "7", ""},
    {"9223372036854775807", true, "9223372036854775807", ""},
    {"-9223372036854775808", true, "-9223372036854775808", ""},
    {"\xc2""\xb2""", false, "", "invalid literal for int() with base 10: '\xc2""\xb2""'"},
    {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false, "", "invalid literal for int() with base 10: 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    {"it's", false, "", "invalid literal for int() with base 10: \"it's\""},
    {"\x1c" "12", false, "", "invalid literal for int() with base 10: '\\x1c12'"},
    {"12\xc2\x85", true, "12", ""},
    {" \v12\f", true, "12", ""},
    {"\xe2\x80\x83-3", true, "-3", ""},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(std::to_string(py_int_of_text(c.text)), c.value) << c.text;
      continue;
    }
    try {
      py_int_of_text(c.text);
      // Reached only when nothing was thrown. ADD_FAILURE lets the loop go on, so one wrong row
      // does not hide the others.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  // One more than the largest 64-bit value. Python would accept it; here it is an error and must
  // not wrap around or be clamped.
  EXPECT_THROW(py_int_of_text("9223372036854775808"), ValueError);
}

// Python's grammar is narrower than strtod's: the hexadecimal "0x1p3" is refused, and "infinit" is
// not accepted for its leading "inf". A number that is too large is no error, so "1e400" gives
// inf. In the last row the text holds both kinds of quotes, so the message uses single quotes and
// escapes the one inside.
TEST(PyForm, FloatOfTextAsPythonParsesIt) {
  const TextCase cases[] = {
    {"1.5", true, "1.5", ""},
    {" -2.25 ", true, "-2.25", ""},
    {"nan", true, "nan", ""},
    {"-inf", true, "-inf", ""},
    {"Infinity", true, "inf", ""},
    {"1e-5", true, "1e-05", ""},
    {"1E+5", true, "100000.0", ""},
    {".5", true, "0.5", ""},
    {"5.", true, "5.0", ""},
    {"1_000.5", true, "1000.5", ""},
    {"1__0", false, "", "could not convert string to float: '1__0'"},
    {"", false, "", "could not convert string to float: ''"},
    {"e5", false, "", "could not convert string to float: 'e5'"},
    {"1e", false, "", "could not convert string to float: '1e'"},
    {"0x1p3", false, "", "could not convert string to float: '0x1p3'"},
    {"\xd9""\xa1"".\xd9""\xa5""", true, "1.5", ""},
    {"1e400", true, "inf", ""},
    {"infinit", false, "", "could not convert string to float: 'infinit'"},
    {"+.5e-2", true, "0.005", ""},
    {"abc\"'", false, "", "could not convert string to float: 'abc\"\\''"},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      // Comparing the repr text also makes the nan row work, since a NaN never equals itself.
      EXPECT_EQ(py_float_repr(py_float_of_text(c.text)), c.value) << c.text;
      continue;
    }
    try {
      py_float_of_text(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

// Turns the option names in the table below into settings. A name not listed here, such as "def",
// leaves the defaults in place.
JsonDumpOptions named_options(const std::string& name) {
  JsonDumpOptions options;
  if (name == "compact") {
    options.item_separator = ",";
    options.key_separator = ":";
  } else if (name == "noascii") {
    options.ensure_ascii = false;
  } else if (name == "indent2") {
    options.indent = 2;
  } else if (name == "indent0") {
    // An indent of 0 is not the same as no indent: items still go on lines of their own, only
    // without leading spaces.
    options.indent = 0;
  } else if (name == "indent2noascii") {
    options.indent = 2;
    options.ensure_ascii = false;
  }
  return options;
}

// Each row holds the source JSON, the name of an option set and the text Python writes for it.
// Empty arrays and objects stay on one line even with an indent, object keys keep the order of the
// source, and 18446744073709551615, the largest unsigned 64-bit value, must come through without
// turning negative or into a float.
TEST(PyForm, JsonDumpsMatchesPythonText) {
  const char* cases[][3] = {
    {"{\"a\": 1, \"b\": [1.0, 2.5, \"x\\u00e9\\ud83d\\ude00\", null, true, false], \"c\": {}, \"d\": [], \"e\": {\"f\": [{\"g\": 1e16}]}}", "def", "{\"a\": 1, \"b\": [1.0, 2.5, \"x\\u00e9\\ud83d\\ude00\", null, true, false], \"c\": {}, \"d\": [], \"e\": {\"f\": [{\"g\": 1e+16}]}}"},
    {"{\"a\": 1, \"b\": [1.0, 2.5, \"x\\u00e9\\ud83d\\ude00\", null, true, false], \"c\": {}, \"d\": [], \"e\": {\"f\": [{\"g\": 1e16}]}}", "compact", "{\"a\":1,\"b\":[1.0,2.5,\"x\\u00e9\\ud83d\\ude00\",null,true,false],\"c\":{},\"d\":[],\"e\":{\"f\":[{\"g\":1e+16}]}}"},
    {"{\"a\": 1, \"b\": [1.0, 2.5, \"x\\u00e9\\ud83d\\ude00\", null, true, false], \"c\": {}, \"d\": [], \"e\": {\"f\": [{\"g\": 1e16}]}}", "noascii", "{\"a\": 1, \"b\": [1.0, 2.5, \"x\xc3""\xa9""\xf0""\x9f""\x98""\x80""\", null, true, false], \"c\": {}, \"d\": [], \"e\": {\"f\": [{\"g\": 1e+16}]}}"},
    {"{\"a\": 1, \"b\": [1.0, 2.5, \"x\\u00e9\\ud83d\\ude00\", null, true, false], \"c\": {}, \"d\": [], \"e\": {\"f\": [{\"g\": 1e16}]}}", "indent2", "{\x0a""  \"a\": 1,\x0a""  \"b\": [\x0a""    1.0,\x0a""    2.5,\x0a""    \"x\\u00e9\\ud83d\\ude00\",\x0a""    null,\x0a""    true,\x0a""    false\x0a""  ],\x0a""  \"c\": {},\x0a""  \"d\": [],\x0a""  \"e\": {\x0a""    \"f\": [\x0a""      {\x0a""        \"g\": 1e+16\x0a""      }\x0a""    ]\x0a""  }\x0a""}"},
    {"{\"a\": 1, \"b\": [1.0, 2.5, \"x\\u00e9\\ud83d\\ude00\", null, true, false], \"c\": {}, \"d\": [], \"e\": {\"f\": [{\"g\": 1e16}]}}", "indent0", "{\x0a""\"a\": 1,\x0a""\"b\": [\x0a""1.0,\x0a""2.5,\x0a""\"x\\u00e9\\ud83d\\ude00\",\x0a""null,\x0a""true,\x0a""false\x0a""],\x0a""\"c\": {},\x0a""\"d\": [],\x0a""\"e\": {\x0a""\"f\": [\x0a""{\x0a""\"g\": 1e+16\x0a""}\x0a""]\x0a""}\x0a""}"},
    {"{\"a\": 1, \"b\": [1.0, 2.5, \"x\\u00e9\\ud83d\\ude00\", null, true, false], \"c\": {}, \"d\": [], \"e\": {\"f\": [{\"g\": 1e16}]}}", "indent2noascii", "{\x0a""  \"a\": 1,\x0a""  \"b\": [\x0a""    1.0,\x0a""    2.5,\x0a""    \"x\xc3""\xa9""\xf0""\x9f""\x98""\x80""\",\x0a""    null,\x0a""    true,\x0a""    false\x0a""  ],\x0a""  \"c\": {},\x0a""  \"d\": [],\x0a""  \"e\": {\x0a""    \"f\": [\x0a""      {\x0a""        \"g\": 1e+16\x0a""      }\x0a""    ]\x0a""  }\x0a""}"},
    {"\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\"", "def", "\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\""},
    {"\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\"", "compact", "\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\""},
    {"\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\"", "noascii", "\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\x7f"" ctl\\u0001 nbsp\xc2""\xa0""\""},
    {"\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\"", "indent2", "\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\""},
    {"\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\"", "indent0", "\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\""},
    {"\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\\u007f ctl\\u0001 nbsp\\u00a0\"", "indent2noascii", "\"tab\\t nl\\n cr\\r bs\\b ff\\f q\\\" bsl\\\\ slash/ del\x7f"" ctl\\u0001 nbsp\xc2""\xa0""\""},
    {"[-0.0, 1e-07, 18446744073709551615, -5]", "def", "[-0.0, 1e-07, 18446744073709551615, -5]"},
    {"[-0.0, 1e-07, 18446744073709551615, -5]", "compact", "[-0.0,1e-07,18446744073709551615,-5]"},
    {"[-0.0, 1e-07, 18446744073709551615, -5]", "noascii", "[-0.0, 1e-07, 18446744073709551615, -5]"},
    {"[-0.0, 1e-07, 18446744073709551615, -5]", "indent2", "[\x0a""  -0.0,\x0a""  1e-07,\x0a""  18446744073709551615,\x0a""  -5\x0a""]"},
    {"[-0.0, 1e-07, 18446744073709551615, -5]", "indent0", "[\x0a""-0.0,\x0a""1e-07,\x0a""18446744073709551615,\x0a""-5\x0a""]"},
    {"[-0.0, 1e-07, 18446744073709551615, -5]", "indent2noascii", "[\x0a""  -0.0,\x0a""  1e-07,\x0a""  18446744073709551615,\x0a""  -5\x0a""]"},
    {"[]", "def", "[]"},
    {"[]", "compact", "[]"},
    {"[]", "noascii", "[]"},
    {"[]", "indent2", "[]"},
    {"[]", "indent0", "[]"},
    {"[]", "indent2noascii", "[]"},
    {"{}", "def", "{}"},
    {"{}", "compact", "{}"},
    {"{}", "noascii", "{}"},
    {"{}", "indent2", "{}"},
    {"{}", "indent0", "{}"},
    {"{}", "indent2noascii", "{}"},
    {"[[], {}, [[]]]", "def", "[[], {}, [[]]]"},
    {"[[], {}, [[]]]", "compact", "[[],{},[[]]]"},
    {"[[], {}, [[]]]", "noascii", "[[], {}, [[]]]"},
    {"[[], {}, [[]]]", "indent2", "[\x0a""  [],\x0a""  {},\x0a""  [\x0a""    []\x0a""  ]\x0a""]"},
    {"[[], {}, [[]]]", "indent0", "[\x0a""[],\x0a""{},\x0a""[\x0a""[]\x0a""]\x0a""]"},
    {"[[], {}, [[]]]", "indent2noascii", "[\x0a""  [],\x0a""  {},\x0a""  [\x0a""    []\x0a""  ]\x0a""]"},
  };
  for (const auto& [source, options, expected] : cases)
    EXPECT_EQ(json_dumps(json_loads(source), named_options(options)), expected) << source << " / " << options;
}

// By default json_dumps writes NaN and the infinities as Python does, although standard JSON has
// no such words. With allow_nan off they are an error, and json_compact refuses them without being
// asked.
TEST(PyForm, JsonNonFiniteFloats) {
  const Json value = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(json_dumps(value), "[NaN, Infinity, -Infinity]");
  JsonDumpOptions strict;
  strict.allow_nan = false;
  EXPECT_THROW(json_dumps(value, strict), ValueError);
  EXPECT_THROW(json_compact(value), ValueError);
  // json_compact leaves out the spaces and writes non-ASCII letters as UTF-8, and 2.0 keeps its
  // ".0" so that it reads back as a float.
  EXPECT_EQ(json_compact(json_loads(R"({"a": [1, 2.0, "\u00e9"]})")), "{\"a\":[1,2.0,\"\xc3\xa9\"]}");
  // The lone byte 0xFF is not valid UTF-8, so there is no character to write and the call must
  // throw.
  EXPECT_THROW(json_dumps(Json(std::string("\xff"))), ValueError);
}

// The later "b" replaces the first one's value but keeps its place, so "b" is still written first,
// now as 2. An integer too large for 64 bits becomes a float, where Python would keep the digits.
// The escaped slash comes out as a plain one.
TEST(PyForm, JsonLoadsAsPythonReadsIt) {
  const Json value = json_loads(R"( {"b": NaN, "a": -Infinity, "b": 2, "big": 18446744073709551615,
                                     "huge": 123456789012345678901234, "f": 1E2, "s": "\ud83d\ude00\/"} )");
  EXPECT_EQ(json_dumps(value), R"({"b": 2, "a": -Infinity, "big": 18446744073709551615, "huge": 1.2345678901234569e+23, "f": 100.0, "s": "\ud83d\ude00/"})");
  // Integers and floats stay distinct: 2 remains an integer, while 1E2 is a float because it has
  // an exponent, even though its value is whole.
  EXPECT_TRUE(value["b"].is_number_integer());
  EXPECT_TRUE(value["f"].is_number_float());
  EXPECT_TRUE(std::isnan(json_loads("NaN").get<double>()));

  // Python's JSONDecodeError texts (a ValueError).
  const char* errors[][2] = {
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\x01\"", "Invalid control character at: line 1 column 2 (char 1)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"[\n\"\xc3\xa9\", nul]", "Expecting value: line 2 column 6 (char 7)"},
      {"[-Infinityx]", "Expecting ',' delimiter: line 1 column 11 (char 10)"},
  };
  for (const auto& [text, expected] : errors) {
    try {
      json_loads(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), expected);
    }
  }
  // 100000 open brackets must end in an error the caller can catch; a parser that recursed once
  // per level without a limit could run out of stack and end the process.
  EXPECT_THROW(json_loads(std::string(100000, '[')), ValueError);
}

// A string on its own is returned bare, but inside a list or dict it is shown by its repr, with
// quotes and escapes. There the accented letter stays as it is while the no-break space becomes
// \xa0, because Python escapes characters that are not printable.
TEST(PyForm, StrOfValuesAndTruthiness) {
  const char* cases[][2] = {
    {"null", "None"},
    {"true", "True"},
    {"[1, \"b\", 1.0, null, \"it's\", \"\\n\", {\"a\": [false]}]", "[1, 'b', 1.0, None, \"it's\", '\\n', {'a': [False]}]"},
    {"{\"a\": 1.0, \"k\\\"q\": \"\\u00e9\\u00a0\"}", "{'a': 1.0, 'k\"q': '\xc3""\xa9""\\xa0'}"},
    {"\"plain\"", "plain"},
    {"12", "12"},
    {"1e16", "1e+16"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(py_str(json_loads(source)), expected) << source;

  const char* falsy[] = {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"};
  for (const char* source : falsy) EXPECT_FALSE(truthy(json_loads(source))) << source;
  // Containers and strings are judged by being empty or not, whatever they hold, so "0" and [0]
  // are true. NaN is true as well because it is not equal to zero.
  const char* truthy_values[] = {"true", "1", "-1", "0.5", "NaN", "\"0\"", "[0]", "{\"a\": null}"};
  for (const char* source : truthy_values) EXPECT_TRUE(truthy(json_loads(source))) << source;
}

TEST(PyForm, StripAndTypeNamesAsPython) {
  // Python's str.strip() removes Unicode blanks (NBSP, ideographic space, U+2028 ...) but not ZWSP.
  const char* cases[][2] = {
    {"  ab c \t\n", "ab c"},
    {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\x1c", "x"},
    {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
    {" \xff x \xff ", "\xff x \xff"},
    {" \t ", ""},
    {"", ""},
  };
  // A byte that is not valid UTF-8 counts as no blank: stripping stops at it and keeps it, along
  // with the spaces further in.
  for (const auto& [text, expected] : cases) EXPECT_EQ(py_strip(text), expected) << text;

  // Python's own type names are expected: true is a bool and not an int, and 3 and 3.0 differ by
  // how the number was written.
  const char* names[][2] = {{"null", "NoneType"}, {"true", "bool"}, {"3", "int"}, {"3.0", "float"},
                            {"\"a\"", "str"}, {"[]", "list"}, {"{}", "dict"}};
  for (const auto& [source, expected] : names) EXPECT_STREQ(py_type_name(json_loads(source)), expected) << source;
}

TEST(PyForm, LocalTimestamps) {
  // Test runs fix TZ=UTC; 2024-02-29 13:05:09 UTC.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1709211909));
  // The fraction is left out when it is zero and otherwise always has six digits, so 42
  // microseconds become .000042.
  EXPECT_EQ(iso_timestamp_local(base), "2024-02-29T13:05:09");
  EXPECT_EQ(iso_timestamp_local(base + std::chrono::microseconds(42)), "2024-02-29T13:05:09.000042");
  EXPECT_EQ(format_local_time("%Y%m%d_%H%M%S", base), "20240229_130509");
  // An empty format is a case of its own because C's strftime returns 0 both for an empty result
  // and for a buffer that is too small.
  EXPECT_EQ(format_local_time("", base), "");
}

}  // namespace
}  // namespace tolvane
