// `tl-anpr read`: gathers image files and folders, reads their plates, prints them, and on request
// saves annotated copies and one JSON file of all kept plates.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/read_results.hpp"
#include "cli/read_runner.hpp"
#include "cli/result_drawing.hpp"
#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/image_io.hpp"

namespace tolvane::cli {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kImageExtensions = {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool is_image_extension(const std::string& extension) {
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), lower(extension)) != kImageExtensions.end();
}

// The resolved absolute path of something usable, or nothing: missing entries and regular files with
// another extension are not.
std::optional<fs::path> validate_file_path(const std::string& text) {
  try {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(text), error);
    if (error) return std::nullopt;
    fs::file_status status = fs::status(resolved, error);
    if (error || !fs::exists(status)) return std::nullopt;
    if (fs::is_regular_file(status) && !is_image_extension(resolved.extension().string())) return std::nullopt;
    return resolved;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only the folder itself, per extension the lower-case then the upper-case spelling; names are compared
// letter for letter. Within one spelling the names are sorted, so runs are repeatable.
std::vector<fs::path> images_in_directory(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<fs::path> images;
  for (const auto& extension : kImageExtensions)
    for (const auto& spelling : {extension, upper(extension)})
      for (const auto& name : names)
        if (ends_with(name, spelling)) images.push_back(directory / name);
  return images;
}

std::string conf_text(const Json& value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value.is_number() ? value.get<double>() : 0.0);
  return text;
}

double confidence_of(const Json& record) {
  return record.contains("ocr_conf") && record["ocr_conf"].is_number() ? record["ocr_conf"].get<double>() : 0.0;
}

// open(path, "w") creates files 0666 under the umask; a file that exists keeps its mode.
unsigned new_file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return info.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  std::error_code error_a, error_b;
  fs::path resolved_a = fs::weakly_canonical(fs::absolute(a), error_a);
  fs::path resolved_b = fs::weakly_canonical(fs::absolute(b), error_b);
  return !error_a && !error_b && resolved_a == resolved_b;
}

// Where the annotated copy of `image` goes, by the number of images and the --output name.
fs::path annotated_path(const fs::path& image, const std::string& output, std::size_t image_count) {
  if (image_count == 1) return fs::path(output);
  fs::path target(output);
  std::error_code error;
  if (fs::is_directory(target, error)) return target / ("detected_" + image.filename().string());
  return target.parent_path() / ("detected_" + image.stem().string() + target.extension().string());
}

// "detected_car.jpg" -> "detected_car_2.jpg", "detected_car_3.jpg", ...
fs::path numbered(const fs::path& path, int number) {
  return path.parent_path() / (path.stem().string() + "_" + std::to_string(number) + path.extension().string());
}

std::string encode_for(const fs::path& path, const cv::Mat& bgr) {
  std::string extension = lower(path.extension().string());
  if (extension == ".jpg" || extension == ".jpeg") return encode_jpeg_bgr(bgr, 75);
  if (extension == ".png") return encode_png_bgr(bgr);
  if (!extension.empty() && cv::haveImageWriter("x" + extension)) {
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, bgr, bytes)) throw OSError("cannot write image as " + extension);
    return std::string(bytes.begin(), bytes.end());
  }
  throw ValueError("unknown file extension: " + path.extension().string());
}

struct ReadRun {
  const ArgRecord& args;
  std::vector<fs::path> images;
  std::vector<fs::path> written;  // annotated copies saved in this run
  ReadAhead session;
  Json run_list = Json::array();
  std::size_t failed_images = 0;

  ReadRun(const ArgRecord& record, std::vector<fs::path> paths)
      : args(record), images(std::move(paths)), session(record, images) {}

  bool is_input(const fs::path& path) const {
    return std::any_of(images.begin(), images.end(), [&](const fs::path& image) { return same_file(image, path); });
  }
  bool written_before(const fs::path& path) const {
    return std::any_of(written.begin(), written.end(), [&](const fs::path& done) { return same_file(done, path); });
  }

  // The output path; never an input image, and never a file this run already wrote.
  fs::path choose_output(const fs::path& image) const {
    const std::string output = args["output"].get<std::string>();
    fs::path target = annotated_path(image, output, images.size());
    if (images.size() == 1) {
      if (is_input(target)) throw ValueError("not overwriting the input image " + target.string());
      return target;
    }
    fs::path candidate = target;
    for (int number = 2; is_input(candidate) || written_before(candidate); ++number) candidate = numbered(target, number);
    return candidate;
  }

  void save_annotated(const fs::path& image, const Json& kept) {
    cv::Mat bgr = read_image_bgr(image);
    cv::Mat drawn = draw_results(bgr, kept);
    fs::path target = choose_output(image);
    std::string bytes = encode_for(target, drawn);
    write_file_atomic(target, bytes, new_file_mode(target));
    written.push_back(target);
    print_line("  → Saved: " + target.filename().string());
  }

  void read_image(const fs::path& image, double threshold) {
    print_text(image.filename().string() + ": ");
    try {
      Json records = session.process_image(image.string());
      Json kept = Json::array();
      for (auto& record : records) {
        if (confidence_of(record) < threshold) continue;
        record["filename"] = image.string();
        kept.push_back(record);
      }
      for (const auto& record : kept) run_list.push_back(record);
      if (!kept.empty()) {
        std::string line = std::to_string(kept.size()) + " plates: ";
        for (std::size_t i = 0; i < kept.size(); ++i) {
          const Json& record = kept[i];
          std::string text = record.contains("ocr_text") && record["ocr_text"].is_string()
                                 ? record["ocr_text"].get<std::string>()
                                 : "N/A";
          line += (i ? ", " : "") + text + " (" + conf_text(record.contains("ocr_conf") ? record["ocr_conf"] : Json(0)) + ")";
        }
        print_line(line);
      } else {
        print_line("No plates");
      }
      if (!args["output"].is_null()) save_annotated(image, kept);
    } catch (const KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      ++failed_images;
      print_line(std::string("Error: ") + error.what());
    }
    check_interrupted();
  }

  // Returns the failure text when the file could not be written.
  std::optional<std::string> save_json() const {
    try {
      fs::path target = fs::weakly_canonical(fs::absolute(args["json"].get<std::string>()));
      JsonDumpOptions options;
      options.indent = 2;
      write_file_atomic(target, json_dumps(run_list, options), new_file_mode(target));
      print_line();
      print_line("Results saved to: " + target.string());
      return std::nullopt;
    } catch (const KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }
};

}  // namespace

void cmd_read(const ArgRecord& args) {
  std::vector<fs::path> images;
  for (const auto& input : args["input"]) {
    const std::string text = input.get<std::string>();
    auto resolved = validate_file_path(text);
    if (!resolved) {
      print_line("Skip: " + text);
      continue;
    }
    std::error_code error;
    if (fs::is_regular_file(*resolved, error)) {
      images.push_back(*resolved);
    } else if (fs::is_directory(*resolved, error)) {
      auto found = images_in_directory(*resolved);
      images.insert(images.end(), found.begin(), found.end());
    }
  }
  if (images.empty()) {
    print_line("No valid files");
    throw CommandExit{1};
  }

  const double threshold = args["confidence"].get<double>();
  print_line("Processing " + std::to_string(images.size()) + " images | " +
             args["detector_model"].get<std::string>() + "/" + args["ocr_model"].get<std::string>() +
             " | Conf: " + py_float_repr(threshold));

  ReadRun run(args, images);
  for (const auto& image : images) {
    check_interrupted();
    run.read_image(image, threshold);
  }

  std::optional<std::string> json_failure;
  if (!args["json"].is_null()) {
    json_failure = run.save_json();
    if (json_failure) {
      print_line();
      print_line("Error: Failed to save JSON results: " + *json_failure);
    }
  }
  print_line();
  print_line("Total: " + std::to_string(run.run_list.size()) + " plates from " + std::to_string(images.size()) +
             " images");

  // A run that read nothing, or lost its results file, is a failure for scripts too.
  if (run.failed_images == images.size()) {
    print_line("Error: all " + std::to_string(images.size()) + " images failed");
    throw CommandExit{1};
  }
  if (json_failure) throw CommandExit{1};
}

}  // namespace tolvane::cli
