#pragma once
// The read command's recognition road: a detector and a reader built from the read options, and
// `ReadResult` records ("ocr_text", "ocr_conf", "bbox", "bbox_conf") made from the plate results.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/arg_parser.hpp"
#include "common/session_threads.hpp"

namespace tolvane::cli {

// One plate result of the recognition output ("ocr", "ocr_conf", "ltrb", "ltrb_conf") as a ReadResult.
// Confidences arrive as integer percentages and are stored as fractions: 87 -> 0.87, 1 -> 0.01.
Json make_read_result(const Json& plate_result);

// Replaces the detector, reader and recognition of every read session with `recognizer`, which
// returns the recognition output for an image path; an empty function restores the models.
void set_recognizer_for_testing(std::function<Json(const std::string& image_path)> recognizer);

// The detector and reader of one read run. They are built when the first image needs them and then
// serve every image of the run: the same results as building them per image, without paying the
// model load again for each one. When building fails, every image reports that same failure.
class ReadSession {
 public:
  // `threads`: each model session's threads (process_image may run in several threads at once once
  // it has returned for the first time).
  explicit ReadSession(const ArgRecord& args, const ort::SessionThreads& threads = {});
  ~ReadSession();
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;

  // The image's ReadResult records in plate order. Every failure is a ValueError carrying only the
  // message text of the failure.
  Json process_image(const std::string& image_path);

 private:
  struct Models;
  Models& models();

  ArgRecord args_;
  ort::SessionThreads threads_;
  std::unique_ptr<Models> models_;
  std::optional<std::string> build_error_;
};

}  // namespace tolvane::cli
