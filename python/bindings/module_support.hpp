#pragma once
// Shared by every extension module: native errors surface as the Python built-in kind they carry,
// without exception chaining.
#include <pybind11/pybind11.h>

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

}  // namespace tolvane::python
