/*
 * Declares the whole command line as a tree of parsers and maps the chosen command to the function
 * that runs it. build_command_table() creates the main parser and hangs one parser per command
 * below it, while add_server_commands() adds a second level under `server`. Parsing puts the
 * command's name under `command`, the server sub-command under `server_command` and each argument
 * under its dest, so renaming a dest here also changes the key a command function must read.
 * run_command() looks the name up in a map of its own, which has to be kept in step with the
 * table.
 */
#include "cli/command_table.hpp"

#include <functional>
#include <map>

#include "build_config.hpp"
#include "cli/commands.hpp"
#include "cli/server_help.hpp"

namespace tolvane::cli {

namespace {

// Arity keeps its initial value, because the parser reads it for positionals only. Without a
// default_value, an option that takes a value is null in the record when left out, which lets a
// command tell "not given" from any given value.
ArgumentSpec option(std::vector<std::string> names, std::string dest, ValueKind kind, std::string help,
                    Json default_value = nullptr, std::vector<std::string> choices = {}) {
  ArgumentSpec spec;
  spec.option_strings = std::move(names);
  spec.dest = std::move(dest);
  spec.kind = kind;
  spec.help = std::move(help);
  spec.default_value = std::move(default_value);
  spec.choices = std::move(choices);
  return spec;
}

// Leaving option_strings empty is what marks the argument as positional. The kind stays Text, so a
// positional that should arrive as a number would need a kind parameter here first.
ArgumentSpec positional(std::string dest, Arity arity, std::string help, Json default_value = nullptr,
                        std::vector<std::string> choices = {}) {
  ArgumentSpec spec;
  spec.dest = std::move(dest);
  spec.arity = arity;
  spec.help = std::move(help);
  spec.default_value = std::move(default_value);
  spec.choices = std::move(choices);
  return spec;
}

constexpr auto Text = ValueKind::Text;
constexpr auto Integer = ValueKind::Integer;
constexpr auto Decimal = ValueKind::Decimal;
constexpr auto Switch = ValueKind::Switch;

// Neither option gets a default, so a "default: 8000" in the help passed in is wording only: the
// record holds null and the fallback is left to the command.
void add_host_port(ArgumentParser& parser, const std::string& host_help, const std::string& port_help) {
  parser.add_argument(option({"--host"}, "host", Text, host_help));
  parser.add_argument(option({"--port"}, "port", Integer, port_help));
}

void add_server_commands(ArgumentParser& server) {
  server.add_subcommands("server_command", "Server commands");

  // add_command() returns a reference to the parser it adds, and ArgumentParser cannot be copied,
  // so each one must be held as auto&.
  auto& start = server.add_command("start", "Start the ANPR server");
  start.add_argument(option({"--host"}, "host", Text, "Host to bind to (default: 127.0.0.1)"));
  start.add_argument(option({"--port"}, "port", Integer, "Port (default: 8000)"));
  start.add_argument(option({"--daemon", "-d"}, "daemon", Switch, "Run in background"));
  // Two spellings of one setting: `--workers 8` and `--threads 8` both store 8 under `threads`.
  start.add_argument(option({"--workers", "--threads"}, "threads", Integer, "Worker thread pool size (default: 4)"));
  start.add_argument(option({"--config"}, "config", Text, "Path to server_config.yaml"));

  auto& stop = server.add_command("stop", "Stop the background server");
  stop.add_argument(option({"--force", "-f"}, "force", Switch, "Force kill (SIGKILL)"));
  // Stored as target_port, not port, because the number selects a server to stop instead of an
  // address to bind. The dests of `--pid` and `--all` differ from their option names in the same
  // way.
  stop.add_argument(option({"--port"}, "target_port", Integer, "Stop server on this port"));
  stop.add_argument(option({"--pid"}, "target_pid", Integer, "Stop server with this PID"));
  stop.add_argument(option({"--all"}, "stop_all", Switch, "Stop all running ANPR servers"));

  auto& restart = server.add_command("restart", "Restart the server");
  restart.add_argument(option({"--host"}, "host", Text, "Host to bind to"));
  restart.add_argument(option({"--port"}, "port", Integer, "Port"));
  restart.add_argument(option({"--workers", "--threads"}, "threads", Integer, "Worker thread pool size"));

  server.add_command("status", "Check if server is running");

  auto& token = server.add_command("token", "Show the API token and a dashboard sign-in link");
  token.add_argument(option({"--rotate"}, "rotate", Switch, "Replace the token with a new one"));

  server.add_command("list", "List all running ANPR server instances");

  auto& upgrade = server.add_command("upgrade", "Upgrade package and restart server");
  upgrade.add_argument(option({"--host"}, "host", Text, "Host after restart"));
  upgrade.add_argument(option({"--port"}, "port", Integer, "Port after restart"));
  upgrade.add_argument(option({"--pip-args"}, "pip_args", Text, "Extra pip arguments"));

  auto& logs = server.add_command("logs", "View server logs");
  // The default of 50 means the command gets a number even when the option is left out. Short
  // options can be joined, so `logs -fn5` sets follow and reads 5 as lines.
  logs.add_argument(option({"--lines", "-n"}, "lines", Integer, "Number of lines", 50));
  logs.add_argument(option({"--follow", "-f"}, "follow", Switch, "Tail logs"));

  auto& detect = server.add_command("detect", "Send image(s) to running server for detection");
  detect.add_argument(positional("images", Arity::OneOrMore, "Image file(s) or glob patterns"));
  detect.add_argument(option({"--mmc"}, "mmc", Switch, "Include MMC enrichment (make, model, color)"));
  detect.add_argument(option({"--region"}, "region", Text, "OCR region for this request"));
  add_host_port(detect, "Server host (default: 127.0.0.1)", "Server port (default: 8000)");

  add_host_port(server.add_command("health", "Show server health status"), "Server host", "Server port");
  add_host_port(server.add_command("mmc", "MMC status and quota"), "Server host", "Server port");

  auto& region = server.add_command("region", "View/change server default region");
  // Without an argument name is null, which separates viewing the region from changing it. The
  // codes stand in the help and not in choices, so the parser lets other texts through to the
  // command.
  region.add_argument(positional(
      "name", Arity::ZeroOrOne,
      "New region (univ, euplus, eu, asia, na, korea, china, japan, or 2-letter country code)"));
  add_host_port(region, "Server host", "Server port");
}

}  // namespace

std::string version_line() { return std::string("Tolvane ANPR CLI v") + build::version; }

std::unique_ptr<ArgumentParser> build_command_table() {
  // Handed out through a unique_ptr because ArgumentParser can be neither copied nor moved.
  auto main = std::make_unique<ArgumentParser>(
      "tolvane-anpr", "Tolvane ANPR CLI - License Plate Detection and Recognition");
  main->add_version_option(version_line());
  main->add_subcommands("command", "Available commands");

  main->add_command("gpu-info", "Display GPU/CUDA information");

  auto& gpu_setup = main->add_command("gpu-setup", "Install/switch GPU backend (cuda, directml, cpu)");
  // Plain `gpu-setup` stores "cuda", so the command need not handle a missing target. The choices
  // also admit "gpu"; a word outside the list ends the parse with status 2.
  gpu_setup.add_argument(positional("gpu_target", Arity::ZeroOrOne, "Backend to install (default: cuda)", "cuda",
                                    {"cuda", "gpu", "directml", "cpu"}));

  main->add_command("model-info", "Show available models, regions, and backends");
  main->add_command("version", "Show version information");

  auto& mmc_setup = main->add_command("mmc-setup", "Install local MMC deps and download the on-device VLM model");
  mmc_setup.add_argument(
      option({"--hf-endpoint"}, "hf_endpoint", Text, "HuggingFace endpoint mirror (e.g. https://hf-mirror.com)"));
  mmc_setup.add_argument(
      option({"--server-bin"}, "server_bin", Text, "Path to an existing llama.cpp llama-server binary"));
  // "auto" is a real choice as well as the default, so leaving the option out and writing
  // `--llama-variant auto` give the same record.
  mmc_setup.add_argument(option({"--llama-variant"}, "llama_variant", Text,
                                "Prebuilt llama-server variant to install (default: auto)", "auto",
                                {"auto", "cpu", "vulkan", "cuda", "metal"}));
  mmc_setup.add_argument(
      option({"--llama-tag"}, "llama_tag", Text, "Pin a llama.cpp release tag (e.g. b10068); default: latest"));
  mmc_setup.add_argument(
      option({"--skip-llama"}, "skip_llama", Switch, "Do not auto-install llama-server, only report its status"));
  mmc_setup.add_argument(
      option({"--no-download"}, "no_download", Switch, "Do not download the model (still sets up llama-server)"));

  auto& mmc_backend = main->add_command("mmc-backend", "View/switch MMC backend (cloud | local)");
  // The null default is written out only because choices is the parameter after it. Null here
  // means "show the current backend", so it must not be replaced by one of the choices.
  mmc_backend.add_argument(
      positional("backend", Arity::ZeroOrOne, "Backend to use (omit to show current)", nullptr, {"cloud", "local"}));
  add_host_port(mmc_backend, "Running server host (for live switch)", "Running server port (for live switch)");

  auto& mmc_uninstall =
      main->add_command("mmc-uninstall", "Cleanly remove the on-device MMC llama-server and/or model");
  mmc_uninstall.add_argument(
      option({"--all"}, "all", Switch, "Also remove the downloaded VLM model (~/.tolvane/models/vlm)"));
  mmc_uninstall.add_argument(
      option({"--models-only"}, "models_only", Switch, "Remove only the VLM model, keep the llama-server binary"));
  mmc_uninstall.add_argument(option({"-y", "--yes"}, "yes", Switch, "Do not prompt for confirmation"));

  // The empty help keeps `read` out of the command listing, yet it parses like the others.
  // apply_bare_image_rewrite() depends on this exact name when it puts `read` before an image
  // path.
  auto& read = main->add_command("read", "");
  read.add_argument(positional("input", Arity::OneOrMore, "Input image file(s) or directory"));
  // Long options may be shortened to a unique prefix, so adding one can break scripts:
  // `--detector-m` works now, but a second option starting that way would make it ambiguous. The
  // model names have no choices list, so the parser does not reject unknown ones.
  read.add_argument(
      option({"--detector-model"}, "detector_model", Text, "Detector model (320p_fp32, 640p_fp32)", "640p_fp32"));
  read.add_argument(option({"--ocr-model"}, "ocr_model", Text, "OCR model (fp32, int8)", "fp32"));
  read.add_argument(option({"--region"}, "region", Text, "Region (eup/na/kr/cn/jp/univ or country code)", "univ"));
  // With a single choice, any value other than v17 is a usage error before the command starts.
  read.add_argument(option({"--detector-version"}, "detector_version", Text, "Detector version (default: v17)",
                           "v17", {"v17"}));
  read.add_argument(
      option({"--ocr-version"}, "ocr_version", Text, "OCR version (default: v17)", "v17", {"v17"}));
  read.add_argument(
      option({"--backend"}, "backend", Text, "Backend (default: cpu)", "cpu", {"cpu", "cuda", "directml"}));
  read.add_argument(option({"--confidence"}, "confidence", Decimal, "Min confidence threshold (default: 0.5)", 0.5));
  read.add_argument(option({"--output"}, "output", Text, "Save annotated image"));
  read.add_argument(option({"--json"}, "json", Text, "Save results as JSON"));

  // The first line of the server help is dropped and the rest becomes the epilog. For
  // "usage\nbody" find() gives 5 and substr(6) leaves "body". Without a line break npos + 1 wraps
  // to 0, so the whole text is kept.
  const std::string& server_help = server_help_text();
  auto& server = main->add_command("server", "Manage ANPR REST API server", "",
                                   server_help.substr(server_help.find('\n') + 1));
  add_server_commands(server);
  return main;
}

// Expects a record whose `command` is a name; run_tool() handles the null case before calling.
// Exceptions from the command pass through to the caller.
int run_command(const ArgRecord& args) {
  using Handler = std::function<int(const ArgRecord&)>;
  // Adapts a void command to the Handler signature: returning normally counts as status 0, and any
  // other outcome must be thrown. The function pointer is captured by value, so the handler stays
  // valid after this lambda is gone.
  auto plain = [](void (*command)(const ArgRecord&)) {
    return Handler([command](const ArgRecord& record) {
      command(record);
      return 0;
    });
  };
  // Built once, on the first call. gpu-setup is the one entry that turns a result into a status,
  // with false becoming 1.
  static const std::map<std::string, Handler> handlers = {
      {"gpu-info", plain(cmd_gpu_info)},
      {"gpu-setup", [](const ArgRecord& record) { return cmd_gpu_setup(record) ? 0 : 1; }},
      {"model-info", plain(cmd_model_info)},
      {"version", plain(cmd_version)},
      {"mmc-setup", plain(cmd_mmc_setup)},
      {"mmc-backend", plain(cmd_mmc_backend)},
      {"mmc-uninstall", plain(cmd_mmc_uninstall)},
      {"read", plain(cmd_read)},
      {"server", plain(cmd_server)},
  };
  // at() throws std::out_of_range for a name the map lacks, as happens when a command is added to
  // the table alone.
  return handlers.at(args.at("command").get<std::string>())(args);
}

}  // namespace tolvane::cli
