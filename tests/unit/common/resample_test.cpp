#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/errors.hpp"
#include "common/resample.hpp"
#include "pillow_reference.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Runs the rest of the scope with the vector code allowed or not, and allows it again afterwards.
class VectorCode {
 public:
  explicit VectorCode(bool allowed) { allow_vector_resampling(allowed); }
  ~VectorCode() { allow_vector_resampling(true); }
  VectorCode(const VectorCode&) = delete;
  VectorCode& operator=(const VectorCode&) = delete;
};

// The same pixels as a view into a larger image, so rows are not contiguous and other bytes follow them.
cv::Mat as_view(const cv::Mat& image) {
  cv::Mat big(image.rows + 3, image.cols + 5, image.type(), cv::Scalar::all(77));
  cv::Mat view = big(cv::Rect(2, 1, image.cols, image.rows));
  image.copyTo(view);
  return view;
}

const std::map<std::string, ResampleFilter> kFilters = {
    {"bilinear", ResampleFilter::Bilinear}, {"bicubic", ResampleFilter::Bicubic}, {"lanczos", ResampleFilter::Lanczos}};

TEST(Resample, MatchesPillowOnATableOfSizes) {
  const fs::path dir = testing::make_pillow_reference("resize");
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
    for (const bool vector : {true, false}) {
      const VectorCode mode(vector);
      for (const cv::Mat& image : {source, as_view(source)}) {
        const cv::Mat actual = resize_like_pillow(image, width, height, kFilters.at(filter));
        ASSERT_EQ(actual.size(), cv::Size(width, height)) << output;
        ASSERT_EQ(actual.type(), expected.type()) << output;
        // Same fixed-point arithmetic as Pillow: expected to the last bit (the contract allows +-1).
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0)
            << output << (vector ? " (vector code)" : " (portable code)") << (image.isContinuous() ? "" : " from a view");
      }
    }
    ++compared;
  }
  EXPECT_GE(compared, 100);
  fs::remove_all(dir);
}

TEST(Resample, VectorCodeGivesThePortableResultsToTheLastBit) {
  // Random sizes up and down, every channel count and filter, whole images and views: every position of
  // a row, the pairs that reach the row end, and the tails of the vector loops.
  cv::RNG rng(24);
  int compared = 0;
  for (int round = 0; round < 150; ++round) {
    const int channels = std::array{1, 3, 4}[round % 3];
    const auto filter = std::array{ResampleFilter::Bilinear, ResampleFilter::Bicubic, ResampleFilter::Lanczos}[round % 9 / 3];
    const cv::Size from(rng.uniform(1, 120), rng.uniform(1, 60));
    const cv::Size to(rng.uniform(1, 120), rng.uniform(1, 60));
    cv::Mat image(from, CV_8UC(channels));
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat source = round % 2 ? as_view(image) : image;
    cv::Mat portable;
    {
      const VectorCode mode(false);
      portable = resize_like_pillow(source, to.width, to.height, filter);
    }
    const cv::Mat vector = resize_like_pillow(source, to.width, to.height, filter);
    EXPECT_EQ(cv::norm(vector, portable, cv::NORM_INF), 0) << from << " -> " << to << " x" << channels;
    ++compared;
  }
  EXPECT_EQ(compared, 150);
}

TEST(Resample, TallNarrowImagesGiveTheTwoPassesPixelsInLittleMemory) {
  // Widened to the output width, all their rows would take tens of megabytes between the passes;
  // they are made a window at a time, with the pixels of the two passes run one after the other.
  cv::RNG rng(7);
  for (const auto& [from, to, filter] :
       {std::tuple{cv::Size(3, 40000), cv::Size(640, 640), ResampleFilter::Bilinear},
        std::tuple{cv::Size(2, 30001), cv::Size(500, 77), ResampleFilter::Lanczos},
        std::tuple{cv::Size(5, 9000), cv::Size(700, 8000), ResampleFilter::Bicubic}}) {
    cv::Mat image(from, CV_8UC3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    const cv::Mat widened = resize_like_pillow(image, to.width, from.height, filter);
    const cv::Mat expected = resize_like_pillow(widened, to.width, to.height, filter);
    const cv::Mat got = resize_like_pillow(image, to.width, to.height, filter);
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0) << from << " -> " << to;
    std::vector<float> planes(3 * static_cast<std::size_t>(to.area()));
    resize_bgr_to_rgb_planes(image, to.width, to.height, filter, planes.data());
    EXPECT_FLOAT_EQ(planes[0], expected.at<cv::Vec3b>(0, 0)[2] / 255.0f);
  }
}

TEST(Resample, ColourPlanesHoldTheResizedPixelsAsRedGreenBlueOver255) {
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::randu(frame, 0, 256);
  struct Case {
    cv::Mat image;
    cv::Size size;
  } cases[] = {{frame, {320, 320}}, {frame(cv::Rect(5, 7, 151, 41)), {144, 48}}, {frame(cv::Rect(0, 0, 13, 9)), {13, 9}},
               {frame(cv::Rect(3, 3, 40, 20)), {7, 5}},   {frame(cv::Rect(9, 1, 33, 2)), {8, 3}},
               {frame(cv::Rect(1, 1, 2, 2)), {1, 1}},     {frame(cv::Rect(0, 0, 17, 30)), {17, 11}},
               {frame(cv::Rect(0, 0, 40, 5)), {17, 5}},   {frame(cv::Rect(4, 4, 40, 5)), {64, 5}}};
  for (const auto& c : cases) {
    const std::size_t plane = c.size.area();
    std::vector<float> expected(3 * plane);
    const cv::Mat resized = resize_like_pillow(c.image, c.size.width, c.size.height, ResampleFilter::Bilinear);
    for (int y = 0; y < resized.rows; ++y) {
      for (int x = 0; x < resized.cols; ++x) {
        const cv::Vec3b pixel = resized.at<cv::Vec3b>(y, x);
        for (int channel = 0; channel < 3; ++channel) {
          expected[channel * plane + y * resized.cols + x] = static_cast<float>(pixel[2 - channel]) / 255.0f;
        }
      }
    }
    for (const bool vector : {true, false}) {
      const VectorCode mode(vector);
      std::vector<float> planes(3 * plane, -1.0f);
      resize_bgr_to_rgb_planes(c.image, c.size.width, c.size.height, ResampleFilter::Bilinear, planes.data());
      EXPECT_EQ(planes, expected) << c.image.size() << " -> " << c.size << (vector ? " (vector code)" : "");
    }
  }
  std::vector<float> planes(12);
  EXPECT_THROW(resize_bgr_to_rgb_planes(cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(0)), 2, 2, ResampleFilter::Bilinear,
                                        planes.data()),
               ValueError);
  EXPECT_THROW(resize_bgr_to_rgb_planes(cv::Mat(), 2, 2, ResampleFilter::Bilinear, planes.data()), ValueError);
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
