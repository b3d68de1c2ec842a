// The image formats other than JPEG and PNG, through OpenCV's image codecs, in a module of their own
// (libtolvane_anpr_codecs.so) that the library loads the first time it meets one: see
// common/image_codecs.hpp. Plain C names, no exception crosses the boundary.
#include <cstddef>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#define TOLVANE_CODECS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

thread_local bool decoding = false;

// Standard error as seen by OpenCV's image reader, which reports a file it cannot read there itself
// ("imdecode_(''): can't read header: ..."). What a thread writes while it decodes is dropped: the
// caller says in its own words that the image could not be read, next to the image's name. Other
// threads' writes pass through unchanged.
class QuietWhileDecoding : public std::streambuf {
 public:
  explicit QuietWhileDecoding(std::streambuf* next) : next_(next) {}

 protected:
  int overflow(int c) override {
    if (decoding || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return next_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    return decoding ? count : next_->sputn(text, count);
  }
  int sync() override { return next_->pubsync(); }

 private:
  std::streambuf* next_;
};

class Decoding {
 public:
  Decoding() {
    static QuietWhileDecoding* filter = [] {
      auto* installed = new QuietWhileDecoding(std::cerr.rdbuf());  // immortal, as std::cerr
      std::cerr.rdbuf(installed);
      return installed;
    }();
    (void)filter;
    decoding = true;
  }
  ~Decoding() { decoding = false; }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;
};

}  // namespace

// 0 and the image as cv::imdecode gives it (any depth, any colour, EXIF orientation ignored), or 1
// with `out` empty when OpenCV cannot decode the data.
TOLVANE_CODECS_EXPORT int tolvane_codecs_decode(const unsigned char* data, std::size_t size, cv::Mat* out) {
  const Decoding quiet;
  try {
    const cv::Mat buffer(1, static_cast<int>(size), CV_8U, const_cast<unsigned char*>(data));
    *out = cv::imdecode(buffer, cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (...) {
    out->release();
  }
  return out->empty() ? 1 : 0;
}

// 1 when OpenCV has a writer for files with this extension (".bmp", ".tiff", ...).
TOLVANE_CODECS_EXPORT int tolvane_codecs_can_encode(const char* extension) {
  try {
    return cv::haveImageWriter(std::string("x") + extension) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// 0 and the file's bytes in `out`, or 1 with OpenCV's message, if any, in `error`.
TOLVANE_CODECS_EXPORT int tolvane_codecs_encode(const char* extension, const cv::Mat* image, const int* params,
                                                std::size_t count, std::vector<unsigned char>* out,
                                                std::string* error) {
  try {
    return cv::imencode(extension, *image, *out, std::vector<int>(params, params + count)) ? 0 : 1;
  } catch (const cv::Exception& failure) {
    *error = failure.err;  // the reason alone, without the library's source file and line
  } catch (...) {
  }
  return 1;
}
