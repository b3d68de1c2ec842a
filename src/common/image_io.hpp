#pragma once
// Image decoding and encoding with Pillow's results: first frame, alpha dropped
// unblended, grey and palette expanded, EXIF orientation ignored.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvane {

// Largest pixel count accepted when decoding (decompression-bomb guard). Pillow's limit by default.
std::uint64_t max_image_pixels();
void set_max_image_pixels(std::uint64_t pixels);

// Decode to an 8-bit 3-channel image. ValueError "cannot identify image file" for bytes that are not
// an image; ValueError for images over the pixel limit. Files: FileNotFoundError when missing.
cv::Mat decode_image_bgr(std::string_view bytes);
cv::Mat decode_image_rgb(std::string_view bytes);
cv::Mat read_image_bgr(const std::filesystem::path& path);

// JPEG with the given quality (4:2:0 baseline, as Pillow writes it). Input is BGR.
std::string encode_jpeg_bgr(const cv::Mat& bgr, int quality);
// PNG, input BGR.
std::string encode_png_bgr(const cv::Mat& bgr);
// Any other format OpenCV writes, chosen by the file extension (".bmp", ".tiff", ...), with its
// default settings; nullopt when none writes that extension. Input BGR.
std::optional<std::string> encode_image_bgr(const cv::Mat& bgr, const std::string& extension);

std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace tolvane
