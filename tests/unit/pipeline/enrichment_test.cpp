/*
 * Checks how answers from an enrichment client are merged into plate results. run_with sends
 * scripted plates through the pipeline with fakes, and the tests compare the output rows, the keys
 * beside them and their order. Records are matched to plates by position, and a failing client
 * leaves the plate results usable with the failure described in mmc_error. Many checks compare
 * dumps, because 0 and 0.0 are equal as numbers but differ as text.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "pipeline_fakes.hpp"
#include "sdk/enrichment_merge.hpp"

namespace tolvane::sdk::testing {
namespace {

Json run_with(FakeEnrichment& enrichment, int plates, bool with_reader = true) {
  std::vector<PlateDetection> boxes;
  // Boxes are 5 wide and start 10 apart, so the third covers x from 20 to 25. The image is 40
  // wide, which leaves room for four.
  for (int i = 0; i < plates; ++i) boxes.push_back(box(10.0f * i, 0, 10.0f * i + 5, 5));
  FakeDetector detector(boxes);
  FakeReader reader;
  // Without a reader the plate texts start out empty, which lets the record's plate text fill
  // them.
  return tolvane_anpr_from_cv2(&detector, with_reader ? &reader : nullptr, patterned(20, 40), &enrichment);
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(EnrichmentPlateList, RelativeBoxesToFourPlaces) {
  Json rows = Json::array({Json{{"ocr", "AB1"}, {"ltrb", {37, 120, 97, 151}}}, Json{{"ltrb", {0, 0, 640, 480}}}});
  // Pixels are divided by image width or height: 37 / 640 = 0.0578125 becomes 0.0578 and 151 / 480
  // = 0.31458 becomes 0.3146. A row without text is sent with an empty one.
  EXPECT_EQ(enrichment_plate_list(rows, 640, 480).dump(),
            R"([{"ocr":"AB1","ltrb":[0.0578,0.25,0.1516,0.3146]},{"ocr":"","ltrb":[0.0,0.0,1.0,1.0]}])");
}

TEST(Enrichment, RecordsMergeByPositionAndEnvelopeKeysFollow) {
  FakeEnrichment enrichment([](const Json&) {
    Json reply = Json::object();
    reply["results"] = Json::array({record("VW", "X1", 0.5), record("BMW", "", 0.5)});
    reply["mmc_backend"] = "local";
    reply["mmc_request_id"] = "r-1";
    reply["mmc_model_sec"] = 0.123;
    reply["_client_sec"] = 0.2;
    return reply;
  });
  // Three plates meet two records, so the third row keeps just its four plate keys.
  const Json output = run_with(enrichment, 3);
  EXPECT_EQ(enrichment.calls, 1);
  ASSERT_EQ(output["results"].size(), 3u);
  // Reader text is never replaced; the record's keys follow the four plate keys in its order.
  EXPECT_EQ(output["results"][0].dump(),
            R"({"ocr":"P1","ocr_conf":81,"ltrb":[0,0,5,5],"ltrb_conf":50,"mmc_make":"VW","mmc_make_conf":0.9,"mmc_plate":"X1","mmc_plate_conf":0.5})");
  EXPECT_EQ(output["results"][2].dump(), R"({"ocr":"P3","ocr_conf":83,"ltrb":[20,0,25,5],"ltrb_conf":50})");
  // The order is the pipeline's, not the reply's, where the request id came before the model time.
  // mmc_backend and _client_sec are not passed on.
  EXPECT_EQ(keys_of(output), (std::vector<std::string>{"results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_model_sec",
                                                        "mmc_request_id"}));
}

TEST(Enrichment, EmptyReaderTextIsFilledFromTheRecord) {
  // Four records for three plates: the last has no row and is ignored without an error.
  FakeEnrichment enrichment([](const Json&) {
    return Json{{"results", Json::array({record("VW", "AB 123", 0.87), record("VW", "CD 4", std::nullopt),
                                         record("VW", "", 0.99), record("VW", "EF5", 0.87)})}};
  });
  const Json output = run_with(enrichment, 3, /*with_reader=*/false);
  EXPECT_EQ(output["results"][0]["ocr"], "AB 123");
  // 0.87 is scaled to a percentage and stays a float. The second record has no confidence key and
  // gives integer 0. The third has no plate text, so its 0.99 is not used and the row shows 0.0.
  EXPECT_EQ(output["results"][0]["ocr_conf"].dump(), "87.0");
  EXPECT_EQ(output["results"][1]["ocr"], "CD 4");
  EXPECT_EQ(output["results"][1]["ocr_conf"].dump(), "0");
  EXPECT_EQ(output["results"][2]["ocr"], "");
  EXPECT_EQ(output["results"][2]["ocr_conf"].dump(), "0.0");
  EXPECT_FALSE(output.contains("mmc_error"));
}

TEST(Enrichment, AnOddPlateConfidenceCountsZeroForItsRowOnly) {
  // None of these is a number: null, a numeric string, an object and a list. The text is still
  // taken over, and the next row keeps its 87.0.
  for (const Json& odd : {Json(nullptr), Json("0.9"), Json::object(), Json::array({0.9})}) {
    FakeEnrichment enrichment([&](const Json&) {
      Json first = record("VW", "AB 123", 0.5);
      first["mmc_plate_conf"] = odd;
      return Json{{"results", Json::array({first, record("BMW", "CD 4", 0.87)})}, {"mmc_request_id", "r-2"}};
    });
    const Json output = run_with(enrichment, 2, /*with_reader=*/false);
    EXPECT_FALSE(output.contains("mmc_error")) << odd.dump();
    EXPECT_EQ(output["results"][0]["ocr"], "AB 123") << odd.dump();
    EXPECT_EQ(output["results"][0]["ocr_conf"].dump(), "0.0") << odd.dump();
    EXPECT_EQ(output["results"][1]["ocr_conf"].dump(), "87.0") << odd.dump();
    EXPECT_EQ(output["mmc_request_id"], "r-2") << odd.dump();
  }
}

TEST(Enrichment, ReplyWithoutResultsStillGivesEnvelope) {
  FakeEnrichment enrichment([](const Json&) { return Json{{"mmc_daily_limit", 100}, {"mmc_calls_today", 7}}; });
  const Json output = run_with(enrichment, 1);
  EXPECT_EQ(keys_of(output["results"][0]), (std::vector<std::string>{"ocr", "ocr_conf", "ltrb", "ltrb_conf"}));
  EXPECT_EQ(output["mmc_daily_limit"], 100);
  EXPECT_EQ(output["mmc_calls_today"], 7);
}

TEST(Enrichment, CloudClientsOwnErrorIsKept) {
  FakeEnrichment enrichment([](const Json&) {
    return Json{{"results", Json::array({record("VW", "", 0.1)})}, {"mmc_error", "model overloaded"}};
  });
  const Json output = run_with(enrichment, 1);
  // An error reported inside a reply does not stop the merge, unlike one that is thrown.
  EXPECT_EQ(output["mmc_error"], "model overloaded");
  EXPECT_EQ(output["results"][0]["mmc_make"], "VW");
}

TEST(Enrichment, FailuresBecomeMmcErrorTexts) {
  struct Case {
    const char* what;
    std::function<Json(const Json&)> reply;
    std::string mmc_error;
  };
  // A plain RuntimeError passes on its bare message, while other kinds get a type name in front.
  // The names follow Python: a TransportError appears as ConnectionError, and a JSON array or
  // number as 'list' or 'int'. ForeignError supplies its own name.
  const std::vector<Case> cases = {
      {"quota", [](const Json&) -> Json { throw RuntimeError("Daily quota exceeded"); }, "Daily quota exceeded"},
      {"invalid image", [](const Json&) -> Json { throw ValueError("Invalid image"); }, "ValueError: Invalid image"},
      {"connection", [](const Json&) -> Json { throw RuntimeError("Connection failed: refused"); },
       "Connection failed: refused"},
      {"local server down",
       [](const Json&) -> Json { throw http::TransportError(http::FailureKind::NoReply, "connection refused"); },
       "ConnectionError: connection refused"},
      {"python subclass of RuntimeError",
       [](const Json&) -> Json { throw ForeignError("QuotaError", "over"); }, "QuotaError: over"},
      {"reply not a mapping", [](const Json&) { return Json::array(); }, "AttributeError: 'list' object has no attribute 'get'"},
      {"record not a mapping", [](const Json&) { return Json{{"results", Json::array({1})}}; },
       "AttributeError: 'int' object has no attribute 'items'"},
  };
  for (const auto& c : cases) {
    FakeEnrichment enrichment(c.reply);
    const Json output = run_with(enrichment, 2);
    EXPECT_EQ(output["mmc_error"], c.mmc_error) << c.what;
    EXPECT_EQ(output["results"][0]["ocr"], "P1") << c.what;
    EXPECT_FALSE(output.contains("mmc_request_id")) << c.what;
  }
}

TEST(Enrichment, FailureMidMergeKeepsEarlierRows) {
  FakeEnrichment enrichment([](const Json&) {
    // Rows are changed in place one after another, so the first is already merged when the string
    // in second place fails. Keys beside the results are copied after the rows, which is why
    // mmc_request_sec is absent.
    return Json{{"results", Json::array({record("VW", "", 0.5), "broken"})}, {"mmc_request_sec", 1.0}};
  });
  const Json output = run_with(enrichment, 2);
  EXPECT_EQ(output["results"][0]["mmc_make"], "VW");
  EXPECT_EQ(output["mmc_error"], "AttributeError: 'str' object has no attribute 'items'");
  EXPECT_FALSE(output.contains("mmc_request_sec"));
}

TEST(Enrichment, InterruptionsPassThrough) {
  FakeEnrichment enrichment([](const Json&) -> Json { throw KeyboardInterrupt(""); });
  // KeyboardInterrupt must reach the caller; turning it into an mmc_error text would swallow a
  // request to stop.
  EXPECT_THROW(run_with(enrichment, 1), KeyboardInterrupt);
}

}  // namespace
}  // namespace tolvane::sdk::testing
