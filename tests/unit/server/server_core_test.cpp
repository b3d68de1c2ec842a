// The server core's own rules: the log ring and live-event queues, the source
// label, the daily quota flag, detection image files and the envelope's base64
// reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/errors.hpp"
#include "common/image_io.hpp"
#include "server/core/detection_images.hpp"
#include "server/core/process_image.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/routes/detection_envelope.hpp"

namespace core = tolvane::server::core;
namespace routes = tolvane::server::routes;
using tolvane::Json;

TEST(ServerLog, SubscribersShareOneCopyOfEachEntry) {
  // Clients that do not read cost a pointer per entry each, not a copy of it.
  auto first = std::make_shared<core::SubscriberQueue>();
  auto second = std::make_shared<core::SubscriberQueue>();
  core::live_events().subscribe(first);
  core::live_events().subscribe(second);
  testing::internal::CaptureStdout();
  core::add_log(std::string(100000, 'x'));
  testing::internal::GetCapturedStdout();
  core::live_events().unsubscribe(first);
  core::live_events().unsubscribe(second);
  // Both queues were unsubscribed before this, so draining also shows that a queue keeps what it
  // received after it has left the live events.
  const auto one = first->drain();
  const auto other = second->drain();
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  // Addresses are compared, not texts: two equal copies of the long message would fail here.
  EXPECT_EQ(one.front().get(), other.front().get());
}

TEST(ServerLog, RingKeepsTheLast500EntriesAndQueuesDropTheirOldest) {
  auto queue = std::make_shared<core::SubscriberQueue>();
  core::live_events().subscribe(queue);
  testing::internal::CaptureStdout();
  // Counting from 0 to 500 writes 501 entries, one more than the ring holds. That pushes out
  // "entry 0" and anything left by earlier tests.
  for (int i = 0; i <= 500; ++i)
    core::add_log("entry " + std::to_string(i), i == 0 ? "odd-level" : "info");
  core::fire_watchlist_alert(Json{{"plate", "AB123"}, {"label", "stolen"}}, 7);
  const std::string console = testing::internal::GetCapturedStdout();
  core::live_events().unsubscribe(queue);

  const auto entries = core::recent_log_entries();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front()["message"], "entry 1");
  EXPECT_EQ(entries.back()["message"], "entry 500");
  EXPECT_NE(console.find("] [i] entry 0\n"),
            std::string::npos); // an unknown level prints "i"
  EXPECT_EQ(console.find("WATCHLIST"),
            std::string::npos); // alerts never reach the console

  // The queue was sent 501 log entries and one alert, 502 in all, and keeps the newest 100. The
  // first 402, "entry 0" to "entry 401", are dropped.
  const auto queued = queue->drain();
  ASSERT_EQ(queued.size(), 100u);
  EXPECT_EQ((*queued.front())["message"],
            "entry 402"); // 99 log entries and the alert
  EXPECT_EQ((*queued.back())["level"], "alert");
  EXPECT_EQ((*queued.back())["message"], "WATCHLIST ALERT: AB123 [stolen]");
  EXPECT_EQ((*queued.back())["detection_id"], 7);
  EXPECT_EQ(core::recent_log_entries(1).front()["message"],
            "entry 500"); // the alert is not in the ring
}

// The fallback treats bytes in two ways: the invalid \xFF becomes the four characters \xff, while
// each of the two bytes of the valid é becomes one replacement character. The literal is split
// after \xFF because the compiler would otherwise read the following b as a further hex digit.
TEST(ServerLog, ConsoleFallbackForInvalidUtf8KeepsTheRingText) {
  EXPECT_EQ(core::console_fallback("a\xFF"
                                   "b\xC3\xA9"),
            "a\\xffb\xEF\xBF\xBD\xEF\xBF\xBD");
  testing::internal::CaptureStdout();
  // These three bytes would encode a surrogate, which UTF-8 forbids. The console shows them as
  // escapes, while the ring keeps the raw bytes.
  core::add_log("bad \xED\xA0\x80 byte");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("bad \\xed\\xa0\\x80 byte"), std::string::npos);
  EXPECT_EQ(core::recent_log_entries(1).front()["message"],
            "bad \xED\xA0\x80 byte");
}

// Eight writers with 200 entries each make 1600, more than the ring of 500 and the queue of 100
// can hold, so both must end exactly full.
TEST(ServerLog, ConcurrentWritersLoseNothing) {
  auto queue = std::make_shared<core::SubscriberQueue>();
  core::live_events().subscribe(queue);
  testing::internal::CaptureStdout();
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 200; ++i)
        core::add_log("parallel");
    });
  }
  for (auto &writer : writers)
    writer.join();
  testing::internal::GetCapturedStdout();
  core::live_events().unsubscribe(queue);
  EXPECT_EQ(queue->size(), 100u);
  EXPECT_EQ(core::recent_log_entries().size(), 500u);
}

// White space is trimmed at the ends and each inner run becomes one blank before the text is cut
// to 64 characters. A text with nothing left gives no value. In the case of 63 y, two blanks and a
// z, collapsing leaves 65 characters, and the cut drops the z but keeps the blank. In the last
// case é counts as one character, so the result has 64 characters in 65 bytes.
TEST(CleanSource, Table) {
  const std::string seventy(70, 'x');
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n\xE3\x80\x80 ",
       std::nullopt}, // ideographic space counts as white space
      {"  gate\tnorth\n", "gate north"},
      {seventy, std::string(64, 'x')},
      {std::string(63, 'y') + "  z",
       std::string(63, 'y') + " "}, // the cut right after a blank keeps it
      {"\xC3\xA9" + std::string(70, 'e'),
       "\xC3\xA9" + std::string(63, 'e')}, // characters, not bytes
  };
  for (const auto &c : cases)
    EXPECT_EQ(core::clean_source(c.in), c.out) << c.in.value_or("<none>");
}

// Kept outside the test so that scripted_today, a plain function without arguments, can read the
// day the test sets.
std::int64_t fake_today = 20260101;
std::int64_t scripted_today() { return fake_today; }

TEST(QuotaFlag, ResetsWhenTheDayChanges) {
  core::set_today_for_testing(scripted_today);
  core::ServerState &s = core::state();
  s.set_mmc_quota_exhausted(true);
  EXPECT_TRUE(s.mmc_quota_exhausted());
  fake_today = 20260102;
  // Nothing cleared the flag in between: reading it on a day other than the one it was set on is
  // enough to get false.
  EXPECT_FALSE(s.mmc_quota_exhausted());
  s.set_mmc_quota_exhausted(false);
  // The hook applies to the whole process, so it is taken out before other tests run.
  core::set_today_for_testing(nullptr);
}

// The expected values fit a margin of a tenth of the longer side, clipped to the image. The box
// 600,400 to 638,470 is 38 by 70, so the margin is 7: left and top become 593 and 393, the right
// edge 645 is clipped to 640 and the bottom is 477, giving 47 by 84. In the last case fractions
// are cut off first, 199.99 to 199, and the margin 9.9 becomes 9.
TEST(DetectionImages, PaddedCropTable) {
  const struct {
    Json box;
    int width, height;
    cv::Rect expected;
  } cases[] = {
      {Json::array({100, 200, 300, 250}), 1280, 720, {80, 180, 240, 90}},
      {Json::array({0, 0, 50, 20}), 640, 480, {0, 0, 55, 25}},
      {Json::array({600, 400, 638, 470}), 640, 480, {593, 393, 47, 84}},
      {Json::array({100.9, 50.2, 199.99, 80.5}), 640, 480, {91, 41, 117, 48}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(core::padded_crop(c.box, c.width, c.height), c.expected) << c.box;
  // Both refusals raise ValueError: a box with three numbers, and one that starts at x 700 in an
  // image 640 wide and ends left of its start.
  EXPECT_THROW(core::padded_crop(Json::array({1, 2, 3}), 640, 480),
               tolvane::ValueError);
  EXPECT_THROW(core::padded_crop(Json::array({700, 10, 650, 20}), 640, 480),
               tolvane::ValueError);
}

TEST(DetectionImages, FilesThumbnailAndPartialRecord) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("detection_images_" + std::to_string(::getpid()));
  // Clears anything left by an earlier process that had the same id.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // cv::Mat takes rows before columns, so this is 1920 wide and 1080 high. The thumbnail's longer
  // side becomes 480: a factor of 0.25 gives 480 by 270, and the tall image below, at 0.48,
  // becomes 144 by 480.
  const cv::Mat wide(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
  testing::internal::CaptureStdout();
  Json paths = core::save_detection_images(wide, Json::array(), 42, dir);
  EXPECT_EQ(paths, (Json{{"full", "42_full.jpg"},
                         {"thumbnail", "42_thumb.jpg"},
                         {"crops", Json::array()}}));
  EXPECT_EQ(tolvane::read_image_bgr(dir / "images" / "42_thumb.jpg").size(),
            cv::Size(480, 270));

  const cv::Mat tall(1000, 300, CV_8UC3, cv::Scalar(1, 2, 3));
  // The first box is good and the second has only three numbers, so saving fails partway. Files
  // already written stay on disk and the record keeps "full" and "thumbnail", but it has no
  // "crops" key, not even for the crop that was saved. The error goes to the console instead of
  // the caller.
  paths = core::save_detection_images(
      tall,
      Json::array({Json::array({10, 10, 50, 30}), Json::array({1, 2, 3})}), 43,
      dir);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(paths,
            (Json{{"full", "43_full.jpg"}, {"thumbnail", "43_thumb.jpg"}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "images" / "43_crop_0.jpg"));
  EXPECT_NE(console.find("[!] Image save error: "), std::string::npos);
  EXPECT_EQ(tolvane::read_image_bgr(dir / "images" / "43_thumb.jpg").size(),
            cv::Size(144, 480));

  // Without a detection id, or without a folder in the next call, the record comes back empty.
  EXPECT_EQ(core::save_detection_images(tall, Json::array(), 0, dir),
            Json::object());
  EXPECT_EQ(core::save_detection_images(tall, Json::array(), 44, std::nullopt),
            Json::object());
  std::filesystem::remove_all(dir);
}

// Characters outside the alphabet are skipped, including '-' and '_', which are not taken as the
// URL-safe digits. A leading '=' is skipped too, while complete padding ends the data, so "junk"
// after "QQ==" is ignored.
TEST(Base64, LenientDecoderTable) {
  const struct {
    std::string in;
    std::string out;
  } decoded[] = {
      {"QUJD", "ABC"},       {"QUI=", "AB"},
      {"QQ==", "A"},         {"QQ==junk", "A"},
      {"QU\nJD\r\n", "ABC"}, {"=QUJD", "ABC"},
      {"Q-U_JD", "ABC"},     {"", ""},
  };
  for (const auto &c : decoded)
    EXPECT_EQ(routes::b64decode(c.in), c.out) << c.in;
  // Three characters lack one '='. Five leave a single character over, whose 6 bits cannot fill a
  // byte, so padding could not repair it and the message differs. Non-ASCII input is refused, not
  // skipped.
  const struct {
    std::string in;
    std::string message;
  } failures[] = {
      {"QUJ", "Incorrect padding"},
      {"QUJDR", "Invalid base64-encoded string: number of data characters (5) "
                "cannot be 1 more than a multiple of 4"},
      {"QUJD\xC3\xA9", "string argument should contain only ASCII characters"},
  };
  for (const auto &c : failures) {
    try {
      routes::b64decode(c.in);
      // Reached only when the decoder accepts the input, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.in;
    } catch (const tolvane::ValueError &error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(Envelope, NullsDroppedForSingleRoutesAndKeptForBatchItems) {
  const Json result = {{"detection_id", nullptr},
                       {"results", Json::array({Json{{"ocr", "AB1"},
                                                     {"ocr_conf", 95},
                                                     {"ltrb", {1, 2, 3, 4}},
                                                     {"ltrb_conf", 88},
                                                     {"mmc_make", "Kia"}}})},
                       {"processing_sec", 0.12345},
                       {"detector_sec", 0.1},
                       {"ocr_sec", 0.0},
                       {"watchlist_hits", Json::array()},
                       {"image_paths", Json::object()},
                       {"mmc_error", "down"}};
  // The full form is what batch items keep: fields without a value stay as null, and times are
  // rounded to three decimals, 0.12345 to 0.123.
  const Json full = routes::build_response(result);
  EXPECT_EQ(full["processing_sec"], 0.123);
  EXPECT_TRUE(full["detection_id"].is_null());
  EXPECT_EQ(full["results"][0].size(), 18u);
  // Nulls are dropped inside each result as well: its 18 fields shrink to the 5 given above. The
  // empty watchlist_hits and image_paths do not appear in the single form either.
  const Json single = routes::without_nulls(full);
  std::vector<std::string> keys;
  for (const auto &item : single.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "timestamp", "results",
                                            "processing_sec", "detector_sec",
                                            "ocr_sec", "mmc_error"}));
  EXPECT_EQ(single["results"][0].size(), 5u);
  const Json error = routes::without_nulls(routes::error_response("boom"));
  keys.clear();
  for (const auto &item : error.items())
    keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "timestamp", "results",
                                            "processing_sec", "detector_sec",
                                            "ocr_sec", "error"}));
  // A result that lacks required parts makes the builder throw; it does not fill them with null.
  EXPECT_THROW(routes::build_response(
                   Json{{"results", Json::array({Json{{"ocr", "x"}}})}}),
               std::exception);
}
