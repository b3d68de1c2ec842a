/*
 * Parses command lines in the manner of Python's argparse and lays out the matching usage, help
 * and error text. The add_ methods fill `actions_`; parse() then hands the arguments to a
 * short-lived ParseState, which first classifies every argument into a pattern string and then
 * consumes options and positionals by matching against it. A subcommand takes the rest of the line
 * and runs its own parser on it, writing into the same record. Failures tied to one argument
 * travel as ArgumentError up to the nearest parse_known(), which turns them into a ParserExit
 * carrying that parser's usage. Help, version and error results all leave by throwing ParserExit,
 * so a returned record means the parse succeeded.
 */
#include "cli/arg_parser.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>

#include "common/errors.hpp"

namespace tolvane::cli {

// One subcommand together with the parser it owns. Destroying the enclosing action destroys the
// whole tree of parsers below it.
struct ArgumentParser::Command {
  std::string name;
  std::string help;
  std::unique_ptr<ArgumentParser> parser;
};

// One declared argument of whatever sort. `version_line` is filled for Version and `commands` for
// Subcommands; for the other types they stay empty.
struct ArgumentParser::Action {
  enum class Type { Store, Switch, Help, Version, Subcommands };
  Type type = Type::Store;
  ArgumentSpec spec;
  std::string version_line;
  std::vector<Command> commands;

  // A subcommand action has no option strings, so it counts as a positional and is filled in
  // declaration order with the others.
  bool positional() const { return spec.option_strings.empty(); }
  bool takes_no_value() const { return type == Type::Switch || type == Type::Help || type == Type::Version; }
};

namespace {

using Action = ArgumentParser::Action;

// An argparse usage error, raised where the failing argument is known and turned into the parser's
// "prog: error: ..." text by the parser that caught it.
struct ArgumentError {
  // Holds the bare message without usage text, because the code that throws it does not know which
  // parser's usage should precede it.
  std::string message;
};

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The name used in error messages: "-n/--count" for an option with both spellings, the bare dest
// for a positional.
std::string action_name(const Action& action) {
  if (!action.positional()) return join(action.spec.option_strings, "/");
  return action.spec.dest;
}

[[noreturn]] void argument_error(const Action& action, const std::string& message) {
  throw ArgumentError{"argument " + action_name(action) + ": " + message};
}

std::string choices_metavar(const std::vector<std::string>& choices) {
  return "{" + join(choices, ",") + "}";
}

std::vector<std::string> command_names(const Action& action) {
  std::vector<std::string> names;
  for (const auto& command : action.commands) names.push_back(command.name);
  return names;
}

// The placeholder shown for a value. Subcommands and choices give a list such as "{run,list}", a
// positional keeps its dest as written, and an option's dest is upper-cased, so "page_size"
// becomes "PAGE_SIZE".
std::string metavar(const Action& action) {
  if (action.type == Action::Type::Subcommands) return choices_metavar(command_names(action));
  if (!action.spec.choices.empty()) return choices_metavar(action.spec.choices);
  if (action.positional()) return action.spec.dest;
  std::string upper = action.spec.dest;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper;
}

// The argparse regular expression of what an action consumes, over the classified argument pattern
// ('A' a value, 'O' an option, '-' the "--" marker).
std::string nargs_pattern(const Action& action) {
  if (action.type == Action::Type::Subcommands) return "(-*A[-AO]*)";
  // The length of group 1 is the number of arguments consumed. "()" matches empty text, giving 0
  // whatever follows, while "(A)" for an option with a value gives 1 or no match at all.
  if (action.takes_no_value()) return "()";
  if (!action.positional()) return "(A)";
  switch (action.spec.arity) {
    case Arity::One: return "(-*A-*)";
    case Arity::ZeroOrOne: return "(-*A?-*)";
    case Arity::OneOrMore: return "(-*A[A-]*)";
  }
  return "(-*A-*)";
}

// What a positional's arguments may look like in the token pattern ('A' an argument, 'O' an option,
// '-' the "--" marker): the shapes of nargs_pattern for positionals, matched without a regex engine
// (libstdc++'s recurses once per character, which overflows the stack on a long argument list).
enum class Shape { Nothing, One, ZeroOrOne, OneOrMore, Command };

// Must stay in step with nargs_pattern(): a new arity or action type needs the same language in
// both, since one describes as a shape what the other describes as a regex.
Shape positional_shape(const Action& action) {
  if (action.type == Action::Type::Subcommands) return Shape::Command;
  if (action.takes_no_value()) return Shape::Nothing;
  switch (action.spec.arity) {
    case Arity::ZeroOrOne: return Shape::ZeroOrOne;
    case Arity::OneOrMore: return Shape::OneOrMore;
    default: return Shape::One;
  }
}

// Counts the characters from `from` on that belong to `allowed`. A start at or past the end of the
// text gives 0, so callers may pass the position just after the last argument.
std::size_t run_of(const std::string& text, std::size_t from, const char* allowed) {
  std::size_t end = from;
  while (end < text.size() && std::strchr(allowed, text[end]) != nullptr) ++end;
  return end - from;
}

// The ends at which a positional starting at `from` may stop, in the order a backtracking regex
// search tries them (greedy repetitions: longest first).
std::vector<std::size_t> candidate_ends(Shape shape, const std::string& text, std::size_t from) {
  std::vector<std::size_t> ends;
  // Ends already listed are skipped; only the zero-or-one shape, whose runs are of "--" markers
  // alone, can list one twice, so the search stays short.
  auto longest_first = [&ends](std::size_t start, std::size_t length) {
    const bool fresh = ends.empty();
    // Counts down from `length` to 0 inclusive; the test comes before the decrement so that the
    // unsigned counter can reach 0 without wrapping.
    for (std::size_t n = length + 1; n-- > 0;)
      if (fresh || std::find(ends.begin(), ends.end(), start + n) == ends.end()) ends.push_back(start + n);
  };
  const std::size_t dashes = run_of(text, from, "-");
  const std::size_t first = from + dashes;
  const bool argument = first < text.size() && text[first] == 'A';
  switch (shape) {
    case Shape::Nothing: ends.push_back(from); break;
    case Shape::One:
      if (argument) longest_first(first + 1, run_of(text, first + 1, "-"));
      break;
    case Shape::OneOrMore:
      if (argument) longest_first(first + 1, run_of(text, first + 1, "A-"));
      break;
    case Shape::Command:
      if (argument) longest_first(first + 1, run_of(text, first + 1, "-AO"));
      break;
    case Shape::ZeroOrOne:
      // Walks through "-*A?-*" as a greedy matcher would: most leading markers first, then with
      // the value, then without it. For the text "-A" from 0 this lists 2 and 1 at k = 1; at k = 0
      // the repeated 1 is skipped and 0 is added, giving 2, 1, 0.
      for (std::size_t k = dashes + 1; k-- > 0;) {
        const std::size_t at = from + k;
        if (at < text.size() && text[at] == 'A') longest_first(at + 1, run_of(text, at + 1, "-"));
        longest_first(at, run_of(text, at, "-"));
      }
      break;
  }
  return ends;
}

// The argument counts of `shapes` taken one after another from the start of `text`, as the first
// match of their concatenated patterns; none when they cannot all match. Positions already known to
// fail are not tried again, so a long pattern costs linear time.
bool split_positionals(const std::vector<Shape>& shapes, const std::string& text, std::size_t index, std::size_t from,
                       std::vector<std::size_t>& counts, std::vector<std::vector<bool>>& failed) {
  // Tries each end for the current shape and recurses for the next, so the depth is the number of
  // positionals and not the length of the text. OneOrMore followed by One on "AAA" first takes 3,
  // leaves nothing for One, then backs up to 2 and ends with the counts 2 and 1.
  if (index == shapes.size()) return true;
  if (failed[index][from]) return false;
  for (std::size_t end : candidate_ends(shapes[index], text, from)) {
    counts.push_back(end - from);
    if (split_positionals(shapes, text, index + 1, end, counts, failed)) return true;
    // Undoes the attempt, so that `counts` holds exactly the choices on the current path and is
    // back to its former content when this call returns false.
    counts.pop_back();
  }
  // Whether the remaining shapes fit depends on `index` and `from` alone, not on how they were
  // reached, so a failure here holds for the rest of the search over this text.
  failed[index][from] = true;
  return false;
}

// Accepts forms such as "-5", "-1.5" and "-.5", but not "-5." or "-1e5". classify() uses it to let
// a negative number pass as a value instead of an unknown option.
bool is_negative_number(const std::string& text) {
  static const std::regex negative(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_match(text, negative);
}

// Turns an argument's text into the JSON value to be recorded. A conversion failure becomes an
// ArgumentError naming the argument; the lists of choices are compared with values that remain
// strings.
Json convert_value(const Action& action, const std::string& text) {
  Json value;
  switch (action.spec.kind) {
    case ValueKind::Integer:
      try {
        value = py_int_of_text(text);
      } catch (const Error&) {
        argument_error(action, "invalid int value: " + py_repr_text(text));
      }
      break;
    case ValueKind::Decimal:
      try {
        value = py_float_of_text(text);
      } catch (const Error&) {
        argument_error(action, "invalid float value: " + py_repr_text(text));
      }
      break;
    default:
      value = text;
  }
  const auto& choices = action.spec.choices;
  if (!choices.empty() && value.is_string() &&
      std::find(choices.begin(), choices.end(), value.get<std::string>()) == choices.end()) {
    std::vector<std::string> quoted;
    for (const auto& choice : choices) quoted.push_back(py_repr_text(choice));
    argument_error(action, "invalid choice: " + py_repr_text(text) + " (choose from " + join(quoted, ", ") + ")");
  }
  return value;
}

// COLUMNS wins over the real terminal size, but only when the whole text is a positive number:
// "80x", "0" and an empty value fall through to the ioctl. When standard output is not a terminal,
// as in a pipe, the width is 80.
int terminal_width() {
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long value = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && value > 0) return static_cast<int>(value);
  }
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Bytes from 0x80 up count as letters so that words in UTF-8 text also break at their hyphens. The
// break falls after the ASCII hyphen, so it cannot cut a multi-byte character.
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80; }

// textwrap.wrap() as argparse uses it for help texts: blanks collapsed, greedy fill, breaks at blanks
// and after the hyphen of a hyphenated word.
std::vector<std::string> wrap_text(const std::string& text, std::size_t width) {
  // A piece of text that may start a new line. `after_blank` tells whether a space belongs before
  // it when it joins a line, which keeps the halves of a hyphenated word together without a gap.
  struct Chunk {
    std::string text;
    bool after_blank;
  };
  std::vector<Chunk> chunks;
  std::size_t i = 0;
  bool blank = false;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      blank = true;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::string word = text.substr(i, end - i);
    std::size_t start = 0;
    // A hyphen is a break point only with two letters on each side: "well-known" gives "well-" and
    // "known", while "--help" and "x-ray" stay whole. The bounds on k keep all four neighbours
    // inside the word.
    for (std::size_t k = 2; k + 2 < word.size(); ++k) {
      if (word[k] == '-' && is_letter(word[k - 1]) && is_letter(word[k - 2]) && is_letter(word[k + 1]) &&
          is_letter(word[k + 2])) {
        chunks.push_back({word.substr(start, k + 1 - start), start == 0 && blank});
        start = k + 1;
      }
    }
    chunks.push_back({word.substr(start), start == 0 && blank});
    blank = false;
    i = end;
  }
  std::vector<std::string> lines;
  std::string line;
  for (const auto& chunk : chunks) {
    std::size_t needed = line.size() + (chunk.after_blank && !line.empty() ? 1 : 0) + chunk.text.size();
    // An empty line accepts any chunk, so one that is wider than `width` gets through uncut on an
    // overlong line instead of producing empty lines for ever.
    if (!line.empty() && needed > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty() && chunk.after_blank) line += ' ';
    line += chunk.text;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Reduces each run of three or more newlines to two and strips newlines at both ends before adding
// a single final one: "a\n\n\n\nb\n\n" becomes "a\n\nb\n". Text with nothing but newlines gives
// one newline.
std::string collapse_blank_lines(std::string text) {
  static const std::regex long_break("\n\n\n+");
  text = std::regex_replace(text, long_break, "\n\n");
  std::size_t first = text.find_first_not_of('\n');
  std::size_t last = text.find_last_not_of('\n');
  if (first == std::string::npos) return "\n";
  return text.substr(first, last - first + 1) + "\n";
}

}  // namespace

// Quotes text as Python's repr() does for plain strings. Single quotes are the default; double
// quotes are chosen when the text holds a single quote and no double quote, so it's needs no
// backslash. With both kinds present the single quotes are escaped. Control characters without a
// short escape come out as "\x1b", and bytes from 0x80 up pass through unchanged.
std::string py_repr_text(const std::string& text) {
  char quote = '\'';
  if (text.find('\'') != std::string::npos && text.find('"') == std::string::npos) quote = '"';
  std::string out(1, quote);
  // The character is read as unsigned so that UTF-8 bytes do not turn negative and fall into the
  // `c < 0x20` branch.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          static const char* digits = "0123456789abcdef";
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

// Help is added first, so it heads the option list in both the usage line and the help page, in
// each subcommand's parser as well.
ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
  auto help = std::make_unique<Action>();
  help->type = Action::Type::Help;
  help->spec.option_strings = {"-h", "--help"};
  help->spec.dest = "help";
  help->spec.help = "show this help message and exit";
  actions_.push_back(std::move(help));
}

// Defined here, where Action is a complete type, because destroying `actions_` destroys the
// actions it owns.
ArgumentParser::~ArgumentParser() = default;

// The order of calls matters: positionals are filled, and all arguments listed in the help, in the
// order they were added. A switch without a default gets false, so its key in the record holds a
// boolean even when the switch is not given.
void ArgumentParser::add_argument(ArgumentSpec spec) {
  auto action = std::make_unique<Action>();
  action->type = spec.kind == ValueKind::Switch ? Action::Type::Switch : Action::Type::Store;
  if (action->type == Action::Type::Switch && spec.default_value.is_null()) spec.default_value = false;
  action->spec = std::move(spec);
  actions_.push_back(std::move(action));
}

void ArgumentParser::add_version_option(std::string version_line) {
  auto action = std::make_unique<Action>();
  action->type = Action::Type::Version;
  action->spec.option_strings = {"--version"};
  action->spec.dest = "version";
  action->spec.help = "show program's version number and exit";
  action->version_line = std::move(version_line);
  actions_.push_back(std::move(action));
}

void ArgumentParser::add_subcommands(std::string dest, std::string help) {
  auto action = std::make_unique<Action>();
  action->type = Action::Type::Subcommands;
  action->spec.dest = std::move(dest);
  action->spec.help = std::move(help);
  // A borrowed pointer to the action that `actions_` owns. The action lives on the heap, so the
  // pointer stays valid as more arguments are added. A second call redirects later add_command()
  // calls to the new action.
  subcommands_ = action.get();
  actions_.push_back(std::move(action));
}

// Returns the new parser so that the caller can add its arguments. The reference survives further
// add_command() calls, since growing `commands` moves the owning pointers and not the parsers. The
// new prog is the parent's plus the name, such as "tool run", which is what the subcommand's usage
// and errors show.
ArgumentParser& ArgumentParser::add_command(const std::string& name, const std::string& help,
                                            const std::string& description, const std::string& epilog) {
  if (!subcommands_) throw RuntimeError("add_subcommands() must come before add_command()");
  auto parser = std::make_unique<ArgumentParser>(prog_ + " " + name, description, epilog);
  ArgumentParser& result = *parser;
  subcommands_->commands.push_back({name, help, std::move(parser)});
  return result;
}

// Ends the parse with status 2, the usage and the error line. It throws, so code after a call to
// it does not run.
void ArgumentParser::fail(const std::string& message) const {
  throw ParserExit{2, "", format_usage() + prog_ + ": error: " + message + "\n"};
}

// The strict entry point: leftovers that parse_known() merely collects become an error here. Those
// from a subcommand travel up to this call, so they are reported with the outermost parser's
// usage.
ArgRecord ArgumentParser::parse(const std::vector<std::string>& args) const {
  ArgRecord record = Json::object();
  std::vector<std::string> extras;
  parse_known(args, record, extras);
  if (!extras.empty()) fail("unrecognized arguments: " + join(extras, " "));
  return record;
}

namespace {

// How one argument was classified. `option_string` is the full spelling that matched, so "--he" is
// stored as "--help"; `explicit_arg` is a value attached to the option, as the 5 in "--count=5" or
// "-n5", and is unset when the value, if any, is a separate argument.
struct Token {
  char kind = 'A';  // 'A' value, 'O' option, '-' the "--" marker
  const Action* action = nullptr;  // for 'O': null when no option of the parser matches
  std::string option_string;
  std::optional<std::string> explicit_arg;
};

}  // namespace

// The working data of one parse_known() call. It holds references to that call's parser, arguments
// and record and must not outlive it. `tokens`, `pattern` and `args` run in parallel, so one index
// means the same argument in all three.
struct ArgumentParser::ParseState {
  const ArgumentParser& parser;
  const std::vector<std::string>& args;
  ArgRecord& record;
  std::vector<std::string>& nested_extras;
  std::vector<Token> tokens;
  // One kind character per token. Matching on this string instead of on the arguments is what
  // makes a regex or shape match length equal to an argument count.
  std::string pattern;
  // Positionals still waiting for arguments, in declaration order; consume_positionals() removes
  // them from the front.
  std::vector<const Action*> positionals;
  // Every action that has been taken, including a positional that took its default. The check for
  // missing arguments at the end of run() reads it.
  std::vector<const Action*> seen;
  std::vector<std::string> extras;

  const Action* find_option(const std::string& option_string) const {
    for (const auto& action : parser.actions_)
      for (const auto& candidate : action->spec.option_strings)
        if (candidate == option_string) return action.get();
    return nullptr;
  }

  // argparse's _parse_optional: whether an argument is an option, and which.
  Token classify(const std::string& arg) const {
    Token token;
    if (arg.empty() || arg[0] != '-') return token;
    // An exact match comes before any splitting or prefix search, so an option whose name is also
    // the start of a longer one is not ambiguous.
    if (const Action* exact = find_option(arg)) return {'O', exact, arg, std::nullopt};
    if (arg.size() == 1) return token;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      std::string name = arg.substr(0, eq);
      if (const Action* action = find_option(name)) return {'O', action, name, arg.substr(eq + 1)};
    }
    std::vector<Token> matches;
    if (arg[1] == '-') {
      std::string prefix = arg;
      std::optional<std::string> explicit_arg;
      if (auto eq = arg.find('='); eq != std::string::npos) {
        prefix = arg.substr(0, eq);
        explicit_arg = arg.substr(eq + 1);
      }
      // Long options may be shortened to any unique prefix: "--he" finds "--help", and "--cou=5"
      // finds "--count" with the value 5. Matches are counted by spelling, so two spellings of the
      // same action sharing the prefix are ambiguous too.
      for (const auto& action : parser.actions_)
        for (const auto& candidate : action->spec.option_strings)
          if (candidate.rfind(prefix, 0) == 0) matches.push_back({'O', action.get(), candidate, explicit_arg});
    } else {
      std::string short_prefix = arg.substr(0, 2);
      std::string short_explicit = arg.substr(2);
      for (const auto& action : parser.actions_)
        for (const auto& candidate : action->spec.option_strings) {
          // A single dash can be read two ways: "-n5" is "-n" with "5" attached, or the text may
          // be the start of a longer single-dash name. Both readings are collected, and the count
          // of matches below decides.
          if (candidate == short_prefix) {
            matches.push_back({'O', action.get(), candidate, short_explicit});
          } else if (candidate.rfind(arg, 0) == 0) {
            matches.push_back({'O', action.get(), candidate, std::nullopt});
          }
        }
    }
    if (matches.size() > 1) {
      std::vector<std::string> names;
      for (const auto& match : matches) names.push_back(match.option_string);
      parser.fail("ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (matches.size() == 1) return matches.front();
    // "-5" is read as a value unless some option of this parser itself looks like a negative
    // number, in which case such texts stay options.
    bool has_negative_options = false;
    for (const auto& action : parser.actions_)
      for (const auto& candidate : action->spec.option_strings)
        if (is_negative_number(candidate)) has_negative_options = true;
    if (is_negative_number(arg) && !has_negative_options) return token;
    // Text with a blank in it that matched no option is taken for a value, such as a quoted phrase
    // that starts with a dash.
    if (arg.find(' ') != std::string::npos) return token;
    // An option that nothing matches keeps kind 'O' with a null action. consume_optional() then
    // puts it among the extras, so it does not fill a positional.
    return {'O', nullptr, arg, std::nullopt};
  }

  // Carries out one action with the arguments matched for it: records a value, throws for help and
  // version, or runs a subcommand. Values are converted here and not while matching, so conversion
  // errors come in the order the actions are taken.
  void take_action(const Action& action, std::vector<std::string> values) {
    seen.push_back(&action);
    // A subcommand keeps its "--", because its own parser has to see the marker and classify what
    // follows by it.
    if (action.type != Action::Type::Subcommands) {
      // The first "--" among a positional's values is the end-of-options marker, not a value.
      if (auto marker = std::find(values.begin(), values.end(), "--"); marker != values.end()) values.erase(marker);
    }
    switch (action.type) {
      case Action::Type::Help:
        throw ParserExit{0, parser.format_help(), ""};
      case Action::Type::Version:
        throw ParserExit{0, action.version_line + "\n", ""};
      case Action::Type::Switch:
        record[action.spec.dest] = true;
        return;
      case Action::Type::Subcommands: {
        const std::string& name = values.front();
        const Command* chosen = nullptr;
        for (const auto& command : action.commands)
          if (command.name == name) chosen = &command;
        if (!chosen) {
          std::vector<std::string> quoted;
          for (const auto& command : action.commands) quoted.push_back(py_repr_text(command.name));
          argument_error(action,
                         "invalid choice: " + py_repr_text(name) + " (choose from " + join(quoted, ", ") + ")");
        }
        record[action.spec.dest] = name;
        std::vector<std::string> rest(values.begin() + 1, values.end());
        std::vector<std::string> sub_extras;
        // The nested parser writes into the same record but collects leftovers separately, since
        // parse_known() replaces its extras argument. Errors inside it are reported with its own
        // usage and do not come back as ArgumentError.
        chosen->parser->parse_known(rest, record, sub_extras);
        nested_extras.insert(nested_extras.end(), sub_extras.begin(), sub_extras.end());
        return;
      }
      case Action::Type::Store:
        break;
    }
    if (action.positional()) {
      if (action.spec.arity == Arity::OneOrMore) {
        Json list = Json::array();
        for (const auto& value : values) list.push_back(convert_value(action, value));
        record[action.spec.dest] = std::move(list);
      } else if (values.empty()) {
        const Json& fallback = action.spec.default_value;
        record[action.spec.dest] = fallback.is_string() ? convert_value(action, fallback.get<std::string>()) : fallback;
      } else {
        record[action.spec.dest] = convert_value(action, values.front());
      }
      return;
    }
    record[action.spec.dest] = convert_value(action, values.front());
  }

  // Gives the length of group 1 when the regex matches at the very start of the text, and no value
  // otherwise. The match_continuous flag does the anchoring, so the patterns need no "^"; without
  // it an option could claim a value from further along the line.
  static std::optional<std::size_t> match_length(const std::string& regex_text, const std::string& text) {
    std::smatch match;
    std::regex regex(regex_text);
    if (!std::regex_search(text, match, regex, std::regex_constants::match_continuous)) return std::nullopt;
    return match.length(1);
  }

  // Fills as many waiting positionals as the arguments from `start` allow and returns the index
  // after the last one consumed. It returns `start` unchanged when nothing was consumed, which
  // run() uses to detect a lack of progress.
  std::size_t consume_positionals(std::size_t start, bool final_call) {
    std::string rest = pattern.substr(start);
    std::vector<std::size_t> counts;
    // Tries all waiting positionals together, then one fewer from the end, until a group fits. For
    // two single-value positionals and "a --flag b", both cannot match before the option, so the
    // first takes "a" and the second waits for "b".
    for (std::size_t n = positionals.size(); n > 0; --n) {
      std::vector<Shape> shapes;
      for (std::size_t i = 0; i < n; ++i) shapes.push_back(positional_shape(*positionals[i]));
      // One column more than there are characters, because a positional may start at the end of
      // the text.
      std::vector<std::vector<bool>> failed(n, std::vector<bool>(rest.size() + 1, false));
      if (split_positionals(shapes, rest, 0, 0, counts, failed)) break;
      counts.clear();
    }
    std::size_t taken = 0;
    for (std::size_t count : counts) {
      const Action& action = *positionals[taken];
      // A zero-or-one positional that matched nothing waits while arguments remain, so that
      // "region --host h korea" still gives the name to the positional.
      if (count == 0 && !final_call && start < tokens.size() && action.type != Action::Type::Subcommands) break;
      std::vector<std::string> values(args.begin() + start, args.begin() + start + count);
      start += count;
      ++taken;
      take_action(action, std::move(values));
    }
    positionals.erase(positionals.begin(), positionals.begin() + taken);
    return start;
  }

  // Handles the option at `start` with its value or bundled short flags, and returns the index of
  // the next argument to look at.
  std::size_t consume_optional(std::size_t start) {
    Token token = tokens[start];
    const Action* action = token.action;
    std::string option_string = token.option_string;
    std::optional<std::string> explicit_arg = token.explicit_arg;
    // Actions wait here until the whole argument has been understood, so an error late in a bundle
    // prevents the earlier flags from acting: "-hx" with no "-x" option reports the error and does
    // not print the help.
    std::vector<std::pair<const Action*, std::vector<std::string>>> pending;
    std::size_t stop = start + 1;
    while (true) {
      // Only the option itself becomes an extra. A value after it is looked at next as a possible
      // positional, since an unknown option's arity cannot be known.
      if (!action) {
        extras.push_back(args[start]);
        return start + 1;
      }
      if (explicit_arg) {
        std::size_t count = match_length(nargs_pattern(*action), "A").value_or(99);
        // A short flag without a value has text attached, so the text is read as more flags. With
        // a switch "-v" and a value option "-n", "-vn5" queues "-v", continues as "-n" with "5"
        // left over, and the next round takes that as its value. Long options are excluded, so
        // "--verbose=x" on a switch is an error.
        if (count == 0 && option_string[1] != '-' && !explicit_arg->empty()) {
          pending.push_back({action, {}});
          std::string next = std::string("-") + (*explicit_arg)[0];
          std::optional<std::string> remainder;
          if (explicit_arg->size() > 1) remainder = explicit_arg->substr(1);
          const Action* next_action = find_option(next);
          if (!next_action) argument_error(*action, "ignored explicit argument " + py_repr_text(*explicit_arg));
          action = next_action;
          option_string = next;
          explicit_arg = remainder;
        } else if (count == 1) {
          pending.push_back({action, {*explicit_arg}});
          break;
        } else {
          argument_error(*action, "ignored explicit argument " + py_repr_text(*explicit_arg));
        }
      } else {
        // No attached text: the value must be the very next argument and of kind 'A'. "--count
        // --other" therefore fails, while "--count -5" works when classify() took "-5" for a
        // value.
        auto count = match_length(nargs_pattern(*action), pattern.substr(start + 1));
        if (!count) argument_error(*action, "expected one argument");
        stop = start + 1 + *count;
        pending.push_back({action, std::vector<std::string>(args.begin() + start + 1, args.begin() + stop)});
        break;
      }
    }
    for (auto& [pending_action, values] : pending) take_action(*pending_action, std::move(values));
    return stop;
  }

  void run() {
    bool after_marker = false;
    // All arguments are classified before any action is taken, including those meant for a
    // subcommand. An ambiguous option anywhere on the line thus fails even when "--help" comes
    // before it.
    for (const auto& arg : args) {
      Token token;
      if (after_marker) {
        // After the first "--" everything is a value, a second "--" included.
        token.kind = 'A';
      } else if (arg == "--") {
        token.kind = '-';
        after_marker = true;
      } else {
        token = classify(arg);
      }
      tokens.push_back(token);
      pattern += token.kind;
    }
    for (const auto& action : parser.actions_)
      if (action->positional()) positionals.push_back(action.get());

    std::vector<std::size_t> option_indices;
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (tokens[i].kind == 'O') option_indices.push_back(i);

    std::size_t start = 0;
    while (!option_indices.empty() && start <= option_indices.back()) {
      // The loop condition guarantees an option index at or after `start`, so the result can be
      // dereferenced.
      std::size_t next_option = *std::find_if(option_indices.begin(), option_indices.end(),
                                              [&](std::size_t index) { return index >= start; });
      if (start != next_option) {
        std::size_t end = consume_positionals(start, false);
        // Go back to the loop test after progress: a subcommand may have swallowed the remaining
        // options, leaving `start` beyond the last of them.
        if (end > start) {
          start = end;
          continue;
        }
      }
      // The waiting positionals took nothing, so the arguments before the next option have no
      // taker and become extras.
      if (tokens[start].kind != 'O') {
        for (std::size_t i = start; i < next_option; ++i) extras.push_back(args[i]);
        start = next_option;
      }
      start = consume_optional(start);
    }
    // The final call lets zero-or-one positionals that were held back match nothing and take their
    // defaults. It runs even with no arguments left, which is how those defaults get recorded.
    std::size_t stop = consume_positionals(start, true);
    for (std::size_t i = stop; i < args.size(); ++i) extras.push_back(args[i]);

    std::vector<std::string> missing;
    for (const auto& action : parser.actions_) {
      // Options are not required, and neither is a subcommand: when none is given, its dest keeps
      // the default that parse_known() wrote.
      bool required = action->positional() && action->type == Action::Type::Store && action->spec.arity != Arity::ZeroOrOne;
      if (required && std::find(seen.begin(), seen.end(), action.get()) == seen.end())
        missing.push_back(action_name(*action));
    }
    if (!missing.empty()) parser.fail("the following arguments are required: " + join(missing, ", "));
  }
};

// Parses without rejecting leftovers: they are returned in `extras`, this parser's own first and
// then those of its subcommands.
void ArgumentParser::parse_known(const std::vector<std::string>& args, ArgRecord& record,
                                 std::vector<std::string>& extras) const {
  for (const auto& action : actions_) {
    if (action->type == Action::Type::Help || action->type == Action::Type::Version) continue;
    // Defaults go in before parsing, so each dest has a key even when its argument is absent. A
    // subcommand's parser does the same on the shared record once it is chosen, so a dest used at
    // both levels is reset to the inner default.
    record[action->spec.dest] = action->spec.default_value;
  }
  std::vector<std::string> nested;
  ParseState state{*this, args, record, nested, {}, {}, {}, {}, {}};
  try {
    state.run();
  } catch (const ArgumentError& error) {
    fail(error.message);
  }
  extras = std::move(state.extras);
  extras.insert(extras.end(), nested.begin(), nested.end());
}

// --- help and usage pages -----------------------------------------------------------------------

namespace {

// One argument as the usage line shows it. Options stand in brackets under their first spelling
// only, such as "[-n COUNT]"; a one-or-more positional reads "input [input ...]".
std::string usage_part(const Action& action) {
  if (action.positional()) {
    std::string name = metavar(action);
    if (action.type == Action::Type::Subcommands) return name + " ...";
    switch (action.spec.arity) {
      case Arity::One: return name;
      case Arity::ZeroOrOne: return "[" + name + "]";
      case Arity::OneOrMore: return name + " [" + name + " ...]";
    }
  }
  std::string part = action.spec.option_strings.front();
  if (!action.takes_no_value()) part += " " + metavar(action);
  return "[" + part + "]";
}

// The heading of an entry on the help page. Every spelling appears with its value, as in "-n
// COUNT, --count COUNT", unlike in the usage line.
std::string invocation(const Action& action) {
  if (action.positional()) return metavar(action);
  if (action.takes_no_value()) return join(action.spec.option_strings, ", ");
  std::vector<std::string> forms;
  for (const auto& option : action.spec.option_strings) forms.push_back(option + " " + metavar(action));
  return join(forms, ", ");
}

// Splits usage parts into the words argparse wraps by: "[input ...]" and "{a,b} ..." stay whole
// only where they hold no blank outside brackets.
std::vector<std::string> usage_words(const std::vector<std::string>& parts) {
  // Gives the pieces that may be separated by a line break: "input [input ...]" splits into
  // "input" and "[input ...]", and "{a,b} ..." into "{a,b}" and "...". Parts starting with a
  // bracket stay whole, so an option is not parted from its value.
  std::vector<std::string> words;
  for (const auto& part : parts) {
    if (part.size() > 4 && part.compare(part.size() - 4, 4, " ...") == 0 && part.front() != '[' &&
        part.find(" [") == std::string::npos) {
      words.push_back(part.substr(0, part.size() - 4));
      words.push_back("...");
    } else if (auto split = part.find(" ["); split != std::string::npos && part.front() != '[') {
      words.push_back(part.substr(0, split));
      words.push_back(part.substr(split + 1));
    } else {
      words.push_back(part);
    }
  }
  return words;
}

}  // namespace

std::string ArgumentParser::format_usage() const {
  const std::string prefix = "usage: ";
  // Two columns are left free at the right edge, and very narrow terminals are treated as 11 wide.
  const std::size_t text_width = static_cast<std::size_t>(std::max(terminal_width() - 2, 11));
  std::vector<std::string> optional_parts;
  std::vector<std::string> positional_parts;
  for (const auto& action : actions_)
    (action->positional() ? positional_parts : optional_parts).push_back(usage_part(*action));
  std::vector<std::string> all = optional_parts;
  all.insert(all.end(), positional_parts.begin(), positional_parts.end());
  std::string usage = prog_;
  for (const auto& part : all) usage += " " + part;
  // Everything goes on one line when it fits. Otherwise options and positionals are laid out
  // separately below, with the positionals starting on a line of their own.
  if (prefix.size() + usage.size() <= text_width) return prefix + usage + "\n";

  auto optional_words = usage_words(optional_parts);
  auto positional_words = usage_words(positional_parts);
  auto get_lines = [&](const std::vector<std::string>& words, const std::string& indent, bool first) {
    std::vector<std::string> lines;
    std::string line;
    bool line_has_words = false;
    // Holds the column reached so far. It starts one short because each word adds its size plus
    // one: after "usage: " it is 6, and a four-letter prog brings it to 11, which is 7 + 4.
    std::size_t line_length = (first ? prefix.size() : indent.size()) - 1;
    for (const auto& word : words) {
      if (line_has_words && line_length + 1 + word.size() > text_width) {
        lines.push_back(indent + line);
        line.clear();
        line_has_words = false;
        line_length = indent.size() - 1;
      }
      if (line_has_words) line += ' ';
      line += word;
      line_has_words = true;
      line_length += word.size() + 1;
    }
    if (line_has_words) lines.push_back(indent + line);
    // The first line follows "usage: " directly, so the indent that every line was given is
    // removed from it again.
    if (first && !lines.empty()) lines.front() = lines.front().substr(indent.size());
    return lines;
  };
  std::vector<std::string> lines;
  std::string indent(prefix.size() + prog_.size() + 1, ' ');
  // Continuation lines normally align under the first word after prog. When prog takes more than
  // three quarters of the width, they align under prog itself, so that room remains for the words.
  if (prefix.size() + prog_.size() > text_width * 3 / 4) indent.assign(prefix.size(), ' ');
  std::vector<std::string> head{prog_};
  head.insert(head.end(), optional_words.begin(), optional_words.end());
  lines = get_lines(head, indent, true);
  auto tail = get_lines(positional_words, indent, false);
  lines.insert(lines.end(), tail.begin(), tail.end());
  return prefix + join(lines, "\n") + "\n";
}

// Builds the page from the usage, description, positionals, options and epilog, skipping empty
// parts; the blank lines between them are tidied at the end.
std::string ArgumentParser::format_help() const {
  const int width = std::max(terminal_width() - 2, 11);
  const std::size_t max_help_position = static_cast<std::size_t>(std::min(24, std::max(width - 20, 4)));
  std::size_t max_invocation = 0;
  for (const auto& action : actions_) {
    max_invocation = std::max(max_invocation, invocation(*action).size() + 2);
    for (const auto& command : action->commands)
      if (!command.help.empty()) max_invocation = std::max(max_invocation, command.name.size() + 2);
  }
  // The column where help texts start: two past the longest heading, but at most 24. With "-h,
  // --help" as the longest, 10 characters plus an indent of 2 plus 2 gives column 14 on a wide
  // terminal.
  const std::size_t help_position = std::min(max_invocation + 2, max_help_position);
  const std::size_t help_width = static_cast<std::size_t>(std::max(static_cast<int>(width - help_position), 11));

  auto format_item = [&](const std::string& header, const std::string& help, std::size_t indent) {
    std::string out;
    std::size_t action_width = help_position - indent - 2;
    std::string pad(indent, ' ');
    if (help.empty()) return pad + header + "\n";
    std::size_t first_indent = 0;
    // A heading that fits is padded so that its help starts in the common column on the same line.
    // A longer one stands alone, and its help begins on the next line at that column.
    if (header.size() <= action_width) {
      out = pad + header + std::string(action_width - header.size(), ' ') + "  ";
    } else {
      out = pad + header + "\n";
      first_indent = help_position;
    }
    auto lines = wrap_text(help, help_width);
    for (std::size_t i = 0; i < lines.size(); ++i)
      out += std::string(i == 0 ? first_indent : help_position, ' ') + lines[i] + "\n";
    return out;
  };

  std::string text = format_usage() + "\n";
  if (!description_.empty()) text += description_ + "\n\n";
  std::string positional_section;
  std::string optional_section;
  for (const auto& action : actions_) {
    std::string item = format_item(invocation(*action), action->spec.help, 2);
    // Subcommands are listed below their action, indented two columns further. Those without a
    // help text are left out here but still appear in the "{...}" list of names.
    for (const auto& command : action->commands)
      if (!command.help.empty()) item += format_item(command.name, command.help, 4);
    (action->positional() ? positional_section : optional_section) += item;
  }
  if (!positional_section.empty()) text += "positional arguments:\n" + positional_section + "\n";
  text += "options:\n" + optional_section + "\n";
  if (!epilog_.empty()) text += epilog_ + "\n\n";
  return collapse_blank_lines(text);
}

}  // namespace tolvane::cli
