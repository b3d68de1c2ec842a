/*
 * Runs HTTP requests through libcurl, with time-outs like those of Python's sockets and failures
 * sorted into kinds. A call to perform checks the request, sets up a fresh curl handle and blocks
 * in curl_easy_perform, while libcurl calls back into the free functions here with a Transfer on
 * perform's stack as shared state. Those callbacks collect status, headers and body, feed the
 * caller's hooks and record why they stopped a transfer, because libcurl's own code then says only
 * that a callback refused. The process-wide transport sits behind a mutex, is created on first use
 * and can be swapped at run time.
 */
#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "common/errors.hpp"
#include "common/pyform.hpp"

namespace tolvane::http {

namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first because std::equal reads b for the whole length of a. The casts
// keep bytes above 127 from reaching tolower as negative values, which is undefined behaviour.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) { return py_strip_chars(text, " \t\r\n"); }

// A CR or LF inside a URL, method or header would end its line early and start another one in the
// outgoing request, so perform refuses such values.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  // Must be set before libcurl can call back: the methods below dereference it without a check.
  const Request* request = nullptr;
  Response response;
  bool headers_delivered = false;
  bool aborted_by_caller = false;
  bool stalled = false;
  // True from on_connected until a redirect is followed. While it is false, on_progress holds the
  // stall clock at the present.
  bool connected = false;
  bool malformed = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  curl_off_t uploaded = 0;
  bool reply_started = false;

  // The request body has not gone out whole and no reply has begun: whatever ends the transfer now
  // happened while sending, which callers report as no reply.
  bool request_unsent() const {
    // For an empty body this is false from the start (0 < 0), so the other flags and the curl code
    // classify the failure. With 400 of 1000 bytes reported as sent, it is true until the first
    // header line or body chunk arrives.
    return !reply_started && uploaded < static_cast<curl_off_t>(request->body.size());
  }

  // Tells an intermediate hop from the final response, so that a hop's headers are not handed to
  // on_headers. A 302 without a Location is final and is delivered.
  bool is_followed_redirect() const {
    const int s = response.status;
    return request->follow_redirects && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
           !response.header("Location").empty();
  }

  bool deliver_headers() {
    // Set before the hook runs, so that neither trailers after a chunked body nor the body
    // callback can deliver the headers a second time.
    headers_delivered = true;
    if (request->on_headers && !request->on_headers(response.status, response.headers)) {
      aborted_by_caller = true;
      return false;
    }
    return true;
  }
};

// Runs once per header line, for each response in a redirect chain. Returning anything other than
// length makes libcurl fail the transfer.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.last_activity = Clock::now();
  t.reply_started = true;
  const std::string_view line = trim(std::string_view(data, length));
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim (1xx) or redirect response came before; keep only this one's.
    t.response.headers.clear();
    t.response.reason.clear();
    t.response.status = 0;
    // For "HTTP/1.1 404 Not Found", rest is "404 Not Found" and reason_start is 3, giving status
    // 404 and reason "Not Found". For "HTTP/1.1 200", reason_start is npos, so the whole rest is
    // the code and the reason stays empty.
    const std::size_t code_start = line.find(' ');
    if (code_start != std::string_view::npos) {
      const std::string_view rest = line.substr(code_start + 1);
      const std::size_t reason_start = rest.find(' ');
      try {
        t.response.status = std::stoi(std::string(rest.substr(0, reason_start)));
      } catch (const std::exception&) {
        // stoi throws when the code is no number or does not fit an int. The exception ends here
        // because it must not pass through libcurl's C frames; the flag lets kind_of report
        // Protocol.
        t.malformed = true;
        return 0;
      }
      if (reason_start != std::string_view::npos) t.response.reason = std::string(trim(rest.substr(reason_start + 1)));
    }
    return length;
  }
  // A blank line closes a header block. Below 200 nothing is delivered, since the final status
  // line is still to come.
  if (line.empty()) {
    if (t.is_followed_redirect()) {
      t.connected = false;  // the next hop's connect has its own limit
      return length;
    }
    if (t.response.status >= 200 && !t.headers_delivered && !t.deliver_headers()) return 0;
    return length;
  }
  // Only the first colon splits, so "X-Time: 10:30" gives "X-Time" and "10:30". A line without a
  // colon is ignored.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return length;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.last_activity = Clock::now();
  t.reply_started = true;
  // Keeps headers ahead of the body when on_header_line has not delivered them.
  if (!t.headers_delivered && !t.deliver_headers()) return 0;
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, length))) {
      t.aborted_by_caller = true;
      return 0;
    }
  } else {
    t.response.body.append(data, length);
  }
  return length;
}

// Python's socket time-out bounds each wait for data; libcurl's own CURLOPT_TIMEOUT would bound the whole
// transfer, so stalls are measured here instead.
int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
  (void)down_total;
  (void)up_total;
  auto& t = *static_cast<Transfer*>(user);
  // Stored ahead of the early returns, since request_unsent needs it even when no stall limit
  // applies.
  t.uploaded = up_now;
  const auto now = Clock::now();
  const double limit = t.request->read_timeout_sec;
  if (!t.connected || !std::isfinite(limit) || limit <= 0) {
    t.last_activity = now;
    return 0;
  }
  // Movement in either direction restarts the wait, so with a limit of 30 a byte every 29 seconds
  // keeps a transfer going, while 31 silent seconds end it.
  if (down_now != t.last_down || up_now != t.last_up) {
    t.last_down = down_now;
    t.last_up = up_now;
    t.last_activity = now;
    return 0;
  }
  const double idle = std::chrono::duration<double>(now - t.last_activity).count();
  if (idle > limit) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// Called once a connection is up, before each request goes out (also after a redirect): the connect
// phase has its own limit, so the stall clock starts here.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// The order of the tests matters. A caller's abort comes first, and an unfinished upload comes
// before a stall: going silent after 400 of 1000 body bytes is NoReply, not Timeout. The curl code
// decides only when no flag applies.
FailureKind kind_of(CURLcode code, const Transfer& t) {
  if (t.aborted_by_caller) return FailureKind::Aborted;
  if (t.request_unsent()) return FailureKind::NoReply;
  if (t.stalled) return FailureKind::Timeout;
  if (t.malformed) return FailureKind::Protocol;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect limit is set
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    // The server closed the connection without sending a byte, so this counts with the failed
    // connections.
    case CURLE_GOT_NOTHING:
      return FailureKind::NoReply;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return FailureKind::Protocol;
    // A connection broken while receiving (CURLE_RECV_ERROR) lands here, among others.
    default:
      return FailureKind::Other;
  }
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Has no fields: handle, header list and Transfer are local to perform, so concurrent calls on one
// instance share none of them.
class CurlTransport final : public Transport {
 public:
  Response perform(const Request& request) override {
    if (has_line_break(request.url) || has_line_break(request.method) || request.method.empty())
      throw ValueError("invalid HTTP request line");
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) throw TransportError(FailureKind::Other, "could not start an HTTP transfer");
    CURL* curl = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto add_header = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) throw TransportError(FailureKind::Other, "out of memory building headers");
      // Appending to a non-empty list returns the same head pointer. Ownership is given up first
      // because reset alone would free the very list it is taking over.
      headers.release();
      headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
        throw ValueError("Invalid header name or value: " + name);
      // "Name;" is libcurl's form for a header sent with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    const bool caller_sets_expect = std::any_of(request.headers.begin(), request.headers.end(),
                                                [](const auto& h) { return equals_ignoring_case(h.first, "Expect"); });
    if (!caller_sets_expect) add_header("Expect:");  // no "100-continue" round trip before bodies

    Transfer t;
    t.request = &request;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for time-outs, which affect the whole process and not just
    // this thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // HTTP/1.1 only, as Python's clients speak it; HTTP/2 has no reason phrases.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, to_milliseconds(request.connect_timeout_sec));
    if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
    // 2 requires the certificate to name the host; the peer check alone accepts a valid
    // certificate issued for a different one.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      // With HEAD as a mere custom method name, libcurl would wait for the body that
      // Content-Length announces.
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // The three named methods come in here even with an empty body, so that a length of 0 is sent.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      // Without an explicit size libcurl would use strlen and cut the body at its first zero byte.
      // CURLOPT_POSTFIELDS keeps just the pointer, so request.body must not change until the
      // transfer ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      // A POST turned into a GET by a 301/302/303 is what Python's urllib does too; keep the method name
      // for the others.
      if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default, and the read time-out depends on them.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);

    t.last_activity = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
      const FailureKind kind = kind_of(code, t);
      std::string message;
      // A stall during the upload has kind NoReply but still reads "timed out".
      if (t.stalled) message = "timed out";
      else if (kind == FailureKind::Aborted) message = "transfer aborted";
      else message = error_text[0] ? error_text : curl_easy_strerror(code);
      throw TransportError(kind, message);
    }
    // Covers a successful transfer in which neither callback delivered the headers, so on_headers
    // has run before any response is returned.
    if (!t.headers_delivered && !t.deliver_headers()) throw TransportError(FailureKind::Aborted, "transfer aborted");
    char* effective_url = nullptr;
    // The string belongs to the curl handle and is copied before the handle is cleaned up.
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK && effective_url)
      t.response.effective_url = effective_url;
    return std::move(t.response);
  }

 private:
  static long to_milliseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;  // 0: libcurl's own default
    // Rounding up keeps a tiny limit from becoming 0: 0.0004 s gives 1 ms. The cap of 2.0e9 fits a
    // 32-bit long.
    return static_cast<long>(std::min(std::ceil(seconds * 1000.0), 2.0e9));
  }
};

std::mutex g_transport_mutex;
std::shared_ptr<Transport> g_transport;

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_case(key, name)) return value;
  return {};
}

std::shared_ptr<Transport> curl_transport() {
  static std::once_flag initialised;
  // Must finish before the first easy handle is made; threads arriving together wait for the one
  // call.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  static const auto transport = std::make_shared<CurlTransport>();
  return transport;
}

std::shared_ptr<Transport> default_transport() {
  {
    std::lock_guard lock(g_transport_mutex);
    if (g_transport) return g_transport;
  }
  auto transport = curl_transport();
  std::lock_guard lock(g_transport_mutex);
  // The lock was released while the libcurl transport was fetched, so another thread may have
  // installed one meanwhile; that one is kept.
  if (!g_transport) g_transport = transport;
  return g_transport;
}

// Passing null makes the next default_transport call install the libcurl one again. Requests under
// way hold their own shared_ptr, which keeps a replaced transport alive until they end.
void set_default_transport(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(g_transport_mutex);
  g_transport = std::move(transport);
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // As a signed char, a byte above 127 would give a negative index into kHex. The UTF-8 text
    // "a/é" becomes "a%2F%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace tolvane::http
