#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "common/errors.hpp"

namespace tolvane {

std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // At most the first 100 bytes of the target's name, so that any name a folder takes leaves room for
  // the temporary one beside it (255 bytes at most on the usual file systems).
  std::string name = "." + target.filename().string().substr(0, 100) + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1)) + "." + std::to_string(rng() % 1000000) + ".tmp";
  return target.parent_path() / name;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

namespace {

// Replaces the content of the existing regular file open as `fd`: the space is reserved first where
// the file system can, so a full disk is found before the old content is touched.
int rewrite_in_place(int fd, std::string_view data, unsigned mode) {
  if (!data.empty() && ::fallocate(fd, 0, 0, static_cast<off_t>(data.size())) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS)
    return errno;
  std::string_view rest = data;
  off_t offset = 0;
  while (!rest.empty()) {
    const ssize_t written = ::pwrite(fd, rest.data(), rest.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return errno;
  if (::fchmod(fd, mode) != 0 && errno != EPERM) return errno;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

// Writes into the existing file at `path` (one that cannot be swapped for a new one: a file mounted on
// its own, one in a folder this user may not write to, one with other hard links).
void write_in_place(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(os_error_text(errno, path.string()));
  int err = rewrite_in_place(fd, data, mode);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw OSError(os_error_text(err, path.string()));
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  struct stat existing {};
  const bool replaces = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // Another name of the same file would keep the old content if this one were swapped for a new file
  // (a file this user may not write into is still replaced, as any other).
  if (replaces && existing.st_nlink > 1 && ::access(path.c_str(), W_OK) == 0) return write_in_place(path, data, mode);

  const auto temp = unique_temp_path(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (replaces && (err == EACCES || err == EPERM)) return write_in_place(path, data, mode);
    throw OSError(os_error_text(err, temp.string()));
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw OSError(os_error_text(err, path.string()));
  };
  if (int err = write_all(fd, data)) fail(err);
  // The new file belongs to whoever owned the one it replaces (a root-run command saving a service's
  // file leaves it the service's); a user who may not give files away keeps it as their own.
  if (replaces && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
    fail(errno);
  if (::fchmod(fd, mode) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw OSError(os_error_text(err, path.string()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    // A file mounted over its own name cannot be renamed over; it is written into instead.
    if (replaces && err == EBUSY) return write_in_place(path, data, mode);
    throw OSError(os_error_text(err, path.string()));
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace tolvane
