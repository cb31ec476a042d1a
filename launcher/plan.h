// The daemon's preparation of a launch, done before clone: the child's argv and environment, its
// descriptor plan, its stack, the choice of init, the system-call filter and whether the child may
// share the daemon's memory. The result is the ChildPlan the child reads (after_clone.h) together
// with everything the plan points into.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/after_clone.h"
#include "launcher/child.h"
#include "launcher/clone.h"
#include "launcher/command.h"
#include "launcher/fds.h"

namespace qo::launcher::detail {

// An mmap'ed stack with an inaccessible page below it, so that an overflow faults instead of
// writing over the child's copy of the heap.
class ChildStack {
 public:
  static base::IoResult<ChildStack> create(std::size_t size);
  ChildStack(ChildStack&& other) noexcept;
  ChildStack& operator=(ChildStack&&) = delete;
  ~ChildStack();

  unsigned char* low() const { return base_ + guard_; }
  std::size_t size() const { return length_ - guard_; }
  void* top() const;

 private:
  ChildStack(unsigned char* base, std::size_t length, std::size_t guard)
      : base_(base), length_(length), guard_(guard) {}
  unsigned char* base_;
  std::size_t length_;
  std::size_t guard_;
};

// The child's descriptors: the redirections it makes, the daemon's ends of its pipes, and what is
// opened only for it.
struct DescriptorPlan {
  std::vector<Redirection> redirections;
  std::vector<int> sorted_targets;
  std::map<int, ChildHandle::PipeEnd> kept;
  // Opened only for the child; closed in the daemon once the launch is over.
  std::vector<base::UniqueFd> close_after_launch;
};

// A launch prepared for clone. The plan points into the other members, so a PreparedLaunch is
// made in place by prepare_launch and neither copied nor moved; it must outlive the child's use
// of its memory, that is until the child has executed its program or been reaped.
struct PreparedLaunch {
  PreparedLaunch() = default;
  PreparedLaunch(const PreparedLaunch&) = delete;
  PreparedLaunch& operator=(const PreparedLaunch&) = delete;

  PipeEnds wakeup;  // the daemon releases the child by writing to it
  PipeEnds report;  // the child's failure report, or end of file at its execve
  // With an init: how the program ended, written by the init.
  std::optional<PipeEnds> program_end;
  DescriptorPlan fds;
  std::optional<ChildStack> stack;
  // The stack of the program's process when the child is the init itself.
  std::optional<ChildStack> program_stack;

  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  std::vector<char*> init_argv;
  std::string unmount_path;
  std::vector<std::uint32_t> groups;
  std::vector<int> kept_open;
  sock_fprog filter{};

  // The CLONE_* flags for clone itself, CLONE_VM included when the child shares the memory.
  std::uint32_t flags_at_clone = 0;
  // The child enters its user namespace after its root switch and says so on the report pipe
  // before the daemon writes its id maps.
  bool user_ns_late = false;
  // The child shares the daemon's memory until the init's execve: the command's with_own_memory
  // hooks run after it, while the init waits for a second release. Otherwise they run at clone.
  bool own_memory_at_init_exec = false;

  ChildPlan plan;
};

// Checks the command and prepares everything the child needs, opening the launch's pipes.
std::expected<void, LaunchError> prepare_launch(const Command& command, const SpawnOptions& options,
                                                PreparedLaunch& launch);

std::unexpected<LaunchError> errno_error(LaunchError::Kind kind, int code);

}  // namespace qo::launcher::detail
