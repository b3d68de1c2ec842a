/*
 * Reads the account settings from the shared server state, sends one GET with short timeouts,
 * follows redirects by hand, and turns the JSON reply into both updated state and a returned
 * object. The call counters and the quota flag in the state change only after a 2xx reply has
 * parsed as a JSON object. Failures of the exchange end in a log entry and an empty object, so a
 * caller sees no difference between "not configured" and "failed" except in the log.
 */
#include "server/core/usage_query.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/http_client.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace tolvane::server::core {

namespace {

constexpr const char *still_attempted =
    " -- MMC inference will still be attempted per-request";

std::string origin_of(const std::string &url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority())
    return "";
  std::string origin = parsed->scheme();
  origin += "://";
  origin += parsed->encoded_authority();
  for (char &c : origin)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// The address a Location header names, resolved against the request's address.
std::string resolve_location(const std::string &base,
                             const std::string &location) {
  auto base_url = boost::urls::parse_uri(base);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base_url || !reference)
    return "";
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base_url, *reference, resolved))
    return "";
  return std::string(resolved.buffer());
}

std::string redacted(std::string text, const std::string &secret_url,
                     const std::string &shown) {
  // Ends because the caller's replacement is shorter than the text it replaces and does not
  // contain it; an empty search text would match forever, hence the check.
  for (std::size_t at; !secret_url.empty() &&
                       (at = text.find(secret_url)) != std::string::npos;) {
    text.replace(at, secret_url.size(), shown);
  }
  return text;
}

} // namespace

Json query_mmc_usage() {
  ServerState &s = state();
  const std::string base = s.mmc_usage_url.get();
  const std::string user = s.mmc_user_id.get();
  const std::string signature = s.mmc_signature.get();
  const std::string key = s.mmc_key.get();
  if (base.empty() || user.empty() || (signature.empty() && key.empty()))
    return Json::object();

  std::string url = base + "?user_id=" + http::quote(user);
  if (!signature.empty())
    url += "&signature=" + http::quote(signature);
  const std::string origin = origin_of(base);
  try {
    http::Request request;
    request.method = "GET";
    request.url = url;
    // The key is sent only when there is no signature; with both set, the signature in the query
    // is used alone.
    if (signature.empty())
      request.headers.emplace_back("X-Tolvane-Key", key);
    request.connect_timeout_sec = 3.0;
    request.read_timeout_sec = 3.0;
    request.follow_redirects = false;
    http::Response response = http::perform(request);
    // Redirects are followed by hand, and only within the configured origin:
    // the key header and the signature in the query must not reach another
    // host.
    for (int hops = 0;
         response.status >= 300 && response.status < 400 && hops < 5; ++hops) {
      const std::string next =
          resolve_location(request.url, response.header("location"));
      // Leaving the loop here keeps the 3xx response, which the range check below then logs as a
      // failed query.
      if (next.empty() || origin_of(next) != origin)
        break;
      request.url = next;
      response = http::perform(request);
    }
    if (response.status == 403) {
      add_log("MMC usage query rejected: the service refused the account's "
              "credentials (HTTP 403)",
              "error");
      return Json::object();
    }
    if (response.status == 401) {
      add_log("MMC usage query failed: the service refused the authentication "
              "(HTTP 401)",
              "error");
      return Json::object();
    }
    if (response.status < 200 || response.status > 299) {
      add_log("MMC usage query failed: HTTP " +
                  std::to_string(response.status) + still_attempted,
              "warning");
      return Json::object();
    }
    const Json reply = json_loads(response.body);
    if (!reply.is_object())
      throw std::runtime_error("usage reply is not a JSON object");
    const Json calls = reply.value("mmc_calls_today", Json(0));
    const Json limit = reply.value("mmc_daily_limit", Json(0));
    // A missing field defaults to 0 and is stored; a value of another type leaves the counter as
    // it was, yet is still returned to the caller.
    if (calls.is_number_integer())
      s.mmc_calls_today = calls.get<std::int64_t>();
    if (limit.is_number_integer())
      s.mmc_daily_limit = limit.get<std::int64_t>();
    const Json remaining = reply.value("mmc_remaining", Json(0));
    // Only a positive remainder clears the flag. Zero, which is also the default for a missing
    // field, neither sets nor clears it.
    if (remaining.is_number_integer() && remaining.get<std::int64_t>() > 0)
      s.set_mmc_quota_exhausted(false);
    Json usage = Json::object();
    usage["mmc_daily_limit"] = limit;
    usage["mmc_calls_today"] = calls;
    usage["mmc_remaining"] = remaining;
    return usage;
  } catch (const std::exception &error) {
    // An exception text may quote the full request address, so it is cut back to the base address
    // before logging.
    add_log("MMC usage query failed: " + redacted(error.what(), url, base) +
                still_attempted,
            "warning");
    return Json::object();
  }
}

} // namespace tolvane::server::core
