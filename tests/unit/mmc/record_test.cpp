/*
 * Checks the path from a model's free text to a flat record: extract_json finds the JSON object in
 * the text, and to_mmc turns that object into a fixed set of keys with text values and
 * confidences. Missing fields fall back to defaults, present ones are converted. Bad text raises
 * ValueError, whereas most unusable confidences become 0.0.
 */
#include "mmc/mmc_record.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tolvane::mmc {
namespace {

TEST(MmcRecord, EmptyAnswerGivesDefaultRecordInOrder) {
  const Json record = to_mmc(Json::object());
  const std::vector<std::string> keys = {"mmc_make",         "mmc_make_conf",         "mmc_model",
                                         "mmc_model_conf",   "mmc_color",             "mmc_color_conf",
                                         "mmc_type",         "mmc_type_conf",         "mmc_plate",
                                         "mmc_plate_conf",   "mmc_plate_nation",      "mmc_plate_nation_conf",
                                         "mmc_vehicle_side", "mmc_vehicle_side_conf"};
  std::vector<std::string> seen;
  for (const auto& item : record.items()) seen.push_back(item.key());
  // Comparing the vectors checks the order as well as the names, so the record has to keep its
  // insertion order.
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(record["mmc_make"], "unknown");
  EXPECT_EQ(record["mmc_plate"], "");
  // The type needs its own check because an integer 0 would compare equal to 0.0.
  EXPECT_TRUE(record["mmc_make_conf"].is_number_float());
  EXPECT_EQ(record, default_mmc_record());
}

TEST(MmcRecord, FieldValuesBecomeSingleLineText) {
  const Json answer = json_loads(
      R"({"make": null, "model": 3, "color": true, "type": "", "plate_nation": "  two\r\nwords\n",
          "mmc_make": "ignored", "vehicle_side": 1.0})");
  const Json record = to_mmc(answer);
  // A null that is present becomes the text "None"; the default "unknown" is for a missing key.
  // The prefixed "mmc_make" in the answer has no effect.
  EXPECT_EQ(record["mmc_make"], "None");
  EXPECT_EQ(record["mmc_model"], "3");
  EXPECT_EQ(record["mmc_color"], "True");
  EXPECT_EQ(record["mmc_type"], "");
  EXPECT_EQ(record["mmc_plate"], "");
  // The ends are trimmed, and \r and \n each turn into a space, which leaves two between the
  // words.
  EXPECT_EQ(record["mmc_plate_nation"], "two  words");
  EXPECT_EQ(record["mmc_vehicle_side"], "1.0");
}

TEST(MmcRecord, ConfidencesRoundedNeverClamped) {
  struct Case {
    const char* json;
    double expected;
  };
  // Ties go to the even digit: 0.125 is 12.5 hundredths and gives 0.12, 0.875 is 87.5 and gives
  // 0.88. Numeric strings are accepted with blanks around them, but a string spelling NaN or
  // infinity counts as 0.0.
  const Case cases[] = {{"0.3333", 0.33}, {"0.125", 0.12}, {"0.875", 0.88}, {"1.5", 1.5},     {"-0.2", -0.2},
                        {"\" 0.87 \"", 0.87}, {"\"word\"", 0.0}, {"null", 0.0}, {"true", 1.0}, {"[1]", 0.0},
                        {"2", 2.0}, {"\"nan\"", 0.0}, {"\" -Infinity\"", 0.0}};
  for (const auto& c : cases) {
    const Json record = to_mmc(json_loads(std::string(R"({"make_conf": )") + c.json + "}"));
    EXPECT_DOUBLE_EQ(record["mmc_make_conf"].get<double>(), c.expected) << c.json;
    EXPECT_TRUE(record["mmc_make_conf"].is_number_float()) << c.json;
  }
}

TEST(MmcRecord, ConfidenceBeyondADoubleFailsTheRecord) {
  // the caller gives the plate the default record; no infinity is ever stored
  EXPECT_THROW(to_mmc(json_loads(R"({"make": "Fiat", "make_conf": 1)" + std::string(400, '0') + "}")), ValueError);
}

TEST(ExtractJson, TakesFirstOpeningToLastClosingBrace) {
  EXPECT_EQ(extract_json(std::string("Sure! ```json\n{\"make\": \"VW\"}\n``` done"))["make"], "VW");
  struct Failure {
    std::optional<std::string> text;
    const char* message;
  };
  // Null and empty text share one message. In "} before {" the last closing brace comes ahead of
  // the first opening one, so there is no span to parse.
  const Failure failures[] = {{std::nullopt, "empty"}, {std::string(), "empty"}, {std::string("no braces"), "no json"},
                              {std::string("} before {"), "no json"}, {std::string("{\"make\": \"cut off"), "no json"}};
  for (const auto& f : failures) {
    try {
      extract_json(f.text);
      ADD_FAILURE() << f.message;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), f.message);
    }
  }
  // Two objects: the span between them is not one document.
  EXPECT_THROW(extract_json(std::string("{\"a\": 1} and {\"b\": 2}")), ValueError);
}

}  // namespace
}  // namespace tolvane::mmc
