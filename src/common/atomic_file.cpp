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

void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  const auto temp = unique_temp_path(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError(os_error_text(errno, temp.string()));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw OSError(os_error_text(err, path.string()));
  };
  if (int err = write_all(fd, data)) fail(err);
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
