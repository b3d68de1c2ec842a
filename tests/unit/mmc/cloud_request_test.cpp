/*
 * Checks the cloud client's request building, address rules and input checks, along with the fixed
 * download addresses of the local settings, without needing a live server. The body and address
 * tests call plain functions and compare text. The client tests use a loopback address, so a
 * request sent by mistake would surface as a different error.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/errors.hpp"
#include "mmc/cloud_client.hpp"
#include "mmc/local_settings.hpp"

namespace tolvane::mmc {
namespace {

TEST(CloudRequest, MultipartBodyByteForByte) {
  const Json plates = json_loads(R"([{"ocr": "서울12가3456", "ltrb": [0.1234, 2, 3, 4]}])");
  // The length 7 is given because the image bytes end in a zero, which a plain C string would
  // lose. The boundary already starts with four dashes, each separator puts two more in front, and
  // the closing one adds two at the end.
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

// Construction itself enforces the endpoint rules, before any request. Plain HTTP is refused for a
// remote host but accepted for loopback, and blanks around the credential are trimmed.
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
  for (const char* name : {"TOLVANE_MMC_URL", "TOLVANE_MMC_SECRET_HEADER", "TOLVANE_MMC_ALLOW_HTTP"}) {
    ::setenv(name, name == std::string("TOLVANE_MMC_ALLOW_HTTP") ? "1" : "http://mmc.example.com/v1/mmc/anpr", 1);
  }
  EXPECT_EQ(cloud_settings().endpoint, CloudSettings{}.endpoint);  // no environment re-points the service
  EXPECT_EQ(cloud_settings().secret_header, "X-MMC-Secret");
  // The variables are still set here, so this shows that TOLVANE_MMC_ALLOW_HTTP does not lift the
  // refusal either. They must be removed only afterwards.
  EXPECT_THROW(tl_anpr_mmc("u", "c", "", settings), RuntimeError);
  for (const char* name : {"TOLVANE_MMC_URL", "TOLVANE_MMC_SECRET_HEADER", "TOLVANE_MMC_ALLOW_HTTP"}) ::unsetenv(name);
  settings.endpoint = "http://127.0.0.1:9/v1/mmc/anpr";
  const tl_anpr_mmc loopback("u", " \t cred \n", "", settings);
  EXPECT_EQ(loopback.credential(), "cred");
}

TEST(CloudClient, InputFailuresSendNothing) {
  CloudSettings settings;
  settings.endpoint = "http://127.0.0.1:9/v1/mmc/anpr";  // nothing listens: a request would fail otherwise
  tl_anpr_mmc client("u", "c", "", settings);
  // Null and an empty array count as the same failure, and both must be reported before anything
  // is sent.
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

namespace tolvane::mmc {
namespace {

TEST(RemoteAddresses, NoEnvironmentVariableRePointsThemAndPlainHttpIsForLoopbackOnly) {
  const char* names[] = {"TOLVANE_HF_MIRROR", "TOLVANE_VLM_STORE_URL", "TOLVANE_LLAMA_RELEASES_API",
                         "TOLVANE_LLAMA_DOWNLOAD_URL"};
  for (const char* name : names) ::setenv(name, "http://elsewhere.example/", 1);
  // The variables exist only while the settings are built, which is when an override would be
  // picked up. The result is then compared with default-constructed settings, so the test need not
  // repeat the addresses.
  const LocalSettings settings = settings_for_home("/home/someone");
  for (const char* name : names) ::unsetenv(name);
  const LocalSettings built_in;
  EXPECT_EQ(settings.hub_mirror, built_in.hub_mirror);
  EXPECT_EQ(settings.object_store_base, built_in.object_store_base);
  EXPECT_EQ(settings.llama_api_latest, built_in.llama_api_latest);
  EXPECT_EQ(settings.llama_download_base, built_in.llama_download_base);
  // The answer depends on the host, not on the scheme asked for: a remote http address still
  // yields only https. The IPv6 loopback address in brackets is recognised like 127.0.0.1.
  EXPECT_EQ(allowed_protocols("http://elsewhere.example/a"), "https");
  EXPECT_EQ(allowed_protocols("http://127.0.0.1:9/a"), "http,https");
  EXPECT_EQ(allowed_protocols("http://[::1]:9/a"), "http,https");
}

}  // namespace
}  // namespace tolvane::mmc
