/*
 * Moves whole contents between memory and descriptors or paths. The path functions first turn the
 * path into a NUL-terminated copy, and those that open a file hold the descriptor in a UniqueFd,
 * which closes it on every return, while the descriptor loops do the transfer.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace qo::base {
namespace {

// A path for the kernel: refused with EINVAL when it holds a NUL byte, which would silently cut
// it.
IoResult<std::string> kernel_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::with_text(EINVAL, "path contains a NUL byte"));
  }
  // A string_view need not end in NUL, while open and stat need a C string, hence the copy.
  return std::string(path);
}

}  // namespace

int write_all_raw(int fd, const void* data, std::size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0) {
      // The signal came before any byte was written, so next and size still hold and the same call
      // is repeated.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    // After a short write, say 3000 of 8192 bytes, the next call offers the remaining 5192.
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

IoResult<> write_all(int fd, std::string_view data) {
  if (const int error = write_all_raw(fd, data.data(), data.size()); error != 0) {
    return os_error(error);
  }
  return {};
}

IoResult<std::string> read_all(int fd) {
  std::string contents;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

IoResult<std::string> read_file(std::string_view path) {
  auto c_path = kernel_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  UniqueFd fd(::open(c_path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_os_error();
  return read_all(fd.get());
}

IoResult<> write_file(std::string_view path, std::string_view contents) {
  auto c_path = kernel_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  UniqueFd fd(::open(c_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return last_os_error();
  return write_all(fd.get(), contents);
}

bool is_directory(std::string_view path) {
  auto c_path = kernel_path(path);
  struct stat st {};
  // Order matters: stat runs only on a converted path, and st is examined only once stat has
  // filled it. Any failure gives false.
  return c_path && ::stat(c_path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qo::base
