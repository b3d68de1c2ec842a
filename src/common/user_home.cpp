/*
 * Looks up the current user's home folder, in the environment first and the account database
 * second.
 */
#include "common/user_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tolvane {

std::string user_home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // Backs the strings that `entry` points to, so it must live until pw_dir is copied into the
  // result.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "~";
}

}  // namespace tolvane
