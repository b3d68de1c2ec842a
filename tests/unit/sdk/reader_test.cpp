/*
 * Checks the plate reader in layers: class scores to text and confidence, region names to keys,
 * and then whole readers loaded from a fixture model and a JSON configuration written for the
 * test. A region comes down to a list of allowed class indices. set_region() changes the one in
 * force on a shared reader, while a view carries its own. The threaded tests flip the region
 * during recognition and require that one reading, and one run over several plates, sticks to a
 * single region.
 */
#include "sdk/reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include "common/errors.hpp"
#include "sdk/pipeline.hpp"
#include "sdk/reader_factory.hpp"
#include "sdk/reader_regions.hpp"
#include "sdk_test_support.hpp"

namespace tolvane::sdk {
namespace {

using testing::ConsoleCapture;
using testing::fixture;
using testing::SeamReset;

// The position is the class index. Class 3 ends a reading, class 1 adds no text, and class 5 shows
// that one class may stand for several letters.
const std::vector<std::string> kVocab = {"[PAD]", "[SOS]", "[UNK]", "[EOS]", "A", "KR", "1", "2"};

// Gives 0 to count - 1, the list that allows every class, as "univ" does.
IndexList all_of(std::size_t count) {
  IndexList indices(count);
  for (std::size_t i = 0; i < count; ++i) indices[i] = static_cast<std::int64_t>(i);
  return indices;
}

// One row per position; the winning class gets `high`, the others 0.
std::vector<float> positions(const std::vector<int>& winners, float high = 8.0f, int classes = 8) {
  std::vector<float> scores(winners.size() * classes, 0.0f);
  // Rows lie one after another, so with 8 classes winner 4 of position 1 is element 12.
  for (std::size_t t = 0; t < winners.size(); ++t) scores[t * classes + winners[t]] = high;
  return scores;
}

// The softmax of one score `high` among zeros: e^high / (e^high + classes - 1). For 8 and 8
// classes that is about 2981 / 2988 = 0.9977. It is computed in float, because the tests truncate
// the result and a tiny difference could shift a whole percent.
double winning_probability(float high, int classes) {
  float e = std::exp(high);
  return static_cast<double>(e / (e + static_cast<float>(classes - 1)));
}

TEST(ReaderDecoding, Cases) {
  const IndexList univ = all_of(8);
  {
    auto scores = positions({4, 1, 6, 3, 5});
    auto reading = decode_scores(scores.data(), 5, 8, univ, kVocab);
    EXPECT_EQ(reading.text, "A1");  // skipped class 1 adds nothing, the end token stops before "KR"
    float p = static_cast<float>(winning_probability(8.0f, 8));
    // Four factors: "A", the skipped class, "1" and the end token, but not the "KR" after it. Four
    // give about 0.9907 and so 99, while a fifth would give 98.
    EXPECT_EQ(reading.confidence, static_cast<int>(static_cast<double>(p * p * p * p) * 100.0));
  }
  {
    auto scores = positions({3, 4, 6});
    auto reading = decode_scores(scores.data(), 3, 8, univ, kVocab);
    EXPECT_EQ(reading.text, "");  // end token first
    // The end token's own probability counts even when it leaves no text.
    EXPECT_EQ(reading.confidence, static_cast<int>(winning_probability(8.0f, 8) * 100.0));
  }
  {
    // With no positions the scores are not read, so null is allowed; the product over nothing is
    // 1, hence 100.
    auto reading = decode_scores(nullptr, 0, 8, univ, kVocab);
    EXPECT_EQ(reading.text, "");
    EXPECT_EQ(reading.confidence, 100);
  }
  {
    // The same class twice in a row gives its text twice: repeats are not merged.
    auto scores = positions({5, 5, 3});
    EXPECT_EQ(decode_scores(scores.data(), 3, 8, univ, kVocab).text, "KRKR");  // multi-character entries
  }
  {
    // 0.999 truncates to 99.
    std::vector<float> scores = {std::log(999.0f), 0.0f};
    // 999 / (999 + 1) is 99.9 percent, which rounding would have turned into 100.
    EXPECT_EQ(decode_scores(scores.data(), 1, 2, {0, 1}, {"x", "y"}).confidence, 99);
  }
}

TEST(ReaderDecoding, RestrictionRenormalisesOverAllowedClasses) {
  // Position 0 prefers "A" (4), but only digits and the end token are allowed.
  std::vector<float> scores(2 * 8, 0.0f);
  // The highest score of position 0 belongs to a class outside the list below, so it must affect
  // neither the choice nor the sum.
  scores[4] = 9.0f;
  scores[6] = 2.0f;                 // "1" is best among the allowed
  scores[8 + 3] = 1.0f;             // end at position 1
  auto reading = decode_scores(scores.data(), 2, 8, {3, 6, 7, 42, -1}, kVocab);  // 42 and -1 address nothing
  EXPECT_EQ(reading.text, "1");
  float e2 = std::exp(2.0f), e1 = std::exp(1.0f);
  float p0 = e2 / (e2 + 1.0f + 1.0f);  // renormalised over 3, 6, 7
  float p1 = e1 / (e1 + 2.0f);
  // About 0.787 * 0.576 = 0.453, so the confidence is 45.
  EXPECT_EQ(reading.confidence, static_cast<int>(static_cast<double>(p0 * p1) * 100.0));

  // Nothing allowed: the unrestricted distribution decides.
  EXPECT_EQ(decode_scores(scores.data(), 2, 8, {}, kVocab).text, "A");
  // Univ equals plain greedy decoding.
  EXPECT_EQ(decode_scores(scores.data(), 2, 8, all_of(8), kVocab).text, "A");
}

TEST(ReaderDecoding, NotANumberIsAnErrorNotAConfidence) {
  // A NaN spreads through the softmax sum to all the probabilities, and converting one to an
  // integer is undefined in C++, so decoding has to refuse it.
  std::vector<float> scores = {std::nanf(""), 0.0f, 1.0f};
  EXPECT_THROW(decode_scores(scores.data(), 1, 3, {0, 1, 2}, {"a", "b", "c"}), ValueError);
}

TEST(ReaderDecoding, IndicesOutsideTheVocabularyAreDropped) {
  // The model has 10 classes but the vocabulary 8 entries. Class 9 wins position 1, has no text,
  // and decoding goes on to the end token.
  auto scores = positions({6, 9, 3}, 8.0f, 10);
  EXPECT_EQ(decode_scores(scores.data(), 3, 10, all_of(10), kVocab).text, "1");
}

TEST(ReaderRegions, TokenNormalisation) {
  // Tokens are lowercased beyond ASCII, lose blanks of any of these kinds along with hyphens and
  // underscores, and have "+" spelled out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EU+", "euplus"},           {" Germany ", "germany"},  {"United-Kingdom", "unitedkingdom"},
      {"North America", "northamerica"}, {"sa_group", "sagroup"}, {"SA-Group", "sagroup"},
      {"\u00a0DE\u3000", "de"},    {"ÅLAND", "åland"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(normalize_region_token(given), expected) << given;
  // Aliases lead to the key used by the models. A token without a mapping, such as "xx", comes
  // back as it is, so the result may be a key that no model has.
  const std::vector<std::pair<std::string, std::string>> resolved = {
      {"germany", "eude"},  {"unitedkingdom", "ukuk"}, {"uk", "ukuk"},     {"gb", "ukuk"},
      {"northamerica", "na"}, {"sagroup", "sagroup"},  {"xx", "xx"},       {"universal", "univ"},
      {"all", "univ"},      {"global", "univ"},        {"world", "univ"},  {"euplus", "euplus"},
      {"rus", "exussrru"},  {"hongkong", "chinahk"},   {"turkiye", "asiatr"}, {"ma", "africama"},
  };
  for (const auto& [token, key] : resolved) EXPECT_EQ(resolve_region_token(token), key) << token;
}

TEST(ReaderRegions, TheMappingHas215RowsInTableOrder) {
  const auto& mapping = region_mapping();
  // Checked first, since fixed rows are indexed below.
  ASSERT_EQ(mapping.size(), 215u);
  EXPECT_EQ(mapping.front(), (std::pair<std::string, std::string>{"eup", "euplus"}));
  // This name has an underscore, which normalising removes, so the token "sagroup" does not meet
  // this row and resolves to itself.
  EXPECT_EQ(mapping[12], (std::pair<std::string, std::string>{"sa_group", "southamerica"}));
  EXPECT_EQ(mapping[38], (std::pair<std::string, std::string>{"ad", "euad"}));
  // Code and country name are separate rows that lead to the same key.
  EXPECT_EQ(mapping[75], (std::pair<std::string, std::string>{"andorra", "euad"}));
  EXPECT_EQ(mapping[116], (std::pair<std::string, std::string>{"am", "exussram"}));
  EXPECT_EQ(mapping[146], (std::pair<std::string, std::string>{"ae", "asiaae"}));
  EXPECT_EQ(mapping[182], (std::pair<std::string, std::string>{"eg", "africaeg"}));
  EXPECT_EQ(mapping[190], (std::pair<std::string, std::string>{"gb", "ukuk"}));
  EXPECT_EQ(mapping[201], (std::pair<std::string, std::string>{"us", "northamericaus"}));
  EXPECT_EQ(mapping.back(), (std::pair<std::string, std::string>{"hongkong", "chinahk"}));
}

TEST(ReaderRegions, NationalMappingsAreReKeyedJoinedAndGrouped) {
  // "DE" resolves to "eude" and meets the entry already under that key, so the two lists are
  // joined.
  auto mappings = normalize_national_mappings({{"DE", {9, 4, 4}}, {"eude", {2, 1}}, {"eufr", {7}}, {"Korea", {3, 5, 3}},
                                               {"uk", {8}}, {"exussrru", {}}});
  // 9, 4, 4 and 2, 1 join to a sorted list without duplicates.
  EXPECT_EQ(*mappings.at("eude"), (IndexList{1, 2, 4, 9}));
  EXPECT_EQ(*mappings.at("korea"), (IndexList{3, 5, 3}));  // one entry: kept as written
  // The group is built from the national keys that start with "eu", here Germany's and France's.
  EXPECT_EQ(*mappings.at("eu"), (IndexList{1, 2, 4, 7, 9}));
  EXPECT_EQ(*mappings.at("ukuk"), (IndexList{8}));  // "uk" resolves to the national key
  EXPECT_EQ(mappings.count("uk"), 1u);              // ... which the group then collects
  EXPECT_EQ(mappings.count("exussr"), 0u);          // nothing collected, no group

  auto provided = normalize_national_mappings({{"eude", {1}}, {"eu", {5}}});
  // A group the configuration supplies itself is kept and not rebuilt from its countries.
  EXPECT_EQ(*provided.at("eu"), (IndexList{5}));
}

class ReaderWithFixture : public ::testing::Test {
 protected:
  void SetUp() override { use_config(read_fixture_config()); }

  static std::string read_fixture_config() {
    std::ifstream file(fixture("reader_fixture_config.json"));
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  // Writes the configuration under a new name and points the lookup at it. The file name is
  // counted up, so a later call leaves the earlier files as they were.
  void use_config(const std::string& config, std::string model = fixture("reader_fixture.onnx")) {
    std::string path = temp_.write("config" + std::to_string(++configs_) + ".json", config);
    // Path and model are captured by value because the lambda runs after this function has
    // returned. The order of the result matters: model first, then configuration.
    override_reader_model_files_for_testing([this, path, model](const std::string& choice) {
      requested_.push_back(choice);
      return std::vector<std::string>{model, path};
    });
  }

  // Gives the message of the RuntimeError, or "<loaded>" on success; an exception of another kind
  // escapes and fails the test. The configuration stays installed afterwards.
  std::string load_failure(const std::string& config) {
    use_config(config);
    try {
      tl_anpr_ocr_v17_base("fp32", "univ");
    } catch (const RuntimeError& error) {
      return error.what();
    }
    return "<loaded>";
  }

  SeamReset reset_;
  testing::TempDir temp_;
  int configs_ = 0;
  std::vector<std::string> requested_;
};

// The fixture model reads "A1" from the dark image and "KR2" from the bright one, so a test can
// tell which input a reading belongs to.
const cv::Mat kDark(20, 60, CV_8UC3, cv::Scalar(0, 0, 0));
const cv::Mat kBright(20, 60, CV_8UC3, cv::Scalar(255, 255, 255));

TEST_F(ReaderWithFixture, ReadsABatchInOneRunWithTheRegionInForce) {
  auto reader = tl_anpr_ocr_v17("fp32", "univ");
  EXPECT_EQ(reader->active_backend(), "cpu");
  EXPECT_EQ(reader->current_region(), "univ");
  // Different images in one batch show that the readings come back in input order.
  auto readings = reader->predict({kDark, kBright, kDark});
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[0].text, "A1");
  EXPECT_EQ(readings[1].text, "KR2");
  EXPECT_EQ(readings[2].text, "A1");
  // An empty batch is no error. The type is written out because bare braces would not say which
  // argument is meant.
  EXPECT_TRUE(reader->predict(std::vector<cv::Mat>{}).empty());

  reader->set_region("Korea");
  EXPECT_EQ(reader->current_region(), "korea");
  auto restricted = reader->predict({kDark});
  // The class that wins without a restriction is not allowed for Korea. The allowed ones tie, the
  // end token is taken, and the reading stops before any text.
  EXPECT_EQ(restricted[0].text, "");
  EXPECT_EQ(restricted[0].confidence, 33);  // the end token among three equal allowed classes

  // A view with its own region leaves the shared one alone.
  auto univ = reader->view("univ");
  EXPECT_EQ(univ.predict({kDark})[0].text, "A1");
  EXPECT_EQ(reader->current_region(), "korea");
  reader->set_region("univ");
  // Without an argument a view takes the region in force at the time of the call.
  EXPECT_EQ(reader->view().region().region, "univ");

  // As in the detector, a wrong pixel type is a TypeError and an image without pixels a
  // ValueError.
  EXPECT_THROW(reader->predict({cv::Mat(5, 5, CV_8UC1, cv::Scalar(0))}), TypeError);
  EXPECT_THROW(reader->predict({cv::Mat(0, 5, CV_8UC3)}), ValueError);
}

TEST_F(ReaderWithFixture, RegionsOfTheModel) {
  auto reader = tl_anpr_ocr_v17("fp32", "DE");
  EXPECT_EQ(reader->current_region(), "eude");
  EXPECT_EQ(reader->available_regions(), (std::vector<std::string>{"eu", "eude", "korea", "univ"}));
  // The end token, class 3, is among the allowed classes, so a restricted reading can still stop.
  EXPECT_EQ(*reader->region_in_force().allowed_indices, (IndexList{3, 4, 5, 6, 7}));
  reader->set_region("eu");
  EXPECT_EQ(reader->current_region(), "eu");
  for (const char* name : {"universal", "all", "global", "world"}) {
    reader->set_region(name);
    EXPECT_EQ(reader->current_region(), "univ");
    // All eight classes of the fixture model, special ones included.
    EXPECT_EQ(reader->region_in_force().allowed_indices->size(), 8u);
  }
}

TEST_F(ReaderWithFixture, FallbackWarningText) {
  use_config(R"({"vocab": ["a","b","c","d","e"], "national_mappings": {"korea": [3, 4]}, "mean": [0], "std": [1],
                 "input_size": [16, 48], "max_seq_length": 5})");
  ConsoleCapture console;
  auto reader = tl_anpr_ocr_v17("fp32", "korea");
  reader->set_region("xx");
  // One warning for "xx" and none for the construction, since this model has "korea".
  ASSERT_EQ(console.warnings().size(), 1u);
  EXPECT_EQ(console.warnings()[0],
            "[OCR-V17] Region 'xx' (resolved: 'xx') not available in this model. Falling back to 'univ' (all 5 "
            "chars). Available: ['korea', 'univ']");
  EXPECT_EQ(reader->current_region(), "univ");

  // The configuration names just "eude", yet the messages below list "eu" as well, because the
  // group is built from it.
  use_config(R"({"vocab": ["a","b","c","d"], "national_mappings": {"eude": [3]}, "mean": [0], "std": [1],
                 "input_size": [16, 48], "max_seq_length": 5})");
  // Construction puts the already resolved key in force, so its warning names that key.
  auto german = tl_anpr_ocr_v17("fp32", "sa_group");
  german->set_region("SA-Group");
  // The capture spans both readers: one warning from before, one from this construction and one
  // from set_region().
  ASSERT_EQ(console.warnings().size(), 3u);
  EXPECT_EQ(console.warnings()[1],
            "[OCR-V17] Region 'sagroup' (resolved: 'sagroup') not available in this model. Falling back to "
            "'univ' (all 4 chars). Available: ['eu', 'eude', 'univ']");
  // set_region() quotes the name as the caller wrote it, together with the key it resolved to.
  EXPECT_EQ(console.warnings()[2],
            "[OCR-V17] Region 'SA-Group' (resolved: 'sagroup') not available in this model. Falling back to "
            "'univ' (all 4 chars). Available: ['eu', 'eude', 'univ']");
  // Warnings are collected apart from ordinary lines, and without verbose output there are none of
  // the latter.
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(ReaderWithFixture, ModelChoices) {
  for (const std::string name : {"fp16", "v17_v17_fp32", "FP32", ""}) {
    try {
      // The region is unknown too, but the model name is checked first, so the error is about the
      // model.
      tl_anpr_ocr_v17_base(name, "nowhere-land");
      FAIL() << name;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid model: " + name);
    }
  }
  EXPECT_TRUE(requested_.empty());  // refused before any download
  ConsoleCapture console;
  ::setenv("TOLVANE_VERBOSE", "1", 1);
  tl_anpr_ocr_v17_base("v17_int8", "kr");
  // The prefix is gone in the lookup, although the first console line still shows the name as
  // given.
  EXPECT_EQ(requested_, (std::vector<std::string>{"int8"}));
  const std::string cyan = "\x1b[96m[OCR-V17] ", reset = "\x1b[0m";
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], cyan + "Initializing V17: v17_int8, region: kr" + reset);
  EXPECT_EQ(lines[1], cyan + "Downloading: int8" + reset);
  EXPECT_EQ(lines[2].rfind(cyan + "Downloaded in ", 0), 0u);
  // The first line shows the region as given, "kr"; this one shows the key it resolved to and the
  // number of allowed classes.
  EXPECT_EQ(lines[3], cyan + "Region set to: korea (3 chars)" + reset);
  EXPECT_EQ(lines[4], cyan + "Initializing runtime..." + reset);
  EXPECT_EQ(lines[5], cyan + "Backend: cpu, Provider: CPUExecutionProvider" + reset);
  // the seconds with two decimals and a point, as every line of this kind writes them
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("\\x1b\\[96m\\[OCR-V17\\] Ready in [0-9]+\\.[0-9]{2}s\\x1b\\[0m")))
      << lines[6];
}

TEST_F(ReaderWithFixture, ConfigurationFailures) {
  const std::string good = read_fixture_config();
  for (const char* key : {"vocab", "national_mappings", "mean", "std", "input_size", "max_seq_length"}) {
    // Parsed anew for each key, so that one key at a time is missing.
    Json config = json_loads(good);
    config.erase(key);
    EXPECT_EQ(load_failure(config.dump()), "Load failed (rv17)") << key;
  }
  // Each value is valid JSON of the wrong type, length or size. 1e12, for example, is a number but
  // does not fit a 32-bit integer.
  const std::vector<std::pair<std::string, std::string>> replaced = {
      {"vocab", "\"abc\""},          {"vocab", "[1, 2]"},          {"national_mappings", "[]"},
      {"national_mappings", "{\"kr\": 3}"}, {"national_mappings", "{\"kr\": [\"3\"]}"}, {"input_size", "16"},
      {"input_size", "[16]"},        {"max_seq_length", "\"12\""}, {"max_seq_length", "1e12"},
      {"mean", "{}"},
  };
  for (const auto& [key, value] : replaced) {
    Json config = json_loads(good);
    config[key] = json_loads(value);
    EXPECT_EQ(load_failure(config.dump()), "Load failed (rv17)") << key << " " << value;
  }
  EXPECT_EQ(load_failure("[1, 2]"), "Load failed (rv17)");
  EXPECT_EQ(load_failure(""), "Load failed (rv17)");
  // Value errors of decoding and parsing keep their own message.
  std::string not_json = load_failure("{not json");
  // The parser's exact wording is left open; it just has to differ from the general text and not
  // be empty.
  EXPECT_NE(not_json, "Load failed (rv17)");
  EXPECT_FALSE(not_json.empty());
  // The byte 0xff cannot start a UTF-8 sequence, so the file fails in decoding, before any JSON is
  // parsed.
  EXPECT_EQ(load_failure("\xff{}"), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
  Json bad_mean = json_loads(good);
  // The type is right here, text being allowed, but the content is no number, so the conversion
  // error comes through with its own message.
  bad_mean["mean"] = Json::array({"abc"});
  EXPECT_EQ(load_failure(bad_mean.dump()), "could not convert string to float: 'abc'");
  // Accepted: numeric text, fractions of max_seq_length, extra keys.
  Json lenient = json_loads(good);
  lenient["mean"] = Json::array({"0.5", 1, true});
  lenient["max_seq_length"] = 7.9;
  EXPECT_EQ(load_failure(lenient.dump()), "<loaded>");
}

TEST_F(ReaderWithFixture, ProvisioningAndFileFailures) {
  // Returns the model without a configuration, while the reader needs both paths.
  override_reader_model_files_for_testing(
      [](const std::string&) { return std::vector<std::string>{fixture("reader_fixture.onnx")}; });
  EXPECT_THROW(tl_anpr_ocr_v17("fp32", "kr"), RuntimeError);
  override_reader_model_files_for_testing([](const std::string&) -> std::vector<std::string> {
    // The lookup throws a ValueError; the caller sees a RuntimeError with the same text.
    throw ValueError("Download failed (daomv17)");
  });
  try {
    tl_anpr_ocr_v17("fp32", "kr");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Download failed (daomv17)");
  }
  std::string empty = temp_.write("empty.onnx", "");
  // The configuration is the good one, so the empty model file is what makes the load fail.
  use_config(read_fixture_config(), empty);
  try {
    tl_anpr_ocr_v17("fp32", "kr");
    FAIL();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Load failed (rv17)");
  }
}

TEST_F(ReaderWithFixture, EmptyNationalMappingsOfferOnlyUniv) {
  // Empty mean and std lists are accepted as well; what must be there is the key.
  use_config(R"({"vocab": ["a","b","c","d"], "national_mappings": {}, "mean": [], "std": [],
                 "input_size": [16, 48], "max_seq_length": 3})");
  ConsoleCapture console;
  auto reader = tl_anpr_ocr_v17("fp32", "kr");
  EXPECT_EQ(reader->available_regions(), (std::vector<std::string>{"univ"}));
  EXPECT_EQ(reader->current_region(), "univ");
  // "kr" resolves to "korea", which this model lacks, so construction falls back to "univ" with
  // one warning instead of failing.
  EXPECT_EQ(console.warnings().size(), 1u);
}

TEST_F(ReaderWithFixture, BackendChoice) {
  struct Case {
    std::vector<std::string> providers;
    std::string requested;
    std::size_t warnings;
  };
  // Warnings are counted for backends that were asked for but are not listed. A missing "dml"
  // falls to the CPU and not to the listed CUDA, and "auto" stays silent even if the listed
  // provider then cannot start.
  const std::vector<Case> cases = {
      {{"CPUExecutionProvider"}, "auto", 0},
      {{"CPUExecutionProvider"}, "cuda", 1},
      {{"CUDAExecutionProvider", "CPUExecutionProvider"}, "dml", 1},  // CPU provider alone
      {{"CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}, "auto", 0},
      {{"CPUExecutionProvider"}, "cpu", 0},
  };
  for (const auto& item : cases) {
    ConsoleCapture console;
    ort::override_available_providers_for_testing(item.providers);
    auto reader = tl_anpr_ocr_v17("fp32", "kr", item.requested);
    EXPECT_EQ(reader->active_backend(), "cpu") << item.requested;  // what the session really runs on
    EXPECT_EQ(console.warnings().size(), item.warnings) << item.requested;
  }
}

TEST_F(ReaderWithFixture, ARegionSwitchNeverMixesTwoAlphabetsInOneReading) {
  auto reader = tl_anpr_ocr_v17("fp32", "univ");
  const auto univ = reader->predict({kDark})[0];
  reader->set_region("korea");
  const auto korea = reader->predict({kDark})[0];
  // The check below needs two readings that differ; with equal ones a mix could not be noticed.
  ASSERT_NE(univ.text, korea.text);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread switcher([&] {
    // Flips the region without a pause until the readers are done, so that switches are likely to
    // fall inside a predict() call.
    for (int i = 0; !stop; ++i) reader->set_region(i % 2 ? "korea" : "univ");
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        for (const auto& reading : reader->predict({kDark, kDark})) {
          // Text and confidence must come from the same region; the text of one with the
          // confidence of the other counts as mixed.
          const bool pure = (reading.text == univ.text && reading.confidence == univ.confidence) ||
                            (reading.text == korea.text && reading.confidence == korea.confidence);
          if (!pure) ++mixed;
        }
      }
    });
  }
  // The readers are joined before `stop` is set, so switching goes on for as long as they run.
  for (auto& thread : readers) thread.join();
  stop = true;
  switcher.join();
  EXPECT_EQ(mixed.load(), 0);
}

// Six plates side by side, each the dark crop.
class SixPlates : public PlateDetectorApi {
 public:
  std::vector<PlateDetection> detect(const cv::Mat&) override {
    std::vector<PlateDetection> found;
    // Plate i covers x from 60 * i to 60 * (i + 1), so the six fill the 360 by 20 image and each
    // crop has the size of kDark.
    for (int i = 0; i < 6; ++i) found.push_back({{60.0f * i, 0.0f, 60.0f * (i + 1), 20.0f}, 0.9f});
    return found;
  }
};

TEST_F(ReaderWithFixture, ARegionSwitchNeverSplitsOneRecognitionRun) {
  auto reader = tl_anpr_ocr_v17("fp32", "univ");
  const std::string univ = reader->predict({kDark})[0].text;
  // Read through a view, so the shared reader keeps "univ".
  const std::string korea = reader->view("korea").predict({kDark})[0].text;
  ASSERT_NE(univ, korea);
  SixPlates detector;
  const cv::Mat image(20, 360, CV_8UC3, cv::Scalar(0, 0, 0));
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int i = 0; !stop; ++i) reader->set_region(i % 2 ? "korea" : "univ");
  });
  int split = 0;
  std::set<std::string> seen;
  for (int run = 0; run < 60; ++run) {
    const Json output = tolvane_anpr_from_cv2(&detector, reader.get(), image);
    std::set<std::string> texts;
    for (const auto& plate : output["results"]) texts.insert(plate["ocr"].get<std::string>());
    // The six crops are alike, so two different texts in one run mean that the region changed
    // between plates.
    if (texts.size() != 1) ++split;
    seen.insert(texts.begin(), texts.end());
  }
  stop = true;
  switcher.join();
  EXPECT_EQ(split, 0);
  // Thread timing decides which regions were met, so either one is enough.
  EXPECT_TRUE(seen.count(univ) || seen.count(korea));

  // A view passed as the reader keeps its region for the whole run, and for every run.
  reader->set_region("korea");
  ReaderView view = reader->view("univ");
  const Json output = tolvane_anpr_from_cv2(&detector, &view, image);
  ASSERT_EQ(output["results"].size(), 6u);
  // The shared reader is on "korea" at this point, so "univ" texts can come just from the view.
  for (const auto& plate : output["results"]) EXPECT_EQ(plate["ocr"], univ);
}

TEST(ReaderFactoryByVersion, Versions) {
  // A missing and an empty version both pass, the letter case does not matter, and the bare number
  // will do.
  for (const std::optional<std::string> accepted :
       {std::optional<std::string>("v17"), std::optional<std::string>("V17"), std::optional<std::string>("17"),
        std::optional<std::string>(""), std::optional<std::string>()}) {
    EXPECT_NO_THROW(check_reader_version(accepted));
  }
  // Removed generations share one fixed message, which does not quote the version asked for.
  for (const std::string removed : {"v14", "14", "V15", "15", "v16", "16"}) {
    try {
      check_reader_version(removed);
      FAIL() << removed;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), kRemovedGenerationMessage);
    }
  }
  // The version is not trimmed, so a trailing blank makes "v17 " unknown, and the message repeats
  // it with the blank.
  for (const std::string unknown : {"v18", "v17 ", "latest"}) {
    try {
      check_reader_version(unknown);
      FAIL() << unknown;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid version: " + unknown + ". Use 'v17'");
    }
  }
}

}  // namespace
}  // namespace tolvane::sdk
