#pragma once
// The watchlist (list, add, remove) and the alerts it raised (list, unread
// count, mark read).
#include <string>

#include "server/http/router.hpp"

namespace tolvane::server::routes {

http::Response watchlist_list(http::Request &request);
http::Response watchlist_add(http::Request &request);
http::Response watchlist_remove(http::Request &request);
http::Response alerts_list(http::Request &request);
http::Response alerts_count(http::Request &request);
http::Response alerts_mark_read(http::Request &request);

} // namespace tolvane::server::routes
