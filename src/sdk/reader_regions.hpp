#pragma once
// Region restriction of the plate reader: how region names in any spelling become reader region keys
// (REGION_MAPPING), and how a model's per-region index lists are re-keyed and joined into groups.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::sdk {

using IndexList = std::vector<std::int64_t>;
// Reader region key -> allowed vocabulary indices; ordered by key (character code), as
// available_regions lists them.
using NationalMappings = std::map<std::string, std::shared_ptr<const IndexList>>;

// The 215-row token table, in its listed order.
const std::vector<std::pair<std::string, std::string>>& region_mapping();

// lower case, blanks around removed, "_", " ", "-" removed, "+" -> "plus".
std::string normalize_region_token(const std::string& token);
// A normalised token through REGION_MAPPING; a token outside the table stands for itself.
std::string resolve_region_token(const std::string& normalized);

// One configuration entry: name as written, indices as written.
using RawMappings = std::vector<std::pair<std::string, IndexList>>;
NationalMappings normalize_national_mappings(const RawMappings& raw);

}  // namespace tolvane::sdk
