// Set-group-id bits on directories for sandboxes whose filter refuses every other set-id bit.
//
// A directory's set-group-id bit only makes what is created in it take the directory's group, so
// shared repositories (git init --shared=group), `install -d -m 2775`, `chmod g+s dir` and archives
// that carry such directories need it; on a file the same bit runs the program with the file's
// group, which a sandbox must never be able to hand to the host. The system-call filter cannot
// tell the two apart from the arguments, so it sends a chmod, fchmod or fchmodat that asks for the
// set-group-id bit (and not the set-user-id one) to this supervisor as a user notification.
//
// The supervisor does the change itself, never lets the call continue: the kernel would read the
// path again from the program's memory, which another of its threads can change after the check.
// On a thread of its own that takes the caller's root, working directory, file-system ids and
// groups and no capability, it reads the path once, opens what it names as the caller would, and
// changes the mode of that very inode only when it is a directory; the kernel then checks
// ownership and group membership for the caller's ids as for the caller's own call. The caller's
// capabilities in its user namespace are not lent: a sandbox's root sets the bit only on
// directories it owns. A file gets EPERM, as before. The notification's id is checked again after
// the caller's state has been read, so a caller that died and a pid taken by another process are
// never acted for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/io_error.h"
#include "base/unique_fd.h"

struct seccomp_notif;

namespace qo::sandbox {

class SetGidSupervisor {
 public:
  // Starts the supervising thread.
  static base::IoResult<std::unique_ptr<SetGidSupervisor>> start();
  ~SetGidSupervisor();
  SetGidSupervisor(const SetGidSupervisor&) = delete;
  SetGidSupervisor& operator=(const SetGidSupervisor&) = delete;

  // The child's end of a new socket for Command::set_syscall_notifications; the listener that
  // arrives on it is served until the last process of the run has gone.
  base::IoResult<base::UniqueFd> new_run_socket();

 private:
  struct Key {};

 public:
  // For start() only.
  SetGidSupervisor(Key, base::UniqueFd epoll, base::UniqueFd stop, std::uint16_t request_size,
                   std::uint16_t response_size);

 private:
  struct Watched {
    base::UniqueFd fd;
    bool listener = false;
  };
  base::IoResult<> watch(base::UniqueFd fd, bool listener);
  void serve();
  void take_listener(std::uint64_t key);
  void answer(int listener);

  base::UniqueFd epoll_;
  base::UniqueFd stop_;
  std::uint16_t request_size_;
  std::uint16_t response_size_;
  std::mutex mutex_;
  std::uint64_t next_key_ = 1;                // guarded by mutex_
  std::map<std::uint64_t, Watched> watched_;  // guarded by mutex_
  std::thread thread_;
};

// What the supervisor does for one notification `request` of `listener`: 0 or the errno the
// caller gets. Exposed for tests.
int set_directory_mode_for(int listener, const seccomp_notif& request);

}  // namespace qo::sandbox
