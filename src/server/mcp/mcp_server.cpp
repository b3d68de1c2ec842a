/*
 * Answers tool listings from a catalogue built once, and runs each tool call through dispatch_tool
 * with the hooks given at creation. A call logs its name, awaits the dispatch and wraps the JSON
 * value as one text item; a std::exception takes the same way out as an error object. Text from
 * the agent passes through printable_line before it reaches the log sink.
 */
#include "server/mcp/mcp_server.hpp"

#include <cstdio>

#include "build_config.hpp"
#include "common/errors.hpp"
#include "server/mcp/tool_catalogue.hpp"

namespace tolvane::server::mcp {

namespace {

// Agents choose tool names and error texts carry their input: a control
// character must not start a line of its own in the log.
std::string printable_line(const std::string &text) {
  // Bytes from 0x80 up pass unchanged, so UTF-8 text survives. A newline, 0x0A, becomes the four
  // characters \x0a: the high half picks '0', the low half 'a'.
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Json text_content(std::string text) {
  return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
}

class AnprToolServer : public http::McpToolServer {
public:
  AnprToolServer(ToolHooks hooks, LogSink log)
      : hooks_(std::move(hooks)), log_(std::move(log)),
        tools_(tool_catalogue()) {}

  std::string server_name() const override { return "tolvane-anpr"; }
  std::string server_version() const override { return build::version; }

  Json list_tools() override {
    log_(LogLevel::debug, "MCP: Tool list requested", {});
    return tools_;
  }

  // The coroutine keeps references to name and arguments, so the caller must keep both alive until
  // the awaited call ends. An exception not derived from std::exception passes on to the caller.
  boost::asio::awaitable<Json> call_tool(const std::string &name,
                                         const Json &arguments) override {
    log_(LogLevel::info, printable_line("MCP: Tool call: " + name), {});
    std::string failure;
    std::string failure_detail;
    try {
      auto running = dispatch_tool(hooks_, name, arguments);
      Json value = co_await std::move(running);
      co_return text_content(json_dumps(value));
    } catch (const std::exception &error) {
      // The agent receives only this text; the description in failure_detail goes to the log
      // alone.
      failure = tool_error_text(error);
      failure_detail = describe_error(error);
    }
    log_(LogLevel::error, printable_line("MCP tool error: " + failure),
         printable_line(failure_detail));
    co_return text_content(json_dumps(Json{{"error", failure}}));
  }

private:
  ToolHooks hooks_;
  LogSink log_;
  const Json tools_;
};

} // namespace

LogSink standard_error_log() {
  return [](LogLevel level, const std::string &message,
            const std::string &detail) {
    if (level != LogLevel::error)
      return;
    std::string line = message + "\n";
    if (!detail.empty())
      line += detail + "\n";
    // Message and detail go out in one write, so another thread's output does not fall between
    // them.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

// The sink is called without a check, so log must hold a callable.
std::shared_ptr<http::McpToolServer> create_mcp_server(ToolHooks hooks,
                                                       LogSink log) {
  return std::make_shared<AnprToolServer>(std::move(hooks), std::move(log));
}

} // namespace tolvane::server::mcp
