/*
 * Checks how a frame is cut around a relative box and scaled, and how an image becomes a JPEG
 * string of limited size. The crop tests pass noise frames to expand_crop and look at the output
 * size, the pixel buffer or the error text. Most JPEG tests that need an encoder swap in one with
 * scripted lengths, so the resize and quality steps appear as a recorded list of calls without
 * real compression. The last check runs the built-in encoder on a full frame.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.hpp"
#include "mmc/frame_jpeg.hpp"
#include "mmc/local_client.hpp"

namespace tolvane::mmc {
namespace {

// cv::Mat takes rows before columns, so height goes first. The noise lies between 0 and 254, since
// randu excludes its upper bound.
cv::Mat frame(int width, int height, int type = CV_8UC3) {
  cv::Mat image(height, width, type);
  cv::randu(image, 0, 255);
  return image;
}

TEST(ExpandCrop, FullHdExample) {
  const cv::Mat rgb = frame(1920, 1080);
  const cv::Mat out = expand_crop(rgb, json_loads("[0.5, 0.5, 0.55, 0.53]"), 120, 1280);
  EXPECT_EQ(out.cols, 1280);
  EXPECT_EQ(out.rows, 540);  // cut 1920 x 810 (rows 151 to 961), scaled by 1280 / 1920
}

TEST(ExpandCrop, EmptyCutSendsWholeFrame) {
  const cv::Mat rgb = frame(200, 100);
  // The first box has no width (both x edges at 200), the second no height (both y edges at 100).
  // Comparing data pointers shows that the same buffer comes back, neither copied nor enlarged to
  // 1280.
  for (const char* box : {"[1, 0.5, 1, 0.55]", "[0.5, 1, 0.6, 1]"}) {
    const cv::Mat out = expand_crop(rgb, json_loads(box), 0, 1280);
    EXPECT_EQ(out.data, rgb.data) << box;
  }
}

TEST(ExpandCrop, BoxFarOutsideOrNoNumberEndsTheCall) {
  const cv::Mat rgb = frame(200, 100);
  // The first two boxes are in order as given, so their error comes from the edges worked out
  // against the frame. Horizontal edges are judged first: [5, 5, 6, 6] lies outside on both axes
  // yet reports 'right', while [0.5, 5, 0.6, 6], with x inside the frame, reports 'lower'.
  const std::pair<const char*, const char*> cases[] = {
      {"[5, 5, 6, 6]", "Coordinate 'right' is less than 'left'"},
      {"[-5, -5, -4.99, -4.99]", "Coordinate 'right' is less than 'left'"},
      {"[0.9, 0.9, 0.1, 0.1]", "Coordinate 'right' is less than 'left'"},
      {"[0.5, 5, 0.6, 6]", "Coordinate 'lower' is less than 'upper'"},
      {"[0.5, 0.5, NaN, 0.6]", "cannot convert float NaN to integer"},
  };
  for (const auto& [box, message] : cases) {
    try {
      expand_crop(rgb, json_loads(box), 0, 1280);
      ADD_FAILURE() << box;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), message) << box;
    }
  }
}

TEST(ExpandCrop, CutAtTargetSizeIsNotResampled) {
  const cv::Mat rgb = frame(1280, 720);
  const cv::Mat out = expand_crop(rgb, json_loads("[0, 0, 1, 1]"), 0, 1280);
  EXPECT_EQ(out.cols, 1280);
  // NORM_INF is the largest difference in a single channel value, so 0 means identical pixels.
  EXPECT_EQ(cv::norm(out, rgb, cv::NORM_INF), 0.0);
  const cv::Mat small = expand_crop(frame(320, 240), json_loads("[0, 0, 1, 1]"), 120, 1280);
  EXPECT_EQ(small.cols, 1280);  // enlarged
  EXPECT_EQ(small.rows, 960);
}

TEST(ExpandCrop, MalformedBoxIsAnInputError) {
  const cv::Mat rgb = frame(10, 10);
  EXPECT_THROW(expand_crop(rgb, json_loads("[0.1, 0.2]"), 120, 1280), ValueError);
  EXPECT_THROW(expand_crop(rgb, json_loads("\"box\""), 120, 1280), TypeError);
  EXPECT_THROW(expand_crop(rgb, json_loads("[\"a\", 0, 1, 1]"), 120, 1280), TypeError);
}

// Records the sizes and qualities asked of the encoder and answers with scripted lengths.
struct ScriptedEncoder {
  std::function<std::size_t(const cv::Mat&, int)> length_of;
  std::vector<std::pair<cv::Size, int>> calls;
  // The returned function holds a pointer to this object, which must therefore stay alive and in
  // place while the encoder is in use.
  JpegEncoder encoder() {
    return [this](const cv::Mat& rgb, int quality) {
      calls.emplace_back(rgb.size(), quality);
      return std::string(length_of(rgb, quality), 'j');
    };
  }
};

TEST(FrameJpeg, FirstResizeTable) {
  struct Case {
    int w, h, out_w, out_h;
  };
  // The longer side is brought down to 640 and fractions are cut off: for 641 x 480 the height is
  // 480 * 640 / 641 = 479.25, hence 479. In the 1077 case the width is 639 because the scaled
  // product can land just below 640 in floating point.
  const Case cases[] = {{1920, 1080, 640, 360}, {4000, 3000, 640, 480}, {3000, 4000, 480, 640},
                        {641, 480, 640, 479},    {640, 640, 640, 640},   {1077, 500, 639, 297}};
  for (const auto& c : cases) {
    ScriptedEncoder scripted{[](const cv::Mat&, int) { return std::size_t{1000}; }};
    EXPECT_EQ(to_jpeg_bytes(FrameImage::array(frame(c.w, c.h)), scripted.encoder()).size(), 1000u);
    ASSERT_EQ(scripted.calls.size(), 1u);
    EXPECT_EQ(scripted.calls[0].first, cv::Size(c.out_w, c.out_h)) << c.w << "x" << c.h;
    EXPECT_EQ(scripted.calls[0].second, 70);
  }
  EXPECT_EQ(to_jpeg_bytes(FrameImage::array(frame(10000, 5))), "");  // height 0 after the resize
}

TEST(FrameJpeg, QualitySearchAndShrink) {
  // Quality 70 too large, 52 fits: the search climbs to 61, 66, 68, 69, 70.
  ScriptedEncoder search{[](const cv::Mat&, int q) { return q <= 60 ? std::size_t{200000} : std::size_t{300000}; }};
  EXPECT_EQ(to_jpeg_bytes(FrameImage::array(frame(640, 480)), search.encoder()).size(), 200000u);
  std::vector<int> qualities;
  for (const auto& call : search.calls) qualities.push_back(call.second);
  // After 70 fails and 35 fits, each try halves the gap between the best fit and the lowest
  // failure: 35 and 70 give 52 (fits), 52 and 70 give 61 (too large), 52 and 61 give 56, then 58,
  // 59 and 60 fit in turn.
  EXPECT_EQ(qualities, (std::vector<int>{70, 35, 52, 61, 56, 58, 59, 60}));

  // Nothing fits: shrink by sqrt(204800 / 250000) * 0.9 and encode at 70, then 35.
  ScriptedEncoder shrink{[](const cv::Mat&, int) { return std::size_t{250000}; }};
  EXPECT_EQ(to_jpeg_bytes(FrameImage::array(frame(640, 480)), shrink.encoder()).size(), 250000u);
  // Guards the size() - 2 index below, which would wrap round on a shorter list. The length check
  // above also shows that a result still over the goal is returned rather than dropped.
  ASSERT_GE(shrink.calls.size(), 2u);
  EXPECT_EQ(shrink.calls[shrink.calls.size() - 2], std::make_pair(cv::Size(521, 391), 70));
  EXPECT_EQ(shrink.calls.back(), std::make_pair(cv::Size(521, 391), 35));
}

TEST(FrameJpeg, EncodedBytesPassUnchangedUpToTheLimit) {
  // Encoded input is handed back without being decoded, which is why plain text survives.
  EXPECT_EQ(to_jpeg_bytes(FrameImage::encoded("not an image at all")), "not an image at all");
  EXPECT_EQ(to_jpeg_bytes(FrameImage::encoded("")), "");
  EXPECT_EQ(to_jpeg_bytes(FrameImage::encoded(std::string(kJpegPassLimit + 1, 'x'))), "");
  EXPECT_EQ(to_jpeg_bytes(FrameImage{}), "");
}

TEST(FrameJpeg, ChannelOrderOfArrays) {
  cv::Mat blue(8, 8, CV_8UC3, cv::Scalar(255, 0, 0));  // BGR
  cv::Mat seen;
  to_jpeg_bytes(FrameImage::array(blue), [&](const cv::Mat& rgb, int) {
    // The clone gives the test its own pixels; plain assignment would share the buffer of the
    // image passed in.
    seen = rgb.clone();
    return std::string(10, 'j');
  });
  EXPECT_EQ(seen.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));  // RGB: blue last
  cv::Mat grey(8, 8, CV_8UC1, cv::Scalar(77));
  to_jpeg_bytes(FrameImage::array(grey), [&](const cv::Mat& rgb, int) {
    seen = rgb.clone();
    return std::string(10, 'j');
  });
  EXPECT_EQ(seen.at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
  // A real encoding of a real frame meets the size goal.
  const std::string jpeg = to_jpeg_bytes(FrameImage::array(frame(1920, 1080)));
  // Noise compresses badly, which makes this a demanding input for the size goal.
  EXPECT_GT(jpeg.size(), 0u);
  EXPECT_LE(jpeg.size(), kJpegTargetBytes);
}

}  // namespace
}  // namespace tolvane::mmc
