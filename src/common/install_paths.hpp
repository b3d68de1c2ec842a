#pragma once
// Where an installed tree keeps its shared data (models, dashboard template, web assets).

#include <filesystem>
#include <vector>

namespace tolvane {

// The data folders to look in, in order: the data folder where the installation layout puts it as
// seen from the folder this library was loaded from (an installation under any prefix, wherever it
// has moved), then the data folder the build was configured to install into. Folders that do not
// exist are left out.
std::vector<std::filesystem::path> installed_data_folders();

// `candidates` that are folders, resolved to their canonical names, each once, in order.
std::vector<std::filesystem::path> existing_folders(const std::vector<std::filesystem::path>& candidates);

}  // namespace tolvane
