/*
 * Feeds bytes to an OpenSSL digest context and returns the finished hash as hexadecimal text. The
 * text and file helpers each build a hasher, update it and finish it once, so the same steps
 * produce every digest here.
 */
#include "common/sha256.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <openssl/evp.h>

#include "common/errors.hpp"

namespace tolvane {

// Owns the OpenSSL context, so it is freed even when the constructor throws after allocating it.
struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->digest || EVP_DigestInit_ex(context_->digest.get(), EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 unavailable");
  }
}

// Defined here because unique_ptr can only destroy Context where the type is complete.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) { EVP_DigestUpdate(context_->digest.get(), piece.data(), piece.size()); }

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->digest.get(), digest, &length);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_hex(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.hex_digest();
}

std::string sha256_file_hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(os_error_text(errno, path));
  // Closes the descriptor on every way out, including the throw inside the read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 hasher;
  std::vector<char> piece(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      throw OSError(os_error_text(errno, path));
    }
    if (got == 0) break;
    hasher.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
  }
  return hasher.hex_digest();
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The unsigned type keeps byte >> 4 within 0..15; a negative char would index before the table.
  // 0xAF gives "af".
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace tolvane
