/*
 * Measures a folder, deletes it and reports the result as a JSON record, once for the programs and
 * once for the models. Filesystem errors are passed over, so one stubborn entry does not stop the
 * rest.
 */
#include "mmc/removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "mmc/local_settings.hpp"

namespace tolvane::mmc {
namespace {

namespace fs = std::filesystem;

// Like shutil.rmtree(ignore_errors=True): keeps going where one entry cannot be deleted.
void remove_tree(const fs::path& directory) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    // is_directory follows links, so the second test keeps a link to a folder from being descended
    // into; the link itself is unlinked and its target stays.
    if (it->is_directory(kind_error) && !it->is_symlink(kind_error)) {
      remove_tree(it->path());
    } else {
      ::unlink(it->path().c_str());
    }
  }
  ::rmdir(directory.c_str());
}

Json removal_record(const std::string& target) {
  // Measured before rm_path runs, while the files still exist. A missing folder gives 0 bytes and
  // an empty "removed" list.
  const std::uint64_t size = dir_size(target);
  Json record = Json::object();
  record["removed"] = rm_path(target) ? Json::array({target}) : Json::array();
  record["freed_bytes"] = size;
  record["dir"] = target;
  return record;
}

}  // namespace

std::uint64_t dir_size(const std::string& root) {
  std::uint64_t total = 0;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  if (error) return 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    const bool is_link = it->is_symlink(kind_error);
    const bool is_directory = it->is_directory(kind_error);
    if (is_directory) {
      if (is_link) it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    // stat follows links, so a dangling link fails here and adds nothing.
    if (::stat(it->path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

bool rm_path(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a dangling link can still be deleted and a link to a folder
  // takes the unlink branch.
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode) || S_ISREG(info.st_mode)) return ::unlink(path.c_str()) == 0;
  if (S_ISDIR(info.st_mode)) {
    remove_tree(path);
    return true;
  }
  return false;
}

Json remove_server_bin() { return removal_record(local_settings().bin_dir); }

Json remove_models() { return removal_record(local_settings().model_dir); }

}  // namespace tolvane::mmc
