#pragma once
// Shared by every extension module: native errors surface as the Python built-in kind they carry,
// without exception chaining.
#include <pybind11/pybind11.h>

#include <string>

#include "common/errors.hpp"

namespace tolvane::python {

inline PyObject* python_kind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ValueError: return PyExc_ValueError;
    case ErrorKind::RuntimeError: return PyExc_RuntimeError;
    case ErrorKind::TypeError: return PyExc_TypeError;
    case ErrorKind::KeyError: return PyExc_KeyError;
    case ErrorKind::IndexError: return PyExc_IndexError;
    case ErrorKind::FileNotFoundError: return PyExc_FileNotFoundError;
    case ErrorKind::PermissionError: return PyExc_PermissionError;
    case ErrorKind::OSError: return PyExc_OSError;
    case ErrorKind::TimeoutError: return PyExc_TimeoutError;
    case ErrorKind::ConnectionError: return PyExc_ConnectionError;
    case ErrorKind::NotImplementedError: return PyExc_NotImplementedError;
    case ErrorKind::KeyboardInterrupt: return PyExc_KeyboardInterrupt;
  }
  return PyExc_RuntimeError;
}

inline void register_error_translation() {
  pybind11::register_local_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) std::rethrow_exception(pointer);
    } catch (const Error& error) {
      PyErr_SetString(python_kind(error.kind()), error.what());
    }
  });
}

// A path of the file system as Python names it (os.fsdecode): its bytes decoded with the file
// system's encoding, each undecodable byte a lone surrogate, so that any path the system holds comes
// through, and goes back to the same bytes.
inline pybind11::str fs_text(const std::string& path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (text == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace tolvane::python
