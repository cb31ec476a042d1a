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
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "launcher/fds.h"
#include "launcher/namespace.h"

namespace sandbox::unshare {

// Hooks run in the daemon. An error is a displayable text.
using BeforeCloneHook = std::function<std::expected<void, std::string>()>;
using BeforeUnfreezeHook = std::function<std::expected<void, std::string>(pid_t)>;
// The pid is absent when the child never started.
using AfterExitHook = std::function<std::expected<void, std::string>(std::optional<pid_t>)>;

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

// Programs that install the id maps instead of the daemon writing the /proc map files.
struct IdMapCommands {
  std::string uid_program;
  std::string gid_program;
};

// What one child descriptor refers to.
struct PipeToChild {};    // read end of a new pipe; the daemon keeps the write end
struct PipeFromChild {};  // write end of a new pipe; the daemon keeps the read end
struct Inherited {};      // the daemon's own descriptor with the same number
struct NullForReading {};
struct NullForWriting {};
struct OwnedDescriptor {  // a descriptor the Command owns and closes when released
  UniqueFd fd;
};
using ChildFd = std::variant<PipeToChild, PipeFromChild, Inherited, NullForReading, NullForWriting,
                             OwnedDescriptor>;

struct PivotRoot {
  std::string new_root;
  std::string put_old;
  bool unmount_old_root = false;
};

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
  // Replaces argv[0]; `program` is unchanged.
  Command& set_arg0(std::string_view arg0);

  // Inserts or replaces the variable; the name stops being a pid variable.
  Command& set_env(std::string_view name, std::string_view value);
  // The child writes its own pid (as seen in its pid namespace) as the variable's value.
  Command& set_env_to_child_pid(std::string_view name);

  Command& set_work_dir(std::string_view dir);

  // Replaces the setting of `target`; a replaced OwnedDescriptor is closed at once.
  Command& set_child_fd(int target, ChildFd setting);
  // Closes [from, to) in the child before exec, except the descriptors set with set_child_fd.
  // The child already closes the range when it starts, before it waits to be released, so its
  // hooks cannot use a descriptor in it other than those of set_child_fd and join_namespace.
  Command& add_close_range(int from, int to);
  // Appends [lower_bound, soft limit on open descriptors). Fails with
  // "Can't get rlimit: errno {errno}" when the limit cannot be read; nothing is added then.
  std::expected<void, std::string> close_descriptors_from(int lower_bound);

  // Adds each kind's clone flag. Before adding UserNs it makes sure the host allows user
  // namespaces; a failure there is only logged.
  Command& add_namespaces(std::initializer_list<Namespace> kinds);
  Command& add_namespaces(std::span<const Namespace> kinds);
  // Also requests a new user namespace.
  Command& set_id_mappings(std::vector<UidMap> uid_map, std::vector<GidMap> gid_map);
  Command& set_id_map_commands(std::string_view uid_program, std::string_view gid_program);
  // The child enters this namespace with setns as soon as it is released.
  Command& join_namespace(Namespace kind, UniqueFd namespace_file);

  Command& set_uid(std::uint32_t uid);
  Command& set_gid(std::uint32_t gid);
  // An empty list clears the supplementary groups.
  Command& set_groups(std::vector<std::uint32_t> groups);

  // Both paths absolute and `new_root` a prefix of `put_old`; refused with the rule's text
  // (linux.h), or when a path holds a NUL byte, leaving the field as it was.
  std::expected<void, std::string> set_pivot_root(std::string_view new_root,
                                                  std::string_view put_old, bool unmount_old_root);

  Command& set_death_signal(std::optional<int> signal);
  Command& set_restore_sigmask(bool restore);
  Command& set_make_group_leader(bool leader);
  Command& set_retained_caps(std::optional<std::uint64_t> caps);

  // Daemon-side hooks run in order of addition; child-side hooks replace the previous one.
  Command& add_before_clone(BeforeCloneHook hook);
  Command& add_before_unfreeze(BeforeUnfreezeHook hook);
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
  const std::set<std::string>& pid_env_names() const { return pid_env_names_; }
  const std::optional<std::string>& work_dir() const { return work_dir_; }
  std::optional<std::uint32_t> uid() const { return uid_; }
  std::optional<std::uint32_t> gid() const { return gid_; }
  const std::optional<std::vector<std::uint32_t>>& groups() const { return groups_; }
  const std::optional<IdMappings>& id_mappings() const { return id_mappings_; }
  const std::optional<IdMapCommands>& id_map_commands() const { return id_map_commands_; }
  std::uint32_t clone_flags() const { return clone_flags_; }
  const std::map<Namespace, UniqueFd>& join_namespaces() const { return join_namespaces_; }
  std::optional<int> death_signal() const { return death_signal_; }
  bool restore_sigmask() const { return restore_sigmask_; }
  bool make_group_leader() const { return make_group_leader_; }
  const std::optional<std::array<std::uint32_t, 2>>& retained_caps() const {
    return retained_caps_;
  }
  const std::map<int, ChildFd>& child_fds() const { return child_fds_; }
  const std::vector<CloseRange>& close_ranges() const { return close_ranges_; }
  const std::optional<PivotRoot>& pivot_root() const { return pivot_root_; }

  const std::vector<BeforeCloneHook>& before_clone() const { return before_clone_; }
  const ChildHook& before_pivot_root() const { return before_pivot_root_; }
  const std::vector<BeforeUnfreezeHook>& before_unfreeze() const { return before_unfreeze_; }
  const ChildHook& before_exec() const { return before_exec_; }
  const std::vector<AfterExitHook>& after_exit() const { return after_exit_; }

 private:
  // False (and the refusal remembered) when `text` holds a NUL byte.
  bool accept(std::string_view text, std::string_view what);
  void request_user_namespace();

  std::string program_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> environment_;
  std::set<std::string> pid_env_names_;
  std::optional<std::string> work_dir_;
  std::optional<std::uint32_t> uid_;
  std::optional<std::uint32_t> gid_;
  std::optional<std::vector<std::uint32_t>> groups_;
  std::optional<IdMappings> id_mappings_;
  std::optional<IdMapCommands> id_map_commands_;
  std::uint32_t clone_flags_ = 0;
  std::map<Namespace, UniqueFd> join_namespaces_;
  std::optional<int> death_signal_ = 9;  // SIGKILL
  bool restore_sigmask_ = true;
  bool make_group_leader_ = false;
  std::optional<std::array<std::uint32_t, 2>> retained_caps_;
  std::map<int, ChildFd> child_fds_;
  std::vector<CloseRange> close_ranges_;
  std::optional<PivotRoot> pivot_root_;
  std::vector<BeforeCloneHook> before_clone_;
  ChildHook before_pivot_root_;
  std::vector<BeforeUnfreezeHook> before_unfreeze_;
  ChildHook before_exec_;
  std::vector<AfterExitHook> after_exit_;
  std::optional<std::string> invalid_reason_;
};

// "UidMap { inside_uid: 0, outside_uid: 0, count: 1000 }" and likewise for GidMap.
std::string to_string(const UidMap& map);
std::string to_string(const GidMap& map);

}  // namespace sandbox::unshare

template <>
struct fmt::formatter<sandbox::unshare::Command> : fmt::formatter<std::string_view> {
  auto format(const sandbox::unshare::Command& command, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(command.to_string(), ctx);
  }
};
