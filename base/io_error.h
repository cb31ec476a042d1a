// The one error shape of every layer: what failed, the errno where there is one, and the context
// (the detail or the cause below it). It travels up unchanged to the one place that decides what
// to do with it, and is logged there as one line.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace qo::base {

struct IoError {
  // The step that failed, such as "error when forking"; empty when the rest says it all.
  std::string what;
  // The OS error number, unchanged; 0 when the error did not come from a system call.
  int os_errno = 0;
  // The detail or the inner error's text; when empty, the errno's description stands here.
  std::string context;

  static IoError from_errno(int code) { return IoError{{}, code, {}}; }
  // The current errno of the calling thread.
  static IoError last() { return from_errno(errno); }
  static IoError other(std::string text) { return IoError{{}, 0, std::move(text)}; }
  // An OS error with a text of our own, shown instead of the system's description.
  static IoError with_text(int code, std::string text) {
    return IoError{{}, code, std::move(text)};
  }
  // `step` failed with the OS error `code`: "{step}: {strerror} (os error {code})".
  static IoError failed(std::string step, int code) { return IoError{std::move(step), code, {}}; }

  // The same error as a caller's step sees it: `prefix` put before its text, the errno kept, as in
  // "SandboxRunner init failed. {text}".
  IoError within(std::string_view prefix) const;

  // "{what}: {context}", each part only when there is one, the errno's description standing for
  // a missing context: "{strerror} (os error {errno})".
  std::string text() const;

  bool operator==(const IoError&) const = default;
};

// Every error number is worded here. The C library's description with the number:
// "No such file or directory (os error 2)", the one way an error shows an errno.
std::string errno_text(int code);
// The C library's description alone ("No such file or directory"), for the client's messages to
// its user.
std::string errno_message(int code);
// The description as the kernel's errno headers word it ("Try again" for EAGAIN, "Not a
// typewriter"), for the launcher's reports; the C library's text for a number outside that table.
std::string errno_description(int code);

template <class T = void>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}
inline std::unexpected<IoError> last_os_error() {
  return std::unexpected(IoError::last());
}

}  // namespace qo::base
