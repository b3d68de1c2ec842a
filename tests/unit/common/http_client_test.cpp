/*
 * Exercises the HTTP client over loopback, against a scripted Python server or a listening socket
 * driven by hand. Most tests start a TestServer, build a Request with get(), and then check either
 * the Response from perform() or the FailureKind that failure_of() takes out of the
 * TransportError. The server is a child process that lives as long as its TestServer, and its port
 * is known only once it has printed it. Percent-quoting and the swapping of the default transport
 * are tested without a server.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/pyform.hpp"

// Handed to posix_spawn so that the server inherits this process's environment.
extern char** environ;

namespace tolvane::http {
namespace {

namespace fs = std::filesystem;
const std::string kServerScript = TOLVANE_SOURCE_DIR "/tests/unit/common/http_test_server.py";

// The scripted server on loopback, stopped when this goes out of scope.
class TestServer {
 public:
  // Starts the server with its stdout on a pipe and blocks until it has printed one line holding
  // its port, so url() is usable as soon as the constructor returns. Extra arguments go after the
  // script's path; the TLS test passes a certificate and a key this way.
  explicit TestServer(std::vector<std::string> extra_args = {}) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {"/usr/bin/python3", kServerScript};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // null at the end marks where the list stops.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) throw std::runtime_error("could not start the test server");
    // The parent has closed its write end by now, so a server that dies early gives end of file
    // and an empty line here instead of a read that never returns.
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    port_ = std::atoi(line.c_str());
    // atoi gives 0 for text that is not a number, so an empty line ends up here too. A constructor
    // that throws gets no destructor call, so the child has to be stopped and reaped on the spot.
    if (port_ <= 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("the test server did not report its port");
    }
  }
  // The wait reaps the child so that no zombie stays behind. It has no time limit, so the server
  // must end on SIGTERM.
  ~TestServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The starting point for the tests' requests: with both limits at 5 seconds, a server that never
// answers fails the test rather than hanging it. Tests change the other fields afterwards.
Request get(const std::string& url) {
  Request request;
  request.url = url;
  request.connect_timeout_sec = 5;
  request.read_timeout_sec = 5;
  return request;
}

// Runs a request that is expected to fail and returns the kind of failure. A request that succeeds
// is recorded as a test failure and gives Other; exceptions that are not a TransportError pass
// through to the caller.
FailureKind failure_of(const Request& request) {
  try {
    perform(request);
  } catch (const TransportError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no failure for " << request.url;
  return FailureKind::Other;
}

// An error status is an ordinary reply and not an exception, so 404 and 503 come back with their
// body. The 418 case returns the phrase asked for in the query, so the reason must come from the
// reply and not from a table of codes.
TEST(HttpClient, StatusCodesAndReasonPhrasesAreReplies) {
  TestServer server;
  struct Case {
    std::string path;
    int status;
    const char* reason;
  } cases[] = {
      {"/status/200", 200, "OK"},
      {"/status/404", 404, "Not Found"},
      {"/status/503", 503, "Service Unavailable"},
      {"/status/418?reason=Custom%20Reason%20Here", 418, "Custom Reason Here"},
  };
  for (const auto& c : cases) {
    const Response response = perform(get(server.url(c.path)));
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.reason, c.reason) << c.path;
    EXPECT_EQ(response.body, "status body") << c.path;
  }
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  TestServer server;
  Request request = get(server.url("/echo"));
  request.method = "POST";
  // The explicit length 3 keeps the null byte; code that treated the body as a C string would send
  // only "a". With the 70000 letters the expected Content-Length is 70003.
  request.body = std::string("a\0b", 3) + std::string(70000, 'z');
  request.headers = {{"User-Agent", "tolvane-anpr"}, {"X-Empty", ""}, {"Content-Type", "application/octet-stream"}};
  const Response response = perform(request);
  ASSERT_EQ(response.status, 200);
  const Json echo = json_loads(response.body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"].get<std::string>(), request.body);
  EXPECT_EQ(echo["headers"]["User-Agent"], "tolvane-anpr");
  // libcurl drops a header line that has nothing after its colon, so an empty value needs its
  // special form to reach the server at all.
  EXPECT_EQ(echo["headers"]["X-Empty"], "");
  EXPECT_EQ(echo["headers"]["Content-Length"], std::to_string(request.body.size()));
  // libcurl can add "Expect: 100-continue" to a large POST by itself and then hold the body back
  // while it waits for the server's consent.
  EXPECT_FALSE(echo["headers"].contains("Expect"));
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("x-twice"), "a");
  // A header that is absent reads as an empty string, not as an error.
  EXPECT_EQ(response.header("X-Absent"), "");

  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    request.method = method;
    // Building a std::string makes this a comparison of text; two char pointers would be compared
    // by address.
    request.body = method == std::string("DELETE") ? "" : "x";
    EXPECT_EQ(json_loads(perform(request).body)["method"], method);
  }
  // A line break inside a value would end that header and begin another one, so the request is
  // refused, as a ValueError and not as a TransportError.
  Request injected = get(server.url("/echo"));
  injected.headers = {{"X-Bad", "a\r\nX-Injected: 1"}};
  EXPECT_THROW(perform(injected), ValueError);
}

TEST(HttpClient, RedirectsFollowTheRules) {
  TestServer server;
  Request request = get(server.url("/redirect/3"));
  request.follow_redirects = true;
  Response response = perform(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "arrived");
  EXPECT_EQ(response.effective_url, server.url("/redirect/0"));

  // Ten redirects are the most that are followed: /redirect/10 reaches /redirect/0 on the tenth
  // hop, while /redirect/11 would need one more and fails.
  request.url = server.url("/redirect/10");
  EXPECT_EQ(perform(request).status, 200);
  request.url = server.url("/redirect/11");
  EXPECT_EQ(failure_of(request), FailureKind::Protocol);

  // With following switched off the 302 is itself the reply, and its Location is handed over as
  // the relative path it was sent as.
  request.follow_redirects = false;
  request.url = server.url("/redirect/1");
  response = perform(request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("Location"), "/redirect/0");

  // Forbidden protocols, first hop or redirect.
  Request to_file = get(server.url("/redirect-to?url=file:///etc/hostname"));
  to_file.follow_redirects = true;
  EXPECT_EQ(failure_of(to_file), FailureKind::Protocol);
  // redirect_protocols applies to the later hops only: the first URL is plain http and is let
  // through, and the redirect to another http URL is what fails. Setting protocols below then
  // refuses the first URL as well.
  Request https_only = get(server.url("/redirect/1"));
  https_only.follow_redirects = true;
  https_only.redirect_protocols = "https";
  EXPECT_EQ(failure_of(https_only), FailureKind::Protocol);
  https_only.protocols = "https";
  https_only.url = server.url("/status/200");
  EXPECT_EQ(failure_of(https_only), FailureKind::Protocol);
  EXPECT_EQ(failure_of(get("file:///etc/hostname")), FailureKind::Protocol);
}

TEST(HttpClient, TimeoutsBoundEachWaitNotTheTransfer) {
  TestServer server;
  Request request = get(server.url("/stall-headers?seconds=4"));
  request.read_timeout_sec = 1;
  EXPECT_EQ(failure_of(request), FailureKind::Timeout);
  request.url = server.url("/stall-body?seconds=4");
  EXPECT_EQ(failure_of(request), FailureKind::Timeout);
  // 6 bytes 0.4 s apart take longer than the limit in total, but no single wait does.
  request.url = server.url("/trickle?count=6&gap=0.4");
  EXPECT_EQ(perform(request).body, "xxxxxx");
}

// A listening socket on loopback that the test drives by hand.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The port was left at zero, so bind let the kernel pick a free one; getsockname writes the
    // chosen port back into address.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(fd_, 4);
    port_ = ntohs(address.sin_port);
  }
  ~RawPeer() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpClient, FailuresBeforeACompleteReplyHaveKinds) {
  TestServer server;
  std::string nobody_listens;
  {
    // Leaving this block closes the socket, so nothing listens on a port that was valid a moment
    // ago and the connection is refused.
    RawPeer closed;
    nobody_listens = closed.url();
  }
  EXPECT_EQ(failure_of(get(nobody_listens)), FailureKind::NoReply);
  EXPECT_EQ(failure_of(get(server.url("/hangup"))), FailureKind::NoReply);
  EXPECT_EQ(failure_of(get(server.url("/short"))), FailureKind::Protocol);
}

TEST(HttpClient, AnUploadThatStallsOrIsCutIsNoReply) {
  Request request = get("");
  request.method = "POST";
  // The upload has to be still under way when the peer stalls or resets. A body that fitted into
  // the buffers would count as sent, and the one second would then run out while waiting for the
  // reply, which is a Timeout and not a NoReply.
  request.body = std::string(64 << 20, 'x');  // far more than the socket buffers hold
  request.read_timeout_sec = 1;
  {
    RawPeer never_reads;  // the connection is taken by the kernel, the body never read
    request.url = never_reads.url();
    try {
      perform(request);
      ADD_FAILURE() << "the stalled upload succeeded";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), FailureKind::NoReply);
      EXPECT_STREQ(error.what(), "timed out");
    }
  }
  {
    RawPeer resets;
    request.url = resets.url();
    std::thread cut([&] {
      const int connection = ::accept(resets.fd(), nullptr, nullptr);
      // Taking a little of the upload first puts the reset in the middle of the body.
      char some[4096];
      (void)::read(connection, some, sizeof some);
      // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
      // end of the connection.
      linger abort_on_close{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      ::close(connection);
    });
    EXPECT_EQ(failure_of(request), FailureKind::NoReply);
    // The thread uses resets by reference, so it must be finished before the block destroys that
    // object.
    cut.join();
  }
}

TEST(HttpClient, StreamsBodyAfterHeadersAndStopsWhenAsked) {
  TestServer server;
  Request request = get(server.url("/big?size=1000000"));
  std::vector<std::string> events;
  std::string streamed;
  request.on_headers = [&](int status, const Headers& headers) {
    events.push_back("headers " + std::to_string(status) + " " + std::to_string(headers.size()));
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    // streamed is empty only at the first chunk, so "body" is noted once however many chunks
    // arrive, and its place in events shows that the headers came before it.
    if (streamed.empty()) events.push_back("body");
    streamed.append(chunk);
    return true;
  };
  const Response response = perform(request);
  EXPECT_TRUE(response.body.empty());
  ASSERT_EQ(streamed.size(), 1000000u);
  // Byte i of the body is expected to be i % 251, so the last one is 999999 - 251 * 3984 = 15. A
  // cycle of 251 does not line up with chunks sized by powers of two, so a lost or repeated chunk
  // would show.
  EXPECT_EQ(static_cast<unsigned char>(streamed[999999]), 999999 % 251);
  ASSERT_EQ(events.size(), 2u);
  // Only the first 11 characters are compared, because the number of headers after them depends on
  // the server.
  EXPECT_EQ(events[0].substr(0, 11), "headers 200");
  EXPECT_EQ(events[1], "body");

  // The earlier on_headers is still set and returns true, so this abort comes from on_body alone;
  // the next one happens before any body is delivered.
  request.on_body = [](std::string_view) { return false; };
  EXPECT_EQ(failure_of(request), FailureKind::Aborted);
  request.on_headers = [](int, const Headers&) { return false; };
  EXPECT_EQ(failure_of(request), FailureKind::Aborted);
}

TEST(HttpClient, HttpsWithATestAuthority) {
  char dir_template[] = "/tmp/tolvane-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const std::string d = dir.string();
  // Makes a throwaway authority, then a server certificate signed by it. The subjectAltName entry
  // is needed because the client connects to an IP address, which is matched against entries of
  // that type. The && chain stops at the first command that fails.
  const std::string script =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA "
      "-keyout ca.key -out ca.pem && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
      "-keyout server.key -out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
      "-out server.pem";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  {
    TestServer server({d + "/server.pem", d + "/server.key"});
    Request request = get(server.url("/status/200", "https"));
    EXPECT_EQ(failure_of(request), FailureKind::NoReply);  // unknown authority
    request.ca_file = d + "/ca.pem";
    EXPECT_EQ(perform(request).status, 200);
    // With the authority's file removed again, the success below can only be due to verification
    // being switched off.
    request.ca_file.clear();
    request.verify_tls = false;
    EXPECT_EQ(perform(request).status, 200);
  }
  fs::remove_all(dir);
}

// Escaping goes byte by byte, so a two-byte UTF-8 letter becomes two escapes, such as %C3%A9. The
// slash is escaped too, which makes quote() fit for one path segment or query value but not for a
// whole URL.
TEST(HttpClient, QuoteKeepsOnlyUnreservedCharacters) {
  const char* cases[][2] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d=e&f#g%", "a%20b%2Fc%3Fd%3De%26f%23g%25"},
      {"\xc3\xa9\xe2\x82\xac", "%C3%A9%E2%82%AC"},
      {"+:@!$'()*,;", "%2B%3A%40%21%24%27%28%29%2A%2C%3B"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected);
}

TEST(HttpClient, DefaultTransportCanBeReplaced) {
  struct Fake : Transport {
    Response perform(const Request& request) override {
      Response response;
      response.status = 299;
      response.body = "fake for " + request.url;
      return response;
    }
  };
  // The default transport is shared by the tests in this process, so it has to be put back;
  // otherwise later calls of perform() would reach the fake.
  const auto original = default_transport();
  set_default_transport(std::make_shared<Fake>());
  EXPECT_EQ(perform(get("http://example.invalid/x")).body, "fake for http://example.invalid/x");
  set_default_transport(original);
  EXPECT_EQ(default_transport(), curl_transport());
}

}  // namespace
}  // namespace tolvane::http
