#pragma once
// A host whose tools answer from fixtures, recording the command lines they were asked to run.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "manager/host_tools.hpp"

namespace tolvane::manager::testing {

inline std::string fixture(const std::string& name) {
  std::ifstream file(std::string(TOLVANE_TEST_DATA_DIR) + "/manager/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class FakeHost : public HostTools {
 public:
  explicit FakeHost(std::string kind = "Linux") : kind_(std::move(kind)) {}

  // A tool that is not given an answer counts as not installed.
  void answer(const std::string& command, int exit_status, std::string output) {
    answers_[command] = ToolRun{true, false, exit_status, std::move(output), {}};
  }

  ToolRun run(const std::vector<std::string>& argv) override {
    std::string joined;
    for (const auto& word : argv) joined += (joined.empty() ? "" : " ") + word;
    calls.push_back(joined);
    const auto found = answers_.find(joined);
    return found == answers_.end() ? ToolRun{} : found->second;
  }
  std::string os_kind() override { return kind_; }

  std::vector<std::string> calls;

 private:
  std::string kind_;
  std::map<std::string, ToolRun> answers_;
};

// Installs a fake host for one test and puts the real one back afterwards.
class HostScope {
 public:
  explicit HostScope(std::shared_ptr<HostTools> tools) : previous_(host_tools()) { set_host_tools(std::move(tools)); }
  ~HostScope() { set_host_tools(previous_); }

 private:
  std::shared_ptr<HostTools> previous_;
};

}  // namespace tolvane::manager::testing
