/*
 * Turns a folder on disk into the evaluation sets it holds. find_sets tries the folder itself,
 * then its direct subfolders, and last treats it as a plain folder of images. A label file decides
 * the kind of set, and its lines go through one shared reader that hands each JSON row to the
 * photo or crop loader. Bad input raises ValueError, for label rows with file and line number.
 * Folder listings are sorted, so the result does not depend on the order in which the file system
 * returns entries.
 */
#include "eval_sets.hpp"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/errors.hpp"

namespace tolvane::eval {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const kPhotoLabels = "annotations.jsonl";
const char* const kCropLabels = "labels.jsonl";

// Case is ignored, so "A.JPG" counts. The lambda takes unsigned char because std::tolower is
// undefined for negative values.
bool is_image_name(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".webp" || ext == ".tif" ||
         ext == ".tiff" || ext == ".gif";
}

// A label file names images relative to its folder; a name that climbs out or is absolute is refused
// rather than read from wherever it points.
fs::path image_path(const fs::path& root, const json& row, const std::string& where) {
  if (!row.contains("image") || !row["image"].is_string()) throw ValueError(where + ": no \"image\" name");
  // Normalising first brings any climb to the front: "a/../../b" becomes "../b", so testing the
  // first component is enough. The empty test must come before the others, as *begin() needs at
  // least one component.
  const fs::path relative = fs::path(row["image"].get<std::string>()).lexically_normal();
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || *relative.begin() == "..") {
    throw ValueError(where + ": image path must stay inside the set folder: " + row["image"].get<std::string>());
  }
  return root / relative;
}

Box box_of(const json& value, const std::string& where) {
  if (!value.is_array() || value.size() != 4) throw ValueError(where + ": \"box\" must be [x1, y1, x2, y2]");
  Box box{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number()) throw ValueError(where + ": \"box\" must hold numbers");
    box[i] = value[i].get<double>();
  }
  return box;
}

// A missing key, a null and a number all give an empty string; none of them is an error.
std::string string_or_empty(const json& row, const char* key) {
  return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string();
}

// A row without a split belongs to every split. A split that is not a string matches only "all".
bool keep_split(const json& row, const std::string& split) {
  if (split == "all" || !row.contains("split")) return true;
  return row["split"].is_string() && row["split"].get<std::string>() == split;
}

template <typename RowReader>
void read_lines(const fs::path& file, RowReader reader) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ValueError("cannot read " + file.string());
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank lines are counted before they are skipped, so the number in an error matches the line
    // in an editor.
    ++number;
    // The \r is listed so that an empty line in a file with Windows line ends also counts as
    // blank.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = file.string() + ":" + std::to_string(number);
    // With exceptions off, broken JSON gives a discarded value, which is not an object. The next
    // check therefore reports both cases with their position.
    json row = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!row.is_object()) throw ValueError(where + ": not a JSON object");
    reader(row, where);
  }
}

EvalSet photo_set(const fs::path& root, const std::string& split) {
  EvalSet set{root.filename().string(), SetKind::Photos, root, {}};
  read_lines(root / kPhotoLabels, [&](const json& row, const std::string& where) {
    // Filtering comes first, so rows of other splits are not checked beyond being JSON objects.
    if (!keep_split(row, split)) return;
    Sample sample;
    sample.image = image_path(root, row, where);
    sample.negative = row.value("negative", false);
    sample.unlabelled_plates = row.value("unlabelled_plates", false);
    if (row.contains("plates")) {
      if (!row["plates"].is_array()) throw ValueError(where + ": \"plates\" must be a list");
      for (const json& plate : row["plates"]) {
        if (!plate.is_object() || !plate.contains("box")) throw ValueError(where + ": a plate without \"box\"");
        LabelledPlate labelled;
        labelled.box = box_of(plate["box"], where);
        labelled.text = normalize_plate_text(string_or_empty(plate, "text"));
        // A text that is empty after normalising is never sure, even if the row says "sure".
        labelled.sure = !labelled.text.empty() && string_or_empty(plate, "text_quality") == "sure";
        sample.plates.push_back(std::move(labelled));
      }
    }
    set.samples.push_back(std::move(sample));
  });
  return set;
}

EvalSet crop_set(const fs::path& root, const std::string& split) {
  EvalSet set{root.filename().string(), SetKind::Crops, root, {}};
  read_lines(root / kCropLabels, [&](const json& row, const std::string& where) {
    if (!keep_split(row, split)) return;
    Sample sample;
    sample.image = image_path(root, row, where);
    // The text must be present as a string, but it may be empty.
    if (!row.contains("text") || !row["text"].is_string()) throw ValueError(where + ": no \"text\"");
    sample.text = normalize_plate_text(row["text"].get<std::string>());
    sample.region = string_or_empty(row, "region");
    // Crops without a region are grouped under "all"; reader_region, in contrast, stays empty when
    // it is not given.
    if (sample.region.empty()) sample.region = "all";
    sample.reader_region = string_or_empty(row, "reader_region");
    set.samples.push_back(std::move(sample));
  });
  return set;
}

EvalSet image_folder(const fs::path& root) {
  EvalSet set{root.filename().string(), SetKind::Unlabelled, root, {}};
  std::vector<fs::path> images;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_regular_file() && is_image_name(entry.path())) images.push_back(entry.path());
  }
  std::sort(images.begin(), images.end());
  for (auto& image : images) {
    Sample sample;
    sample.image = std::move(image);
    set.samples.push_back(std::move(sample));
  }
  return set;
}

// A folder with both label files is read as photos. No value means that there is no label file; a
// file whose rows are all filtered out still gives a set, with no samples.
std::optional<EvalSet> set_at(const fs::path& folder, const std::string& split) {
  if (fs::is_regular_file(folder / kPhotoLabels)) return photo_set(folder, split);
  if (fs::is_regular_file(folder / kCropLabels)) return crop_set(folder, split);
  return std::nullopt;
}

}  // namespace

std::vector<EvalSet> find_sets(const fs::path& path, const std::string& split) {
  if (!fs::is_directory(path)) throw ValueError("not a folder: " + path.string());
  fs::path folder = path.lexically_normal();
  // A trailing slash leaves an empty file name, and the set would then have no name. "sets/day/"
  // becomes "sets/day", so the set is called "day".
  if (folder.filename().empty()) folder = folder.parent_path();
  if (auto set = set_at(folder, split)) return {std::move(*set)};
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory()) children.push_back(entry.path());
  }
  std::sort(children.begin(), children.end());
  std::vector<EvalSet> sets;
  for (const fs::path& child : children) {
    if (auto set = set_at(child, split)) sets.push_back(std::move(*set));
  }
  // One labelled subfolder is enough to stop here, even if its set is empty; loose images beside
  // it are then not used.
  if (!sets.empty()) return sets;
  EvalSet images = image_folder(folder);
  // An empty set is not returned for a folder without labels or images; the caller gets an error
  // naming both label files.
  if (images.samples.empty()) {
    throw ValueError("no labelled set (" + std::string(kPhotoLabels) + " or " + kCropLabels + ") and no images in " +
                     path.string());
  }
  return {std::move(images)};
}

}  // namespace tolvane::eval
