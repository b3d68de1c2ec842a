#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "mmc/cloud_client.hpp"

namespace tolvane::mmc {
namespace {

TEST(CloudRequest, MultipartBodyByteForByte) {
  const Json plates = json_loads(R"([{"ocr": "서울12가3456", "ltrb": [0.1234, 2, 3, 4]}])");
  const std::string body = build_enrich_body("----B1700000000123", "acct", "cred", std::string("\xff\xd8JPEG\x00", 7), plates);
  const std::string expected =
      "------B1700000000123\r\n"
      "Content-Disposition: form-data; name=\"user\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "{\"user_id\": \"acct\", \"signature\": \"cred\"}\r\n"
      "------B1700000000123\r\n"
      "Content-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      std::string("\xff\xd8JPEG\x00", 7) +
      "\r\n------B1700000000123\r\n"
      "Content-Disposition: form-data; name=\"anpr_results\"\r\n"
      "Content-Type: application/json\r\n\r\n"
      "{\"results\": [{\"ocr\": \"\\uc11c\\uc6b812\\uac003456\", \"ltrb\": [0.1234, 2, 3, 4]}]}\r\n"
      "------B1700000000123--\r\n";
  EXPECT_EQ(body, expected);
}

TEST(CloudRequest, UsageAddress) {
  EXPECT_EQ(usage_address("https://h:8443/v1/mmc/anpr"), "https://h:8443/v1/mmc/usage");
  EXPECT_EQ(usage_address("https://h/api/v1/a/v1/b"), "https://h/api/v1/mmc/usage");
  EXPECT_EQ(usage_address("https://h/enrich"), "https://h/enrich/v1/mmc/usage");
}

TEST(CloudClient, ConstructionRules) {
  CloudSettings settings;
  settings.endpoint = "";
  try {
    tl_anpr_mmc client("u", "c", "", settings);
    ADD_FAILURE();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "MMC endpoint unavailable");
  }
  settings.endpoint = "http://mmc.example.com/v1/mmc/anpr";
  EXPECT_THROW(tl_anpr_mmc("u", "c", "", settings), RuntimeError);  // credential never over plain HTTP
  settings.allow_plain_http = true;
  EXPECT_NO_THROW(tl_anpr_mmc("u", "c", "", settings));
  settings.allow_plain_http = false;
  settings.endpoint = "http://127.0.0.1:9/v1/mmc/anpr";
  const tl_anpr_mmc loopback("u", " \t cred \n", "", settings);
  EXPECT_EQ(loopback.credential(), "cred");
}

TEST(CloudClient, InputFailuresSendNothing) {
  CloudSettings settings;
  settings.endpoint = "http://127.0.0.1:9/v1/mmc/anpr";  // nothing listens: a request would fail otherwise
  tl_anpr_mmc client("u", "c", "", settings);
  for (const Json& plates : {Json(nullptr), Json::array()}) {
    try {
      client.enrich(FrameImage::encoded("x"), plates);
      ADD_FAILURE();
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Empty ANPR results");
    }
  }
  try {
    client.enrich(FrameImage::encoded(""), json_loads(R"([{"ocr": "A"}])"));
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid image");
  }
}

}  // namespace
}  // namespace tolvane::mmc
