/*
 * Runs plate recognition on one image and returns a JSON object with the result rows and two
 * timings. The entry points check the models, load the image file if needed and wrap the models in
 * adapters, which run_pipeline drives. With a detector, boxes are cut out and passed to the reader
 * singly or as a batch; with a reader alone, the whole image is read. Enrichment, if given, gets
 * the image and the finished output last, and only when there are rows.
 */
#include "sdk/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "common/image_io.hpp"
#include "sdk/enrichment_merge.hpp"

namespace tolvane::sdk {

namespace {

std::int64_t truncated(double value) { return py_int_of_float(value); }

// Clamped while still 64-bit, so the narrowing cannot overflow: 5000000000 with a limit of 1920
// gives 1920.
int clamp_to(std::int64_t value, int limit) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, limit)); }

Json plate_result(Json text, Json confidence, Json ltrb, std::int64_t ltrb_conf) {
  Json row = Json::object();
  row["ocr"] = std::move(text);
  row["ocr_conf"] = std::move(confidence);
  row["ltrb"] = std::move(ltrb);
  row["ltrb_conf"] = ltrb_conf;
  return row;
}

Json output_of(Json results, double detector_sec, double reader_sec) {
  Json output = Json::object();
  output["results"] = std::move(results);
  output["ltrb_proc_sec"] = py_round(detector_sec, 2);
  output["ocr_proc_sec"] = py_round(reader_sec, 2);
  return output;
}

// A detection cut from the image: its crop (shared pixels), its place and its result fields.
struct Cut {
  cv::Mat crop;
  cv::Rect where;
  Json ltrb;
  std::int64_t ltrb_conf = 0;
};

std::optional<Cut> cut(const cv::Mat& image, const RawDetection& detection) {
  const std::int64_t x1 = truncated(detection.box[0]);
  const std::int64_t y1 = truncated(detection.box[1]);
  const std::int64_t x2 = truncated(detection.box[2]);
  const std::int64_t y2 = truncated(detection.box[3]);
  const cv::Rect where = crop_bounds(detection.box, image.cols, image.rows);
  // A box with no area inside the image yields nothing, and run_pipeline leaves it out of the
  // results.
  if (where.empty()) return std::nullopt;
  // The reported corners are truncated but not clamped, unlike the crop: a left edge of -3.7 is
  // reported as -3 while the crop starts at 0. The score becomes a whole percentage, cut rather
  // than rounded, so 0.875 gives 87.
  return Cut{image(where), where, Json::array({x1, y1, x2, y2}), truncated(detection.score * 100.0)};
}

}  // namespace

namespace {
std::atomic<double (*)()> scripted_clock{nullptr};
}  // namespace

void set_wall_clock_for_testing(double (*clock)()) { scripted_clock = clock; }

double wall_clock_seconds() {
  // Loaded once into a local, so resetting the clock from another thread cannot leave a null
  // pointer between the test and the call.
  if (auto clock = scripted_clock.load()) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

cv::Rect crop_bounds(const std::array<double, 4>& box, int width, int height) {
  const int left = clamp_to(truncated(box[0]), width);
  const int top = clamp_to(truncated(box[1]), height);
  const int right = clamp_to(truncated(box[2]), width);
  const int bottom = clamp_to(truncated(box[3]), height);
  // A box wholly outside collapses here: at width 100, edges 120 and 150 both clamp to 100. The
  // same test catches boxes whose corners are swapped.
  if (right <= left || bottom <= top) return cv::Rect(left, top, 0, 0);
  return cv::Rect(left, top, right - left, bottom - top);
}

cv::Mat as_three_channels(const cv::Mat& image) {
  // Checked up front because cvtColor would also accept 16-bit and float images and pass their
  // depth through.
  if (image.depth() != CV_8U) throw TypeError("Cannot handle this data type: image must be 8-bit");
  switch (image.channels()) {
    // Returned as it is, sharing pixels with the caller's image, while the other layouts get a new
    // buffer.
    case 3: return image;
    case 1: {
      cv::Mat expanded;
      cv::cvtColor(image, expanded, cv::COLOR_GRAY2BGR);
      return expanded;
    }
    case 4: {
      cv::Mat dropped;
      cv::cvtColor(image, dropped, cv::COLOR_BGRA2BGR);
      return dropped;
    }
    default: throw TypeError("Cannot handle this data type: image must have 1, 3 or 4 channels");
  }
}

std::vector<RawDetection> NativeDetector::detect(const cv::Mat& image) {
  std::vector<RawDetection> detections;
  for (const PlateDetection& found : detector_.detect(image)) {
    detections.push_back({{found.bbox[0], found.bbox[1], found.bbox[2], found.bbox[3]}, static_cast<double>(found.score)});
  }
  return detections;
}

namespace {
RawReading raw_of(const PlateReading& reading) { return {Json(reading.text), Json(reading.confidence)}; }
}  // namespace

RawReading NativeReader::read_plate(const cv::Mat& crop, const cv::Rect&, double& seconds) {
  std::vector<cv::Mat> one{as_three_channels(crop)};
  const double start = wall_clock_seconds();
  std::vector<PlateReading> readings = reader_.predict(one);
  seconds = wall_clock_seconds() - start;
  // An empty answer has no first reading to return, so it becomes an error instead of undefined
  // behaviour in front().
  if (readings.empty()) throw IndexError("list index out of range");
  return raw_of(readings.front());
}

std::vector<RawReading> NativeReader::read_batch(const std::vector<cv::Mat>& crops, const std::vector<cv::Rect>&,
                                                 double& seconds) {
  std::vector<cv::Mat> prepared;
  for (const cv::Mat& crop : crops) prepared.push_back(as_three_channels(crop));
  const double start = wall_clock_seconds();
  std::vector<PlateReading> readings = reader_.predict(prepared);
  seconds = wall_clock_seconds() - start;
  std::vector<RawReading> raw;
  for (const auto& reading : readings) raw.push_back(raw_of(reading));
  return raw;
}

std::vector<RawReading> NativeReader::read_whole(const cv::Mat& image, double& seconds) {
  // The clock starts before the channel conversion here, so that counts as reading time;
  // read_plate and read_batch convert first and time the prediction alone.
  const double start = wall_clock_seconds();
  std::vector<cv::Mat> one{as_three_channels(image)};
  std::vector<PlateReading> readings = reader_.predict(one);
  seconds = wall_clock_seconds() - start;
  if (readings.empty()) throw IndexError("list index out of range");
  return {raw_of(readings.front())};
}

Json run_pipeline(PipelineDetector* detector, PipelineReader* reader, const cv::Mat& image, EnrichmentApi* enrichment) {
  Json results = Json::array();
  double detector_sec = 0.0;
  double reader_sec = 0.0;

  if (detector != nullptr) {
    const double start = wall_clock_seconds();
    const std::vector<RawDetection> detections = detector->detect(image);
    detector_sec = wall_clock_seconds() - start;
    // Without detections neither the reader nor the enrichment is called.
    if (detections.empty()) return output_of(Json::array(), detector_sec, 0.0);

    if (reader == nullptr) {
      for (const RawDetection& detection : detections) {
        // Empty text and confidence 0.0 stand in for the missing reader, so rows have the same
        // fields in every mode.
        if (auto plate = cut(image, detection)) results.push_back(plate_result("", 0.0, plate->ltrb, plate->ltrb_conf));
      }
    } else if (!reader->reads_batches()) {
      for (const RawDetection& detection : detections) {
        auto plate = cut(image, detection);
        if (!plate) continue;
        // NativeReader assigns the time rather than adding to it, so each call gets its own
        // variable and the sum is kept in reader_sec.
        double seconds = 0.0;
        RawReading reading = reader->read_plate(plate->crop, plate->where, seconds);
        reader_sec += seconds;
        results.push_back(plate_result(std::move(reading.text), std::move(reading.confidence), plate->ltrb, plate->ltrb_conf));
      }
    } else {
      std::vector<Cut> plates;
      for (const RawDetection& detection : detections) {
        if (auto plate = cut(image, detection)) plates.push_back(std::move(*plate));
      }
      // Spares the reader a call with an empty batch when no box has any area inside the image.
      if (!plates.empty()) {
        std::vector<cv::Mat> crops;
        std::vector<cv::Rect> places;
        for (const Cut& plate : plates) {
          crops.push_back(plate.crop);
          places.push_back(plate.where);
        }
        std::vector<RawReading> readings = reader->read_batch(crops, places, reader_sec);
        // Readings belong to plates by index, so crops, places and plates must keep the same
        // order. A reading beyond the last plate throws; a plate without a reading gets no row.
        for (std::size_t i = 0; i < readings.size(); ++i) {
          if (i >= plates.size()) throw IndexError("list index out of range");
          results.push_back(
              plate_result(std::move(readings[i].text), std::move(readings[i].confidence), plates[i].ltrb, plates[i].ltrb_conf));
        }
      }
    }
  } else if (reader != nullptr) {
    if (image.dims < 2 || image.empty()) throw ValueError("not enough values to unpack (expected 2, got 0)");
    // With no detector the image itself is the plate: 640 by 480 gives the box [0, 0, 640, 480]
    // with confidence 100.
    const Json whole = Json::array({0, 0, image.cols, image.rows});
    for (RawReading& reading : reader->read_whole(image, reader_sec)) {
      results.push_back(plate_result(std::move(reading.text), std::move(reading.confidence), whole, 100));
    }
  } else {
    // tolvane_anpr_from_cv2 rejects this case beforehand; a direct call without models gets empty
    // results and zero times.
    return output_of(Json::array(), 0.0, 0.0);
  }

  Json output = output_of(std::move(results), detector_sec, reader_sec);
  if (enrichment != nullptr && !output["results"].empty()) enrich_results(*enrichment, image, output);
  return output;
}

Json tolvane_anpr_from_cv2(PlateDetectorApi* detector, PlateReaderApi* reader, const cv::Mat& bgr,
                           EnrichmentApi* enrichment) {
  if (detector == nullptr && reader == nullptr) throw TypeError("First arg must be a detector or OCR model");
  // The adapters live in this frame, which outlasts the run_pipeline call that borrows them; one
  // left empty is passed as null.
  std::optional<NativeDetector> native_detector;
  std::optional<NativeReader> native_reader;
  if (detector != nullptr) native_detector.emplace(*detector);
  if (reader != nullptr) native_reader.emplace(*reader);
  return run_pipeline(native_detector ? &*native_detector : nullptr, native_reader ? &*native_reader : nullptr, bgr,
                      enrichment);
}

Json tolvane_anpr_from_image_file(PlateDetectorApi* detector, PlateReaderApi* reader, const std::filesystem::path& path,
                                  EnrichmentApi* enrichment) {
  // Repeats the test of tolvane_anpr_from_cv2 so that missing models are reported before the file
  // is read.
  if (detector == nullptr && reader == nullptr) throw TypeError("First arg must be a detector or OCR model");
  cv::Mat bgr;
  try {
    bgr = read_image_bgr(path);
  } catch (const Error& error) {
    // An interruption must reach the caller as itself; other loading errors are reduced to one
    // message.
    if (error.kind() == ErrorKind::KeyboardInterrupt) throw;
    throw ValueError("Failed to load image");
  } catch (const std::exception&) {
    throw ValueError("Failed to load image");
  }
  if (bgr.empty()) throw ValueError("Failed to load image");
  return tolvane_anpr_from_cv2(detector, reader, bgr, enrichment);
}

}  // namespace tolvane::sdk
