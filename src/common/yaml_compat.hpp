#pragma once
// YAML read and written the way the configuration file has always been handled: plain scalars typed
// by the YAML 1.1 rules (yes/no/on/off are booleans, "012" is octal, "1e5" is text), safe data
// only, and a block-style writer whose output reads back to an equal tree with the same key order.
#include <string>
#include <string_view>

#include "common/pyform.hpp"

namespace tolvane::yaml {

// Parses one YAML document into plain data. An empty stream gives null. Dates and timestamps stay
// as their text (the tree has no date kind). Throws ValueError with the parser's message for
// malformed YAML, several documents, unknown tags or mappings used as keys; the message names the
// position but never quotes the line (configuration files carry secrets).
Json load(std::string_view text);

// The plain-scalar type rules on their own: what an unquoted scalar `text` reads back as.
Json resolve_plain_scalar(const std::string& text);

// Block-style YAML text of `value` (one entry per line, keys in tree order, "[]"/"{}" when empty,
// texts quoted whenever they would otherwise read back as another kind).
std::string dump(const Json& value);

}  // namespace tolvane::yaml
