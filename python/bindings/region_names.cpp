// tolvane_anpr.region_names: the user-facing region vocabulary.
#include <pybind11/pybind11.h>

#include "module_support.hpp"
#include "sdk/region_names.hpp"

namespace py = pybind11;
using namespace tolvane;

namespace {

// None stays distinct from text and becomes an empty optional. Anything else goes through Python's
// str(), so the number 5 arrives as "5" instead of raising a TypeError.
std::optional<std::string> region_argument(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return py::str(value).cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(region_names, module) {
  python::register_error_translation();
  module.doc() = "Region names to API regions (eup, na, kr, cn, jp, univ) and reader region keys.";
  // Taking a plain object lets None and non-text values reach region_argument, which does the
  // conversion for all three functions.
  module.def(
      "normalize_region_alias",
      [](const py::object& value) { return sdk::normalize_region_alias(region_argument(value)); }, py::arg("value"));
  module.def(
      "to_internal_region", [](const py::object& value) { return sdk::to_internal_region(region_argument(value)); },
      py::arg("value"));
  module.def(
      "to_api_region", [](const py::object& value) { return sdk::to_api_region(region_argument(value)); },
      py::arg("value"));
  // Keep in step with the definitions above: a star import takes only the names listed here.
  module.attr("__all__") = py::list(py::make_tuple("normalize_region_alias", "to_internal_region", "to_api_region"));
}
