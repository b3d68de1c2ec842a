/*
 * Picks the region for a single request without switching the shared reader. Only a name that
 * differs from the one in force makes the reader resolve a selection.
 */
#include "server/core/region_binding.hpp"

#include "common/pyform.hpp"

namespace tolvane::server::core {

sdk::RegionSelection
region_for_request(const sdk::tl_anpr_ocr_v17_base &reader,
                   const std::optional<std::string> &region) {
  sdk::RegionSelection in_force = reader.region_in_force();
  if (!region || region->empty())
    return in_force;
  std::string wanted = py_strip(*region);
  for (char &c : wanted)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // When the reader names no region, the server's default region is compared instead.
  const std::string current =
      in_force.region.empty() ? state().default_region.get() : in_force.region;
  if (wanted == current)
    return in_force;
  return reader.select_region(*region);
}

} // namespace tolvane::server::core
