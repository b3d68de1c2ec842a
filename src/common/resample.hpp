#pragma once
// Pillow-compatible resampling. Our models were trained on images resized by Pillow, so inference
// must resize the same way (OpenCV's resizes do not antialias when shrinking).
#include <opencv2/core.hpp>

namespace tolvane {

enum class ResampleFilter { Bilinear, Bicubic, Lanczos };

// Image.resize((width, height), filter) on an 8-bit image with 1, 3 or 4 channels: separable passes,
// horizontal first, each rounded and clipped to 8 bits. ValueError on an empty image or size < 1.
cv::Mat resize_like_pillow(const cv::Mat& image, int width, int height, ResampleFilter filter);

// The same resize of a 3-channel BGR image, written the way the networks take it: red, green and blue
// planes of width x height floats (value / 255) one after the other from `planes`.
void resize_bgr_to_rgb_planes(const cv::Mat& bgr, int width, int height, ResampleFilter filter, float* planes);

// On by default where the CPU has AVX2; off runs the portable code (tests and benchmarks compare them).
void allow_vector_resampling(bool allowed);

// Image.thumbnail((max_width, max_height)) target size: never enlarges, keeps the aspect closest.
cv::Size thumbnail_size(cv::Size image, cv::Size bounds);

}  // namespace tolvane
