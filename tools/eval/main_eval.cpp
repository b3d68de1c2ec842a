// tl-anpr-eval: scores our own detector and reader, run through the same pipeline users call, on
// labelled photo sets, synthetic plate crops and plain image folders. See tools/eval/README.md.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/image_io.hpp"
#include "common/sha256.hpp"
#include "common/pyform.hpp"
#include "eval_sets.hpp"
#include "metrics.hpp"
#include "sdk/detector_factory.hpp"
#include "sdk/model_cache.hpp"
#include "sdk/pipeline.hpp"
#include "sdk/reader_factory.hpp"

namespace fs = std::filesystem;

namespace tolvane::eval {
namespace {

// Printed to stdout for -h and to stderr after a UsageError. The defaults quoted here are plain
// text, so a changed default in Options has to be changed here as well.
const char* const kUsage = R"(usage: tl-anpr-eval [options] PATH...

PATH: a folder of sets (each with annotations.jsonl or labels.jsonl), one such set, or a folder of
images (run and timed, not scored).

  --split NAME         photo sets: score only images of this split (default valid; "all" for every image)
  --detector LIST      comma-separated detector models: 640p_fp32, 320p_fp32 (default 640p_fp32)
  --reader LIST        comma-separated reader models: fp32, int8 (default fp32)
  --region NAME        reader region for photos (default univ)
  --synthetic-region NAME
                       reader region for synthetic crops (default: each crop's "reader_region",
                       else --region)
  --conf X             detector score threshold (default 0.25)
  --nms-iou X          detector overlap threshold for suppression (default 0.5)
  --match-iou X        a detection counts when its IoU with a labelled plate exceeds X (default 0.4)
  --backend NAME       inference backend (default auto)
  --models DIR         use the model files in DIR (candidates), copied into a temporary data root,
                       instead of the model cache
  --limit N            at most N images per set
  --json FILE          also write all figures (and per-image results of unlabelled folders) as JSON
  -h, --help           this text
)";

// Each member's initial value is the setting used when its option is absent. The detector and
// reader lists are crossed, so two of each give four configurations, each with its own Evaluator.
struct Options {
  std::vector<fs::path> paths;
  std::string split = "valid";
  std::vector<std::string> detectors{"640p_fp32"};
  std::vector<std::string> readers{"fp32"};
  std::string region = "univ";
  // Empty means no override: score_crop then falls back to the crop's own reader region, and after
  // that to the general region.
  std::string synthetic_region;
  double conf = 0.25;
  double nms_iou = 0.5;
  double match_iou = 0.4;
  std::string backend = "auto";
  std::optional<fs::path> models;
  // Negative means no limit. Zero is a real limit and scores no image at all.
  long limit = -1;
  std::optional<fs::path> json_path;
};

// A type of its own so that main can tell a bad command line, which prints the usage text and
// exits with 2, from a failure during the run, which exits with 1.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empty items are dropped, so "fp32,,int8" gives two names. Text that leaves no item, such as ","
// or an empty value, is refused, so the detector and reader loops in run have at least one name
// each.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  if (items.empty()) throw UsageError("empty list: " + text);
  return items;
}

double number_of(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    // stod stops at the first character it cannot use, so the whole text has to be consumed:
    // "0.5x" parses as 0.5 with used = 3 against a size of 4 and is refused. Text without a
    // leading number or out of range makes stod throw, and the swallowed exception ends in the
    // same UsageError.
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  throw UsageError(option + " needs a number, not '" + text + "'");
}

// Goes through the arguments once, left to right, so options and paths may be mixed and a repeated
// option keeps its last value. Help exits at once, before later arguments are looked at.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Anything that does not start with two dashes is a path, which includes arguments with a
    // single dash other than -h.
    if (arg.rfind("--", 0) != 0) {
      options.paths.emplace_back(arg);
      continue;
    }
    std::string value;
    bool has_value = false;
    // Splits "--conf=0.3" into "--conf" and "0.3" at the first equals sign, so the value may
    // itself contain one. has_value is kept apart from value so that "--synthetic-region=" counts
    // as a given, empty value.
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      has_value = true;
    }
    // Called only by the branch that matches, because without an attached value it moves i on and
    // consumes the next argument. That argument is taken as it is, even when it starts with
    // dashes.
    auto next = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--split") options.split = next();
    else if (arg == "--detector") options.detectors = split_list(next());
    else if (arg == "--reader") options.readers = split_list(next());
    else if (arg == "--region") options.region = next();
    else if (arg == "--synthetic-region") options.synthetic_region = next();
    else if (arg == "--conf") options.conf = number_of(arg, next());
    else if (arg == "--nms-iou") options.nms_iou = number_of(arg, next());
    else if (arg == "--match-iou") options.match_iou = number_of(arg, next());
    else if (arg == "--backend") options.backend = next();
    else if (arg == "--models") options.models = fs::path(next());
    else if (arg == "--limit") options.limit = static_cast<long>(number_of(arg, next()));
    else if (arg == "--json") options.json_path = fs::path(next());
    else throw UsageError("unknown option " + arg);
  }
  if (options.paths.empty()) throw UsageError("no PATH given");
  return options;
}

// --- candidate models -----------------------------------------------------------------------------

// A data root of its own holding copies of the candidate files and records of their size and digest,
// so provisioning finds them verified and never reaches for the network. Removed on exit.
class CandidateRoot {
 public:
  // Builds the file names from the chosen detectors and readers, checks them, then fills a fresh
  // folder and points the process at it. A reader needs two files, its model and its config; a
  // detector needs one.
  CandidateRoot(const fs::path& models, const Options& options) {
    std::vector<std::string> names;
    for (const auto& detector : options.detectors) names.push_back("tolvane_anpr_d_v17_" + strip_prefix(detector) + ".dat");
    for (const auto& reader : options.readers) {
      names.push_back("tolvane_anpr_r_v17_" + strip_prefix(reader) + ".dat");
      names.push_back("tolvane_anpr_r_v17_" + strip_prefix(reader) + "_config.dat");
    }
    // All files are checked before the temporary folder is made, so a missing model ends the run
    // without leaving a folder behind.
    for (const auto& name : names) {
      if (!fs::is_regular_file(models / name)) throw ValueError("model file missing: " + (models / name).string());
    }
    const fs::path base = std::getenv("TMPDIR") ? fs::path(std::getenv("TMPDIR")) : fs::temp_directory_path();
    // mkdtemp replaces the six X characters in place and creates the folder under that unique
    // name. It therefore needs a writable string, and root_ can only be set from pattern after the
    // call.
    std::string pattern = (base / "tl-anpr-eval.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw OSError("cannot create a temporary folder under " + base.string());
    root_ = pattern;
    const fs::path cache = root_ / "models" / "v17";
    fs::create_directories(cache);
    Json records = Json::object();
    for (const auto& name : names) {
      fs::copy_file(models / name, cache / name, fs::copy_options::overwrite_existing);
      // Size and digest are taken from the copy, not from the source, so the record describes
      // exactly the file that lies beside it in the cache.
      records[name] = {{"size", fs::file_size(cache / name)}, {"sha256", sha256_file_hex((cache / name).string())}};
    }
    std::ofstream((cache / "manifest.json").string()) << records.dump(2) << "\n";
    // Replaces any inherited value for the rest of the process. It has to happen before the first
    // detector or reader is created, which is why run builds this object ahead of its
    // configuration loop.
    setenv("TOLVANE_ANPR_HOME", root_.c_str(), 1);
  }
  ~CandidateRoot() {
    // The error_code form of remove_all reports failure without a filesystem exception, which must
    // not leave a destructor. A folder that cannot be removed is left without a message.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // The object owns its folder: with a copy, the first one destroyed would delete the files the
  // other still stands for.
  CandidateRoot(const CandidateRoot&) = delete;
  CandidateRoot& operator=(const CandidateRoot&) = delete;

 private:
  // Lets names be given with or without the version prefix: "v17_int8" and "int8" both become
  // "int8" and so lead to the same file name.
  static std::string strip_prefix(const std::string& name) {
    return name.rfind("v17_", 0) == 0 ? name.substr(4) : name;
  }
  fs::path root_;
};

// --- timing ---------------------------------------------------------------------------------------

double now_seconds() {
  // The steady clock does not jump when the system time is set. Its starting point is arbitrary,
  // so only the difference between two calls means anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Stands in for the real detector in the pipeline call and adds up the time spent inside detect,
// which separates detection from the rest of the pipeline. It holds only a reference, so the
// wrapped detector must outlive it.
class TimedDetector : public sdk::PlateDetectorApi {
 public:
  explicit TimedDetector(sdk::PlateDetectorApi& inner) : inner_(inner) {}
  std::vector<sdk::PlateDetection> detect(const cv::Mat& bgr) override {
    const double start = now_seconds();
    auto found = inner_.detect(bgr);
    seconds += now_seconds() - start;
    return found;
  }
  double seconds = 0.0;

 private:
  sdk::PlateDetectorApi& inner_;
};

// Like TimedDetector, but it also counts the crops passed in, since one predict call can carry
// several plates and the tables show a time per crop as well as per image.
class TimedReader : public sdk::PlateReaderApi {
 public:
  explicit TimedReader(sdk::PlateReaderApi& inner) : inner_(inner) {}
  std::vector<sdk::PlateReading> predict(const std::vector<cv::Mat>& crops) override {
    const double start = now_seconds();
    auto readings = inner_.predict(crops);
    seconds += now_seconds() - start;
    crop_count += static_cast<std::int64_t>(crops.size());
    return readings;
  }
  double seconds = 0.0;
  std::int64_t crop_count = 0;

 private:
  sdk::PlateReaderApi& inner_;
};

// --- one configuration ----------------------------------------------------------------------------

struct Detection {
  Box box{};
  double score = 0.0;
  std::string text;
};

// Turns the pipeline's JSON into plain values for scoring. A result whose "ocr" is not a string
// keeps an empty text, so it still counts as a detection. Readings are normalised because the
// labels they are compared with are normalised too.
std::vector<Detection> detections_of(const Json& output) {
  std::vector<Detection> found;
  for (const Json& row : output.at("results")) {
    Detection detection;
    for (std::size_t i = 0; i < 4; ++i) detection.box[i] = row.at("ltrb")[i].get<double>();
    detection.score = row.at("ltrb_conf").get<double>();
    if (row.at("ocr").is_string()) detection.text = normalize_plate_text(row.at("ocr").get<std::string>());
    found.push_back(std::move(detection));
  }
  // Puts the highest score first before the boxes reach match_detections. The sort is stable, so
  // detections with equal scores keep the pipeline's order and repeated runs score alike.
  std::stable_sort(found.begin(), found.end(), [](const Detection& a, const Detection& b) { return a.score > b.score; });
  return found;
}

// For calls without a detector, where the image is itself the plate. Only the first result is
// used, and no result or no text gives an empty reading, which is then compared with the label
// like any other.
std::string reading_of(const Json& output) {
  const Json& results = output.at("results");
  if (results.empty() || !results[0].at("ocr").is_string()) return "";
  return normalize_plate_text(results[0].at("ocr").get<std::string>());
}

struct SetFigures {
  std::string name;
  SetKind kind = SetKind::Photos;
  std::map<std::string, Tally> regions;  // synthetic crops: per region
  Tally total;
  Json images = Json::array();  // unlabelled folders: what was found
};

// Holds one detector and one reader for the whole configuration, so the models are set up once and
// used for all sets. The reader's region is changeable state: score_crop may switch it, and
// restore_region must be called before photos are read again.
class Evaluator {
 public:
  Evaluator(const Options& options, const std::string& detector_name, const std::string& reader_name)
      : options_(options) {
    detector_ = sdk::tl_anpr_detector_v17(detector_name, options.backend, options.conf, options.nms_iou);
    reader_ = sdk::tl_anpr_ocr_v17(reader_name, options.region, options.backend);
  }

  SetFigures run(const EvalSet& set) {
    SetFigures figures{set.name, set.kind, {}, {}, Json::array()};
    long count = 0;
    for (const Sample& sample : set.samples) {
      // The counter only moves when a limit is set. With a limit of 2 the first two samples see 0
      // and 1 and are scored, and the third sees 2 and ends the loop.
      if (options_.limit >= 0 && count++ >= options_.limit) break;
      if (set.kind == SetKind::Crops) {
        Tally& tally = figures.regions[sample.region];
        score_crop(sample, tally);
      } else {
        score_photo(sample, set.kind, figures.total, figures.images);
      }
    }
    // Crops are tallied per region and only summed into the total here. Photos and plain folders
    // write straight to the total and leave regions empty, so for them this loop does nothing.
    for (const auto& [region, tally] : figures.regions) figures.total.add(tally);
    return figures;
  }

  // One untimed run, so the first scored image does not pay for lazy initialisation.
  void warm_up(const EvalSet& set) {
    if (set.samples.empty()) return;
    const cv::Mat image = read_image_bgr(set.samples.front().image);
    if (set.kind == SetKind::Crops) sdk::tolvane_anpr_from_cv2(nullptr, reader_.get(), image);
    else sdk::tolvane_anpr_from_cv2(detector_.get(), reader_.get(), image);
  }

 private:
  // Decoding is timed by itself, so that disk and codec cost stays out of the detector and reader
  // figures.
  cv::Mat decode(const Sample& sample, Tally& tally) {
    const double start = now_seconds();
    cv::Mat image = read_image_bgr(sample.image);
    tally.decode_sec += now_seconds() - start;
    return image;
  }

  void score_photo(const Sample& sample, SetKind kind, Tally& tally, Json& images) {
    const cv::Mat image = decode(sample, tally);
    // New wrappers for each image start at zero, so their sums can be added to the tally directly.
    // The models behind them are the shared ones.
    TimedDetector detector(*detector_);
    TimedReader reader(*reader_);
    const Json output = sdk::tolvane_anpr_from_cv2(&detector, &reader, image);
    tally.images += 1;
    tally.detector_sec += detector.seconds;
    tally.reader_sec += reader.seconds;
    tally.reader_crops += reader.crop_count;
    const std::vector<Detection> found = detections_of(output);

    if (kind == SetKind::Unlabelled) {
      tally.detections += static_cast<std::int64_t>(found.size());
      Json row = {{"image", sample.image.filename().string()}, {"results", output.at("results")}};
      images.push_back(std::move(row));
      return;
    }
    // Without any labelled box there is nothing to match, and detections on plates known to be
    // unboxed must not count as false. The image and its times are already in the tally, so it
    // still takes part in the mean times.
    if (sample.unlabelled_plates && sample.plates.empty()) {
      tally.unscored_images += 1;
      return;
    }
    // No return here: the image goes on, and its detections also enter the general count below.
    // The precision formulas subtract negative_detections again, so these false finds show up only
    // in the per negative image figure.
    if (sample.negative) {
      tally.negative_images += 1;
      tally.negative_detections += static_cast<std::int64_t>(found.size());
    }
    std::vector<Box> boxes;
    for (const Detection& detection : found) boxes.push_back(detection.box);
    std::vector<Box> truths;
    for (const LabelledPlate& plate : sample.plates) truths.push_back(plate.box);
    const std::vector<int> matched = match_detections(boxes, truths, options_.match_iou);
    // Turns the match round, from detection to plate into plate to detection. With two plates,
    // matched = {1, -1, 0} gives detection_of = {2, 0}: plate 0 was found by detection 2 and plate
    // 1 by detection 0. An entry of -1 is a missed plate.
    std::vector<int> detection_of(truths.size(), -1);
    for (std::size_t d = 0; d < matched.size(); ++d) {
      if (matched[d] >= 0) detection_of[matched[d]] = static_cast<int>(d);
    }
    tally.plates += static_cast<std::int64_t>(truths.size());
    tally.detections += static_cast<std::int64_t>(found.size());
    for (int m : matched) tally.true_positives += m >= 0 ? 1 : 0;

    for (std::size_t p = 0; p < sample.plates.size(); ++p) {
      const LabelledPlate& plate = sample.plates[p];
      // Plates whose text is not sure still count for recall and precision above, but not for the
      // reading figures.
      if (!plate.sure) continue;
      tally.sure_plates += 1;
      // A missed plate adds nothing to the reading sums though it is already counted in
      // sure_plates, so the end to end figures drop with each plate the detector misses.
      if (detection_of[p] >= 0) {
        const std::string& text = found[detection_of[p]].text;
        tally.read_exact += text == plate.text ? 1 : 0;
        tally.read_chars += char_accuracy(text, plate.text);
      }
      // The reader alone on the labelled box, cut as the pipeline cuts a detection.
      const cv::Rect where = sdk::crop_bounds(plate.box, image.cols, image.rows);
      // A labelled box with no area inside the image cannot be read. It stays in sure_plates, so
      // it counts as a wrong reading in the labelled box figures.
      if (where.empty()) continue;
      // Uses the plain reader, not the timed one: this extra reading is no part of the normal
      // pipeline and must not add to reader_sec or reader_crops. The crop is a view into image,
      // not a copy of its pixels.
      const std::string text = reading_of(sdk::tolvane_anpr_from_cv2(nullptr, reader_.get(), image(where)));
      tally.crop_exact += text == plate.text ? 1 : 0;
      tally.crop_chars += char_accuracy(text, plate.text);
    }
  }

  void score_crop(const Sample& sample, Tally& tally) {
    // The region is chosen in three steps: the command line override, then the crop's own reader
    // region, then the general region.
    std::string region = options_.synthetic_region;
    if (region.empty()) region = sample.reader_region.empty() ? options_.region : sample.reader_region;
    // The region is set only when it differs from the last one, so a run of crops from the same
    // region costs one call. current_region_ must follow each set_region call, or this test would
    // skip a switch that is needed.
    if (region != current_region_) {
      reader_->set_region(region);
      current_region_ = region;
    }
    const cv::Mat image = decode(sample, tally);
    TimedReader reader(*reader_);
    const Json output = sdk::tolvane_anpr_from_cv2(nullptr, &reader, image);
    const std::string text = reading_of(output);
    tally.images += 1;
    // Each crop has a known label and counts as one sure plate, which lets crops share the reading
    // formulas used for photos.
    tally.sure_plates += 1;
    tally.read_exact += text == sample.text ? 1 : 0;
    tally.read_chars += char_accuracy(text, sample.text);
    tally.reader_sec += reader.seconds;
    tally.reader_crops += reader.crop_count;
  }

 public:
  // run leaves the reader in the region of the last crop it scored. Without this step a photo set
  // that follows would be read with that region instead of the one asked for.
  void restore_region() {
    if (current_region_ != options_.region) {
      reader_->set_region(options_.region);
      current_region_ = options_.region;
    }
  }

 private:
  // Kept by reference, so the Options object must outlive the evaluator. It also has to stay
  // declared before current_region_, whose initial value is read through it.
  const Options& options_;
  std::shared_ptr<sdk::tl_anpr_detector_v17_base> detector_;
  std::shared_ptr<sdk::tl_anpr_ocr_v17_base> reader_;
  // Starts as the region the constructor hands to the reader, so the record agrees with the reader
  // before the first switch.
  std::string current_region_ = options_.region;
};

// --- output ---------------------------------------------------------------------------------------

std::string percent(double value) {
  // A negative value is the sign for no figure and prints as a dash, which keeps it apart from a
  // true 0.0%. Otherwise the value is a fraction: 0.875 prints as 87.5%.
  if (value < 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", value * 100.0);
  return text;
}

// Takes a sum of seconds and what to divide it by: 1.5 seconds over 60 images prints as 25.0. A
// count of zero, such as a reader that got no crops, prints a dash instead of dividing.
std::string millis(double seconds, double count) {
  if (count <= 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", seconds / count * 1000.0);
  return text;
}

std::string fixed(double value, int digits) {
  if (value < 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

Json figures_json(const Tally& t) {
  // The JSON counterpart of the dash in the tables: a missing figure becomes null, so a consumer
  // cannot take the negative marker for a measurement.
  auto value = [](double v) { return v < 0 ? Json(nullptr) : Json(v); };
  return {
      {"images", t.images},
      {"plates", t.plates},
      {"detections", t.detections},
      {"true_positives", t.true_positives},
      {"recall", value(ratio(t.true_positives, t.plates))},
      {"precision", value(ratio(t.true_positives, t.detections - t.negative_detections))},
      {"negative_images", t.negative_images},
      {"false_detections_per_negative_image", value(ratio(t.negative_detections, t.negative_images))},
      {"unscored_images", t.unscored_images},
      {"sure_plates", t.sure_plates},
      {"exact", value(ratio(t.read_exact, t.sure_plates))},
      {"char_accuracy", value(ratio(t.read_chars, t.sure_plates))},
      {"exact_on_labelled_box", value(ratio(t.crop_exact, t.sure_plates))},
      {"char_accuracy_on_labelled_box", value(ratio(t.crop_chars, t.sure_plates))},
      {"ms_decode_per_image", value(ratio(t.decode_sec * 1000.0, t.images))},
      {"ms_detector_per_image", value(ratio(t.detector_sec * 1000.0, t.images))},
      {"ms_reader_per_image", value(ratio(t.reader_sec * 1000.0, t.images))},
      {"ms_reader_per_crop", value(ratio(t.reader_sec * 1000.0, t.reader_crops))},
  };
}

// Collects rows of text and lays them out only in print, because a column's width depends on its
// longest cell. The header is simply the first row, and an empty row stands for a dashed line.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void rule() { rows_.emplace_back(); }
  void print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
      // Grows to the longest row seen so far and never shrinks, so rows may differ in length and
      // empty rule rows change nothing.
      widths.resize(std::max(widths.size(), row.size()));
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::size_t total = 0;
    // Two extra per column for the gap between columns: widths of 3 and 6 give a rule of 13
    // dashes, two more than the text because the last column has no gap after it.
    for (std::size_t w : widths) total += w + 2;
    for (const auto& row : rows_) {
      if (row.empty()) {
        out << std::string(total, '-') << "\n";
        continue;
      }
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string pad(widths[i] - row[i].size(), ' ');
        // The first column holds names and is padded on the right; the others hold figures and are
        // padded on the left so that their digits line up.
        out << (i == 0 ? row[i] + pad : pad + row[i]) << (i + 1 < row.size() ? "  " : "");
      }
      out << "\n";
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

void print_photos(const std::vector<SetFigures>& sets, std::ostream& out) {
  Table table({"set", "images", "plates", "dets", "recall", "precision", "FP/neg", "sure", "exact", "chars",
               "exact@box", "decode ms", "det ms", "read ms", "ms/crop"});
  // Merges the tallies of the photo sets, so the "all" row takes its ratios from the combined
  // counts. A large set therefore weighs more than a small one, unlike in a mean of the
  // percentages above it.
  Tally all;
  bool any = false;
  auto row = [&](const std::string& name, const Tally& t) {
    table.add({name, std::to_string(t.images), std::to_string(t.plates), std::to_string(t.detections),
               percent(ratio(t.true_positives, t.plates)),
               percent(ratio(t.true_positives, t.detections - t.negative_detections)),
               fixed(ratio(t.negative_detections, t.negative_images), 2), std::to_string(t.sure_plates),
               percent(ratio(t.read_exact, t.sure_plates)), percent(ratio(t.read_chars, t.sure_plates)),
               percent(ratio(t.crop_exact, t.sure_plates)), millis(t.decode_sec, t.images),
               millis(t.detector_sec, t.images), millis(t.reader_sec, t.images),
               millis(t.reader_sec, t.reader_crops)});
  };
  for (const SetFigures& set : sets) {
    if (set.kind != SetKind::Photos) continue;
    row(set.name, set.total);
    all.add(set.total);
    any = true;
  }
  if (!any) return;
  table.rule();
  row("all", all);
  table.print(out);
}

void print_crops(const std::vector<SetFigures>& sets, std::ostream& out) {
  Table table({"synthetic set / region", "crops", "exact", "chars", "decode ms", "read ms/crop"});
  bool any = false;
  for (const SetFigures& set : sets) {
    if (set.kind != SetKind::Crops) continue;
    // Draws a line before every crop set except the first, so sets are separated without a stray
    // line under the header.
    if (any) table.rule();
    any = true;
    auto row = [&](const std::string& name, const Tally& t) {
      table.add({name, std::to_string(t.images), percent(ratio(t.read_exact, t.sure_plates)),
                 percent(ratio(t.read_chars, t.sure_plates)), millis(t.decode_sec, t.images),
                 millis(t.reader_sec, t.reader_crops)});
    };
    for (const auto& [region, tally] : set.regions) row(set.name + "/" + region, tally);
    row(set.name + " (all)", set.total);
  }
  if (any) table.print(out);
}

void print_unlabelled(const std::vector<SetFigures>& sets, std::ostream& out) {
  Table table({"image folder", "images", "detections", "decode ms", "det ms", "read ms", "ms/crop"});
  bool any = false;
  for (const SetFigures& set : sets) {
    if (set.kind != SetKind::Unlabelled) continue;
    any = true;
    const Tally& t = set.total;
    table.add({set.name, std::to_string(t.images), std::to_string(t.detections), millis(t.decode_sec, t.images),
               millis(t.detector_sec, t.images), millis(t.reader_sec, t.images), millis(t.reader_sec, t.reader_crops)});
  }
  if (any) table.print(out);
}

// Every configuration side by side, per set: the figures to quote.
template <typename Row>
void print_summary(const std::vector<Row>& rows, std::ostream& out) {
  out << "\n== summary\n";
  Table photos({"set", "configuration", "recall", "precision", "FP/neg", "exact", "chars", "exact@box", "det ms",
                "read ms/crop"});
  // The map groups rows by set but would list them alphabetically, so order remembers the sequence
  // in which sets first appear. The stored pointers refer to elements of rows, which stays
  // unchanged during the call.
  std::map<std::string, std::vector<const Row*>> by_set;
  std::vector<std::string> order;
  for (const Row& row : rows) {
    if (row.figures->kind != SetKind::Photos) continue;
    if (!by_set.count(row.figures->name)) order.push_back(row.figures->name);
    by_set[row.figures->name].push_back(&row);
  }
  std::vector<std::string> configurations;
  std::map<std::string, Tally> combined;
  for (const std::string& name : order) {
    for (const Row* row : by_set[name]) {
      if (!combined.count(row->configuration)) configurations.push_back(row->configuration);
      combined[row->configuration].add(row->figures->total);
    }
  }
  auto add = [&](const std::string& name, const std::string& configuration, const Tally& t) {
      photos.add({name, configuration, percent(ratio(t.true_positives, t.plates)),
                  percent(ratio(t.true_positives, t.detections - t.negative_detections)),
                  fixed(ratio(t.negative_detections, t.negative_images), 2),
                  percent(ratio(t.read_exact, t.sure_plates)), percent(ratio(t.read_chars, t.sure_plates)),
                  percent(ratio(t.crop_exact, t.sure_plates)), millis(t.detector_sec, t.images),
                  millis(t.reader_sec, t.reader_crops)});
  };
  for (const std::string& name : order) {
    for (const Row* row : by_set[name]) add(name, row->configuration, row->figures->total);
  }
  // With a single set the "all" block would only repeat the rows above it.
  if (configurations.size() > 0 && order.size() > 1) {
    photos.rule();
    for (const std::string& configuration : configurations) add("all", configuration, combined[configuration]);
  }
  if (!order.empty()) photos.print(out);
  // Synthetic crops: one column of exact figures per reader.
  std::vector<std::string> readers;
  std::map<std::string, std::map<std::string, std::string>> exact;  // "set/region" -> reader -> figure
  std::vector<std::string> keys;
  for (const Row& row : rows) {
    if (row.figures->kind != SetKind::Crops) continue;
    // Cuts the reader out of "detector + reader". In "640p_fp32 + int8" the separator is found at
    // 9, and skipping its three characters leaves "int8". The text built in run must keep this
    // separator.
    const std::string reader = row.configuration.substr(row.configuration.find(" + ") + 3);
    if (std::find(readers.begin(), readers.end(), reader) == readers.end()) readers.push_back(reader);
    auto note = [&](const std::string& key, const Tally& t) {
      if (!exact.count(key)) keys.push_back(key);
      // With several detectors the same reader comes by more than once. That only writes the same
      // figure again, since run scores a crop set once per reader and copies the result.
      exact[key][reader] = percent(ratio(t.read_exact, t.sure_plates));
    };
    for (const auto& [region, tally] : row.figures->regions) note(row.figures->name + "/" + region, tally);
    note(row.figures->name + " (all)", row.figures->total);
  }
  if (keys.empty()) return;
  std::vector<std::string> header{"synthetic set / region"};
  for (const std::string& reader : readers) header.push_back("exact " + reader);
  Table crops(header);
  for (const std::string& key : keys) {
    std::vector<std::string> line{key};
    // Looks before it reads, because indexing the map would insert an empty cell. A reader without
    // a figure for this key shows a dash.
    for (const std::string& reader : readers) line.push_back(exact[key].count(reader) ? exact[key][reader] : "-");
    crops.add(line);
  }
  out << "\n";
  crops.print(out);
}

const char* kind_name(SetKind kind) {
  switch (kind) {
    case SetKind::Photos: return "photos";
    case SetKind::Crops: return "synthetic";
    case SetKind::Unlabelled: return "images";
  }
  return "";
}

// Finds the sets, prepares candidate models if asked, then scores every detector with every
// reader, printing tables as each pair finishes and gathering the same figures for the JSON
// report. Sets come first, so a bad path fails before any model is copied or loaded.
int run(const Options& options) {
  std::vector<EvalSet> sets;
  for (const fs::path& path : options.paths) {
    for (EvalSet& set : find_sets(path, options.split)) sets.push_back(std::move(set));
  }
  // Lives until the function returns, while each evaluator ends with its loop pass. The temporary
  // model files are therefore in place for as long as any model is in use.
  std::optional<CandidateRoot> candidates;
  if (options.models) candidates.emplace(*options.models, options);

  Json report = {{"split", options.split},
                 {"region", options.region},
                 {"conf", options.conf},
                 {"nms_iou", options.nms_iou},
                 {"match_iou", options.match_iou},
                 {"models", options.models ? Json(options.models->string()) : Json("model cache")},
                 {"configurations", Json::array()}};
  // Synthetic crops go to the reader alone: scored once per reader, shown with every detector.
  std::map<std::string, std::map<std::string, SetFigures>> crops_by_reader;
  // Points at figures owned by all_figures instead of copying them, so all_figures must stay alive
  // and unchanged until print_summary is done.
  struct SummaryRow {
    std::string configuration;
    const SetFigures* figures;
  };
  std::vector<std::vector<SetFigures>> all_figures;
  all_figures.reserve(options.detectors.size() * options.readers.size());
  std::vector<SummaryRow> summary;
  for (const std::string& detector_name : options.detectors) {
    for (const std::string& reader_name : options.readers) {
      Evaluator evaluator(options, detector_name, reader_name);
      for (const EvalSet& set : sets) {
        // Warms up on the first set this configuration will really run, passing over crop sets
        // whose figures are reused. One warm-up is enough, hence the break.
        if (set.kind == SetKind::Crops && crops_by_reader[reader_name].count(set.name)) continue;
        evaluator.warm_up(set);
        break;
      }
      std::vector<SetFigures> figures;
      for (const EvalSet& set : sets) {
        auto& known = crops_by_reader[reader_name];
        // Crops never reach the detector, so a second detector cannot change their figures. With
        // two detectors and two readers each crop set is read twice, not four times, and the
        // copied tallies include the times of the first run.
        if (set.kind == SetKind::Crops && known.count(set.name)) {
          figures.push_back(known.at(set.name));
          continue;
        }
        std::cerr << "tl-anpr-eval: " << detector_name << " + " << reader_name << ": " << set.name << " ("
                  << set.samples.size() << " images)\n";
        figures.push_back(evaluator.run(set));
        // Has to follow every set, since the evaluator is shared by all sets of the configuration
        // and the next one may hold photos.
        evaluator.restore_region();
        if (set.kind == SetKind::Crops) known.emplace(set.name, figures.back());
      }
      std::cout << "\n== detector " << detector_name << ", reader " << reader_name << ", region " << options.region
                << ", split " << options.split << ", conf " << options.conf << ", NMS IoU " << options.nms_iou
                << ", match IoU > " << options.match_iou << "\n";
      print_photos(figures, std::cout);
      print_crops(figures, std::cout);
      print_unlabelled(figures, std::cout);

      Json configuration = {{"detector", detector_name}, {"reader", reader_name}, {"sets", Json::object()}};
      for (const SetFigures& set : figures) {
        Json entry = figures_json(set.total);
        entry["kind"] = kind_name(set.kind);
        if (set.kind == SetKind::Crops) {
          entry["regions"] = Json::object();
          for (const auto& [region, tally] : set.regions) entry["regions"][region] = figures_json(tally);
        }
        if (set.kind == SetKind::Unlabelled) entry["results"] = set.images;
        configuration["sets"][set.name] = std::move(entry);
      }
      report["configurations"].push_back(std::move(configuration));
      all_figures.push_back(std::move(figures));
      // The pointers are taken from the vector's final place in all_figures, since figures itself
      // was moved from just above.
      for (const SetFigures& set : all_figures.back()) summary.push_back({detector_name + " + " + reader_name, &set});
    }
  }
  // One configuration alone would make the summary a repeat of the tables already printed.
  if (options.detectors.size() * options.readers.size() > 1) print_summary(summary, std::cout);
  std::cout << "\nrecall: matched labelled plates / labelled plates; precision: matched detections / detections\n"
               "(negative images' detections counted as FP/neg, images with unboxed plates not scored);\n"
               "exact/chars: end to end on \"sure\" labels (a missed plate reads as empty); exact@box: the\n"
               "reader alone on the labelled box. Times: mean milliseconds per image (ms/crop per reader crop).\n";
  if (options.json_path) {
    const fs::path target = *options.json_path;
    // The report is written beside the target under another name and then renamed, so a failed
    // write does not leave a half-written file in place of an earlier report.
    const fs::path temporary = target.string() + ".part";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << report.dump(2) << "\n";
      if (!out) throw OSError("cannot write " + temporary.string());
    }
    // The block above has closed the stream by now, so its buffer is flushed before the file takes
    // its final name. An existing target is replaced.
    fs::rename(temporary, target);
    std::cout << "figures written to " << target.string() << "\n";
  }
  return 0;
}

}  // namespace
}  // namespace tolvane::eval

// Exit status is 0 for success, 2 for a bad command line and 1 for any other failure. UsageError
// must be caught first, because it also derives from std::exception and the general handler would
// take it.
int main(int argc, char** argv) {
  try {
    return tolvane::eval::run(tolvane::eval::parse_options(argc, argv));
  } catch (const tolvane::eval::UsageError& error) {
    std::cerr << "tl-anpr-eval: " << error.what() << "\n\n" << tolvane::eval::kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "tl-anpr-eval: " << tolvane::describe_error(error) << "\n";
    return 1;
  }
}
