#pragma once
// Client errors a handler raises; the exception layer turns them into {"detail": ...} replies.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/pyform.hpp"

namespace tolvane::server::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail, Headers headers = {})
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)),
        headers_(std::move(headers)) {}
  int status() const noexcept { return status_; }
  const Json& detail() const noexcept { return detail_; }
  const Headers& headers() const noexcept { return headers_; }

 private:
  int status_;
  Json detail_;
  Headers headers_;
};

// Parameter validation failed: 422 with the list of faults, each
// {"type", "loc", "msg", "input"[, "ctx"]}.
class ValidationError : public HttpError {
 public:
  explicit ValidationError(Json faults) : HttpError(422, std::move(faults)) {}
  const Json& faults() const noexcept { return detail(); }
};

}  // namespace tolvane::server::http
