#include "launcher/plan.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "launcher/init/sandbox_init.h"
#include "launcher/linux.h"
#include "launcher/namespace.h"

namespace qo::launcher::detail {
namespace {

using Kind = LaunchError::Kind;

// Whether a launch may share the daemon's memory with its child (see share_memory_if_safe). Not
// under the sanitizers, whose per-thread state the child would share too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SHARES_MEMORY_WITH_CHILD = false;
#else
constexpr bool SHARES_MEMORY_WITH_CHILD = true;
#endif

// Namespaces that clone makes for a child that enters its user namespace late: the pid namespace,
// so that the child is its init, and a first mount namespace in which it mounts with the daemon's
// privileges. The child unshares the rest after its root switch.
constexpr std::uint32_t MADE_AT_CLONE =
    clone_flag(Namespace::PidNs) | clone_flag(Namespace::MountNs);

std::expected<void, LaunchError> check_descriptor_settings(const Command& command) {
  for (const auto& [target, setting] : command.child_fds()) {
    if (target < 0) {
      return std::unexpected(
          LaunchError(Kind::InvalidCommand, fmt::format("descriptor {} is not valid", target)));
    }
    if (target == 0 && std::holds_alternative<PipeFromChild>(setting)) {
      return std::unexpected(
          LaunchError(Kind::InvalidCommand, "descriptor 0 can only be a pipe to the child"));
    }
    if ((target == 1 || target == 2) && std::holds_alternative<PipeToChild>(setting)) {
      return std::unexpected(
          LaunchError(Kind::InvalidCommand,
                      fmt::format("descriptor {} can only be a pipe from the child", target)));
    }
    if (target > 2 && !std::holds_alternative<Inherited>(setting) &&
        !std::holds_alternative<PassedDescriptor>(setting)) {
      return std::unexpected(LaunchError(
          Kind::InvalidCommand, fmt::format("descriptor {} can only be inherited", target)));
    }
  }
  return {};
}

std::expected<void, LaunchError> check_command(const Command& command) {
  if (const auto& reason = command.invalid_reason()) {
    return std::unexpected(LaunchError(Kind::InvalidCommand, *reason));
  }
  return check_descriptor_settings(command);
}

std::expected<void, LaunchError> open_handshake_pipes(PreparedLaunch& launch) {
  auto wakeup = make_pipe();
  if (!wakeup) return errno_error(Kind::PipeCreationFailed, wakeup.error().os_errno);
  launch.wakeup = std::move(*wakeup);
  auto report = make_pipe();
  if (!report) return errno_error(Kind::PipeCreationFailed, report.error().os_errno);
  launch.report = std::move(*report);
  return {};
}

// argv and envp as the null-terminated arrays execve takes, pointing into the command's strings
// and into `launch.environment`.
void build_argv_and_environment(const Command& command, PreparedLaunch& launch) {
  launch.argv.reserve(command.args().size() + 1);
  for (const auto& arg : command.args()) launch.argv.push_back(const_cast<char*>(arg.c_str()));
  launch.argv.push_back(nullptr);

  for (const auto& [name, value] : command.environment()) {
    std::string entry;
    entry.reserve(name.size() + value.size() + 1);
    entry.append(name).append("=").append(value);
    launch.environment.push_back(std::move(entry));
  }
  launch.envp.reserve(launch.environment.size() + 1);
  for (auto& entry : launch.environment) launch.envp.push_back(entry.data());
  launch.envp.push_back(nullptr);
}

std::expected<DescriptorPlan, LaunchError> plan_descriptors(const Command& command) {
  DescriptorPlan prepared;
  const auto& settings = command.child_fds();
  for (const auto& [target, setting] : settings) {
    int source = -1;
    if (std::holds_alternative<PipeToChild>(setting)) {
      auto pipe = make_pipe();
      if (!pipe) return errno_error(Kind::PipeCreationFailed, pipe.error().os_errno);
      source = pipe->read.get();
      prepared.close_after_launch.push_back(std::move(pipe->read));
      prepared.kept.emplace(target, PipeWriter(std::move(pipe->write)));
    } else if (std::holds_alternative<PipeFromChild>(setting)) {
      auto pipe = make_pipe();
      if (!pipe) return errno_error(Kind::PipeCreationFailed, pipe.error().os_errno);
      source = pipe->write.get();
      prepared.close_after_launch.push_back(std::move(pipe->write));
      prepared.kept.emplace(target, PipeReader(std::move(pipe->read)));
    } else if (const auto* passed = std::get_if<PassedDescriptor>(&setting)) {
      source = passed->fd;
    } else {
      source = target;  // inherited
    }
    // A source numbered like another target would be overwritten by that target's dup2.
    while (source != target && settings.contains(source)) {
      base::UniqueFd copy(::fcntl(source, F_DUPFD_CLOEXEC, 3));
      if (!copy) return errno_error(Kind::PipeCreationFailed, errno);
      source = copy.get();
      prepared.close_after_launch.push_back(std::move(copy));
    }
    prepared.redirections.push_back(Redirection{target, source});
    prepared.sorted_targets.push_back(target);
  }
  std::sort(prepared.sorted_targets.begin(), prepared.sorted_targets.end());
  return prepared;
}

std::expected<void, LaunchError> create_child_stack(const SpawnOptions& options,
                                                    PreparedLaunch& launch) {
  auto stack = ChildStack::create(options.stack_size);
  if (!stack) return errno_error(Kind::UnspecifiedSystemError, 0);
  launch.stack.emplace(std::move(*stack));
  if (options.stack_report_fd >= 0) {
    std::fill_n(launch.stack->low(), launch.stack->size(), STACK_FILL_BYTE);
  }
  return {};
}

// The descriptors the child spares when it closes the command's ranges as soon as it starts, in
// ascending order; the init's descriptors are added once they exist.
void collect_kept_open(const Command& command, const SpawnOptions& options,
                       PreparedLaunch& launch) {
  std::vector<int>& kept_open = launch.kept_open;
  kept_open = {launch.wakeup.read.get(), launch.report.write.get()};
  for (const Redirection& redirection : launch.fds.redirections) {
    kept_open.insert(kept_open.end(), {redirection.source, redirection.target});
  }
  for (const base::UniqueFd& passed : command.passed_descriptors())
    kept_open.push_back(passed.get());
  if (command.new_root_mount()) kept_open.push_back(command.new_root_mount().get());
  if (command.network_namespace()) kept_open.push_back(command.network_namespace().get());
  if (options.stack_report_fd >= 0) kept_open.push_back(options.stack_report_fd);
  std::sort(kept_open.begin(), kept_open.end());
  kept_open.erase(std::unique(kept_open.begin(), kept_open.end()), kept_open.end());
}

void keep_open(PreparedLaunch& launch, int fd) {
  launch.kept_open.insert(std::upper_bound(launch.kept_open.begin(), launch.kept_open.end(), fd),
                          fd);
}

void plan_identity(const Command& command, PreparedLaunch& launch) {
  ChildPlan& plan = launch.plan;
  launch.groups = command.groups().value_or(std::vector<std::uint32_t>{});
  plan.has_uid = command.uid().has_value();
  plan.uid = command.uid().value_or(0);
  plan.has_gid = command.gid().has_value();
  plan.gid = command.gid().value_or(0);
  plan.has_groups = command.groups().has_value();
  plan.groups = launch.groups;
}

// Which namespaces clone makes and which the child enters itself, and whether it becomes the init
// of a new pid namespace.
void plan_namespaces(const Command& command, PreparedLaunch& launch) {
  ChildPlan& plan = launch.plan;
  std::uint32_t flags = command.clone_flags();
  if (command.network_namespace()) {
    // Joined, not made.
    flags &= ~clone_flag(Namespace::NetNs);
    plan.network_namespace = command.network_namespace().get();
  }
  plan.make_mounts_private = (flags & clone_flag(Namespace::MountNs)) != 0;
  launch.user_ns_late = (flags & clone_flag(Namespace::UserNs)) != 0;
  launch.flags_at_clone = launch.user_ns_late ? flags & MADE_AT_CLONE : flags;
  if (launch.user_ns_late) {
    // The cgroup namespace last, once released: its root is then the groups the daemon put the
    // child in (at clone or before the release), whatever the order they were made in.
    plan.enter_after_root_switch =
        static_cast<int>(flags & ~(clone_flag(Namespace::PidNs) | clone_flag(Namespace::CgroupNs)));
    plan.enter_after_release = static_cast<int>(flags & clone_flag(Namespace::CgroupNs));
  }
  plan.run_init = (flags & clone_flag(Namespace::PidNs)) != 0;
  // Without a UTS namespace of its own the child would rename the host.
  if (command.hostname() && (flags & clone_flag(Namespace::UtsNs)) != 0) {
    plan.hostname = command.hostname()->c_str();
    plan.hostname_length = command.hostname()->size();
  }
}

// For the init of a new pid namespace: the sealed init program when it can be loaded (and is not
// declined by the options), else the child stays the init itself and starts the program on a
// stack of its own. Either way the init reports how the program ended on a pipe of its own.
std::expected<void, LaunchError> choose_init(const SpawnOptions& options, PreparedLaunch& launch) {
  ChildPlan& plan = launch.plan;
  if (!plan.run_init) return {};
  if (!options.init_in_child) plan.init_program = sandbox_init_program();
  if (plan.init_program < 0) {
    // Only the child's copy of it is ever used; untouched, it costs nothing to copy.
    auto made = ChildStack::create(options.stack_size);
    if (!made) return errno_error(Kind::UnspecifiedSystemError, 0);
    launch.program_stack.emplace(std::move(*made));
    plan.program_stack_top = launch.program_stack->top();
  }
  auto made = make_pipe();
  if (!made) return errno_error(Kind::PipeCreationFailed, made.error().os_errno);
  launch.program_end.emplace(std::move(*made));
  plan.program_end_write = launch.program_end->write.get();
  keep_open(launch, plan.program_end_write);
  if (plan.init_program >= 0) {
    static char init_name[] = "qo-sandbox-init";
    // The fourth place stays "-" (no release to wait for) unless the child fills it in.
    static char no_descriptor[] = "-";
    launch.init_argv = {init_name, nullptr, nullptr, no_descriptor,
                        const_cast<char*>(plan.program)};
    // argv ends with its null
    launch.init_argv.insert(launch.init_argv.end(), launch.argv.begin(), launch.argv.end());
    plan.init_argv = launch.init_argv.data();
    keep_open(launch, plan.init_program);
  }
  return {};
}

// A child that ends in an execve can share the daemon's memory until then, as the C library's
// spawn does: copying the daemon's address space is the costliest part of a launch, and while
// it is copied no other thread of the daemon can fault in a page or map memory. The child only
// reads the plan and writes to its own stack (after_clone.cpp says why that is safe). (Its failed
// system calls do write errno, which it shares with this thread; both only read errno right after
// a failure of their own, so a clash takes two failures at once and then costs a wrong number in
// a report.) A child that stays the init never executes, so it gets a copy.
//
// What may only apply to a process with memory of its own (the with_own_memory hooks: a memory
// group's limit, an OOM score) waits for the init's execve, which the init announces on the report
// pipe before it waits for a second release. Without an init the program would run before such a
// hook could, so then the child gets a copy.
void share_memory_if_safe(const Command& command, PreparedLaunch& launch) {
  ChildPlan& plan = launch.plan;
  const bool init_program = plan.run_init && plan.init_program >= 0;
  const bool own_memory_hooks = !command.with_own_memory().empty();
  if (!SHARES_MEMORY_WITH_CHILD || (plan.run_init && !init_program) ||
      (own_memory_hooks && !init_program)) {
    return;
  }
  launch.flags_at_clone |= CLONE_VM;
  if (own_memory_hooks) {
    launch.own_memory_at_init_exec = true;
    plan.init_awaits_release = true;
  }
}

void plan_root_switch(const Command& command, PreparedLaunch& launch) {
  ChildPlan& plan = launch.plan;
  plan.new_root_mount = command.new_root_mount() ? command.new_root_mount().get() : -1;
  plan.new_root_from_hook = command.new_root_from_hook();
  if (const auto& root = command.pivot_root()) {
    launch.unmount_path = unmount_path_inside(root->new_root, root->put_old);
    plan.has_root_switch = true;
    plan.new_root = root->new_root.c_str();
    plan.put_old = root->put_old.c_str();
    plan.unmount_path = launch.unmount_path.c_str();
    plan.unmount_old_root = root->unmount_old_root;
  }
}

std::expected<void, LaunchError> plan_syscall_filter(const Command& command,
                                                     PreparedLaunch& launch) {
  const auto& program = command.syscall_filter();
  if (!program) return {};
  if (program->empty() || program->size() > BPF_MAXINSNS) {
    return std::unexpected(
        LaunchError(Kind::InvalidCommand,
                    fmt::format("a system-call filter of {} instructions", program->size())));
  }
  launch.filter.len = static_cast<unsigned short>(program->size());
  launch.filter.filter = const_cast<sock_filter*>(program->data());
  launch.plan.syscall_filter = &launch.filter;
  launch.plan.syscall_notification_socket = command.syscall_notification_socket();
  return {};
}

}  // namespace

base::IoResult<ChildStack> ChildStack::create(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t usable = (size + page - 1) / page * page;
  void* base = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return base::last_os_error();
  ChildStack stack(static_cast<unsigned char*>(base), usable + page, page);
  if (::mprotect(base, page, PROT_NONE) != 0) return base::last_os_error();
  return stack;
}

ChildStack::ChildStack(ChildStack&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), length_(other.length_), guard_(other.guard_) {}

ChildStack::~ChildStack() {
  if (base_ != nullptr) ::munmap(base_, length_);
}

void* ChildStack::top() const {
  auto end = reinterpret_cast<std::uintptr_t>(base_ + length_);
  return reinterpret_cast<void*>(end & ~std::uintptr_t{15});
}

std::unexpected<LaunchError> errno_error(LaunchError::Kind kind, int code) {
  return std::unexpected(LaunchError(kind, code));
}

std::expected<void, LaunchError> prepare_launch(const Command& command, const SpawnOptions& options,
                                                PreparedLaunch& launch) {
  if (auto checked = check_command(command); !checked) return checked;
  if (auto opened = open_handshake_pipes(launch); !opened) return opened;
  build_argv_and_environment(command, launch);
  auto fds = plan_descriptors(command);
  if (!fds) return std::unexpected(fds.error());
  launch.fds = std::move(*fds);
  if (auto created = create_child_stack(options, launch); !created) return created;
  collect_kept_open(command, options, launch);

  ChildPlan& plan = launch.plan;
  plan.program = command.program().c_str();
  plan.argv = launch.argv.data();
  plan.envp = launch.envp.data();
  plan.work_dir = command.work_dir() ? command.work_dir()->c_str() : nullptr;
  plan_identity(command, launch);
  plan_namespaces(command, launch);
  if (auto chosen = choose_init(options, launch); !chosen) return chosen;
  share_memory_if_safe(command, launch);
  plan_root_switch(command, launch);
  plan.redirections = launch.fds.redirections;
  plan.sorted_targets = launch.fds.sorted_targets;
  plan.close_ranges = command.close_ranges();
  plan.kept_open = launch.kept_open;
  if (auto filtered = plan_syscall_filter(command, launch); !filtered) return filtered;
  plan.own_session_keyring = command.own_session_keyring();
  plan.dropped_capabilities = command.dropped_capabilities();
  plan.before_pivot_root = &command.before_pivot_root();
  plan.before_exec = &command.before_exec();
  plan.wakeup_read = launch.wakeup.read.get();
  plan.wakeup_write = launch.wakeup.write.get();
  plan.report_write = launch.report.write.get();
  if (options.stack_report_fd >= 0) {
    plan.stack_low = launch.stack->low();
    plan.stack_size = launch.stack->size();
    plan.stack_report_fd = options.stack_report_fd;
  }
  return {};
}

}  // namespace qo::launcher::detail
