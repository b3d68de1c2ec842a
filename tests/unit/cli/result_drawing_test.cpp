// Label geometry of annotated images: frame, label above or inside the frame, fallback font.
#include <gtest/gtest.h>

#include "cli/read_results.hpp"
#include "cli/result_drawing.hpp"
#include "common/errors.hpp"

namespace tolvane::cli {
namespace {

// OpenCV stores pixels as blue, green, red, so the middle value is the green channel.
const cv::Vec3b kGreen(0, 255, 0);

// A font of fixed metrics: every label measures 40 x 12 and draws nothing, so the geometry is exact.
class FixedFont final : public LabelFont {
 public:
  // Left, top, right, bottom. The expected rows below follow from the height of 12, so changing it
  // changes them all.
  Box measure(const std::string&) const override { return {0, 0, 40, 12}; }
  void draw(cv::Mat&, int, int, const std::string&, const cv::Scalar&) const override {}
  std::string name() const override { return "fixed"; }
};

// A record in the stored form, with a fraction as confidence and a "bbox", not the raw percent
// form that the recognizer gives.
Json plate(int x1, int y1, int x2, int y2) {
  Json record = Json::parse(R"({"ocr_text": "AB123", "ocr_conf": 0.876})");
  record["bbox"] = {x1, y1, x2, y2};
  return record;
}

// Rows of column `x` that are green, as [first, last] runs.
std::vector<std::pair<int, int>> green_runs(const cv::Mat& image, int x) {
  std::vector<std::pair<int, int>> runs;
  for (int y = 0; y < image.rows; ++y) {
    if (image.at<cv::Vec3b>(y, x) != kGreen) continue;
    // Extends the current run when the row directly above was green too, otherwise a new run
    // starts. A column without green gives an empty list.
    if (!runs.empty() && runs.back().second == y - 1) {
      runs.back().second = y;
    } else {
      runs.push_back({y, y});
    }
  }
  return runs;
}

TEST(ResultDrawing, LabelAboveOrInsideTheFrame) {
  const cv::Mat blank(80, 120, CV_8UC3, cv::Scalar(90, 90, 90));
  FixedFont font;
  struct Case {
    int y1;
    // At x = 30 the column crosses the 40-wide label but neither side edge of the frame, so the
    // frame adds just its two-row top and bottom edges, such as 30..31 and 68..69. What remains is
    // the label background, 23 rows for a 12-row text.
    std::vector<std::pair<int, int>> label_column;  // green rows at x = x1 + 20 (label only, inside the frame)
  };
  // y1 = 30: above (background 3..25); y1 = 5: inside (10..32); y1 = 22 (22 - 10 == 12): inside (27..49).
  for (const Case& c : {Case{30, {{3, 25}, {30, 31}, {68, 69}}}, Case{5, {{5, 6}, {10, 32}, {68, 69}}},
                        Case{22, {{22, 23}, {27, 49}, {68, 69}}}}) {
    SCOPED_TRACE(c.y1);
    cv::Mat drawn = draw_results(blank, Json::array({plate(10, c.y1, 100, 69)}), font);
    EXPECT_EQ(green_runs(drawn, 30), c.label_column);
    // Left frame edge: two columns from y1 to y2, both corners included.
    EXPECT_EQ(drawn.at<cv::Vec3b>(69, 10), kGreen);
    EXPECT_EQ(drawn.at<cv::Vec3b>(69, 11), kGreen);
    EXPECT_NE(drawn.at<cv::Vec3b>(60, 12), kGreen);
    // The right edge includes x2 itself: column 100 is green and 101 is not.
    EXPECT_EQ(drawn.at<cv::Vec3b>(60, 100), kGreen);
    EXPECT_NE(drawn.at<cv::Vec3b>(60, 101), kGreen);
  }
  // Drawing must work on a copy, so the caller's image still has to equal a fresh grey one after
  // all three cases.
  EXPECT_EQ(cv::norm(blank, cv::Mat(80, 120, CV_8UC3, cv::Scalar(90, 90, 90))), 0.0);
}

TEST(ResultDrawing, EmptyListGivesACopyAndBadBoxesFail) {
  const cv::Mat image(20, 20, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat copy = draw_results(image, Json::array());
  EXPECT_EQ(cv::norm(image, copy), 0.0);
  // Equal pixels are not enough. A cv::Mat assignment shares its buffer, so the pointers are
  // compared to prove that even an empty list gives separate memory.
  EXPECT_NE(copy.data, image.data);
  // The two failures differ by type: a record without "bbox" raises KeyError, while one whose
  // "bbox" lacks its four numbers raises ValueError.
  EXPECT_THROW(draw_results(image, Json::parse(R"([{"ocr_text": "A"}])")), KeyError);
  EXPECT_THROW(draw_results(image, Json::parse(R"([{"bbox": []}])")), ValueError);
  // Fractions truncate toward zero: 10.9 -> 10, -0.5 -> 0.
  cv::Mat drawn = draw_results(cv::Mat(40, 40, CV_8UC3, cv::Scalar(0, 0, 0)),
                               Json::parse(R"([{"bbox": [10.9, -0.5, 30, 30]}])"), FixedFont());
  // Had 10.9 been rounded to 11, column 10 would not be green here.
  EXPECT_EQ(drawn.at<cv::Vec3b>(29, 10), kGreen);
  EXPECT_NE(drawn.at<cv::Vec3b>(29, 9), kGreen);
  EXPECT_EQ(drawn.at<cv::Vec3b>(0, 20), kGreen);
}

TEST(ResultDrawing, FontsFallBackToTheBuiltInOne) {
  // The candidate path does not exist, so the built-in font must come back, and it has to measure
  // and draw like the others.
  auto builtin = get_cli_font(16, {"/nonexistent/font.ttf"});
  EXPECT_EQ(builtin->name(), "built-in");
  auto box = builtin->measure("AB123 (0.88)");
  EXPECT_GT(box.right - box.left, 0);
  cv::Mat drawn = draw_results(cv::Mat(60, 200, CV_8UC3, cv::Scalar(90, 90, 90)),
                               Json::array({plate(10, 30, 150, 55)}), *builtin);
  EXPECT_EQ(drawn.at<cv::Vec3b>(40, 10), kGreen);

  // Which TrueType file is found depends on the host, so everything after this is skipped when
  // there is none.
  auto truetype = get_cli_font(16);
  if (truetype->name() == "built-in") GTEST_SKIP() << "no TrueType candidate on this host";
  auto text_box = truetype->measure("AB123 (0.88)");
  EXPECT_GT(text_box.bottom - text_box.top, 8);
  EXPECT_LT(text_box.bottom - text_box.top, 20);
  // Black text ink lies inside the green label background above the frame.
  cv::Mat labelled = draw_results(cv::Mat(60, 200, CV_8UC3, cv::Scalar(90, 90, 90)),
                                  Json::array({plate(10, 40, 150, 55)}), *truetype);
  int dark = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 10; x < 150; ++x) dark += labelled.at<cv::Vec3b>(y, x)[1] < 100;
  EXPECT_GT(dark, 20);
}

// The label's text ink lies inside its green band, above the frame and inside it alike.
TEST(ResultDrawing, LabelTextLiesInsideItsBand) {
  auto font = get_cli_font(16);
  const cv::Vec3b grey(90, 90, 90);
  // With y1 = 60 there is room for the label above the frame. With y1 = 8 there is not, so it
  // moves inside.
  for (int y1 : {60, 8}) {
    const cv::Mat blank(120, 200, CV_8UC3, cv::Scalar(90, 90, 90));
    const int x1 = 20;
    Json record = plate(x1, y1, 180, 110);
    cv::Mat drawn = draw_results(blank, Json::array({record}), *font);
    // The band: the green pixels that are not the frame's two-pixel outline.
    const int x2 = 180, y2 = 110;
    // Tells frame pixels from label pixels, as both are the same green. The outline is two pixels
    // deep and counted from inclusive corners, so for x1 = 20 the left edge is columns 20 and 21.
    auto on_frame = [&](int x, int y) {
      const bool in_x = x >= x1 && x <= x2, in_y = y >= y1 && y <= y2;
      return (in_x && (y - y1 < 2 || y2 - y < 2) && in_y) || (in_y && (x - x1 < 2 || x2 - x < 2) && in_x);
    };
    // Starts as an inverted range so that the first band pixel sets both ends. If no band is found
    // it stays at 120 and -1, and the height check at the end fails.
    std::pair<int, int> rows{drawn.rows, -1};
    int right = -1;
    for (int y = 0; y < drawn.rows; ++y)
      for (int x = 0; x < drawn.cols; ++x)
        if (drawn.at<cv::Vec3b>(y, x) == kGreen && !on_frame(x, y)) {
          rows = {std::min(rows.first, y), std::max(rows.second, y)};
          // The label's width depends on the font, so its right end is read from the picture. Its
          // left end is taken to be x1.
          right = std::max(right, x);
        }
    int ink = 0, outside = 0;
    for (int y = 0; y < drawn.rows; ++y)
      for (int x = 0; x < drawn.cols; ++x) {
        const cv::Vec3b pixel = drawn.at<cv::Vec3b>(y, x);
        // What is neither pure green nor the grey background counts as ink, including the blended
        // pixels at the edges of smoothed letters.
        if (pixel == kGreen || pixel == grey) continue;
        ++ink;
        if (!(y >= rows.first && y <= rows.second && x >= x1 && x <= right)) ++outside;
      }
    EXPECT_EQ(outside, 0) << "ink outside the band rows " << rows.first << ".." << rows.second << ", columns " << x1
                          << ".." << right << " (y1 = " << y1 << ")";
    // Without this, a label with no text at all would pass the check for ink outside the band.
    EXPECT_GT(ink, 50) << "the label text was not drawn (y1 = " << y1 << ")";
    EXPECT_GT(rows.second - rows.first, 12);
  }
}

TEST(ReadResults, ConfidencesBecomeFractions) {
  Json record = make_read_result(Json::parse(R"({"ocr": "12AB3456", "ocr_conf": 87, "ltrb": [1, 2, 3, 4], "ltrb_conf": 93})"));
  EXPECT_EQ(json_dumps(record), R"({"ocr_text": "12AB3456", "ocr_conf": 0.87, "bbox": [1, 2, 3, 4], "bbox_conf": 0.93})");
  struct Case {
    const char* percent;
    const char* stored;
  };
  // Values from 1 up are divided by 100 and smaller ones stay as they are: 1 gives 0.01, but 0.5
  // stays 0.5. Comparing the dumped text also checks the number type, since "1.0" and "0" would be
  // lost in a numeric comparison.
  for (const Case& c : {Case{"100", "1.0"}, Case{"1", "0.01"}, Case{"0", "0"}, Case{"0.5", "0.5"}, Case{"87.0", "0.87"}}) {
    Json read = make_read_result(Json::parse(std::string(R"({"ocr_conf": )") + c.percent + "}"));
    EXPECT_EQ(json_dumps(read["ocr_conf"]), c.stored) << c.percent;
  }
  // An empty plate still gives a full record, so readers of the results file find the same four
  // keys each time.
  Json bare = make_read_result(Json::object());
  EXPECT_EQ(json_dumps(bare), R"({"ocr_text": "", "ocr_conf": 0, "bbox": [], "bbox_conf": 0})");
}

}  // namespace
}  // namespace tolvane::cli
