#include "common/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "common/errors.hpp"

namespace tolvane {

namespace {

// Pillow keeps weights as fixed-point integers with this many fraction bits and accumulates in 32 bits;
// doing the same gives its results to the last bit.
constexpr int kPrecisionBits = 32 - 8 - 2;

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
};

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
  return c;
}

// Splitting small images across threads costs more than it saves; aim for stripes of real work.
template <typename Body>
void for_each_row_stripe(const cv::Mat& out, const Coefficients& c, const Body& body) {
  const double work = static_cast<double>(out.total()) * out.channels() * c.kernel_size;
  const double stripes = std::min(work / (1 << 18), static_cast<double>(out.rows));
  if (stripes < 2) {
    body(cv::Range(0, out.rows));
    return;
  }
  cv::parallel_for_(cv::Range(0, out.rows), body, stripes);
}

inline std::uint8_t clip8(std::int32_t accumulated) {
  const std::int32_t value = accumulated >> kPrecisionBits;
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Rows [row_offset, row_offset + out.rows) of `in`, resampled along x into `out`.
void resample_horizontal(const cv::Mat& in, cv::Mat& out, int row_offset, const Coefficients& c) {
  const int channels = in.channels();
  for_each_row_stripe(out, c, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* source = in.ptr<std::uint8_t>(y + row_offset);
      std::uint8_t* target = out.ptr<std::uint8_t>(y);
      for (int xx = 0; xx < out.cols; ++xx) {
        const std::int32_t* k = &c.weights[static_cast<std::size_t>(xx) * c.kernel_size];
        const std::uint8_t* first = source + static_cast<std::ptrdiff_t>(c.first[xx]) * channels;
        for (int ch = 0; ch < channels; ++ch) {
          std::int32_t sum = 1 << (kPrecisionBits - 1);
          for (int x = 0; x < c.count[xx]; ++x) sum += first[x * channels + ch] * k[x];
          target[xx * channels + ch] = clip8(sum);
        }
      }
    }
  });
}

void resample_vertical(const cv::Mat& in, cv::Mat& out, int row_offset, const Coefficients& c) {
  const int values_per_row = out.cols * in.channels();
  for_each_row_stripe(out, c, [&](const cv::Range& rows) {
    std::vector<std::int32_t> sums(values_per_row);
    for (int yy = rows.start; yy < rows.end; ++yy) {
      const std::int32_t* k = &c.weights[static_cast<std::size_t>(yy) * c.kernel_size];
      std::fill(sums.begin(), sums.end(), 1 << (kPrecisionBits - 1));
      for (int y = 0; y < c.count[yy]; ++y) {
        const std::uint8_t* source = in.ptr<std::uint8_t>(c.first[yy] - row_offset + y);
        const std::int32_t weight = k[y];
        for (int i = 0; i < values_per_row; ++i) sums[i] += source[i] * weight;
      }
      std::uint8_t* target = out.ptr<std::uint8_t>(yy);
      for (int i = 0; i < values_per_row; ++i) target[i] = clip8(sums[i]);
    }
  });
}

cv::Mat resample(const cv::Mat& image, int width, int height, const Filter& filter) {
  const Coefficients horizontal = precompute(image.cols, width, filter);
  const Coefficients vertical = precompute(image.rows, height, filter);
  const bool need_horizontal = width != image.cols;
  const bool need_vertical = height != image.rows;
  if (!need_horizontal && !need_vertical) return image.clone();

  cv::Mat current = image;
  int row_offset = 0;
  if (need_horizontal) {
    // Only the rows the vertical pass will read.
    const int first_row = vertical.first.front();
    const int last_row = vertical.first.back() + vertical.count.back();
    cv::Mat temp(last_row - first_row, width, image.type());
    resample_horizontal(image, temp, first_row, horizontal);
    current = temp;
    row_offset = first_row;
  }
  if (!need_vertical) return current;
  cv::Mat out(height, width, image.type());
  resample_vertical(current, out, row_offset, vertical);
  return out;
}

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

}  // namespace

cv::Mat resize_like_pillow(const cv::Mat& image, int width, int height, ResampleFilter filter) {
  if (image.empty()) throw ValueError("cannot resize an empty image");
  if (image.depth() != CV_8U || image.dims != 2 || (image.channels() != 1 && image.channels() != 3 && image.channels() != 4))
    throw ValueError("resize expects an 8-bit image with 1, 3 or 4 channels");
  if (width < 1 || height < 1) throw ValueError("height and width must be > 0");
  const Filter kernel = filter_of(filter);
  if (image.channels() != 4) return resample(image, width, height, kernel);
  cv::Mat out = resample(premultiply(image), width, height, kernel);
  unpremultiply(out);
  return out;
}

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
