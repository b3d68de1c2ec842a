#pragma once
// A file being written beside its target: created new, never through a link planted under its name,
// and removed on every way out unless commit() renamed it over the target.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/sha256.hpp"

namespace tolvane {

class PendingFile {
 public:
  // `mode` is applied under the umask, as open(2) does.
  explicit PendingFile(std::filesystem::path path, unsigned mode = 0666) : path_(std::move(path)), mode_(mode) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Creates the file; an entry already under the name (a leftover, a link) is removed first, not
  // followed. OSError on failure.
  void open();
  bool is_open() const { return fd_ >= 0; }
  // Opens first when needed. OSError on failure.
  void write(std::string_view data);
  // Flushes to disk, closes and renames over `target`. OSError on failure (naming `target`).
  void commit(const std::filesystem::path& target);
  const std::filesystem::path& path() const { return path_; }
  // The errno of the last failure, 0 when none.
  int last_error() const { return error_; }

 private:
  [[noreturn]] void fail(int err);
  std::filesystem::path path_;
  unsigned mode_;
  int fd_ = -1;
  bool created_ = false;
  int error_ = 0;
};

// A download's body as it arrives: written to its pending file, hashed and counted. The downloads
// of model files and of the on-device backend's files share it and differ only in their texts.
class StreamedBody {
 public:
  explicit StreamedBody(PendingFile& file) : file_(file) {}
  // OSError when the file cannot be written.
  void append(std::string_view piece) {
    file_.write(piece);
    digest_.update(piece);
    size_ += static_cast<std::int64_t>(piece.size());
  }
  std::int64_t size() const { return size_; }
  // Lower-case hex SHA-256 of everything appended; call once, at the end.
  std::string hex_digest() { return digest_.hex_digest(); }

 private:
  PendingFile& file_;
  Sha256 digest_;
  std::int64_t size_ = 0;
};

}  // namespace tolvane
