#pragma once
// SHA-256 digests as lower-case hexadecimal text: streamed, of a text, and of a whole file.
#include <memory>
#include <string>
#include <string_view>

namespace tolvane {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view piece);
  // The digest of everything fed so far; the hasher is spent afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view data);

// The file read in 1 MiB pieces. OSError ("[Errno N] ...: '<path>'") when it cannot be opened or read.
std::string sha256_file_hex(const std::string& path);

// Lower-case hexadecimal text of bytes.
std::string hex_encode(std::string_view bytes);

}  // namespace tolvane
