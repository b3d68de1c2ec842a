/*
 * Checks how region text given by a caller becomes two spellings, one for the API and one used
 * internally, and how unknown text is refused. The first test sends one table through three
 * functions and holds the alias result equal to the API result. The second expects a ValueError
 * whose text repeats the input unchanged.
 */
#include "sdk/region_names.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"

namespace tolvane::sdk {
namespace {

TEST(RegionNames, AliasesResolveToApiRegionsAndReaderKeys) {
  struct Case {
    std::optional<std::string> value;
    const char* api;
    const char* internal;
  };
  // " DE " needs both trimming and case folding, and the North America rows show that hyphen,
  // underscore and space count as the same separator. The two columns differ for eup, kr, cn and
  // jp.
  const std::vector<Case> cases = {
      {std::nullopt, "univ", "univ"},
      {" DE ", "eup", "euplus"},
      {"North-America", "na", "na"},
      {"north_america", "na", "na"},
      {"NORTH AMERICA", "na", "na"},
      {"Bosnia and Herzegovina", "eup", "euplus"},
      {"South Korea", "kr", "korea"},
      {"ma", "eup", "euplus"},
      {"morocco", "eup", "euplus"},
      {"au", "eup", "euplus"},
      {"australia", "eup", "euplus"},
      {"asia", "eup", "euplus"},
      {"africa", "eup", "euplus"},
      {"oceania", "eup", "euplus"},
      {"eu", "eup", "euplus"},
      {"kr", "kr", "korea"},
      {"cn", "cn", "china"},
      {"jp", "jp", "japan"},
      {"na", "na", "na"},
      {"univ", "univ", "univ"},
      {"eup", "eup", "euplus"},
      {"World", "univ", "univ"},
  };
  for (const auto& item : cases) {
    // An absent value prints as None when this check fails.
    EXPECT_EQ(normalize_region_alias(item.value), item.api) << item.value.value_or("None");
    EXPECT_EQ(to_api_region(item.value), item.api);
    EXPECT_EQ(to_internal_region(item.value), item.internal);
  }
}

TEST(RegionNames, UnknownNamesAreRefusedQuotingTheValueAsGiven) {
  // The tab stays unrecognised although a plain space between the same words is accepted.
  for (const std::string value : {"U.S.", "north\tamerica", "5", "xx"}) {
    try {
      normalize_region_alias(value);
      FAIL() << value;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Unsupported region '" + value +
                    "'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), or region "
                    "(eu, na, kr, cn, jp, univ).");
    }
  }
}

}  // namespace
}  // namespace tolvane::sdk
