// Ownership of a started child process: killed and reaped on every early return, unless it has
// been waited for or handed on.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "base/io_error.h"

namespace qo::launcher {

class ChildReaper {
 public:
  explicit ChildReaper(pid_t pid) : pid_(pid) {}
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
  }

  pid_t pid() const { return pid_; }
  // Hands the child on: it is no longer killed here.
  pid_t release() { return std::exchange(pid_, 0); }

  // The wait status; the child is gone afterwards.
  base::IoResult<int> wait() {
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    const int error = errno;
    pid_ = 0;
    if (reaped < 0) return base::os_error(error);
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace qo::launcher
