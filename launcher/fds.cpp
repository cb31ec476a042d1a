/*
 * Turns pipe and limit system calls into results that carry errno, with new descriptors handed
 * straight to owners.
 */
#include "launcher/fds.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/file_io.h"

namespace qo::launcher {

base::IoResult<PipeEnds> make_pipe() {
  int fds[2];
  // pipe2 sets close-on-exec in the same step, so a fork and exec on another thread cannot leak an
  // end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::last_os_error();
  return PipeEnds{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

base::IoResult<std::size_t> PipeReader::read(std::span<char> buffer) {
  while (true) {
    // An empty buffer also gives 0, the same as end of file.
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::last_os_error();
  }
}

base::IoResult<std::string> PipeReader::read_to_end() {
  return base::read_all(fd_.get());
}

base::IoResult<> PipeWriter::write_all(std::string_view data) {
  return base::write_all(fd_.get(), data);
}

std::expected<std::int32_t, int> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  constexpr auto largest = static_cast<rlim_t>(std::numeric_limits<std::int32_t>::max());
  // Clamping before the cast keeps the result from wrapping: 1024 stays 1024, 3000000000 becomes
  // 2147483647.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > largest) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(limit.rlim_cur);
}

}  // namespace qo::launcher
