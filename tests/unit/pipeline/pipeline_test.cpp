/*
 * Runs the plate pipeline on small made-up images with fake detectors and readers, and compares
 * the returned JSON down to number format and key order. Boxes go from the detector through
 * truncation and cropping to the reader, and the fakes record what they were given, so a test can
 * check both ends. Calls go in through tolvane_anpr_from_cv2, or through run_pipeline where a
 * batch reader or no model at all is wanted. A replaced clock outlives the call it was set for, so
 * the test that sets it also puts the real one back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/errors.hpp"
#include "pipeline_fakes.hpp"

namespace tolvane::sdk::testing {
namespace {

TEST(Pipeline, NumberExamples) {
  const cv::Mat image = patterned(480, 640);
  FakeDetector detector({box(12.9f, 40.99f, 99.5f, 60.2f, 0.9f), box(10.2f, 5.0f, 10.9f, 30.0f, 0.8f)});
  const Json output = tolvane_anpr_from_cv2(&detector, nullptr, image);
  ASSERT_EQ(output["results"].size(), 1u);  // the second box truncates to no columns
  const Json& row = output["results"][0];
  // Corners are cut toward zero, so 40.99 gives 40 and 99.5 gives 99. As a float, 0.9 is slightly
  // below 0.9, so times 100 in double it is 89.9999976 and truncates to 89; multiplying in float
  // would round to 90.
  EXPECT_EQ(row.dump(), R"({"ocr":"","ocr_conf":0.0,"ltrb":[12,40,99,60],"ltrb_conf":89})");
  EXPECT_TRUE(row["ocr_conf"].is_number_float());
  EXPECT_EQ(output["ocr_proc_sec"], 0.0);
}

// Scripted clock: detector 100.0 -> 100.123, reads 200.0 -> 200.004 and 300.0 -> 300.0049.
double scripted_clock() {
  // The index is static and wraps after six ticks. Two plates use exactly six, a start and an end
  // for the detector and for each read, so a repeated run starts at 100.0 again.
  static const double ticks[] = {100.0, 100.123, 200.0, 200.004, 300.0, 300.0049};
  static std::size_t next = 0;
  return ticks[next++ % 6];
}

TEST(Pipeline, TimesAreRoundedToTwoPlaces) {
  set_wall_clock_for_testing(&scripted_clock);
  FakeDetector detector({box(0, 0, 10, 10), box(20, 20, 30, 30)});
  FakeReader reader;
  const Json output = tolvane_anpr_from_cv2(&detector, &reader, patterned(40, 40));
  set_wall_clock_for_testing(nullptr);
  EXPECT_EQ(output["ltrb_proc_sec"], 0.12);
  // The reads take 0.004 and 0.0049 seconds; their sum, 0.0089, rounds to 0.01. Rounding each read
  // before adding would give 0.0.
  EXPECT_EQ(output["ocr_proc_sec"], 0.01);
}

TEST(Pipeline, PerPlateRoadReadsEachCropOnce) {
  const cv::Mat image = patterned(100, 200);
  // The middle box runs from x 5 to 5.5, which truncates to no width, so it is dropped before
  // reading and three boxes make two calls.
  FakeDetector detector({box(10, 20, 50, 40, 0.87f), box(5, 5, 5.5f, 50), box(100, 60, 180, 90, 0.5f)});
  FakeReader reader;
  const Json output = tolvane_anpr_from_cv2(&detector, &reader, image);
  EXPECT_EQ(reader.calls, 2);
  ASSERT_EQ(output["results"].size(), 2u);
  EXPECT_EQ(output["results"][0].dump(), R"({"ocr":"P1","ocr_conf":81,"ltrb":[10,20,50,40],"ltrb_conf":87})");
  EXPECT_EQ(output["results"][1]["ltrb"].dump(), "[100,60,180,90]");
  ASSERT_EQ(reader.seen.size(), 2u);
  // The infinity norm is the largest difference of a single channel value, so zero means the crop
  // is identical to that part of the image.
  EXPECT_EQ(cv::norm(reader.seen[0], image(cv::Rect(10, 20, 40, 20)), cv::NORM_INF), 0.0);
  EXPECT_EQ(detector.seen.data, image.data);  // the caller's pixels, not a copy
  // Sorted keys would put ltrb_proc_sec first, so this also fixes the order in which the keys are
  // written.
  EXPECT_EQ(std::vector<std::string>({"results", "ltrb_proc_sec", "ocr_proc_sec"}),
            [&] { std::vector<std::string> keys; for (auto& [k, v] : output.items()) keys.push_back(k); return keys; }());
}

TEST(Pipeline, NothingFoundOrNothingGiven) {
  FakeDetector nothing({});
  FakeReader reader;
  FakeEnrichment enrichment([](const Json&) { return Json::object(); });
  const Json empty = tolvane_anpr_from_cv2(&nothing, &reader, patterned(10, 10), &enrichment);
  EXPECT_EQ(empty.dump(), R"({"results":[],"ltrb_proc_sec":0.0,"ocr_proc_sec":0.0})");
  EXPECT_EQ(reader.calls, 0);
  EXPECT_EQ(enrichment.calls, 0);
  // With neither model, run_pipeline returns the empty result, while the outer function below
  // refuses the same arguments.
  EXPECT_EQ(run_pipeline(nullptr, nullptr, patterned(10, 10), &enrichment).dump(),
            R"({"results":[],"ltrb_proc_sec":0.0,"ocr_proc_sec":0.0})");
  try {
    tolvane_anpr_from_cv2(nullptr, nullptr, patterned(10, 10));
    FAIL();
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "First arg must be a detector or OCR model");
  }
}

TEST(Pipeline, ReaderOnlyReadsTheWholeImage) {
  FakeReader reader;
  const Json output = tolvane_anpr_from_cv2(nullptr, &reader, patterned(480, 640));
  // patterned takes rows before columns, so (480, 640) becomes a box 640 wide and 480 high, with
  // full confidence because no detector judged it.
  EXPECT_EQ(output["results"].dump(), R"([{"ocr":"P1","ocr_conf":81,"ltrb":[0,0,640,480],"ltrb_conf":100}])");
  // A grey image is expanded to three channels for our reader.
  cv::Mat grey(30, 40, CV_8UC1, cv::Scalar(77));
  tolvane_anpr_from_cv2(nullptr, &reader, grey);
  ASSERT_EQ(reader.seen.back().type(), CV_8UC3);
  EXPECT_EQ(reader.seen.back().at<cv::Vec3b>(5, 5), cv::Vec3b(77, 77, 77));
}

TEST(Pipeline, BatchRoadMatchesReadingsByPosition) {
  const cv::Mat image = patterned(100, 100);
  // The third box has equal left and right edges and is dropped, so the batch holds three crops
  // and the last box moves up to position 2.
  FakeDetector three({box(0, 0, 10, 10), box(10, 10, 20, 20), box(30, 30, 30, 40), box(50, 50, 60, 60)});
  NativeDetector detector(three);
  FakeBatchReader fewer(2);
  const Json output = run_pipeline(&detector, &fewer, image, nullptr);
  EXPECT_EQ(fewer.batch_sizes, std::vector<std::size_t>{3});
  // Two readings for three crops: the crop without a reading gets no row, and the others keep
  // their boxes.
  ASSERT_EQ(output["results"].size(), 2u);
  EXPECT_EQ(output["results"][1].dump(), R"({"ocr":"B1","ocr_conf":70,"ltrb":[10,10,20,20],"ltrb_conf":50})");
  EXPECT_EQ(output["ocr_proc_sec"], 0.25);
  FakeBatchReader more(4);
  // A fourth reading has no box at its position among the three crops, which is an error rather
  // than a dropped row.
  EXPECT_THROW(run_pipeline(&detector, &more, image, nullptr), IndexError);
  // Without a detector: every reading gets the whole-image box.
  const Json whole = run_pipeline(nullptr, &more, image, nullptr);
  ASSERT_EQ(whole["results"].size(), 4u);
  EXPECT_EQ(whole["results"][3]["ltrb"].dump(), "[0,0,100,100]");
  EXPECT_EQ(whole["ocr_proc_sec"], 0.5);
}

TEST(Pipeline, ForeignBoxesAreClippedNotCountedFromTheFarEdge) {
  struct Case {
    std::array<double, 4> box;
    cv::Rect expected;
  };
  const std::vector<Case> cases = {
      {{-20, -10, 50, 40}, cv::Rect(0, 0, 50, 40)},
      {{90, 90, 500, 500}, cv::Rect(90, 90, 10, 10)},
      {{50, 10, 20, 40}, cv::Rect()},       // reversed
      {{-30, 10, -5, 40}, cv::Rect()},      // wholly left of the image
      {{10.2, 5.0, 10.9, 30.0}, cv::Rect()},  // no columns after truncation
  };
  for (const auto& c : cases) {
    const cv::Rect where = crop_bounds(c.box, 100, 100);
    // An empty result may keep any position, so every rectangle without area is treated as the
    // default one before comparing.
    EXPECT_EQ(where.area() == 0 ? cv::Rect() : where, c.expected) << c.box[0] << "," << c.box[1];
  }
  FakeDetector detector({box(-20, -10, 50, 40)});
  FakeReader reader;
  const Json output = tolvane_anpr_from_cv2(&detector, &reader, patterned(100, 100));
  // The row reports the detector's own corners, negative ones included; only the crop handed to
  // the reader is clipped, here to 50 by 40.
  EXPECT_EQ(output["results"][0]["ltrb"].dump(), "[-20,-10,50,40]");
  EXPECT_EQ(reader.seen[0].size(), cv::Size(50, 40));
}

TEST(Pipeline, ImageFileThatCannotBeLoaded) {
  const auto folder = std::filesystem::temp_directory_path() / ("pipeline-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "empty.jpg").close();
  std::ofstream(folder / "text.jpg") << "not an image";
  FakeReader reader;
  // The last path is the folder itself, which exists but is no image file. All four must end in
  // the same message.
  for (const auto& path : {folder / "missing.jpg", folder / "empty.jpg", folder / "text.jpg", folder}) {
    try {
      tolvane_anpr_from_image_file(nullptr, &reader, path);
      FAIL() << path;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ValueError);
      EXPECT_STREQ(error.what(), "Failed to load image");
    }
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tolvane::sdk::testing
