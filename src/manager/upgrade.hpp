#pragma once
// Upgrading the installed package while the background server keeps serving: install, prove the new
// release on a temporary server, then swap the server on its port.
#include <optional>
#include <string>
#include <vector>

namespace tolvane::manager {

struct UpgradeOptions {
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<std::string> pip_args;
};

// The package installer's command prefix: TOLVANE_ANPR_INSTALLER split at white space when set,
// else "python3 -m pip". Its "install", "uninstall" and "list" sub-commands are used.
std::vector<std::string> installer_command();

bool upgrade_server(const UpgradeOptions& options = {});

}  // namespace tolvane::manager
