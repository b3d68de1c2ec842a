/*
 * Checks that decoding gives the pixels that Pillow and OpenCV give, that bad or oversized input
 * is refused with Python's error kinds and texts, and that encoded files equal OpenCV's byte for
 * byte. The fixture runs a Python script once for the suite, which fills a temporary folder with
 * sample images and raw dumps of Pillow's RGB pixels. Tests find that folder through dir_ and load
 * samples with slurp(); several broken inputs are made by cutting or patching those bytes. The
 * pixel limit is a global setting, so the test that changes it restores it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "common/image_io.hpp"
#include "pillow_reference.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

class ImageIo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = testing::make_pillow_reference("images"); }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Pillow's convert("RGB") result written by the reference script.
  static cv::Mat pillow_rgb(const std::string& name) {
    const std::string data = slurp(dir_ / (name + ".rgb"));
    std::uint32_t size[2];
    // A dump starts with two 32-bit numbers, width then height, and the packed RGB pixels follow
    // from byte 8. cv::Mat takes rows before columns, hence size[1] first. The matrix only borrows
    // the bytes of data, so it is cloned before that string goes away.
    std::memcpy(size, data.data(), sizeof size);
    return cv::Mat(static_cast<int>(size[1]), static_cast<int>(size[0]), CV_8UC3,
                   const_cast<char*>(data.data() + 8)).clone();
  }

  // Static because the suite hooks are static and gtest builds a new fixture object for each test.
  static inline fs::path dir_;
};

TEST_F(ImageIo, DecodesEveryFormatAsPillowConvertsToRgb) {
  const char* names[] = {"rgb.png", "rgba.png", "grey.png", "grey_alpha.png", "bilevel.png", "palette.png",
                         "palette_transparent.png", "grey16.png", "rgb16.png", "photo.jpg", "grey.jpg",
                         "oriented.jpg", "progressive.jpg", "interlaced.png", "image.bmp", "image.tiff",
                         "image.webp", "lossy.webp", "alpha.webp", "animated.webp", "image.ppm", "junk.jpg"};
  for (const char* name : names) {
    const cv::Mat expected = pillow_rgb(name);
    const cv::Mat rgb = decode_image_rgb(slurp(dir_ / name));
    // Size and type are asserted first because cv::norm throws when its two matrices differ in
    // either.
    ASSERT_EQ(rgb.size(), expected.size()) << name;
    ASSERT_EQ(rgb.type(), CV_8UC3) << name;
    // NORM_INF is the largest difference in any channel of any pixel, so zero means equal pixels,
    // for the lossy formats as well.
    EXPECT_EQ(cv::norm(rgb, expected, cv::NORM_INF), 0) << name;

    const cv::Mat bgr = read_image_bgr(dir_ / name);
    cv::Mat swapped;
    cv::cvtColor(bgr, swapped, cv::COLOR_BGR2RGB);
    EXPECT_EQ(cv::norm(swapped, expected, cv::NORM_INF), 0) << name;
  }
}

// The kind tells two situations apart: ValueError when the bytes are not recognised as a supported
// image, and OSError when they are but the data breaks off. A bare 8-byte PNG signature still
// counts as unrecognised, while the first 60 bytes of a PNG count as broken.
TEST_F(ImageIo, RefusesWhatIsNotADecodableImage) {
  struct Case {
    std::string bytes;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"", ErrorKind::ValueError, "cannot identify image file"},
      {"hello, this is text", ErrorKind::ValueError, "cannot identify image file"},
      {std::string("\x89PNG\r\n\x1a\n", 8), ErrorKind::ValueError, "cannot identify image file"},
      {slurp(dir_ / "image.gif"), ErrorKind::ValueError, "cannot identify image file (GIF images are not supported)"},
      {slurp(dir_ / "truncated.jpg"), ErrorKind::OSError, "image file is truncated"},
      {slurp(dir_ / "junk_truncated.jpg"), ErrorKind::OSError, "image file is truncated"},
      {slurp(dir_ / "rgb.png").substr(0, 60), ErrorKind::OSError, "image file is truncated or broken"},
  };
  for (const auto& c : cases) {
    try {
      decode_image_bgr(c.bytes);
      ADD_FAILURE() << "decoded " << c.message;
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.message;
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(ImageIo, PixelLimitIsCheckedFromTheHeader) {
  const std::uint64_t saved = max_image_pixels();
  EXPECT_EQ(saved, 178956970u);
  // The limit is set one below the photo's 37 * 23 = 851 pixels, so the message must report 851
  // against 850.
  set_max_image_pixels(37 * 23 - 1);
  try {
    decode_image_bgr(slurp(dir_ / "photo.jpg"));
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Image size (851 pixels) exceeds limit of 850 pixels, could be decompression bomb DOS attack.");
  }
  set_max_image_pixels(saved);
  // A header claiming 60000 x 60000 is refused before any pixel memory is taken.
  std::string bomb = slurp(dir_ / "rgb.png");
  // 0xEA60 is 60000, in the big-endian order PNG uses. The product is 3600000000 pixels, far over
  // the restored limit of 178956970.
  const unsigned char big[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60};
  // A PNG has 8 signature bytes, then the length and type of its first chunk at 4 bytes each, so
  // width and height fill bytes 16 to 23. The chunk's checksum is left as it was.
  bomb.replace(16, 8, reinterpret_cast<const char*>(big), 8);
  EXPECT_THROW(decode_image_bgr(bomb), ValueError);
  // A thin strip within the pixel limit but over a million pixels long is refused from its header too.
  const unsigned char strip[8] = {0, 0, 0, 1, 0, 0x12, 0x4F, 0x80};  // 1 x 1200000
  bomb.replace(16, 8, reinterpret_cast<const char*>(strip), 8);
  try {
    decode_image_bgr(bomb);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Image size (1x1200000) exceeds limit of 1000000 pixels per side");
  }
  // A TIFF giving its width twice: 65544 first (what the decoder keeps), then 1.
  std::string tiff("II*\0\x08\0\0\0\x04\0", 10);
  // Appends one 12-byte directory entry in little-endian order: tag, type, a count of 1 and the
  // value. The ten bytes already in tiff are the header, which points to a directory at byte 8,
  // and that directory's entry count of 4, which must match the number of calls below.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    const unsigned char bytes[12] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                                     static_cast<unsigned char>(type), 0, 1, 0, 0, 0,
                                     static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                     static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    tiff.append(reinterpret_cast<const char*>(bytes), 12);
  };
  // Tag 256 is the width, 257 the height and 277 the samples per pixel; type 4 is a 32-bit value
  // and type 3 a 16-bit one. The first width gives 65544 * 14854 = 973590576 pixels, over the
  // limit, whereas the second would give a harmless-looking 14854.
  entry(256, 4, 65544);
  entry(257, 4, 14854);
  entry(256, 3, 1);
  entry(277, 3, 3);
  // Four zero bytes as the offset of the next directory mean that there is none.
  tiff.append(4, '\0');
  try {
    decode_image_bgr(tiff);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("Image size (973590576 pixels)"), std::string::npos) << error.what();
  }
}

TEST_F(ImageIo, AWebpHeaderOverADicomMarkIsNoImage) {
  // a RIFF/WEBP start that the WebP reader turns down, with the DICOM mark at byte 128
  std::string bytes("RIFF\x0dI\0\0WEBPVP8X", 16);
  bytes.resize(128, '\0');
  bytes[72] = 1;
  bytes += "DICM((((((";
  EXPECT_THROW(
      {
        try {
          decode_image_bgr(bytes);
        } catch (const ValueError& error) {
          EXPECT_STREQ(error.what(), "cannot identify image file");
          // Thrown again so that the outer EXPECT_THROW still sees the exception and checks its
          // type once the text has been compared.
          throw;
        }
      },
      ValueError);
}

TEST_F(ImageIo, FileErrorsCarryPythonKinds) {
  try {
    read_image_bgr(dir_ / "missing.png");
    ADD_FAILURE();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "[Errno 2] No such file or directory: '" + (dir_ / "missing.png").string() + "'");
  }
  EXPECT_THROW(read_file_bytes(dir_), OSError);
  const fs::path text = dir_ / "notes.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read back.
  std::ofstream(text) << "not an image";
  try {
    read_image_bgr(text);
    ADD_FAILURE();
  } catch (const ValueError& error) {
    // Reading by path adds the quoted path to the message that decoding from bytes gives without
    // it.
    EXPECT_EQ(std::string(error.what()), "cannot identify image file '" + text.string() + "'");
  }
}

TEST_F(ImageIo, EncodesJpegAndPngThatDecodeBack) {
  const cv::Mat bgr = read_image_bgr(dir_ / "photo.jpg");
  const std::string png = encode_png_bgr(bgr);
  EXPECT_EQ(cv::norm(decode_image_bgr(png), bgr, cv::NORM_INF), 0);

  const std::string low = encode_jpeg_bgr(bgr, 35);
  const std::string high = encode_jpeg_bgr(bgr, 95);
  EXPECT_LT(low.size(), high.size());
  const cv::Mat back = decode_image_bgr(high);
  EXPECT_EQ(back.size(), bgr.size());
  // NORM_L1 adds up the absolute differences; divided by pixels times 3 channels it is the mean
  // error of one channel value, on a scale of 0 to 255.
  EXPECT_LT(cv::norm(back, bgr, cv::NORM_L1) / (bgr.total() * 3), 8.0);  // a noisy image
  // Baseline JPEG with 2x2 luma sampling (4:2:0): SOF0, first component sampling byte 0x22.
  const auto sof = high.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come length (2), precision (1), height (2), width (2) and component
  // count (1), ten bytes in all. Byte 10 is the first component's id and byte 11 its sampling,
  // with the horizontal factor in the high half and the vertical one in the low half.
  EXPECT_EQ(static_cast<unsigned char>(high[sof + 11]), 0x22);

  EXPECT_THROW(encode_jpeg_bgr(bgr, 101), ValueError);
  EXPECT_THROW(encode_jpeg_bgr(cv::Mat(), 80), ValueError);
  EXPECT_THROW(encode_png_bgr(cv::Mat(4, 4, CV_32FC3)), ValueError);
}

// JPEG and PNG are read and written without OpenCV's image codecs, other formats through them: the
// pixels and files must be what OpenCV gives, colour spaces and settings included.
TEST_F(ImageIo, DecodesAndEncodesAsOpenCvDoes) {
  const char* names[] = {"rgb.png", "rgba.png", "grey.png", "grey_alpha.png", "bilevel.png", "palette.png",
                         "palette_transparent.png", "interlaced.png", "photo.jpg", "grey.jpg", "oriented.jpg",
                         "progressive.jpg", "cmyk.jpg", "image.bmp", "image.tiff"};
  for (const char* name : names) {
    const std::string bytes = slurp(dir_ / name);
    // Wraps the string's bytes without copying them, so bytes must outlive buffer.
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
    // OpenCV would otherwise turn oriented.jpg by its EXIF tag; ignoring it means our decoder must
    // return the pixels as stored.
    const cv::Mat expected = cv::imdecode(buffer, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    const cv::Mat bgr = decode_image_bgr(bytes);
    ASSERT_EQ(bgr.size(), expected.size()) << name;
    EXPECT_EQ(cv::norm(bgr, expected, cv::NORM_INF), 0) << name;
  }

  const cv::Mat bgr = read_image_bgr(dir_ / "photo.jpg");
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  const auto opencv = [](const char* extension, const cv::Mat& image, std::vector<int> params) {
    std::vector<unsigned char> out;
    EXPECT_TRUE(cv::imencode(extension, image, out, params));
    return std::string(out.begin(), out.end());
  };
  // A plate crop is a view into its photo: rows that are not one block of memory.
  const cv::Mat crop = bgr(cv::Rect(3, 2, 20, 15));
  for (const cv::Mat& image : {bgr, grey, crop}) {
    EXPECT_EQ(encode_jpeg_bgr(image, 75), opencv(".jpg", image, {cv::IMWRITE_JPEG_QUALITY, 75}));
    EXPECT_EQ(encode_png_bgr(image), opencv(".png", image, {}));
    EXPECT_EQ(encode_image_bgr(image, ".bmp"), opencv(".bmp", image, {}));
  }
  // An extension that has no encoder gives an empty optional, not an exception.
  EXPECT_EQ(encode_image_bgr(bgr, ".xyz"), std::nullopt);
}

}  // namespace
}  // namespace tolvane
