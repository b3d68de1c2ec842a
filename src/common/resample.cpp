#include "common/resample.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/errors.hpp"

namespace tolvane {

namespace {

// Pillow keeps weights as fixed-point integers with this many fraction bits and accumulates in 32 bits;
// doing the same gives its results to the last bit.
constexpr int kPrecisionBits = 32 - 8 - 2;
constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);

struct Filter {
  double support;
  double (*weight)(double);
};

double bilinear_weight(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double bicubic_weight(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos_weight(double x) {
  if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3);
  return 0.0;
}

Filter filter_of(ResampleFilter filter) {
  switch (filter) {
    case ResampleFilter::Bilinear: return {1.0, bilinear_weight};
    case ResampleFilter::Bicubic: return {2.0, bicubic_weight};
    case ResampleFilter::Lanczos: return {3.0, lanczos_weight};
  }
  throw ValueError("unknown resampling filter");
}

// For each output position: the first input index, the count of inputs, and their fixed-point weights.
struct Coefficients {
  int kernel_size = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> weights;  // output_size x kernel_size
  // The vector code multiplies 8-bit values by 16-bit numbers, so it takes each weight as
  // high * 256 + low and adds the two products up separately; in 32-bit arithmetic the sum is the
  // same to the last bit. False when some weight's high part does not fit in 16 bits.
  bool splits = true;
};

// Arithmetic shift: the high part is the floor, so the low part is 0..255.
std::int16_t high_part(std::int32_t weight) { return static_cast<std::int16_t>(weight >> 8); }
std::int16_t low_part(std::int32_t weight) { return static_cast<std::int16_t>(weight & 0xff); }

Coefficients precompute(int input_size, int output_size, const Filter& filter) {
  const double scale = static_cast<double>(input_size) / output_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter.support * filter_scale;
  Coefficients c;
  c.kernel_size = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.first.resize(output_size);
  c.count.resize(output_size);
  c.weights.assign(static_cast<std::size_t>(output_size) * c.kernel_size, 0);
  std::vector<double> k(c.kernel_size);
  for (int xx = 0; xx < output_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double inverse_scale = 1.0 / filter_scale;
    // The casts truncate toward zero, as Pillow's do.
    const int xmin = std::max(static_cast<int>(center - support + 0.5), 0);
    const int xmax = std::min(static_cast<int>(center + support + 0.5), input_size) - xmin;
    double total = 0.0;
    for (int x = 0; x < xmax; ++x) {
      k[x] = filter.weight((x + xmin - center + 0.5) * inverse_scale);
      total += k[x];
    }
    for (int x = 0; x < xmax; ++x) {
      const double w = total != 0.0 ? k[x] / total : k[x];
      const double fixed = w * (1 << kPrecisionBits);
      c.weights[static_cast<std::size_t>(xx) * c.kernel_size + x] =
          static_cast<std::int32_t>(w < 0 ? -0.5 + fixed : 0.5 + fixed);
    }
    c.first[xx] = xmin;
    c.count[xx] = xmax;
  }
  c.splits = std::all_of(c.weights.begin(), c.weights.end(), [](std::int32_t w) {
    return (w >> 8) >= INT16_MIN && (w >> 8) <= INT16_MAX;
  });
  return c;
}

// Weights for the vector horizontal pass, which works on two output positions at once (one per 128-bit
// half) and two taps per step: per step 16 high parts, then 16 low parts, each half holding the
// position's (tap, next tap) four times. Taps past a position's count weigh zero.
struct PairedTaps {
  std::vector<int> steps;            // per pair of positions
  std::vector<std::size_t> offset;   // per pair, into weights
  std::vector<std::int16_t> weights;
};

PairedTaps pair_taps(const Coefficients& c) {
  PairedTaps paired;
  const int pairs = static_cast<int>(c.first.size()) / 2;
  paired.steps.resize(pairs);
  paired.offset.resize(pairs);
  for (int q = 0; q < pairs; ++q) {
    const int steps = (std::max(c.count[2 * q], c.count[2 * q + 1]) + 1) / 2;
    paired.steps[q] = steps;
    paired.offset[q] = paired.weights.size();
    paired.weights.resize(paired.weights.size() + static_cast<std::size_t>(steps) * 32);
    std::int16_t* step = &paired.weights[paired.offset[q]];
    for (int s = 0; s < steps; ++s, step += 32) {
      for (int half = 0; half < 2; ++half) {
        const int xx = 2 * q + half;
        for (int tap = 0; tap < 2; ++tap) {
          const int x = 2 * s + tap;
          const std::int32_t weight = x < c.count[xx] ? c.weights[static_cast<std::size_t>(xx) * c.kernel_size + x] : 0;
          for (int copy = 0; copy < 4; ++copy) {
            step[half * 8 + copy * 2 + tap] = high_part(weight);
            step[16 + half * 8 + copy * 2 + tap] = low_part(weight);
          }
        }
      }
    }
  }
  return paired;
}

std::atomic<bool> vector_code_allowed{true};

// Whether the AVX2 code may run: the CPU has it and nobody asked for the portable code.
bool vector_code() {
#if defined(__x86_64__)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2 && vector_code_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// The resampling passes also need every weight to split into 16-bit parts.
bool use_vector_code(const Coefficients& c) { return vector_code() && c.splits; }

inline std::uint8_t clip8(std::int32_t accumulated) {
  const std::int32_t value = accumulated >> kPrecisionBits;
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// One resampled row. Horizontal pass: `source` is the input row. Vertical pass: `source` is the first
// input row the output row reads, the next ones `step` bytes apart, and widths are equal.
struct RowJob {
  const std::uint8_t* source;
  std::size_t step;
  std::uint8_t* target;
  int source_width;  // in pixels
  int target_width;  // in pixels
  int channels;
};

template <int C>
inline void horizontal_pixel(const RowJob& job, const Coefficients& c, int xx) {
  const std::int32_t* k = &c.weights[static_cast<std::size_t>(xx) * c.kernel_size];
  const std::uint8_t* first = job.source + static_cast<std::ptrdiff_t>(c.first[xx]) * C;
  std::int32_t sums[C];
  for (int ch = 0; ch < C; ++ch) sums[ch] = kHalf;
  for (int x = 0; x < c.count[xx]; ++x) {
    for (int ch = 0; ch < C; ++ch) sums[ch] += first[x * C + ch] * k[x];
  }
  for (int ch = 0; ch < C; ++ch) job.target[xx * C + ch] = clip8(sums[ch]);
}

template <int C>
void horizontal_row_portable(const RowJob& job, const Coefficients& c) {
  for (int xx = 0; xx < job.target_width; ++xx) horizontal_pixel<C>(job, c, xx);
}

void vertical_row_portable(const RowJob& job, const Coefficients& c, int yy) {
  const std::int32_t* k = &c.weights[static_cast<std::size_t>(yy) * c.kernel_size];
  for (int i = 0; i < job.target_width * job.channels; ++i) {
    std::int32_t sum = kHalf;
    const std::uint8_t* value = job.source + i;
    for (int y = 0; y < c.count[yy]; ++y, value += job.step) sum += *value * k[y];
    job.target[i] = clip8(sum);
  }
}

#if defined(__x86_64__)
#define TOLVANE_AVX2 __attribute__((target("avx2")))

// Two 16-bit numbers as one 32-bit lane, `first` in the low half (the order _mm256_madd_epi16 pairs them).
std::int32_t pair(std::int16_t first, std::int16_t second) {
  return static_cast<std::int32_t>(static_cast<std::uint16_t>(first) |
                                   (static_cast<std::uint32_t>(static_cast<std::uint16_t>(second)) << 16));
}

TOLVANE_AVX2 inline __m256i combine_split(__m256i high, __m256i low) {
  return _mm256_add_epi32(_mm256_slli_epi32(high, 8), low);
}

template <int C>
TOLVANE_AVX2 void horizontal_row_avx2(const RowJob& job, const Coefficients& c, const PairedTaps& paired) {
  // Per 128-bit half: the two taps of a step as 16-bit (tap, next tap) pairs per channel, unused pairs zero.
  alignas(32) std::int8_t order[32];
  for (int half = 0; half < 2; ++half) {
    for (int word = 0; word < 8; ++word) {
      const int channel = word / 2;
      const int tap = word % 2;
      order[half * 16 + 2 * word] = static_cast<std::int8_t>(channel < C ? tap * C + channel : -1);
      order[half * 16 + 2 * word + 1] = -1;
    }
  }
  const __m256i pattern = _mm256_load_si256(reinterpret_cast<const __m256i*>(order));
  const __m256i half = _mm256_set1_epi32(kHalf);
  const std::uint8_t* const source = job.source;
  std::uint8_t* const target = job.target;
  const int source_bytes = job.source_width * C;
  const int target_bytes = job.target_width * C;
  // Four bytes where the row has them: what passes C belongs to the next position, written after.
  // (Both sizes constant, so neither becomes a call.)
  const auto store = [target, target_bytes](int at, std::uint32_t values) {
    if (at + 4 <= target_bytes) {
      std::memcpy(target + at, &values, 4);
    } else {
      std::memcpy(target + at, &values, C);
    }
  };
  int xx = 0;
  for (int q = 0; xx + 1 < job.target_width; ++q, xx += 2) {
    const int steps = paired.steps[q];
    const int first = c.first[xx] * C;
    const int next_first = c.first[xx + 1] * C;  // never before `first`
    // Each step loads 8 bytes per position; pairs whose last load would pass the row end go the portable way.
    if (next_first + 2 * (steps - 1) * C + 8 > source_bytes) {
      horizontal_pixel<C>(job, c, xx);
      horizontal_pixel<C>(job, c, xx + 1);
      continue;
    }
    const std::int16_t* weights = &paired.weights[paired.offset[q]];
    __m256i high = _mm256_setzero_si256();
    __m256i low = _mm256_setzero_si256();
    for (int s = 0; s < steps; ++s, weights += 32) {
      const std::uint8_t* pixels = source + 2 * s * C;
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + first));
      const __m128i next_bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels + next_first));
      const __m256i taps =
          _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(bytes), next_bytes, 1), pattern);
      high = _mm256_add_epi32(high, _mm256_madd_epi16(taps, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights))));
      low = _mm256_add_epi32(low, _mm256_madd_epi16(taps, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 16))));
    }
    const __m256i sums = _mm256_srai_epi32(_mm256_add_epi32(combine_split(high, low), half), kPrecisionBits);
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(sums, sums), sums);
    store(xx * C, static_cast<std::uint32_t>(_mm256_cvtsi256_si32(packed)));
    store((xx + 1) * C, static_cast<std::uint32_t>(_mm256_extract_epi32(packed, 4)));
  }
  for (; xx < job.target_width; ++xx) horizontal_pixel<C>(job, c, xx);
}

// Sixteen output values from `values` on: input rows taken two at a time, interleaved into 16-bit
// pairs for _mm256_madd_epi16 with the pair's weights.
TOLVANE_AVX2 void vertical_sixteen(const RowJob& job, int count, const std::int32_t* high_pairs,
                                   const std::int32_t* low_pairs, int values) {
  __m256i high_front = _mm256_setzero_si256();
  __m256i low_front = _mm256_setzero_si256();
  __m256i high_back = _mm256_setzero_si256();
  __m256i low_back = _mm256_setzero_si256();
  const std::uint8_t* row = job.source + values;
  for (int y = 0; y < count; y += 2, row += 2 * job.step) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i b = y + 1 < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + job.step))
                                    : _mm_setzero_si128();
    const __m256i front = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(a, b));
    const __m256i back = _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(a, b));
    const __m256i high = _mm256_set1_epi32(high_pairs[y / 2]);
    const __m256i low = _mm256_set1_epi32(low_pairs[y / 2]);
    high_front = _mm256_add_epi32(high_front, _mm256_madd_epi16(front, high));
    low_front = _mm256_add_epi32(low_front, _mm256_madd_epi16(front, low));
    high_back = _mm256_add_epi32(high_back, _mm256_madd_epi16(back, high));
    low_back = _mm256_add_epi32(low_back, _mm256_madd_epi16(back, low));
  }
  const __m256i half = _mm256_set1_epi32(kHalf);
  const __m256i sums_front = _mm256_srai_epi32(_mm256_add_epi32(combine_split(high_front, low_front), half), kPrecisionBits);
  const __m256i sums_back = _mm256_srai_epi32(_mm256_add_epi32(combine_split(high_back, low_back), half), kPrecisionBits);
  // packs works within 128-bit lanes; put the eight 16-bit results of each half back in order.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(sums_front, sums_back), 0xD8);
  const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(job.target + values), bytes);
}

TOLVANE_AVX2 void vertical_row_avx2(const RowJob& job, const Coefficients& c, int yy,
                                    std::vector<std::int32_t>& pairs) {
  const int values = job.target_width * job.channels;
  if (values < 16) {
    vertical_row_portable(job, c, yy);
    return;
  }
  // Weights of rows (2p, 2p + 1) as one 32-bit pair p, high parts then low parts.
  const int count = c.count[yy];
  const int pair_count = (count + 1) / 2;
  pairs.resize(2 * static_cast<std::size_t>(pair_count));
  const std::int32_t* k = &c.weights[static_cast<std::size_t>(yy) * c.kernel_size];
  for (int p = 0; p < pair_count; ++p) {
    const std::int32_t next = 2 * p + 1 < count ? k[2 * p + 1] : 0;
    pairs[p] = pair(high_part(k[2 * p]), high_part(next));
    pairs[pair_count + p] = pair(low_part(k[2 * p]), low_part(next));
  }
  for (int i = 0; i + 16 <= values; i += 16) vertical_sixteen(job, count, pairs.data(), pairs.data() + pair_count, i);
  // The last values again, overlapping the previous block: the output is not an input.
  if (values % 16 != 0) vertical_sixteen(job, count, pairs.data(), pairs.data() + pair_count, values - 16);
}
#endif

// `paired` is empty when the portable code runs (and for one-pixel rows, where it has no pair).
void horizontal_row(const RowJob& job, const Coefficients& c, const PairedTaps& paired) {
#if defined(__x86_64__)
  if (!paired.steps.empty()) {
    switch (job.channels) {
      case 1: return horizontal_row_avx2<1>(job, c, paired);
      case 3: return horizontal_row_avx2<3>(job, c, paired);
      default: return horizontal_row_avx2<4>(job, c, paired);
    }
  }
#else
  (void)paired;
#endif
  switch (job.channels) {
    case 1: return horizontal_row_portable<1>(job, c);
    case 3: return horizontal_row_portable<3>(job, c);
    default: return horizontal_row_portable<4>(job, c);
  }
}

void vertical_row(const RowJob& job, const Coefficients& c, int yy, std::vector<std::int32_t>& scratch) {
#if defined(__x86_64__)
  if (use_vector_code(c)) return vertical_row_avx2(job, c, yy, scratch);
#else
  (void)scratch;
#endif
  vertical_row_portable(job, c, yy);
}

// Receives the output rows in order: row(y) is where row y gets written, then done(y) follows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual std::uint8_t* row(int y) = 0;
  virtual void done(int /*y*/) {}
};

class MatSink : public RowSink {
 public:
  explicit MatSink(cv::Mat& out) : out_(out) {}
  std::uint8_t* row(int y) override { return out_.ptr<std::uint8_t>(y); }

 private:
  cv::Mat& out_;
};

// Both passes for an image whose rows between the passes would take too much memory: each output
// row's window of source rows only moves down, so the widened rows are made as the window reaches
// them and dropped once it has passed. The pixels are those of the two passes run one after the other.
void resample_streamed(const cv::Mat& image, int width, int height, const Coefficients& horizontal,
                       const PairedTaps& paired, const Coefficients& vertical, RowSink& sink) {
  const int channels = image.channels();
  const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
  const int widest = *std::max_element(vertical.count.begin(), vertical.count.end());
  cv::Mat window(2 * widest + 1, width, image.type());
  int low = vertical.first.front();  // the source row held in the window's first row
  int high = low;                    // rows [low, high) are held
  std::vector<std::int32_t> scratch;
  for (int yy = 0; yy < height; ++yy) {
    const int need_low = vertical.first[yy];
    const int need_high = need_low + vertical.count[yy];
    if (need_low >= high) {
      low = high = need_low;
    } else if (need_high - low > window.rows) {
      std::memmove(window.ptr<std::uint8_t>(0), window.ptr<std::uint8_t>(need_low - low),
                   static_cast<std::size_t>(high - need_low) * row_bytes);
      low = need_low;
    }
    for (; high < need_high; ++high) {
      horizontal_row({image.ptr<std::uint8_t>(high), 0, window.ptr<std::uint8_t>(high - low), image.cols, width, channels},
                     horizontal, paired);
    }
    const RowJob job{window.ptr<std::uint8_t>(need_low - low), window.step[0], sink.row(yy), width, width, channels};
    vertical_row(job, vertical, yy, scratch);
    sink.done(yy);
  }
}

// Horizontal pass first, then vertical, as Pillow does; the horizontal pass covers only the rows the
// vertical one reads.
void resample(const cv::Mat& image, int width, int height, const Filter& filter, RowSink& sink) {
  const int channels = image.channels();
  const bool need_horizontal = width != image.cols;
  const bool need_vertical = height != image.rows;
  Coefficients horizontal;
  PairedTaps paired;
  if (need_horizontal) {
    horizontal = precompute(image.cols, width, filter);
    if (use_vector_code(horizontal)) paired = pair_taps(horizontal);
  }
  if (!need_vertical) {
    for (int y = 0; y < height; ++y) {
      std::uint8_t* target = sink.row(y);
      if (need_horizontal) {
        horizontal_row({image.ptr<std::uint8_t>(y), 0, target, image.cols, width, channels}, horizontal, paired);
      } else {
        std::memcpy(target, image.ptr<std::uint8_t>(y), static_cast<std::size_t>(width) * channels);
      }
      sink.done(y);
    }
    return;
  }

  const Coefficients vertical = precompute(image.rows, height, filter);
  const cv::Mat* source = &image;
  int row_offset = 0;
  cv::Mat temp;
  if (need_horizontal) {
    row_offset = vertical.first.front();
    const int last_row = vertical.first.back() + vertical.count.back();
    // The rows between the passes live in a buffer per thread, kept from image to image (a fresh buffer
    // costs a page fault per 4 KB each time). An unusually large need (a tall, narrow image widened to
    // the output width) is streamed: only the window of rows the vertical pass reads next is kept.
    constexpr std::size_t kKeptBetweenPasses = 8u << 20;
    thread_local std::vector<std::uint8_t> kept;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
    const std::size_t bytes = static_cast<std::size_t>(last_row - row_offset) * row_bytes;
    if (bytes > kKeptBetweenPasses) {
      resample_streamed(image, width, height, horizontal, paired, vertical, sink);
      return;
    }
    if (kept.size() < bytes) kept.resize(bytes);
    temp = cv::Mat(last_row - row_offset, width, image.type(), kept.data(), row_bytes);
    for (int y = 0; y < temp.rows; ++y) {
      horizontal_row({image.ptr<std::uint8_t>(y + row_offset), 0, temp.ptr<std::uint8_t>(y), image.cols, width, channels},
                     horizontal, paired);
    }
    source = &temp;
  }
  std::vector<std::int32_t> scratch;
  for (int yy = 0; yy < height; ++yy) {
    const RowJob job{source->ptr<std::uint8_t>(vertical.first[yy] - row_offset), source->step[0], sink.row(yy),
                     width, width, channels};
    vertical_row(job, vertical, yy, scratch);
    sink.done(yy);
  }
}

// Writes each BGR row as red, green and blue planes of value / 255.
class PlaneSink : public RowSink {
 public:
  PlaneSink(int width, int height, float* planes)
      : width_(width), plane_(static_cast<std::size_t>(width) * height), planes_(planes),
        row_(static_cast<std::size_t>(width) * 3) {}
  std::uint8_t* row(int /*y*/) override { return row_.data(); }
  void done(int y) override {
    float* red = planes_ + static_cast<std::size_t>(y) * width_;
    int x = 0;
#if defined(__x86_64__)
    if (vector_code()) x = planes_avx2(red);
#endif
    for (; x < width_; ++x) {
      red[x] = static_cast<float>(row_[3 * x + 2]) / 255.0f;
      red[plane_ + x] = static_cast<float>(row_[3 * x + 1]) / 255.0f;
      red[2 * plane_ + x] = static_cast<float>(row_[3 * x]) / 255.0f;
    }
  }

 private:
#if defined(__x86_64__)
  // Eight pixels at a time; returns how many pixels it wrote.
  TOLVANE_AVX2 int planes_avx2(float* red) {
    const __m256 divisor = _mm256_set1_ps(255.0f);
    // Bytes of channel 2, 1, 0 of pixels 0..4 from the first load, of pixels 5..7 from the second
    // (which starts 8 bytes later).
    const __m128i front[3] = {_mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                              _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
                              _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)};
    const __m128i back[3] = {_mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1),
                             _mm_setr_epi8(-1, -1, -1, -1, -1, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1),
                             _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1)};
    int x = 0;
    for (; x + 8 <= width_; x += 8) {
      const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&row_[3 * x]));
      const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&row_[3 * x + 8]));
      for (int plane = 0; plane < 3; ++plane) {
        const __m128i bytes = _mm_or_si128(_mm_shuffle_epi8(first, front[plane]), _mm_shuffle_epi8(second, back[plane]));
        const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        _mm256_storeu_ps(red + plane * plane_ + x, _mm256_div_ps(values, divisor));
      }
    }
    return x;
  }
#endif

  int width_;
  std::size_t plane_;
  float* planes_;
  std::vector<std::uint8_t> row_;
};

// Pillow resizes images with alpha premultiplied ("RGBa") and converts back afterwards.
std::uint8_t multiply_div255(unsigned a, unsigned b) {
  const unsigned tmp = a * b + 128;
  return static_cast<std::uint8_t>(((tmp >> 8) + tmp) >> 8);
}

cv::Mat premultiply(const cv::Mat& image) {
  cv::Mat out(image.size(), image.type());
  for (int y = 0; y < image.rows; ++y) {
    const std::uint8_t* in = image.ptr<std::uint8_t>(y);
    std::uint8_t* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < image.cols * 4; x += 4) {
      const unsigned alpha = in[x + 3];
      for (int ch = 0; ch < 3; ++ch) o[x + ch] = multiply_div255(in[x + ch], alpha);
      o[x + 3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return out;
}

void unpremultiply(cv::Mat& image) {
  for (int y = 0; y < image.rows; ++y) {
    std::uint8_t* p = image.ptr<std::uint8_t>(y);
    for (int x = 0; x < image.cols * 4; x += 4) {
      const unsigned alpha = p[x + 3];
      if (alpha == 0 || alpha == 255) continue;
      for (int ch = 0; ch < 3; ++ch) p[x + ch] = static_cast<std::uint8_t>(std::min(255u, 255u * p[x + ch] / alpha));
    }
  }
}

void check_resize(const cv::Mat& image, int width, int height) {
  if (image.empty()) throw ValueError("cannot resize an empty image");
  if (image.depth() != CV_8U || image.dims != 2 || (image.channels() != 1 && image.channels() != 3 && image.channels() != 4))
    throw ValueError("resize expects an 8-bit image with 1, 3 or 4 channels");
  if (width < 1 || height < 1) throw ValueError("height and width must be > 0");
}

}  // namespace

cv::Mat resize_like_pillow(const cv::Mat& image, int width, int height, ResampleFilter filter) {
  check_resize(image, width, height);
  const Filter kernel = filter_of(filter);
  if (width == image.cols && height == image.rows) return image.clone();
  const bool alpha = image.channels() == 4;
  const cv::Mat source = alpha ? premultiply(image) : image;
  cv::Mat out(height, width, image.type());
  MatSink sink(out);
  resample(source, width, height, kernel, sink);
  if (alpha) unpremultiply(out);
  return out;
}

void resize_bgr_to_rgb_planes(const cv::Mat& bgr, int width, int height, ResampleFilter filter, float* planes) {
  check_resize(bgr, width, height);
  if (bgr.channels() != 3) throw ValueError("resize to colour planes expects a 3-channel image");
  PlaneSink sink(width, height, planes);
  resample(bgr, width, height, filter_of(filter), sink);
}

void allow_vector_resampling(bool allowed) { vector_code_allowed.store(allowed, std::memory_order_relaxed); }

cv::Size thumbnail_size(cv::Size image, cv::Size bounds) {
  if (image.width < 1 || image.height < 1) throw ValueError("cannot make a thumbnail of an empty image");
  if (bounds.width < 1 || bounds.height < 1) throw ValueError("thumbnail bounds must be > 0");
  if (bounds.width >= image.width && bounds.height >= image.height) return image;
  const double aspect = static_cast<double>(image.width) / image.height;
  // Of floor and ceil, the one whose aspect is closer (floor on a tie), and at least 1.
  const auto closer = [](double number, auto distance) {
    const double low = std::floor(number);
    const double high = std::ceil(number);
    return std::max(static_cast<int>(distance(high) < distance(low) ? high : low), 1);
  };
  int x = bounds.width;
  int y = bounds.height;
  if (static_cast<double>(x) / y >= aspect) {
    x = closer(y * aspect, [&](double n) { return std::fabs(aspect - n / y); });
  } else {
    y = closer(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - x / n); });
  }
  return {x, y};
}

}  // namespace tolvane
