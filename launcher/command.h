// The description of one process to start in new namespaces: program, arguments, environment,
// descriptors, identity, root switch, namespaces and the hooks through which other modules act at
// fixed points of the launch. Built on one thread, then handed to `spawn` (run.h).
//
// Text that reaches the kernel is kept NUL-terminated, so a program, argument, variable or path
// with a NUL byte in it cannot be stored: the setter leaves the field as it was and the Command
// remembers the first such refusal (`invalid_reason`); `spawn` then fails with
// `LaunchError::Kind::InvalidCommand` before doing anything.
#pragma once

#include <fmt/format.h>
#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "launcher/fds.h"
#include "launcher/namespace.h"

namespace qo::launcher {

// Hooks run in the daemon. Their error travels whole, errno included, into the launch error.
using BeforeCloneHook = std::function<base::IoResult<>()>;
// Run on the thread that clones, right after the clone (made or failed), and also when a
// before_clone hook failed: for what a before_clone hook changed about that thread for the clone.
using AfterCloneHook = std::function<void()>;
using BeforeUnfreezeHook = std::function<base::IoResult<>(pid_t)>;
// The pid is absent when the child never started.
using AfterExitHook = std::function<base::IoResult<>(std::optional<pid_t>)>;

// Hooks run in the cloned child between clone and exec, on a small stack, in a copy of the
// daemon's memory in which another thread may have held a lock. They must be async-signal-safe:
// system calls on strings prepared beforehand; no allocation, locks, logging or exceptions.
// They return 0 on success, a positive errno on failure, or HOOK_ERROR_WITHOUT_ERRNO.
using ChildHook = std::function<int()>;
// What a child hook returns for a failure that has no errno; the daemon sees this number.
inline constexpr int HOOK_ERROR_WITHOUT_ERRNO = 10873289;

struct UidMap {
  std::uint32_t inside_uid = 0;
  std::uint32_t outside_uid = 0;
  std::uint32_t count = 0;
  bool operator==(const UidMap&) const = default;
};

struct GidMap {
  std::uint32_t inside_gid = 0;
  std::uint32_t outside_gid = 0;
  std::uint32_t count = 0;
  bool operator==(const GidMap&) const = default;
};

struct IdMappings {
  std::vector<UidMap> uid_map;
  std::vector<GidMap> gid_map;
};

// What one child descriptor refers to.
struct PipeToChild {};    // read end of a new pipe; the daemon keeps the write end
struct PipeFromChild {};  // write end of a new pipe; the daemon keeps the read end
struct Inherited {};      // the daemon's own descriptor with the same number
// A descriptor the command holds (from pass_descriptor), such as a terminal's far end.
struct PassedDescriptor {
  int fd = -1;
};
using ChildFd = std::variant<PipeToChild, PipeFromChild, Inherited, PassedDescriptor>;

struct PivotRoot {
  std::string new_root;
  std::string put_old;
  bool unmount_old_root = false;
};

// A classic BPF program for seccomp, prepared once and shared by every launch that installs it.
using SyscallFilter = std::vector<sock_filter>;

// Half-open: [from, to).
struct CloseRange {
  int from = 0;
  int to = 0;
};

class Command {
 public:
  // The program is handed to execve as is (no search-path look-up) and is also argv[0].
  explicit Command(std::string_view program);
  explicit Command(const char* program) : Command(std::string_view(program)) {}
  explicit Command(const std::string& program) : Command(std::string_view(program)) {}
  explicit Command(const std::filesystem::path& program)
      : Command(std::string_view(program.native())) {}

  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  Command& add_arg(std::string_view arg);
  Command& add_args(std::span<const std::string> args);
  Command& add_args(std::initializer_list<std::string_view> args);
  // Inserts or replaces the variable.
  Command& set_env(std::string_view name, std::string_view value);

  Command& set_work_dir(std::string_view dir);
  // The host name the child sets in its new UTS namespace; ignored without one.
  Command& set_hostname(std::string_view name);

  // Replaces the setting of `target`.
  Command& set_child_fd(int target, ChildFd setting);
  // Closes [from, to) in the child before exec, except the descriptors set with set_child_fd.
  // The child already closes the range when it starts, before it waits to be released, so its
  // hooks cannot use a descriptor in it other than those of set_child_fd and pass_descriptor.
  Command& add_close_range(int from, int to);
  // Appends [lower_bound, soft limit on open descriptors). Fails with
  // "Can't get rlimit: errno {errno}" when the limit cannot be read; nothing is added then.
  base::IoResult<> close_descriptors_from(int lower_bound);

  // Adds each kind's clone flag. Before adding UserNs it makes sure the host allows user
  // namespaces; a failure there is only logged.
  Command& add_namespaces(std::initializer_list<Namespace> kinds);
  Command& add_namespaces(std::span<const Namespace> kinds);
  // Also requests a new user namespace.
  Command& set_id_mappings(std::vector<UidMap> uid_map, std::vector<GidMap> gid_map);

  Command& set_uid(std::uint32_t uid);
  Command& set_gid(std::uint32_t gid);
  // An empty list clears the supplementary groups.
  Command& set_groups(std::vector<std::uint32_t> groups);

  // Both paths absolute and `new_root` a prefix of `put_old`; refused with the rule's text
  // (linux.h), or when a path holds a NUL byte, leaving the field as it was.
  base::IoResult<> set_pivot_root(std::string_view new_root, std::string_view put_old,
                                  bool unmount_old_root);
  // A detached mount (from open_tree or fsmount) of the new root. The child attaches it in its own
  // mount namespace, enters it before the before_pivot_root hook and pivots into it: the new
  // root's path then only names the root in the text form and is never looked up again.
  Command& set_new_root_mount(base::UniqueFd mount);
  // The before_pivot_root hook makes the new root in the child's mount namespace and leaves the
  // child's working directory at the root of its mount; the child pivots into that. As with a
  // new root mount, the new root's path only names the root in the text form.
  Command& set_new_root_from_hook();
  // A network namespace (a descriptor of one) for the child to join instead of a new one: the
  // child enters it before its user namespace, so NetNs need not be asked for. The Command owns
  // the descriptor, which must be close-on-exec.
  Command& set_network_namespace(base::UniqueFd netns);
  // Hands a descriptor to the child-side hooks: the Command owns it, and the child keeps it open
  // through its close ranges until exec, which closes it (it must be close-on-exec). Returns its
  // number.
  int pass_descriptor(base::UniqueFd fd);

  // The child installs `filter` with no_new_privs as its last step before the program (or the
  // init that starts it) is executed, so that everything it sets up itself stays unfiltered.
  // Null removes it.
  Command& set_syscall_filter(std::shared_ptr<const SyscallFilter> filter);
  // With a filter: the child installs it with a listener for its user notifications and sends
  // that listener over `socket` (a Unix socket; SCM_RIGHTS) before it closes both, so that only
  // the holder of the socket's other end answers them and the program never holds the listener.
  Command& set_syscall_notifications(base::UniqueFd socket);
  // The child joins a new session keyring of its own before it changes its ids, so that nothing
  // in the daemon's session keyring or another launch's is within its reach.
  Command& set_own_session_keyring(bool own = true);
  // Capabilities the child removes from its bounding set before it changes its ids: no program
  // it executes can hold them, whatever its ids or its file's capabilities.
  Command& drop_bounding_capabilities(std::vector<int> capabilities);

  // Daemon-side hooks run in order of addition; child-side hooks replace the previous one.
  Command& add_before_clone(BeforeCloneHook hook);
  // Before_clone hooks run on the thread that clones, after the launch is prepared; after_clone
  // hooks (in order of addition) on the same thread once the clone is made or has failed, and once
  // any before_clone hook has failed.
  Command& add_after_clone(AfterCloneHook hook);
  Command& add_before_unfreeze(BeforeUnfreezeHook hook);
  // A hook that needs nothing of the child but its pid: it runs as soon as the child exists,
  // while the child sets itself up, before the before_unfreeze hooks. Its failures are reported
  // as theirs.
  Command& add_at_clone(BeforeUnfreezeHook hook);
  // A hook for what may only apply to a process with memory of its own (a memory limit, an OOM
  // score): a child that shares the daemon's memory until it executes its init would take the
  // daemon with it when the OOM killer picks it, and an OOM score written for it would be the
  // daemon's too. It runs with the child's pid once the child no longer shares the daemon's
  // memory and before the program starts: at clone when the child gets a copy of the memory,
  // after the init's execve (the init waiting for it) when it shares it until then. A command
  // with such a hook and no init never shares the daemon's memory. Its failures are reported as
  // the before_unfreeze hooks'.
  Command& add_with_own_memory(BeforeUnfreezeHook hook);
  Command& add_after_exit(AfterExitHook hook);
  Command& set_before_pivot_root(ChildHook hook);
  Command& set_before_exec(ChildHook hook);

  // Consumes the Command: releases everything else it holds (closing its descriptors) and returns
  // the after_exit hooks in order of addition.
  std::vector<AfterExitHook> take_after_exit_hooks() &&;

  // The first text that could not be stored because of a NUL byte, as "{what} contains a NUL
  // byte"; absent when every text was stored.
  const std::optional<std::string>& invalid_reason() const { return invalid_reason_; }

  // One line: "<Command "/bin/prog" "arg"; environ: {...}; ...>".
  std::string to_string() const;

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::map<std::string, std::string>& environment() const { return environment_; }
  const std::optional<std::string>& work_dir() const { return work_dir_; }
  const std::optional<std::string>& hostname() const { return hostname_; }
  std::optional<std::uint32_t> uid() const { return uid_; }
  std::optional<std::uint32_t> gid() const { return gid_; }
  const std::optional<std::vector<std::uint32_t>>& groups() const { return groups_; }
  const std::optional<IdMappings>& id_mappings() const { return id_mappings_; }
  std::uint32_t clone_flags() const { return clone_flags_; }
  const std::map<int, ChildFd>& child_fds() const { return child_fds_; }
  const std::vector<CloseRange>& close_ranges() const { return close_ranges_; }
  const std::optional<PivotRoot>& pivot_root() const { return pivot_root_; }
  const base::UniqueFd& new_root_mount() const { return new_root_mount_; }
  const base::UniqueFd& network_namespace() const { return network_namespace_; }
  bool new_root_from_hook() const { return new_root_from_hook_; }
  const std::vector<base::UniqueFd>& passed_descriptors() const { return passed_descriptors_; }
  const std::shared_ptr<const SyscallFilter>& syscall_filter() const { return syscall_filter_; }
  // The child's number of the notification socket; -1 for none.
  int syscall_notification_socket() const { return syscall_notification_socket_; }
  bool own_session_keyring() const { return own_session_keyring_; }
  const std::vector<int>& dropped_capabilities() const { return dropped_capabilities_; }

  const std::vector<BeforeCloneHook>& before_clone() const { return before_clone_; }
  const std::vector<AfterCloneHook>& after_clone() const { return after_clone_; }
  const ChildHook& before_pivot_root() const { return before_pivot_root_; }
  const std::vector<BeforeUnfreezeHook>& before_unfreeze() const { return before_unfreeze_; }
  const std::vector<BeforeUnfreezeHook>& at_clone() const { return at_clone_; }
  const std::vector<BeforeUnfreezeHook>& with_own_memory() const { return with_own_memory_; }
  const ChildHook& before_exec() const { return before_exec_; }
  const std::vector<AfterExitHook>& after_exit() const { return after_exit_; }

 private:
  // False (and the refusal remembered) when `text` holds a NUL byte.
  bool accept(std::string_view text, std::string_view what);
  void request_user_namespace();

  std::string program_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> environment_;
  std::optional<std::string> work_dir_;
  std::optional<std::string> hostname_;
  std::optional<std::uint32_t> uid_;
  std::optional<std::uint32_t> gid_;
  std::optional<std::vector<std::uint32_t>> groups_;
  std::optional<IdMappings> id_mappings_;
  std::uint32_t clone_flags_ = 0;
  std::map<int, ChildFd> child_fds_;
  std::vector<CloseRange> close_ranges_;
  std::optional<PivotRoot> pivot_root_;
  base::UniqueFd new_root_mount_;
  base::UniqueFd network_namespace_;
  bool new_root_from_hook_ = false;
  std::vector<base::UniqueFd> passed_descriptors_;
  std::shared_ptr<const SyscallFilter> syscall_filter_;
  int syscall_notification_socket_ = -1;
  bool own_session_keyring_ = false;
  std::vector<int> dropped_capabilities_;
  std::vector<BeforeCloneHook> before_clone_;
  std::vector<AfterCloneHook> after_clone_;
  ChildHook before_pivot_root_;
  std::vector<BeforeUnfreezeHook> before_unfreeze_;
  std::vector<BeforeUnfreezeHook> at_clone_;
  std::vector<BeforeUnfreezeHook> with_own_memory_;
  ChildHook before_exec_;
  std::vector<AfterExitHook> after_exit_;
  std::optional<std::string> invalid_reason_;
};

// "UidMap { inside_uid: 0, outside_uid: 0, count: 1000 }" and likewise for GidMap.
std::string to_string(const UidMap& map);
std::string to_string(const GidMap& map);

}  // namespace qo::launcher

template <>
struct fmt::formatter<qo::launcher::Command> : fmt::formatter<std::string_view> {
  auto format(const qo::launcher::Command& command, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(command.to_string(), ctx);
  }
};
