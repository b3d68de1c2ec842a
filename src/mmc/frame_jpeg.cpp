/*
 * Brings a frame to RGB, limits its long side and encodes it, then lowers the quality and finally
 * the dimensions until the size target is met or the last attempt is made. Inside, failure shows
 * as an empty result or an exception; to_jpeg_bytes turns both into the empty string, so callers
 * have one case to test.
 */
#include "mmc/frame_jpeg.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/image_io.hpp"
#include "common/resample.hpp"

namespace tolvane::mmc {
namespace {

// Image.fromarray(...).convert("RGB") for the array forms Pillow reads.
cv::Mat rgb_from_array(const cv::Mat& array) {
  if (array.depth() != CV_8U || array.empty()) return {};
  cv::Mat rgb;
  switch (array.channels()) {
    case 3: cv::cvtColor(array, rgb, cv::COLOR_BGR2RGB); break;
    case 1: cv::cvtColor(array, rgb, cv::COLOR_GRAY2RGB); break;
    // Four channels are read as red-green-blue-alpha, unlike the three-channel case, and the alpha
    // is dropped.
    case 4: cv::cvtColor(array, rgb, cv::COLOR_RGBA2RGB); break;
    default: return {};
  }
  return rgb;
}

cv::Mat resize_lanczos(const cv::Mat& rgb, int width, int height) {
  return resize_like_pillow(rgb, width, height, ResampleFilter::Lanczos);
}

std::string prepare(const FrameImage& image, const JpegEncoder& encode) {
  cv::Mat rgb;
  switch (image.form) {
    case FrameImage::Form::EncodedBytes:
      // Encoded bytes within the pass limit go out unchanged and undecoded, so the side limit and
      // size target do not apply to them.
      if (image.bytes.size() <= kJpegPassLimit) return image.bytes;
      rgb = decode_image_rgb(image.bytes);
      break;
    case FrameImage::Form::RgbImage:
      if (image.pixels.type() != CV_8UC3) return {};
      rgb = image.pixels.clone();
      break;
    case FrameImage::Form::PixelArray: rgb = rgb_from_array(image.pixels); break;
    case FrameImage::Form::Unsupported: return {};
  }
  if (rgb.empty()) return {};

  const int w = rgb.cols;
  const int h = rgb.rows;
  const int longest = std::max(w, h);
  if (longest > kJpegMaxSide) {
    // A 1280 x 720 frame gives ratio 0.5 and becomes 640 x 360.
    const double ratio = static_cast<double>(kJpegMaxSide) / longest;
    const auto new_w = static_cast<int>(w * ratio);
    const auto new_h = static_cast<int>(h * ratio);
    rgb = resize_lanczos(rgb, new_w, new_h);  // a side of 0 fails here, as it does in Pillow
  }

  std::string buffer = encode(rgb, kJpegQualityHigh);
  if (buffer.size() <= kJpegTargetBytes) return buffer;

  int low = kJpegQualityLow;
  int high = kJpegQualityHigh;
  std::string best = encode(rgb, kJpegQualityLow);
  // Binary search for the highest quality that fits, relying on size growing with quality. The
  // first trial is 52; if it fits the next is 61, otherwise 43. When nothing fits, best keeps the
  // quality 35 result.
  while (low <= high) {
    const int mid = (low + high) / 2;
    std::string trial = encode(rgb, mid);
    if (trial.size() <= kJpegTargetBytes) {
      best = std::move(trial);
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  if (best.size() <= kJpegTargetBytes) return best;

  // JPEG size roughly follows the pixel count, hence the square root for each side, with 0.9 as
  // margin. A best of 409600 bytes gives about 0.636, so 640 x 640 becomes 407 x 407.
  const double factor = std::sqrt(static_cast<double>(kJpegTargetBytes) / static_cast<double>(best.size())) * 0.9;
  const int shrunk_w = std::max(1, static_cast<int>(rgb.cols * factor));
  const int shrunk_h = std::max(1, static_cast<int>(rgb.rows * factor));
  const cv::Mat shrunk = resize_lanczos(rgb, shrunk_w, shrunk_h);
  buffer = encode(shrunk, kJpegQualityHigh);
  if (buffer.size() <= kJpegTargetBytes) return buffer;
  return encode(shrunk, kJpegQualityLow);
}

}  // namespace

std::string jpeg_encode_rgb(const cv::Mat& rgb, int quality) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return encode_jpeg_bgr(bgr, quality);
}

std::string to_jpeg_bytes(const FrameImage& image, const JpegEncoder& encoder) {
  try {
    return prepare(image, encoder);
  } catch (...) {
    // Every failure of decoding, conversion, resizing or encoding means "cannot be prepared".
    return {};
  }
}

}  // namespace tolvane::mmc
