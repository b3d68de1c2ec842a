/*
 * Finds a usable copy of each model file, trying local folders before the network. resolve_file
 * drives the work: it checks the cache, then the developer directory, then runs the download
 * sources one after another until a file passes file_ok. The download helpers report an ordinary
 * failure as false rather than throwing, which is what lets the next source have its turn. Paths
 * and remote addresses come from the shared local settings.
 */
#include "mmc/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "mmc/download.hpp"
#include "mmc/local_settings.hpp"

namespace tolvane::mmc {
namespace {

namespace fs = std::filesystem;

std::string join(const std::string& directory, const std::string& name) { return (fs::path(directory) / name).string(); }

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

bool file_ok(const std::string& path, const std::optional<std::string>& expected_sha256) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Only a missing path means "not here". Other stat failures, such as a denied folder, throw
    // and so end resolve_file instead of starting a download.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw OSError(os_error_text(errno, path));
  }
  if (info.st_size == 0) return false;
  // Without a digest, a size above zero is the whole test; with one, the entire file is read and
  // hashed on each call.
  if (!expected_sha256 || expected_sha256->empty()) return true;
  return sha256_file_hex(path) == *expected_sha256;
}

bool download_from_hub(const std::string& file_name, const std::string& destination,
                       const std::optional<std::string>& endpoint, const std::optional<std::string>& expected_sha256) {
  const LocalSettings& settings = local_settings();
  std::string base;
  // An explicit endpoint wins over HF_ENDPOINT, which wins over the configured default; empty text
  // at either of the first two levels falls through to the next.
  if (endpoint && !endpoint->empty()) {
    base = *endpoint;
  } else if (const char* configured = std::getenv("HF_ENDPOINT"); configured && *configured) {
    base = configured;
  } else {
    base = settings.hub_default_endpoint;
  }
  DownloadRequest request;
  // Slashes at the end of the base are dropped first, so a base with or without them gives the
  // same URL.
  request.url = strip_trailing_slashes(base) + "/" + kHubRepo + "/resolve/" + kHubRevision + "/" + file_name;
  request.destination = destination;
  request.expected_sha256 = expected_sha256;
  try {
    download_to_file(request);
  } catch (const KeyboardInterrupt&) {
    // An interrupt must leave the whole search; turned into false, it would merely move
    // resolve_file on to the next source.
    throw;
  } catch (const std::exception&) {
    return false;
  }
  return fs::exists(destination);
}

bool download_from_object_store(const std::string& file_name, const std::string& destination,
                                const std::optional<std::string>& expected_sha256) {
  const LocalSettings& settings = local_settings();
  DownloadRequest request;
  // Plain concatenation: unlike the hub base, this one has to end in a slash itself.
  request.url = settings.object_store_base + file_name;
  request.destination = destination;
  request.timeout_sec = 60.0;
  request.expected_sha256 = expected_sha256;
  try {
    download_to_file(request);
  } catch (const KeyboardInterrupt&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  std::error_code error;
  // The error_code overload reports a missing destination as a failed attempt instead of throwing.
  const auto size = fs::file_size(destination, error);
  return !error && size > 0;
}

std::string resolve_file(const std::string& file_name, const std::optional<std::string>& expected_sha256,
                         const std::optional<std::string>& hub_endpoint, bool allow_download) {
  const LocalSettings& settings = local_settings();
  const std::string destination = join(settings.model_dir, file_name);
  if (file_ok(destination, expected_sha256)) return destination;
  if (!settings.dev_dir.empty()) {
    const std::string candidate = join(settings.dev_dir, file_name);
    // The developer copy is used where it lies and is not copied into the cache.
    if (file_ok(candidate, expected_sha256)) return candidate;
  }
  // Comes after both local lookups, so files already present still resolve with downloads
  // disabled.
  if (!allow_download) throw FileNotFoundError(file_name + " not found and downloads disabled");
  std::error_code error;
  fs::create_directories(settings.model_dir, error);
  if (error) throw OSError(os_error_text(error.value(), settings.model_dir));

  auto from_hub = [&](const std::optional<std::string>& endpoint) {
    // The helper's true says only that a file exists at the destination; file_ok then also rejects
    // an empty one or a wrong digest.
    return download_from_hub(file_name, destination, endpoint, expected_sha256) &&
           file_ok(destination, expected_sha256);
  };
  // No endpoint here means HF_ENDPOINT or the default hub. The caller's own endpoint is tried
  // third, after the mirror.
  if (from_hub(std::nullopt)) return destination;
  if (from_hub(settings.hub_mirror)) return destination;
  if (hub_endpoint && !hub_endpoint->empty() && from_hub(hub_endpoint)) return destination;
  if (download_from_object_store(file_name, destination, expected_sha256) && file_ok(destination, expected_sha256)) {
    return destination;
  }
  throw RuntimeError("could not obtain " + file_name + "; place it in " + settings.model_dir);
}

Json ensure_models(const std::optional<std::string>& hub_endpoint, bool allow_download) {
  // No digest is passed, so any non-empty file under the expected name is accepted. If this file
  // cannot be obtained, the exception leaves before the second is looked for.
  const std::string llm = resolve_file(kLlmFile, std::nullopt, hub_endpoint, allow_download);
  const std::string mmproj = resolve_file(kMmprojFile, std::nullopt, hub_endpoint, allow_download);
  Json record = Json::object();
  record["llm"] = llm;
  record["mmproj"] = mmproj;
  // This is the cache folder even when the paths above point into the developer directory.
  record["dir"] = local_settings().model_dir;
  record["llm_file"] = kLlmFile;
  record["mmproj_file"] = kMmprojFile;
  return record;
}

}  // namespace tolvane::mmc
