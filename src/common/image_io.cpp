#include "common/image_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "common/image_codecs.hpp"
#include "common/pyform.hpp"

namespace tolvane {

namespace {

// Pillow refuses (DecompressionBombError) above twice its MAX_IMAGE_PIXELS of 89478485.
constexpr std::uint64_t kDefaultMaxPixels = 2ull * 89478485ull;
std::atomic<std::uint64_t> g_max_pixels{kDefaultMaxPixels};

constexpr const char* kNotAnImage = "cannot identify image file";

enum class Format { Png, Jpeg, Bmp, Webp, Tiff, Pnm, Gif };

struct Header {
  Format format;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool truncated = false;  // known to end before the image data does
  bool animated = false;   // frames of an animation (WebP)
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  bool has(std::size_t offset, std::size_t count) const { return offset <= bytes_.size() && count <= bytes_.size() - offset; }
  std::uint32_t u8(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
  std::uint32_t be16(std::size_t at) const { return (u8(at) << 8) | u8(at + 1); }
  std::uint32_t le16(std::size_t at) const { return u8(at) | (u8(at + 1) << 8); }
  std::uint32_t be32(std::size_t at) const { return (be16(at) << 16) | be16(at + 2); }
  std::uint32_t le32(std::size_t at) const { return le16(at) | (le16(at + 2) << 16); }
  std::uint32_t le24(std::size_t at) const { return u8(at) | (u8(at + 1) << 8) | (u8(at + 2) << 16); }
  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
};

std::optional<Header> png_header(const ByteReader& r) {
  if (!r.has(0, 24) || r.bytes().substr(0, 8) != "\x89PNG\r\n\x1a\n" || r.bytes().substr(12, 4) != "IHDR")
    return std::nullopt;
  return Header{Format::Png, r.be32(16), r.be32(20)};
}

std::optional<Header> jpeg_header(const ByteReader& r) {
  if (!r.has(0, 3) || r.u8(0) != 0xFF || r.u8(1) != 0xD8 || r.u8(2) != 0xFF) return std::nullopt;
  std::optional<Header> header;
  std::size_t pos = 2;
  while (r.has(pos, 4)) {
    if (r.u8(pos) != 0xFF) {  // stray bytes between segments are skipped, as JPEG readers do
      ++pos;
      continue;
    }
    const std::uint32_t marker = r.u8(pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    const std::uint32_t length = r.be16(pos + 2);
    const bool is_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (is_frame && r.has(pos + 4, 5)) header = Header{Format::Jpeg, r.be16(pos + 7), r.be16(pos + 5)};
    if (marker == 0xDA) {
      // Entropy-coded data never holds FF D9 (an FF there is followed by 00 or a restart marker),
      // so a scan without it was cut short; Pillow refuses such files as truncated.
      if (header && r.bytes().find("\xFF\xD9", pos + 2) == std::string_view::npos) header->truncated = true;
      return header;
    }
    pos += 2 + length;
  }
  if (header) header->truncated = true;
  return header;
}

std::optional<Header> bmp_header(const ByteReader& r) {
  if (!r.has(0, 26) || r.bytes().substr(0, 2) != "BM") return std::nullopt;
  const std::uint32_t dib_size = r.le32(14);
  if (dib_size == 12) return Header{Format::Bmp, r.le16(18), r.le16(20)};
  const auto width = static_cast<std::int32_t>(r.le32(18));
  const auto height = static_cast<std::int32_t>(r.le32(22));
  return Header{Format::Bmp, static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(width))),
                static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)))};
}

std::optional<Header> webp_header(const ByteReader& r) {
  if (!r.has(0, 30) || r.bytes().substr(0, 4) != "RIFF" || r.bytes().substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view chunk = r.bytes().substr(12, 4);
  if (chunk == "VP8 ") return Header{Format::Webp, r.le16(26) & 0x3FFF, r.le16(28) & 0x3FFF};
  if (chunk == "VP8L") {
    const std::uint32_t bits = r.le32(21);
    return Header{Format::Webp, (bits & 0x3FFF) + 1ull, ((bits >> 14) & 0x3FFF) + 1ull};
  }
  if (chunk == "VP8X") {
    Header header{Format::Webp, r.le24(24) + 1ull, r.le24(27) + 1ull};
    header.animated = (static_cast<unsigned char>(r.bytes()[20]) & 0x02) != 0;
    return header;
  }
  return std::nullopt;
}

std::optional<Header> tiff_header(const ByteReader& r) {
  if (!r.has(0, 8)) return std::nullopt;
  const std::string_view magic = r.bytes().substr(0, 4);
  const bool little = magic == std::string_view("II*\0", 4);
  if (!little && magic != std::string_view("MM\0*", 4)) return std::nullopt;
  const auto u16 = [&](std::size_t at) { return little ? r.le16(at) : r.be16(at); };
  const auto u32 = [&](std::size_t at) { return little ? r.le32(at) : r.be32(at); };
  const std::size_t ifd = u32(4);
  if (!r.has(ifd, 2)) return std::nullopt;
  const std::uint32_t entries = u16(ifd);
  Header header{Format::Tiff};
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
    if (!r.has(entry, 12)) return std::nullopt;
    const std::uint32_t tag = u16(entry);
    const std::uint32_t type = u16(entry + 2);
    const std::uint64_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
    // a size tag given twice counts at its larger value, whichever one the decoder keeps
    if (tag == 256) header.width = std::max(header.width, value);
    if (tag == 257) header.height = std::max(header.height, value);
  }
  if (header.width == 0 || header.height == 0) return std::nullopt;
  return header;
}

std::optional<Header> pnm_header(const ByteReader& r) {
  if (!r.has(0, 2) || r.u8(0) != 'P' || r.u8(1) < '1' || r.u8(1) > '6') return std::nullopt;
  const std::string_view bytes = r.bytes();
  std::size_t pos = 2;
  std::uint64_t values[2] = {0, 0};
  for (std::uint64_t& value : values) {
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n' && bytes[pos] != '\r') ++pos;
      } else if (bytes[pos] == ' ' || (bytes[pos] >= '\t' && bytes[pos] <= '\r')) {
        ++pos;
      } else {
        break;
      }
    }
    const std::size_t start = pos;
    while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9' && pos - start < 12)
      value = value * 10 + static_cast<std::uint64_t>(bytes[pos++] - '0');
    if (pos == start) return std::nullopt;
  }
  return Header{Format::Pnm, values[0], values[1]};
}

std::optional<Header> gif_header(const ByteReader& r) {
  if (!r.has(0, 10) || (r.bytes().substr(0, 6) != "GIF87a" && r.bytes().substr(0, 6) != "GIF89a")) return std::nullopt;
  return Header{Format::Gif, r.le16(6), r.le16(8)};
}

Header identify(std::string_view bytes, const std::string& error_text) {
  const ByteReader reader(bytes);
  for (auto probe : {png_header, jpeg_header, bmp_header, webp_header, tiff_header, pnm_header, gif_header}) {
    if (auto header = probe(reader)) {
      if (header->width == 0 || header->height == 0) break;
      return *header;
    }
  }
  throw ValueError(error_text);
}

// Pillow's convert("RGB") from what OpenCV decoded: 16-bit grey clips to 255 (Pillow reads it as a
// 32-bit integer image), 16-bit colour keeps the high byte (Pillow's "RGB;16B" raw mode); OpenCV
// would scale both with rounding.
cv::Mat to_bgr8(const cv::Mat& decoded) {
  cv::Mat eight;
  if (decoded.depth() == CV_8U) {
    eight = decoded;
  } else if (decoded.depth() == CV_16U) {
    if (decoded.channels() == 1) {
      cv::Mat clipped;
      cv::min(decoded, 255, clipped);
      clipped.convertTo(eight, CV_8U);
    } else {
      eight.create(decoded.size(), CV_MAKETYPE(CV_8U, decoded.channels()));
      for (int y = 0; y < decoded.rows; ++y) {
        const auto* in = decoded.ptr<std::uint16_t>(y);
        auto* out = eight.ptr<std::uint8_t>(y);
        for (int i = 0; i < decoded.cols * decoded.channels(); ++i) out[i] = static_cast<std::uint8_t>(in[i] >> 8);
      }
    }
  } else {
    decoded.convertTo(eight, CV_8U);  // saturating, as Pillow clips float images
  }
  cv::Mat bgr;
  switch (eight.channels()) {
    case 1: cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR); break;
    case 3: bgr = eight; break;
    case 4: cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR); break;
    default: throw ValueError(kNotAnImage);
  }
  return bgr;
}

cv::Mat decode(std::string_view bytes, const std::string& not_an_image_text) {
  const Header header = identify(bytes, not_an_image_text);
  // The OpenCV build we use has no GIF reader.
  if (header.format == Format::Gif) throw ValueError(not_an_image_text + " (GIF images are not supported)");
  const std::uint64_t limit = g_max_pixels.load();
  const std::uint64_t pixels = header.width * header.height;
  if (pixels > limit) {
    throw ValueError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " + std::to_string(limit) +
                     " pixels, could be decompression bomb DOS attack.");
  }
  // The image readers stop at a million pixels a side; a thinner image would cost far more to resize
  // than its pixel count says.
  constexpr std::uint64_t kMaxSide = 1000000;
  if (header.width > kMaxSide || header.height > kMaxSide) {
    throw ValueError("Image size (" + std::to_string(header.width) + "x" + std::to_string(header.height) +
                     ") exceeds limit of " + std::to_string(kMaxSide) + " pixels per side");
  }
  if (header.truncated) throw OSError("image file is truncated");
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ValueError("image data too large");
  // A WebP file the image library's WebP reader turns down goes on to the next reader whose mark it
  // carries; the DICOM reader's mark ("DICM" at byte 128) fits in one, and that reader ends the whole
  // process on a malformed file. DICOM is no image kind read here.
  if (header.format == Format::Webp && bytes.size() >= 132 && bytes.substr(128, 4) == "DICM")
    throw ValueError(not_an_image_text);
  std::optional<cv::Mat> decoded;
  if (header.format == Format::Jpeg) decoded = codecs::decode_jpeg(bytes);
  if (header.format == Format::Png) decoded = codecs::decode_png(bytes);
  // OpenCV's WebP reader takes still images only: an animation gives its first frame.
  if (header.animated) decoded = codecs::decode_webp_first_frame(bytes);
  if (!decoded) decoded = codecs::opencv_decode(bytes);
  if (decoded->empty()) throw OSError("image file is truncated or broken");
  return to_bgr8(*decoded);
}

[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path) {
  const std::string text = os_error_text(err, path.string());
  if (err == ENOENT) throw FileNotFoundError(text);
  if (err == EACCES || err == EPERM) throw PermissionError(text);
  throw OSError(text);
}

}  // namespace

std::uint64_t max_image_pixels() { return g_max_pixels.load(); }
void set_max_image_pixels(std::uint64_t pixels) { g_max_pixels.store(pixels); }

cv::Mat decode_image_bgr(std::string_view bytes) { return decode(bytes, kNotAnImage); }

cv::Mat decode_image_rgb(std::string_view bytes) {
  cv::Mat rgb;
  cv::cvtColor(decode_image_bgr(bytes), rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

cv::Mat read_image_bgr(const std::filesystem::path& path) {
  const std::string not_an_image = std::string(kNotAnImage) + " " + py_repr(path.string());
  // A device (/dev/zero, a terminal) holds no image and may never end: it is not read to its end.
  std::error_code ec;
  const auto kind = std::filesystem::status(path, ec).type();
  if (kind == std::filesystem::file_type::character || kind == std::filesystem::file_type::block)
    throw ValueError(not_an_image);
  return decode(read_file_bytes(path), not_an_image);
}

std::string encode_jpeg_bgr(const cv::Mat& bgr, int quality) {
  if (quality < 0 || quality > 100) throw ValueError("JPEG quality must be between 0 and 100");
  // libjpeg's scale starts at 1; Pillow passes 0 through and libjpeg lifts it the same way. Chroma
  // sampling stays at libjpeg's 4:2:0 default, as Pillow's does.
  return codecs::encode_jpeg(bgr, std::max(quality, 1));
}

std::string encode_png_bgr(const cv::Mat& bgr) { return codecs::encode_png(bgr); }

std::optional<std::string> encode_image_bgr(const cv::Mat& bgr, const std::string& extension) {
  if (!codecs::opencv_can_encode(extension)) return std::nullopt;
  return codecs::opencv_encode(extension, bgr, {});
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_os_error(errno ? errno : ENOENT, path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw_os_error(EIO, path);
  return data;
}

}  // namespace tolvane
