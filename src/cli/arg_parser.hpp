#pragma once
// A small command-line parser that behaves as Python's argparse does for the forms this tool uses:
// sub-commands, unique-prefix long options, "--opt=value", "-n5", "-fn5", "--", negative numbers as
// values, positionals that take one, zero-or-one or one-or-more values. Users and scripts already rely
// on argparse's exit statuses, error texts and prefix matching, which general C++ parsers do not share.
#include <memory>
#include <string>
#include <vector>

#include "common/pyform.hpp"

namespace tolvane::cli {

// The parsed command line: one member per field, in the order the parsers declare them. An option
// that was not given holds its default; null stands for "absent".
using ArgRecord = Json;

enum class ValueKind { Text, Integer, Decimal, Switch };
enum class Arity { One, ZeroOrOne, OneOrMore };

struct ArgumentSpec {
  std::vector<std::string> option_strings;  // empty: a positional argument
  std::string dest;
  ValueKind kind = ValueKind::Text;
  Arity arity = Arity::One;  // positionals only; options take exactly one value (or none: Switch)
  Json default_value;        // null: absent
  std::vector<std::string> choices;
  std::string help;
};

// How a parse ended without a record: help or version shown (status 0) or a usage error (status 2).
struct ParserExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description = {}, std::string epilog = {});
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;
  ~ArgumentParser();

  void add_argument(ArgumentSpec spec);
  // "--version": prints `version_line` and ends with status 0.
  void add_version_option(std::string version_line);
  // The sub-command group; at most one per parser.
  void add_subcommands(std::string dest, std::string help);
  // A sub-command; an empty `help` leaves it out of the listing (it still counts among the choices).
  ArgumentParser& add_command(const std::string& name, const std::string& help,
                              const std::string& description = {}, const std::string& epilog = {});

  // Parses the arguments after the program name. Throws ParserExit for help, version and usage errors.
  ArgRecord parse(const std::vector<std::string>& args) const;

  std::string format_usage() const;
  std::string format_help() const;
  const std::string& prog() const { return prog_; }

  struct Action;
  struct Command;

 private:
  struct ParseState;
  void parse_known(const std::vector<std::string>& args, ArgRecord& record,
                   std::vector<std::string>& extras) const;
  [[noreturn]] void fail(const std::string& message) const;

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::vector<std::unique_ptr<Action>> actions_;
  Action* subcommands_ = nullptr;
};

// Python's repr() of a text, as argparse shows values in its messages.
std::string py_repr_text(const std::string& text);

}  // namespace tolvane::cli
