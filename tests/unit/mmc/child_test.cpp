#include "mmc/local_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/errors.hpp"
#include "mmc/mmc_record.hpp"
#include "test_support.hpp"

namespace tolvane::mmc {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Signal 0 delivers nothing and only tests whether the pid exists. A child that has exited but was
// not yet waited for still counts as alive, so false after close() also shows that the child was
// reaped.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the fake llama-server with the given behaviour, recording into the temp folder.
struct FakeServer {
  TempHome home;
  LocalClientOptions options;
  explicit FakeServer(const std::string& mode) {
    setenv("FAKE_LLAMA_MODE", mode.c_str(), 1);
    setenv("FAKE_LLAMA_RECORD", home.root.c_str(), 1);
    // Two secrets are planted in the parent's environment so that a test can show they are not
    // handed on to the child.
    setenv("TOLVANE_ANPR_API_TOKEN", "secret-token", 1);
    setenv("ANPR_MMC_SECRET", "secret-mmc", 1);
    options.server_bin = testing::stand_in("fake_llama_server.py");
    options.model_path = "/models/llm.gguf";
    options.mmproj_path = "/models/mmproj.gguf";
    options.startup_timeout = 20.0;
    options.probe_interval_sec = 0.05;
    options.stop_timings = {0.5, 2.0};
  }
  // The environment belongs to the whole test process, so the variables must go before the next
  // test. Tests declare the client after this object, so the client is destroyed first and the
  // temporary folder outlives the child.
  ~FakeServer() {
    for (const char* name : {"FAKE_LLAMA_MODE", "FAKE_LLAMA_RECORD", "TOLVANE_ANPR_API_TOKEN", "ANPR_MMC_SECRET"}) {
      unsetenv(name);
    }
  }
};

TEST(LlamaChild, StartsInOwnSessionWithCommandLineAndWithoutSecrets) {
  FakeServer fake("health503=3");
  tl_anpr_mmc_local client(fake.options);
  ASSERT_TRUE(client.port());
  EXPECT_EQ(client.server_url(), "http://127.0.0.1:" + std::to_string(*client.port()));
  const pid_t pid = *client.child_pid();
  // A group and session id equal to the pid mean that the child leads both. One signal to the
  // group can then reach its descendants too.
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_EQ(getsid(pid), pid);
  const Json argv = json_loads(read_text(fake.home.root / "argv.json"));
  const Json expected = Json::array({"-m", "/models/llm.gguf", "--mmproj", "/models/mmproj.gguf", "-ngl", "99", "-c",
                                     "4096", "--host", "127.0.0.1", "--port", std::to_string(*client.port()),
                                     "--parallel", "1"});
  // The first argument is the program itself and is skipped. The port is compared with the one the
  // client reports, since it is not fixed in the options.
  EXPECT_EQ(Json(std::vector<Json>(argv.begin() + 1, argv.end())), expected);
  const Json env = json_loads(read_text(fake.home.root / "env.json"));
  EXPECT_FALSE(env.contains("TOLVANE_ANPR_API_TOKEN"));
  EXPECT_FALSE(env.contains("ANPR_MMC_SECRET"));
  EXPECT_EQ(env["FAKE_LLAMA_MODE"], "health503=3");

  client.close();
  EXPECT_FALSE(client.child_pid());
  EXPECT_FALSE(process_alive(pid));
  client.close();  // idempotent
}

TEST(LlamaChild, EarlyExitReportsItsCode) {
  FakeServer fake("exit=1");
  try {
    tl_anpr_mmc_local client(fake.options);
    ADD_FAILURE();
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "llama-server exited early (code 1)");
  }
}

// The limit is printed as a float with its decimal, so zero reads 0.0s. The second client reuses
// the same options after the first failed, with 0.4 seconds allowed.
TEST(LlamaChild, NotReadyInTimeIsStopped) {
  FakeServer fake("slow=30");
  fake.options.startup_timeout = 0.0;
  try {
    tl_anpr_mmc_local client(fake.options);
    ADD_FAILURE();
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "llama-server not ready within 0.0s");
  }
  fake.options.startup_timeout = 0.4;
  try {
    tl_anpr_mmc_local client(fake.options);
    ADD_FAILURE();
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "llama-server not ready within 0.4s");
  }
}

TEST(LlamaChild, MissingProgram) {
  FakeServer fake("");
  fake.options.server_bin = (fake.home.root / "no-such-llama-server").string();
  try {
    tl_anpr_mmc_local client(fake.options);
    ADD_FAILURE();
  } catch (const FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "llama-server not found: " + *fake.options.server_bin);
  }
}

TEST(LlamaChild, NonHttpHealthAnswerStopsTheChild) {
  FakeServer fake("garbage_health");
  EXPECT_THROW(tl_anpr_mmc_local client(fake.options), RuntimeError);
}

TEST(LlamaChild, ResetProbesAreWaitedThroughAndAFinal200IsEnough) {
  // The mode is exported by the constructor, so each mode needs a FakeServer of its own.
  for (const char* mode : {"health_reset=2", "health_short"}) {
    FakeServer fake(mode);
    tl_anpr_mmc_local client(fake.options);
    EXPECT_TRUE(client.child_pid()) << mode;
  }
}

TEST(LlamaChild, StopReachesTermIgnoringChildAndGrandchild) {
  FakeServer fake("ignore_term,grandchild");
  tl_anpr_mmc_local client(fake.options);
  const pid_t pid = *client.child_pid();
  const pid_t grandchild = std::stoi(read_text(fake.home.root / "grandchild.pid"));
  EXPECT_TRUE(process_alive(grandchild));
  client.close();
  EXPECT_FALSE(process_alive(pid));
  // The grandchild is not a child of this process, so waitpid cannot be used on it. The loop polls
  // for up to 100 times 20 ms, about two seconds.
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(process_alive(grandchild));  // reaped by init once killed
}

TEST(LlamaChild, ChildThatDiedIsClearedWithoutSignal) {
  FakeServer fake("");
  tl_anpr_mmc_local client(fake.options);
  const pid_t pid = *client.child_pid();
  ::kill(pid, SIGKILL);
  // After SIGKILL the child stays a zombie and still looks alive to signal 0, so waitpid is what
  // ends this loop. It also takes the exit status, leaving close() with a pid that can no longer
  // be waited for.
  for (int i = 0; i < 100 && process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
  }
  client.close();
  EXPECT_FALSE(client.child_pid());
}

// With a server address given, the client only attaches: it has no port of its own, and trailing
// slashes are stripped. The factor is stored in tenths with ties going to the even number: 0.75 is
// 7.5 and gives 8, 0.25 is 2.5 and gives 2, and 12.34 gives 123.
TEST(LocalClient, AttachRoadOwnsNothing) {
  LocalClientOptions options;
  options.server_url = "http://127.0.0.1:1///";
  options.mmc_expand = 0.75;
  tl_anpr_mmc_local client(options);
  EXPECT_EQ(client.server_url(), "http://127.0.0.1:1");
  EXPECT_FALSE(client.owns());
  EXPECT_FALSE(client.port());
  EXPECT_EQ(client.expand10(), 8);
  client.close();
  for (const auto& [factor, tenths] : std::vector<std::pair<double, int>>{{12.0, 120}, {0.25, 2}, {12.34, 123}}) {
    options.mmc_expand = factor;
    EXPECT_EQ(tl_anpr_mmc_local(options).expand10(), tenths);
  }
  options.server_url = "";
  EXPECT_EQ(tl_anpr_mmc_local(options).server_url(), "");
}

// The first answer wraps its JSON in prose and a code fence and must still be read. The null
// answer and the one cut short cost only their own plate, which gets the default record.
TEST(LocalClient, EnrichThroughFakeServer) {
  FakeServer fake("");
  setenv("FAKE_LLAMA_ANSWERS",
         R"(["Here you go: ```json\n{\"make\": \"Fiat\", \"make_conf\": 0.5}\n```", null, "{\"make\": \"cut", "__no_choices__"])",
         1);
  tl_anpr_mmc_local client(fake.options);
  // The child received its copy of the environment when it started, so the variable can be removed
  // at once.
  unsetenv("FAKE_LLAMA_ANSWERS");
  const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
  const Json plates = json_loads(R"([{"ltrb": [0.5, 0.5, 0.55, 0.53], "ocr": "X"}, {"ltrb": null}, {}])");
  const Json reply = client.enrich(frame, plates);
  ASSERT_EQ(reply["results"].size(), 3u);
  EXPECT_EQ(reply["results"][0]["mmc_make"], "Fiat");
  EXPECT_EQ(reply["results"][1], default_mmc_record());
  EXPECT_EQ(reply["results"][2], default_mmc_record());
  EXPECT_EQ(reply["mmc_backend"], "local");
  EXPECT_GE(reply["mmc_request_sec"].get<double>(), reply["mmc_model_sec"].get<double>());
  // The fourth answer lacks "choices": the whole call fails.
  EXPECT_THROW(client.enrich(frame, json_loads(R"([{}])")), KeyError);

  std::ifstream log(fake.home.root / "requests.jsonl");
  std::string line;
  std::getline(log, line);
  const Json first = json_loads(line);
  EXPECT_EQ(first["path"], "/v1/chat/completions");
  EXPECT_EQ(first["content_type"], "application/json");
  // Each log line is a JSON object whose body is itself JSON text, so it has to be parsed a second
  // time.
  const Json body = json_loads(first["body"].get<std::string>());
  std::vector<std::string> keys;
  // Keys are collected in the order they were sent, so the check covers order as well as presence.
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "temperature", "max_tokens"}));
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 160);
  const std::string url = body["messages"][0]["content"][0]["image_url"]["url"];
  EXPECT_EQ(url.rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(body["messages"][0]["content"][1]["text"], client.prompt());
}

}  // namespace
}  // namespace tolvane::mmc

namespace tolvane::mmc {
namespace {

TEST(LlamaChild, StopThatRunsOutOfTimeKeepsTheChildForALaterClose) {
  FakeServer fake("ignore_term");
  fake.options.stop_timings = {0.0, 0.0};  // no grace at all: the wait after SIGKILL may well run out
  tl_anpr_mmc_local client(fake.options);
  const pid_t pid = *client.child_pid();
  // Both outcomes are accepted, as timing decides whether close() finishes or throws. If it
  // throws, the pid must be kept, because the second close() needs it to finish the job once the
  // killed process has had 200 ms to end.
  try {
    client.close();
  } catch (const ChildStopTimeout& error) {
    EXPECT_EQ(std::string(error.what()), "Command '" + *fake.options.server_bin + "' timed out after 0.0 seconds");
    EXPECT_EQ(client.child_pid(), pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.close();
  }
  EXPECT_FALSE(client.child_pid());
  EXPECT_FALSE(process_alive(pid));
}

}  // namespace
}  // namespace tolvane::mmc
