#pragma once
// The read-and-delete side of the detection history: statistics, the hourly
// chart, the paged list, the search, one detection, deleting one or many, and
// the stored detection pictures.
#include "common/pyform.hpp"
#include "server/http/router.hpp"

namespace tolvane::server::routes {

http::Response stats(http::Request &request);
http::Response stats_chart(http::Request &request);
http::Response history(http::Request &request);
http::Response history_search(http::Request &request);
http::Response history_detail(http::Request &request);
http::Response history_delete(http::Request &request);
http::Response history_batch_delete(http::Request &request);
http::Response serve_image(http::Request &request);

// Appends "thumbnail_url", "full_image_url", "crop_urls" and the rounded timing
// keys to one row.
void enrich_image_urls(Json &row);
// A stored JSON column as its value: `fallback` when empty, decoded when still
// text (`fallback` when that text does not decode), else unchanged.
Json decoded_column(const Json &value, Json fallback);
// Sets "watchlist_alerts" ([{"plate", "label"}] per watchlist match) on every
// row.
void enrich_watchlist_data(Json &rows);

inline constexpr const char *no_database_detail = "Database not initialized";

} // namespace tolvane::server::routes
