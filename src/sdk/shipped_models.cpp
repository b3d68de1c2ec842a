/*
 * Restores reader models into the cache from copies installed with the package. shipped_entry_for
 * chooses the manifest entry to trust for a name, and restore_shipped_model then searches the
 * model folders for a file matching an entry and copies it. The folder list can be overridden for
 * the whole process under a mutex.
 */
#include "sdk/shipped_models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "build_config.hpp"
#include "common/errors.hpp"
#include "common/install_paths.hpp"
#include "common/pending_file.hpp"
#include "sdk/model_cache.hpp"
#include "sdk/model_manifest.hpp"

namespace tolvane::sdk {

namespace fs = std::filesystem;

namespace {

std::mutex& folders_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by folders_mutex(). nullopt means the default folders are looked up; an empty list means
// there are none.
std::optional<std::vector<fs::path>>& folders_override() {
  static std::optional<std::vector<fs::path>> folders;
  return folders;
}

bool matches_quietly(const fs::path& path, const Json& entry) {
  try {
    return v17_model_matches(path.string(), entry);
  } catch (const std::exception&) {
    return false;  // an unreadable shipped copy is no copy
  }
}

std::optional<std::int64_t> generation_of(const Json& entry) {
  if (entry.is_object() && entry.contains("gen") && entry["gen"].is_number_integer()) {
    return entry["gen"].get<std::int64_t>();
  }
  return std::nullopt;
}

// Copies `source` into the cache under `name` when the copy is whole for `entry`.
bool copy_into_cache(const fs::path& source, const std::string& name, const Json& entry) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Closes the descriptor on each way out, including exceptions from the cache writes.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const fs::path target = v17_model_path(name);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  // A failure to create the cache folder is thrown, not returned as false, since trying another
  // source folder would not help.
  if (error) throw OSError(os_error_text(error.value(), target.parent_path().string()));
  // The process id keeps two processes restoring the same model from sharing a temporary name.
  PendingFile temp(target.string() + ".part" + std::to_string(::getpid()));
  StreamedBody copy(temp);
  std::string piece(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      // A signal interrupted the read before it delivered data, so it is simply repeated.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    copy.append(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  // What was copied is checked, not what was checked before: the source may change in between.
  if (!entry.contains("size") || !entry["size"].is_number_integer() || entry["size"].get<std::int64_t>() != copy.size()) {
    return false;
  }
  if (!entry.contains("sha256") || !entry["sha256"].is_string() ||
      !constant_time_equal(copy.hex_digest(), entry["sha256"].get<std::string>())) {
    return false;
  }
  temp.commit(target);
  return true;
}

}  // namespace

std::vector<fs::path> shipped_model_folders() {
  {
    // The lock covers just the copy of the override and is released before the file system is
    // searched.
    std::lock_guard lock(folders_mutex());
    if (folders_override()) return *folders_override();
  }
  std::vector<fs::path> candidates;
  for (const fs::path& data : installed_data_folders()) candidates.push_back(data / "models");
  candidates.push_back(fs::path(build::source_dir) / "models");
  return existing_folders(candidates);
}

void set_shipped_model_folders(std::optional<std::vector<fs::path>> folders) {
  std::lock_guard lock(folders_mutex());
  folders_override() = std::move(folders);
}

std::optional<Json> shipped_entry_for(const std::string& name, const std::optional<Json>& kept) {
  const Json& shipped = shipped_manifest();
  if (!shipped.contains(name) || !shipped[name].is_object()) return std::nullopt;
  const Json& entry = shipped[name];
  // A differing kept entry wins only if its generation is known and higher: kept 5 against shipped
  // 4, or against none, gives nullopt. Equal generations, or a kept entry without one, give the
  // shipped entry.
  if (kept && *kept != entry) {
    const auto kept_generation = generation_of(*kept);
    const auto shipped_generation = generation_of(entry);
    if (kept_generation && (!shipped_generation || *shipped_generation < *kept_generation)) return std::nullopt;
  }
  return entry;
}

bool restore_shipped_model(const std::string& name, const Json& entry) {
  for (const fs::path& folder : shipped_model_folders()) {
    const fs::path source = folder / name;
    // The first check skips unsuitable files before anything is written to the cache. If the copy
    // then fails its own check, the search moves on to the next folder.
    if (matches_quietly(source, entry) && copy_into_cache(source, name, entry)) return true;
  }
  return false;
}

}  // namespace tolvane::sdk
