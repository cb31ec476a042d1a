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

// What a /proc descriptor link names ("pipe:[123]", "socket:[456]", a path); empty when unreadable.
std::string link_text(const std::string& link) {
  std::array<char, 256> target{};
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0) return {};
  return std::string(target.data(), static_cast<std::size_t>(length));
}

}  // namespace

base::IoResult<base::UniqueFd> take_caller_pipe(const api::CallerPipe& pipe,
                                                std::uint64_t connection_inode) {
  if (!pipe.pid || *pipe.pid == 0 || !pipe.fd || *pipe.fd < 0 || !pipe.connection_fd ||
      *pipe.connection_fd < 0)
    return refused(EINVAL, "a caller's pipe needs its pid, fd and connection_fd");
  const auto pid = static_cast<pid_t>(*pipe.pid);
  // A /proc of another pid namespace would name another process than the pidfd.
  if (link_text("/proc/self") != std::to_string(::getpid()))
    return refused(EOPNOTSUPP, "the daemon's /proc is not of its own pid namespace");
  // The pidfd pins the process: once the descriptor has been taken through it, the process was
  // alive all along, so the /proc entries read in between were that process's and not a
  // successor's under the same pid.
  base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    const int error = errno;
    return refused(error, fmt::format("no process {}: {}", pid, base::errno_text(error)));
  }
  if (link_text(fmt::format("/proc/{}/fd/{}", pid, *pipe.connection_fd)) !=
      fmt::format("socket:[{}]", connection_inode))
    return refused(EPERM, fmt::format("descriptor {} of process {} is not this call's connection",
                                      *pipe.connection_fd, pid));
  // Named before it is taken, and again after (the caller may swap it in between), so that a
  // descriptor of any other kind is neither taken nor looked into: a file system the caller
  // serves itself could hold this thread up.
  const std::string not_a_pipe = fmt::format(
      "descriptor {} of process {} is not the read end of an anonymous pipe", *pipe.fd, pid);
  if (!link_text(fmt::format("/proc/{}/fd/{}", pid, *pipe.fd)).starts_with("pipe:["))
    return refused(EINVAL, not_a_pipe);
  base::UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), *pipe.fd, 0)));
  if (!taken) {
    const int error = errno;
    return refused(error, fmt::format("descriptor {} of process {} could not be taken: {}",
                                      *pipe.fd, pid, base::errno_text(error)));
  }
  if (!link_text(fmt::format("/proc/self/fd/{}", taken.get())).starts_with("pipe:["))
    return refused(EINVAL, not_a_pipe);
  struct stat status {};
  struct statfs file_system {};
  const int mode = ::fcntl(taken.get(), F_GETFL);
  if (::fstat(taken.get(), &status) != 0 || !S_ISFIFO(status.st_mode) ||
      ::fstatfs(taken.get(), &file_system) != 0 || file_system.f_type != PIPEFS_MAGIC || mode < 0 ||
      (mode & O_ACCMODE) != O_RDONLY)
    return refused(EINVAL, not_a_pipe);
  return taken;
}

}  // namespace qo::daemon
