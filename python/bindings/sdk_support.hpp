#pragma once
// Shared by the detector, reader and utility modules: progress lines through sys.stdout, warnings as
// real UserWarnings, and NumPy images handed to the native code.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "sdk/console.hpp"
#include "value_forms.hpp"

namespace tolvane::python {

namespace py = pybind11;

// Lines and warnings of the native code reach Python's sys.stdout and warnings machinery, from any
// thread. A warning that the filters turn into an error propagates as that error.
inline void install_console_hooks() {
  sdk::ConsoleHooks hooks;
  hooks.write = [](std::string_view text) {
    py::gil_scoped_acquire gil;
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    if (stdout_.is_none()) return;
    stdout_.attr("write")(py::str(text.data(), text.size()));
    stdout_.attr("flush")();
  };
  hooks.warn = [](const std::string& message) {
    py::gil_scoped_acquire gil;
    // Stack level 1: the warning names the Python line that called into the model module.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
  };
  sdk::set_console_hooks(std::move(hooks));
}

// An 8-bit H x W x 3 array as a cv::Mat sharing its memory (kept alive by `keep`). TypeError for any
// other array; ValueError for one without pixels.
inline cv::Mat image_from_array(const py::array& array, py::object& keep) {
  if (array.ndim() != 3 || array.shape(2) != 3 || !py::dtype::of<std::uint8_t>().is(array.dtype())) {
    std::string shape = "(";
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
      if (axis > 0) shape += ", ";
      shape += std::to_string(array.shape(axis));
    }
    shape += array.ndim() == 1 ? ",)" : ")";
    throw TypeError("Cannot handle this data type: " + shape + ", " + py::str(array.dtype()).cast<std::string>() +
                    " (an 8-bit array of height x width x 3 is required)");
  }
  if (array.shape(0) == 0 || array.shape(1) == 0) throw ValueError("the image has no pixels");
  return mat_view_of_array(array, keep);
}

inline bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()) != 0; }

inline std::string require_text(const py::handle& value, const char* name) {
  if (!is_text(value)) {
    throw TypeError(std::string(name) + " must be str, not " +
                    py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  return value.cast<std::string>();
}

}  // namespace tolvane::python
