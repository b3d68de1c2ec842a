/*
 * Runs the HTTP probes against a small in-process server that sends one canned reply on each
 * connection. Each case builds a server with a status and body, points the probes at the port the
 * kernel chose, and compares what they make of the reply. The same class also yields a port with
 * nothing behind it, by starting a server and destroying it again. The tests cover identity,
 * health and version queries, waiting for readiness, and building base URLs.
 */
#include "manager/probes.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvane::manager {
namespace {

// A loopback server that answers every request with one fixed HTTP reply.
class CannedServer {
 public:
  // The port in the address stays 0, so the kernel picks a free one and getsockname reads it back.
  // Listening begins before the thread starts, which means a client can connect as soon as the
  // constructor returns.
  CannedServer(int status, std::string body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The reply is captured by copy because the thread outlives the constructor's local variable.
    thread_ = std::thread([this, reply] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        char buffer[4096];
        // One read is enough, as the request's content does not influence the reply.
        [[maybe_unused]] auto got = ::recv(client, buffer, sizeof buffer, 0);
        // MSG_NOSIGNAL turns a write to a client that has gone away into an error instead of a
        // SIGPIPE that would end the test program.
        [[maybe_unused]] auto sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // The flag is set first, then the shutdown wakes the thread blocked in accept, so that join can
  // return. Joining before the wake-up would wait forever.
  ~CannedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

int closed_port() {
  // The port is read before the local server is destroyed on return, so the caller gets a number
  // whose listener is already gone.
  CannedServer server(200, "{}");
  return server.port();
}

TEST(Probes, RepliesOfEveryShape) {
  struct Case {
    int status;
    const char* body;
    bool ours;
    Json health;
    Json version;
  };
  // The server_id must match exactly, so a capital letter or trailing space is enough to be
  // foreign. A version that is present but null comes back as null, while a missing one becomes
  // "unknown". A 404 gives null health even though its body is valid JSON.
  const Case cases[] = {
      {200, R"({"server_id": "tolvane-anpr", "version": "0.1.0"})", true,
       Json{{"server_id", "tolvane-anpr"}, {"version", "0.1.0"}}, "0.1.0"},
      {200, R"({"server_id": "Tolvane-anpr"})", false, Json{{"server_id", "Tolvane-anpr"}}, "unknown"},
      {200, R"({"server_id": "tolvane-anpr "})", false, Json{{"server_id", "tolvane-anpr "}}, "unknown"},
      {200, R"({"version": null})", false, Json{{"version", nullptr}}, nullptr},
      {200, R"([1, 2])", false, Json::array({1, 2}), "unknown"},
      {200, "not json", false, nullptr, "unknown"},
      {404, R"({"detail": "Not Found"})", false, nullptr, "unknown"},
  };
  for (const auto& c : cases) {
    CannedServer server(c.status, c.body);
    EXPECT_EQ(is_anpr_server(server.port()), c.ours) << c.body;
    EXPECT_EQ(query_health(server.port()), c.health) << c.body;
    EXPECT_EQ(query_version("127.0.0.1", server.port()), c.version) << c.body;
  }
}

TEST(Probes, NothingListening) {
  const int port = closed_port();
  EXPECT_FALSE(is_anpr_server(port));
  EXPECT_EQ(query_health(port), nullptr);
  EXPECT_EQ(query_version("127.0.0.1", port), "unknown");
}

TEST(Probes, WaitForHealth) {
  ::testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  // A timeout of 0 must give up promptly instead of sleeping through a polling interval.
  EXPECT_FALSE(wait_for_health("127.0.0.1", closed_port(), 0));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
  {
    CannedServer ready(200, R"({"server_id": "tolvane-anpr", "models_loaded": true})");
    EXPECT_TRUE(wait_for_health("127.0.0.1", ready.port(), 5));
    // A server of another kind, or one whose port belongs to another process, never counts as ready.
    CannedServer foreign(200, R"({"models_loaded": true})");
    EXPECT_FALSE(wait_for_health("127.0.0.1", foreign.port(), 1));
    // The server answers correctly here, but the callback returns false, and that alone keeps it
    // from counting as ready.
    EXPECT_FALSE(wait_for_health("127.0.0.1", ready.port(), 1, [] { return false; }));
  }
  // Compares everything printed since the capture began: the four waits together produce just
  // these two progress lines.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "    ... models loading (0s)\n    ... models loading (0s)\n");
}

TEST(Probes, BaseUrlBracketsIpv6) {
  EXPECT_EQ(base_url("127.0.0.1", 8000), "http://127.0.0.1:8000");
  EXPECT_EQ(base_url("::1", 8000), "http://[::1]:8000");
  // The wildcard address is kept as given; this function adds brackets to IPv6 but does not map to
  // loopback.
  EXPECT_EQ(base_url("0.0.0.0", 80), "http://0.0.0.0:80");
}

}  // namespace
}  // namespace tolvane::manager
