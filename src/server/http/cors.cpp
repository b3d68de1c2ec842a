/*
 * Adds cross-origin headers to replies and answers pre-flight requests without running the inner
 * layers. Requests without an Origin header, or with no origins configured, pass through
 * unchanged. Otherwise a pre-flight is judged on the spot, and anything else goes to the next
 * layer first and has its response headers amended afterwards; an origin that is not allowed is
 * still served, only without the header that permits it.
 */
#include <algorithm>

#include "server/http/middleware.hpp"

namespace tolvane::server::http {
namespace {
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}
}  // namespace

CorsMiddleware::CorsMiddleware(Options options) : options_(std::move(options)) {
  allow_all_origins_ = std::find(options_.allow_origins.begin(), options_.allow_origins.end(), "*") !=
                       options_.allow_origins.end();
  allow_all_headers_ = std::find(options_.allow_headers.begin(), options_.allow_headers.end(), "*") !=
                       options_.allow_headers.end();
}

bool CorsMiddleware::origin_allowed(const std::string& origin) const {
  if (allow_all_origins_) return true;
  return std::find(options_.allow_origins.begin(), options_.allow_origins.end(), origin) != options_.allow_origins.end();
}

boost::asio::awaitable<Response> CorsMiddleware::handle(Request& request, Next next) const {
  auto origin = request.header("origin");
  if (!origin || options_.allow_origins.empty()) co_return co_await next(request);

  auto requested_method = request.header("access-control-request-method");
  // An OPTIONS request without access-control-request-method is no pre-flight and goes on to the
  // next layer.
  if (request.method == "OPTIONS" && requested_method) {
    Headers headers;
    bool explicit_origin = !allow_all_origins_;
    if (explicit_origin) {
      // The reply depends on the origin, so caches must keep the variants apart; a refused origin
      // gets this header too.
      headers.emplace_back("vary", "Origin");
    } else {
      headers.emplace_back("access-control-allow-origin", "*");
    }
    headers.emplace_back("access-control-allow-methods", join(options_.allow_methods));
    headers.emplace_back("access-control-max-age", std::to_string(options_.max_age));
    std::vector<std::string> failures;
    if (origin_allowed(*origin)) {
      if (explicit_origin) headers.emplace_back("access-control-allow-origin", *origin);
    } else {
      failures.emplace_back("origin");
    }
    if (std::find(options_.allow_methods.begin(), options_.allow_methods.end(), *requested_method) ==
        options_.allow_methods.end())
      failures.emplace_back("method");
    if (auto requested_headers = request.header("access-control-request-headers"); requested_headers && allow_all_headers_)
      headers.emplace_back("access-control-allow-headers", *requested_headers);
    // Failures are collected, not returned at the first: a wrong origin and a wrong method
    // together give 400 with "Disallowed CORS origin, method".
    Response response = failures.empty() ? text_response("OK", 200) : text_response("Disallowed CORS " + join(failures), 400);
    // Pre-flight headers first, then the reply's own, as the framework orders them.
    for (auto& header : response.headers) headers.push_back(std::move(header));
    response.headers = std::move(headers);
    co_return response;
  }

  Response response = co_await next(request);
  if (allow_all_origins_) response.set_header("access-control-allow-origin", "*");
  if (!options_.expose_headers.empty())
    response.set_header("access-control-expose-headers", join(options_.expose_headers));
  bool has_cookie = request.header("cookie").has_value();
  // Browsers reject "*" for requests with credentials, so when a cookie is present the wildcard
  // set above is replaced by the caller's origin. Vary then has to name Origin: an existing
  // "Accept" becomes "Accept, Origin".
  if ((allow_all_origins_ && has_cookie) || (!allow_all_origins_ && origin_allowed(*origin))) {
    response.set_header("access-control-allow-origin", *origin);
    auto vary = response.header("vary");
    response.set_header("vary", vary ? *vary + ", Origin" : "Origin");
  }
  co_return response;
}

}  // namespace tolvane::server::http
