/*
 * Turns the recognition output for an image into the records the read command prints and saves.
 * process_image takes the raw output from the replacement recognizer if one is set, otherwise from
 * models built on first use, and passes each plate through make_read_result. A failed build is
 * remembered by its text, while interruptions pass through and are not remembered.
 */
#include "cli/read_results.hpp"

#include "cli/console.hpp"
#include "common/errors.hpp"
#include "sdk/detector_factory.hpp"
#include "sdk/pipeline.hpp"
#include "sdk/reader_factory.hpp"
#include "sdk/region_names.hpp"

namespace tolvane::cli {

namespace {

// Percentages become fractions (87 -> 0.87, 1 -> 0.01); 0 stays the integer 0, as it is written.
Json scaled_confidence(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    if (value.get<double>() == 0) return 0;
    return value.get<double>() / 100.0;
  }
  // A float up to 1.0 is taken as a fraction already: 0.87 stays 0.87, while 87.0 becomes 0.87.
  // The integer 1 was handled above and gives 0.01.
  if (value.is_number_float() && value.get<double>() > 1.0) return value.get<double>() / 100.0;
  return value;
}

// Falls back when the option is absent or not a string, such as null; an empty string is returned
// as it is.
std::string text_setting(const ArgRecord& args, const char* field, const char* fallback) {
  auto found = args.find(field);
  if (found == args.end() || !found->is_string()) return fallback;
  return found->get<std::string>();
}

// One slot for the whole process, returned by reference so that the setter and process_image use
// the same function.
std::function<Json(const std::string&)>& recognizer_override() {
  static std::function<Json(const std::string&)> recognizer;
  return recognizer;
}

}  // namespace

void set_recognizer_for_testing(std::function<Json(const std::string& image_path)> recognizer) {
  recognizer_override() = std::move(recognizer);
}

// Missing fields get defaults, so a record has the same four keys whatever the plate result lacks.
Json make_read_result(const Json& plate_result) {
  Json record = Json::object();
  record["ocr_text"] = plate_result.contains("ocr") ? plate_result["ocr"] : Json("");
  record["ocr_conf"] = plate_result.contains("ocr_conf") ? scaled_confidence(plate_result["ocr_conf"]) : Json(0);
  record["bbox"] = plate_result.contains("ltrb") ? plate_result["ltrb"] : Json::array();
  record["bbox_conf"] = plate_result.contains("ltrb_conf") ? scaled_confidence(plate_result["ltrb_conf"]) : Json(0);
  return record;
}

struct ReadSession::Models {
  // The region is resolved first, so an unknown region fails before any model file is fetched.
  Models(const ArgRecord& args, const ort::SessionThreads& threads) {
    const std::string region = sdk::to_internal_region(text_setting(args, "region", "univ"));
    const std::string backend = text_setting(args, "backend", "cpu");
    detector = sdk::tl_anpr_detector_v17(text_setting(args, "detector_model", "640p_fp32"), backend, 0.25, 0.5, "", "",
                                         threads);
    reader = sdk::tl_anpr_ocr_v17(text_setting(args, "ocr_model", "fp32"), region, backend, threads);
  }
  Json recognize(const std::string& image_path) {
    sdk::ReaderView run_reader = reader->view();  // one region for all plates of the image
    return sdk::tolvane_anpr_from_image_file(detector.get(), &run_reader, image_path);
  }
  std::shared_ptr<sdk::tl_anpr_detector_v17_base> detector;
  std::shared_ptr<sdk::tl_anpr_ocr_v17_base> reader;
};

ReadSession::ReadSession(const ArgRecord& args, const ort::SessionThreads& threads) : args_(args), threads_(threads) {}
// Defined here because unique_ptr needs the complete Models type to destroy it.
ReadSession::~ReadSession() = default;

ReadSession::Models& ReadSession::models() {
  if (models_) return *models_;
  // Later images get the stored text at once instead of repeating a build that failed.
  if (build_error_) throw ValueError(*build_error_);
  try {
    models_ = std::make_unique<Models>(args_, threads_);
  } catch (const KeyboardInterrupt&) {
    // An interruption is not stored in build_error_, so a later call would try the build again.
    throw;
  } catch (const sdk::PassThroughError& interruption) {
    interruption.rethrow_original();
  } catch (const std::exception& error) {
    build_error_ = error.what();
    throw ValueError(*build_error_);
  }
  return *models_;
}

Json ReadSession::process_image(const std::string& image_path) {
  Json output;
  try {
    output = recognizer_override() ? recognizer_override()(image_path) : models().recognize(image_path);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const sdk::PassThroughError& interruption) {
    interruption.rethrow_original();
  } catch (const std::exception& error) {
    throw ValueError(error.what());
  }
  Json records = Json::array();
  // Output without "results" gives an empty array, which the caller shows as an image with no
  // plates, not as a failure.
  if (!output.is_object() || !output.contains("results")) return records;
  for (const auto& plate : output["results"]) records.push_back(make_read_result(plate));
  return records;
}

}  // namespace tolvane::cli
