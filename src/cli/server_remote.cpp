// The `server` sub-commands that talk to a running server over its REST API: detect, health, mmc and
// region. Each failure is one printed line; a command with any failure ends the tool with status 1.
#include <glob.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/rest_client.hpp"
#include "cli/server_commands.hpp"
#include "common/errors.hpp"
#include "common/image_io.hpp"
#include "common/pyform.hpp"
#include "common/utf8.hpp"

namespace tolvane::cli {

namespace {

// Lower case and with the dot, the form accepted_image compares against; an entry with a capital
// letter would match nothing.
const char* const kAllowedImageExtensions[] = {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"};

// Judges by the name alone, without opening the file: "CAR.JPG" gives ".JPG", lowered to ".jpg",
// and passes. A name without an extension gives an empty string and is refused.
bool accepted_image(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold in a non-ASCII name.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* allowed : kAllowedImageExtensions)
    if (extension == allowed) return true;
  return false;
}

// Gives the files a shell-style pattern matches, in no particular order. No match and a failed
// search both give an empty list, which cmd_server_detect takes as the cue to try the text as a
// literal name.
std::vector<std::string> expand(const std::string& pattern) {
  std::vector<std::string> matches;
  glob_t found{};
  // GLOB_NOESCAPE keeps a backslash an ordinary character of the name. The paths are copied into
  // strings here because globfree releases the originals.
  if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found) == 0)
    for (std::size_t index = 0; index < found.gl_pathc; ++index) matches.emplace_back(found.gl_pathv[index]);
  ::globfree(&found);
  return matches;
}

// The whole file, for upload. Only a regular file is read: a device may never end (/dev/zero) and a
// pipe may never be opened by a writer.
std::string read_file(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // status follows symbolic links, so a link to a device is judged as the device. With the
  // error_code overload a failed lookup comes back as a type instead of an exception.
  const auto kind = fs::status(path, error).type();
  // Directories, absent files and files whose status cannot be read are let through on purpose,
  // leaving read_file_bytes to deal with them.
  if (kind != fs::file_type::regular && kind != fs::file_type::directory && kind != fs::file_type::not_found &&
      kind != fs::file_type::none)
    throw OSError("Not an image file (a device, pipe or socket): '" + path + "'");
  return read_file_bytes(path);
}

// Confidence is printed without scaling: "AB123" with 97.6 becomes "AB123 (98%)". A confidence
// that is no number throws TypeError, which cmd_server_detect reports as that image's failure.
std::string plate_line(const Json& plate) {
  std::string line = "    " + py_str(reply_value(plate, "plate_text", "?")) + " (" +
                     py_format_fixed(reply_number(reply_value(plate, "confidence", 0)), 0) + "%)";
  // The make decides whether vehicle words appear at all; a colour or model without a make is not
  // shown.
  if (truthy(reply_value(plate, "mmc_make", ""))) {
    std::string words;
    for (const char* key : {"mmc_color", "mmc_make", "mmc_model"}) {
      const Json word = reply_value(plate, key, "");
      // Empty words are passed over before the separator is added, so a missing colour leaves no
      // stray space.
      if (!truthy(word)) continue;
      if (!words.empty()) words += " ";
      words += py_str(word);
    }
    line += "  " + words;
  }
  return line;
}

// Does not return: it throws after printing, so the catch blocks that call it need nothing after
// the call.
void could_not_reach(const std::string& base, const std::exception& error) {
  print_line("Error: Could not reach server at " + base + " (" + error.what() + ")");
  throw CommandExit{1};
}

}  // namespace

// Works in three steps: turn the arguments into paths, send each accepted file in a request of its
// own, then settle the exit status. A failed image is only noted in any_failed, so the rest still
// get their turn. Paths are not made unique, so a file matched by two arguments is sent twice.
void cmd_server_detect(const ArgRecord& args) {
  const std::string base = server_base_url(args);
  std::vector<std::string> paths;
  for (const auto& argument : args.at("images")) {
    const std::string pattern = argument.get<std::string>();
    auto matches = expand(pattern);
    std::error_code ignored;
    // The literal check is needed for names with pattern characters: "car[1].jpg" as a pattern
    // matches "car1.jpg", not the file of that very name.
    if (!matches.empty())
      paths.insert(paths.end(), matches.begin(), matches.end());
    else if (std::filesystem::exists(pattern, ignored))
      paths.push_back(pattern);
    else
      print_line("Warning: " + pattern + " not found, skipping");
  }
  if (paths.empty()) {
    print_line("No images provided.");
    print_line("Usage: tl-anpr server detect <image> [image2 ...] [--region korea] [--mmc]");
    throw CommandExit{1};
  }
  // Presence is tested before the value is read, and the type before it is converted, so an absent
  // or null option simply means off.
  const bool mmc = args.contains("mmc") && args["mmc"].is_boolean() && args["mmc"].get<bool>();
  const std::string url = base + (mmc ? "/api/anpr/mmc" : "/api/anpr");
  Json data = Json::object();
  if (args.contains("region") && args["region"].is_string() && !args["region"].get<std::string>().empty())
    data["region"] = args["region"];
  bool any_failed = false;
  for (const auto& path : paths) {
    // Stays outside the try block, so an exception from it ends the batch instead of being counted
    // as one image's failure.
    check_interrupted();
    const std::string name = std::filesystem::path(path).filename().string();
    // A skipped file leaves any_failed alone, so a wide pattern that also catches text files does
    // not by itself cause status 1.
    if (!accepted_image(path)) {
      print_line("Skipping " + name + ": unsupported format");
      continue;
    }
    try {
      // The file is read inside the try block, so an unreadable one becomes this image's error
      // line and the loop goes on.
      const Json reply = server_api(url, "POST", data, {FilePart{"image", name, read_file(path), "image/jpeg"}});
      const Json results = reply_value(reply, "results", Json::array());
      // Converted before any line is printed for the image: a time that is no number gives just
      // the error line, not a half-finished report.
      const std::string seconds = py_format_fixed(reply_number(reply_value(reply, "processing_sec", 0)), 2);
      if (reply.contains("success") && reply["success"] == false && truthy(reply_value(reply, "error", ""))) {
        // The server could not process the image: that is a failure, not an image without plates.
        print_line("  " + name + ": Error - " + py_str(reply["error"]));
        any_failed = true;
      } else if (truthy(results)) {
        print_line("  " + name + ": " + std::to_string(results.size()) + " plate(s)  [" + seconds + "s]");
        for (const auto& plate : results) print_line(plate_line(plate));
      } else {
        print_line("  " + name + ": (no plates)  [" + seconds + "s]");
      }
    } catch (const RequestFailure& failure) {
      if (failure.status() > 0) {
        // The server was reached and refused the image: say how, not that it could not be reached.
        print_line("  " + name + ": Error - HTTP " + std::to_string(failure.status()) +
                   (failure.reason().empty() ? "" : " " + failure.reason()) +
                   (failure.detail().empty() ? "" : " — " + escape_control_characters(failure.detail())));
      } else {
        print_line("  " + name + ": Error - server not reachable (" + failure.reason() + ")");
      }
      any_failed = true;
    } catch (const CommandExit&) {
      // Comes before the general handler so that an exit request ends the whole command with its
      // own status.
      throw;
    } catch (const std::exception& error) {
      print_line("  " + name + ": Error - " + error.what());
      any_failed = true;
    }
  }
  if (paths.size() > 1) {
    print_line();
    print_line("Total: " + std::to_string(paths.size()) + " images processed");
  }
  if (any_failed) throw CommandExit{1};
}

// Prints as it reads, so lines already shown remain when a later field has the wrong type and
// throws.
void cmd_server_health(const ArgRecord& args) {
  const std::string base = server_base_url(args);
  try {
    const Json reply = server_api(base + "/api/health?detailed=true");
    print_line("Status:    " + py_str(reply_value(reply, "status", "?")));
    print_line("Version:   " + py_str(reply_value(reply, "version", "?")));
    print_line("SDK:       " + py_str(reply_value(reply, "sdk_version", "?")));
    print_line("Detector:  " + py_str(reply_value(reply, "detector_version", "?")));
    print_line("OCR:       " + py_str(reply_value(reply, "ocr_version", "?")));
    print_line("Region:    " + py_str(reply_value(reply, "region", "?")));
    print_line("Threads:   " + py_str(reply_value(reply, "threads", "?")));
    print_line("Requests:  " + py_str(reply_value(reply, "requests_served", 0)));
    print_line("Errors:    " + py_str(reply_value(reply, "errors", 0)));
    print_line("Uptime:    " + short_uptime(reply_number(reply_value(reply, "uptime", 0))));
    // The empty object used as fallback is falsy, so a reply without this section prints neither
    // of its lines. A section without "healthy" prints "No".
    const Json health_check = reply_value(reply, "health_check", Json::object());
    if (truthy(health_check)) {
      print_line(std::string("Healthy:   ") + (truthy(reply_value(health_check, "healthy", nullptr)) ? "Yes" : "No"));
      const Json memory = reply_value(health_check, "memory_mb", nullptr);
      if (truthy(memory)) print_line("Memory:    " + py_format_fixed(reply_number(memory), 0) + " MB");
    }
    // mmc_enabled is consulted only when mmc_available is absent: a present false wins over
    // mmc_enabled true and prints "Unavailable".
    const Json flag = reply.contains("mmc_available") ? reply["mmc_available"] : reply_value(reply, "mmc_enabled", nullptr);
    print_line(std::string("MMC:       ") + (truthy(flag) ? "Available" : "Unavailable"));
  } catch (const CommandExit&) {
    throw;
  } catch (const std::exception& error) {
    could_not_reach(base, error);
  }
}

void cmd_server_mmc(const ArgRecord& args) {
  const std::string base = server_base_url(args);
  try {
    const Json reply = server_api(base + "/api/mmc/status");
    const bool available = truthy(reply_value(reply, "available", false));
    print_line(std::string("MMC:       ") + (available ? "Available" : "Unavailable"));
    // The remaining count is the server's own figure, not a subtraction done here: 12, 100 and 88
    // print as "12/100 today (88 remaining)".
    print_line("Usage:     " + py_str(reply_value(reply, "mmc_calls_today", 0)) + "/" +
               py_str(reply_value(reply, "mmc_daily_limit", 0)) + " today (" +
               py_str(reply_value(reply, "mmc_remaining", 0)) + " remaining)");
    if (available)
      print_line("Detect:    tl-anpr server detect car.jpg --mmc");
    else
      print_line("Note:      MMC requires internet. Restart server when online.");
  } catch (const CommandExit&) {
    throw;
  } catch (const std::exception& error) {
    could_not_reach(base, error);
  }
}

// A non-empty name changes the region with PUT; without one, or with an empty one, the current
// setting is only shown.
void cmd_server_region(const ArgRecord& args) {
  const std::string base = server_base_url(args);
  const Json name = args.contains("name") ? args["name"] : Json(nullptr);
  if (truthy(name)) {
    try {
      const Json result = server_api(base + "/api/region", "PUT", Json{{"region", name}});
      if (truthy(reply_value(result, "success", nullptr))) {
        print_line("Region changed: " + py_str(reply_value(result, "previous_region", nullptr)) + " \u2192 " +
                   py_str(reply_value(result, "current_region", nullptr)));
        return;
      }
      print_line("Failed: " + py_str(result));
    } catch (const std::exception& error) {
      print_line("Error: " + std::string(error.what()));
    }
    // Both failure paths above meet here, after their line is printed; success has already
    // returned.
    throw CommandExit{1};
  }
  try {
    const Json view = server_api(base + "/api/region");
    print_line("Region:    " + py_str(reply_value(view, "default_region", "?")));
    const Json active = reply_value(view, "active_region", nullptr);
    // The fallback is null here, not "?", so an active region is still printed when the reply has
    // no default.
    if (truthy(active) && active != reply_value(view, "default_region", nullptr))
      print_line("Active:    " + py_str(active));
    // The list of regions is an extra: if fetching or reading it fails, a built-in list is printed
    // and the command still succeeds.
    try {
      const Json catalogue = server_api(base + "/api/regions");
      const Json groups = reply_value(catalogue, "internal_groups", Json::array());
      if (truthy(groups)) {
        std::string joined;
        for (const auto& group : groups) {
          // Caught just below. As the line is printed only after the loop, a bad entry brings up
          // the built-in list and never a partial one.
          if (!group.is_string()) throw TypeError("sequence item: expected str instance");
          if (!joined.empty()) joined += ", ";
          joined += group.get<std::string>();
        }
        print_line("Available: " + joined + ", + 80 country codes");
      }
    } catch (const std::exception&) {
      print_line("Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + country codes");
    }
  } catch (const CommandExit&) {
    throw;
  } catch (const std::exception& error) {
    could_not_reach(base, error);
  }
}

}  // namespace tolvane::cli
