#pragma once
// Values between Python and the native code, shared by every extension module: NumPy arrays as
// cv::Mat views, and Python objects as JSON-like records and back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include <opencv2/core.hpp>

#include "common/errors.hpp"
#include "common/pyform.hpp"

namespace tolvane::python {

namespace py = pybind11;

inline int cv_depth_of(const py::dtype& dtype) {
  switch (dtype.num()) {
    case py::detail::npy_api::NPY_UBYTE_: return CV_8U;
    case py::detail::npy_api::NPY_BYTE_: return CV_8S;
    case py::detail::npy_api::NPY_USHORT_: return CV_16U;
    case py::detail::npy_api::NPY_SHORT_: return CV_16S;
    case py::detail::npy_api::NPY_INT_: return CV_32S;
    case py::detail::npy_api::NPY_FLOAT_: return CV_32F;
    case py::detail::npy_api::NPY_DOUBLE_: return CV_64F;
    default: return -1;
  }
}

// A 2-D or 3-D array (channels last) as a cv::Mat over its pixels. The array is copied only when its
// layout cannot be shared (reversed or gapped columns) or OpenCV lacks its type (then as float64).
// `keep` holds what the Mat points into. The caller has checked the number of dimensions.
inline cv::Mat mat_view_of_array(py::array array, py::object& keep) {
  if (cv_depth_of(array.dtype()) < 0) array = py::array(array.attr("astype")("float64"));
  const auto channels = array.ndim() == 3 ? array.shape(2) : 1;
  const auto item = array.itemsize();
  const bool shareable = array.strides(0) > 0 && array.strides(1) == channels * item &&
                         (array.ndim() == 2 || array.strides(2) == item) && channels <= CV_CN_MAX;
  if (!shareable) array = py::array(py::module_::import("numpy").attr("ascontiguousarray")(array));
  keep = array;
  const int type = CV_MAKETYPE(cv_depth_of(array.dtype()), static_cast<int>(channels));
  return cv::Mat(static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1)), type,
                 const_cast<void*>(array.data()), static_cast<std::size_t>(array.strides(0)));
}

// How a Python value becomes JSON:
// - Lenient (the recognition entry points): NumPy scalars by value, other mappings as dicts, keys
//   and anything else by str().
// - AsJsonModule: what json.dumps accepts, with its TypeError texts for the rest.
enum class JsonForm { Lenient, AsJsonModule };

inline std::string type_name_of(const py::handle& value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

inline Json json_of(const py::handle& value, JsonForm form = JsonForm::Lenient) {
  if (value.is_none()) return nullptr;
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) {
    try {
      return value.cast<std::int64_t>();
    } catch (const py::cast_error&) {
      const std::string digits = py::str(value).cast<std::string>();
      if (form == JsonForm::Lenient) return digits;
      return json_loads(digits);  // what json.dumps writes for it, read back
    }
  }
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::dict>(value)) {
    Json object = Json::object();
    for (const auto& [key, item] : value.cast<py::dict>()) {
      std::string name;
      if (form == JsonForm::Lenient || py::isinstance<py::str>(key)) {
        name = py::str(key).cast<std::string>();
      } else if (key.is_none() || py::isinstance<py::bool_>(key) || py::isinstance<py::int_>(key) ||
                 py::isinstance<py::float_>(key)) {
        name = json_compact(json_of(key, form));
        if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
      } else {
        throw TypeError("keys must be str, int, float, bool or None, not " + type_name_of(key));
      }
      object[name] = json_of(item, form);
    }
    return object;
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(json_of(item, form));
    return array;
  }
  if (form == JsonForm::AsJsonModule) throw TypeError("Object of type " + type_name_of(value) + " is not JSON serializable");
  if (py::hasattr(value, "item") && py::hasattr(value, "dtype")) return json_of(value.attr("item")(), form);
  if (py::hasattr(value, "keys")) return json_of(py::dict(py::reinterpret_borrow<py::object>(value)), form);
  return py::str(value).cast<std::string>();
}

inline py::object python_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return py::none();
    case Json::value_t::boolean: return py::bool_(value.get<bool>());
    case Json::value_t::number_integer: return py::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return py::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float: return py::float_(value.get<double>());
    case Json::value_t::string: return py::str(value.get<std::string>());
    case Json::value_t::array: {
      py::list list;
      for (const Json& item : value) list.append(python_of(item));
      return std::move(list);
    }
    case Json::value_t::object: {
      py::dict dict;
      for (const auto& [key, item] : value.items()) dict[py::str(key)] = python_of(item);
      return std::move(dict);
    }
    default: return py::none();
  }
}

}  // namespace tolvane::python
