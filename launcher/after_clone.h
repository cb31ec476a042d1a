// The child's side of a launch: what the cloned process runs between clone and execve.
//
// Everything here runs in the daemon's memory or a copy of it, on a small stack of its own, while
// other threads of the daemon may have held the allocator's or a logger's lock at the time of
// clone. So the child only reads the plan prepared before clone and makes system calls: no
// allocation, no locks, no logging, no exceptions.
#pragma once

#include <linux/filter.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

#include "launcher/command.h"
#include "launcher/init/sandbox_init.h"

namespace qo::launcher {

struct Redirection {
  int target;
  int source;
};

// Prepared by the daemon before clone and read by the child from its own copy of memory.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // read only: the environment is complete before the clone

  const char* work_dir = nullptr;
  // Set in the new UTS namespace once the child has its user namespace; null for none.
  const char* hostname = nullptr;
  std::size_t hostname_length = 0;
  bool has_uid = false;
  std::uint32_t uid = 0;
  bool has_gid = false;
  std::uint32_t gid = 0;
  bool has_groups = false;
  std::span<const std::uint32_t> groups;

  // Set for a new mount namespace: its mounts start private, so that nothing the child mounts
  // propagates back to the daemon's namespace, and pivot_root accepts the tree.
  bool make_mounts_private = false;
  // The CLONE_NEW* flags the child unshares after its root switch, with the user namespace first;
  // 0 when clone made every namespace. Until then the child works with the daemon's privileges in
  // a mount namespace of the daemon's user namespace, so that the flags of the mounts it made
  // there are locked for the sandbox.
  int enter_after_root_switch = 0;
  // The CLONE_NEW* flags the child unshares once released (with enter_after_root_switch only).
  int enter_after_release = 0;
  // A network namespace the child joins before it makes its user namespace (instead of making a
  // network namespace of its own); -1 for none.
  int network_namespace = -1;
  // A detached mount the child attaches and switches into; -1 to switch into new_root's path.
  int new_root_mount = -1;
  // The before_pivot_root hook leaves the working directory at the new root's mount instead.
  bool new_root_from_hook = false;
  bool has_root_switch = false;
  const char* new_root = nullptr;
  const char* put_old = nullptr;
  const char* unmount_path = nullptr;
  bool unmount_old_root = false;

  std::span<const Redirection> redirections;
  std::span<const int> sorted_targets;  // redirection targets in ascending order
  std::span<const CloseRange> close_ranges;
  // In ascending order, what the child needs until exec and so spares when it closes the ranges
  // as soon as it starts: the wakeup and report descriptors, redirection sources and targets,
  // the new root mount, descriptors passed to its hooks and the stack report descriptor.
  std::span<const int> kept_open;

  // Removed from the bounding set before the ids change.
  std::span<const int> dropped_capabilities;
  // Joined before the ids change, while keyctl is still allowed.
  bool own_session_keyring = false;
  // Installed with no_new_privs right before the execve of the init or the program.
  const sock_fprog* syscall_filter = nullptr;
  // Where the filter's notification listener goes (Command::set_syscall_notifications); -1 for a
  // filter installed without one.
  int syscall_notification_socket = -1;

  const ChildHook* before_pivot_root = nullptr;
  const ChildHook* before_exec = nullptr;

  // Set for PID 1 of a new pid namespace: the child starts the program and stays as its init.
  bool run_init = false;
  // The sealed init program (sandbox_init.h) the child executes as PID 1, with `init_argv`
  // holding its arguments: the child writes its report descriptor's number into the second
  // place, the program-end descriptor's into the third and, with init_awaits_release, the wakeup
  // descriptor's into the fourth. -1 when the child is the init itself.
  int init_program = -1;
  char** init_argv = nullptr;
  // The init keeps the wakeup descriptor and waits for the daemon's second release before it
  // starts the program (the daemon's with_own_memory hooks run in between).
  bool init_awaits_release = false;
  // Without init_program: the top of the stack the program's process runs on until its execve.
  // It shares the init's memory until then, so the init's copy of the daemon is never copied
  // again.
  void* program_stack_top = nullptr;

  int wakeup_read = -1;
  int wakeup_write = -1;
  int report_write = -1;
  // With run_init: where the init writes how the program ended (sandbox_init.h), so that the
  // daemon can tell the program's own exit status from the init's. -1 otherwise.
  int program_end_write = -1;

  // For measuring the stack: when stack_report_fd is set, the stack was filled with
  // STACK_FILL_BYTE, and right before execve the child writes how many bytes of it were touched
  // (a std::size_t in native byte order) to that descriptor.
  const unsigned char* stack_low = nullptr;
  std::size_t stack_size = 0;
  int stack_report_fd = -1;
};

inline constexpr unsigned char STACK_FILL_BYTE = 0xA5;

// The entry handed to clone; `plan` is a ChildPlan. Never returns: it executes the program or
// writes a failure report and ends with _exit(127).
int child_after_clone(void* plan);

}  // namespace qo::launcher
