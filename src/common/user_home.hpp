#pragma once
#include <string>

namespace tolvane {

// What "~" expands to: HOME when set and not empty, else the account's home folder, else "~".
std::string user_home_folder();

}  // namespace tolvane
