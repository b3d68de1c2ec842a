/*
 * Saves the pictures of one detection in a fixed order: full frame, thumbnail, then one crop per
 * plate box. Each step enters the returned record only after its files are written, so an
 * exception midway leaves the earlier entries standing. Box geometry is worked out by padded_crop,
 * whose errors end the crop step in the same way as a failed write. Leftover crops under the same
 * id are cleared at the end, whether or not the steps succeeded.
 */
#include "server/core/detection_images.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/image_io.hpp"
#include "common/resample.hpp"
#include "server/core/server_log.hpp"

namespace tolvane::server::core {

namespace {

// Cuts toward zero, so 12.9 gives 12 and -0.5 gives 0. NaN and infinity are refused before the
// cast, which has no defined result for them.
std::int64_t truncated(const Json &value) {
  if (!value.is_number())
    throw TypeError("box values must be numbers");
  const double number = value.get<double>();
  if (!std::isfinite(number))
    throw ValueError("cannot convert float " + py_float_repr(number) +
                     " to integer");
  return static_cast<std::int64_t>(std::trunc(number));
}

// A history file that was replaced or removed starts its ids again, so crops of an earlier detection
// under the same id may still lie in the folder; the history lists every crop file of an id, so those
// past the ones written now would be shown as this detection's.
void remove_stale_crops(const std::filesystem::path &images,
                        const std::string &id, std::size_t written) {
  // Relies on crops being numbered without gaps: the first index that has no file, or cannot be
  // removed, ends the loop.
  for (std::size_t index = written;; ++index) {
    std::error_code ignored;
    if (!std::filesystem::remove(
            images / (id + "_crop_" + std::to_string(index) + ".jpg"), ignored))
      break;
  }
}

} // namespace

// Right and bottom are exclusive edges. For example, [100, 50, 300, 100] in a 640 x 480 image has
// a longer side of 200 and a pad of 20, giving x 80 to 320 and y 30 to 120, a 240 x 90 rectangle.
cv::Rect padded_crop(const Json &box, int width, int height) {
  if (!box.is_array() || box.size() != 4)
    throw ValueError("a plate box needs exactly four values");
  const std::int64_t left = truncated(box[0]);
  const std::int64_t top = truncated(box[1]);
  const std::int64_t right = truncated(box[2]);
  const std::int64_t bottom = truncated(box[3]);
  const auto pad = static_cast<std::int64_t>(std::trunc(
      static_cast<double>(std::max(right - left, bottom - top)) * 0.1));
  const std::int64_t x1 = std::max<std::int64_t>(0, left - pad);
  const std::int64_t y1 = std::max<std::int64_t>(0, top - pad);
  const std::int64_t x2 = std::min<std::int64_t>(width, right + pad);
  const std::int64_t y2 = std::min<std::int64_t>(height, bottom + pad);
  // Clamping can leave nothing: with width 640, a box from 700 to 800 gets x1 = 690 but x2 = 640.
  if (x2 <= x1 || y2 <= y1 || x1 >= width || y1 >= height) {
    throw ValueError("plate region (" + std::to_string(x1) + ", " +
                     std::to_string(y1) + ", " + std::to_string(x2) + ", " +
                     std::to_string(y2) + ") is empty");
  }
  return {static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2 - x1),
          static_cast<int>(y2 - y1)};
}

ImagePaths
save_detection_images(const cv::Mat &bgr, const Json &bboxes,
                      std::int64_t detection_id,
                      const std::optional<std::filesystem::path> &results_dir) {
  ImagePaths paths = Json::object();
  if (!results_dir || results_dir->empty() || detection_id == 0)
    return paths;
  const std::filesystem::path images = *results_dir / "images";
  // Creates a single level, so the results directory itself must already exist; an images folder
  // that is already there is fine.
  std::filesystem::create_directory(images);
  const std::string id = std::to_string(detection_id);
  std::size_t written = 0;
  try {
    std::string name = id + "_full.jpg";
    write_file_atomic(images / name, encode_jpeg_bgr(bgr, 80));
    paths["full"] = name;

    const cv::Size thumb = thumbnail_size(bgr.size(), cv::Size(480, 480));
    const cv::Mat small =
        thumb == bgr.size() ? bgr
                            : resize_like_pillow(bgr, thumb.width, thumb.height,
                                                 ResampleFilter::Lanczos);
    name = id + "_thumb.jpg";
    write_file_atomic(images / name, encode_jpeg_bgr(small, 80));
    paths["thumbnail"] = name;

    Json crops = Json::array();
    for (const Json &box : bboxes) {
      const cv::Rect region = padded_crop(box, bgr.cols, bgr.rows);
      name = id + "_crop_" + std::to_string(crops.size()) + ".jpg";
      // This is a view into the full image, not a copy, and the region must lie inside it, which
      // the clamping in padded_crop ensures.
      write_file_atomic(images / name, encode_jpeg_bgr(bgr(region), 85));
      crops.push_back(name);
      // Counts finished files even if a later box fails and the record gets no "crops" key.
      written = crops.size();
    }
    paths["crops"] = std::move(crops);
  } catch (const std::exception &error) {
    add_log(std::string("Image save error: ") + error.what(), "warning");
  }
  remove_stale_crops(images, id, written);
  return paths;
}

} // namespace tolvane::server::core
