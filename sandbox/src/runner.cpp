/*
 * Starts a program in namespaces of its own, waits for it, and turns its end into an outcome with
 * resource figures. init sets up what runs share; run builds a command, spawns it and returns a
 * handle, which wait and kill then work on. A run that could not start gets a handle with its
 * outcome already decided. RunningChild guards the child with two locks: wait_mutex_ admits one
 * waiter at a time, while signal_mutex_ lets signals out during a wait but not while the pidfd is
 * being closed. After-exit hooks of a started run are called in wait, not when the child ends.
 */
#include "sandbox/runner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "launcher/run.h"
#include "sandbox/cgroup_host.h"
#include "sandbox/fsutil.h"
#include "sandbox/net.h"
#include "sandbox/syscall_filter.h"

namespace sandbox {

namespace {

constexpr std::string_view kTarget = "sandbox::runner";
constexpr auto kTermGrace = std::chrono::seconds(2);
// Ids 0 to 999 are mapped in one block, so 1000 is the first id that needs an entry of its own.
constexpr std::uint32_t kSharedIdRange = 1000;
// nobody and nogroup.
constexpr std::uint32_t kNobody = 65534;

using WaitResult = std::variant<unshare::ChildStatus, RunError>;

// A figure that was not recorded prints as None, a recorded 5 as Some(5); the doubled braces come
// out as single ones.
std::string stats_text(const RunStats& stats) {
  auto field = [](const std::optional<std::uint64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
  };
  return fmt::format(
      "RunStats {{ max_memory_usage_bytes: {}, total_cpu_time_sec: {}, "
      "total_cpu_throttled_time_nano: {} }}",
      field(stats.max_memory_usage_bytes), field(stats.total_cpu_time_sec),
      field(stats.total_cpu_throttled_time_nano));
}

std::string error_text(const RunError& error) {
  switch (error.kind) {
    case RunErrorKind::ExecutionError:
      return fmt::format("ExecutionError(\"{}\")", error.message);
    case RunErrorKind::Timeout:
      return "Timeout";
    case RunErrorKind::InternalError:
      return "InternalError";
  }
  // Reached only by a value outside the listed kinds, which the enum type does not rule out.
  return "InternalError";
}

// An error outcome with no figures, for runs that end before anything could be measured.
RunOutcome failed(RunErrorKind kind, std::string message = {}) {
  return RunOutcome{RunOutcome::Error{RunError{kind, std::move(message)}, {}}};
}

// The handle has no child: wait returns the stored outcome at once, and kill finds nothing to do.
SandboxHandle decided_handle(RunOutcome outcome) {
  SandboxHandle handle;
  handle.decided = std::move(outcome);
  return handle;
}

// A hook that fails is logged and the rest still run, so one failure does not keep the others from
// cleaning up. `pid` is empty when no child was spawned.
void run_after_exit_hooks(std::vector<unshare::AfterExitHook>& hooks, std::optional<pid_t> pid) {
  for (auto& hook : hooks) {
    if (auto done = hook(pid); !done)
      qo::log::error(kTarget, "Error in after_exit callback: {}", done.error().text());
  }
}

// The cause of a failed wait goes to the log only; the caller gets a fixed message.
WaitResult wait_for_child(RunningChild& child) {
  auto status = child.wait_logging_output();
  if (!status) {
    qo::log::error(kTarget, "Error waiting for child to finish: {}", status.error().text());
    return RunError{RunErrorKind::ExecutionError, "Error waiting for child to finish"};
  }
  return *status;
}

// touched() tells a figure that was never recorded from a recorded zero, so the former stays
// empty. A run without a cgroup has no cell and gets empty figures.
RunStats read_stats(const std::shared_ptr<RunStatsCell>& cell) {
  RunStats stats;
  if (!cell) return stats;
  RunStatsCell::Values values = cell->snapshot();
  if (values.max_memory_usage.touched())
    stats.max_memory_usage_bytes = values.max_memory_usage.value();
  if (values.cpu_stats.touched()) {
    stats.total_cpu_time_sec = values.cpu_stats.value().nr_periods;
    stats.total_cpu_throttled_time_nano = values.cpu_stats.value().throttled_time;
  }
  if (values.oom_killed.touched() && values.oom_killed.value()) stats.oom_killed = true;
  return stats;
}

// `kill_group` is empty for a run without a cgroup; then only the child itself is signalled.
void kill_run(RunningChild& child, const GroupKill& kill_group) {
  kill_pid(child);
  if (kill_group) kill_group();
}

// Waits under the time limit: SIGTERM when it passes, SIGKILL two seconds later.
WaitResult wait_with_limit(RunningChild& child, std::chrono::milliseconds limit,
                           const GroupKill& kill_group) {
  // With a limit of 5000 ms, SIGTERM goes out at 5 s and SIGKILL at 7 s if the child is still
  // there. A child that ends before the limit reports its own status.
  if (child.ended_within(limit)) return wait_for_child(child);
  qo::log::info(kTarget, "Sending SIGTERM on timeout to pid {}", child.pid());
  // The grace period is skipped when SIGTERM could not be sent, since there is then nothing to
  // wait for.
  if (!child.signal(SIGTERM) || !child.ended_within(kTermGrace)) kill_run(child, kill_group);
  (void)wait_for_child(child);
  // The child's own status is dropped: a program that exits with 0 after SIGTERM still counts as
  // timed out.
  return RunError{RunErrorKind::Timeout, {}};
}

// Maps ids to the same numbers outside. For uid 1500 the map holds 0 to 999, 1500 and 65534. A uid
// of 500 adds nothing, being in the block already, and 65534 is left out of the test's branch
// because it is added for everyone below; the kernel refuses a map whose ranges overlap.
void configure_user(unshare::Command& command, const UserOptions& user) {
  std::vector<unshare::UidMap> uid_map{{0, 0, kSharedIdRange}};
  std::vector<unshare::GidMap> gid_map{{0, 0, kSharedIdRange}};
  if (user.uid) {
    command.set_uid(*user.uid);
    if (*user.uid >= kSharedIdRange && *user.uid != kNobody)
      uid_map.push_back({*user.uid, *user.uid, 1});
  }
  if (user.gid) {
    command.set_gid(*user.gid);
    if (*user.gid >= kSharedIdRange && *user.gid != kNobody)
      gid_map.push_back({*user.gid, *user.gid, 1});
    // The group list is set only along with a gid, and holds just that gid.
    command.set_groups({*user.gid});
  }
  // Programs that drop their privileges (apt's download step) switch to nobody and nogroup.
  uid_map.push_back({kNobody, kNobody, 1});
  gid_map.push_back({kNobody, kNobody, 1});
  command.set_id_mappings(std::move(uid_map), std::move(gid_map));
}

}  // namespace

// Follows the shells' convention: a child ended by SIGKILL (9) gives 137.
std::int32_t exit_code_of(const unshare::ChildStatus& status) {
  if (status.kind == unshare::ChildStatus::Kind::Signaled) return 128 + status.signal;
  return status.code;
}

std::string RunOutcome::to_string() const {
  if (const auto* completed = std::get_if<Completed>(&value))
    return fmt::format("Completed({}, {})", completed->exit_code, stats_text(completed->stats));
  const auto& error = std::get<Error>(value);
  return fmt::format("Error({}, {})", error_text(error.error), stats_text(error.stats));
}

// pid_ is read before the next initialiser moves `child` away. Members initialise in declaration
// order, so pid_ has to stay declared ahead of child_.
RunningChild::RunningChild(unshare::ChildHandle child, unshare::UniqueFd pidfd)
    : pid_(child.pid()), child_(std::move(child)), pidfd_(std::move(pidfd)) {}

// Blocks until the child ends. If the wait fails, reaped_ stays false and the pidfd stays open, so
// the child can still be signalled.
std::expected<unshare::ChildStatus, IoError> RunningChild::wait_logging_output() {
  std::lock_guard wait_lock(wait_mutex_);
  std::expected<unshare::ChildStatus, IoError> status;
  {
    // Shared, because signal takes the same lock shared: an exclusive lock here would hold back a
    // kill until the child had ended by itself.
    std::shared_lock signal_lock(signal_mutex_);
    status = child_.wait_logging_output(pidfd_.get());
  }
  if (status) {
    // Exclusive, so that signals under way finish first and later ones see reaped_ set before they
    // would use the closed pidfd. A signal sent between the two locks meets a pidfd whose process
    // is gone and fails, rather than reaching another process.
    std::unique_lock signal_lock(signal_mutex_);
    reaped_ = true;
    pidfd_.reset();
  }
  return status;
}

bool RunningChild::ended_within(std::chrono::milliseconds limit) {
  // Taken before the locks, so time spent waiting for another waiter counts towards the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard wait_lock(wait_mutex_);
  std::shared_lock signal_lock(signal_mutex_);
  // The pidfd is closed once the child is reaped, so this must come before its use below.
  if (reaped_) return true;
  // The waiting thread also logs the child's output meanwhile.
  return child_.log_output_until(pidfd_.get(), deadline);
}

// The shared lock keeps the pidfd open for the length of the call and lets several threads signal
// at once.
std::expected<void, IoError> RunningChild::signal(int signal_number) {
  std::shared_lock lock(signal_mutex_);
  // A child already reaped counts as success, since nothing is left to signal.
  if (reaped_) return {};
  if (syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_number, nullptr, 0) != 0)
    return std::unexpected(IoError::last());
  return {};
}

// Prefers the program's status and falls back to the child's own. It blocks while another thread
// waits for the child; SandboxRunner::wait calls it after its own wait has returned.
std::optional<unshare::ChildStatus> RunningChild::program_end() {
  std::lock_guard wait_lock(wait_mutex_);
  if (child_.program_status()) return child_.program_status();
  return child_.status();
}

void kill_pid(RunningChild& child) {
  qo::log::info(kTarget, "Killing pid {}", child.pid());
  if (auto sent = child.signal(SIGKILL); !sent)
    qo::log::error(kTarget, "Error killing pid {}. {}", child.pid(), sent.error().text());
}

// Stops at the first step that fails and passes its text on behind a common prefix.
std::expected<SandboxRunner, std::string> SandboxRunner::init(const dns::ForwarderSettings& dns,
                                                              std::size_t network_slots) {
  // Before anything else is started: on the unified hierarchy this moves the daemon into its leaf.
  if (auto cgroups = init_host_cgroups(); !cgroups)
    return std::unexpected(fmt::format("SandboxRunner init failed. {}", cgroups.error().text()));
  auto filter = build_default_syscall_filter();
  if (!filter)
    return std::unexpected(fmt::format("SandboxRunner init failed. {}", filter.error().text()));
  auto network = net::setup_host_network(dns, network_slots);
  if (!network)
    return std::unexpected(fmt::format("SandboxRunner init failed. {}", network.error().text()));
  return SandboxRunner(std::move(*network), std::move(*filter));
}

// Failures while the command is being built are kept in creation_error and answered at one place
// before the spawn. The first one is kept; later ones do not replace it.
SandboxHandle SandboxRunner::run(const CommandOptions& options,
                                 const std::optional<FilesystemOptions>& fs,
                                 const std::optional<UserOptions>& user,
                                 const std::optional<NetworkOptions>& network,
                                 const std::optional<CgroupOptions>& cgroup,
                                 std::optional<std::chrono::milliseconds> time_limit,
                                 RunStreams streams) const {
  std::shared_ptr<RunStatsCell> stats = cgroup ? cgroup->stats : nullptr;

  unshare::Command command(options.executable);
  command.set_child_fd(1, unshare::PipeFromChild{});
  command.set_child_fd(2, unshare::PipeFromChild{});
  if (streams.input) command.set_child_fd(0, unshare::PipeToChild{});
  command.add_namespaces({unshare::Namespace::CgroupNs, unshare::Namespace::IpcNs,
                          unshare::Namespace::MountNs, unshare::Namespace::NetNs,
                          unshare::Namespace::PidNs, unshare::Namespace::UtsNs,
                          unshare::Namespace::UserNs});
  command.add_args(options.args);
  // Programs look up their helpers (gcc its linker, shells their commands) on PATH: a caller who
  // names none gets the usual one.
  if (!options.environment.contains("PATH")) command.set_env("PATH", fsutil::DEFAULT_PATH);
  for (const auto& [name, value] : options.environment) command.set_env(name, value);
  // Untrusted code: no system calls of the kernel's riskier surface and no set-id bits, no file
  // capabilities on what it writes (the sandbox's root is the host's root for host directories),
  // no keys of the daemon or of other sandboxes.
  command.set_syscall_filter(filter_);
  command.drop_bounding_capabilities({CAP_SETFCAP});
  command.set_own_session_keyring();

  std::optional<std::string> creation_error;
  // Without file-system options the sandbox still gets the resolver file and a read-only root.
  const std::optional<std::uint64_t> memory_limit = cgroup ? cgroup->memory_limit : std::nullopt;
  // The memory limit also sizes /tmp and /dev/shm, each separately: with a limit of 256 MiB,
  // either may grow to 256 MiB by its own size option.
  if (auto applied = fs.value_or(FilesystemOptions{}).apply_to(command, memory_limit); !applied)
    creation_error = applied.error();
  if (user) configure_user(command, *user);
  // The run holds its network slot from before the clone until its child has been reaped; a
  // launch that fails gives it back with the command.
  auto slot = std::make_shared<std::unique_ptr<net::Slot>>();
  // Network options alone are not enough: without links_ the run takes the other branch and gets
  // loopback only.
  if (network && links_) {
    // The hooks and this function share `slot`, a holder that is still empty here and is filled
    // just before the clone.
    command.add_before_clone([links = links_, slot]() -> IoResult<> {
      auto acquired = links->acquire();
      if (!acquired) return std::unexpected(acquired.error());
      *slot = std::move(*acquired);
      return {};
    });
    // The slot is looked up when the hook runs, not when it is added; it relies on the hook above
    // having filled the holder.
    command.add_before_unfreeze(
        [links = links_, slot](pid_t pid) { return links->connect(**slot, pid); });
    command.add_before_unfreeze([](pid_t) { return net::check_ip_forwarding(); });
  } else {
    // While the child sets itself up.
    command.add_at_clone([](pid_t pid) { return net::bring_up_loopback(pid); });
  }
  GroupKill kill_group;
  // Skipped after an earlier error, so that no cgroup is attached for a run that will not start.
  if (cgroup && !creation_error) {
    if (auto attached = attach_cgroup(*cgroup, command); !attached)
      creation_error = attached.error().text();
    else
      kill_group = std::move(*attached);
  }
  // Descriptors 0 to 2 are the child's standard streams.
  if (auto closed = command.close_descriptors_from(3); !closed && !creation_error)
    creation_error = closed.error();
  if (!creation_error && command.invalid_reason()) creation_error = *command.invalid_reason();

  // The reason is only logged; the caller sees a bare InternalError.
  if (creation_error) {
    qo::log::error(kTarget, "Error creating command: {}", *creation_error);
    return decided_handle(failed(RunErrorKind::InternalError));
  }

  qo::log::debug(kTarget, "Command {}", command.to_string());
  auto spawned = unshare::spawn(command);
  if (!spawned) {
    qo::log::error(kTarget, "Error spawning child: {}", spawned.error().text());
    // Taking the hooks consumes the command, so it must not be used afterwards.
    auto hooks = std::move(command).take_after_exit_hooks();
    run_after_exit_hooks(hooks, std::nullopt);
    return decided_handle(failed(RunErrorKind::ExecutionError, "Error spawning child"));
  }

  pid_t pid = spawned->pid();
  qo::log::debug(kTarget, "Child pid {}", pid);
  // Every later signal goes through the pidfd, so that none can reach a process that took the pid
  // after the child was reaped. Until the child is reaped here, its pid cannot be reused.
  unshare::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    qo::log::error(kTarget, "Error spawning child: no pidfd for pid {}: {}", pid,
                   IoError::last().text());
    ::kill(pid, SIGKILL);
    (void)spawned->wait();
    // The child has been killed and waited for by now, so the hooks run after its end, as they do
    // in wait.
    auto hooks = std::move(command).take_after_exit_hooks();
    run_after_exit_hooks(hooks, pid);
    return decided_handle(failed(RunErrorKind::ExecutionError, "Error spawning child"));
  }
  // Both streams have to be handed over before the child is moved into the RunningChild below.
  if (streams.input) spawned->set_input(std::move(*streams.input));
  if (streams.output) spawned->set_output_sink(std::move(streams.output));
  SandboxHandle handle;
  handle.child = std::make_shared<RunningChild>(std::move(*spawned), std::move(pidfd));
  handle.time_limit = time_limit;
  handle.after_exit = std::move(command).take_after_exit_hooks();
  handle.stats = std::move(stats);
  handle.kill_group = std::move(kill_group);
  handle.pid = pid;
  // From here the handle owns the slot, and wait releases it; for a run without a network link it
  // is null.
  handle.network_slot = std::move(*slot);
  return handle;
}

RunOutcome SandboxRunner::wait(SandboxHandle& handle) const {
  if (handle.decided) return *handle.decided;
  if (!handle.child || !handle.pid) {
    qo::log::error(kTarget, "A run without a child cannot be waited for");
    return failed(RunErrorKind::InternalError);
  }
  pid_t pid = *handle.pid;

  WaitResult result = handle.time_limit
                          ? wait_with_limit(*handle.child, *handle.time_limit, handle.kill_group)
                          : wait_for_child(*handle.child);

  handle.network_slot.reset();  // reaped
  // Ahead of read_stats, so that figures recorded by a hook are still counted.
  run_after_exit_hooks(handle.after_exit, pid);
  // The handle stays in the registry after the run: keep nothing there that the run needed.
  handle.after_exit.clear();
  RunStats stats = read_stats(handle.stats);

  // Any end of the child itself is Completed, even a crash: signal 11 gives exit code 139. Error
  // is left for a passed time limit or a failed wait.
  const auto* status = std::get_if<unshare::ChildStatus>(&result);
  RunOutcome outcome =
      status ? RunOutcome{RunOutcome::Completed{exit_code_of(*status), std::move(stats)}}
             : RunOutcome{RunOutcome::Error{std::get<RunError>(result), std::move(stats)}};
  outcome.program = handle.child->program_end();
  qo::log::debug(kTarget, "[pid {}] {}", pid, outcome.to_string());
  return outcome;
}

// Sends the signals without waiting for the end; reaping, hooks and the outcome remain the work of
// wait.
void SandboxRunner::kill(SandboxHandle& handle) const {
  if (!handle.child) {
    qo::log::debug(kTarget, "Nothing to kill: the run never started");
    return;
  }
  // The child may still be reaped right after this check; signal looks at reaped_ again under its
  // lock and then sends nothing.
  if (handle.child->reaped()) {
    qo::log::debug(kTarget, "Nothing to kill: pid {} has already ended", handle.child->pid());
    return;
  }
  kill_run(*handle.child, handle.kill_group);
}

}  // namespace sandbox
