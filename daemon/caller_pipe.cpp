#include "daemon/caller_pipe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

namespace qo::daemon {

namespace {

base::IoResult<base::UniqueFd> refused(int code, std::string text) {
  return std::unexpected(base::IoError::with_text(code, std::move(text)));
}

}  // namespace

base::IoResult<base::UniqueFd> take_caller_pipe(const api::CallerPipe& pipe,
                                                std::uint64_t connection_inode) {
  if (!pipe.pid || *pipe.pid == 0 || !pipe.fd || *pipe.fd < 0 || !pipe.connection_fd ||
      *pipe.connection_fd < 0)
    return refused(EINVAL, "a caller's pipe needs its pid, fd and connection_fd");
  const auto pid = static_cast<pid_t>(*pipe.pid);
  // The pidfd pins the process: once the descriptor has been taken through it, the process was
  // alive all along, so the /proc entry read in between was that process's and not a successor's
  // under the same pid.
  base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process)
    return refused(errno, fmt::format("no process {}: {}", pid, base::errno_text(errno)));
  const std::string link = fmt::format("/proc/{}/fd/{}", pid, *pipe.connection_fd);
  std::array<char, 64> target{};
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  const std::string expected = fmt::format("socket:[{}]", connection_inode);
  if (length < 0 || std::string_view(target.data(), static_cast<std::size_t>(length)) != expected)
    return refused(EPERM, fmt::format("descriptor {} of process {} is not this call's connection",
                                      *pipe.connection_fd, pid));
  base::UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), *pipe.fd, 0)));
  if (!taken)
    return refused(errno, fmt::format("descriptor {} of process {} could not be taken: {}",
                                      *pipe.fd, pid, base::errno_text(errno)));
  struct stat status {};
  struct statfs file_system {};
  const int mode = ::fcntl(taken.get(), F_GETFL);
  if (::fstat(taken.get(), &status) != 0 || !S_ISFIFO(status.st_mode) ||
      ::fstatfs(taken.get(), &file_system) != 0 || file_system.f_type != PIPEFS_MAGIC || mode < 0 ||
      (mode & O_ACCMODE) != O_RDONLY)
    return refused(EINVAL, fmt::format("descriptor {} of process {} is not the read end of an "
                                       "anonymous pipe",
                                       *pipe.fd, pid));
  return taken;
}

}  // namespace qo::daemon
