/*
 * Prepares the process to serve: one function claims the pid file, one publishes the address, one
 * raises the descriptor limit, and each reports failure through its IoResult. Only the pid file
 * step creates directories, so with the default paths, which share one directory, it has to run
 * before the address is written.
 */
#include "daemon/startup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/file_io.h"
#include "base/unique_fd.h"

namespace qo::daemon {

namespace {

using base::IoError;
using base::IoResult;
using base::UniqueFd;

// The error keeps its errno and names the path it concerns.
std::unexpected<base::IoError> path_error(std::string_view what, const std::string& path,
                                          int code) {
  return std::unexpected(base::IoError::with_text(
      code, fmt::format("{} {}: {}", what, path, base::IoError::from_errno(code).text())));
}

// Replaces the file's old content, or creates the file with mode 0666 less the umask.
base::IoResult<> write_whole(const std::string& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return path_error("opening", path, errno);
  if (auto written = base::write_all(fd.get(), text); !written)
    return path_error("writing", path, written.error().os_errno);
  return {};
}

}  // namespace

base::IoResult<std::optional<base::UniqueFd>> lock_pid_file(const StartupPaths& paths) {
  std::filesystem::path parent = std::filesystem::path(paths.pid_file).parent_path();
  // A bare file name has an empty parent, which leaves nothing to create.
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return path_error("creating", parent.string(), error.value());
  }
  // Not truncated on open: while another daemon holds the lock, its pid stays in the file.
  base::UniqueFd fd(::open(paths.pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return path_error("opening", paths.pid_file, errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    // An interrupted call falls through here and tries the lock again.
    if (errno != EINTR) return path_error("locking", paths.pid_file, errno);
  }
  std::string pid = fmt::format("{}", ::getpid());
  // Cut only once the lock is held; without this, writing 678 over 12345 would leave 67845.
  if (::ftruncate(fd.get(), 0) != 0) return path_error("writing", paths.pid_file, errno);
  if (auto written = base::write_all(fd.get(), pid); !written)
    return path_error("writing", paths.pid_file, written.error().os_errno);
  // The lock moves to the caller with the descriptor, while the error returns above close it and
  // so release the lock.
  return std::optional<base::UniqueFd>(std::move(fd));
}

base::IoResult<> write_address_file(std::string_view address, const StartupPaths& paths) {
  return write_whole(paths.address_file, address);
}

base::IoResult<OpenFileLimit> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::last_os_error();
  // With a soft limit of 1024 and a hard one of 4096 this holds 1024, 4096, 4096.
  OpenFileLimit result{limit.rlim_cur, limit.rlim_max, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::last_os_error();
  return result;
}

}  // namespace qo::daemon
