#pragma once
// Shared by every extension module: native errors surface as the Python built-in kind they carry,
// without exception chaining.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>

#include <string>

#include "common/errors.hpp"

namespace tolvane::python {

// Calls into this module from other threads at the interpreter's exit. Once the interpreter has begun
// to exit (its exit functions run before it shuts down), a new call waits for the end of the process,
// as the interpreter leaves its own daemon threads waiting, and the exit waits for the calls under way
// to return: a call still running when the interpreter shuts down would be ended by an unwind through
// frames that hold Python references, which aborts the process.
struct ExitWatch {
  std::atomic<bool> exiting{false};
  std::atomic<int> under_way{0};
};

inline ExitWatch& exit_watch() {
  static ExitWatch watch;
  return watch;
}

// Holds the interpreter: a thread that may not go on gives it up and waits for the process to end.
inline void wait_here_if_exiting() {
  if (!exit_watch().exiting.load()) return;
  PyEval_SaveThread();
  for (;;) ::pause();
}

// One call under way, from its start to its end (the interpreter held at both). Only a thread's
// outermost call may wait at its start: an inner one belongs to a call the exit is waiting for.
class call_under_way {
 public:
  call_under_way() {
    if (depth() == 0) wait_here_if_exiting();
    ++depth();
    exit_watch().under_way.fetch_add(1);
  }
  ~call_under_way() {
    exit_watch().under_way.fetch_sub(1);
    --depth();
  }
  call_under_way(const call_under_way&) = delete;
  call_under_way& operator=(const call_under_way&) = delete;

 private:
  static int& depth() {
    thread_local int calls = 0;
    return calls;
  }
};

// Lets other Python threads run during native work, then takes the interpreter back.
class released_gil {
 public:
  released_gil() : state_(PyEval_SaveThread()) {}
  ~released_gil() { PyEval_RestoreThread(state_); }
  released_gil(const released_gil&) = delete;
  released_gil& operator=(const released_gil&) = delete;

 private:
  call_under_way call_;
  PyThreadState* state_;
};

// At the interpreter's exit: no new calls, and the ones under way (up to half a minute) return first.
inline void finish_calls_at_exit() {
  exit_watch().exiting.store(true);
  PyThreadState* state = PyEval_SaveThread();
  for (int waited = 0; exit_watch().under_way.load() > 0 && waited < 3000; ++waited) ::usleep(10000);
  PyEval_RestoreThread(state);
}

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
  // Every module sets up its errors first: the exit watch goes along (registered once per module).
  static const bool watching = [] {
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(finish_calls_at_exit));
    return true;
  }();
  (void)watching;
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
