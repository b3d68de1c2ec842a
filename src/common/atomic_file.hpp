#pragma once
#include <filesystem>
#include <string_view>

namespace tolvane {

// Writes `data` to a temporary file in the target's folder, fsyncs it, applies `mode`, and renames it
// over `path`, so readers see either the old or the new whole file; a replaced file's owner and group
// stay as they were where this user may keep them. An existing file that cannot be swapped for a new
// one (mounted on its own name, in a folder that takes no new name, or with other hard links) is
// written into instead, its space reserved first. Throws OSError on failure and leaves no temporary
// file behind.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// Writes all of `data` to `fd`, retrying interrupted writes. Returns 0, or the errno of the failure.
int write_all(int fd, std::string_view data);

// A temporary path beside `target`, unique within this machine (pid, thread and random suffix).
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

}  // namespace tolvane
