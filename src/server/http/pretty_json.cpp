#include "server/http/application.hpp"
#include "server/http/middleware.hpp"

namespace tolvane::server::http {
namespace {

// Collects a streamed JSON body so that it can be rewritten whole.
class BufferWriter : public StreamWriter {
 public:
  std::string data;
  boost::asio::awaitable<bool> write(std::string_view chunk) override {
    data.append(chunk);
    co_return true;
  }
  bool client_disconnected() const override { return false; }
  bool server_stopping() const override { return false; }
  boost::asio::awaitable<void> wait(std::chrono::milliseconds) override { co_return; }
  std::function<void()> waker() override {
    return [] {};
  }
};

}  // namespace

Response PrettyJsonMiddleware::reindent(Response response) {
  try {
    Json value = json_loads(response.body);
    JsonDumpOptions options;
    options.item_separator = ",";
    options.key_separator = ": ";
    options.ensure_ascii = false;
    options.indent = 2;
    std::string text = json_dumps(value, options);
    Response out;
    out.status = response.status;
    out.close_connection = response.close_connection;
    out.body = std::move(text);
    out.headers = {{"content-length", std::to_string(out.body.size())}, {"content-type", "application/json"}};
    for (auto& header : response.headers) {
      if (iequals(header.first, "content-length") || iequals(header.first, "content-type")) continue;
      out.headers.push_back(std::move(header));
    }
    return out;
  } catch (const std::exception&) {
    return response;  // not JSON after all: the reply leaves as it was produced
  }
}

boost::asio::awaitable<Response> PrettyJsonMiddleware::handle(Request& request, Next next) const {
  Response response = co_await next(request);
  if (request.query_param("pretty").value_or("true") == "false") co_return response;
  if (response.header("content-type").value_or("").rfind("application/json", 0) != 0) co_return response;
  if (response.is_streaming()) {
    BufferWriter buffer;
    co_await (*response.stream)(buffer);
    response.stream.reset();
    response.body = std::move(buffer.data);
    response.set_header("content-length", "");
  }
  co_return reindent(std::move(response));
}

}  // namespace tolvane::server::http
