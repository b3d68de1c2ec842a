/*
 * Paints detection records onto a copy of an image. For each record draw_results frames the box,
 * measures the label, fills a background behind it and then draws the text; the fill has to come
 * before the text or it would cover it. Text goes through LabelFont, whose two implementations
 * here use FreeType or OpenCV's stroke font and both take the top of the text, not its baseline,
 * as origin. Records are painted in order, so a later one covers an earlier one where they
 * overlap.
 */
#include "cli/result_drawing.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"

namespace tolvane::cli {

namespace {

const cv::Scalar kGreen(0, 255, 0);  // the same in BGR and RGB
const cv::Scalar kBlack(0, 0, 0);

// The high bits of the lead byte give the sequence length, and a byte that fits no lead pattern
// stands for itself. For C3 A9 the length is 2, C3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
std::vector<char32_t> decode_utf8(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    char32_t code = length == 1 ? c : c & (0x7F >> length);
    // The size check keeps a sequence cut off at the end of the text from reading past it; the
    // step by `length` then ends the outer loop.
    for (int k = 1; k < length && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3F);
    out.push_back(code);
    i += length;
  }
  return out;
}

// Owns one FreeType library and one face. measure and draw both walk the text through layout, so
// the measured box and the painted pixels use the same positions. Loading a glyph overwrites the
// face's single glyph slot, so although the methods are const, one object must not be used by two
// threads at once.
class FreeTypeFont final : public LabelFont {
 public:
  static std::unique_ptr<FreeTypeFont> load(const std::string& path, int size) {
    // The constructor is private, which rules out make_unique. On each early return below, the
    // destructor releases whatever has been opened so far, as both handles start out null.
    auto font = std::unique_ptr<FreeTypeFont>(new FreeTypeFont(path));
    if (FT_Init_FreeType(&font->library_) != 0) return nullptr;
    if (FT_New_Face(font->library_, path.c_str(), 0, &font->face_) != 0) return nullptr;
    // A width of 0 tells FreeType to use the height for both.
    if (FT_Set_Pixel_Sizes(font->face_, 0, static_cast<FT_UInt>(size)) != 0) return nullptr;
    // FreeType metrics count 1/64 pixels; adding 63 before the shift rounds up, so 950 (14.8
    // pixels) becomes 15.
    font->ascender_ = static_cast<int>((font->face_->size->metrics.ascender + 63) >> 6);
    return font;
  }
  ~FreeTypeFont() override {
    // The face goes first: closing the library also destroys its remaining faces, and the face
    // would then be released twice.
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }

  Box measure(const std::string& text) const override {
    Box box;
    bool any = false;
    layout(text, [&](const FT_GlyphSlot glyph, int x, int y) {
      int right = x + static_cast<int>(glyph->bitmap.width);
      int bottom = y + static_cast<int>(glyph->bitmap.rows);
      // A space has no pixels and must not stretch the ink box, though layout still advances past
      // it. A text without any ink keeps the all-zero box.
      if (glyph->bitmap.width == 0 || glyph->bitmap.rows == 0) return;
      // The first inked glyph sets the box outright; merging it with the initial zeros would pull
      // the left and top edges to the origin.
      if (!any) box = {x, y, right, bottom};
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, right);
      box.bottom = std::max(box.bottom, bottom);
      any = true;
    });
    return box;
  }

  void draw(cv::Mat& image, int origin_x, int origin_y, const std::string& text,
            const cv::Scalar& colour) const override {
    layout(text, [&](const FT_GlyphSlot glyph, int x, int y) {
      const FT_Bitmap& bitmap = glyph->bitmap;
      for (unsigned row = 0; row < bitmap.rows; ++row) {
        int py = origin_y + y + static_cast<int>(row);
        if (py < 0 || py >= image.rows) continue;
        for (unsigned col = 0; col < bitmap.width; ++col) {
          int px = origin_x + x + static_cast<int>(col);
          if (px < 0 || px >= image.cols) continue;
          // Rows are `pitch` bytes apart, which can be more than the bitmap's width.
          int coverage = bitmap.buffer[row * bitmap.pitch + col];
          if (!coverage) continue;
          auto& pixel = image.at<cv::Vec3b>(py, px);
          // Blends by coverage: 255 gives the pure text colour, and lower values keep part of the
          // background for smooth edges. Black at coverage 128 over a channel of 255 gives (255 *
          // 127 + 127) / 255, stored as 127.
          for (int ch = 0; ch < 3; ++ch)
            pixel[ch] = static_cast<uchar>((pixel[ch] * (255 - coverage) + colour[ch] * coverage + 127) / 255);
        }
      }
    });
  }

  std::string name() const override { return path_; }

 private:
  explicit FreeTypeFont(std::string path) : path_(std::move(path)) {}

  // Calls `visit(glyph, x, y)` for every rendered glyph, (x, y) its bitmap's top-left relative to the
  // text origin.
  template <typename Visit>
  void layout(const std::string& text, Visit&& visit) const {
    // The pen runs in 1/64 pixels and keeps its fraction from glyph to glyph; only the drawn
    // position is rounded, so rounding errors do not add up along the text.
    FT_Pos pen = 0;
    FT_UInt previous = 0;
    for (char32_t code : decode_utf8(text)) {
      FT_UInt index = FT_Get_Char_Index(face_, code);
      // Kerning needs a pair of real glyphs; index 0 means the font has none for that character.
      if (previous && index && FT_HAS_KERNING(face_)) {
        FT_Vector kerning{};
        if (FT_Get_Kerning(face_, previous, index, FT_KERNING_DEFAULT, &kerning) == 0) pen += kerning.x;
      }
      if (FT_Load_Glyph(face_, index, FT_LOAD_RENDER) != 0) throw OSError("cannot render glyph");
      const FT_GlyphSlot glyph = face_->glyph;
      // Adding 32 rounds to the nearest pixel: a pen of 100 (1.56 pixels) lands on 2.
      int x = static_cast<int>((pen + 32) >> 6) + glyph->bitmap_left;
      // bitmap_top counts upwards from the baseline while image rows count downwards. With an
      // ascender of 15, a glyph reaching 12 above the baseline starts at row 3.
      int y = ascender_ - glyph->bitmap_top;
      visit(glyph, x, y);
      pen += glyph->advance.x;
      previous = index;
    }
  }

  std::string path_;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  int ascender_ = 0;
};

// OpenCV's Hershey stroke font: always present, so drawing works on hosts without font files.
class BuiltinFont final : public LabelFont {
 public:
  Box measure(const std::string& text) const override {
    int baseline = 0;
    cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 1.0, 1, &baseline);
    // The baseline part is added to leave room for descenders.
    return {0, 0, size.width, size.height + baseline};
  }
  void draw(cv::Mat& image, int x, int y, const std::string& text, const cv::Scalar& colour) const override {
    int baseline = 0;
    cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 1.0, 1, &baseline);
    // putText expects the baseline, so the text height is added to the top position this interface
    // uses.
    cv::putText(image, text, cv::Point(x, y + size.height), cv::FONT_HERSHEY_PLAIN, 1.0, colour, 1, cv::LINE_AA);
  }
  std::string name() const override { return "built-in"; }
};

// Pillow's rectangle: both corners included, clipped by the image; a reversed box is an error.
void fill_rectangle(cv::Mat& image, int x0, int y0, int x1, int y1, const cv::Scalar& colour) {
  if (x1 < x0) throw ValueError("x1 must be greater than or equal to x0");
  if (y1 < y0) throw ValueError("y1 must be greater than or equal to y0");
  int left = std::max(x0, 0), top = std::max(y0, 0);
  int right = std::min(x1, image.cols - 1), bottom = std::min(y1, image.rows - 1);
  // A box wholly outside the image is skipped: in a 100-column image x0 = 120 gives left 120 and
  // right 99.
  if (left > right || top > bottom) return;
  // The + 1 follows from the inclusive corners: x0 = x1 still fills one column.
  image(cv::Rect(left, top, right - left + 1, bottom - top + 1)).setTo(colour);
}

// Four filled strips that grow inwards from the given corners: y0 = 10 with width 2 covers rows 10
// and 11. The min and max calls keep a strip from sticking out of a box thinner than the line.
void outline_rectangle(cv::Mat& image, int x0, int y0, int x1, int y1, int width, const cv::Scalar& colour) {
  if (x1 < x0) throw ValueError("x1 must be greater than or equal to x0");
  if (y1 < y0) throw ValueError("y1 must be greater than or equal to y0");
  int inner = width - 1;
  fill_rectangle(image, x0, y0, x1, std::min(y0 + inner, y1), colour);
  fill_rectangle(image, x0, std::max(y1 - inner, y0), x1, y1, colour);
  fill_rectangle(image, x0, y0, std::min(x0 + inner, x1), y1, colour);
  fill_rectangle(image, std::max(x1 - inner, x0), y0, x1, y1, colour);
}

int box_value(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int>();
  if (value.is_number_float()) return static_cast<int>(py_int_of_float(value.get<double>()));
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                  std::string(value.type_name()) + "'");
}

}  // namespace

std::vector<std::string> default_font_candidates() {
  return {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
          "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"};
}

// Never returns null, since the built-in font needs no file.
std::unique_ptr<LabelFont> get_cli_font(int font_size, const std::vector<std::string>& candidates) {
  for (const auto& path : candidates)
    if (auto font = FreeTypeFont::load(path, font_size)) return font;
  return std::make_unique<BuiltinFont>();
}

cv::Mat draw_results(const cv::Mat& bgr, const Json& results, const LabelFont& font) {
  // Copying a cv::Mat only shares its pixels; clone keeps the caller's image unmarked.
  cv::Mat image = bgr.clone();
  for (const auto& record : results) {
    if (!record.contains("bbox")) throw KeyError("bbox");
    const Json& bbox = record["bbox"];
    // Values after the fourth are ignored.
    if (!bbox.is_array() || bbox.size() < 4)
      throw ValueError("not enough values to unpack (expected 4, got " +
                       std::to_string(bbox.is_array() ? bbox.size() : 0) + ")");
    int x1 = box_value(bbox[0]), y1 = box_value(bbox[1]), x2 = box_value(bbox[2]), y2 = box_value(bbox[3]);
    outline_rectangle(image, x1, y1, x2, y2, 2, kGreen);

    std::string text = record.contains("ocr_text") && record["ocr_text"].is_string()
                           ? record["ocr_text"].get<std::string>()
                           : record.contains("ocr_text") ? py_str(record["ocr_text"]) : std::string("N/A");
    double confidence = record.contains("ocr_conf") && record["ocr_conf"].is_number()
                            ? record["ocr_conf"].get<double>()
                            : 0.0;
    char conf_text[64];
    std::snprintf(conf_text, sizeof conf_text, "%.2f", confidence);
    std::string label = text + " (" + conf_text + ")";

    LabelFont::Box box = font.measure(label);
    int text_width = box.right - box.left;
    int text_height = box.bottom - box.top;
    // The label goes above the frame if it fits, otherwise inside it below the top edge. With a
    // text height of 12, y1 = 100 gives ty = 90 and a background from row 73 to 95; y1 = 15 gives
    // ty = 37 and rows 20 to 42.
    int ty = y1 - 10 > text_height ? y1 - 10 : y1 + text_height + 10;
    fill_rectangle(image, x1, ty - text_height - 5, x1 + text_width, ty + 5, kGreen);
    font.draw(image, x1, ty - text_height, label, kBlack);
  }
  return image;
}

cv::Mat draw_results(const cv::Mat& bgr, const Json& results) {
  // Chosen on the first call and kept for the life of the process, so font files are not reopened
  // for each image.
  static const std::unique_ptr<LabelFont> font = get_cli_font(16);
  return draw_results(bgr, results, *font);
}

}  // namespace tolvane::cli
