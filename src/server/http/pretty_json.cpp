#include "server/http/application.hpp"
#include "server/http/middleware.hpp"

namespace tolvane::server::http {

bool PrettyJsonMiddleware::wanted(const Request& request) {
  return request.query_param("pretty").value_or("true") != "false";
}

JsonDumpOptions PrettyJsonMiddleware::layout() {
  JsonDumpOptions options;
  options.item_separator = ",";
  options.key_separator = ": ";
  options.ensure_ascii = false;
  options.indent = 2;
  return options;
}

Response PrettyJsonMiddleware::reindent(Response response) {
  try {
    Json value = json_loads(response.body);
    std::string text = json_dumps(value, layout());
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
  if (!wanted(request)) co_return response;
  if (response.header("content-type").value_or("").rfind("application/json", 0) != 0) co_return response;
  // A stream is never collected here: it may not end (a live feed), and its producer must go on
  // seeing the real client, to stop once that client has gone.
  if (response.is_streaming()) co_return response;
  co_return reindent(std::move(response));
}

}  // namespace tolvane::server::http
