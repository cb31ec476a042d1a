// The daemon's side of a launch: prepares everything in the daemon, clones the child into its
// namespaces, completes the id maps and before_unfreeze hooks from outside, releases the child
// and learns whether it reached exec.
#pragma once

#include <cstddef>
#include <expected>

#include "launcher/child.h"
#include "launcher/command.h"

namespace qo::launcher {

// Runs the Command's hooks (nothing is removed from it). Blocks for at most the set-up plus
// 5 seconds of waiting for the child's report. A failure after clone kills and reaps the child:
// a failed spawn never leaves a process behind. Every descriptor opened for the launch is closed.
std::expected<ChildHandle, LaunchError> spawn(Command& command);

// spawn, then wait. WaitFailed carries the errno of a failed wait (-1 when it has none).
std::expected<ChildStatus, LaunchError> run_to_completion(Command& command);

namespace detail {

// Bytes of stack the cloned child runs on; a guard page below it turns an overflow into a fault.
// The launcher's own steps and small hooks need a few hundred bytes, but the first call of each
// C library function in the child goes through the lazy symbol resolver, which saves the whole
// vector register state on this stack (3.3 KiB measured on an AVX-512 machine, more where AMX
// state is saved), so 8 KiB leaves too small a margin.
inline constexpr std::size_t CHILD_STACK_SIZE = 64 * 1024;

struct SpawnOptions {
  std::size_t stack_size = CHILD_STACK_SIZE;
  // When set, the child reports on this descriptor how many bytes of its stack it used, as a
  // std::size_t written right before execve. For tests and benchmarks.
  int stack_report_fd = -1;
  // The child of a new pid namespace stays its init itself instead of executing the init program,
  // as it does where the program cannot be loaded.
  bool init_in_child = false;
};

std::expected<ChildHandle, LaunchError> spawn_with(Command& command, const SpawnOptions& options);

}  // namespace detail

}  // namespace qo::launcher
