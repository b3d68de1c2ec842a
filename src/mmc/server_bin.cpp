/*
 * Finds a llama-server program on this machine or installs a prebuilt one from a llama.cpp
 * release. Installation picks a variant for the platform, gets the release's digests, downloads
 * and unpacks the archive in a staging folder, moves the tree into place and test-runs the
 * program. The marker file ties the two halves together: a successful installation writes the
 * program's path there, and later lookups read it. Failures of single variants are collected, so a
 * GPU build that does not work can give way to the CPU build.
 */
#include "mmc/server_bin.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/unicode_case.hpp"
#include "mmc/child_process.hpp"
#include "mmc/download.hpp"
#include "mmc/local_settings.hpp"
#include "mmc/safe_archive.hpp"

namespace tolvane::mmc {
namespace {

namespace fs = std::filesystem;

// Serves three uses: the name looked up on PATH and in unpacked trees, and the answer of
// find_server_bin when nothing was found, which download_server_bin compares against.
constexpr const char* kBareName = "llama-server";

// The error_code overload turns a failing lookup into false instead of an exception. A directory
// counts as existing too.
bool entry_exists(const std::string& path) {
  std::error_code error;
  return !path.empty() && fs::exists(fs::path(path), error);
}

// GitHub publishes "sha256:<hex>" per asset.
ReleaseInfo release_from_reply(const Json& reply) {
  // Only a missing tag is an error here. Assets without a usable digest are skipped, and
  // download_server_bin later refuses to install those.
  if (!reply.is_object() || !reply.contains("tag_name")) throw RuntimeError("release reply has no tag_name");
  ReleaseInfo info;
  const Json& tag = reply["tag_name"];
  info.tag = tag.is_string() ? tag.get<std::string>() : py_str(tag);
  const auto assets = reply.find("assets");
  if (assets != reply.end() && assets->is_array()) {
    for (const Json& asset : *assets) {
      if (!asset.is_object()) continue;
      const auto name = asset.find("name");
      const auto digest = asset.find("digest");
      if (name == asset.end() || digest == asset.end() || !name->is_string() || !digest->is_string()) continue;
      // Lower-casing first accepts "SHA256:AB12" as well; the 7 characters of "sha256:" are then
      // cut off, leaving "ab12". Other digest kinds are ignored.
      const std::string text = ascii_lower(digest->get<std::string>());
      if (text.rfind("sha256:", 0) == 0) info.asset_digests[name->get<std::string>()] = text.substr(7);
    }
  }
  return info;
}

// Redirects may go only to https, whatever protocol the starting URL was allowed. A status outside
// 200 to 299 throws before the body is parsed.
ReleaseInfo fetch_release(const std::string& url) {
  http::Request request;
  request.url = url;
  request.headers.emplace_back("User-Agent", "tolvane-anpr");
  request.connect_timeout_sec = 30;
  request.read_timeout_sec = 30;
  request.follow_redirects = true;
  request.protocols = allowed_protocols(url);
  request.redirect_protocols = "https";
  const http::Response response = http::perform(request);
  if (response.status < 200 || response.status > 299) {
    throw RuntimeError("HTTP Error " + std::to_string(response.status) + ": " + response.reason);
  }
  return release_from_reply(json_loads(response.body));
}

// Gives up to 16 hex digits from a generator seeded once per thread, so threads share no generator
// state and concurrent installs of the same release get different staging folders.
std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::ostringstream out;
  out << std::hex << generator();
  return out.str();
}

// Removes a folder tree when it goes out of scope (our temporary unpack folders).
struct TreeRemover {
  std::string path;
  ~TreeRemover() {
    // The error_code overload keeps the destructor from throwing on a failed removal, which would
    // end the process during stack unwinding.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Downloads, checks and unpacks one archive, then puts the whole tree in place of install_dir.
void install_archive(const std::string& url, const std::string& archive_name, const std::string& install_dir,
                     const std::string& expected_sha256) {
  // Staging sits beside the install folder so that the renames below stay within one parent
  // directory. For "llama-b100-cpu" it is named like ".llama-b100-cpu.3f2a.partial".
  const fs::path staging =
      fs::path(install_dir).parent_path() / ("." + fs::path(install_dir).filename().string() + "." + random_suffix() + ".partial");
  // Declared before the folder is created, so each way out from here on removes the archive and
  // whatever else is left in staging.
  TreeRemover cleanup{staging.string()};
  fs::create_directories(staging);
  DownloadRequest request;
  request.url = url;
  request.destination = (staging / archive_name).string();
  request.timeout_sec = 600;
  request.expected_sha256 = expected_sha256;
  request.headers.emplace_back("User-Agent", "tolvane-anpr");
  try {
    download_to_file(request);
  } catch (const Error& error) {
    // The mismatch is recognised by the start of download_to_file's message, so the two texts have
    // to change together. Other errors pass on unchanged.
    if (std::string(error.what()).rfind("SHA-256 mismatch", 0) == 0) {
      throw RuntimeError("SHA-256 of " + archive_name + " does not match the published digest; refusing to install it");
    }
    throw;
  }
  // Unpacking into a subfolder keeps the downloaded archive out of the tree that becomes the
  // installation.
  const fs::path tree = staging / "tree";
  fs::create_directories(tree);
  extract_archive(request.destination, tree.string());
  std::error_code error;
  // A directory cannot be renamed onto a non-empty one, so an earlier installation is first moved
  // into staging, where the cleanup deletes it.
  if (fs::exists(install_dir, error)) {
    fs::rename(install_dir, staging / "previous");
  }
  fs::rename(tree, install_dir);
}

}  // namespace

bool is_safe_path_word(const std::string& word) {
  if (word.empty() || word == "." || word == "..") return false;
  // Slashes fail this test, so an accepted word stays a single path component. The unsigned char
  // parameter matters because isalnum is undefined for negative values.
  return std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
}

// The sources are tried in order and the first usable one wins. An override is returned without
// checking that it exists, while a configured or marked path that is missing falls through to the
// next source.
std::string find_server_bin(const std::optional<std::string>& override_path) {
  if (override_path && !override_path->empty()) return *override_path;
  if (const char* configured = std::getenv("TOLVANE_LLAMA_SERVER"); configured && *configured) {
    if (entry_exists(configured)) return configured;
  }
  try {
    const std::string marker = local_settings().bin_marker;
    std::error_code error;
    if (fs::is_regular_file(marker, error)) {
      std::ifstream in(marker, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string path = text.str();
      // Surrounding white space is trimmed, so a marker ending in a newline still works:
      // "/opt/x\n" gives "/opt/x". A marker of blanks alone counts as empty.
      const auto first = path.find_first_not_of(" \t\r\n\v\f");
      const auto last = path.find_last_not_of(" \t\r\n\v\f");
      path = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
      if (!path.empty() && entry_exists(path)) return path;
    }
  } catch (...) {
    // An unreadable marker counts as no marker.
  }
  if (auto found = which(kBareName)) return *found;
  return kBareName;
}

bool server_bin_runs(const std::string& path, double timeout_sec) {
  try {
    // A program that did not start or ran out of time fails whatever it printed. A non-zero exit
    // is still accepted when the output mentions a version.
    const ProbeRun run = run_probe({path, "--version"}, timeout_sec);
    if (!run.started || run.timed_out) return false;
    if (run.return_code == 0) return true;
    return ascii_lower(run.output).find("version") != std::string::npos;
  } catch (...) {
    return false;
  }
}

// Converts uname's spelling to the one used in archive names: "Linux" and "x86_64" give "linux"
// and "x64". Other machine names pass through in lower case.
std::pair<std::string, std::string> os_arch() {
  utsname names{};
  uname(&names);
  const std::string system = ascii_lower(names.sysname);
  const std::string machine = ascii_lower(names.machine);
  std::string arch = machine;
  if (machine == "x86_64" || machine == "amd64") arch = "x64";
  if (machine == "arm64" || machine == "aarch64") arch = "arm64";
  return {system, arch};
}

// Looks for the nvidia-smi program only; no device is queried.
bool gpu_present() { return which("nvidia-smi").has_value(); }

// Builds names without asking whether the release has them: "b100", "linux", "x64", "vulkan" give
// "llama-b100-bin-ubuntu-vulkan-x64.tar.gz". Without a name the note is the reason; with one it is
// advice for the user. Unknown variants get the plain build on Linux and the CPU build on Windows,
// and macOS ignores the variant.
std::pair<std::optional<std::string>, std::string> llama_asset(const std::string& tag, const std::string& os_name,
                                                               const std::string& arch, const std::string& variant) {
  const std::string prefix = "llama-" + tag;
  if (os_name == "linux") {
    if (variant == "cuda") {
      return {std::nullopt, "no prebuilt CUDA build for Linux \xe2\x80\x94 build llama.cpp from source for CUDA speed"};
    }
    if (variant == "vulkan") return {prefix + "-bin-ubuntu-vulkan-" + arch + ".tar.gz", ""};
    return {prefix + "-bin-ubuntu-" + arch + ".tar.gz", ""};
  }
  if (os_name == "darwin") return {prefix + "-bin-macos-" + arch + ".tar.gz", ""};
  if (os_name == "windows") {
    if (variant == "cuda") {
      return {prefix + "-bin-win-cuda-13.3-" + arch + ".zip", "may also need cudart-llama-bin-win-cuda-*.zip on PATH"};
    }
    return {prefix + "-bin-win-cpu-" + arch + ".zip", ""};
  }
  return {std::nullopt, "unsupported platform " + os_name + "/" + arch};
}

std::optional<std::string> find_in_tree(const std::string& root, const std::string& name) {
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return std::nullopt;
  std::vector<fs::path> files;
  std::vector<fs::path> directories;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    // Links to directories are not descended into, so a link pointing back up the tree cannot
    // cause endless recursion.
    const bool is_directory = it->is_directory(kind_error) && !it->is_symlink(kind_error);
    (is_directory ? directories : files).push_back(it->path());
  }
  const auto has_file = [&](const std::string& wanted) {
    return std::any_of(files.begin(), files.end(), [&](const fs::path& p) { return p.filename() == wanted; });
  };
  // Files at this level win over those in subfolders, and the exact name wins over the ".exe" one.
  // A subfolder that cannot be read just yields nothing.
  if (has_file(name)) return (fs::path(root) / name).string();
  if (has_file(name + ".exe")) return (fs::path(root) / (name + ".exe")).string();
  for (const auto& directory : directories) {
    if (auto found = find_in_tree(directory.string(), name)) return found;
  }
  return std::nullopt;
}

ReleaseInfo resolve_latest_llama_release() { return fetch_release(local_settings().llama_api_latest); }

ReleaseInfo llama_release_by_tag(const std::string& tag) {
  // Derives the address by swapping the ending: ".../releases/latest" becomes
  // ".../releases/tags/b100". An address without "/latest" gets "/tags/..." appended as it stands.
  std::string url = local_settings().llama_api_latest;
  const std::string latest = "/latest";
  if (url.size() >= latest.size() && url.compare(url.size() - latest.size(), latest.size(), latest) == 0) {
    url.resize(url.size() - latest.size());
  }
  return fetch_release(url + "/tags/" + http::quote(tag));
}

Json download_server_bin(const std::string& variant, const std::optional<std::string>& tag, bool force) {
  const auto [os_name, arch] = os_arch();
  if (!force) {
    const std::string existing = find_server_bin();
    // The bare name means nothing was found, and testing it for existence would look in the
    // current directory. A found program must also run before it is reused.
    if (!existing.empty() && existing != kBareName && entry_exists(existing) && server_bin_runs(existing)) {
      Json record = Json::object();
      record["path"] = existing;
      record["variant"] = "existing";
      record["tag"] = nullptr;
      record["note"] = "already available";
      return record;
    }
  }
  // The variant becomes part of a folder name, so it is checked before use.
  if (!is_safe_path_word(variant)) throw ValueError("invalid llama-server variant: '" + variant + "'");
  std::string chosen = variant;
  if (variant == "auto") {
    // Linux gets Vulkan rather than CUDA on a GPU machine because llama_asset has no CUDA archive
    // for it.
    if (os_name == "linux") {
      chosen = gpu_present() ? "vulkan" : "cpu";
    } else if (os_name == "windows") {
      chosen = gpu_present() ? "cuda" : "cpu";
    } else {
      chosen = "metal";
    }
  }
  std::vector<std::string> attempts = {chosen};
  // The CPU fallback also applies when the caller asked for the GPU variant by name. An explicit
  // "cuda" on Linux has no fallback and ends in the error below.
  if ((os_name == "linux" && chosen == "vulkan") || (os_name == "windows" && chosen == "cuda")) {
    attempts.emplace_back("cpu");
  }

  // Fetched up front only when no tag was given. With a tag, the release is requested just before
  // an installation, so a version already in place needs no release request.
  std::optional<ReleaseInfo> release;
  std::string release_tag = tag.value_or("");
  if (release_tag.empty()) {
    release = resolve_latest_llama_release();
    release_tag = release->tag;
  }
  // A tag taken from the release reply is checked as well as the caller's, since both end up in a
  // path and a URL.
  if (!is_safe_path_word(release_tag)) throw ValueError("invalid llama.cpp release tag: '" + release_tag + "'");

  const LocalSettings& settings = local_settings();
  fs::create_directories(settings.bin_dir);
  std::vector<std::string> errors;
  for (const std::string& candidate : attempts) {
    const auto [archive_name, note] = llama_asset(release_tag, os_name, arch, candidate);
    if (!archive_name) {
      errors.push_back(candidate + ": " + note);
      continue;
    }
    const std::string install_dir = (fs::path(settings.bin_dir) / ("llama-" + release_tag + "-" + candidate)).string();
    try {
      std::error_code error;
      // Each tag and variant has its own folder. An existing one is reused without a download or
      // digest check unless force is set.
      if (force || !fs::is_directory(install_dir, error)) {
        std::string expected;
        if (!release) release = llama_release_by_tag(release_tag);
        // Digests are looked up by exact archive name. A missing one fails this attempt before
        // anything is downloaded, and the next variant is tried.
        const auto published = release->asset_digests.find(*archive_name);
        if (published != release->asset_digests.end()) expected = published->get<std::string>();
        if (expected.empty()) {
          throw RuntimeError("no SHA-256 digest is known or published for " + *archive_name +
                             "; refusing to install an unchecked program");
        }
        install_archive(settings.llama_download_base + "/" + release_tag + "/" + *archive_name, *archive_name,
                        install_dir, expected);
      }
      const auto program = find_in_tree(install_dir, kBareName);
      if (!program) {
        errors.push_back(candidate + ": llama-server not in archive");
        continue;
      }
      if (os_name != "windows") {
        // A failure to set the mode is not reported here; the test run that follows decides
        // whether the program is usable.
        fs::permissions(*program, fs::perms(0755), fs::perm_options::replace, error);
      }
      if (!server_bin_runs(*program)) {
        errors.push_back(candidate + ": binary failed to run (missing runtime libs?)");
        continue;
      }
      // Written only after the program has run, so a failed attempt does not change what
      // find_server_bin reads.
      write_file_atomic(settings.bin_marker, *program, 0644);
      Json record = Json::object();
      record["path"] = *program;
      record["variant"] = candidate;
      record["tag"] = release_tag;
      record["note"] = note;
      return record;
    } catch (const KeyboardInterrupt&) {
      // Caught ahead of the general handler, so an interrupt ends the whole call instead of
      // counting as a failed variant.
      throw;
    } catch (const std::exception& failure) {
      errors.push_back(candidate + ": " + failure.what());
    }
  }
  // Joins the reasons in order of attempt, as in "vulkan: ...; cpu: ...", so the first failure is
  // not hidden by the fallback's.
  std::string details;
  for (const auto& entry : errors) details += (details.empty() ? "" : "; ") + entry;
  throw RuntimeError("could not obtain llama-server (" + os_name + "/" + arch +
                     "); build from source and set TOLVANE_LLAMA_SERVER. Details: " + details);
}

}  // namespace tolvane::mmc
