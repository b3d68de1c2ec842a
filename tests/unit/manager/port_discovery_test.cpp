/*
 * Checks how listening sockets are found by parsing the output of ss, netstat and lsof, and how a
 * port is matched to a process and an address. The parser tests feed text straight to the parsing
 * functions, while the lookup tests install a FakeHost whose canned answers stand in for the real
 * tools. A HostScope keeps that host in place for the length of a scope, so it must exist before
 * the first lookup. The host also records each command it is asked to run, which lets a test check
 * which tools were tried and in what order.
 */
#include "manager/port_discovery.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace tolvane::manager {
namespace {

using testing::FakeHost;
using testing::fixture;
using testing::HostScope;
using Pairs = std::vector<Listener>;

TEST(PortDiscovery, SsOutputGivesThePairsThatNameAProcess) {
  // IPv4 and IPv6 lines of one port both appear here; de-duplication happens when listing.
  EXPECT_EQ(parse_ss_listeners(fixture("ss_tlnp.txt")),
            (Pairs{{8000, 4242, "127.0.0.1"}, {8000, 4343, "::1"}, {53, 611, "127.0.0.53"}, {8001, 900, "0.0.0.0"},
                   {9090, 5151, "::"}}));
}

// The last column holds "pid/program", so "321/nginx" would give 321. The two listeners on 8000
// both remain, since parsing does not merge ports.
TEST(PortDiscovery, NetstatOutputReadsThePidProgramColumn) {
  EXPECT_EQ(parse_ss_listeners(fixture("netstat_tlnp.txt")),
            (Pairs{{8000, 4242, "127.0.0.1"}, {9090, 5151, "::"}, {8000, 4343, "::"}}));
}

// A wildcard address stays "*" as lsof prints it; turning it into something reachable is left to a
// later step.
TEST(PortDiscovery, LsofOutputSkipsTheHeaderAndShortLines) {
  EXPECT_EQ(parse_lsof_listeners(fixture("lsof_listen.txt")),
            (Pairs{{8000, 4242, "127.0.0.1"}, {8000, 4242, "::1"}, {9090, 5151, "*"}}));
}

// PID 0 is numeric and therefore kept, as the entry for port 445 shows.
TEST(PortDiscovery, WindowsOutputTakesListeningLinesWithANumericPid) {
  EXPECT_EQ(parse_windows_listeners(fixture("windows_netstat_ano.txt")),
            (Pairs{{135, 1004, "0.0.0.0"}, {8000, 4242, "127.0.0.1"}, {800, 808, "0.0.0.0"}, {8000, 4343, "::"},
                   {445, 0, "0.0.0.0"}}));
}

TEST(PortDiscovery, PidOfOneLine) {
  struct Case {
    const char* line;
    std::optional<long> pid;
  };
  // When several processes share a socket the first PID wins, so 11 is taken and 22 ignored.
  // Without a users part nothing is guessed from other numbers: 2024 is a port, not a PID. In the
  // netstat form a program name containing a space, such as "nginx: master", gives no PID at all.
  const Case cases[] = {
      {"LISTEN 0 5 *:80 *:* users:((\"a\",pid=11,fd=3),(\"b\",pid=22,fd=3))", 11},
      {"tcp 0 0 0.0.0.0:80 0.0.0.0:* LISTEN 321/nginx: master", std::nullopt},
      {"tcp 0 0 0.0.0.0:80 0.0.0.0:* LISTEN 321/nginx", 321},
      {"tcp 0 0 0.0.0.0:80 0.0.0.0:* LISTEN -", std::nullopt},
      {"LISTEN 0 128 0.0.0.0:2024 0.0.0.0:*", std::nullopt},
      {"", std::nullopt},
      // a process name is the process's own text: a PID written into it is never taken
      {"LISTEN 0 128 127.0.0.1:18350 0.0.0.0:* users:((\"pid=7234\",pid=7282,fd=3))", 7282},
      {"LISTEN 0 128 127.0.0.1:18350 0.0.0.0:* users:((\"\",pid=7234,fd=3\",pid=7282,fd=3))", 7282},
      {"LISTEN 0 128 127.0.0.1:18350 0.0.0.0:* users:((\"x\",pid=\",pid=7282,fd=3))", 7282},
      {"tcp 0 0 127.0.0.1:18350 0.0.0.0:* LISTEN 7282/a 7234/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_pid_from_ss_line(c.line), c.pid) << c.line;
}

TEST(PortDiscovery, ListingKeepsTheFirstPairOfEachPort) {
  auto host = std::make_shared<FakeHost>();
  // The key is the argument list joined with single spaces, so it must match the command exactly
  // or the fake treats the tool as not installed.
  host->answer("ss -tlnp", 0, fixture("ss_tlnp.txt"));
  HostScope scope(host);
  // Port 8000 appears twice in the parsed output, for 4242 and 4343. The first one stays, so five
  // pairs become four.
  EXPECT_EQ(list_listening_ports(), (Pairs{{8000, 4242, "127.0.0.1"}, {53, 611, "127.0.0.53"},
                                           {8001, 900, "0.0.0.0"}, {9090, 5151, "::"}}));
  EXPECT_EQ(find_pid_on_port(8000), 4242);
  EXPECT_EQ(find_pid_on_port(8002), std::nullopt);
  EXPECT_EQ(port_for_pid(5151), 9090);
  EXPECT_EQ(port_for_pid(1), std::nullopt);
}

TEST(PortDiscovery, APortSharedAtSeveralAddressesNamesTheListenerAtTheAskedAddress) {
  auto host = std::make_shared<FakeHost>();
  host->answer("ss -tlnp", 0,
               "State\n"
               "LISTEN 0 5 127.0.0.5:8000 0.0.0.0:* users:((\"python3\",pid=11,fd=3))\n"
               "LISTEN 0 5 127.0.0.1:8000 0.0.0.0:* users:((\"tl-anpr-server\",pid=22,fd=3))\n"
               "LISTEN 0 5 [::1]:8000 [::]:* users:((\"tl-anpr-server\",pid=33,fd=3))\n"
               "LISTEN 0 5 [::]:9000 [::]:* users:((\"tl-anpr-server\",pid=44,fd=3))\n"
               "LISTEN 0 5 127.0.0.5:9000 0.0.0.0:* users:((\"python3\",pid=55,fd=3))\n");
  HostScope scope(host);
  EXPECT_EQ(find_pid_on_port(8000), 22);
  EXPECT_EQ(find_pid_on_port(8000, "127.0.0.5"), 11);
  // Brackets around an IPv6 host are accepted and match the bare "::1".
  EXPECT_EQ(find_pid_on_port(8000, "[::1]"), 33);
  EXPECT_EQ(find_pid_on_port(8000, "10.0.0.1"), 11);  // no better match: the first
  EXPECT_EQ(find_pid_on_port(9000), 44);                // the wildcard covers loopback
  EXPECT_EQ(listener_of_pid(33), (Listener{8000, 33, "::1"}));
  EXPECT_EQ(reachable_address(*listener_of_pid(44)), "::1");
  EXPECT_EQ(reachable_address(Listener{1, 1, "*"}), "127.0.0.1");
  EXPECT_EQ(reachable_address(Listener{1, 1, "0.0.0.0"}), "127.0.0.1");
  // Unlike list_listening_ports, this keeps every listener of a shared port, in the order the tool
  // printed them.
  EXPECT_EQ(list_listening_processes(), (Pairs{{8000, 11, "127.0.0.5"}, {8000, 22, "127.0.0.1"}, {8000, 33, "::1"},
                                              {9000, 44, "::"}, {9000, 55, "127.0.0.5"}}));
}

TEST(PortDiscovery, ToolChainOnLinux) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
    // The exact commands expected, in order, so both a needless extra attempt and a skipped one
    // fail the case.
    std::vector<std::string> calls;
    std::vector<std::pair<int, long>> pairs;
  };
  const std::string ss = fixture("ss_tlnp.txt");
  const std::string netstat = fixture("netstat_tlnp.txt");
  const std::string lsof = fixture("lsof_listen.txt");
  const Case cases[] = {
      {"ss answers", [&](FakeHost& h) { h.answer("ss -tlnp", 0, "State\nLISTEN 0 1 *:7 *:* users:((\"x\",pid=5,fd=1))\n"); },
       {"ss -tlnp"}, {{7, 5}}},
      {"ss with no listener that names a process: nothing else is tried",
       [&](FakeHost& h) { h.answer("ss -tlnp", 0, "State\nLISTEN 0 1 *:7 *:*\n"); }, {"ss -tlnp"}, {}},
      {"ss blank: netstat", [&](FakeHost& h) {
         // Success with nothing but whitespace counts as no answer and moves on to netstat, while
         // a header with no named process counts as a complete answer and stops the search.
         h.answer("ss -tlnp", 0, " \n");
         h.answer("netstat -tlnp", 0, netstat);
       }, {"ss -tlnp", "netstat -tlnp"}, {{8000, 4242}, {9090, 5151}}},
      {"ss and netstat fail: lsof", [&](FakeHost& h) {
         h.answer("ss -tlnp", 1, "");
         // The text is valid but the exit status is 1, so it must be ignored and lsof asked
         // instead.
         h.answer("netstat -tlnp", 1, netstat);
         h.answer("lsof -nP -iTCP -sTCP:LISTEN", 0, lsof);
       }, {"ss -tlnp", "netstat -tlnp", "lsof -nP -iTCP -sTCP:LISTEN"}, {{8000, 4242}, {9090, 5151}}},
      {"lsof failing gives nothing", [&](FakeHost& h) {
         h.answer("ss -tlnp", 1, "");
         h.answer("netstat -tlnp", 2, "");
         h.answer("lsof -nP -iTCP -sTCP:LISTEN", 1, lsof);
       }, {"ss -tlnp", "netstat -tlnp", "lsof -nP -iTCP -sTCP:LISTEN"}, {}},
      {"ss not installed ends the search", [&](FakeHost& h) { h.answer("netstat -tlnp", 0, netstat); },
       {"ss -tlnp"}, {}},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    c.setup(*host);
    // Made inside the loop so that each case has its own host and an empty call record.
    HostScope scope(host);
    std::vector<std::pair<int, long>> listed;
    for (const auto& pair : list_listening_ports()) listed.emplace_back(pair.port, pair.pid);
    EXPECT_EQ(listed, c.pairs) << c.name;
    EXPECT_EQ(host->calls, c.calls) << c.name;
  }
}

TEST(PortDiscovery, MacosUsesLsof) {
  auto host = std::make_shared<FakeHost>("Darwin");
  host->answer("lsof -nP -iTCP -sTCP:LISTEN", 0, fixture("lsof_listen.txt"));
  HostScope scope(host);
  EXPECT_EQ(list_listening_ports(), (Pairs{{8000, 4242, "127.0.0.1"}, {9090, 5151, "*"}}));
}

TEST(PortDiscovery, WindowsComparesPortsExactly) {
  // The listener on 8000 comes first; a lookup of port 800 must not take it for 800's owner.
  auto host = std::make_shared<FakeHost>("Windows");
  host->answer("netstat -ano", 0, fixture("windows_netstat_ano.txt"));
  HostScope scope(host);
  // Matching by prefix or substring would find "800" inside "8000" and return 4242.
  EXPECT_EQ(find_pid_on_port(800), 808);
  EXPECT_EQ(find_pid_on_port(8000), 4242);
  EXPECT_EQ(find_pid_on_port(9999), std::nullopt);
  // 4343 is the second process on 8000, so a search through the one-pair-per-port list would miss
  // it.
  EXPECT_EQ(port_for_pid(4343), 8000);  // a process that shares its port with another is found too
}

TEST(PortDiscovery, AWildcardBindIsReachedOnLoopback) {
  // Only wildcard or empty hosts are replaced. A concrete address passes through unchanged,
  // including an IPv6 zone such as "%eth0", and "[::1]" just loses its brackets.
  const std::pair<const char*, const char*> cases[] = {
      {"", "127.0.0.1"},  {"0.0.0.0", "127.0.0.1"}, {"*", "127.0.0.1"},   {"::", "::1"},
      {"[::]", "::1"},    {"[::1]", "::1"},         {"10.0.0.7", "10.0.0.7"}, {"fe80::1%eth0", "fe80::1%eth0"},
  };
  for (const auto& [host, reached] : cases) EXPECT_EQ(reachable_host(host), reached) << host;
}

}  // namespace
}  // namespace tolvane::manager
