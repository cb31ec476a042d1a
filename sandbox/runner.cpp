#include "sandbox/runner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/ioctl.h>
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
#include "cgroups/cgroup_host.h"
#include "launcher/clone.h"
#include "launcher/linux.h"
#include "launcher/process.h"
#include "mounts/mount.h"
#include "network/host_network.h"
#include "network/netns.h"
#include "sandbox/sys_view.h"
#include "sandbox/syscall_filter.h"

namespace qo::sandbox {

namespace {

constexpr std::string_view LOG_TARGET = "sandbox::runner";
constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr std::uint32_t SHARED_ID_RANGE = 1000;
// nobody and nogroup.
constexpr std::uint32_t NOBODY_ID = 65534;

using WaitResult = std::variant<launcher::ChildStatus, RunError>;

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
  return "InternalError";
}

// The text for a run's `error`: one line, control characters blanked, so that a caller can
// print it as it is.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// A run the daemon ended: `logged` is logged at error and becomes the outcome's error.
RunOutcome failed(RunErrorKind kind, std::string message, const std::string& logged) {
  base::log::error(LOG_TARGET, "{}", logged);
  RunOutcome outcome{RunOutcome::Error{RunError{kind, std::move(message)}, {}}};
  outcome.error = one_line(logged);
  return outcome;
}

SandboxHandle decided_handle(RunOutcome outcome) {
  SandboxHandle handle;
  handle.decided = std::move(outcome);
  return handle;
}

void run_after_exit_hooks(std::vector<launcher::AfterExitHook>& hooks, std::optional<pid_t> pid) {
  for (auto& hook : hooks) {
    if (auto done = hook(pid); !done)
      base::log::error(LOG_TARGET, "Error in after_exit callback: {}", done.error().text());
  }
}

WaitResult wait_for_child(RunningChild& child, std::optional<std::string>& error) {
  auto status = child.wait_logging_output();
  if (!status) {
    const std::string logged =
        fmt::format("Error waiting for child to finish: {}", status.error().text());
    base::log::error(LOG_TARGET, "{}", logged);
    error = one_line(logged);
    return RunError{RunErrorKind::ExecutionError, "Error waiting for child to finish"};
  }
  return *status;
}

RunStats read_stats(const std::shared_ptr<cgroups::RunStatsCell>& cell) {
  RunStats stats;
  if (!cell) return stats;
  cgroups::RunStatsCell::Values values = cell->snapshot();
  if (values.max_memory_usage.touched())
    stats.max_memory_usage_bytes = values.max_memory_usage.value();
  if (values.cpu_stats.touched()) {
    stats.total_cpu_time_sec = values.cpu_stats.value().nr_periods;
    stats.total_cpu_throttled_time_nano = values.cpu_stats.value().throttled_time;
  }
  if (values.oom_killed.touched() && values.oom_killed.value()) stats.oom_killed = true;
  return stats;
}

void set_terminal_size(int terminal, TerminalSize size) {
  const winsize window{size.rows, size.cols, 0, 0};
  // The kernel sends the terminal's foreground group SIGWINCH itself.
  if (::ioctl(terminal, TIOCSWINSZ, &window) != 0)
    base::log::warn(LOG_TARGET, "Could not size a sandbox's terminal: {}",
                    base::IoError::last().text());
}

void kill_run(RunningChild& child, const cgroups::GroupKill& kill_group) {
  kill_pid(child);
  if (kill_group) kill_group();
}

// Waits under the time limit: SIGTERM when it passes, SIGKILL two seconds later.
WaitResult wait_with_limit(RunningChild& child, std::chrono::milliseconds limit,
                           const cgroups::GroupKill& kill_group,
                           std::optional<std::string>& error) {
  if (child.ended_within(limit)) return wait_for_child(child, error);
  base::log::info(LOG_TARGET, "Sending SIGTERM on timeout to pid {}", child.pid());
  if (!child.signal(SIGTERM) || !child.ended_within(kTermGrace)) kill_run(child, kill_group);
  std::optional<std::string> ignored;
  (void)wait_for_child(child, ignored);
  return RunError{RunErrorKind::Timeout, {}};
}

// Whether the kernel's OOM killer, not the program, ended the run: it killed a process of the
// run's memory group and the program (or its init, before it could start it) died of SIGKILL.
bool ended_by_oom_killer(const RunStats& stats,
                         const std::optional<launcher::ChildStatus>& program) {
  return stats.oom_killed.value_or(false) && program &&
         program->kind == launcher::ChildStatus::Kind::Signaled && program->signal == SIGKILL;
}

void configure_user(launcher::Command& command, const UserOptions& user) {
  std::vector<launcher::UidMap> uid_map{{0, 0, SHARED_ID_RANGE}};
  std::vector<launcher::GidMap> gid_map{{0, 0, SHARED_ID_RANGE}};
  if (user.uid) {
    command.set_uid(*user.uid);
    if (*user.uid >= SHARED_ID_RANGE && *user.uid != NOBODY_ID)
      uid_map.push_back({*user.uid, *user.uid, 1});
  }
  if (user.gid) {
    command.set_gid(*user.gid);
    if (*user.gid >= SHARED_ID_RANGE && *user.gid != NOBODY_ID)
      gid_map.push_back({*user.gid, *user.gid, 1});
    command.set_groups({*user.gid});
  }
  // Programs that drop their privileges (apt's download step) switch to nobody and nogroup.
  uid_map.push_back({NOBODY_ID, NOBODY_ID, 1});
  gid_map.push_back({NOBODY_ID, NOBODY_ID, 1});
  command.set_id_mappings(std::move(uid_map), std::move(gid_map));
}

}  // namespace

std::int32_t exit_code_of(const launcher::ChildStatus& status) {
  if (status.kind == launcher::ChildStatus::Kind::Signaled) return 128 + status.signal;
  return status.code;
}

std::string RunOutcome::to_string() const {
  if (const auto* completed = std::get_if<Completed>(&value))
    return fmt::format("Completed({}, {})", completed->exit_code, stats_text(completed->stats));
  const auto& error = std::get<Error>(value);
  return fmt::format("Error({}, {})", error_text(error.error), stats_text(error.stats));
}

RunningChild::RunningChild(launcher::ChildHandle child, launcher::UniqueFd pidfd)
    : pid_(child.pid()), child_(std::move(child)), pidfd_(std::move(pidfd)) {}

std::expected<launcher::ChildStatus, base::IoError> RunningChild::wait_logging_output() {
  std::lock_guard wait_lock(wait_mutex_);
  std::expected<launcher::ChildStatus, base::IoError> status;
  {
    std::shared_lock signal_lock(signal_mutex_);
    status = child_.wait_logging_output(pidfd_.get());
  }
  if (status) {
    std::unique_lock signal_lock(signal_mutex_);
    reaped_ = true;
    pidfd_.reset();
  }
  return status;
}

bool RunningChild::ended_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard wait_lock(wait_mutex_);
  std::shared_lock signal_lock(signal_mutex_);
  if (reaped_) return true;
  // The waiting thread also logs the child's output meanwhile.
  return child_.log_output_until(pidfd_.get(), deadline);
}

std::expected<void, base::IoError> RunningChild::signal(int signal_number) {
  std::shared_lock lock(signal_mutex_);
  if (reaped_) return {};
  if (syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_number, nullptr, 0) != 0)
    return std::unexpected(base::IoError::last());
  return {};
}

std::optional<launcher::ChildStatus> RunningChild::program_end() {
  std::lock_guard wait_lock(wait_mutex_);
  if (child_.program_status()) return child_.program_status();
  return child_.status();
}

std::optional<ProcessUsage> RunningChild::usage() {
  std::shared_lock lock(signal_mutex_);
  if (reaped_) return std::nullopt;
  auto usage = process_tree_usage(pid_);
  if (!usage) return std::nullopt;
  return *usage;
}

void kill_pid(RunningChild& child) {
  base::log::info(LOG_TARGET, "Killing pid {}", child.pid());
  if (auto sent = child.signal(SIGKILL); !sent)
    base::log::error(LOG_TARGET, "Error killing pid {}. {}", child.pid(), sent.error().text());
}

// Sandboxes are told the gateway is their name server.
static_assert(network::HOST_IP == dns::LISTEN_HOST);

constexpr std::string_view INIT_FAILED = "SandboxRunner init failed. ";

base::IoResult<HostNetwork> start_host_network(const dns::ForwarderSettings& dns,
                                               std::size_t slots) {
  auto links = network::setup_host_network(slots);
  if (!links) return std::unexpected(links.error());
  auto router_ns = network::netns::open(
      fmt::format("{}/{}", network::netns::NAMED_DIRECTORY, network::BRIDGE_NS));
  if (!router_ns) return std::unexpected(router_ns.error());
  auto policy = network::PolicyTable::create(router_ns->get());
  if (!policy) return std::unexpected(policy.error());
  dns::ForwarderSettings forwarder = dns;
  forwarder.policy = *policy;
  if (forwarder.listen_netns.empty()) {
    forwarder.listen_netns =
        fmt::format("{}/{}", network::netns::NAMED_DIRECTORY, network::BRIDGE_NS);
  }
  auto started = dns::DnsForwarder::start(forwarder);
  if (!started) return std::unexpected(started.error());
  return HostNetwork{std::move(*links), std::move(*policy), std::move(*started)};
}

base::IoResult<SandboxRunner> SandboxRunner::init(const dns::ForwarderSettings& dns,
                                                  std::size_t network_slots,
                                                  const network::SlotPoolSettings& pool) {
  // Before anything else is started: on the unified hierarchy this moves the daemon into its leaf.
  if (auto host_groups = cgroups::init_host_cgroups(); !host_groups)
    return std::unexpected(host_groups.error().within(INIT_FAILED));
  auto filter = build_default_syscall_filter();
  if (!filter) return std::unexpected(filter.error().within(INIT_FAILED));
  auto network = start_host_network(dns, network_slots);
  if (!network) return std::unexpected(network.error().within(INIT_FAILED));
  std::shared_ptr<SetGidSupervisor> set_gid;
  if (auto started = SetGidSupervisor::start(); started)
    set_gid = std::move(*started);
  else
    base::log::warn(LOG_TARGET, "Sandboxes cannot set the set-group-id bit on directories: {}",
                    started.error().text());
  network::SlotPoolOwner warm(network::SlotPool::start(network->links, pool));
  return SandboxRunner(std::move(*network), std::move(*filter), std::move(set_gid),
                       std::move(warm));
}

SandboxHandle SandboxRunner::run(const CommandOptions& options,
                                 const std::optional<FilesystemOptions>& fs,
                                 const std::optional<UserOptions>& user,
                                 const std::optional<NetworkOptions>& network,
                                 const std::optional<cgroups::CgroupOptions>& cgroup,
                                 std::optional<std::chrono::milliseconds> time_limit,
                                 RunStreams streams) const {
  std::shared_ptr<cgroups::RunStatsCell> stats = cgroup ? cgroup->stats : nullptr;

  launcher::Command command(options.executable);
  // A terminal takes all three (FilesystemOptions::apply_to).
  if (!streams.terminal) {
    command.set_child_fd(1, launcher::PipeFromChild{});
    command.set_child_fd(2, launcher::PipeFromChild{});
    if (streams.input || streams.input_source || streams.input_pipe)
      command.set_child_fd(0, launcher::PipeToChild{});
  }
  command.add_namespaces({launcher::Namespace::CgroupNs, launcher::Namespace::IpcNs,
                          launcher::Namespace::MountNs, launcher::Namespace::NetNs,
                          launcher::Namespace::PidNs, launcher::Namespace::UtsNs,
                          launcher::Namespace::UserNs});
  command.add_args(options.args);
  // Programs look up their helpers (gcc its linker, shells their commands) on PATH: a caller who
  // names none gets the usual one.
  if (!options.environment.contains("PATH")) command.set_env("PATH", launcher::DEFAULT_PATH);
  for (const auto& [name, value] : options.environment) command.set_env(name, value);
  // Untrusted code: no system calls of the kernel's riskier surface and no set-id bits, no file
  // capabilities on what it writes (the sandbox's root is the host's root for host directories),
  // no keys of the daemon or of other sandboxes.
  command.set_syscall_filter(filter_);
  std::optional<std::string> creation_error;
  if (set_gid_) {
    if (auto socket = set_gid_->new_run_socket(); socket)
      command.set_syscall_notifications(std::move(*socket));
    else
      creation_error = socket.error().text();
  }
  command.drop_bounding_capabilities({CAP_SETFCAP});
  command.set_own_session_keyring();

  // Without file-system options the sandbox still gets the resolver file and a read-only root.
  const std::optional<std::uint64_t> memory_limit = cgroup ? cgroup->memory_limit : std::nullopt;
  base::UniqueFd terminal;
  if (!creation_error) {
    if (auto applied = fs.value_or(FilesystemOptions{})
                           .apply_to(command, memory_limit, streams.terminal ? &terminal : nullptr);
        !applied)
      creation_error = applied.error().text();
    else if (streams.terminal)
      set_terminal_size(terminal.get(), *streams.terminal);
  }
  if (user) configure_user(command, *user);
  // The run holds its network slot from before the clone and its policy from right before it,
  // both until its child has been reaped; a launch that fails gives them back with the command.
  struct RunNetwork {
    std::unique_ptr<network::WarmSlot> slot;
    std::unique_ptr<network::AppliedPolicy> policy;  // goes first
  };
  auto held = std::make_shared<RunNetwork>();
  // NONE: no link, no route, no policy, no forwarder; the quickest run there is.
  const bool linked = network && links_ && network->policy.mode != network::NetworkMode::None;
  // The sandbox joins a namespace made ahead (with its link when it has one) instead of making
  // its own. Without one to take, the launch fails the way a failed set-up step does.
  auto slot =
      pool_.get()->take(linked ? network::SlotKind::Linked : network::SlotKind::LoopbackOnly);
  if (slot) {
    command.set_network_namespace(base::UniqueFd(::fcntl((*slot)->netns(), F_DUPFD_CLOEXEC, 3)));
    if (!command.network_namespace() && !creation_error)
      creation_error =
          fmt::format("Could not pass a network namespace: {}", base::IoError::last().text());
    held->slot = std::move(*slot);
  } else {
    command.add_before_clone(
        [error = slot.error()]() -> base::IoResult<> { return std::unexpected(error); });
  }
  // The run's groups are shown only when it has groups of its own: a cgroup namespace of a run
  // without them would be rooted at the daemon's groups, with every other run's below. The slot's
  // namespace belongs to the daemon, so its sysfs is made by the pool and only attached inside.
  static const SysView NO_GROUPS;
  int sysfs = -1;
  if (held->slot) {
    if (base::UniqueFd mount = held->slot->take_sysfs_mount())
      sysfs = command.pass_descriptor(std::move(mount));
  }
  command.set_before_exec([view = cgroup ? &host_sys_view() : &NO_GROUPS, sysfs]() noexcept {
    return mount_sys_view(*view, sysfs);
  });
  if (linked && policy_ && held->slot) {
    command.add_before_clone(
        [table = policy_, held, policy = network->policy]() -> base::IoResult<> {
          // In the kernel before the sandbox can send anything: an address without a policy reaches
          // nothing, so there is no moment at which it reaches too much.
          auto applied = table->apply(*held->slot->address(), policy);
          if (!applied) return std::unexpected(applied.error());
          held->policy = std::move(*applied);
          return {};
        });
  }
  if (linked) command.add_before_unfreeze([](pid_t) { return network::check_ip_forwarding(); });
  // The daemon's own OOM score is lowered (a lost daemon loses every run); a sandbox gets the
  // default back, set once it no longer shares the daemon's memory (the kernel keeps one score
  // for all the processes that share memory).
  command.add_with_own_memory([](pid_t pid) { return launcher::set_oom_score_adj(0, pid); });
  cgroups::GroupKill kill_group;
  if (cgroup && !creation_error) {
    if (auto attached = cgroups::attach_cgroup(*cgroup, command); !attached)
      creation_error = attached.error().text();
    else
      kill_group = std::move(*attached);
  }
  if (auto closed = command.close_descriptors_from(3); !closed && !creation_error)
    creation_error = closed.error().text();
  if (!creation_error && command.invalid_reason()) creation_error = *command.invalid_reason();

  if (creation_error) {
    return decided_handle(failed(RunErrorKind::InternalError, {},
                                 fmt::format("Error creating command: {}", *creation_error)));
  }

  base::log::debug(LOG_TARGET, "Command {}", command.to_string());
  auto spawned = launcher::spawn(command);
  if (!spawned) {
    RunOutcome outcome = failed(RunErrorKind::ExecutionError, "Error spawning child",
                                fmt::format("Error spawning child: {}", spawned.error().text()));
    auto hooks = std::move(command).take_after_exit_hooks();
    run_after_exit_hooks(hooks, std::nullopt);
    return decided_handle(std::move(outcome));
  }

  pid_t pid = spawned->pid();
  base::log::debug(LOG_TARGET, "Child pid {}", pid);
  // Every later signal goes through the pidfd, so that none can reach a process that took the pid
  // after the child was reaped. Until the child is reaped here, its pid cannot be reused.
  launcher::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    RunOutcome outcome = failed(RunErrorKind::ExecutionError, "Error spawning child",
                                fmt::format("Error spawning child: no pidfd for pid {}: {}", pid,
                                            base::IoError::last().text()));
    ::kill(pid, SIGKILL);
    (void)spawned->wait();
    auto hooks = std::move(command).take_after_exit_hooks();
    run_after_exit_hooks(hooks, pid);
    return decided_handle(std::move(outcome));
  }
  if (terminal) {
    // The terminal's one descriptor serves as the program's output and, when there is input, as
    // its input; its size stays adjustable through the handle.
    spawned->stdout_reader().emplace(base::UniqueFd(::fcntl(terminal.get(), F_DUPFD_CLOEXEC, 3)));
    if (streams.input || streams.input_source)
      spawned->stdin_writer().emplace(base::UniqueFd(::fcntl(terminal.get(), F_DUPFD_CLOEXEC, 3)));
  }
  if (streams.input_pipe && !terminal)
    spawned->set_input_pipe(std::move(streams.input_pipe));
  else if (streams.input_source)
    spawned->set_input_source(std::move(streams.input_source));
  else if (streams.input)
    spawned->set_input(std::move(*streams.input));
  if (streams.output) spawned->set_output_sink(std::move(streams.output));
  SandboxHandle handle;
  handle.child = std::make_shared<RunningChild>(std::move(*spawned), std::move(pidfd));
  handle.time_limit = time_limit;
  handle.after_exit = std::move(command).take_after_exit_hooks();
  handle.stats = std::move(stats);
  handle.kill_group = std::move(kill_group);
  handle.pid = pid;
  handle.memory_limit = memory_limit;
  if (held->slot) held->slot->hold_policy(std::move(held->policy));
  handle.network_slot = std::move(held->slot);
  if (terminal) handle.terminal = std::make_shared<base::UniqueFd>(std::move(terminal));
  return handle;
}

RunOutcome SandboxRunner::wait(SandboxHandle& handle) const {
  if (handle.decided) return *handle.decided;
  if (!handle.child || !handle.pid)
    return failed(RunErrorKind::InternalError, {}, "A run without a child cannot be waited for");
  pid_t pid = *handle.pid;

  std::optional<std::string> error;
  WaitResult result = handle.time_limit ? wait_with_limit(*handle.child, *handle.time_limit,
                                                          handle.kill_group, error)
                                        : wait_for_child(*handle.child, error);

  handle.network_slot.reset();  // reaped: the pool removes its policy and tears it down
  run_after_exit_hooks(handle.after_exit, pid);
  // The handle stays in the registry after the run: keep nothing there that the run needed.
  handle.after_exit.clear();
  RunStats stats = read_stats(handle.stats);

  const auto* status = std::get_if<launcher::ChildStatus>(&result);
  RunOutcome outcome =
      status ? RunOutcome{RunOutcome::Completed{exit_code_of(*status), std::move(stats)}}
             : RunOutcome{RunOutcome::Error{std::get<RunError>(result), std::move(stats)}};
  outcome.program = handle.child->program_end();
  outcome.error = std::move(error);
  if (!outcome.error && status && handle.memory_limit &&
      ended_by_oom_killer(read_stats(handle.stats), outcome.program)) {
    const std::string logged = fmt::format(
        "The memory limit of {} bytes is too small for the run: the kernel's OOM killer ended it",
        *handle.memory_limit);
    base::log::info(LOG_TARGET, "[pid {}] {}", pid, logged);
    outcome.error = logged;
  }
  base::log::debug(LOG_TARGET, "[pid {}] {}", pid, outcome.to_string());
  return outcome;
}

void SandboxRunner::kill(SandboxHandle& handle) const {
  if (!handle.child) {
    base::log::debug(LOG_TARGET, "Nothing to kill: the run never started");
    return;
  }
  if (handle.child->reaped()) {
    base::log::debug(LOG_TARGET, "Nothing to kill: pid {} has already ended", handle.child->pid());
    return;
  }
  kill_run(*handle.child, handle.kill_group);
}

void SandboxRunner::resize(SandboxHandle& handle, TerminalSize size) const {
  if (handle.terminal) set_terminal_size(handle.terminal->get(), size);
}

void SandboxRunner::signal(SandboxHandle& handle, int signal_number) const {
  if (signal_number == SIGKILL) return kill(handle);
  if (!handle.child || handle.child->reaped()) return;
  base::log::info(LOG_TARGET, "Sending signal {} to pid {}", signal_number, handle.child->pid());
  if (auto sent = handle.child->signal(signal_number); !sent)
    base::log::error(LOG_TARGET, "Error signalling pid {}. {}", handle.child->pid(),
                     sent.error().text());
}

}  // namespace qo::sandbox
