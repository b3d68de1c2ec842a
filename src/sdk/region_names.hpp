#pragma once
// The user-facing region vocabulary: many spellings of countries and regions to one of six API
// regions ("eup", "na", "kr", "cn", "jp", "univ"), and API regions to reader region keys.
#include <optional>
#include <string>

namespace tolvane::sdk {

// nullopt (Python's None) gives "univ". ValueError "Unsupported region '<value>'. ..." for unknown
// names, quoting the value as given.
std::string normalize_region_alias(const std::optional<std::string>& value);
std::string to_internal_region(const std::optional<std::string>& value);
std::string to_api_region(const std::optional<std::string>& value);

}  // namespace tolvane::sdk
