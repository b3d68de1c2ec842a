// The MCP tools against a fake server: the catalogue text, the result
// formatting table (rounding, milliseconds, missing values) and every result
// and error form an agent can meet. Expected texts were produced by
// CPython 3.11's json.dumps and round().
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "build_config.hpp"
#include "common/errors.hpp"
#include "server/http/http_error.hpp"
#include "server/mcp/mcp_server.hpp"
#include "server/mcp/tool_catalogue.hpp"
#include "server/mcp/tool_dispatch.hpp"
#include "server/routes/image_url_fetch.hpp"

namespace tolvane::server::mcp {
namespace {

// Drives one coroutine to its end on a private io_context in the calling thread, so tests can use
// the asynchronous tools like plain functions. An exception that leaves the coroutine is stored in
// the future and thrown again by get().
template <class T> T run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  // co_spawn only queues the coroutine. The work happens inside io.run(), which returns once
  // nothing is left to do, so get() finds a finished result. Calling get() before run() would
  // block forever.
  auto future =
      boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.run();
  return future.get();
}

// Stands in for the server behind the tools: it answers with canned data and records what each
// image and history call was given. The hooks capture this object by pointer, so it must outlive
// the server built from them and must not be moved meanwhile.
struct FakeServer {
  Json result = Json::parse(
      R"({"detection_id": 7, "results": [{"ocr": "AB123", "ocr_conf": 87, "ltrb": [10, 20, 110, 60],
      "ltrb_conf": 91}], "processing_sec": 0.25, "detector_sec": 0.2, "ocr_sec": 0.05, "watchlist_hits": []})");
  std::vector<std::pair<std::string, std::optional<std::string>>> processed;
  std::vector<std::string> fetched;
  std::vector<std::int64_t> history_limits;
  bool has_store = true;
  StatusFacts facts;
  // These run before a call is recorded, so one that throws leaves processed or fetched unchanged.
  // The hooks read them at call time, which lets a test replace them after the server has been
  // built.
  std::function<void()> before_process = [] {};
  std::function<void()> before_fetch = [] {};

  ToolHooks hooks() {
    ToolHooks hooks;
    hooks.process_image =
        [this](
            std::string bytes,
            std::optional<std::string> region) -> boost::asio::awaitable<Json> {
      before_process();
      processed.emplace_back(std::move(bytes), std::move(region));
      co_return result;
    };
    hooks.fetch_image =
        [this](std::string url) -> boost::asio::awaitable<std::string> {
      before_fetch();
      fetched.push_back(url);
      co_return "fetched image bytes";
    };
    hooks.history = [this](std::int64_t limit) -> std::optional<Json> {
      // The limit is recorded before the store is checked, so the value passed in stays visible
      // even when the hook answers nullopt.
      history_limits.push_back(limit);
      if (!has_store)
        return std::nullopt;
      return Json::array({Json{{"id", 2}}, Json{{"id", 1}}});
    };
    hooks.status = [this] { return facts; };
    return hooks;
  }
};

struct LogLine {
  LogLevel level;
  std::string message;
  std::string detail;
};

class McpTools : public ::testing::Test {
protected:
  FakeServer fake;
  std::vector<LogLine> log;
  // Members are initialised in declaration order, and this initialiser calls fake.hooks() and
  // hands out a callback that appends to log. Both must therefore stay declared above the server.
  std::shared_ptr<http::McpToolServer> server = create_mcp_server(
      fake.hooks(), [this](LogLevel level, const std::string &message,
                           const std::string &detail) {
        log.push_back({level, message, detail});
      });

  // The text of the single text item a call returns.
  std::string call(const std::string &name, const Json &arguments) {
    // Failures come back as ordinary content too, so the same shape checks hold for good and bad
    // calls: one item with exactly two keys, type and text. A refusal therefore has to be
    // recognised from the text.
    Json content = run(server->call_tool(name, arguments));
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].size(), 2u);
    EXPECT_EQ(content[0]["type"], "text");
    return content[0]["text"].get<std::string>();
  }
};

// The file is opened in binary mode so that no line-ending conversion can hide a difference. Key
// order, spacing and escapes all count, because the comparison is made on the serialised text.
TEST(McpCatalogue, IsTheListedTextByteForByte) {
  std::ifstream file(std::string(build::source_dir) +
                         "/tests/mcp/tool_catalogue.json",
                     std::ios::binary);
  std::stringstream expected;
  expected << file.rdbuf();
  // A file that cannot be opened leaves the buffer empty. Stopping here reports that directly
  // rather than as a mismatch of the whole catalogue.
  ASSERT_FALSE(expected.str().empty());
  EXPECT_EQ(json_dumps(tool_catalogue()), expected.str());
}

TEST(McpFormatDetection, RoundsAndFillsMissingValues) {
  const struct {
    const char *result;
    const char *summary;
  } cases[] = {
      {R"({})",
       R"({"plates": [], "count": 0, "processing_time_ms": 0, "detector_time_ms": 0, "ocr_time_ms": 0})"},
      {R"({"results": [], "processing_sec": 0.123, "detector_sec": 0.0456, "ocr_sec": 0.0004})",
       R"({"plates": [], "count": 0, "processing_time_ms": 123.0, "detector_time_ms": 45.6, "ocr_time_ms": 0.4})"},
      {R"({"results": [{"ocr": "AB123", "ocr_conf": 87, "ltrb": [10, 20, 110, 60], "ltrb_conf": 91}],
           "processing_sec": 0.25, "detector_sec": 0.2, "ocr_sec": 0.05})",
       R"({"plates": [{"plate_text": "AB123", "confidence": 87, "detection_confidence": 91, "bbox": [10, 20, 110, 60]}], )"
       R"("count": 1, "processing_time_ms": 250.0, "detector_time_ms": 200.0, "ocr_time_ms": 50.0})"},
      // Half-way values round on their binary value; enrichment keys and the
      // detection id are dropped.
      {R"({"results": [{"ocr": "서울12가3456", "ocr_conf": 87.125, "ltrb": [10.25, 20.35, 110.05, 60.0], "ltrb_conf": 90.995,
           "mmc_make": "x"}], "detection_id": 7, "processing_sec": 1.2345, "detector_sec": 0.00025, "ocr_sec": 0.0})",
       R"({"plates": [{"plate_text": "\uc11c\uc6b812\uac003456", "confidence": 87.12, "detection_confidence": 91.0, )"
       R"("bbox": [10.2, 20.4, 110.0, 60.0]}], "count": 1, "processing_time_ms": 1234.5, "detector_time_ms": 0.2, "ocr_time_ms": 0.0})"},
      {R"({"results": [{"ocr": "A", "ocr_conf": 99.999, "ltrb": [0, 0, 1, 1], "ltrb_conf": 0.005}], "processing_sec": 2,
           "ocr_sec": 0.0015})",
       R"({"plates": [{"plate_text": "A", "confidence": 100.0, "detection_confidence": 0.01, "bbox": [0, 0, 1, 1]}], )"
       R"("count": 1, "processing_time_ms": 2000, "detector_time_ms": 0, "ocr_time_ms": 1.5})"},
      {R"({"results": [{"ocr": "B", "ocr_conf": 1, "ltrb": [0, 0, 1, 1], "ltrb_conf": 2},
                       {"ocr": "C", "ocr_conf": 3, "ltrb": [1, 1, 2, 2], "ltrb_conf": 4}]})",
       R"({"plates": [{"plate_text": "B", "confidence": 1, "detection_confidence": 2, "bbox": [0, 0, 1, 1]}, )"
       R"({"plate_text": "C", "confidence": 3, "detection_confidence": 4, "bbox": [1, 1, 2, 2]}], "count": 2, )"
       R"("processing_time_ms": 0, "detector_time_ms": 0, "ocr_time_ms": 0})"},
  };
  // The number type is part of the contract. An integer input stays an integer, so 2 s prints as
  // 2000 while 0.25 s prints as 250.0, and a missing time prints as 0. Comparing text catches
  // this, where a numeric comparison would treat 0 and 0.0 as equal.
  for (const auto &c : cases)
    EXPECT_EQ(json_dumps(format_detection(json_loads(c.result))), c.summary)
        << c.result;
}

// The texts follow Python's rules: a missing key reports just the quoted key, and null cannot be
// multiplied. The string "0.5" fails one step later, because Python repeats a string when it is
// multiplied by an integer, so the error comes from rounding the result.
TEST(McpFormatDetection, IncompletePlateResultsFailWithPythonTexts) {
  const struct {
    const char *result;
    const char *error;
  } cases[] = {
      {R"({"results": [{"ocr_conf": 1, "ltrb": [], "ltrb_conf": 1}]})",
       "'ocr'"},
      {R"({"results": [{"ocr": "A", "ocr_conf": 1, "ltrb_conf": 1}]})",
       "'ltrb'"},
      {R"({"results": [{"ocr": "A", "ocr_conf": null, "ltrb": [], "ltrb_conf": 1}]})",
       "type NoneType doesn't define __round__ method"},
      {R"({"processing_sec": null})",
       "unsupported operand type(s) for *: 'NoneType' and 'int'"},
      {R"({"processing_sec": "0.5"})",
       "type str doesn't define __round__ method"},
  };
  for (const auto &c : cases) {
    try {
      format_detection(json_loads(c.result));
      // Reached only when formatting did not throw. ADD_FAILURE records the failure and carries
      // on, so the remaining rows are still checked.
      ADD_FAILURE() << c.result << " formatted";
    } catch (const std::exception &error) {
      EXPECT_EQ(tool_error_text(error), c.error) << c.result;
    }
  }
}

// models_loaded stays true in both halves, so the change from online to degraded comes from
// credentials_valid alone. The backend entry is supplied but must not appear in the output, and an
// uptime of 12.345 is rounded to 12.35.
TEST(McpFormatStatus, ReportsStateConfigurationAndHealth) {
  StatusFacts facts;
  facts.credentials_valid = true;
  facts.models_loaded = true;
  facts.uptime_seconds = 12.345;
  facts.requests_served = 3;
  facts.errors = 1;
  facts.models = Json{{"detector_version", "v17"},
                      {"ocr_version", "v17"},
                      {"region", "eup"},
                      {"backend", "cpu"}};
  EXPECT_EQ(
      json_dumps(format_status(facts)),
      std::string(R"({"status": "online", "sdk_version": ")") + build::version +
          R"(", "models_loaded": true, "uptime_seconds": 12.35, "requests_served": 3, "errors": 1, )"
          R"("detector_version": "v17", "ocr_version": "v17", "region": "eup"})");

  // Missing configuration keys show "?", a value present as null stays null,
  // and the health check comes last while a monitor runs.
  facts.credentials_valid = false;
  facts.models = Json{{"region", nullptr}};
  facts.health = Json{{"model_loaded", true}, {"healthy", false}};
  EXPECT_EQ(
      json_dumps(format_status(facts)),
      std::string(R"({"status": "degraded", "sdk_version": ")") +
          build::version +
          R"(", "models_loaded": true, "uptime_seconds": 12.35, "requests_served": 3, "errors": 1, )"
          R"("detector_version": "?", "ocr_version": "?", "region": null, "health": {"model_loaded": true, "healthy": false}})");
}

// The first call has a newline inside its base64 text and must decode to the same bytes as an
// unbroken string. Its missing region reaches the hook as nullopt, not as a default filled in by
// the tool.
TEST_F(McpTools, DetectPlateDecodesTheImageAndSummarises) {
  EXPECT_EQ(
      call("detect_plate", Json{{"image_base64", "aW1h\nZ2U="}}),
      R"({"plates": [{"plate_text": "AB123", "confidence": 87, "detection_confidence": 91, "bbox": [10, 20, 110, 60]}], )"
      R"("count": 1, "processing_time_ms": 250.0, "detector_time_ms": 200.0, "ocr_time_ms": 50.0})");
  call("detect_plate", Json{{"image_base64", "aW1hZ2U="}, {"region", "korea"}});
  ASSERT_EQ(fake.processed.size(), 2u);
  EXPECT_EQ(fake.processed[0].first, "image");
  EXPECT_EQ(fake.processed[0].second,
            std::nullopt); // the server's default region
  EXPECT_EQ(fake.processed[1].second, "korea");
  // A successful call logs a single line, so two calls leave two. A failed call would have added
  // an error line after its own.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, LogLevel::info);
  EXPECT_EQ(log[0].message, "MCP: Tool call: detect_plate");
}

// The fetched body goes through the same processing hook as a decoded image, so the canned result
// and the region handling are shared by both tools.
TEST_F(McpTools, DetectPlateUrlProcessesTheFetchedBody) {
  std::string text = call(
      "detect_plate_url",
      Json{{"image_url", "http://example.test/car.jpg"}, {"region", "eup"}});
  EXPECT_EQ(json_loads(text)["count"], 1);
  EXPECT_EQ(fake.fetched,
            std::vector<std::string>{"http://example.test/car.jpg"});
  ASSERT_EQ(fake.processed.size(), 1u);
  EXPECT_EQ(fake.processed[0].first, "fetched image bytes");
  EXPECT_EQ(fake.processed[0].second, "eup");
}

TEST_F(McpTools, FailuresAreErrorResultsAndErrorLogLines) {
  // Any fetch now throws, so the text about internal networks comes from this exception and not
  // from a check of the address. The row without image_url must fail before the hook is reached,
  // which is why it reports the missing key instead.
  fake.before_fetch = [] { throw routes::InternalUrlError(); };
  const struct {
    const char *name;
    Json arguments;
    const char *text;
  } cases[] = {
      {"detect_plate", Json::object(), R"({"error": "'image_base64'"})"},
      {"detect_plate", Json{{"image_base64", "QQ"}},
       R"({"error": "Incorrect padding"})"},
      {"detect_plate", Json{{"image_base64", 5}},
       R"({"error": "argument should be a bytes-like object or ASCII string, not 'int'"})"},
      {"detect_plate_url", Json{{"region", "eup"}},
       R"({"error": "'image_url'"})"},
      {"detect_plate_url", Json{{"image_url", "http://127.0.0.1/"}},
       R"({"error": "URLs pointing to private/internal networks are not allowed"})"},
      {"get_history", Json{{"limit", "5"}},
       R"({"error": "limit must be an integer"})"},
      {"get_history", Json{{"limit", true}},
       R"({"error": "limit must be an integer"})"},
      {"get_history", Json{{"limit", 2.5}},
       R"({"error": "limit must be an integer"})"},
      {"nope", Json::object(), R"({"error": "Unknown tool: nope"})"},
      {"naïve\nx", Json::object(),
       R"({"error": "Unknown tool: na\u00efve\nx"})"},
  };
  // "QQ" encodes one byte but lacks its two padding signs. For limit, true is refused although
  // Python counts a bool as an integer, and 2.5 is refused because it is not whole. The log is
  // emptied for each row, so entry 0 is the call line and entry 1 the error line.
  for (const auto &c : cases) {
    log.clear();
    EXPECT_EQ(call(c.name, c.arguments), c.text) << c.name;
    ASSERT_EQ(log.size(), 2u) << c.name;
    EXPECT_EQ(log[1].level, LogLevel::error);
    EXPECT_EQ(log[1].message.rfind("MCP tool error: ", 0), 0u) << c.name;
  }
  // Arguments are checked before any work starts: none of the rows above got as far as processing
  // an image or asking for history.
  EXPECT_TRUE(fake.processed.empty());
  EXPECT_TRUE(fake.history_limits.empty());

  log.clear();
  call("nope", Json::object());
  EXPECT_EQ(log[1].message, "MCP tool error: Unknown tool: nope");
  // The detail carries the Python exception name in front of the text, while the message and the
  // reply to the agent leave it out.
  EXPECT_EQ(log[1].detail, "ValueError: Unknown tool: nope");

  // A tool name cannot open a log line of its own.
  log.clear();
  // In the log the newline turns into the four visible characters \x0a, in the call line as well
  // as in the error line. The JSON reply has its own escape for it, \n, as the table above shows.
  call("x\nMCP: Tool call: forged", Json::object());
  EXPECT_EQ(log[0].message, "MCP: Tool call: x\\x0aMCP: Tool call: forged");
  EXPECT_EQ(log[1].message,
            "MCP tool error: Unknown tool: x\\x0aMCP: Tool call: forged");
}

// An HTTP error is shown with its status in front, as in "503: Models not loaded", whereas a
// ValueError gives only its message. Both are thrown inside the processing hook, after the image
// has been decoded.
TEST_F(McpTools, ProcessingRefusalsKeepTheirStatus) {
  fake.before_process = [] { throw http::HttpError(503, "Models not loaded"); };
  EXPECT_EQ(call("detect_plate", Json{{"image_base64", "QUJD"}}),
            R"({"error": "503: Models not loaded"})");
  fake.before_process = [] { throw ValueError("cannot identify image file"); };
  EXPECT_EQ(call("detect_plate", Json{{"image_base64", "QUJD"}}),
            R"({"error": "cannot identify image file"})");
}

// A missing or null limit means 20, and anything else is clamped to 1 through 1000, so -3 gives 1
// and 5000 gives 1000. A float is accepted when it is whole, such as 5.0. The largest unsigned
// 64-bit value and 1e300 do not fit a signed 64-bit integer, so they have to be clamped before
// conversion.
TEST_F(McpTools, HistoryLimitIsAnIntegerClampedToItsRange) {
  const struct {
    Json arguments;
    std::int64_t limit;
  } cases[] = {
      {Json::object(), 20},
      {Json{{"limit", nullptr}}, 20},
      {Json{{"limit", 5}}, 5},
      {Json{{"limit", 5.0}}, 5},
      {Json{{"limit", 0}}, 1},
      {Json{{"limit", -3}}, 1},
      {Json{{"limit", 1000}}, 1000},
      {Json{{"limit", 5000}}, 1000},
      {Json{{"limit", 18446744073709551615u}}, 1000},
      {Json{{"limit", 1e300}}, 1000},
  };
  for (const auto &c : cases) {
    fake.history_limits.clear();
    EXPECT_EQ(call("get_history", c.arguments), R"([{"id": 2}, {"id": 1}])");
    // Comparing with a one-element vector also proves that the hook ran exactly once for this row.
    EXPECT_EQ(fake.history_limits, std::vector<std::int64_t>{c.limit})
        << c.arguments.dump();
  }
  // Without a store the tool answers an empty list, not an error.
  fake.has_store = false;
  EXPECT_EQ(call("get_history", Json::object()), "[]");
}

TEST_F(McpTools, RegionsStatusAndListing) {
  EXPECT_EQ(
      call("list_regions", Json{{"ignored", 1}}),
      R"({"major_regions": ["euplus", "na", "korea", "china", "japan", "univ"]})");
  // The facts change after the server was built, so a correct answer shows that status is read on
  // each call rather than copied at creation. No health value was set, hence the key must be
  // absent.
  fake.facts.models = Json{{"region", "kr"}};
  Json status = json_loads(call("server_status", Json::object()));
  EXPECT_EQ(status["region"], "kr");
  EXPECT_FALSE(status.contains("health"));

  log.clear();
  // Listing logs at debug level, unlike tool calls, which log at info.
  EXPECT_EQ(server->list_tools(), tool_catalogue());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, LogLevel::debug);
  EXPECT_EQ(log[0].message, "MCP: Tool list requested");
  EXPECT_EQ(server->server_name(), "tolvane-anpr");
}

} // namespace
} // namespace tolvane::server::mcp
