/*
 * Checks liveness tests, polite and forced stops, and the rules on which processes may be
 * signalled, using real child processes on POSIX and a fake host for the Windows commands.
 * Children are shells running a short script, some of which ignore SIGTERM so that the escalation
 * to SIGKILL can be seen. Elapsed time serves as evidence of how many checks were made between the
 * two signals. Most children lead a process group of their own, so they are set apart from the
 * test's group.
 */
#include "manager/process_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "fake_host.hpp"

namespace tolvane::manager {
namespace {

using Clock = std::chrono::steady_clock;

// A child in a process group of its own, running `script`.
pid_t start_child(const char* script) {
  // Parent and child both call setpgid, so the group exists whichever of them runs first after the
  // fork.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(ProcessControl, AnEndedChildOfOursCountsAsDeadAtOnce) {
  const pid_t pid = start_child("exit 0");
  ::usleep(200000);  // it is a zombie now: signal 0 alone would still find it
  EXPECT_FALSE(is_process_alive(pid));
}

TEST(ProcessControl, LiveAndMissingProcesses) {
  const pid_t pid = start_child("sleep 30");
  EXPECT_TRUE(is_process_alive(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(is_process_alive(pid));
  // To kill(), 0 means the caller's own group and -1 every process it may signal, so probing with
  // signal 0 would wrongly report success for both.
  EXPECT_FALSE(is_process_alive(0));
  EXPECT_FALSE(is_process_alive(-1));
}

TEST(ProcessControl, APoliteStopThatIsHonouredSendsNoSecondSignal) {
  const pid_t pid = start_child("sleep 30");
  const auto start = Clock::now();
  kill_pid_with_signal(pid, false);
  EXPECT_FALSE(is_process_alive(pid));
  // Well below the five seconds that the full series of checks takes, so the wait ended early,
  // when the child was found gone.
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(ProcessControl, IgnoredTermIsFollowedByKill) {
  // An empty trap makes the shell ignore SIGTERM. The pause that follows gives it time to install
  // the trap; a signal sent earlier would simply end it.
  const pid_t first = start_child("trap '' TERM; while :; do sleep 0.05; done");
  ::usleep(200000);
  auto start = Clock::now();
  kill_pid_with_signal(first, false);
  EXPECT_GE(seconds_since(start), 4.5);  // ten checks half a second apart
  // The call may return before SIGKILL has taken effect, so this polls for up to 50 times 20 ms,
  // one second.
  for (int check = 0; check < 50 && is_process_alive(first); ++check) ::usleep(20000);  // SIGKILL lands
  EXPECT_FALSE(is_process_alive(first));

  const pid_t second = start_child("trap '' TERM; while :; do sleep 0.05; done");
  ::usleep(200000);
  start = Clock::now();
  kill_pid(second);
  const double took = seconds_since(start);
  EXPECT_GE(took, 2.7);  // ten checks 0.3 s apart
  // Ten checks of 0.3 s take about 3 s. The upper bound tells this apart from the half-second
  // spacing of kill_pid_with_signal, which would need about 5 s.
  EXPECT_LT(took, 4.5);
  for (int check = 0; check < 50 && is_process_alive(second); ++check) ::usleep(20000);  // SIGKILL lands
  EXPECT_FALSE(is_process_alive(second));
}

TEST(ProcessControl, ForceKillsAtOnce) {
  const pid_t pid = start_child("trap '' TERM; while :; do sleep 0.05; done");
  ::usleep(200000);
  const auto start = Clock::now();
  kill_pid_with_signal(pid, true);
  EXPECT_FALSE(is_process_alive(pid));
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(ProcessControl, NothingToKill) {
  kill_pid(std::nullopt);
  // This number is above the highest PID Linux can assign, so no process can have it and the call
  // must simply return.
  kill_pid_with_signal(999999999, false);
}

TEST(ProcessControl, TargetsThatAreNeverSignalled) {
  // The function returns a reason for refusing, and an empty string means the target may be
  // signalled.
  EXPECT_NE(refused_kill_target(-1), "");
  EXPECT_NE(refused_kill_target(0), "");
  EXPECT_NE(refused_kill_target(1), "");
  EXPECT_NE(refused_kill_target(::getpid()), "");
  EXPECT_NE(refused_kill_target(::getpgrp()), "");
  EXPECT_NE(refused_kill_target(::getppid()), "");
  // from a grandchild's view this test is a process it runs under, two levels up, as is its own parent
  const pid_t test_pid = ::getpid();
  // A failed expectation in a forked process would not reach this one, so the grandchild sends its
  // two answers back as bytes through a pipe.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The first answer concerns the test process, two levels up, and the second the direct
      // parent, so the check has to follow the whole chain of ancestors.
      const char answer[2] = {refused_kill_target(test_pid).empty() ? 'n' : 'y',
                              refused_kill_target(::getppid()).empty() ? 'n' : 'y'};
      (void)!::write(pipe_ends[1], answer, 2);
      ::_exit(0);
    }
    ::waitpid(grandchild, nullptr, 0);
    ::_exit(0);
  }
  char answer[2] = {0, 0};
  ASSERT_EQ(::read(pipe_ends[0], answer, 2), 2);
  ::waitpid(child, nullptr, 0);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(answer[0], 'y');
  EXPECT_EQ(answer[1], 'y');
  // another member of this test's process group (a foreground server of the same script, say) is a
  // process like any other
  const pid_t sibling = ::fork();
  if (sibling == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(refused_kill_target(sibling), "");
  kill_pid_with_signal(sibling, true);
  ::waitpid(sibling, nullptr, 0);
  EXPECT_FALSE(is_process_alive(sibling));
  const pid_t own_group = start_child("sleep 30");
  EXPECT_EQ(refused_kill_target(own_group), "");
  kill_pid_with_signal(own_group, true);
}

TEST(ProcessControl, WindowsUsesTasklistAndTaskkill) {
  auto host = std::make_shared<testing::FakeHost>("Windows");
  host->answer("tasklist /FI PID eq 4242", 0, testing::fixture("windows_tasklist.txt"));
  host->answer("tasklist /FI PID eq 5151", 0, testing::fixture("windows_tasklist_none.txt"));
  testing::HostScope scope(host);
  EXPECT_TRUE(is_process_alive(4242));
  EXPECT_FALSE(is_process_alive(5151));
  // "PID eq 7" has to stay one argument. The fake's joined command strings cannot show that, so
  // the list itself is compared.
  EXPECT_EQ(tasklist_command(7), (std::vector<std::string>{"tasklist", "/FI", "PID eq 7"}));

  host->calls.clear();
  kill_pid_with_signal(5151, true);
  EXPECT_EQ(host->calls, (std::vector<std::string>{"taskkill /F /PID 5151"}));
  host->calls.clear();
  kill_pid_with_signal(5151, false);
  // Without force there is no /F, and a liveness check follows. The canned tasklist answer says
  // the process is gone, so no forced taskkill comes after it.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"taskkill /PID 5151", "tasklist /FI PID eq 5151"}));
  host->calls.clear();
  kill_pid(5151);
  // On Windows this variant forces at once, with no polite attempt or check before it.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"taskkill /F /PID 5151"}));
}

}  // namespace
}  // namespace tolvane::manager
