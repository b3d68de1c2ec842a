#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "common/errors.hpp"
#include "common/resample.hpp"
#include "pillow_reference.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(Resample, MatchesPillowOnATableOfSizes) {
  const fs::path dir = testing::make_pillow_reference("resize");
  const std::map<std::string, ResampleFilter> filters = {
      {"bilinear", ResampleFilter::Bilinear}, {"bicubic", ResampleFilter::Bicubic}, {"lanczos", ResampleFilter::Lanczos}};
  std::ifstream cases(dir / "cases.txt");
  std::string line;
  int compared = 0;
  while (std::getline(cases, line)) {
    std::istringstream fields(line);
    std::string input, output, filter;
    int width = 0, height = 0;
    fields >> input >> output >> width >> height >> filter;
    // Channel order does not matter to a per-channel filter; both sides are read the same way.
    const cv::Mat source = cv::imread((dir / input).string(), cv::IMREAD_UNCHANGED);
    const cv::Mat expected = cv::imread((dir / output).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(source.empty()) << input;
    const cv::Mat actual = resize_like_pillow(source, width, height, filters.at(filter));
    ASSERT_EQ(actual.size(), cv::Size(width, height)) << output;
    ASSERT_EQ(actual.type(), expected.type()) << output;
    // Same fixed-point arithmetic as Pillow: expected to the last bit (the contract allows +-1).
    EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0) << output;
    ++compared;
  }
  EXPECT_GE(compared, 50);
  fs::remove_all(dir);
}

TEST(Resample, RefusesBadInput) {
  const cv::Mat image(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_THROW(resize_like_pillow(cv::Mat(), 2, 2, ResampleFilter::Bilinear), ValueError);
  EXPECT_THROW(resize_like_pillow(image, 0, 2, ResampleFilter::Bilinear), ValueError);
  EXPECT_THROW(resize_like_pillow(image, 2, -1, ResampleFilter::Lanczos), ValueError);
  EXPECT_THROW(resize_like_pillow(cv::Mat(4, 4, CV_32FC3), 2, 2, ResampleFilter::Bilinear), ValueError);
  EXPECT_THROW(resize_like_pillow(cv::Mat(4, 4, CV_8UC2), 2, 2, ResampleFilter::Bilinear), ValueError);
  // A view into a larger image (rows not contiguous) resizes like a copy of it.
  cv::Mat big(20, 30, CV_8UC3);
  cv::randu(big, 0, 255);
  const cv::Mat view = big(cv::Rect(3, 4, 17, 9));
  EXPECT_EQ(cv::norm(resize_like_pillow(view, 7, 5, ResampleFilter::Bilinear),
                     resize_like_pillow(view.clone(), 7, 5, ResampleFilter::Bilinear), cv::NORM_INF), 0);
}

TEST(Resample, ThumbnailSizeAsPillow) {
  // Expected sizes from PIL.Image.thumbnail.
  struct Case {
    cv::Size image, bounds, expected;
  } cases[] = {
      {{1920, 1080}, {320, 320}, {320, 180}}, {{1080, 1920}, {320, 320}, {180, 320}},
      {{100, 50}, {200, 200}, {100, 50}},     {{100, 50}, {80, 200}, {80, 40}},
      {{100, 50}, {200, 40}, {80, 40}},       {{333, 100}, {100, 100}, {100, 30}},
      {{1000, 1}, {10, 10}, {10, 1}},         {{641, 479}, {640, 640}, {640, 478}},
      {{3, 1000}, {10, 10}, {1, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_size(c.image, c.bounds), c.expected) << c.image << " " << c.bounds;
  EXPECT_THROW(thumbnail_size({0, 10}, {5, 5}), ValueError);
  EXPECT_THROW(thumbnail_size({10, 10}, {0, 5}), ValueError);
}

}  // namespace
}  // namespace tolvane
