#pragma once
// Where the model cache lies and when a cached model file counts as whole.
#include <string>

#include "common/pyform.hpp"

namespace tolvane::sdk {

// TOLVANE_ANPR_HOME when set and not empty (unchanged, even when relative), else ~/.tolvane/anpr.
// Read from the environment on every call.
std::string anpr_home();

// <data root>/models/v17/<name>. Touches nothing on disk.
std::string v17_model_path(const std::string& name);

// True when `path` is a regular file whose size equals entry["size"] and whose SHA-256 (lower-case
// hex) equals entry["sha256"]. The size test comes first, so a wrong-sized file is never read.
// Read errors propagate (OSError); a missing "size"/"sha256" key raises KeyError.
bool v17_model_matches(const std::string& path, const Json& entry);

// Equal texts, compared in time independent of where they differ.
bool constant_time_equal(const std::string& left, const std::string& right);

}  // namespace tolvane::sdk
