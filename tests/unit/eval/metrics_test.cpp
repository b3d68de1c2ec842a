/*
 * Checks the scoring arithmetic of the evaluation and the reader of its labelled sets. The text
 * and box functions are tested on small literal inputs whose results can be worked out by hand.
 * The set reader runs on a label file written to a temporary folder, which is then overwritten to
 * test a rejected path.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/errors.hpp"
#include "eval_sets.hpp"

namespace tolvane::eval {
namespace {

TEST(EvalText, NormalisationKeepsPlateCharactersOnly) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"MH 20 EE 7598", "MH20EE7598"},
      {"b-123-xyz", "B123XYZ"},
      {"ab.cd\t12", "ABCD12"},
      {"12가 3456", "12가3456"},          // Hangul kept
      {"京A·12345", "京A12345"},          // middle dot dropped
      {"品川 300 さ 12-34", "品川300さ1234"},
      {"", ""},
      {"\xff" "AB", "AB"},                // invalid byte dropped
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_plate_text(c.text), c.expected) << c.text;
}

TEST(EvalText, CharacterAccuracyCountsCodePoints) {
  EXPECT_EQ(edit_distance("ABC", "ABC"), 0u);
  EXPECT_EQ(edit_distance("ABC", "AXC"), 1u);
  EXPECT_EQ(edit_distance("", "ABCD"), 4u);
  // One Hangul syllable is three bytes in UTF-8, and these two differ in all three, so a byte-wise
  // distance would give 3 here.
  EXPECT_EQ(edit_distance("12가3456", "12나3456"), 1u);
  EXPECT_DOUBLE_EQ(char_accuracy("B123XY", "B123XYZ"), 1.0 - 1.0 / 7.0);
  EXPECT_DOUBLE_EQ(char_accuracy("", "AB"), 0.0);
  // The distance of 6 is divided by the length of the expected text, 2, so the raw value is 1 - 3
  // = -2 before the floor.
  EXPECT_DOUBLE_EQ(char_accuracy("ABCDEFGH", "AB"), 0.0);  // floored
  EXPECT_DOUBLE_EQ(char_accuracy("", ""), 1.0);
}

TEST(EvalMatching, IntersectionOverUnion) {
  EXPECT_DOUBLE_EQ(iou({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0);
  // The overlap is 5 x 10 = 50 and the union is 100 + 100 - 50 = 150.
  EXPECT_DOUBLE_EQ(iou({0, 0, 10, 10}, {5, 0, 15, 10}), 50.0 / 150.0);
  EXPECT_DOUBLE_EQ(iou({0, 0, 10, 10}, {20, 20, 30, 30}), 0.0);
  // Boxes without area have a union of 0, and the result must be 0 rather than a division by zero.
  EXPECT_DOUBLE_EQ(iou({0, 0, 0, 10}, {0, 0, 0, 10}), 0.0);
}

TEST(EvalMatching, GreedyOneToOneInScoreOrder) {
  const std::vector<Box> plates{{0, 0, 100, 40}, {200, 0, 300, 40}};
  // Two detections on the first plate: the first (higher score) takes it, the second is a false
  // positive even though it overlaps more; the third finds the second plate.
  const std::vector<Box> detections{{10, 0, 100, 40}, {0, 0, 100, 40}, {205, 0, 300, 40}, {500, 0, 600, 40}};
  // The result has one entry per detection: the index of its plate, or -1. The first overlaps
  // plate 0 by 3600 / 4000 = 0.9 and the third overlaps plate 1 by 0.95.
  EXPECT_EQ(match_detections(detections, plates, 0.4), (std::vector<int>{0, -1, 1, -1}));
  // A detection takes the plate it overlaps most among those still free.
  EXPECT_EQ(match_detections({{100, 0, 250, 40}}, {{0, 0, 150, 40}, {120, 0, 260, 40}}, 0.1), (std::vector<int>{1}));
  // The threshold is strict: IoU exactly 0.5 does not pass 0.5.
  EXPECT_EQ(match_detections({{5, 0, 15, 10}}, {{0, 0, 15, 10}}, 2.0 / 3.0), (std::vector<int>{-1}));
  EXPECT_EQ(match_detections({}, plates, 0.4), (std::vector<int>{}));
}

TEST(EvalSets, LabelFilesAreReadAndPathsStayInside) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("eval_sets_" + std::to_string(::getpid()));
  fs::create_directories(root / "photos");
  std::ofstream(root / "photos" / "annotations.jsonl")
      << R"({"image": "images/a.jpg", "split": "valid", "plates": [{"box": [1, 2, 30, 12.5], "text": "ab-12", "text_quality": "sure"}, {"box": [0, 0, 5, 5], "text": null}]})"
      << "\n"
      << R"({"image": "images/b.jpg", "split": "train", "plates": []})" << "\n";
  const auto sets = find_sets(root, "valid");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].name, "photos");
  ASSERT_EQ(sets[0].samples.size(), 1u);
  const auto& plates = sets[0].samples[0].plates;
  ASSERT_EQ(plates.size(), 2u);
  EXPECT_EQ(plates[0].text, "AB12");
  EXPECT_TRUE(plates[0].sure);
  EXPECT_DOUBLE_EQ(plates[0].box[3], 12.5);
  // A plate whose text is null still counts as a labelled plate but is not sure.
  EXPECT_FALSE(plates[1].sure);
  EXPECT_EQ(find_sets(root, "all")[0].samples.size(), 2u);

  std::ofstream(root / "photos" / "annotations.jsonl") << R"({"image": "../../etc/passwd", "plates": []})" << "\n";
  EXPECT_THROW(find_sets(root, "all"), ValueError);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvane::eval
