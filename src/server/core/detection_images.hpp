#pragma once
// The pictures kept with a stored detection, in <results>/images:
// "<id>_full.jpg" (quality 80),
// "<id>_thumb.jpg" (fits 480 x 480, never enlarged, quality 80) and one
// "<id>_crop_<i>.jpg" per plate box, padded by a tenth of its longer side
// (quality 85).
#include <cstdint>
#include <filesystem>
#include <optional>

#include <opencv2/core.hpp>

#include "common/pyform.hpp"

namespace tolvane::server::core {

using ImagePaths = Json; // {"full", "thumbnail", "crops"}: bare file names;
                         // keys of finished steps only

// `bgr`: the decoded image; `bboxes`: [left, top, right, bottom] per plate.
// Empty record when there is no results directory or the id is 0. A failure
// while writing is logged as a warning ("Image save error: ...") and the record
// keeps the finished steps; only creating the images folder may throw.
ImagePaths
save_detection_images(const cv::Mat &bgr, const Json &bboxes,
                      std::int64_t detection_id,
                      const std::optional<std::filesystem::path> &results_dir);

// The padded, clamped crop rectangle of one box (left, top, right, bottom).
cv::Rect padded_crop(const Json &box, int width, int height);

} // namespace tolvane::server::core
