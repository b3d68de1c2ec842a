#include "manager/discovery.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fake_host.hpp"

namespace tolvane::manager {
namespace {

TEST(ServerTable, UptimeTexts) {
  const std::pair<double, const char*> cases[] = {
      {0, "0s"},       {12.34, "12s"},       {59.5, "60s"},    {90, "2m"},       {150, "2m"},
      {3599, "60m"},   {3600, "1h"},         {3660, "1h 1m"},  {86399, "23h 59m"}, {86400, "1d"},
      {90000, "1d 1h"}, {1000000, "11d 13h"}, {-5, "-5s"},
      {1e24, "11574074074074073088d 21h"},  // more days than a long holds
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(fmt_uptime(seconds), text) << seconds;
  // a number that is not finite is an uptime not known, shown as a missing one is
  for (const double odd : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_EQ(fmt_uptime(odd), "0s") << odd;
}

TEST(ServerTable, PrintedTableMatchesTheGoldenText) {
  std::vector<ServerRecord> servers(3);
  servers[0] = {4242, 8000, "0.1.0", 3660, "1h 1m", true};
  servers[1] = {5151, 8001, "0.1.0-long-build", 12, "12s", false};
  servers[2] = {6262, 8002, "?", 0, "0s", false};
  ::testing::internal::CaptureStdout();
  print_server_table(servers);
  print_server_table({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), testing::fixture("server_table.golden"));
}

}  // namespace
}  // namespace tolvane::manager
