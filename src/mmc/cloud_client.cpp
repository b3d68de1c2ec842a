/*
 * Carries one frame and its plate list to the cloud service as a multipart POST, and queries the
 * account's usage with the same request settings. enrich prepares the JPEG and passes it to
 * post_mmc_anpr, which builds the body, performs the transfer and turns transport, status and
 * reply failures into RuntimeError; status instead returns them as an object with an "error" key.
 * The constructor fixes the address and its permitted protocols once, and both requests reuse
 * them. The settings slot is shared by the process and guarded by a mutex, but each client copies
 * what it needs, so a later set_cloud_settings leaves existing clients unchanged.
 */
#include "common/pyform.hpp"
#include "mmc/cloud_client.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "mmc/local_settings.hpp"
#include "common/utf8.hpp"

namespace tolvane::mmc {
namespace {

// Function-local statics are created on first use, so the settings can be read or set even while
// other globals are still being initialised.
std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty until set_cloud_settings runs, which stands for the defaults. Touch it only while holding
// settings_mutex.
std::optional<CloudSettings>& settings_slot() {
  static std::optional<CloudSettings> slot;
  return slot;
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The "message" of an error reply, or "" when the body holds none.
std::string error_detail(const std::string& body) {
  // A successful reply must pass a strict UTF-8 check, but an error body is decoded with
  // replacement, so one bad byte does not hide the service's message.
  const std::string text = utf8_decode_replace(body);
  if (text.empty()) return {};
  Json parsed;
  try {
    parsed = json_loads(text);
  } catch (const std::exception&) {
    return {};
  }
  if (!parsed.is_object()) return {};
  const auto message = parsed.find("message");
  if (message == parsed.end() || message->is_null()) return {};
  if (message->is_string()) return message->get<std::string>();
  return truthy(*message) ? py_str(*message) : std::string();
}

// Thrown for the messages that are final (HTTP error statuses, no reply).
struct FinalFailure {
  // Not derived from std::exception, so the handler that adds "Request failed: " cannot catch it
  // and this text reaches the caller without that prefix.
  std::string message;
};

Json parse_reply_object(const std::string& body) {
  if (!is_valid_utf8(body)) throw RuntimeError("reply is not valid UTF-8");
  Json parsed = json_loads(body);
  if (!parsed.is_object()) throw RuntimeError("reply is not a JSON object");
  return parsed;
}

http::Request make_request(const std::string& url, const std::string& protocols, std::int32_t timeout) {
  http::Request request;
  request.url = url;
  // The same limit applies to connecting and to reading separately, so a whole call may last
  // longer than `timeout`.
  request.connect_timeout_sec = timeout;
  request.read_timeout_sec = timeout;
  // A redirect would carry the credential elsewhere: a 3xx is reported as the service's error.
  request.follow_redirects = false;
  request.protocols = protocols;
  request.redirect_protocols = protocols;
  return request;
}

}  // namespace

CloudSettings cloud_settings() {
  std::lock_guard lock(settings_mutex());
  const auto& slot = settings_slot();
  // The copy is made before the lock is released, so the caller's value stays stable while another
  // thread replaces the slot.
  return slot ? *slot : CloudSettings{};
}

void set_cloud_settings(const CloudSettings& settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = settings;
}

std::string build_enrich_body(const std::string& boundary, const std::string& user, const std::string& credential,
                              const std::string& jpeg, const Json& anpr_results) {
  Json user_json = Json::object();
  user_json["user_id"] = user;
  user_json["signature"] = credential;
  Json plates = Json::object();
  plates["results"] = anpr_results;

  const std::string crlf = "\r\n";
  std::string body;
  // The extra 1024 bytes only spare reallocations for the headers and JSON; a longer plate list
  // still fits, because the string grows.
  body.reserve(jpeg.size() + 1024);
  body += "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"user\"" + crlf;
  body += "Content-Type: application/json" + crlf + crlf;
  body += json_dumps(user_json);
  body += crlf;
  body += "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"" + crlf;
  body += "Content-Type: image/jpeg" + crlf + crlf;
  body += jpeg;
  body += crlf + "--" + boundary + crlf;
  body += "Content-Disposition: form-data; name=\"anpr_results\"" + crlf;
  body += "Content-Type: application/json" + crlf + crlf;
  body += json_dumps(plates);
  body += crlf;
  // The closing delimiter differs from the earlier ones by its two trailing hyphens, which tell a
  // multipart reader that no further part follows.
  body += "--" + boundary + "--" + crlf;
  return body;
}

std::string usage_address(const std::string& endpoint) {
  // Without "/v1/" in the endpoint, find gives npos and substr keeps the whole string. Thus both
  // "host/v1/mmc/anpr" and "host" lead to "host/v1/mmc/usage".
  const auto cut = endpoint.find("/v1/");
  return endpoint.substr(0, cut) + "/v1/mmc/usage";
}

tl_anpr_mmc::tl_anpr_mmc(std::string user_name, const std::string& credential, std::string mmc_secret,
                         const CloudSettings& settings)
    : user_(std::move(user_name)),
      credential_(py_strip(credential)),
      mmc_secret_(std::move(mmc_secret)),
      url_(settings.endpoint),
      header_(settings.secret_header) {
  if (url_.empty()) throw RuntimeError("MMC endpoint unavailable");
  protocols_ = allowed_protocols(url_);
  // rfind with position 0 tests only the start of the string. The refusal comes at construction,
  // before any request could carry the credential.
  if (protocols_ == "https" && url_.rfind("https://", 0) != 0) {
    throw RuntimeError("MMC endpoint must use https: the account credential is not sent over plain HTTP");
  }
}

Json tl_anpr_mmc::enrich(const cv::Mat& bgr, const Json& anpr_results) {
  // The array form marks three-channel pixels as blue-green-red, so the JPEG step swaps them; the
  // rgb form would send red and blue exchanged.
  return enrich(FrameImage::array(bgr), anpr_results, 10);
}

Json tl_anpr_mmc::enrich(const FrameImage& image, const Json& anpr_results, std::int32_t timeout) {
  // Checked before the JPEG is made, so a frame without plates costs neither encoding nor a
  // request.
  if (!truthy(anpr_results)) throw ValueError("Empty ANPR results");
  const std::string img_bytes = to_jpeg_bytes(image);
  if (img_bytes.empty()) throw ValueError("Invalid image");
  // Started after the JPEG is ready: "_client_sec" covers building the body, the transfer and
  // parsing, but not image preparation.
  const double started = wall_seconds();
  Json result = post_mmc_anpr(img_bytes, anpr_results, timeout);
  result["_client_sec"] = py_round(wall_seconds() - started, 3);
  return result;
}

Json tl_anpr_mmc::post_mmc_anpr(const std::string& img_bytes, const Json& anpr_results, std::int32_t timeout) const {
  using namespace std::chrono;
  const auto millis = static_cast<long long>(wall_seconds() * 1000);
  // The header and the body must carry the same boundary. At 1700000000.5 seconds it is
  // "----B1700000000500".
  const std::string boundary = "----B" + std::to_string(millis);
  http::Request request = make_request(url_, protocols_, timeout);
  request.method = "POST";
  request.body = build_enrich_body(boundary, user_, credential_, img_bytes, anpr_results);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  if (!mmc_secret_.empty() && !header_.empty()) request.headers.emplace_back(header_, mmc_secret_);

  try {
    http::Response response;
    try {
      response = http::perform(request);
    } catch (const http::TransportError& error) {
      // Other transport failures are rethrown past this inner try and get the "Request failed: "
      // prefix below.
      if (error.kind() == http::FailureKind::NoReply) throw FinalFailure{std::string("Connection failed: ") + error.what()};
      throw;
    }
    if (response.status < 200 || response.status > 299) {
      std::string detail = error_detail(response.body);
      // The service's own message wins; the fixed texts only fill in when the body gave none.
      if (detail.empty()) {
        if (response.status == 429) {
          detail = "Daily quota exceeded";
        } else if (response.status == 401) {
          detail = "Unauthorized - check MMC secret";
        } else {
          detail = "MMC server error (" + std::to_string(response.status) + ")";
        }
      }
      throw FinalFailure{detail};
    }
    Json result = parse_reply_object(response.body);
    const auto error = result.find("error");
    if (error != result.end()) {
      // An "error" without "results" fails the call. With both present the results are kept, and a
      // truthy error is repeated under "mmc_error" so that the caller can notice a partial
      // success.
      if (!result.contains("results")) {
        throw RuntimeError("MMC cloud error: " + (error->is_string() ? error->get<std::string>() : py_str(*error)));
      }
      if (truthy(*error)) {
        // Copied before the insertion, because adding a key may move the object's entries and
        // invalidate the iterator.
        Json copy = *error;
        result["mmc_error"] = std::move(copy);
      }
    }
    return result;
  } catch (const FinalFailure& failure) {
    throw RuntimeError(failure.message);
  } catch (const std::exception& error) {
    throw RuntimeError(std::string("Request failed: ") + error.what());
  }
}

Json tl_anpr_mmc::status(std::int32_t timeout) const {
  auto error_form = [](const std::string& text) {
    Json form = Json::object();
    form["error"] = text;
    return form;
  };
  try {
    const std::string address = usage_address(url_) + "?user_id=" + http::quote(user_);
    // Parsing the address first gives a malformed endpoint its own message instead of a transport
    // failure.
    if (!boost::urls::parse_uri(address)) return error_form("malformed MMC endpoint: " + url_);
    http::Request request = make_request(address, protocols_, timeout);
    request.headers.emplace_back("X-Tolvane-Key", credential_);
    const http::Response response = http::perform(request);
    if (response.status < 200 || response.status > 299) {
      std::string detail = error_detail(response.body);
      if (detail.empty()) detail = "Usage check failed (" + std::to_string(response.status) + ")";
      return error_form(detail);
    }
    const Json reply = parse_reply_object(response.body);
    Json report = Json::object();
    for (const char* key : {"mmc_daily_limit", "mmc_calls_today", "mmc_remaining"}) {
      const auto found = reply.find(key);
      // A counter missing from the reply is reported as 0: a reply holding only "mmc_daily_limit":
      // 100 yields 100, 0 and 0.
      report[key] = found == reply.end() ? Json(0) : *found;
    }
    return report;
  } catch (const std::exception& error) {
    return error_form(error.what());
  }
}

}  // namespace tolvane::mmc
