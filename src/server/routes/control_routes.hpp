#pragma once
// Run-time control: the region vocabulary and default region, model switching,
// the worker pool, the live configuration (secrets masked) and the
// make/model/colour backend.
#include "common/pyform.hpp"
#include "server/http/router.hpp"

namespace tolvane::server::routes {

http::Response regions(http::Request &request);
http::Response get_region(http::Request &request);
http::Response set_region(http::Request &request);
boost::asio::awaitable<http::Response> change_models(http::Request &request);
http::Response get_threads(http::Request &request);
http::Response set_threads(http::Request &request);
http::Response get_config(http::Request &request);
http::Response mmc_status(http::Request &request);
boost::asio::awaitable<http::Response> set_mmc_backend(http::Request &request);

// The worker pool's size in force (the last resize, else the size it was
// created with).
int pool_size_in_force(int created_with);

// A copy of a configuration tree without "credentials", every value whose key
// (lower-cased) holds "secret", "key", "token" or "password" replaced by "***",
// at any depth.
Json masked_config(const Json &config);

} // namespace tolvane::server::routes
