#include "base/io_error.h"

#include <fmt/format.h>

#include <cstring>

namespace qo::base {

std::string errno_text(int code) {
  char buffer[256];
  return fmt::format("{} (os error {})", strerror_r(code, buffer, sizeof buffer), code);
}

std::string IoError::text() const {
  std::string detail = !context.empty() ? context : os_errno != 0 ? errno_text(os_errno) : "";
  if (what.empty()) return detail.empty() ? errno_text(os_errno) : detail;
  return detail.empty() ? what : fmt::format("{}: {}", what, detail);
}

std::string IoError::kind_text() const {
  if (os_errno == 0) return context.empty() ? "other error" : context;
  switch (os_errno) {
    case ENOENT:
      return "entity not found";
    case EPERM:
    case EACCES:
      return "permission denied";
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset";
    case EHOSTUNREACH:
      return "host unreachable";
    case ENETUNREACH:
      return "network unreachable";
    case ECONNABORTED:
      return "connection aborted";
    case ENOTCONN:
      return "not connected";
    case EADDRINUSE:
      return "address in use";
    case EADDRNOTAVAIL:
      return "address not available";
    case ENETDOWN:
      return "network down";
    case EPIPE:
      return "broken pipe";
    case EEXIST:
      return "entity already exists";
    case EAGAIN:
      return "operation would block";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE:
      return "stale network file handle";
    case EINVAL:
      return "invalid input parameter";
    case ETIMEDOUT:
      return "timed out";
    case ENOSPC:
      return "no storage space";
    case ESPIPE:
      return "seek on unseekable file";
    case EFBIG:
      return "file too large";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file busy";
    case EDEADLK:
      return "deadlock";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case ENAMETOOLONG:
      return "filename too long";
    case E2BIG:
      return "argument list too long";
    case EINTR:
      return "operation interrupted";
    case ENOSYS:
      return "unsupported";
    case ENOMEM:
      return "out of memory";
    default:
      return "uncategorized error";
  }
}

}  // namespace qo::base
