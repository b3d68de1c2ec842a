#pragma once
// The per-plate make/model/colour record and the reading of a vision-language model's answer.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/pyform.hpp"

namespace tolvane::mmc {

// The seven fields asked of the model, in record order.
inline constexpr std::array<const char*, 7> kFields = {"make",  "model",        "color",       "type",
                                                       "plate", "plate_nation", "vehicle_side"};

// The record built from a parsed answer (a JSON object; other values count as empty): fourteen
// keys "mmc_<field>" and "mmc_<field>_conf", texts single-line and trimmed, confidences rounded to 2
// places and never clamped.
Json to_mmc(const Json& answer);

// The record of a plate whose answer could not be read.
Json default_mmc_record();

// The JSON object that spans the answer's first "{" to its last "}". ValueError "empty" for an absent
// or empty answer, ValueError "no json" without braces in that order, ValueError for invalid JSON.
Json extract_json(const std::optional<std::string>& answer);

}  // namespace tolvane::mmc
