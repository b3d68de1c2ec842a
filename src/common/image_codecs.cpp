/*
 * Converts between encoded image bytes and cv::Mat: JPEG, PNG and the first WebP frame directly
 * through their libraries, other formats through three functions looked up at run time in a
 * separate module. For JPEG and PNG, an outer function owns the library structs, the image and the
 * row table, and an inner one ending in _into holds the setjmp and does the work, so a fatal
 * library error lands back in the inner function and the outer one cleans up. From decode_jpeg and
 * decode_png, nullopt means a variant this code does not handle, and an empty Mat means the data
 * could not be decoded.
 */
#include "common/image_codecs.hpp"

#include <dlfcn.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <png.h>
#include <webp/demux.h>
#include <zlib.h>

#include "common/errors.hpp"

namespace tolvane::codecs {

namespace {

// ---- JPEG --------------------------------------------------------------------------------------
// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to the
// setjmp in the function that started the work. Those functions keep C++ objects with destructors
// out of their own frames. Nothing is printed: a damaged file is read or refused, and the caller
// reports which (a line of the library's own on standard error would land between the caller's lines).

struct JpegErrors {
  // Must stay the first member: libjpeg knows only this part, and jpeg_fail casts its address back
  // to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// The 1 becomes setjmp's second return value, which takes the inner function into its failure
// branch.
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

// NotMine is for a readable file in a colour layout or depth left to another decoder; Failed is
// for a fatal library error.
enum class Outcome { Done, NotMine, Failed };

Outcome jpeg_decode_into(jpeg_decompress_struct& info, JpegErrors& errors, std::string_view bytes, cv::Mat& image) {
  // Armed before the first library call, since creating the decompressor or opening an empty input
  // can already fail.
  if (setjmp(errors.jump)) return Outcome::Failed;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Grey stays one channel and three-component colour comes out as BGR, OpenCV's order. Others,
  // such as four-component CMYK, are declined before any pixel is decoded.
  if (info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE) {
    info.out_color_space = JCS_GRAYSCALE;
  } else if (info.num_components == 3 && (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB)) {
    info.out_color_space = JCS_EXT_BGR;
  } else {
    return Outcome::NotMine;
  }
  jpeg_start_decompress(&info);
  // The output size and component count are valid only after jpeg_start_decompress, so the image
  // cannot be allocated earlier.
  image.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width),
               CV_8UC(info.output_components));
  while (info.output_scanline < info.output_height) {
    // libjpeg writes straight into the Mat's row and advances output_scanline itself, so the row
    // pointer is worked out anew on each pass.
    JSAMPROW row = image.ptr(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return Outcome::Done;
}

bool jpeg_encode_into(jpeg_compress_struct& info, JpegErrors& errors, const cv::Mat& image, int quality,
                      unsigned char** buffer, unsigned long* size) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = static_cast<JDIMENSION>(image.cols);
  info.image_height = static_cast<JDIMENSION>(image.rows);
  info.input_components = image.channels();
  // Has to be set before jpeg_set_defaults, which derives the file's colour space from it.
  info.in_color_space = image.channels() == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  // Comes after the defaults, which would overwrite it with their own quality. libjpeg clamps the
  // value, so 0 acts as 1 and 120 as 100.
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.ptr(static_cast<int>(info.next_scanline)));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

// ---- PNG ---------------------------------------------------------------------------------------
// libpng's jump buffer, with its error and warning lines left unprinted as libjpeg's are.

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// A read cursor over the caller's bytes, which are not copied and must outlive the decode.
// position never exceeds size.
struct PngSource {
  const unsigned char* data;
  std::size_t size;
  std::size_t position;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // Comparing with the remainder avoids overflow in position + count. With size 100 and position
  // 96, a request for 8 bytes exceeds the 4 left and ends the decode, as png_error does not
  // return.
  if (count > source->size - source->position) png_error(png, "PNG input buffer is incomplete");
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
}

void png_append_bytes(png_structp png, png_bytep data, png_size_t count) {
  try {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

void png_flush_nothing(png_structp) {}

// `rows` is filled after the jump point and belongs to the caller, as does `image`.
Outcome png_decode_into(png_structp png, png_infop info, png_infop end, cv::Mat& image, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return Outcome::Failed;
  png_read_info(png, info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, type = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &type, nullptr, nullptr, nullptr);
  // Declined before any transformation is set up, so samples are not cut down to 8 bits here.
  if (depth == 16) return Outcome::NotMine;
  // Palette and low-depth grey expanded to 8 bits, alpha dropped unblended, colour as BGR.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // The palette type has the colour bit set too, so palette images take the three-channel path
  // even if their entries are all grey.
  const bool colour = (type & PNG_COLOR_MASK_COLOR) != 0;
  // Expansion also scales: a 1-bit sample of 1 becomes 255.
  if (!colour && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_alpha(png);
  if (colour) png_set_bgr(png);
  png_set_interlace_handling(png);
  // Puts the transformations above into effect, so they must be requested before it. They make a
  // row exactly 3 * width or width bytes, matching the Mat below; an extra channel would write
  // past each row.
  png_read_update_info(png, info);
  image.create(static_cast<int>(height), static_cast<int>(width), colour ? CV_8UC3 : CV_8UC1);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.ptr(static_cast<int>(y));
  png_read_image(png, rows.data());
  // Reads the chunks after the pixels. An input that breaks off here fails as a whole, although
  // the rows are already filled.
  png_read_end(png, end);
  return Outcome::Done;
}

bool png_encode_into(png_structp png, png_infop info, const cv::Mat& image, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  // These three settings favour speed over file size: one fixed filter, the fastest zlib level and
  // run-length matching only. The pixels are unaffected.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), 8,
               image.channels() == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The header has declared RGB while the rows hold BGR, so libpng swaps the channels as it
  // writes. Grey images are not changed by this.
  png_set_bgr(png);
  rows.resize(static_cast<std::size_t>(image.rows));
  for (int y = 0; y < image.rows; ++y) rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.ptr(y));
  png_write_image(png, rows.data());
  png_write_end(png, info);
  return true;
}

// Called before any library struct exists, so throwing needs no cleanup. The four-channel image
// from decode_webp_first_frame is refused and must be converted first.
void check_encodable(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3))
    throw ValueError("cannot encode: expected a non-empty 8-bit image with 1 or 3 channels");
}

// ---- OpenCV's codecs module ----------------------------------------------------------------------

constexpr const char* kModuleName = "libtolvane_anpr_codecs.so";

using DecodeFn = int (*)(const unsigned char*, std::size_t, cv::Mat*);
using CanEncodeFn = int (*)(const char*);
using EncodeFn = int (*)(const char*, const cv::Mat*, const int*, std::size_t, std::vector<unsigned char>*,
                         std::string*);

// The pointers stay valid for the life of the process because the module's handle is never closed.
struct OpenCvModule {
  DecodeFn decode = nullptr;
  CanEncodeFn can_encode = nullptr;
  EncodeFn encode = nullptr;
};

// The cast is unchecked: Fn has to match the function's real signature, or the later call is
// undefined behaviour.
template <class Fn>
Fn symbol(void* handle, const char* name) {
  void* found = dlsym(handle, name);
  if (found == nullptr) throw OSError(std::string("the image codecs module lacks ") + name);
  return reinterpret_cast<Fn>(found);
}

OpenCvModule load_module() {
  // A program built with the module's code inside it uses that; otherwise the module installed
  // beside the library that holds this code, else wherever the loader finds it.
  void* handle = RTLD_DEFAULT;
  // One symbol stands for all three: if it is already in the process, the others are expected
  // there as well, and a missing one throws below.
  if (dlsym(RTLD_DEFAULT, "tolvane_codecs_decode") == nullptr) {
    Dl_info self{};
    // RTLD_DEFAULT is itself a null pointer on glibc, so null means "not loaded" only inside this
    // branch.
    handle = nullptr;
    // Given the address of a function in this code, dladdr reports the path of the library or
    // program that contains it.
    if (dladdr(reinterpret_cast<void*>(&load_module), &self) != 0 && self.dli_fname != nullptr) {
      const std::filesystem::path beside = std::filesystem::path(self.dli_fname).parent_path() / kModuleName;
      // RTLD_NOW makes an unresolved dependency fail here and not at a later call; RTLD_LOCAL
      // keeps the module's symbols out of the lookups of other libraries.
      handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (handle == nullptr) handle = dlopen(kModuleName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror describes the latest failure, which is the attempt by plain name.
      const char* why = dlerror();
      throw OSError(std::string("cannot load the image codecs module: ") + (why ? why : kModuleName));
    }
  }
  OpenCvModule module;
  module.decode = symbol<DecodeFn>(handle, "tolvane_codecs_decode");
  module.can_encode = symbol<CanEncodeFn>(handle, "tolvane_codecs_can_encode");
  module.encode = symbol<EncodeFn>(handle, "tolvane_codecs_encode");
  return module;
}

// Loading waits until a caller needs the module, so the other codecs work without it. Threads
// arriving together wait for a single load.
const OpenCvModule& opencv_module() {
  static const OpenCvModule module = load_module();  // a failed load is tried again on the next call
  return module;
}

}  // namespace

std::optional<cv::Mat> decode_jpeg(std::string_view bytes) {
  jpeg_decompress_struct info;
  // Zeroed so that jpeg_destroy_decompress finds no memory manager to release if creation failed
  // before making one.
  std::memset(&info, 0, sizeof info);
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.pub);
  // jpeg_std_error fills in every handler, so the replacements have to come after it. The default
  // error_exit would end the process.
  errors.pub.error_exit = jpeg_fail;
  errors.pub.output_message = jpeg_quiet;
  cv::Mat image;
  const Outcome outcome = jpeg_decode_into(info, errors, bytes, image);
  jpeg_destroy_decompress(&info);
  if (outcome == Outcome::NotMine) return std::nullopt;
  if (outcome == Outcome::Failed) return cv::Mat();
  return image;
}

std::optional<cv::Mat> decode_png(std::string_view bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  PngSource source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  png_set_read_fn(png, &source, png_read_bytes);
  cv::Mat image;
  std::vector<png_bytep> rows;
  Outcome outcome = Outcome::Failed;
  try {
    // If either info struct could not be allocated, outcome stays Failed and an empty Mat is
    // returned.
    if (info != nullptr && end != nullptr) outcome = png_decode_into(png, info, end, image, rows);
  } catch (...) {
    // Allocating the image or the row table can throw, and libpng's structs have no destructor to
    // free them.
    png_destroy_read_struct(&png, &info, &end);
    throw;
  }
  png_destroy_read_struct(&png, &info, &end);
  if (outcome == Outcome::NotMine) return std::nullopt;
  if (outcome == Outcome::Failed) return cv::Mat();
  return image;
}

cv::Mat decode_webp_first_frame(std::string_view bytes) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return cv::Mat();
  // Keeps the alpha channel, so the result has four channels, unlike those of the JPEG and PNG
  // decoders.
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  // The animation decoder also reads still files, as a single frame. Each frame is drawn onto the
  // full canvas, so the result has the canvas size even if the frame covers only part of it.
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                       WebPAnimDecoderDelete);
  WebPAnimInfo info;
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
      !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
    return cv::Mat();
  // the canvas belongs to the decoder: copied out before it goes
  return cv::Mat(static_cast<int>(info.canvas_height), static_cast<int>(info.canvas_width), CV_8UC4, canvas).clone();
}

std::string encode_jpeg(const cv::Mat& image, int quality) {
  check_encodable(image);
  jpeg_compress_struct info;
  std::memset(&info, 0, sizeof info);
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_fail;
  errors.pub.output_message = jpeg_quiet;
  // Starting from null and 0 makes jpeg_mem_dest allocate the output with malloc, hence std::free
  // and not delete.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool written = jpeg_encode_into(info, errors, image, quality, &buffer, &size);
  jpeg_destroy_compress(&info);
  std::string out;
  if (written) {
    // Copying into the string can throw, and the raw buffer has no owner to release it.
    try {
      out.assign(reinterpret_cast<const char*>(buffer), size);
    } catch (...) {
      std::free(buffer);
      throw;
    }
  }
  std::free(buffer);
  if (!written) throw OSError("encoder error writing .jpg");
  return out;
}

std::string encode_png(const cv::Mat& image) {
  check_encodable(image);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  std::string out;
  // libpng appends its output to this string piece by piece. After a failure it may hold part of a
  // file, which the throw below discards.
  png_set_write_fn(png, &out, png_append_bytes, png_flush_nothing);
  std::vector<png_bytep> rows;
  bool written = false;
  try {
    if (info != nullptr) written = png_encode_into(png, info, image, rows);
  } catch (...) {
    png_destroy_write_struct(&png, &info);
    throw;
  }
  png_destroy_write_struct(&png, &info);
  if (!written) throw OSError("encoder error writing .png");
  return out;
}

// The image starts empty and stays so if the module writes nothing, so callers have to test for
// that. The Mat crosses the boundary as a C++ object, so module and program need matching OpenCV
// builds.
cv::Mat opencv_decode(std::string_view bytes) {
  cv::Mat image;
  opencv_module().decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &image);
  return image;
}

// Throws OSError when the module cannot be loaded, so false always comes from the module itself.
bool opencv_can_encode(const std::string& extension) { return opencv_module().can_encode(extension.c_str()) != 0; }

std::string opencv_encode(const std::string& extension, const cv::Mat& image, const std::vector<int>& params) {
  std::vector<unsigned char> out;
  std::string error;
  // Here a non-zero result means failure, whereas from can_encode it means yes. With extension
  // ".bmp" and error "disk", the text is "encoder error writing .bmp: disk".
  if (opencv_module().encode(extension.c_str(), &image, params.data(), params.size(), &out, &error) != 0)
    throw OSError("encoder error writing " + extension + (error.empty() ? "" : ": " + error));
  return std::string(out.begin(), out.end());
}

}  // namespace tolvane::codecs
