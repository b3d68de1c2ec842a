/*
 * Checks the files and settings a manager keeps about the server it starts: the launch command and
 * environment, the PID file, the record of the configuration used, and the lock that stops two
 * starts at once. Each test runs in a fixture that points the home directory at an empty temporary
 * path and fixes the server program's path. The configuration record is tied to the PID file, so
 * the order in which the two are written matters. The lock test forks, because exclusion has to
 * hold between processes.
 */
#include "manager/server_files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "manager/status.hpp"

namespace tolvane::manager {
namespace {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test programs running at the same time out of each other's
    // directory.
    home_ = fs::temp_directory_path() / ("manager-home-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    ::setenv("TOLVANE_ANPR_HOME", home_.c_str(), 1);
    set_server_program(fs::path("/opt/tolvane/bin/tl-anpr-server"));
  }
  void TearDown() override {
    // The program path and the environment variable are process-wide, so they are reset here or
    // they would leak into later tests.
    set_server_program(std::nullopt);
    ::unsetenv("TOLVANE_ANPR_HOME");
    fs::remove_all(home_);
  }
  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  fs::path home_;
};

TEST_F(TempHome, LauncherCommandLine) {
  EXPECT_EQ(launcher_command("127.0.0.1", 8000),
            (std::vector<std::string>{"/opt/tolvane/bin/tl-anpr-server", "--host", "127.0.0.1", "--port", "8000"}));
  EXPECT_EQ(launcher_command("0.0.0.0", 9001, std::string("conf/other.yaml")),
            (std::vector<std::string>{"/opt/tolvane/bin/tl-anpr-server", "--host", "0.0.0.0", "--port", "9001",
                                      "--config", "conf/other.yaml"}));
  // An empty configuration path counts as none: five words remain, the program plus two options
  // with their values, and no "--config".
  EXPECT_EQ(launcher_command("h", 1, std::string()).size(), 5u);
}

TEST_F(TempHome, LauncherEnvironmentMarksTheStarterOnlyWhenUnset) {
  auto has = [](const std::vector<std::string>& environment, const std::string& entry) {
    return std::count(environment.begin(), environment.end(), entry);
  };
  ::unsetenv("TOLVANE_ANPR_STARTED_BY");
  EXPECT_EQ(has(launcher_env(), "TOLVANE_ANPR_STARTED_BY=sdk-cli"), 1);
  // The marker goes into the environment built for the child; this process's own environment must
  // stay as it was.
  EXPECT_EQ(::getenv("TOLVANE_ANPR_STARTED_BY"), nullptr);
  ::setenv("TOLVANE_ANPR_STARTED_BY", "", 1);
  // A variable set to the empty string still counts as set, so the default marker must not replace
  // it.
  EXPECT_EQ(has(launcher_env(), "TOLVANE_ANPR_STARTED_BY="), 1);
  EXPECT_EQ(has(launcher_env(), "TOLVANE_ANPR_STARTED_BY=sdk-cli"), 0);
  ::unsetenv("TOLVANE_ANPR_STARTED_BY");
}

TEST_F(TempHome, PidFileHoldsDigitsOnly) {
  EXPECT_EQ(get_pid_file(), home_ / "server" / "server.pid");
  EXPECT_EQ(read_pid_file(), std::nullopt);
  write_pid_file(4242);
  write_pid_file(5151);
  // The second write replaces the first instead of adding to it.
  EXPECT_EQ(read(get_pid_file()), "5151");
  EXPECT_EQ(read_pid_file(), 5151);
  remove_pid_file();
  // Removing a file that is already gone must not fail.
  remove_pid_file();
  EXPECT_FALSE(fs::exists(get_pid_file()));
}

TEST_F(TempHome, PidFileReadingRule) {
  fs::create_directories(get_pid_file().parent_path());
  // Whitespace around the number is accepted, but whatever else is there must be a single number:
  // "42 43" is rejected rather than read as 42.
  const std::pair<const char*, std::optional<long>> cases[] = {
      {" 4242\n", 4242}, {"", std::nullopt}, {"abc", std::nullopt}, {"42 43", std::nullopt}};
  for (const auto& [text, pid] : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the reads below.
    std::ofstream(get_pid_file()) << text;
    EXPECT_EQ(read_pid_file(), pid) << text;
    EXPECT_EQ(read_our_pid(), pid) << text;
    EXPECT_TRUE(fs::exists(get_pid_file())) << "reading leaves the file in place";
  }
}

TEST_F(TempHome, StartedConfigurationBelongsToTheServerOfThePidFile) {
  // Placed in the current directory so that its bare file name works as a relative path.
  const fs::path config = fs::current_path() / ("other-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(config) << "server:\n  port: 8123\n";
  const std::string relative = config.filename().string();
  record_started_config(relative);
  EXPECT_EQ(recorded_started_config(), std::nullopt) << "no PID file, no server it belongs to";
  write_pid_file(4242);
  record_started_config(relative);
  EXPECT_EQ(recorded_started_config(), config.string()) << "kept absolute";
  // The record was made for 4242, so it no longer applies once the PID file names 4343. Writing
  // 4242 back makes it valid again, which shows that a mismatch does not erase it.
  write_pid_file(4343);
  EXPECT_EQ(recorded_started_config(), std::nullopt) << "another server's start";
  write_pid_file(4242);
  EXPECT_EQ(recorded_started_config(), config.string());
  remove_pid_file();
  EXPECT_EQ(recorded_started_config(), std::nullopt) << "its server was stopped";
  write_pid_file(4242);
  fs::remove(config);
  EXPECT_EQ(recorded_started_config(), std::nullopt) << "the file is gone: the default file serves";
  // Recording no configuration removes the record file altogether.
  record_started_config(std::nullopt);
  EXPECT_FALSE(fs::exists(started_config_file()));
}

TEST_F(TempHome, StartLockIsExclusiveAcrossProcesses) {
  EXPECT_TRUE(StartLock::no_other_start_running());
  {
    StartLock lock;
    EXPECT_TRUE(StartLock::held_here());
    // The lock this process holds is not another start, so the answer stays true.
    EXPECT_TRUE(StartLock::no_other_start_running());
    const pid_t other = ::fork();
    if (other == 0) {
      // Another process cannot take the lock within its wait.
      bool refused = false;
      try {
        // Waits up to 0.3 s for the lock and throws if it is still held. The child reports the
        // outcome through its exit status and leaves with _exit, so the destructor of its copy of
        // the outer lock does not run.
        StartLock second(0.3);
      } catch (const std::exception&) {
        refused = true;
      }
      ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(StartLock::held_here());
}

}  // namespace
}  // namespace tolvane::manager
