/*
 * Turns region names in many spellings into reader region keys and re-keys a model's index lists
 * by them. A name is first normalised, then looked up in a hash table built once from the listed
 * rows. The same two steps run over the names in a model's configuration, so a user's spelling and
 * the model's spelling meet at one key. Group lists that the model lacks are then joined from the
 * lists of their members.
 */
#include "common/pyform.hpp"
#include "sdk/reader_regions.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/unicode_case.hpp"

namespace tolvane::sdk {

namespace {

// Rows come in two kinds: group and country names with their key written out, and two-letter codes
// whose key is a group prefix plus the code. The country keys start with their group's name, and
// normalize_national_mappings relies on that to find a group's members.
std::vector<std::pair<std::string, std::string>> build_region_mapping() {
  std::vector<std::pair<std::string, std::string>> rows;
  auto same = [&](std::initializer_list<const char*> tokens, const char* key) {
    for (const char* token : tokens) rows.emplace_back(token, key);
  };
  // Appends the token to the prefix, so "de" with prefix "eu" gives "eude"; the full names below
  // must spell the same key by hand.
  auto prefixed = [&](std::initializer_list<const char*> tokens, const std::string& prefix) {
    for (const char* token : tokens) rows.emplace_back(token, prefix + token);
  };
  same({"eup", "euplus", "europe", "european", "europeplus"}, "euplus");
  same({"eu"}, "eu");
  same({"asia"}, "asia");
  same({"africa"}, "africa");
  same({"oceania"}, "oceania");
  same({"ussr", "exussr"}, "exussr");
  same({"southamerica", "sa_group", "latinamerica"}, "southamerica");
  same({"na", "northamerica", "northamerican"}, "na");
  same({"kr", "korea", "korean", "southkorea", "korearepublic", "kor", "krkr"}, "korea");
  same({"cn", "china", "chinese", "chinacn", "chn"}, "china");
  same({"jp", "japan", "japanese", "jpn"}, "japan");
  same({"univ", "universal", "all", "global", "world"}, "univ");
  prefixed({"ad", "al", "at", "ax", "ba", "be", "bg", "ch", "cy", "cz", "de", "dk", "es", "fi", "fr", "gr", "hr",
            "hu", "ie", "is", "it", "li", "lu", "mc", "me", "mk", "mt", "nl", "no", "pl", "pt", "ro", "rs", "se",
            "si", "sk", "sm"},
           "eu");
  same({"andorra"}, "euad");
  same({"albania"}, "eual");
  same({"austria"}, "euat");
  same({"aland"}, "euax");
  same({"bosnia", "bosniaandherzegovina"}, "euba");
  same({"belgium"}, "eube");
  same({"bulgaria"}, "eubg");
  same({"switzerland"}, "euch");
  same({"cyprus"}, "eucy");
  same({"czechrepublic", "czechia"}, "eucz");
  same({"germany", "deutschland"}, "eude");
  same({"denmark"}, "eudk");
  same({"spain"}, "eues");
  same({"finland"}, "eufi");
  same({"france"}, "eufr");
  same({"greece"}, "eugr");
  same({"croatia"}, "euhr");
  same({"hungary"}, "euhu");
  same({"ireland"}, "euie");
  same({"iceland"}, "euis");
  same({"italy"}, "euit");
  same({"liechtenstein"}, "euli");
  same({"luxembourg"}, "eulu");
  same({"monaco"}, "eumc");
  same({"montenegro"}, "eume");
  same({"macedonia", "northmacedonia"}, "eumk");
  same({"malta"}, "eumt");
  same({"netherlands"}, "eunl");
  same({"norway"}, "euno");
  same({"poland"}, "eupl");
  same({"portugal"}, "eupt");
  same({"romania"}, "euro");
  same({"serbia"}, "eurs");
  same({"sweden"}, "euse");
  same({"slovenia"}, "eusi");
  same({"slovakia"}, "eusk");
  same({"sanmarino"}, "eusm");
  prefixed({"am", "az", "by", "ee", "ge", "kg", "kz", "lt", "lv", "md", "ru", "su", "tj", "ua", "uz"}, "exussr");
  same({"armenia"}, "exussram");
  same({"azerbaijan"}, "exussraz");
  same({"belarus"}, "exussrby");
  same({"estonia"}, "exussree");
  same({"georgia"}, "exussrge");
  same({"kyrgyzstan"}, "exussrkg");
  same({"kazakhstan"}, "exussrkz");
  same({"lithuania"}, "exussrlt");
  same({"latvia"}, "exussrlv");
  same({"moldova"}, "exussrmd");
  same({"russia", "rus"}, "exussrru");
  same({"tajikistan"}, "exussrtj");
  same({"ukraine"}, "exussrua");
  same({"uzbekistan"}, "exussruz");
  // "sa" is taken as a country code here and gives "asiasa", not South America.
  prefixed({"ae", "bh", "id", "il", "iq", "ir", "kh", "la", "mn", "my", "ps", "qa", "sa", "sg", "th", "tr", "vn"},
           "asia");
  same({"uae", "unitedarabemirates"}, "asiaae");
  same({"bahrain"}, "asiabh");
  same({"indonesia"}, "asiaid");
  same({"israel"}, "asiail");
  same({"iraq"}, "asiaiq");
  same({"iran"}, "asiair");
  same({"cambodia"}, "asiakh");
  same({"laos"}, "asiala");
  same({"mongolia"}, "asiamn");
  same({"malaysia"}, "asiamy");
  same({"palestine"}, "asiaps");
  same({"qatar"}, "asiaqa");
  same({"saudiarabia"}, "asiasa");
  same({"singapore"}, "asiasg");
  same({"thailand"}, "asiath");
  same({"turkey", "turkiye"}, "asiatr");
  same({"vietnam"}, "asiavn");
  same({"eg"}, "africaeg");
  same({"ma"}, "africama");
  same({"egypt"}, "africaeg");
  same({"morocco"}, "africama");
  same({"au"}, "oceaniaau");
  same({"nz"}, "oceanianz");
  same({"australia"}, "oceaniaau");
  same({"newzealand"}, "oceanianz");
  // Written out because the key repeats "uk": a prefixed "gb" would give "ukgb" and part from the
  // other spellings.
  same({"gb", "uk", "unitedkingdom", "britain", "greatbritain"}, "ukuk");
  same({"gg"}, "ukgg");
  same({"gi"}, "ukgi");
  same({"je"}, "ukje");
  same({"guernsey"}, "ukgg");
  same({"gibraltar"}, "ukgi");
  same({"jersey"}, "ukje");
  // These keys start with "northamerica", not with the group key "na", and group_table() has no
  // row for them, so "na" is not joined from them.
  same({"us", "usa", "unitedstates", "america"}, "northamericaus");
  same({"ca", "canada"}, "northamericaca");
  same({"mx", "mexico"}, "northamericamx");
  same({"ar"}, "southamericaar");
  same({"br"}, "southamericabr");
  same({"argentina"}, "southamericaar");
  same({"brazil"}, "southamericabr");
  same({"hk", "hongkong"}, "chinahk");
  return rows;
}

// Built on first use and never freed, so references stay valid until the process ends. emplace
// keeps the first row if a token is listed twice.
const std::unordered_map<std::string, std::string>& region_lookup() {
  static const auto* lookup = [] {
    auto* table = new std::unordered_map<std::string, std::string>();
    for (const auto& [token, key] : region_mapping()) table->emplace(token, key);
    return table;
  }();
  return *lookup;
}

// How one group list is joined: `key` is the entry to create, `prefix` selects member keys, and
// `excluded` names keys that match the prefix without being members.
struct GroupRow {
  const char* key;
  const char* prefix;
  std::vector<std::string> excluded;
};

const std::vector<GroupRow>& group_table() {
  static const auto* rows = new std::vector<GroupRow>{
      {"eu", "eu", {"euplus", "eu"}},
      {"exussr", "exussr", {"exussr"}},
      {"asia", "asia", {"asia"}},
      {"africa", "africa", {"africa"}},
      {"oceania", "oceania", {"oceania"}},
      {"southamerica", "southamerica", {"southamerica"}},
      {"uk", "uk", {"uk"}},
  };
  return *rows;
}

// Builds a new ascending list without duplicates; the inputs stay untouched because other holders
// may share them.
std::shared_ptr<const IndexList> sorted_union(const IndexList& a, const IndexList& b) {
  std::set<std::int64_t> values(a.begin(), a.end());
  values.insert(b.begin(), b.end());
  return std::make_shared<const IndexList>(values.begin(), values.end());
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& region_mapping() {
  static const auto* rows = new std::vector<std::pair<std::string, std::string>>(build_region_mapping());
  return *rows;
}

// "+" is spelled out, not dropped, which keeps "EU+" ("euplus") apart from "EU" ("eu"). "
// South-Korea " becomes "southkorea", which resolves to "korea".
std::string normalize_region_token(const std::string& token) {
  std::string text = py_strip(py_lower(token));
  text = py_replace(text, "_", "");
  text = py_replace(text, " ", "");
  text = py_replace(text, "-", "");
  return py_replace(text, "+", "plus");
}

// Finished keys such as "eude" are not tokens in the table and come back unchanged, so resolving a
// key again does no harm. An unknown name is not refused here; the caller has to check whether the
// model has it.
std::string resolve_region_token(const std::string& normalized) {
  const auto& lookup = region_lookup();
  auto found = lookup.find(normalized);
  return found == lookup.end() ? normalized : found->second;
}

// Works in two passes: rename and merge the entries as written, then add missing groups. The
// second pass needs the final keys, since it finds members by prefix.
NationalMappings normalize_national_mappings(const RawMappings& raw) {
  NationalMappings normalized;
  for (const auto& [name, values] : raw) {
    std::string key = resolve_region_token(normalize_region_token(name));
    auto found = normalized.find(key);
    if (found == normalized.end()) {
      normalized.emplace(key, std::make_shared<const IndexList>(values));
    } else {
      // Two spellings of one region are merged, not overwritten: "de" with {5, 3} and "Germany"
      // with {3, 9} give "eude" {3, 5, 9}. A region named once keeps its indices in the order
      // written.
      found->second = sorted_union(*found->second, values);
    }
  }
  for (const auto& group : group_table()) {
    // A group list supplied by the model wins and is not widened by its members.
    if (normalized.count(group.key)) continue;
    const std::string prefix = group.prefix;
    std::set<std::int64_t> collected;
    for (const auto& [key, values] : normalized) {
      // A member key must be longer than the prefix and start with it: for "eu", "eude" passes and
      // "asiatr" does not.
      if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
      if (std::find(group.excluded.begin(), group.excluded.end(), key) != group.excluded.end()) continue;
      collected.insert(values->begin(), values->end());
    }
    // A group without indices gets no entry, so a lookup finds it absent rather than finding a
    // list that allows nothing.
    if (!collected.empty()) {
      normalized.emplace(group.key, std::make_shared<const IndexList>(collected.begin(), collected.end()));
    }
  }
  return normalized;
}

}  // namespace tolvane::sdk
