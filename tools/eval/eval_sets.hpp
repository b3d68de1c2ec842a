#pragma once
// What the evaluation tool can score: labelled photo sets in the shared datasets layout
// (annotations.jsonl), synthetic plate crops with a labels file (labels.jsonl), and plain folders
// of images (run, timed, not scored).
#include <filesystem>
#include <string>
#include <vector>

#include "metrics.hpp"

namespace tolvane::eval {

struct LabelledPlate {
  Box box{};
  std::string text;  // normalised; empty when the plate was not read
  bool sure = false;
};

struct Sample {
  std::filesystem::path image;
  std::vector<LabelledPlate> plates;  // photo sets
  bool negative = false;              // checked to hold no plate
  bool unlabelled_plates = false;     // plates may be visible without a box
  std::string text;                   // synthetic crops: the normalised label
  std::string region;                 // synthetic crops: the renderer's region
  std::string reader_region;          // synthetic crops: the reader region to read it with ("" = default)
};

enum class SetKind { Photos, Crops, Unlabelled };

struct EvalSet {
  std::string name;
  SetKind kind = SetKind::Photos;
  std::filesystem::path root;
  std::vector<Sample> samples;
};

// The sets found at `path`: a set folder itself, or every set folder directly inside it (sorted by
// name). `split` keeps only samples of that split ("all" keeps every sample; samples without a split
// are kept). ValueError for a path that holds no set and for malformed label lines (with their
// line number); image paths must stay inside their set folder.
std::vector<EvalSet> find_sets(const std::filesystem::path& path, const std::string& split);

}  // namespace tolvane::eval
