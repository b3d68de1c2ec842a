// `tl-anpr read`: gathers image files and folders, reads their plates, prints them, and on request
// saves annotated copies and one JSON file of all kept plates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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

const char* const kExtensionList = ".jpg, .jpeg, .png, .bmp, .tiff or .tif";

// The resolved absolute path of something usable, or why it is not: missing entries and regular
// files with another extension are not usable.
struct Validated {
  std::optional<fs::path> path;
  std::string reason;
};

// Why a path could not be looked at: "not found" when it is missing, else the system's reason
// (a folder that may not be searched, a loop of symbolic links).
std::string unusable_reason(const std::error_code& error) {
  if (!error || error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return "not found";
  return error.message();
}

Validated validate_file_path(const std::string& text) {
  try {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(text), error);
    if (error) return {std::nullopt, unusable_reason(error)};
    fs::file_status status = fs::status(resolved, error);
    if (error || !fs::exists(status)) return {std::nullopt, unusable_reason(error)};
    if (fs::is_regular_file(status) && !is_image_extension(resolved.extension().string()))
      return {std::nullopt, "not an image type read here; use " + std::string(kExtensionList)};
    return {resolved, ""};
  } catch (const std::exception&) {
    return {std::nullopt, "not found"};
  }
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only the folder itself, per extension the lower-case then the upper-case spelling; names are compared
// letter for letter. Within one spelling the names are sorted, so runs are repeatable. Hidden files
// are left out, and so are our own annotated copies when this run writes its copies into the folder.
std::vector<fs::path> images_in_directory(const fs::path& directory, bool skip_annotated, std::error_code& error) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (skip_annotated && name.rfind("detected_", 0) == 0) continue;
    names.push_back(name);
  }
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
  fs::path resolved_a = fs::weakly_canonical(fs::absolute(a, error_a), error_a);
  fs::path resolved_b = fs::weakly_canonical(fs::absolute(b, error_b), error_b);
  return !error_a && !error_b && resolved_a == resolved_b;
}

// Something that exists at `path` and is written into rather than replaced: a device such as
// /dev/null, a pipe, /dev/stdout.
bool is_special_file(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status);
}

// Where a chain of symbolic links ends, whether or not anything is there yet.
fs::path link_target(fs::path path) {
  std::error_code error;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++hops) {
    fs::path next = fs::read_symlink(path, error);
    if (error) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

void write_into(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw OSError(os_error_text(errno, path.string()));
  if (int err = write_all(fd, bytes)) {
    ::close(fd);
    throw OSError(os_error_text(err, path.string()));
  }
  if (::close(fd) != 0) throw OSError(os_error_text(errno, path.string()));
}

// An --output that names a folder: an existing one, or one written with a trailing "/".
bool names_directory(const std::string& output) {
  std::error_code error;
  return (!output.empty() && output.back() == '/') || fs::is_directory(fs::path(output), error);
}

// Where the annotated copy of `image` goes, by the number of images and the --output name.
fs::path annotated_path(const fs::path& image, const std::string& output, std::size_t image_count) {
  fs::path target(output);
  if (names_directory(output)) return target / ("detected_" + image.filename().string());
  if (image_count == 1) return target;
  return target.parent_path() / ("detected_" + image.stem().string() + target.extension().string());
}

// The folder the annotated copies of a run go to.
fs::path output_folder(const std::string& output) {
  fs::path folder = names_directory(output) ? fs::path(output) : fs::path(output).parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// "detected_car.jpg" -> "detected_car_2.jpg", "detected_car_3.jpg", ...
fs::path numbered(const fs::path& path, int number) {
  return path.parent_path() / (path.stem().string() + "_" + std::to_string(number) + path.extension().string());
}

std::string encode_for(const fs::path& path, const cv::Mat& bgr) {
  std::string extension = lower(path.extension().string());
  if (extension == ".jpg" || extension == ".jpeg") return encode_jpeg_bgr(bgr, 75);
  if (extension == ".png") return encode_png_bgr(bgr);
  if (extension.empty())
    throw ValueError("cannot save " + path.string() + ": the name has no extension to choose the image format (use .jpg or .png)");
  // a colour picture is written as a colour PNM (P6) under each of the PNM names
  if (extension == ".pgm" || extension == ".pbm" || extension == ".pnm") extension = ".ppm";
  if (auto bytes = encode_image_bgr(bgr, extension)) return std::move(*bytes);
  throw ValueError("cannot save " + path.string() + ": unknown image file extension '" + path.extension().string() + "'");
}

// Writes a file the user named. A regular file is replaced whole, through a symbolic link to it if the
// name is one; a device or a pipe is written into, never swapped for a file. A failed write names the
// user's file, not the hidden temporary file it was written through.
void write_named(const fs::path& target, const std::string& bytes, unsigned mode) {
  try {
    if (is_special_file(target)) return write_into(target, bytes);
    write_file_atomic(link_target(target), bytes, mode);
  } catch (const OSError& error) {
    std::string text = error.what();
    std::size_t quote = text.rfind(": '");
    throw OSError((quote == std::string::npos ? text : text.substr(0, quote)) + ": '" + target.string() + "'");
  }
}

struct ReadRun {
  const ArgRecord& args;
  std::vector<fs::path> images;
  std::vector<fs::path> written;  // annotated copies saved in this run
  ReadAhead session;
  Json run_list = Json::array();
  std::size_t failed_images = 0;  // images whose plates could not be read
  std::size_t failed_copies = 0;  // images read whose annotated copy could not be saved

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
    if (names_directory(args["output"].get<std::string>())) {
      std::error_code error;
      fs::create_directories(target.parent_path(), error);
    }
    write_named(target, bytes, new_file_mode(target));
    written.push_back(target);
    print_line("  → Saved: " + target.filename().string());
  }

  void read_image(const fs::path& image, double threshold) {
    print_text(image.filename().string() + ": ");
    Json kept = Json::array();
    try {
      Json records = session.process_image(image.string());
      for (auto& record : records) {
        // Written this way round, a NaN threshold keeps nothing.
        if (!(confidence_of(record) >= threshold)) continue;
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
    } catch (const KeyboardInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      ++failed_images;
      print_line(std::string("Error: ") + error.what());
      check_interrupted();
      return;
    }
    if (!args["output"].is_null()) {
      try {
        save_annotated(image, kept);
      } catch (const KeyboardInterrupt&) {
        throw;
      } catch (const std::exception& error) {
        ++failed_copies;
        print_line(std::string("Error: ") + error.what());
      }
    }
    check_interrupted();
  }

  // Returns the failure text when the file could not be written.
  std::optional<std::string> save_json() const {
    try {
      const std::string name = args["json"].get<std::string>();
      if (name.empty()) throw OSError(os_error_text(ENOENT, name));
      // a link that leads nowhere yet names the file it will make
      fs::path target =
          is_special_file(name) ? fs::absolute(name) : fs::weakly_canonical(link_target(fs::absolute(name)));
      if (is_input(target)) throw ValueError("not overwriting the input image " + target.string());
      if (written_before(target)) throw ValueError("not overwriting the annotated image " + target.string());
      JsonDumpOptions options;
      options.indent = 2;
      options.escape_undecodable_bytes = true;  // file names need not be UTF-8
      write_named(target, json_dumps(run_list, options), new_file_mode(target));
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
  std::optional<fs::path> copies_folder;
  if (args["output"].is_string()) {
    std::error_code error;
    fs::path folder = fs::weakly_canonical(fs::absolute(output_folder(args["output"].get<std::string>())), error);
    if (!error) copies_folder = folder;
  }
  for (const auto& input : args["input"]) {
    const std::string text = input.get<std::string>();
    Validated validated = validate_file_path(text);
    if (!validated.path) {
      print_line("Skip: " + text + " (" + validated.reason + ")");
      continue;
    }
    const fs::path& resolved = *validated.path;
    std::error_code error;
    if (fs::is_regular_file(resolved, error)) {
      images.push_back(resolved);
    } else if (fs::is_directory(resolved, error)) {
      std::error_code listing;
      auto found = images_in_directory(resolved, copies_folder && same_file(*copies_folder, resolved), listing);
      if (listing) print_line("Skip: " + text + " (" + listing.message() + ")");
      images.insert(images.end(), found.begin(), found.end());
    }
  }
  if (images.empty()) {
    print_line("No valid files");
    throw CommandExit{1};
  }
  if (args["json"].is_string()) {
    fs::path results(args["json"].get<std::string>());
    for (const auto& image : images)
      if (same_file(image, results)) {
        print_line("Error: not overwriting the input image " + image.string() + " with the results (--json)");
        throw CommandExit{1};
      }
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

  // A run that read nothing, lost annotated copies or lost its results file is a failure for scripts too.
  if (run.failed_images == images.size()) {
    print_line("Error: all " + std::to_string(images.size()) + " images failed");
    throw CommandExit{1};
  }
  if (run.failed_copies > 0) {
    print_line("Error: " + std::to_string(run.failed_copies) + " of " + std::to_string(images.size()) +
               " annotated images could not be saved");
    throw CommandExit{1};
  }
  if (json_failure) throw CommandExit{1};
}

}  // namespace tolvane::cli
