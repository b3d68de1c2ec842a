#pragma once
// The image codecs behind image_io. JPEG and PNG, nearly every image this system meets, are decoded
// and written here with libjpeg-turbo and libpng, the libraries OpenCV itself uses for them, with
// the same settings, so the pixels and files are OpenCV's. Every other format goes through OpenCV's
// image codecs in a module of their own (libtolvane_anpr_codecs.so beside this library), loaded on
// first use: Debian's OpenCV image codecs pull in GDAL, GDCM and about eighty libraries in all, and
// loading those cost every process about a tenth of a second at start.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvane::codecs {

// 8-bit BGR (3 channels) or grey (1 channel), as OpenCV decodes the file with IMREAD_ANYDEPTH |
// IMREAD_ANYCOLOR | IMREAD_IGNORE_ORIENTATION. nullopt for the kinds left to OpenCV (CMYK and other
// colour spaces, 16-bit PNG); an empty Mat for data the decoder refuses (broken or cut short).
std::optional<cv::Mat> decode_jpeg(std::string_view bytes);
std::optional<cv::Mat> decode_png(std::string_view bytes);
// The first frame of an animated WebP as 8-bit BGRA, composed on the animation's canvas; an empty Mat
// for data the decoder refuses.
cv::Mat decode_webp_first_frame(std::string_view bytes);

// Input 8-bit BGR or grey. JPEG: baseline, libjpeg's 4:2:0, Huffman tables not optimised. PNG:
// OpenCV's default (the "sub" filter, fastest deflate, run-length strategy).
std::string encode_jpeg(const cv::Mat& image, int quality);
std::string encode_png(const cv::Mat& image);

// Through OpenCV's image codecs (the module is loaded on the first call; OSError when it cannot be).
// Decoding gives what cv::imdecode gives with the flags above: an empty Mat when it cannot.
cv::Mat opencv_decode(std::string_view bytes);
bool opencv_can_encode(const std::string& extension);
// OSError when the encoder fails.
std::string opencv_encode(const std::string& extension, const cv::Mat& image, const std::vector<int>& params);

}  // namespace tolvane::codecs
