/*
 * Reads plate text from image crops with an ONNX model. The constructor checks the settings, then
 * loads the model bytes, the configuration and the session. After that, predict resizes the crops
 * into one float batch, runs the session once and lets decode_scores turn each crop's scores into
 * text and a confidence. The region limits which classes may be chosen; it is kept as an
 * unchanging selection behind region_mutex_, replaced whole by set_region and copied out at the
 * start of a call, so a batch under way keeps its region.
 */
#include "sdk/reader.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>

#include "common/errors.hpp"
#include "common/onnx_runtime.hpp"
#include "common/resample.hpp"
#include "common/utf8.hpp"
#include "sdk/console.hpp"
#include "sdk/model_source.hpp"
#include "sdk/onnx_session.hpp"
#include "sdk/utils.hpp"

namespace tolvane::sdk {

namespace {

constexpr const char* kLoadFailed = "Load failed (rv17)";

// A load step that fails for a reason the caller only learns as "Load failed (rv17)".
class LoadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string read_whole_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw LoadFailure("cannot open " + path);
  std::ostringstream content;
  content << file.rdbuf();
  // An empty file is no error here: it gives an empty string, which download_and_load_model
  // refuses itself.
  if (file.bad()) throw LoadFailure("cannot read " + path);
  return content.str();
}

// rfind with position 0 can match at the start only, so this is a prefix test: "v17_int8" becomes
// "int8".
std::string strip_v17(const std::string& name) { return name.rfind("v17_", 0) == 0 ? name.substr(4) : name; }

const Json& required(const Json& config, const char* key) {
  auto found = config.find(key);
  if (found == config.end()) throw LoadFailure(std::string("missing ") + key);
  return *found;
}

// np.array(value, dtype=float32) flattened: numbers, booleans, null (NaN) and numeric text convert;
// anything else fails with the conversion's message (text) or as a load failure (mappings).
void append_floats(const Json& value, std::vector<float>& out) {
  if (value.is_array()) {
    // Nested arrays are flattened depth first: [[0.5, true], null] appends 0.5, 1 and NaN.
    for (const auto& item : value) append_floats(item, out);
  } else if (value.is_boolean()) {
    out.push_back(value.get<bool>() ? 1.0f : 0.0f);
  } else if (value.is_number()) {
    out.push_back(static_cast<float>(value.get<double>()));
  } else if (value.is_null()) {
    out.push_back(std::nanf(""));
  } else if (value.is_string()) {
    out.push_back(static_cast<float>(py_float_of_text(value.get<std::string>())));
  } else {
    throw LoadFailure("float() argument must be a string or a real number, not 'dict'");
  }
}

int positive_size(const Json& value) {
  double number = 0.0;
  if (value.is_number_integer() || value.is_number_float()) {
    number = value.get<double>();
  } else {
    throw LoadFailure("input size entries must be numbers");
  }
  if (!std::isfinite(number)) throw LoadFailure("input size entries must be finite");
  double truncated = std::trunc(number);
  // Tested after truncation and before the cast: 48.7 counts as 48, 0.9 becomes 0 and is refused,
  // and 65536 is the largest size accepted.
  if (truncated < 1 || truncated > 1 << 16) throw LoadFailure("input size out of range");
  return static_cast<int>(truncated);
}

}  // namespace

void print_ocr_v17(const std::string& message) { print_line("\x1b[96m[OCR-V17] " + message + "\x1b[0m"); }

// Lays the crops out one after another, each as three colour planes of height x width floats. With
// a 2 x 4 input a plane is 8 floats, so crop 1 starts at float 24.
std::vector<float> preprocess_reader_batch(const std::vector<cv::Mat>& crops_bgr, int height, int width) {
  const std::size_t plane = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
  std::vector<float> batch(crops_bgr.size() * 3 * plane, 0.0f);
  for (std::size_t index = 0; index < crops_bgr.size(); ++index) {
    const cv::Mat& crop = crops_bgr[index];
    // A default-made cv::Mat has no dimensions and already fails here as a TypeError. The
    // ValueError below is for a crop of the right type with no rows or columns.
    if (crop.dims != 2 || crop.depth() != CV_8U || crop.channels() != 3) {
      throw TypeError("Cannot handle this data type: a crop must be an 8-bit array of height x width x 3");
    }
    if (crop.empty()) throw ValueError("a crop has no pixels");
    resize_bgr_to_rgb_planes(crop, width, height, ResampleFilter::Bilinear, batch.data() + index * 3 * plane);
  }
  return batch;
}

// Takes the likeliest allowed class at each position until the end token appears. The confidence
// is the product of the chosen probabilities, end token included: 0.9, 0.9 and an end token at
// 0.95 multiply to 0.7695, reported as 76.
PlateReading decode_scores(const float* scores, int positions, int classes, const IndexList& allowed_indices,
                           const std::vector<std::string>& vocab) {
  std::vector<std::int64_t> chosen;
  float confidence = 1.0f;
  std::vector<float> probs(static_cast<std::size_t>(std::max(classes, 0)));
  std::vector<float> masked(probs.size());
  for (int position = 0; position < positions && classes > 0; ++position) {
    const float* row = scores + static_cast<std::size_t>(position) * classes;
    const float peak = *std::max_element(row, row + classes);
    float sum = 0.0f;
    for (int c = 0; c < classes; ++c) {
      // Softmax with the peak subtracted: the largest exponent is 0, so exp cannot overflow and
      // the sum is at least 1. Scores 2, 1, 0 become 1, 0.368, 0.135, and after division about
      // 0.665, 0.245, 0.090.
      probs[c] = std::exp(row[c] - peak);
      sum += probs[c];
    }
    for (int c = 0; c < classes; ++c) probs[c] /= sum;

    std::fill(masked.begin(), masked.end(), 0.0f);
    // The probability is set, not added, so an index listed twice counts once.
    for (std::int64_t index : allowed_indices) {
      // A negative index names no class (it must not count from the end of the scores).
      if (index >= 0 && index < classes) masked[index] = probs[index];
    }
    float total = 0.0f;
    for (float value : masked) total += value;
    const std::vector<float>* distribution = &probs;
    // Rescaling makes the confidence relative to the allowed classes: if only a class at 0.245 is
    // allowed, it rises to 1. When the allowed classes hold no probability at all, for instance
    // with an empty list, the unrestricted distribution decides.
    if (total > 0.0f) {
      for (float& value : masked) value /= total;
      distribution = &masked;
    }
    auto best = std::max_element(distribution->begin(), distribution->end());
    const auto k = static_cast<std::int64_t>(best - distribution->begin());
    confidence *= *best;
    if (k == kEndToken) break;
    // Skip tokens add no text, but their probability has already gone into the confidence.
    if (k != kSkipToken1 && k != kSkipToken2 && k != kSkipToken3) chosen.push_back(k);
  }
  PlateReading reading;
  for (std::int64_t index : chosen) {
    auto narrow = static_cast<std::int32_t>(index);
    // A class beyond the vocabulary adds nothing to the text.
    if (narrow >= 0 && static_cast<std::size_t>(narrow) < vocab.size()) reading.text += vocab[narrow];
  }
  const double percent = static_cast<double>(confidence) * 100.0;
  // Must come before the conversion below: clamp lets NaN through, and casting NaN to int is
  // undefined.
  if (std::isnan(percent)) throw ValueError("cannot convert float NaN to integer");  // a broken model output
  // Truncated, not rounded: 99.9 gives 99.
  reading.confidence = static_cast<int>(std::trunc(std::clamp(percent, 0.0, 100.0)));
  return reading;
}

tl_anpr_ocr_v17_base::tl_anpr_ocr_v17_base(const std::string& model_name, const std::string& region,
                                           const std::string& backend, const ort::SessionThreads& threads)
    : model_name_(model_name), threads_(threads) {
  // Holds only the region's name for now. The classes it allows come from the configuration, so
  // download_and_load_model builds the full selection later.
  auto initial = std::make_shared<RegionSelection>();
  initial->region = resolve_region_token(normalize_region_token(region));
  region_ = initial;
  backend_ = normalize_backend(backend);
  loaded_ = false;
  verbose_ = verbose_level();
  std::string choice = strip_v17(model_name);
  // Checked ahead of any download, so a wrong name costs no transfer and stays a ValueError;
  // inside the load step it would turn into a RuntimeError.
  if (choice != "fp32" && choice != "int8") throw ValueError("Invalid model: " + model_name);
  if (verbose_ > 0) print_ocr_v17("Initializing V17: " + model_name + ", region: " + region);
  download_and_load_model(model_name);
}

tl_anpr_ocr_v17_base::~tl_anpr_ocr_v17_base() = default;

void tl_anpr_ocr_v17_base::download_and_load_model(const std::string& model_name) {
  const std::string name = strip_v17(model_name);
  try {
    auto started = std::chrono::steady_clock::now();
    if (verbose_ > 0) print_ocr_v17("Downloading: " + name);
    std::vector<std::string> paths = reader_model_paths(name);
    if (paths.size() != 2) throw LoadFailure("provisioning returned " + std::to_string(paths.size()) + " paths");
    if (verbose_ > 0) print_ocr_v17("Downloaded in " + seconds_since(started) + "s");
    model_bytes_ = read_whole_file(paths[0]);
    if (model_bytes_.empty()) throw LoadFailure("empty model file");
    std::string config_bytes = read_whole_file(paths[1]);
    if (config_bytes.empty()) throw LoadFailure("empty configuration file");
    // Has to run before select_region, which needs the vocabulary, the mappings and the list of
    // all indices, and before the session is created.
    load_configuration(config_bytes);
    // Built before the lock is taken, since region_in_force locks region_mutex_ itself.
    auto selection = std::make_shared<const RegionSelection>(select_region(region_in_force().region));
    {
      std::lock_guard lock(region_mutex_);
      region_ = selection;
    }
    if (verbose_ > 0) print_ocr_v17("Initializing runtime...");
    started = std::chrono::steady_clock::now();
    initialize_backend();
    if (verbose_ > 0) print_ocr_v17("Ready in " + seconds_since(started) + "s");
    // Set last, so a load that fails part way never marks the reader as ready.
    loaded_ = true;
  } catch (const Error& error) {
    if (error.kind() == ErrorKind::KeyboardInterrupt) throw;
    // The text of a ValueError is kept and only its kind changes; other failures, LoadFailure
    // among them, are reduced to the general message.
    if (error.kind() == ErrorKind::ValueError) throw RuntimeError(error.what());
    throw RuntimeError(kLoadFailed);
  } catch (const std::exception&) {
    throw RuntimeError(kLoadFailed);
  }
}

void tl_anpr_ocr_v17_base::load_configuration(const std::string& bytes) {
  check_utf8(bytes);
  config_ = json_loads(bytes);
  if (!config_.is_object()) throw LoadFailure("configuration is not an object");

  const Json& vocab = required(config_, "vocab");
  if (!vocab.is_array()) throw LoadFailure("vocab is not an array");
  // Cleared, like mean_ and std_ below, because the loops append and a repeated load would double
  // the entries.
  vocab_.clear();
  for (const auto& entry : vocab) {
    // Every entry becomes text of the plate reading; anything else could never be decoded.
    if (!entry.is_string()) throw LoadFailure("vocab entry is not text");
    vocab_.push_back(entry.get<std::string>());
  }

  const Json& mappings = required(config_, "national_mappings");
  if (!mappings.is_object()) throw LoadFailure("national_mappings is not an object");
  RawMappings raw;
  for (const auto& [name, values] : mappings.items()) {
    if (!values.is_array()) throw LoadFailure("national mapping is not an array");
    IndexList indices;
    for (const auto& value : values) {
      // Indices address the model's classes; a fraction or a text addresses none.
      if (!value.is_number_integer()) throw LoadFailure("national mapping entry is not an integer");
      indices.push_back(value.get<std::int64_t>());
    }
    raw.emplace_back(name, std::move(indices));
  }
  national_mappings_ = normalize_national_mappings(raw);

  mean_.clear();
  std_.clear();
  append_floats(required(config_, "mean"), mean_);
  append_floats(required(config_, "std"), std_);

  const Json& input_size = required(config_, "input_size");
  // Height comes first, and entries after the second are ignored.
  if (!input_size.is_array() || input_size.size() < 2) throw LoadFailure("input_size is not [height, width]");
  input_height_ = positive_size(input_size[0]);
  input_width_ = positive_size(input_size[1]);

  const Json& max_seq_length = required(config_, "max_seq_length");
  if (!max_seq_length.is_number() && !max_seq_length.is_boolean()) throw LoadFailure("max_seq_length is not a number");
  double length = max_seq_length.is_boolean() ? (max_seq_length.get<bool>() ? 1.0 : 0.0) : max_seq_length.get<double>();
  // NaN has to be caught here: both comparisons of the range check below are false for it, so it
  // would reach the cast.
  if (!std::isfinite(length)) throw LoadFailure("max_seq_length is not finite");
  length = std::trunc(length);
  if (length < INT32_MIN || length > INT32_MAX) throw LoadFailure("max_seq_length out of range");
  max_seq_length_ = static_cast<std::int32_t>(length);

  // Position in the vocabulary is the class index, so three entries give 0, 1, 2. A new list is
  // made instead of changing the old one, which earlier selections may still share.
  auto all = std::make_shared<IndexList>(vocab_.size());
  std::iota(all->begin(), all->end(), 0);
  all_indices_ = all;
}

// Picks the execution providers in order of preference, creates the session with them and replaces
// backend_, until then the requested backend, with the one in use.
void tl_anpr_ocr_v17_base::initialize_backend() {
  std::vector<std::string> available = ort::available_providers();
  auto offered = [&](const char* name) { return std::find(available.begin(), available.end(), name) != available.end(); };
  const std::string requested = backend_.value_or("None");
  std::vector<std::string> providers;
  if (requested == "cpu") {
    providers = {"CPUExecutionProvider"};
  } else if (requested == "dml") {
    if (offered("DmlExecutionProvider")) providers.emplace_back("DmlExecutionProvider");
    providers.emplace_back("CPUExecutionProvider");
  } else {
    // Every request other than "cpu" and "dml" comes here, "auto" included. CUDA goes before
    // DirectML, and the CPU provider closes the list so that it is never empty.
    if (offered("CUDAExecutionProvider")) providers.emplace_back("CUDAExecutionProvider");
    if (offered("DmlExecutionProvider")) providers.emplace_back("DmlExecutionProvider");
    providers.emplace_back("CPUExecutionProvider");
  }
  if (std::find(providers.begin(), providers.end(), "CUDAExecutionProvider") != providers.end()) {
    // Done before the session is created, and only if CUDA is to be used.
    prepare_gpu_runtime();
  }
  ort::SessionOptions options;
  options.providers = providers;
  options.threads = threads_;
  session_ = std::make_unique<OnnxSession>(model_bytes_, options);
  // A second entry means that an accelerator stands in front of the CPU provider.
  if (providers.size() > 1) {
    backend_ = session_backend(session_->session(), providers.front() == "DmlExecutionProvider" ? "dml" : "cuda");
  } else {
    // "cpu" and "auto" accept the CPU quietly; a request for something else goes to
    // backend_unavailable first.
    if (requested != "cpu" && requested != "auto") backend_unavailable(requested);
    backend_ = "cpu";
  }
  if (verbose_ > 0) {
    std::vector<std::string> used = session_->providers();
    print_ocr_v17("Backend: " + backend_.value_or("None") + ", Provider: " + (used.empty() ? "None" : used.front()));
  }
}

// Works out a selection without changing the reader, so set_region, view and loading can share it.
RegionSelection tl_anpr_ocr_v17_base::select_region(const std::string& region) const {
  const std::string key = resolve_region_token(normalize_region_token(region));
  if (key == "univ" || key == "universal") {
    if (verbose_ > 0) print_ocr_v17("Region set to: univ (all " + std::to_string(vocab_.size()) + " chars)");
    return {"univ", all_indices_};
  }
  auto found = national_mappings_.find(key);
  if (found != national_mappings_.end()) {
    if (verbose_ > 0) {
      print_ocr_v17("Region set to: " + key + " (" + std::to_string(found->second->size()) + " chars)");
    }
    return {key, found->second};
  }
  // An unknown region is a warning, not an error. The result is named "univ" rather than what was
  // asked for, so current_region() tells what really applies.
  std::string listed = "[";
  bool first = true;
  for (const auto& name : available_regions()) {
    if (!first) listed += ", ";
    listed += py_repr(name);
    first = false;
  }
  listed += "]";
  warn("[OCR-V17] Region '" + region + "' (resolved: '" + key +
       "') not available in this model. Falling back to 'univ' (all " + std::to_string(vocab_.size()) +
       " chars). Available: " + listed);
  return {"univ", all_indices_};
}

void tl_anpr_ocr_v17_base::set_region(const std::string& region) {
  if (!loaded_) throw RuntimeError("Not initialized");
  // Resolved outside the lock, which then covers just the pointer swap and not the console output.
  auto selection = std::make_shared<const RegionSelection>(select_region(region));
  std::lock_guard lock(region_mutex_);
  region_ = selection;
}

RegionSelection tl_anpr_ocr_v17_base::region_in_force() const {
  std::lock_guard lock(region_mutex_);
  // Returns a copy; its shared index list stays alive even if set_region replaces the selection
  // right afterwards.
  return *region_;
}

std::string tl_anpr_ocr_v17_base::current_region() const { return region_in_force().region; }

std::vector<std::string> tl_anpr_ocr_v17_base::available_regions() const {
  std::vector<std::string> names;
  names.reserve(national_mappings_.size() + 1);
  for (const auto& entry : national_mappings_) names.push_back(entry.first);
  names.emplace_back("univ");
  return names;
}

std::vector<PlateReading> tl_anpr_ocr_v17_base::predict(const std::vector<cv::Mat>& crops_bgr) {
  if (!loaded_) throw RuntimeError("Not initialized");
  if (crops_bgr.empty()) return {};
  // The region is read once for the whole batch, so a change made meanwhile cannot split it.
  return predict(crops_bgr, region_in_force());
}

std::unique_ptr<PlateReaderApi> tl_anpr_ocr_v17_base::view_for_run() const { return std::make_unique<ReaderView>(view()); }

// The view calls back into this reader, which therefore must outlive it. No load check is needed
// here, because predict makes it.
ReaderView tl_anpr_ocr_v17_base::view() const { return ReaderView(*this, region_in_force()); }

ReaderView tl_anpr_ocr_v17_base::view(const std::string& region) const {
  if (!loaded_) throw RuntimeError("Not initialized");
  // The reader's own region stays as it is; an unknown name falls back to "univ" here too.
  return ReaderView(*this, select_region(region));
}

std::vector<PlateReading> ReaderView::predict(const std::vector<cv::Mat>& crops_bgr) {
  return reader_.predict(crops_bgr, region_);
}

std::vector<PlateReading> tl_anpr_ocr_v17_base::predict(const std::vector<cv::Mat>& crops_bgr,
                                                        const RegionSelection& region) const {
  // Repeated from the public overload because ReaderView calls this one directly.
  if (!loaded_) throw RuntimeError("Not initialized");
  if (crops_bgr.empty()) return {};
  const auto count = static_cast<std::int64_t>(crops_bgr.size());
  std::vector<float> batch = preprocess_reader_batch(crops_bgr, input_height_, input_width_);
  Tensor output = session_->run(batch, {count, 3, input_height_, input_width_});
  // Expects crops x positions x classes. Rows beyond the number of crops are tolerated and
  // ignored; fewer would make the loop below read past the data.
  if (output.shape.size() != 3 || output.shape[0] < count) {
    throw RuntimeError("Unexpected reader output shape");
  }
  const auto positions = static_cast<int>(output.shape[1]);
  const auto classes = static_cast<int>(output.shape[2]);
  // Distance between the scores of two crops: with 10 positions and 40 classes, crop 1 starts at
  // 400.
  const std::size_t per_crop = static_cast<std::size_t>(positions) * static_cast<std::size_t>(classes);
  static const IndexList kNothingAllowed;
  // A selection without a list allows nothing, which decode_scores treats as no restriction.
  const IndexList& allowed = region.allowed_indices ? *region.allowed_indices : kNothingAllowed;
  std::vector<PlateReading> readings;
  readings.reserve(crops_bgr.size());
  for (std::int64_t index = 0; index < count; ++index) {
    readings.push_back(decode_scores(output.data.data() + index * per_crop, positions, classes, allowed, vocab_));
  }
  return readings;
}

}  // namespace tolvane::sdk
