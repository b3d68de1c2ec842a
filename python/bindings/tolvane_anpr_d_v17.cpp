// tolvane_anpr.tolvane_anpr_d_v17: the plate detector. The classes hold their native objects by
// std::shared_ptr<tolvane::sdk::tl_anpr_detector_v17_base>, so other extension modules can take them
// back as the C++ detector (see src/sdk/detector.hpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/onnx_runtime.hpp"
#include "module_support.hpp"
#include "sdk/detector.hpp"
#include "sdk/detector_backends.hpp"
#include "sdk/detector_factory.hpp"
#include "sdk/detector_tensorrt.hpp"
#include "sdk/model_source.hpp"
#include "sdk/utils.hpp"
#include "sdk_support.hpp"

namespace py = pybind11;
using namespace tolvane;
using sdk::tl_anpr_detector_v17_base;

namespace {

// Builds one dict per detection, in the order of the vector; no detections give an empty list. It
// creates Python objects, so the GIL must be held, and run_detector has it back by the time it
// calls this.
py::list detections_to_python(const std::vector<sdk::PlateDetection>& detections) {
  py::list result;
  for (const auto& detection : detections) {
    py::dict record;
    record["bbox"] = py::make_tuple(detection.bbox[0], detection.bbox[1], detection.bbox[2], detection.bbox[3]);
    // The tuple is replaced by a list of the same four values, so Python callers receive a bbox
    // they can change in place.
    record["bbox"] = py::list(record["bbox"]);
    record["score"] = py::float_(detection.score);
    record["class"] = py::str(detection.cls);
    result.append(record);
  }
  return result;
}

// The work behind the "detector" method: check the state, view the input as a numpy array, turn it
// into a cv::Mat, detect without the GIL, convert the result. The loaded() check comes first, so a
// detector that is not loaded raises even for a None image; with a loaded one, None gives an empty
// list.
py::list run_detector(tl_anpr_detector_v17_base& detector, const py::object& image) {
  if (!detector.loaded()) throw RuntimeError("Detector not initialized");
  if (image.is_none()) return py::list();
  // An ndarray is used as it is. Other objects go through numpy.asarray, and an error raised there
  // reaches the caller.
  py::array array = py::isinstance<py::array>(image) ? py::reinterpret_borrow<py::array>(image)
                                                     : py::array(py::module_::import("numpy").attr("asarray")(image));
  // Declared ahead of the inner block, so this reference lives through detect() and is dropped
  // after the GIL is back. Dropping a Python reference without the GIL could corrupt its count.
  py::object keep;
  cv::Mat bgr = python::image_from_array(array, keep);
  std::vector<sdk::PlateDetection> detections;
  {
    // detect() works on C++ values, so other Python threads may run meanwhile. The block must end
    // before detections_to_python, which needs the GIL.
    tolvane::python::released_gil release;
    detections = detector.detect(bgr);
  }
  return detections_to_python(detections);
}

// None means the same as leaving the argument out: "auto". Another value has to pass require_text.
std::string backend_argument(const py::object& backend) {
  if (backend.is_none()) return "auto";
  return python::require_text(backend, "backend");
}

// A threshold is stored as a 32-bit float: Python's float() of the value, with its errors
// ("could not convert string to float: 'x'", "float() argument must be ...").
double threshold_of(const py::object& value) { return py::float_(value).cast<double>(); }

// Gives a bound class its Python __init__, with Detector as the native type to build. The
// thresholds arrive as plain objects so that threshold_of does the conversion: 0.3 and "0.3" both
// become 0.3. resolution has no default and must be given.
template <class Detector, class Class>
void add_constructor(Class& cls) {
  cls.def(py::init([](const std::string& resolution, const std::string& backend, const std::string& precision,
                      const py::object& conf_thres, const py::object& iou_thres) {
            // Both conversions can run Python code, so they must come before the GIL is released.
            // conf_thres goes first and is the one reported when both are bad.
            const double conf = threshold_of(conf_thres);
            const double iou = threshold_of(iou_thres);
            tolvane::python::released_gil release;
            return std::make_shared<Detector>(resolution, backend, precision, conf, iou);
          }),
          py::arg("resolution"), py::arg("backend") = "auto", py::arg("precision") = "auto",
          py::arg("conf_thres") = 0.25, py::arg("iou_thres") = 0.5);
}

}  // namespace

PYBIND11_MODULE(tolvane_anpr_d_v17, module) {
  python::register_error_translation();
  // The utility names are bound at load, without a guard: without them the module does not load.
  py::module_ utils = py::module_::import("tolvane_anpr.utils");
  for (const char* name :
       {"nms", "compute_iou", "prepare_gpu_runtime", "session_backend", "normalize_backend", "backend_unavailable"}) {
    // These are the same objects as in utils, not copies. Replacing utils.nms later leaves the nms
    // of this module as it was.
    module.attr(name) = utils.attr(name);
  }
  // The runtime logs errors only and sends no telemetry from the moment the module loads.
  ort::environment();
  python::install_console_hooks();
  module.doc() = "Plate detector v17: finds number-plate boxes in BGR images.";

  // pybind11 needs the base registered before the derived classes below, and the holder has to be
  // std::shared_ptr throughout the hierarchy.
  py::class_<tl_anpr_detector_v17_base, std::shared_ptr<tl_anpr_detector_v17_base>> base(module,
                                                                                          "tl_anpr_detector_v17_base");
  add_constructor<tl_anpr_detector_v17_base>(base);
  // Defined on the base alone; the derived classes inherit it as Python subclasses, and self
  // arrives as a base reference.
  base.def(
      "detector", [](tl_anpr_detector_v17_base& self, const py::object& image) { return run_detector(self, image); },
      py::arg("image"), "Plate detections of a BGR image: a list of {'bbox', 'score', 'class'}.");
  base.def_property_readonly("active_backend", [](const tl_anpr_detector_v17_base& self) -> py::object {
    const auto& backend = self.active_backend();
    // No recorded backend shows as None in Python, not as an empty str.
    if (!backend) return py::none();
    return py::str(*backend);
  });

  // Naming the base here makes isinstance checks against it hold and brings in detector and
  // active_backend, so a derived class adds just its constructor.
  py::class_<sdk::tl_anpr_detector_v17_cpu, tl_anpr_detector_v17_base, std::shared_ptr<sdk::tl_anpr_detector_v17_cpu>>
      cpu(module, "tl_anpr_detector_v17_cpu");
  add_constructor<sdk::tl_anpr_detector_v17_cpu>(cpu);
  py::class_<sdk::tl_anpr_detector_v17_cuda, tl_anpr_detector_v17_base,
             std::shared_ptr<sdk::tl_anpr_detector_v17_cuda>>
      cuda(module, "tl_anpr_detector_v17_cuda");
  add_constructor<sdk::tl_anpr_detector_v17_cuda>(cuda);
  py::class_<sdk::tl_anpr_detector_v17_dml, tl_anpr_detector_v17_base, std::shared_ptr<sdk::tl_anpr_detector_v17_dml>>
      dml(module, "tl_anpr_detector_v17_dml");
  add_constructor<sdk::tl_anpr_detector_v17_dml>(dml);
  py::class_<sdk::tl_anpr_detector_v17_trt, tl_anpr_detector_v17_base, std::shared_ptr<sdk::tl_anpr_detector_v17_trt>>
      trt(module, "tl_anpr_detector_v17_trt");
  add_constructor<sdk::tl_anpr_detector_v17_trt>(trt);

  // The factory takes one model name where the constructors take resolution and precision. The
  // result is held by the base std::shared_ptr, so the caller shares ownership with Python.
  module.def(
      "tl_anpr_detector_v17",
      [](const py::object& model_name, const py::object& backend, const py::object& conf_thres,
         const py::object& iou_thres) -> std::shared_ptr<tl_anpr_detector_v17_base> {
        std::string name = python::require_text(model_name, "model_name");
        std::string backend_name = backend_argument(backend);
        const double conf = threshold_of(conf_thres);
        const double iou = threshold_of(iou_thres);
        // The thresholds also travel as text, in the caller's own form: "0.250" gives the number
        // 0.25 and the text "0.250". str() needs the GIL, so this precedes the release.
        std::string conf_text = py::str(conf_thres);
        std::string iou_text = py::str(iou_thres);
        tolvane::python::released_gil release;
        return sdk::tl_anpr_detector_v17(name, backend_name, conf, iou, conf_text, iou_text);
      },
      py::arg("model_name"), py::arg("backend") = "auto", py::arg("conf_thres") = 0.25, py::arg("iou_thres") = 0.5,
      "A loaded plate detector for '320p_fp32' or '640p_fp32' (optionally 'v17_' prefixed).");

  module.def("detect_available_backends", &sdk::detect_available_backends);
  module.def("get_best_backend", &sdk::get_best_backend, py::arg("requested"));
  module.def("get_v17_model_filename", &sdk::get_v17_model_filename, py::arg("resolution"), py::arg("backend"),
             py::arg("precision"));
  module.def("parse_v17_model_string", &sdk::parse_v17_model_string, py::arg("model_name"));
  // The message goes through str() first, so objects other than text can be printed too.
  module.def(
      "print_detector", [](const py::object& message) { sdk::print_detector(py::str(message)); }, py::arg("message"));
  module.def(
      "_override_model_files_for_testing",
      [](const py::object& mapping) {
        if (mapping.is_none()) {
          sdk::override_detector_model_files_for_testing({});
          return;
        }
        // The dict is copied into a C++ map that the lookup below owns. Later changes to the dict
        // have no effect, and the lookup can run without the GIL.
        std::map<std::string, std::string> files = mapping.cast<std::map<std::string, std::string>>();
        sdk::override_detector_model_files_for_testing([files](const std::string& choice) -> std::vector<std::string> {
          auto found = files.find(choice);
          // A choice that is not in the mapping yields no paths. An empty dict therefore differs
          // from None: it installs a lookup that finds nothing, while None removes the lookup.
          if (found == files.end()) return {};
          return {found->second};
        });
      },
      py::arg("mapping"), "Test seam: model choice -> file path, used instead of provisioning (None clears).");

  // Evaluated once, when the module loads.
  module.attr("HAS_TENSORRT") = py::bool_(sdk::has_tensorrt());
  module.attr("__all__") = py::list(py::make_tuple("tl_anpr_detector_v17"));
}
