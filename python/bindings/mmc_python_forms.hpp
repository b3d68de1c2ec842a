#pragma once
// Python values the two make/model/colour modules take and give: images (bytes, Pillow images,
// NumPy arrays), JSON-like records, and Python's int()/float()/os.fspath() conversions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/pyform.hpp"
#include "value_forms.hpp"

namespace tolvane::python {

namespace py = pybind11;

// A copy of an 8-bit NumPy array as a Mat (2-D: one channel; 3-D: its last dimension as channels).
// nullopt for any other array.
inline std::optional<cv::Mat> mat_from_array(const py::object& object) {
  if (!py::isinstance<py::array>(object)) return std::nullopt;
  const auto array = py::reinterpret_borrow<py::array>(object);
  if (!array.dtype().is(py::dtype::of<std::uint8_t>())) return std::nullopt;
  int channels = 1;
  if (array.ndim() == 3) {
    channels = static_cast<int>(array.shape(2));
    if (channels < 1 || channels > 4) return std::nullopt;
  } else if (array.ndim() != 2) {
    return std::nullopt;
  }
  if (array.shape(0) == 0 || array.shape(1) == 0) {
    return cv::Mat(static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1)), CV_8UC(channels));
  }
  py::object keep;
  return mat_view_of_array(array, keep).clone();
}

inline bool is_pil_image(const py::object& object) {
  try {
    const auto image_module = py::module_::import("PIL.Image");
    return py::isinstance(object, image_module.attr("Image"));
  } catch (const py::error_already_set&) {
    return false;
  }
}

// image.convert("RGB") as an RGB Mat; the caller's image is not changed.
inline cv::Mat rgb_from_pil(const py::object& image) {
  const auto numpy = py::module_::import("numpy");
  const py::object array = numpy.attr("asarray")(image.attr("convert")("RGB"));
  auto mat = mat_from_array(array);
  if (!mat || mat->channels() != 3) throw ValueError("cannot read the image");
  return *mat;
}

inline py::array array_from_rgb(const cv::Mat& rgb) {
  py::array_t<std::uint8_t> out({rgb.rows, rgb.cols, rgb.channels()});
  cv::Mat target(rgb.rows, rgb.cols, rgb.type(), out.mutable_data());
  rgb.copyTo(target);
  return out;
}

// json.dumps()/json.loads() of a record.
inline Json json_from_python(const py::handle& value) { return json_of(value, JsonForm::AsJsonModule); }
inline py::object python_from_json(const Json& value) { return python_of(value); }

// int(value) with its Python errors, held as a 64-bit integer.
inline std::int64_t py_int(const py::handle& value) { return py::int_(py::reinterpret_borrow<py::object>(value)).cast<std::int64_t>(); }

inline double py_float(const py::handle& value) {
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

inline std::int32_t py_int32(const py::handle& value) {
  const std::int64_t number = py_int(value);
  if (number < INT32_MIN || number > INT32_MAX) throw ValueError("timeout out of range");
  return static_cast<std::int32_t>(number);
}

// None or text; TypeError for anything else.
inline std::optional<std::string> optional_text(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(value)) throw TypeError(std::string(name) + " must be a str or None");
  return value.cast<std::string>();
}

// The bytes of a path given as text, bytes or a path object (os.fsencode), undecodable bytes included.
inline std::string fs_path(const py::handle& value) {
  return py::module_::import("os").attr("fsencode")(value).cast<std::string>();
}

}  // namespace tolvane::python
