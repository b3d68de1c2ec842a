// The command table parsed as Python's argparse parses it: a table of command lines and the record
// (or the usage error) each must give.
#include <gtest/gtest.h>

#include "cli/command_table.hpp"
#include "cli/entry.hpp"

namespace tolvane::cli {
namespace {

// One row of a table. The arguments come without the program name, as the parser takes them.
struct Case {
  std::vector<std::string> args;
  const char* expected;  // the fields to check, as JSON; or the error line of standard error
};

// Builds a new parser for each call, so nothing one case sets can leak into the next.
ArgRecord parse(const std::vector<std::string>& args) {
  auto parser = build_command_table();
  return parser->parse(args);
}

// Returns the last line of the error text, which leaves out the usage lines before it. A command
// line that parses gives "(parsed)", so an unexpected success shows as a plain mismatch in the
// caller.
std::string parse_error(const std::vector<std::string>& args) {
  try {
    parse(args);
  } catch (const ParserExit& exit) {
    EXPECT_EQ(exit.status, 2);
    // The search starts before the final newline. For "usage\nerr\n", 10 characters long, it
    // starts at 8 and finds 5, and substr(6, 3) is "err". With a single line rfind gives npos,
    // last + 1 wraps to 0 and the length becomes size - 1, which is the whole line.
    auto last = exit.err.rfind('\n', exit.err.size() - 2);
    return exit.err.substr(last + 1, exit.err.size() - last - 2);
  }
  return "(parsed)";
}

// A row names just the fields it is about; further fields in the record are not compared.
TEST(CommandTable, RecordsMatchArgparse) {
  // Several rows pin down finer points of argparse. A prefix such as --detector-m works when a
  // single option fits it. " 1_0 " is 10.0, since Python's float() ignores outer blanks and
  // accepts underscores. "-0.5" and "-2" count as values and not as options, while "-x" needs the
  // form --region=-x. "-fn5" is -f followed by -n 5. When an option is repeated, the last value
  // wins. --workers fills the field threads.
  const Case cases[] = {
      {{}, R"({"command": null})"},
      {{"version"}, R"({"command": "version"})"},
      {{"gpu-setup"}, R"({"command": "gpu-setup", "gpu_target": "cuda"})"},
      {{"gpu-setup", "directml"}, R"({"gpu_target": "directml"})"},
      {{"read", "a.jpg"},
       R"({"command": "read", "input": ["a.jpg"], "detector_model": "640p_fp32", "ocr_model": "fp32",
           "region": "univ", "detector_version": "v17", "ocr_version": "v17", "backend": "cpu",
           "confidence": 0.5, "output": null, "json": null})"},
      {{"read", "a.jpg", "b.jpg", "--conf", "0.7", "--json=o.json"},
       R"({"input": ["a.jpg", "b.jpg"], "confidence": 0.7, "json": "o.json"})"},
      {{"read", "--json", "o.json", "a.jpg", "b.jpg"}, R"({"input": ["a.jpg", "b.jpg"], "json": "o.json"})"},
      {{"read", "--detector-m", "320p_fp32", "a.jpg"}, R"({"detector_model": "320p_fp32"})"},
      {{"read", "--confidence", "-0.5", "a.jpg"}, R"({"confidence": -0.5})"},
      {{"read", "--confidence", " 1_0 ", "a.jpg"}, R"({"confidence": 10.0})"},
      {{"read", "--region=-x", "a.jpg"}, R"({"region": "-x"})"},
      {{"read", "--", "-odd.jpg"}, R"({"input": ["-odd.jpg"]})"},
      {{"read", "a.jpg", "--region", "kr", "--region", "de"}, R"({"region": "de"})"},
      {{"server"}, R"({"command": "server", "server_command": null})"},
      {{"server", "start", "--workers", "8"},
       R"({"server_command": "start", "host": null, "port": null, "daemon": false, "threads": 8, "config": null})"},
      {{"server", "start", "--threads=3", "-d"}, R"({"threads": 3, "daemon": true})"},
      {{"server", "stop", "-f", "--port", "8001"},
       R"({"force": true, "target_port": 8001, "target_pid": null, "stop_all": false})"},
      {{"server", "logs"}, R"({"lines": 50, "follow": false})"},
      {{"server", "logs", "-fn5"}, R"({"lines": 5, "follow": true})"},
      {{"server", "logs", "-n", "-2"}, R"({"lines": -2})"},
      {{"server", "logs", "-n5"}, R"({"lines": 5})"},
      {{"server", "region", "--host", "h", "korea"}, R"({"name": "korea", "host": "h"})"},
      {{"server", "region"}, R"({"name": null, "host": null, "port": null})"},
      {{"server", "detect", "a.jpg", "*.png", "--mmc"}, R"({"images": ["a.jpg", "*.png"], "mmc": true})"},
      {{"mmc-backend"}, R"({"backend": null, "host": null, "port": null})"},
      {{"mmc-setup", "--llama-variant", "vulkan", "--skip"},
       R"({"hf_endpoint": null, "llama_variant": "vulkan", "skip_llama": true, "no_download": false})"},
      {{"mmc-uninstall", "-y", "--all"}, R"({"all": true, "models_only": false, "yes": true})"},
  };
  for (const auto& c : cases) {
    // Adds the command line to a failure message, which otherwise would not say which row failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ArgRecord record = parse(c.args);
    Json expected = Json::parse(c.expected);
    for (const auto& [key, value] : expected.items()) {
      // Without this check an absent field could pass for one that is null, a value many rows
      // expect. ASSERT ends the test here, before the lookup below.
      ASSERT_TRUE(record.contains(key)) << key;
      EXPECT_EQ(record[key], value) << key;
    }
  }
}

// The program name in front shows which parser complains. A missing or invalid value is reported
// by the subcommand's parser, as in "tolvane-anpr read", while leftover arguments travel back and
// are reported by the top one.
TEST(CommandTable, UsageErrorsMatchArgparse) {
  // Positionals are taken in one run: in "read a.jpg --json o b.jpg" the input is complete after
  // a.jpg, so b.jpg is left over, although both files are accepted when they stand together after
  // the option. "--region -x" fails because -x looks like an option and so cannot be the value.
  // "--detector" fits two options and is refused as ambiguous.
  const Case cases[] = {
      {{"foo"},
       "tolvane-anpr: error: argument command: invalid choice: 'foo' (choose from 'gpu-info', 'gpu-setup', "
       "'model-info', 'version', 'mmc-setup', 'mmc-backend', 'mmc-uninstall', 'read', 'server')"},
      {{"read"}, "tolvane-anpr read: error: the following arguments are required: input"},
      {{"read", "a.jpg", "--json", "o", "b.jpg"}, "tolvane-anpr: error: unrecognized arguments: b.jpg"},
      {{"read", "a.jpg", "--bogus"}, "tolvane-anpr: error: unrecognized arguments: --bogus"},
      // a "--" that no positional takes stays among the unrecognized arguments
      {{"--"}, "tolvane-anpr: error: unrecognized arguments: --"},
      {{"read", "b", "a", "--region", "a", "--"}, "tolvane-anpr: error: unrecognized arguments: --"},
      {{"read", "o", "-x", "--", "-2", "--json"}, "tolvane-anpr: error: unrecognized arguments: -x -- -2 --json"},
      {{"read", "a.jpg", "--region", "-x"}, "tolvane-anpr read: error: argument --region: expected one argument"},
      {{"read", "a.jpg", "--region"}, "tolvane-anpr read: error: argument --region: expected one argument"},
      {{"read", "a.jpg", "--detector", "x"},
       "tolvane-anpr read: error: ambiguous option: --detector could match --detector-model, --detector-version"},
      {{"read", "a.jpg", "--backend", "dml"},
       "tolvane-anpr read: error: argument --backend: invalid choice: 'dml' (choose from 'cpu', 'cuda', 'directml')"},
      {{"read", "a.jpg", "--detector-version", "v16"},
       "tolvane-anpr read: error: argument --detector-version: invalid choice: 'v16' (choose from 'v17')"},
      {{"read", "a.jpg", "--confidence", "high"},
       "tolvane-anpr read: error: argument --confidence: invalid float value: 'high'"},
      {{"gpu-setup", "rocm"},
       "tolvane-anpr gpu-setup: error: argument gpu_target: invalid choice: 'rocm' (choose from 'cuda', 'gpu', "
       "'directml', 'cpu')"},
      {{"server", "start", "--port", "80x"},
       "tolvane-anpr server start: error: argument --port: invalid int value: '80x'"},
      {{"server", "start", "--daemon=yes"},
       "tolvane-anpr server start: error: argument --daemon/-d: ignored explicit argument 'yes'"},
      {{"server", "nope"},
       "tolvane-anpr server: error: argument server_command: invalid choice: 'nope' (choose from 'start', 'stop', "
       "'restart', 'status', 'token', 'list', 'upgrade', 'logs', 'detect', 'health', 'mmc', 'region')"},
      {{"server", "logs", "-x"}, "tolvane-anpr: error: unrecognized arguments: -x"},
      {{"server", "region", "a", "b"}, "tolvane-anpr: error: unrecognized arguments: b"},
      {{"mmc-backend", "edge"},
       "tolvane-anpr mmc-backend: error: argument backend: invalid choice: 'edge' (choose from 'cloud', 'local')"},
      {{"--foo", "version"}, "tolvane-anpr: error: unrecognized arguments: --foo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(parse_error(c.args), c.expected);
  }
}

// Help and version leave the parser through the same exception as an error, but with status 0 and
// their text in out instead of err.
TEST(CommandTable, HelpAndVersionEndTheParseWithStatusZero) {
  // In the last row -h acts as soon as it is met, so the invalid backend after it is not reported.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"read", "-h"}, {"server", "--help"}, {"server", "logs", "-h"}, {"--version"},
           {"read", "-h", "--backend", "nope"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    try {
      parse(args);
      // Reached when parse() returns normally; without it such a row would pass unnoticed.
      ADD_FAILURE() << "parsed";
    } catch (const ParserExit& exit) {
      EXPECT_EQ(exit.status, 0);
      EXPECT_TRUE(exit.err.empty());
      EXPECT_FALSE(exit.out.empty());
    }
  }
}

// The option after the 50000 names must still be recognized and not be swallowed by the list.
// Names count from 0, so the last one is car_49999.jpg.
TEST(CommandTable, TensOfThousandsOfImagesParse) {
  // what a shell wildcard over a large photo folder hands over
  std::vector<std::string> args{"read"};
  for (int i = 0; i < 50000; ++i) args.push_back("car_" + std::to_string(i) + ".jpg");
  args.insert(args.end(), {"--region", "kr"});
  ArgRecord record = parse(args);
  ASSERT_EQ(record["input"].size(), 50000u);
  EXPECT_EQ(record["input"].back(), "car_49999.jpg");
  EXPECT_EQ(record["region"], "kr");
  // Uses the same list for a nested command: "read" turns into "detect" and "server" goes in
  // front. There the files land in images instead of input.
  args[0] = "detect";
  args.insert(args.begin(), "server");
  EXPECT_EQ(parse(args)["images"].size(), 50000u);
}

// "read" is put in front when the first argument looks like a file: by its extension, a slash or
// backslash, or a wildcard. An option, a command or a plain word in first place leaves the line
// alone, even with an image after it, as in "-h car.jpg".
TEST(BareImageRewrite, OnlyTheFirstArgumentDecides) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, {}},
      {{"car.jpg", "--json", "o"}, {"read", "car.jpg", "--json", "o"}},
      {{"photos/"}, {"read", "photos/"}},
      {{"*"}, {"read", "*"}},
      {{"a\\b"}, {"read", "a\\b"}},
      {{"-h", "car.jpg"}, {"-h", "car.jpg"}},
      {{"read", "car.jpg"}, {"read", "car.jpg"}},
      {{"server", "x.jpg"}, {"server", "x.jpg"}},
      {{"no_such_word_here"}, {"no_such_word_here"}},
  };
  for (const auto& [given, expected] : cases) {
    // Works on a copy, since the rewrite changes its argument in place and the table is const.
    auto args = given;
    apply_bare_image_rewrite(args);
    EXPECT_EQ(args, expected);
  }
}

}  // namespace
}  // namespace tolvane::cli
