// The error value every fallible file-system, system-call and outside-program operation returns.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace sandbox {

struct IoError {
  // The OS error number, unchanged; 0 when the error did not come from a system call.
  int os_errno = 0;
  // A text of our own; when empty the error is shown by its OS error number.
  std::string message;

  static IoError from_errno(int code) { return IoError{code, {}}; }
  // The current errno of the calling thread.
  static IoError last() { return from_errno(errno); }
  static IoError other(std::string text) { return IoError{0, std::move(text)}; }
  // An OS error with a text of our own, shown instead of the system's description.
  static IoError with_text(int code, std::string text) { return IoError{code, std::move(text)}; }

  // "{message}" when there is one, else "{strerror} (os error {errno})".
  std::string text() const;
  // The fixed short description of the error's kind, such as "entity not found" for ENOENT.
  std::string kind_text() const;
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}
inline std::unexpected<IoError> last_os_error() {
  return std::unexpected(IoError::last());
}

}  // namespace sandbox
