/*
 * Puts error kinds, errno values and caught exceptions into Python's wording. The two
 * os_error_text forms build message texts, the longer on top of the shorter, while describe_error
 * puts the kind's name before a caught exception's message.
 */
#include "common/errors.hpp"

#include <cstring>

#include "common/pyform.hpp"

namespace tolvane {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ValueError: return "ValueError";
    case ErrorKind::RuntimeError: return "RuntimeError";
    case ErrorKind::TypeError: return "TypeError";
    case ErrorKind::KeyError: return "KeyError";
    case ErrorKind::IndexError: return "IndexError";
    case ErrorKind::FileNotFoundError: return "FileNotFoundError";
    case ErrorKind::PermissionError: return "PermissionError";
    case ErrorKind::OSError: return "OSError";
    case ErrorKind::TimeoutError: return "TimeoutError";
    case ErrorKind::ConnectionError: return "ConnectionError";
    case ErrorKind::NotImplementedError: return "NotImplementedError";
    case ErrorKind::KeyboardInterrupt: return "KeyboardInterrupt";
  }
  // Reached only by a value outside the cases; without a default label, compilers can warn about
  // an enumerator left out.
  return "Exception";
}

std::string os_error_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

std::string os_error_text(int err, const std::string& subject) { return os_error_text(err) + ": " + py_repr(subject); }

std::string describe_error(const std::exception& error) {
  if (const auto* typed = dynamic_cast<const Error*>(&error)) {
    // Python shows a missing key in quotes: "KeyError: 'region'".
    if (typed->kind() == ErrorKind::KeyError) return std::string("KeyError: '") + typed->what() + "'";
    return std::string(typed->kind_name()) + ": " + typed->what();
  }
  // Exceptions from outside the Error family, such as std::bad_alloc, carry no kind and are named
  // RuntimeError.
  return std::string("RuntimeError: ") + error.what();
}

}  // namespace tolvane
