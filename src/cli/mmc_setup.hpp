#pragma once
// The on-device make/model/colour commands `mmc-setup` and `mmc-uninstall`.
#include <cstdint>
#include <string>

namespace tolvane::cli {

// Size text of a byte count: "0 B", "1.5 KB", ..., "1024.0 GB" (gigabytes are the last unit).
std::string fmt_size(std::uint64_t bytes);

}  // namespace tolvane::cli
