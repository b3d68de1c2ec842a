// tolvane_anpr.tolvane_anpr_r_v17: the plate text reader. The class holds its native object by
// std::shared_ptr<tolvane::sdk::tl_anpr_ocr_v17_base>, so other extension modules can take it back as
// the C++ reader (see src/sdk/reader.hpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/onnx_runtime.hpp"
#include "module_support.hpp"
#include "sdk/model_source.hpp"
#include "sdk/reader.hpp"
#include "sdk/reader_factory.hpp"
#include "sdk/reader_regions.hpp"
#include "sdk_support.hpp"

namespace py = pybind11;
using namespace tolvane;
using sdk::tl_anpr_ocr_v17_base;

namespace {

// The order matters to the pipeline module: its reading_of takes index 0 as the text and index 1
// as the confidence.
py::tuple reading_to_python(const sdk::PlateReading& reading) {
  return py::make_tuple(py::str(reading.text), py::int_(reading.confidence));
}

py::object predict(tl_anpr_ocr_v17_base& reader, const py::object& images) {
  // "Not initialized" comes before any look at the argument; a constructed reader is always loaded.
  py::module_ numpy = py::module_::import("numpy");
  // A list clears this flag even when it holds one crop, so [crop] gives [(text, confidence)] and
  // crop gives (text, confidence).
  bool single = true;
  std::vector<py::array> arrays;
  if (py::isinstance<py::array>(images)) {
    arrays.push_back(py::reinterpret_borrow<py::array>(images));
  } else if (py::isinstance<py::list>(images)) {
    single = false;
    for (const auto& item : py::reinterpret_borrow<py::list>(images)) {
      // Items may be arrays or anything numpy.asarray takes. An error from that conversion leaves
      // with its own type, whereas the branch below for a single object replaces it with "Invalid
      // input".
      arrays.push_back(py::isinstance<py::array>(item) ? py::reinterpret_borrow<py::array>(item)
                                                       : py::array(numpy.attr("asarray")(item)));
    }
  } else {
    try {
      arrays.push_back(py::array(numpy.attr("array")(images)));
    } catch (const py::error_already_set& error) {
      // An interrupt during the conversion must not be reported as bad input, so it goes on
      // unchanged.
      if (error.matches(PyExc_KeyboardInterrupt)) throw;
      throw ValueError("Invalid input");
    }
  }
  // Just the empty list gets here with nothing, since the other two branches add exactly one
  // array. So the single case below has a crop in the batch when it calls readings.front().
  if (arrays.empty()) return py::list();
  // One slot per crop, passed by reference to image_from_array. The vector is declared before
  // crops and outlives it, so whatever the slots hold stays alive during the model run.
  std::vector<py::object> keep(arrays.size());
  std::vector<cv::Mat> crops;
  crops.reserve(arrays.size());
  for (std::size_t index = 0; index < arrays.size(); ++index) {
    crops.push_back(python::image_from_array(arrays[index], keep[index]));
  }
  std::vector<sdk::PlateReading> readings;
  {
    // The inner braces limit the time without the GIL to the C++ run. No Python object may be
    // touched inside them, and the GIL is back before the tuples are built.
    tolvane::python::released_gil release;
    readings = reader.predict(crops);
  }
  if (single) return reading_to_python(readings.front());
  py::list result;
  for (const auto& reading : readings) result.append(reading_to_python(reading));
  return result;
}

// The strings are copied into a new dict, so Python code that edits REGION_MAPPING does not change
// the table the C++ side reads.
py::dict region_mapping_dict() {
  py::dict mapping;
  for (const auto& [token, key] : sdk::region_mapping()) mapping[py::str(token)] = py::str(key);
  return mapping;
}

}  // namespace

PYBIND11_MODULE(tolvane_anpr_r_v17, module) {
  python::register_error_translation();
  py::module_ utils = py::module_::import("tolvane_anpr.utils");
  // These are the same function objects as in utils, bound when this module loads. Replacing one
  // in utils later does not change the name here.
  for (const char* name : {"prepare_gpu_runtime", "session_backend", "normalize_backend", "backend_unavailable"}) {
    module.attr(name) = utils.attr(name);
  }
  // The runtime logs errors only and sends no telemetry from the moment the module loads.
  ort::environment();
  python::install_console_hooks();
  module.doc() = "Plate text reader v17 with region-restricted decoding.";

  py::class_<tl_anpr_ocr_v17_base, std::shared_ptr<tl_anpr_ocr_v17_base>> cls(module, "tl_anpr_ocr_v17_base");
  cls.def(py::init([](const py::object& model_name, const py::object& region, const py::object& backend) {
            std::string model = python::require_text(model_name, "model_name");
            std::string region_name = python::require_text(region, "region");
            // None passes the constructor's type test; normalize_backend makes it "auto".
            std::string backend_name = backend.is_none() ? "" : python::require_text(backend, "backend");
            // All Python arguments have become C++ strings by now, so the reader can be built
            // without the GIL while other Python threads run.
            tolvane::python::released_gil release;
            return std::make_shared<tl_anpr_ocr_v17_base>(model, region_name, backend_name);
          }),
          py::arg("model_name"), py::arg("region"), py::arg("backend") = "auto");
  cls.def(
      "predict", [](tl_anpr_ocr_v17_base& self, const py::object& images) { return predict(self, images); },
      py::arg("images"),
      "(text, confidence) for one BGR crop, or a list of them for a list of crops (one model run).");
  cls.def(
      "set_region",
      [](tl_anpr_ocr_v17_base& self, const py::object& region) {
        self.set_region(python::require_text(region, "region"));
      },
      py::arg("region"));
  cls.def_property_readonly("active_backend", [](const tl_anpr_ocr_v17_base& self) -> py::object {
    const auto& backend = self.active_backend();
    // The backend is an optional value; an unset one becomes None, not an empty string.
    if (!backend) return py::none();
    return py::str(*backend);
  });
  cls.def_property_readonly("current_region", &tl_anpr_ocr_v17_base::current_region);
  cls.def_property_readonly("available_regions", &tl_anpr_ocr_v17_base::available_regions);

  // The factory below captures a reference to the Python class and calls it as Python code would,
  // so its arguments pass the same constructor checks as a direct call.
  py::object reader_class = cls;
  module.def(
      "tl_anpr_ocr_v17",
      [reader_class](const py::object& model, const py::object& region, const py::object& backend) {
        // The arguments are printed through str(), which takes any object, so a value of the wrong
        // type still shows in this output before the constructor checks it.
        if (sdk::verbose_level() > 0) {
          sdk::print_ocr_v17("Initializing Tolvane ANPR OCR V17 (2026)");
          sdk::print_ocr_v17("Model: " + py::str(model).cast<std::string>() + ", Region: " +
                             py::str(region).cast<std::string>() + ", Backend: " + py::str(backend).cast<std::string>());
        }
        return reader_class(model, region, backend);
      },
      py::arg("model"), py::arg("region"), py::arg("backend") = "auto",
      "A loaded plate reader for 'fp32' or 'int8' (optionally 'v17_' prefixed) reading `region`.");

  module.def(
      "print_ocr_v17", [](const py::object& message) { sdk::print_ocr_v17(py::str(message)); }, py::arg("message"));
  module.def(
      "_normalize_region_token",
      [](const py::object& token) { return sdk::normalize_region_token(python::require_text(token, "token")); },
      py::arg("token"));
  module.def(
      "_normalize_national_mappings",
      [](const py::dict& raw) {
        sdk::RawMappings entries;
        // The pairs are collected in the dict's own order, and one value that does not convert to
        // a 64-bit integer fails the whole call.
        for (const auto& [name, values] : raw) {
          sdk::IndexList indices;
          for (const auto& value : values) indices.push_back(value.cast<std::int64_t>());
          entries.emplace_back(py::str(name).cast<std::string>(), std::move(indices));
        }
        py::dict result;
        for (const auto& [key, values] : sdk::normalize_national_mappings(entries)) {
          result[py::str(key)] = py::cast(*values);
        }
        return result;
      },
      py::arg("raw"));
  module.def(
      "_override_model_files_for_testing",
      [](const py::object& mapping) {
        if (mapping.is_none()) {
          sdk::override_reader_model_files_for_testing({});
          return;
        }
        auto files = mapping.cast<std::map<std::string, std::vector<std::string>>>();
        // The lambda owns a C++ copy of the mapping and holds no Python object, so it can be
        // called while a reader is being built without the GIL. With {"fp32": [model,
        // configuration]} set, a request for "int8" gets an empty list.
        sdk::override_reader_model_files_for_testing([files](const std::string& choice) -> std::vector<std::string> {
          auto found = files.find(choice);
          if (found == files.end()) return {};
          return found->second;
        });
      },
      py::arg("mapping"),
      "Test seam: model choice -> [model path, configuration path], used instead of provisioning (None clears).");

  module.attr("REGION_MAPPING") = region_mapping_dict();
  // A star import brings in the factory alone; the class and REGION_MAPPING are still reachable by
  // name.
  module.attr("__all__") = py::list(py::make_tuple("tl_anpr_ocr_v17"));
}
