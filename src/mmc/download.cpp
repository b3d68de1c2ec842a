/*
 * Streams an HTTP body through a hashing writer into a temporary file, then checks status, length
 * and digest before moving it onto the destination. The callbacks run inside http::perform and can
 * only tell it to stop, so they leave the reason in status, write_failed and interrupted, from
 * which the handler after the transfer picks the exception to throw.
 */
#include "mmc/download.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "mmc/local_settings.hpp"
#include "sdk/model_download.hpp"

namespace tolvane::mmc {
std::string download_to_file(const DownloadRequest& wanted) {
  PendingFile temp(unique_temp_path(wanted.destination), 0644);
  StreamedBody body(temp);
  bool write_failed = false;
  std::exception_ptr interrupted;  // Ctrl+C between two pieces: the transfer stops, the partial file goes

  http::Request request;
  request.url = wanted.url;
  request.headers = wanted.headers;
  request.connect_timeout_sec = wanted.timeout_sec;
  request.read_timeout_sec = wanted.timeout_sec;
  request.follow_redirects = true;
  request.protocols = allowed_protocols(wanted.url);
  // Redirect hops must use https even when the first address was allowed plain http.
  request.redirect_protocols = "https";
  int status = 0;
  request.on_headers = [&](int code, const http::Headers&) {
    // Overwritten by each response's headers, so after a redirect it holds the status of the
    // latest hop.
    status = code;
    return code < 400;  // an error page is never written anywhere
  };
  request.on_body = [&](std::string_view chunk) {
    if (status != 0 && (status < 200 || status > 299)) return true;  // a redirect's own body
    try {
      sdk::check_interruption();
    } catch (const KeyboardInterrupt&) {
      interrupted = std::current_exception();
      return false;
    }
    try {
      body.append(chunk);
    } catch (const OSError&) {
      write_failed = true;
      return false;
    }
    return true;
  };

  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::TransportError& error) {
    // A stop requested by a callback also arrives as a TransportError, so the recorded causes are
    // tested before the generic text is used.
    if (interrupted) std::rethrow_exception(interrupted);
    if (write_failed) throw OSError(os_error_text(temp.last_error(), wanted.destination));
    if (status != 0 && (status < 200 || status > 299)) {
      throw RuntimeError("HTTP Error " + std::to_string(status) + " for " + wanted.url);
    }
    throw RuntimeError(error.what());
  }
  if (response.status < 200 || response.status > 299) {
    throw RuntimeError("HTTP Error " + std::to_string(response.status) + " for " + wanted.url);
  }
  const std::string length = response.header("Content-Length");
  // With a Content-Encoding the length counts encoded bytes, which need not match the bytes
  // written. A length that stoull cannot read is ignored.
  if (!length.empty() && response.header("Content-Encoding").empty()) {
    try {
      if (std::stoull(length) != static_cast<std::uint64_t>(body.size())) {
        throw RuntimeError("incomplete download of " + wanted.url + ": " + std::to_string(body.size()) + " of " + length +
                           " bytes");
      }
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
  const std::string sha256 = body.hex_digest();
  // An empty digest means no check; otherwise the text must match exactly, including letter case.
  if (wanted.expected_sha256 && !wanted.expected_sha256->empty() && *wanted.expected_sha256 != sha256) {
    throw RuntimeError("SHA-256 mismatch for " + wanted.url);
  }
  temp.commit(wanted.destination);
  return sha256;
}

}  // namespace tolvane::mmc
