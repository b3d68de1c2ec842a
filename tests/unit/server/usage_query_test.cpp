// The usage query's wire form and where its credential may go.
#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/core/usage_query.hpp"

namespace core = tolvane::server::core;
namespace http = tolvane::http;
using tolvane::Json;

namespace {

// Stands in for the network: it records each request, then throws if failure is set, or else hands
// out the replies in order. A test must queue a reply for every request it expects, because
// perform() takes the front without checking for an empty list.
struct Scripted : http::Transport {
  std::vector<http::Request> seen;
  std::vector<http::Response> replies;
  std::string failure;
  http::Response perform(const http::Request &request) override {
    seen.push_back(request);
    if (!failure.empty())
      throw http::TransportError(http::FailureKind::NoReply, failure);
    http::Response reply = replies.front();
    replies.erase(replies.begin());
    return reply;
  }
};

http::Response reply(int status, std::string body, http::Headers headers = {}) {
  http::Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

class UsageQuery : public testing::Test {
protected:
  void SetUp() override {
    // The old transport is saved before the swap, so that TearDown can put it back for tests
    // outside this fixture.
    previous_ = http::default_transport();
    http::set_default_transport(transport_);
    auto &s = core::state();
    s.mmc_usage_url.set("https://mmc.example/v1/mmc/usage");
    // The slash, ampersand and blank would break a query string if they were not percent-encoded.
    s.mmc_user_id.set("team/a&b c");
    s.mmc_signature.set("");
    s.mmc_key.set("key-1");
  }
  void TearDown() override {
    http::set_default_transport(previous_);
    core::state().mmc_usage_url.set("");
  }
  // The fixture shares ownership with the HTTP layer, so a test can still read the recorded
  // requests after the query returns.
  std::shared_ptr<Scripted> transport_ = std::make_shared<Scripted>();
  std::shared_ptr<http::Transport> previous_;
};

} // namespace

TEST_F(UsageQuery, KeyGoesInAHeaderAndFiguresAreKept) {
  transport_->replies.push_back(reply(
      200,
      R"({"mmc_calls_today": 7, "mmc_daily_limit": 100, "mmc_remaining": 93})"));
  EXPECT_EQ(core::query_mmc_usage(), (Json{{"mmc_daily_limit", 100},
                                           {"mmc_calls_today", 7},
                                           {"mmc_remaining", 93}}));
  ASSERT_EQ(transport_->seen.size(), 1u);
  // The slash becomes %2F, the ampersand %26 and the blank %20, not a plus sign. The whole URL is
  // compared, so the key cannot appear in it.
  EXPECT_EQ(transport_->seen[0].url,
            "https://mmc.example/v1/mmc/usage?user_id=team%2Fa%26b%20c");
  EXPECT_EQ(transport_->seen[0].headers,
            (http::Headers{{"X-Tolvane-Key", "key-1"}}));
  // The transport must not follow redirects by itself; the query handles them, so it can check
  // each target first.
  EXPECT_FALSE(transport_->seen[0].follow_redirects);
  // Besides being returned, the daily limit is stored in the server state.
  EXPECT_EQ(core::state().mmc_daily_limit.load(), 100);
}

TEST_F(UsageQuery, SignatureGoesInTheQueryAndNoAccountSendsNothing) {
  // The key from SetUp is still set, so this also shows that a signature takes precedence and the
  // key header is then left out. Figures absent from the reply count as 0.
  core::state().mmc_signature.set("s/g");
  transport_->replies.push_back(reply(200, "{}"));
  EXPECT_EQ(core::query_mmc_usage(), (Json{{"mmc_daily_limit", 0},
                                           {"mmc_calls_today", 0},
                                           {"mmc_remaining", 0}}));
  EXPECT_EQ(transport_->seen[0].url,
            "https://mmc.example/v1/mmc/"
            "usage?user_id=team%2Fa%26b%20c&signature=s%2Fg");
  EXPECT_TRUE(transport_->seen[0].headers.empty());
  core::state().mmc_signature.set("");
  core::state().mmc_key.set("");
  // No reply is queued for this call, and the number of requests seen stays at 1.
  EXPECT_EQ(core::query_mmc_usage(), Json::object());
  EXPECT_EQ(transport_->seen.size(), 1u);
}

TEST_F(UsageQuery, RedirectsStayOnTheConfiguredOrigin) {
  // The first target is relative and resolves to the same origin, so it is followed. The second
  // names another host, so the query gives up with the 307 and no third request is made.
  transport_->replies.push_back(
      reply(302, "", {{"Location", "/v1/mmc/usage2"}}));
  transport_->replies.push_back(
      reply(307, "", {{"Location", "https://elsewhere.example/steal"}}));
  EXPECT_EQ(core::query_mmc_usage(), Json::object());
  ASSERT_EQ(transport_->seen.size(), 2u);
  EXPECT_EQ(transport_->seen[1].url, "https://mmc.example/v1/mmc/usage2");
  EXPECT_EQ(core::recent_log_entries(1).front()["message"],
            "MMC usage query failed: HTTP 307 -- MMC inference will still be "
            "attempted per-request");
}

TEST_F(UsageQuery, FailuresAreLoggedWithoutTheSignature) {
  core::state().mmc_signature.set("topsecret");
  // The transport's error text quotes the full URL, as a real one may. The logged message must cut
  // that URL before its query, which holds the signature.
  transport_->failure = "Failed to connect to "
                        "https://mmc.example/v1/mmc/"
                        "usage?user_id=team%2Fa%26b%20c&signature=topsecret";
  EXPECT_EQ(core::query_mmc_usage(), Json::object());
  const std::string message = core::recent_log_entries(1).front()["message"];
  EXPECT_EQ(message.find("topsecret"), std::string::npos) << message;
  EXPECT_NE(message.find("MMC usage query failed: Failed to connect to "
                         "https://mmc.example/v1/mmc/usage -- "),
            std::string::npos);
  // With the failure text empty again, the transport goes back to the queued replies.
  transport_->failure.clear();
  // Valid JSON that is not an object gives an empty result, just like an error status.
  transport_->replies.push_back(reply(200, "[1, 2]"));
  EXPECT_EQ(core::query_mmc_usage(), Json::object());
  transport_->replies.push_back(reply(403, ""));
  EXPECT_EQ(core::query_mmc_usage(), Json::object());
  EXPECT_EQ(core::recent_log_entries(1).front()["level"], "error");
  core::state().mmc_signature.set("");
}
