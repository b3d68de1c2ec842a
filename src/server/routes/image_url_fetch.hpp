#pragma once
// Fetching an image from a client-given URL without letting the client reach
// this machine or its networks: http and https only, one URL parser for the
// check and the fetch, numeric host forms other than a plain dotted quad
// refused, internal literals and names refused before connecting, and every
// address the name resolves to checked again at connect time (so a rebinding
// name fails too). No redirect is followed; the body is capped.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

struct sockaddr;

namespace tolvane::server::routes {

inline constexpr const char *internal_url_detail =
    "URLs pointing to private/internal networks are not allowed";

// The URL may not be fetched (the routes answer 400 with internal_url_detail).
class InternalUrlError : public std::runtime_error {
public:
  InternalUrlError() : std::runtime_error(internal_url_detail) {}
};

struct FetchLimits {
  std::size_t max_bytes = std::size_t{32} << 20;
  double timeout_sec = 30.0;
};

// Throws InternalUrlError when the URL names no web address or an internal one;
// ValueError when it cannot be parsed at all.
void reject_internal_url(const std::string &url);

// GET of the URL under the rules above. InternalUrlError when refused (before
// or at connect time); RuntimeError for a failed transfer, a status outside
// 200..299 (redirects included) or a body over the cap.
std::string fetch_image_url(const std::string &url,
                            const FetchLimits &limits = {});

// True for an address a client-given URL must not reach: private, loopback,
// link-local, multicast, shared (100.64/10), reserved, unspecified, broadcast,
// documentation blocks, and IPv6 forms of them.
bool is_internal_address(const sockaddr *address);

// Test seam: lets URLs reach 127.0.0.1 on exactly this port (0 turns it off).
// The server program sets it from TOLVANE_URL_INPUT_LOOPBACK_PORT, which only
// test harnesses set.
void allow_loopback_port(std::uint16_t port);

} // namespace tolvane::server::routes
