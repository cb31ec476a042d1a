// One sandboxed run: the option records of a request become one `Command` in seven new namespaces
// with the hooks of the file-system layout, the network and the cgroups; the child is spawned,
// waited for under its time limit, and its outcome and statistics are handed back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "cgroups/cgroup.h"
#include "dns/forwarder.h"
#include "launcher/child.h"
#include "launcher/command.h"
#include "launcher/fds.h"
#include "network/host_network.h"
#include "network/policy.h"
#include "network/policy_table.h"
#include "network/sandbox_links.h"
#include "network/slot_pool.h"
#include "sandbox/options.h"
#include "sandbox/process_usage.h"
#include "sandbox/set_gid_supervisor.h"

namespace qo::sandbox {

struct CommandOptions {
  std::string executable;
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
};

struct UserOptions {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};

// The record's presence switches per-sandbox networking on, unless its policy's mode is None (then,
// as without the record, the sandbox has loopback only); either way the sandbox's network
// namespace is a warm slot from the runner's pool (network/slot_pool.h), linked and addressed
// ahead of the run for networked ones, and the policy is in the kernel from before the sandbox
// exists until its child has been reaped.
struct NetworkOptions {
  std::optional<std::string> outside_ip;
  std::optional<std::string> inside_ip;
  network::NetworkPolicy policy = {};
};

// What the run's cgroup measured; a figure is absent when it could not be read.
struct RunStats {
  std::optional<std::uint64_t> max_memory_usage_bytes;
  std::optional<std::uint64_t> total_cpu_time_sec;
  std::optional<std::uint64_t> total_cpu_throttled_time_nano;
  // Present (and true) only when the kernel's OOM killer killed a process of the run.
  std::optional<bool> oom_killed;
  bool operator==(const RunStats&) const = default;
};

enum class RunErrorKind { ExecutionError, Timeout, InternalError };

struct RunError {
  RunErrorKind kind = RunErrorKind::InternalError;
  std::string message;  // ExecutionError only
  bool operator==(const RunError&) const = default;
};

struct RunOutcome {
  struct Completed {
    std::int32_t exit_code = 0;
    RunStats stats;
    bool operator==(const Completed&) const = default;
  };
  struct Error {
    RunError error;
    RunStats stats;
    bool operator==(const Error&) const = default;
  };
  std::variant<Completed, Error> value;
  // How the program ended: its own exit status or the signal that ended it (as its init saw it,
  // else the init's own end: SIGKILL after a kill). Absent when the run never started.
  std::optional<launcher::ChildStatus> program = {};
  // Why the daemon, not the program, ended the run (a command it could not build, a launch that
  // failed, a memory limit too small for the run): the one line it logged for it. Never holds
  // anything of another run.
  std::optional<std::string> error = {};

  // "Completed(0, RunStats { ... })", "Error(Timeout, RunStats { ... })".
  std::string to_string() const;
  bool operator==(const RunOutcome&) const = default;
};

// The exit code an outcome reports: an exit status read as a signed 8-bit number, or 128 + the
// signal.
std::int32_t exit_code_of(const launcher::ChildStatus& status);

// A started child as the runner keeps it: the launcher's handle behind a lock, and a pidfd through
// which the child is signalled, so that a signal never reaches another process that has taken the
// pid after the child was reaped.
class RunningChild {
 public:
  RunningChild(launcher::ChildHandle child, launcher::UniqueFd pidfd);

  pid_t pid() const { return pid_; }
  // Waits for the child (logging its output) and marks it reaped.
  std::expected<launcher::ChildStatus, base::IoError> wait_logging_output();
  // True once the child has ended (reaped or not), false when `limit` passed first; logs the
  // child's output meanwhile. Only the thread that reaps the child may call it.
  bool ended_within(std::chrono::milliseconds limit);
  // False when the signal could not be sent; a reaped child is not signalled (and that is no
  // failure).
  std::expected<void, base::IoError> signal(int signal_number);
  bool reaped() const { return reaped_.load(); }
  // How the program ended (see RunOutcome::program); absent until the child has been reaped.
  std::optional<launcher::ChildStatus> program_end();
  // What the run's processes use now; absent once the child has been reaped or when its /proc
  // entry cannot be read. Holding the signal lock keeps the child from being marked reaped
  // meanwhile, so the pid read is still the run's own.
  std::optional<ProcessUsage> usage();

 private:
  pid_t pid_;
  std::mutex wait_mutex_;
  launcher::ChildHandle child_;  // guarded by wait_mutex_
  std::shared_mutex signal_mutex_;
  launcher::UniqueFd pidfd_;  // guarded by signal_mutex_; closed once reaped
  std::atomic<bool> reaped_{false};
};

struct TerminalSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// The program's standard streams beyond the log.
struct RunStreams {
  // The program's standard input: these bytes, then end of file. Absent: the daemon's own.
  std::optional<std::string> input;
  // Receives the output as it is read, with the sink's flow control.
  std::shared_ptr<launcher::OutputSink> output;
  // The program's standard input as it arrives; `input` is then ignored.
  std::shared_ptr<launcher::InputSource> input_source = {};
  // A pipe's read end spliced into the program's standard input as its bytes arrive; both the
  // above are then ignored. Not with a terminal.
  base::UniqueFd input_pipe = {};
  // The program's stdin, stdout and stderr are one terminal of the sandbox's own, of this size;
  // its output comes back as stdout.
  std::optional<TerminalSize> terminal = {};
};

struct SandboxHandle {
  std::shared_ptr<RunningChild> child;  // absent when the run never started
  std::optional<std::chrono::milliseconds> time_limit;
  std::optional<RunOutcome> decided;  // set when the command could not be built or spawned
  std::vector<launcher::AfterExitHook> after_exit;
  std::shared_ptr<cgroups::RunStatsCell> stats;
  // Ends every process of the run at once through its cgroups; empty without them.
  cgroups::GroupKill kill_group;
  std::optional<pid_t> pid;
  // The memory limit the run asked for, to say so when the OOM killer ends the run at it.
  std::optional<std::uint64_t> memory_limit;
  // The run's network slot with its policy in the kernel, held until its child has been reaped,
  // then torn down by the pool (the policy first), so that no later run of that address ever finds
  // either.
  std::unique_ptr<network::WarmSlot> network_slot;
  // The master of the run's terminal, when it has one (for its size).
  std::shared_ptr<base::UniqueFd> terminal;
};

// Logs "Killing pid {pid}" and sends SIGKILL; "Error killing pid {pid}. {error}" on failure.
void kill_pid(RunningChild& child);

// What the host network leaves running: the sandboxes' links and the forwarder that answers their
// name look-ups, which stops when this goes.
struct HostNetwork {
  std::shared_ptr<network::SandboxLinks> links;
  std::shared_ptr<network::PolicyTable> policy;
  dns::DnsForwarder dns;
};

// Sets up the host network (see network::setup_host_network), makes the policy table in the
// routing namespace and starts the DNS forwarder with `dns`, listening there; an error of either
// becomes the error.
base::IoResult<HostNetwork> start_host_network(const dns::ForwarderSettings& dns = {},
                                               std::size_t slots = network::MAX_SLOTS);

class SandboxRunner {
 public:
  // The host network, the DNS forwarder and the sandboxes' system-call filter (syscall_filter.h);
  // "SandboxRunner init failed. {error}" on failure. At
  // most `network_slots` networked sandboxes run at once; a run beyond them fails at once. Every
  // run starts in a warm network slot from a pool of `pool`'s settings.
  static base::IoResult<SandboxRunner> init(const dns::ForwarderSettings& dns = {},
                                            std::size_t network_slots = network::MAX_SLOTS,
                                            const network::SlotPoolSettings& pool = {});

  // Never fails: a run that cannot be built or started comes back decided.
  SandboxHandle run(const CommandOptions& command, const std::optional<FilesystemOptions>& fs,
                    const std::optional<UserOptions>& user,
                    const std::optional<NetworkOptions>& network,
                    const std::optional<cgroups::CgroupOptions>& cgroup,
                    std::optional<std::chrono::milliseconds> time_limit,
                    RunStreams streams = {}) const;

  // Blocks until the outcome is known; a decided handle answers at once. Runs the after_exit
  // hooks after the child has been reaped, then reads the statistics.
  RunOutcome wait(SandboxHandle& handle) const;

  // SIGKILL to the run's process and every process of its groups, at once (a fork bomb included);
  // nothing for a run that never started or has been reaped.
  void kill(SandboxHandle& handle) const;
  // Delivers `signal_number` to the run's program through its init, which passes on every signal
  // it can wait for; SIGKILL is `kill`. Nothing for a run that never started or has been reaped.
  void signal(SandboxHandle& handle, int signal_number) const;
  // The new size of the run's terminal; its program gets SIGWINCH. Nothing without a terminal.
  void resize(SandboxHandle& handle, TerminalSize size) const;

  // What the DNS forwarder did with the sandboxes' queries since start-up.
  std::shared_ptr<const dns::ForwarderCounters> dns_counters() const { return dns_.counters(); }
  // The warm network slots now.
  network::SlotPool::Counts pool_counts() const { return pool_.get()->counts(); }

 private:
  SandboxRunner(HostNetwork network, std::shared_ptr<const launcher::SyscallFilter> filter,
                std::shared_ptr<SetGidSupervisor> set_gid, network::SlotPoolOwner pool)
      : links_(std::move(network.links)),
        policy_(std::move(network.policy)),
        dns_(std::move(network.dns)),
        filter_(std::move(filter)),
        set_gid_(std::move(set_gid)),
        pool_(std::move(pool)) {}

  std::shared_ptr<network::SandboxLinks> links_;
  std::shared_ptr<network::PolicyTable> policy_;
  // Serves the sandboxes' name look-ups for as long as the runner lives.
  dns::DnsForwarder dns_;
  // Built once; every sandbox runs under it.
  std::shared_ptr<const launcher::SyscallFilter> filter_;
  // Sets the set-group-id bits on directories that the filter hands over; absent where the kernel
  // has no user notifications, and those calls then fail with ENOSYS.
  std::shared_ptr<SetGidSupervisor> set_gid_;
  // Last, so that it stops first: its thread uses the links.
  network::SlotPoolOwner pool_;
};

}  // namespace qo::sandbox
