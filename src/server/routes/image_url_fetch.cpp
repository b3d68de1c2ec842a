/*
 * Checks a client-given URL in two stages, then downloads its body into memory. checked_url parses
 * the text with libcurl's URL API, judges the host as written and hands the same parsed handle to
 * fetch_image_url, so the check and the transfer cannot read the URL differently. No name is
 * resolved at that stage; open_checked_socket judges the resolved address when libcurl is about to
 * connect. A Transfer carries the body and the reason for a refusal from the callbacks back to
 * fetch_image_url. Both stages read loopback_allowance, so an exception has to pass each of them.
 */
#include "server/routes/image_url_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>

#include "common/errors.hpp"

namespace tolvane::server::routes {

namespace {

std::atomic<std::uint16_t> loopback_allowance{0};

// Compared as prefixes of the lower-cased host, so "localhost.example.com" is refused along with
// "localhost".
constexpr std::array<const char *, 4> blocked_name_prefixes = {
    "localhost", "0.0.0.0", "metadata.google.internal", "169.254.169.254"};

bool in_block(std::uint32_t address, std::uint32_t network, int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask =
      prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Expects host byte order: callers convert with ntohl or build the value with v4_at.
bool internal_v4(std::uint32_t a) {
  static const std::array<std::pair<std::uint32_t, int>, 15> blocks = {{
      {ipv4(0, 0, 0, 0), 8},
      {ipv4(10, 0, 0, 0), 8},
      {ipv4(100, 64, 0, 0), 10},
      {ipv4(127, 0, 0, 0), 8},
      {ipv4(169, 254, 0, 0), 16},
      {ipv4(172, 16, 0, 0), 12},
      {ipv4(192, 0, 0, 0), 24},
      {ipv4(192, 0, 2, 0), 24},
      {ipv4(192, 88, 99, 0), 24},
      {ipv4(192, 168, 0, 0), 16},
      {ipv4(198, 18, 0, 0), 15},
      {ipv4(198, 51, 100, 0), 24},
      {ipv4(203, 0, 113, 0), 24},
      {ipv4(224, 0, 0, 0), 4},
      {ipv4(240, 0, 0, 0), 4}, // 240/4 holds broadcast
  }};
  for (const auto &[network, prefix] : blocks) {
    if (in_block(a, network, prefix))
      return true;
  }
  return false;
}

std::uint32_t v4_at(const unsigned char *bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

bool internal_v6(const unsigned char *b) {
  // Only global unicast (2000::/3) can be public; everything else is loopback,
  // unspecified, mapped, unique-local, link-local, multicast or reserved by the
  // IETF.
  if ((b[0] & 0xE0) != 0x20)
    return true;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02)
    return true; // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8)
    return true; // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x02)
    return internal_v4(v4_at(b + 2)); // 6to4 carries an IPv4
  return false;
}

// A plain dotted quad: four decimal parts of 1..3 digits, each 0..255, none
// with a leading zero.
bool strict_ipv4(const std::string &host, std::uint32_t &address) {
  address = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    std::size_t end = pos;
    while (end < host.size() && host[end] >= '0' && host[end] <= '9')
      ++end;
    const std::size_t length = end - pos;
    // The limit of three digits also keeps std::stoul from overflowing. A lone "0" passes; "010"
    // does not, since some parsers read it as octal.
    if (length == 0 || length > 3 || (length > 1 && host[pos] == '0'))
      return false;
    const unsigned value =
        static_cast<unsigned>(std::stoul(host.substr(pos, length)));
    if (value > 255)
      return false;
    address = (address << 8) | value;
    ++parts;
    if (parts < 4) {
      if (end >= host.size() || host[end] != '.')
        return false;
      pos = end + 1;
    } else if (end != host.size()) {
      // Text after the fourth part fails the match, so "1.2.3.4." and "1.2.3.4.5" are not dotted
      // quads.
      return false;
    }
  }
  return true;
}

// Answers true whenever the host cannot be judged: an empty host, a bad bracketed literal or an
// odd numeric form is refused like an internal one.
bool host_is_internal(std::string host) {
  for (char &c : host)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The position of "]" minus one is the length inside the brackets: in "[::1]" it is 4 - 1 = 3,
  // giving "::1". A zone such as "%eth0" is cut off because inet_pton does not accept one.
  if (!host.empty() && host.front() == '[') {
    std::string inner = host.substr(1, host.find(']') == std::string::npos
                                           ? std::string::npos
                                           : host.find(']') - 1);
    if (auto zone = inner.find('%'); zone != std::string::npos)
      inner.resize(zone);
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1)
      return true;
    return internal_v6(address.s6_addr);
  }
  if (host.empty())
    return true;
  std::uint32_t literal = 0;
  if (strict_ipv4(host, literal))
    return internal_v4(literal);
  // Other numeric forms (127.1, 2130706433, 0x7f.1, 010.0.0.1) mean different
  // addresses to different parsers; none is accepted.
  in_addr loose{};
  if (inet_aton(host.c_str(), &loose) != 0)
    return true;
  for (const char *prefix : blocked_name_prefixes) {
    if (host.rfind(prefix, 0) == 0)
      return true;
  }
  // The name is merely not on the list here; the addresses behind it are judged in
  // open_checked_socket.
  return false;
}

// The host of the URL text itself, split the generic way: after the last "@" of
// the authority, inside brackets or before the first ":".
std::string raw_host(const std::string &url) {
  const std::size_t slashes = url.find("//");
  if (slashes == std::string::npos)
    return "";
  const std::size_t start = slashes + 2;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(
      start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos)
    authority.erase(0, at + 1);
  // Without a closing bracket, npos + 1 wraps to 0 and the result is empty, so the URL is refused.
  if (authority.rfind('[', 0) == 0)
    return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// Owns the CURLU. A copy would clean the same handle up twice, so it is passed on inside a
// unique_ptr.
struct UrlHandle {
  CURLU *handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
  std::string part(CURLUPart which) const {
    char *text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr)
      return "";
    std::string out = text;
    curl_free(text);
    return out;
  }
};

// Parses and checks; answers the parsed URL for the fetch.
std::unique_ptr<UrlHandle> checked_url(const std::string &url) {
  auto parsed = std::make_unique<UrlHandle>();
  if (parsed->handle == nullptr)
    throw RuntimeError("out of memory");
  // A literal space is sent percent-encoded, as web clients send it; the
  // parser would refuse it.
  std::string spaced;
  for (const char c : url)
    spaced += c == ' ' ? std::string("%20") : std::string(1, c);
  // CURLU_NON_SUPPORT_SCHEME lets schemes unknown to libcurl parse, so they reach the scheme test
  // below and end as InternalUrlError, not ValueError.
  if (const CURLUcode code =
          curl_url_set(parsed->handle, CURLUPART_URL, spaced.c_str(),
                       CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    throw ValueError(std::string("Invalid URL '") + url +
                     "': " + curl_url_strerror(code));
  }
  std::string scheme = parsed->part(CURLUPART_SCHEME);
  for (char &c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    throw InternalUrlError();
  const std::string host = parsed->part(CURLUPART_HOST);
  // The exception needs the port written in the URL, as part() gives "" for an implied one. The
  // raw text must match too, because libcurl can rewrite a host such as 127.1 to 127.0.0.1.
  const std::uint16_t allowed_port = loopback_allowance.load();
  if (allowed_port != 0 && host == "127.0.0.1" &&
      raw_host(url) == "127.0.0.1" &&
      parsed->part(CURLUPART_PORT) == std::to_string(allowed_port)) {
    return parsed;
  }
  // Both readings of the host must pass, so a spelling that libcurl normalizes is still judged as
  // the client wrote it.
  if (host_is_internal(host) || host_is_internal(raw_host(url)))
    throw InternalUrlError();
  return parsed;
}

// Handed to both callbacks by pointer, so it must stay in place until curl_easy_perform returns.
// The flags keep the cause, which libcurl would report only as a general write or connect error.
struct Transfer {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
  bool refused_address = false;
};

std::size_t on_body(char *data, std::size_t size, std::size_t count,
                    void *user) {
  auto &transfer = *static_cast<Transfer *>(user);
  const std::size_t bytes = size * count;
  // A body of exactly max_bytes passes. With a cap of 10 and 8 bytes stored, a chunk of 3 is
  // dropped whole, and returning fewer bytes than were offered makes libcurl abort.
  if (transfer.body.size() + bytes > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// libcurl calls this with the resolved address it will connect to, so no second lookup can slip in
// between check and use.
curl_socket_t open_checked_socket(void *user, curlsocktype,
                                  curl_sockaddr *address) {
  auto &transfer = *static_cast<Transfer *>(user);
  const auto *socket_address =
      reinterpret_cast<const sockaddr *>(&address->addr);
  bool allowed = !is_internal_address(socket_address);
  const std::uint16_t allowed_port = loopback_allowance.load();
  if (!allowed && allowed_port != 0 && socket_address->sa_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(socket_address);
    allowed = ntohl(v4->sin_addr.s_addr) == ipv4(127, 0, 0, 1) &&
              ntohs(v4->sin_port) == allowed_port;
  }
  if (!allowed) {
    transfer.refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Only called for a status outside 200..299.
std::string status_class(long status) {
  if (status >= 300 && status < 400)
    return "Redirect response";
  if (status >= 400 && status < 500)
    return "Client error";
  if (status >= 500 && status < 600)
    return "Server error";
  return "Unexpected status";
}

} // namespace

bool is_internal_address(const sockaddr *address) {
  if (address->sa_family == AF_INET) {
    return internal_v4(
        ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    return internal_v6(
        reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr.s6_addr);
  }
  // Families other than IPv4 and IPv6 are refused.
  return true;
}

void allow_loopback_port(std::uint16_t port) { loopback_allowance = port; }

void reject_internal_url(const std::string &url) { checked_url(url); }

std::string fetch_image_url(const std::string &url, const FetchLimits &limits) {
  const std::unique_ptr<UrlHandle> parsed = checked_url(url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           curl_easy_cleanup);
  if (!curl)
    throw RuntimeError("could not start the HTTP client");
  Transfer transfer;
  transfer.max_bytes = limits.max_bytes;
  char error[CURL_ERROR_SIZE] = {0};
  const long timeout = static_cast<long>(limits.timeout_sec);
  CURL *handle = curl.get();
  // libcurl borrows this handle, so parsed has to outlive the transfer.
  curl_easy_setopt(handle, CURLOPT_CURLU, parsed->handle);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string also overrides proxy settings from the environment. Through a proxy, the
  // socket callback would see the proxy's address instead of the target's.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeout);
  // Gives up when the speed stays below 1 byte per second for the timeout. This limits stalls, not
  // the total time.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeout);
  // Stops early when the reply declares too large a size; on_body counts the bytes that do arrive.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(handle);
  // Tested before the result code, so one refused address fails the fetch even if another address
  // of the same name then connected.
  if (transfer.refused_address)
    throw InternalUrlError();
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw RuntimeError("Image at URL exceeds " +
                       std::to_string(limits.max_bytes) + " bytes");
  }
  if (code != CURLE_OK)
    throw RuntimeError(error[0] != '\0' ? error : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    throw RuntimeError(status_class(status) + " '" + std::to_string(status) +
                       "' for url '" + url + "'");
  }
  // A member of a local is not moved implicitly; without std::move the whole body would be copied.
  return std::move(transfer.body);
}

} // namespace tolvane::server::routes
