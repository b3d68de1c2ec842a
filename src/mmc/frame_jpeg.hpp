#pragma once
// The one JPEG of the whole frame that travels to the cloud service: at most 640 pixels on the long
// side and, wherever reachable, at most 200 KiB. Quality is given up first, size second.
#include <cstddef>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace tolvane::mmc {

inline constexpr std::size_t kJpegPassLimit = 5242880;
inline constexpr int kJpegMaxSide = 640;
inline constexpr std::size_t kJpegTargetBytes = 204800;
inline constexpr int kJpegQualityHigh = 70;
inline constexpr int kJpegQualityLow = 35;

// The forms a caller may hand over.
struct FrameImage {
  enum class Form {
    EncodedBytes,  // bytes of an encoded image
    RgbImage,      // a decoded image, already red-green-blue (8-bit, 3 channels)
    PixelArray,    // an 8-bit array: H x W x 3 is blue-green-red, H x W grey, H x W x 4 four channels
    Unsupported,
  };
  Form form = Form::Unsupported;
  std::string bytes;
  cv::Mat pixels;

  static FrameImage encoded(std::string data) { return {Form::EncodedBytes, std::move(data), {}}; }
  static FrameImage rgb(cv::Mat image) { return {Form::RgbImage, {}, std::move(image)}; }
  static FrameImage array(cv::Mat image) { return {Form::PixelArray, {}, std::move(image)}; }
};

// Encodes an 8-bit RGB image as JPEG at `quality` (encoder defaults otherwise).
using JpegEncoder = std::function<std::string(const cv::Mat& rgb, int quality)>;
std::string jpeg_encode_rgb(const cv::Mat& rgb, int quality);

// The prepared JPEG, or the empty string when the image cannot be prepared. Never throws.
std::string to_jpeg_bytes(const FrameImage& image, const JpegEncoder& encoder = jpeg_encode_rgb);

}  // namespace tolvane::mmc
