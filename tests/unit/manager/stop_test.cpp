/*
 * Forks a real child that only pauses, swaps in a signal sender that reports success without
 * delivering anything, and checks that a forced stop then returns false and prints that the
 * process is still running.
 */
#include "manager/stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_host.hpp"
#include "manager/process_control.hpp"

namespace tolvane::manager {
namespace {

int ignore_signal(pid_t, int) { return 0; }

TEST(Stop, AProcessThatSurvivesTheKillIsAFailure) {
  // Both sides of the fork call setpgid, so the child leads its own group whichever of them runs
  // first.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(pid, pid);
  auto host = std::make_shared<testing::FakeHost>();
  host->answer("ss -tlnp", 0, "State\n");
  testing::HostScope scope(host);
  set_signal_sender(ignore_signal);
  ::testing::internal::CaptureStdout();
  const bool stopped = stop_by_pid(pid, true);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  set_signal_sender(nullptr);
  EXPECT_FALSE(stopped);
  const std::string id = std::to_string(pid);
  EXPECT_EQ(printed, "\u26a0\ufe0f  PID " + id + " is not a known ANPR server, killing anyway (--force).\n" +
                         "Could not stop PID " + id + ": it is still running.\n");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tolvane::manager
