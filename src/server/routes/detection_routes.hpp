#pragma once
// The ten detection routes: an image as a multipart file, base64 text, the raw
// body, a URL or a batch of files, each plain and with make/model/colour
// enrichment. Image work runs on the worker pool.
#include <cstddef>
#include <string>

#include "server/http/router.hpp"
#include "server/http/worker_pool.hpp"

namespace tolvane::server::routes {

// Bounds on what one request may make the server hold.
inline constexpr std::size_t max_image_bytes = std::size_t{32} << 20;
inline constexpr std::size_t max_base64_chars =
    (max_image_bytes + 2) / 3 * 4 + (max_image_bytes >> 4); // line breaks
inline constexpr std::size_t max_batch_images = 32;
// What a request over those bounds is told.
std::string too_large_detail();

// URL downloads wait on the network, not the processor: they get threads of
// their own so that a slow image host cannot occupy the recognition workers,
// and enough of them that downloads from hosts that keep a fetch waiting (up to
// the fetch's time limit) leave the other URL requests free to download.
inline constexpr int url_fetch_threads = 64;
http::WorkerPool &url_fetch_pool();

// Registers POST /api/anpr, /api/anpr/base64, /binary, /url, /batch and their
// /api/anpr/mmc twins, in that order.
void register_detection_routes(http::Router &router);

} // namespace tolvane::server::routes
