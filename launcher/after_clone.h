// The child's side of a launch: what the cloned process runs between clone and execve.
//
// Everything here runs in a copy of the daemon's memory, on a small stack of its own, while other
// threads of the daemon may have held the allocator's or a logger's lock at the time of clone.
// So the child only reads the plan prepared before clone and makes system calls: no allocation,
// no locks, no logging, no exceptions.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

#include "launcher/command.h"

namespace sandbox::unshare {

// The first byte of a child's 5-byte failure report; the same numbers name the daemon's own
// failures of clone, id mapping and process group.
enum class FailureCode : std::uint8_t {
  MoveReportDescriptor = 1,
  Clone = 2,
  Exec = 3,
  WorkDir = 4,
  DeathSignal = 5,
  WakeupRead = 6,
  Redirection = 7,
  UserSwitch = 8,
  RootChange = 9,
  IdMapping = 10,
  ProcessGroup = 11,
  Setns = 12,
  Capabilities = 13,
  BeforePivotRootHook = 14,
  BeforeExecHook = 15,
  PivotRoot = 16,
};

inline constexpr std::size_t FAILURE_REPORT_SIZE = 5;

struct Redirection {
  int target;
  int source;
};

struct NamespaceToJoin {
  int flag;  // CLONE_NEW*
  int fd;
};

// The child writes its pid at `offset` into environment string `index`.
struct PidPosition {
  std::size_t index;
  std::size_t offset;
};

// Prepared by the daemon before clone and read by the child from its own copy of memory.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // the child writes into the strings at the pid positions

  const char* work_dir = nullptr;
  bool has_uid = false;
  std::uint32_t uid = 0;
  bool has_gid = false;
  std::uint32_t gid = 0;
  bool has_groups = false;
  std::span<const std::uint32_t> groups;
  int death_signal = 0;  // 0: none
  bool restore_sigmask = true;
  // The spawning thread's mask before it blocked every signal for clone; restored when
  // restore_sigmask is off.
  sigset_t original_mask{};

  // Set for a new mount namespace: its mounts start private, so that nothing the child mounts
  // propagates back to the daemon's namespace, and pivot_root accepts the tree.
  bool make_mounts_private = false;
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
  // namespaces to join and the stack report descriptor.
  std::span<const int> kept_open;
  std::span<const NamespaceToJoin> joins;
  std::span<const PidPosition> pid_positions;

  bool has_caps = false;
  std::uint32_t caps[2] = {0, 0};

  const ChildHook* before_pivot_root = nullptr;
  const ChildHook* before_exec = nullptr;

  int wakeup_read = -1;
  int wakeup_write = -1;
  int report_write = -1;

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

}  // namespace sandbox::unshare
