/*
 * Turns plate texts and boxes into evaluation figures. Both text paths decode UTF-8 through the
 * same helper: normalisation filters the code points and encodes the kept ones again, while edit
 * distance compares them, so a Hangul syllable counts as one character. Character accuracy scales
 * that distance by the length of the truth, and matching rests on box overlap. The functions keep
 * no shared state; totals live in Tally objects that are summed field by field.
 */
#include "metrics.hpp"

#include <algorithm>

namespace tolvane::eval {

namespace {

// Code points of a UTF-8 text; malformed sequences give U+FFFD so that lengths stay meaningful.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The bounds test must come before the continuation loop, which reads up to text[i + length -
    // 1].
    if (length == 0 || i + length > text.size()) {
      points.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The shift leaves just the payload bits of the lead: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For C3 A9 this gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      value = (value << 6) | (next & 0x3F);
    }
    if (!valid) {
      points.push_back(0xFFFD);
      // Skip the lead alone, so that intact characters after a broken sequence survive: E3 41 42
      // gives U+FFFD, A, B.
      ++i;
      continue;
    }
    points.push_back(value);
    i += length;
  }
  return points;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Non-ASCII code points that are separators, punctuation or symbols rather than plate characters.
bool is_non_ascii_separator(char32_t c) {
  // U+FFFD is listed so that normalisation drops malformed bytes. The gaps in the full-width
  // ranges are deliberate boundaries: full-width digits and letters fall between them and are
  // kept.
  return c == 0xFFFD || (c >= 0x80 && c <= 0xBF) || c == 0xD7 || c == 0xF7 ||  // Latin-1 signs, NBSP
         (c >= 0x2000 && c <= 0x2BFF) ||                                        // punctuation, symbols, arrows
         (c >= 0x3000 && c <= 0x3003) || (c >= 0x3008 && c <= 0x3020) ||       // CJK punctuation
         c == 0x30FB || (c >= 0xFE10 && c <= 0xFE6F) ||                         // middle dot, forms
         (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||        // full-width punctuation
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

}  // namespace

std::string normalize_plate_text(std::string_view text) {
  std::string out;
  for (char32_t c : code_points(text)) {
    if (c < 0x80) {
      if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
      else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
    } else if (!is_non_ascii_separator(c)) {
      // Kept as it is, without case folding or mapping to ASCII, so a full-width A stays different
      // from a plain A.
      append_utf8(out, c);
    }
  }
  return out;
}

double iou(const Box& a, const Box& b) {
  const double area_a = std::max(0.0, a[2] - a[0]) * std::max(0.0, a[3] - a[1]);
  const double area_b = std::max(0.0, b[2] - b[0]) * std::max(0.0, b[3] - b[1]);
  // Without the clamp, boxes apart on both axes would multiply two negative extents into a
  // positive overlap.
  const double w = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
  const double h = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const double inter = w * h;
  const double uni = area_a + area_b - inter;
  return uni > 0.0 ? inter / uni : 0.0;
}

std::vector<int> match_detections(const std::vector<Box>& detections, const std::vector<Box>& plates,
                                  double threshold) {
  std::vector<int> matched(detections.size(), -1);
  std::vector<bool> taken(plates.size(), false);
  for (std::size_t d = 0; d < detections.size(); ++d) {
    // Starting at the threshold with a strict comparison rejects an overlap equal to it; on a tie
    // the lower plate index wins.
    double best = threshold;
    int best_plate = -1;
    for (std::size_t p = 0; p < plates.size(); ++p) {
      if (taken[p]) continue;
      const double overlap = iou(detections[d], plates[p]);
      if (overlap > best) {
        best = overlap;
        best_plate = static_cast<int>(p);
      }
    }
    if (best_plate >= 0) {
      // The choice is final: a later detection cannot claim this plate even with a larger overlap,
      // so input order affects the result.
      taken[best_plate] = true;
      matched[d] = best_plate;
    }
  }
  return matched;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const auto x = code_points(a);
  const auto y = code_points(b);
  // One row of the distance table is enough. From "AB" to "AC" it goes 0 1 2, then 1 0 1, then 2 1
  // 1, giving 1.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      // Save the previous row's value before overwriting it; it is the diagonal neighbour for the
      // next column.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

double char_accuracy(std::string_view predicted, std::string_view truth) {
  const std::size_t length = code_points(truth).size();
  // An empty truth would divide by zero below.
  if (length == 0) return predicted.empty() ? 1.0 : 0.0;
  // One wrong character in four gives 0.75. The floor matters when the prediction is much longer
  // than the truth, as the distance can then exceed the length.
  return std::max(0.0, 1.0 - static_cast<double>(edit_distance(predicted, truth)) / static_cast<double>(length));
}

// A field added to Tally needs a line here too, or its value is lost when tallies are combined.
void Tally::add(const Tally& other) {
  images += other.images;
  plates += other.plates;
  detections += other.detections;
  true_positives += other.true_positives;
  negative_images += other.negative_images;
  negative_detections += other.negative_detections;
  unscored_images += other.unscored_images;
  sure_plates += other.sure_plates;
  read_exact += other.read_exact;
  read_chars += other.read_chars;
  crop_exact += other.crop_exact;
  crop_chars += other.crop_chars;
  decode_sec += other.decode_sec;
  detector_sec += other.detector_sec;
  reader_sec += other.reader_sec;
  reader_crops += other.reader_crops;
}

double ratio(double numerator, double denominator) { return denominator > 0 ? numerator / denominator : -1.0; }

}  // namespace tolvane::eval
