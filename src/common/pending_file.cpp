/*
 * Data goes to a file under its own name, which replaces the target by rename only after fsync and
 * close succeed. Until then the target keeps its old content. The descriptor and the created flag
 * tell the destructor what to close and unlink.
 */
#include "common/pending_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"

namespace tolvane {

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (created_) ::unlink(path_.c_str());
}

void PendingFile::fail(int err) {
  error_ = err;
  throw OSError(os_error_text(err, path_.string()));
}

void PendingFile::open() {
  if (fd_ >= 0) return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail(errno);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
  if (fd_ < 0) fail(errno);
  created_ = true;
}

void PendingFile::write(std::string_view data) {
  open();
  if (int err = write_all(fd_, data)) fail(err);
}

void PendingFile::commit(const std::filesystem::path& target) {
  open();
  const int fd = fd_;
  // Given up before closing, so the destructor cannot close the same number twice.
  fd_ = -1;
  auto fail_for_target = [&](int err) {
    error_ = err;
    throw OSError(os_error_text(err, target.string()));
  };
  if (::fsync(fd) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    fail_for_target(err);
  }
  if (::close(fd) != 0) fail_for_target(errno);
  if (::rename(path_.c_str(), target.c_str()) != 0) fail_for_target(errno);
  created_ = false;
}

}  // namespace tolvane
