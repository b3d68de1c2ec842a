#pragma once
// The plate text reader: a sequence-recognition model run through ONNX Runtime, its characters
// restricted to the alphabet of one region.
//
// Threads: predict() may run in many threads at once. Each call decodes every crop with the region in
// force when the call started, so a concurrent set_region() never mixes two alphabets in one reading.
// A recognition run reads all plates of an image through one ReaderView (view_for_run()), so the
// whole run has one region. A server that wants a region per request takes view(region) and passes
// the view to the pipeline as its reader, without touching the shared region at all.
//
// Python: tolvane_anpr.tolvane_anpr_r_v17 wraps the class with a std::shared_ptr<tl_anpr_ocr_v17_base>
// holder; another extension module takes it back with
// py::cast<std::shared_ptr<tolvane::sdk::tl_anpr_ocr_v17_base>>(obj) and uses it as a PlateReaderApi.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/pyform.hpp"
#include "common/session_threads.hpp"
#include "sdk/plate_types.hpp"
#include "sdk/reader_regions.hpp"

namespace tolvane::sdk {

class OnnxSession;

// A region put in force: its key and the vocabulary indices it allows (shared, never changed).
struct RegionSelection {
  std::string region;
  std::shared_ptr<const IndexList> allowed_indices;
};

// The classes every reader model shares: 0, 1, 2 carry no character, 3 ends the text.
inline constexpr std::int64_t kSkipToken1 = 0;
inline constexpr std::int64_t kSkipToken2 = 1;
inline constexpr std::int64_t kSkipToken3 = 2;
inline constexpr std::int64_t kEndToken = 3;

// N x 3 x height x width float batch (RGB, 0..1) of 8-bit BGR crops resized like Pillow's BILINEAR.
// TypeError for a crop that is not 8-bit 3-channel; ValueError for one without pixels.
std::vector<float> preprocess_reader_batch(const std::vector<cv::Mat>& crops_bgr, int height, int width);
// One crop's T x C score matrix to a reading: masked soft-max, greedy choice, end and skip classes,
// confidence truncated to a percentage.
PlateReading decode_scores(const float* scores, int positions, int classes, const IndexList& allowed_indices,
                           const std::vector<std::string>& vocab);
// One "[OCR-V17] " progress line in bright cyan.
void print_ocr_v17(const std::string& message);

class tl_anpr_ocr_v17_base;

// A reader with its region fixed: every predict() decodes with that region, whatever set_region()
// does meanwhile. Cheap to make (shares the model session and the region's index list); it must not
// outlive its reader.
class ReaderView : public PlateReaderApi {
 public:
  ReaderView(const tl_anpr_ocr_v17_base& reader, RegionSelection region)
      : reader_(reader), region_(std::move(region)) {}
  std::vector<PlateReading> predict(const std::vector<cv::Mat>& crops_bgr) override;
  const RegionSelection& region() const { return region_; }

 private:
  const tl_anpr_ocr_v17_base& reader_;
  RegionSelection region_;
};

class tl_anpr_ocr_v17_base : public PlateReaderApi {
 public:
  // Fetches the model ("fp32"/"int8", optionally "v17_"), loads its configuration, puts `region` in
  // force and opens the session. ValueError "Invalid model: ..." before any download; RuntimeError
  // for every load failure. `threads`: the model session's threads.
  tl_anpr_ocr_v17_base(const std::string& model_name, const std::string& region, const std::string& backend = "auto",
                       const ort::SessionThreads& threads = {});
  ~tl_anpr_ocr_v17_base() override;
  tl_anpr_ocr_v17_base(const tl_anpr_ocr_v17_base&) = delete;
  tl_anpr_ocr_v17_base& operator=(const tl_anpr_ocr_v17_base&) = delete;

  // One reading per crop, in order, with the region in force at the start of the call.
  std::vector<PlateReading> predict(const std::vector<cv::Mat>& crops_bgr) override;
  // A view with the region in force now.
  std::unique_ptr<PlateReaderApi> view_for_run() const override;
  ReaderView view() const;
  // A view with `region`, resolved as set_region does (verbose line, or the fallback warning and
  // "univ"), without putting it in force. RuntimeError "Not initialized" before the model is loaded.
  ReaderView view(const std::string& region) const;

  RegionSelection select_region(const std::string& region) const;
  void set_region(const std::string& region);
  RegionSelection region_in_force() const;
  std::string current_region() const;
  std::vector<std::string> available_regions() const;
  const std::optional<std::string>& active_backend() const { return backend_; }

  const std::string& model_name() const { return model_name_; }
  const std::vector<std::string>& vocab() const { return vocab_; }
  const NationalMappings& national_mappings() const { return national_mappings_; }
  int input_height() const { return input_height_; }
  int input_width() const { return input_width_; }
  const Json& config() const { return config_; }

 private:
  friend class ReaderView;
  std::vector<PlateReading> predict(const std::vector<cv::Mat>& crops_bgr, const RegionSelection& region) const;
  void download_and_load_model(const std::string& model_name);
  void load_configuration(const std::string& bytes);
  void initialize_backend();

  std::unique_ptr<OnnxSession> session_;
  std::string model_name_;
  std::optional<std::string> backend_;
  Json config_;
  std::vector<std::string> vocab_;
  NationalMappings national_mappings_;
  std::shared_ptr<const IndexList> all_indices_;
  std::vector<float> mean_;
  std::vector<float> std_;
  int input_height_ = 0;
  int input_width_ = 0;
  std::int32_t max_seq_length_ = 0;
  std::string model_bytes_;
  bool loaded_ = false;
  int verbose_ = 0;
  ort::SessionThreads threads_;

  mutable std::mutex region_mutex_;
  std::shared_ptr<const RegionSelection> region_;  // guarded by region_mutex_
};

}  // namespace tolvane::sdk
