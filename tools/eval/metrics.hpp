#pragma once
// Scoring rules of the evaluation tool: plate text normalisation, box overlap, one-to-one matching of
// detections to labelled plates, character accuracy and the running tallies of one evaluated set.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::eval {

using Box = std::array<double, 4>;  // x1, y1, x2, y2 in pixels

// Plate text as it is compared: ASCII letters upper-cased, ASCII digits kept, letters of other
// scripts (Hangul, Han, kana, ...) kept, everything else (blanks, dashes, dots, other punctuation
// and symbols) dropped. Invalid UTF-8 bytes are dropped.
std::string normalize_plate_text(std::string_view text);

// Intersection over union; 0 for boxes without area.
double iou(const Box& a, const Box& b);

// For each detection (in the order given, which callers keep by descending score) the index of the
// labelled plate it is matched to, or -1. A detection takes the not yet matched plate it overlaps
// most, if that overlap exceeds `threshold`; each plate is matched at most once.
std::vector<int> match_detections(const std::vector<Box>& detections, const std::vector<Box>& plates,
                                  double threshold);

// Levenshtein distance between two texts, counted in Unicode code points.
std::size_t edit_distance(std::string_view a, std::string_view b);
// 1 - edit distance / length of the truth (code points), floored at 0; 1 when both are empty.
double char_accuracy(std::string_view predicted, std::string_view truth);

// Running figures of one evaluated set (a dataset, or one region of a synthetic set).
struct Tally {
  // detection
  std::int64_t images = 0;
  std::int64_t plates = 0;             // labelled plate boxes on scored images
  std::int64_t detections = 0;         // detections on scored images
  std::int64_t true_positives = 0;     // detections matched to a labelled plate
  std::int64_t negative_images = 0;    // images marked as holding no plate
  std::int64_t negative_detections = 0;
  std::int64_t unscored_images = 0;    // images whose plates are not all boxed: detections not scored
  // reading ("sure" labels only)
  std::int64_t sure_plates = 0;
  std::int64_t read_exact = 0;         // end to end: a matched detection read exactly the label
  double read_chars = 0.0;             // sum of character accuracies (0 for missed plates)
  std::int64_t crop_exact = 0;         // the reader alone on the labelled box
  double crop_chars = 0.0;
  // time, seconds summed over images
  double decode_sec = 0.0;
  double detector_sec = 0.0;
  double reader_sec = 0.0;
  std::int64_t reader_crops = 0;

  void add(const Tally& other);
};

// Ratio, or -1 (shown as "-") when the denominator is 0.
double ratio(double numerator, double denominator);

}  // namespace tolvane::eval
