#pragma once
// Unpacking of downloaded release archives without letting any member out of its folder.
#include <string>

namespace tolvane::mmc {

// Unpacks a ".tar.gz"/".tgz" (tar rules: no absolute or escaping member, no link pointing out, no
// device or pipe, no set-id bits, owner not applied) or a ".zip" (drive, root, ".", ".." and empty
// components dropped; no links) into dest_dir. RuntimeError naming the refused member. Other
// names unpack nothing.
void extract_archive(const std::string& archive_path, const std::string& dest_dir);

}  // namespace tolvane::mmc
