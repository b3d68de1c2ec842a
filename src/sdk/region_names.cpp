/*
 * Maps user spellings of countries and regions to six API regions, and those to the keys the
 * reader uses. All three public functions go through one alias lookup, so they accept the same
 * names and fail with the same ValueError.
 */
#include "common/pyform.hpp"
#include "sdk/region_names.hpp"

#include <unordered_map>
#include <vector>

#include "common/errors.hpp"
#include "common/unicode_case.hpp"

namespace tolvane::sdk {

namespace {

// Countries collapse into a broad region here, so "de" and "au" both give "eup", while
// region_mapping() gives them keys of their own. A name known there but absent here, such as "hk",
// is refused. The names must be written in the form normalize_key produces, or they can never
// match.
const std::unordered_map<std::string, std::string>& alias_to_api_region() {
  static const auto* table = [] {
    auto* aliases = new std::unordered_map<std::string, std::string>();
    auto add = [&](const char* region, std::initializer_list<const char*> names) {
      for (const char* name : names) aliases->emplace(name, region);
    };
    add("eup", {"eu", "eup", "euplus", "europe", "european", "europeplus", "ussr", "exussr", "asia", "africa",
                "oceania", "ad", "al", "at", "ba", "be", "bg", "ch", "cy", "de", "dk", "es", "fi", "fr", "gr", "hr",
                "hu", "ie", "it", "li", "lu", "mc", "me", "mk", "mt", "nl", "no", "pl", "pt", "rs", "se", "si", "sk",
                "andorra", "albania", "austria", "bosnia", "bosniaandherzegovina", "belgium", "bulgaria",
                "switzerland", "cyprus", "germany", "denmark", "spain", "finland", "france", "greece", "croatia",
                "hungary", "ireland", "italy", "liechtenstein", "luxembourg", "monaco", "montenegro", "macedonia",
                "northmacedonia", "malta", "netherlands", "norway", "poland", "portugal", "serbia", "sweden",
                "slovenia", "slovakia", "am", "by", "ee", "ge", "kg", "kz", "lt", "lv", "ru", "su", "tj", "uz",
                "armenia", "belarus", "estonia", "georgia", "kyrgyzstan", "kazakhstan", "lithuania", "latvia",
                "russia", "tajikistan", "uzbekistan", "id", "my", "tr", "indonesia", "malaysia", "turkey", "turkiye",
                "ma", "morocco", "au", "australia", "gb", "uk", "unitedkingdom", "britain", "greatbritain"});
    add("na", {"na", "northamerica", "northamerican", "us", "ca", "mx", "usa", "unitedstates", "america", "canada",
               "mexico"});
    add("kr", {"kr", "korea", "korean", "southkorea", "korearepublic", "kor", "krkr"});
    add("cn", {"cn", "china", "chinese", "chinacn"});
    add("jp", {"jp", "japan", "japanese"});
    add("univ", {"univ", "universal", "all", "global", "world"});
    return aliases;
  }();
  return *table;
}

std::string normalize_key(const std::string& value) {
  std::string key = py_lower(py_strip(value));
  key = py_replace(key, "_", "");
  key = py_replace(key, " ", "");
  return py_replace(key, "-", "");
}

}  // namespace

// An empty text is not the same as nullopt: it is looked up like other names and refused.
std::string normalize_region_alias(const std::optional<std::string>& value) {
  if (!value) return "univ";
  const auto& table = alias_to_api_region();
  auto found = table.find(normalize_key(*value));
  if (found != table.end()) return found->second;
  throw ValueError("Unsupported region '" + *value +
                   "'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), or region "
                   "(eu, na, kr, cn, jp, univ).");
}

// Goes through the API region first: "South Korea" gives "kr", then "korea". The small table
// covers each region the alias table can return, so at() does not throw; a region added there
// needs a row here too, or at() raises std::out_of_range.
std::string to_internal_region(const std::optional<std::string>& value) {
  static const std::unordered_map<std::string, std::string> api_to_internal = {
      {"kr", "korea"}, {"eup", "euplus"}, {"na", "na"}, {"cn", "china"}, {"jp", "japan"}, {"univ", "univ"}};
  return api_to_internal.at(normalize_region_alias(value));
}

// The six API regions are aliases of themselves, so passing a result in again returns it
// unchanged.
std::string to_api_region(const std::optional<std::string>& value) { return normalize_region_alias(value); }

}  // namespace tolvane::sdk
