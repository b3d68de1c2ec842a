#pragma once
// Annotated copies for `read --output`: a green frame around every kept plate and a green label with
// the plate text and confidence in black at its top-left corner.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/pyform.hpp"

namespace tolvane::cli {

class LabelFont {
 public:
  // The ink box of a text relative to its origin (left edge, top of the font's ascender).
  struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
  };
  virtual ~LabelFont() = default;
  virtual Box measure(const std::string& text) const = 0;
  // Draws `text` with its origin at (x, y) onto an 8-bit 3-channel image, clipped to the image.
  virtual void draw(cv::Mat& image, int x, int y, const std::string& text, const cv::Scalar& colour) const = 0;
  virtual std::string name() const = 0;  // the font file, or "built-in"
};

// The host's TrueType candidates in order of preference.
std::vector<std::string> default_font_candidates();

// The first candidate that loads as a TrueType/OpenType font of `font_size` pixels; else a built-in
// stroke font at its own size.
std::unique_ptr<LabelFont> get_cli_font(int font_size = 16,
                                        const std::vector<std::string>& candidates = default_font_candidates());

// Draws the records ("bbox" required, "ocr_text", "ocr_conf") on a copy of `bgr` and returns it.
cv::Mat draw_results(const cv::Mat& bgr, const Json& results, const LabelFont& font);
cv::Mat draw_results(const cv::Mat& bgr, const Json& results);

}  // namespace tolvane::cli
