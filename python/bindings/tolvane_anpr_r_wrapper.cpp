// tolvane_anpr.tolvane_anpr_r_wrapper: builds a plate reader by model generation.
#include <pybind11/pybind11.h>

#include "module_support.hpp"
#include "sdk/reader_factory.hpp"
#include "sdk_support.hpp"

namespace py = pybind11;
using namespace tolvane;

PYBIND11_MODULE(tolvane_anpr_r_wrapper, module) {
  python::register_error_translation();
  // Without the reader module this module does not load.
  py::module_ reader_module = py::module_::import("tolvane_anpr.tolvane_anpr_r_v17");
  // Binds the factory as it is at load, while tl_anpr_ocr below looks it up in the reader module
  // on each call and so sees a later replacement there.
  module.attr("tl_anpr_ocr_v17") = reader_module.attr("tl_anpr_ocr_v17");
  module.doc() = "Plate reader factory by model generation.";

  module.def(
      "tl_anpr_ocr",
      [reader_module](const py::object& model, const py::object& region, const py::object& version,
                      const py::object& backend) {
        // None stays an empty optional, which check_reader_version can tell from any text. Leaving
        // the argument out is different: it means "v17".
        std::optional<std::string> generation;
        if (!version.is_none()) generation = python::require_text(version, "version");
        // The generation is checked before the reader is built, so a refused one costs no model
        // load. Whatever passes the check gets the v17 reader.
        sdk::check_reader_version(generation);
        return reader_module.attr("tl_anpr_ocr_v17")(model, region, backend);
      },
      py::arg("model"), py::arg("region"), py::arg("version") = "v17", py::arg("backend") = "auto",
      "A plate reader of the given generation ('v17'); removed and unknown generations are refused.");

  module.attr("__all__") = py::list(py::make_tuple("tl_anpr_ocr"));
}
