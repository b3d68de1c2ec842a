// tolvane_anpr.utils: the package utility services the detector and the reader bind at load.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/onnx_runtime.hpp"
#include "module_support.hpp"
#include "sdk/utils.hpp"
#include "sdk_support.hpp"

namespace py = pybind11;
using namespace tolvane;

namespace {

// Converts anything array-like to 32-bit floats in row order and copies it out, so the result no
// longer depends on the Python object. A single box must still be nested: [[x, y, x, y]] is
// accepted and a flat list of four is not.
std::vector<sdk::Box> boxes_of(const py::handle& value) {
  auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(value);
  // ensure() returns a null array and clears the Python error when the conversion fails, so this
  // message replaces NumPy's.
  if (!array) throw ValueError("boxes must be an array of N x 4 numbers");
  // Must come before the shape test: an empty list becomes an array of shape (0,), which has one
  // dimension and would be refused, though it just means no boxes.
  if (array.size() == 0) return {};
  if (array.ndim() != 2 || array.shape(1) != 4) throw ValueError("boxes must be an array of N x 4 numbers");
  std::vector<sdk::Box> boxes(static_cast<std::size_t>(array.shape(0)));
  // This view skips bounds checks; the shape test above is what keeps columns 0 to 3 valid.
  auto view = array.unchecked<2>();
  for (py::ssize_t row = 0; row < array.shape(0); ++row) {
    for (py::ssize_t column = 0; column < 4; ++column) boxes[row][column] = view(row, column);
  }
  return boxes;
}

// None and a missing argument mean the same: both give "auto".
std::string backend_text(const py::object& name) {
  if (name.is_none()) return "auto";
  return python::require_text(name, "backend");
}

}  // namespace

// The reader module imports this one while it loads and takes four of its functions by name, so
// renaming any of those breaks that import.
PYBIND11_MODULE(utils, module) {
  python::register_error_translation();
  python::install_console_hooks();
  module.doc() = "Package utility services of tolvane_anpr (suppression, backend names).";

  module.def(
      "nms",
      [](const py::object& boxes, const py::object& scores, double iou_thres) {
        std::vector<sdk::Box> candidate_boxes = boxes_of(boxes);
        auto score_array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(scores);
        // A bare number has zero dimensions and passes as one score; a nested list is refused.
        if (!score_array || score_array.ndim() > 1) throw ValueError("scores must be a one-dimensional array");
        std::vector<float> candidate_scores(score_array.data(), score_array.data() + score_array.size());
        std::vector<std::int64_t> kept = sdk::nms(candidate_boxes, candidate_scores, static_cast<float>(iou_thres));
        // The kept indices are copied into a new array that Python owns. When nothing is kept it
        // is an empty int64 array, not None.
        py::array_t<std::int64_t> result(static_cast<py::ssize_t>(kept.size()));
        std::copy(kept.begin(), kept.end(), result.mutable_data());
        return result;
      },
      py::arg("boxes"), py::arg("scores"), py::arg("iou_thres") = 0.5,
      "Indices (int64) of the boxes kept by greedy non-maximum suppression, best score first.");

  module.def(
      "compute_iou",
      [](const py::object& box, const py::object& boxes) {
        // The reshape lets the box be flat or already 1 x 4. NumPy raises an error for any other
        // number of values, so one.front() has a box to return.
        std::vector<sdk::Box> one = boxes_of(py::module_::import("numpy").attr("reshape")(box, py::make_tuple(1, 4)));
        std::vector<float> overlaps = sdk::compute_iou(one.front(), boxes_of(boxes));
        py::array_t<float> result(static_cast<py::ssize_t>(overlaps.size()));
        std::copy(overlaps.begin(), overlaps.end(), result.mutable_data());
        return result;
      },
      py::arg("box"), py::arg("boxes"), "Intersection over union of one box with each of N boxes.");

  module.def("prepare_gpu_runtime", [] { sdk::prepare_gpu_runtime(); });

  module.def(
      "normalize_backend", [](const py::object& name) { return sdk::normalize_backend(backend_text(name)); },
      py::arg("name") = "auto");

  module.def(
      "session_backend",
      [](const py::object& session, const py::object& requested) -> py::object {
        // `requested` is checked to be text and then not used: the answer comes from the providers
        // the session itself reports.
        python::require_text(requested, "requested");
        std::vector<std::string> providers;
        for (const auto& provider : session.attr("get_providers")()) providers.push_back(py::str(provider));
        auto backend = sdk::backend_of_providers(providers);
        // No backend found for those providers gives None.
        if (!backend) return py::none();
        return py::str(*backend);
      },
      py::arg("session"), py::arg("requested"));

  module.def(
      "backend_unavailable",
      [](const py::object& name) { sdk::backend_unavailable(py::str(name).cast<std::string>()); },
      py::arg("name"));

  module.def("cuda_runtime_problem", [] { return sdk::cuda_runtime_problem(); });

  module.def(
      "_override_available_providers_for_testing",
      [](const std::optional<std::vector<std::string>>& providers) {
        // None and an empty list both arrive as an empty vector, so the callee cannot tell them
        // apart.
        ort::override_available_providers_for_testing(providers.value_or(std::vector<std::string>{}));
      },
      py::arg("providers"));
  module.def("_fail_provider_listing_for_testing", [](bool fail) { ort::fail_provider_listing_for_testing(fail); },
             py::arg("fail"));

  // The two testing hooks are left out, so a star import does not bring them in.
  module.attr("__all__") = py::list(py::make_tuple("nms", "compute_iou", "prepare_gpu_runtime", "normalize_backend",
                                                   "session_backend", "backend_unavailable", "cuda_runtime_problem"));
}
