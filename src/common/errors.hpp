#pragma once
// Errors carry the Python exception kind that callers (and the Python modules) expect, plus the
// system's exact message text.
#include <stdexcept>
#include <string>

namespace tolvane {

enum class ErrorKind {
  ValueError,
  RuntimeError,
  TypeError,
  KeyError,
  IndexError,
  FileNotFoundError,
  PermissionError,
  OSError,
  TimeoutError,
  ConnectionError,
  NotImplementedError,
  KeyboardInterrupt,
};

// Python's name of the kind, e.g. "ValueError".
const char* error_kind_name(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }
  const char* kind_name() const noexcept { return error_kind_name(kind_); }

 private:
  ErrorKind kind_;
};

#define TOLVANE_ERROR_CLASS(Name)                                                 \
  class Name : public Error {                                                     \
   public:                                                                        \
    explicit Name(const std::string& message) : Error(ErrorKind::Name, message) {} \
  };
TOLVANE_ERROR_CLASS(ValueError)
TOLVANE_ERROR_CLASS(RuntimeError)
TOLVANE_ERROR_CLASS(TypeError)
TOLVANE_ERROR_CLASS(KeyError)
TOLVANE_ERROR_CLASS(IndexError)
TOLVANE_ERROR_CLASS(FileNotFoundError)
TOLVANE_ERROR_CLASS(PermissionError)
TOLVANE_ERROR_CLASS(OSError)
TOLVANE_ERROR_CLASS(TimeoutError)
TOLVANE_ERROR_CLASS(ConnectionError)
TOLVANE_ERROR_CLASS(NotImplementedError)
TOLVANE_ERROR_CLASS(KeyboardInterrupt)
#undef TOLVANE_ERROR_CLASS

// Python's text of an OSError for `err` (an errno value): "[Errno 2] No such file or directory", and
// with a subject ": '<subject>'" (quoted as repr() quotes it).
std::string os_error_text(int err);
std::string os_error_text(int err, const std::string& subject);

// "Kind: message", the form Python prints for str(type(e).__name__) + ": " + str(e). A KeyError's
// message is the quoted key, as Python shows it.
std::string describe_error(const std::exception& error);

}  // namespace tolvane
