#include "launcher/clone.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "launcher/after_clone.h"
#include "launcher/child_reaper.h"
#include "launcher/plan.h"

namespace qo::launcher {
namespace {

constexpr std::string_view LOG_TARGET = "sandbox::unshare::run";
constexpr auto REPORT_WAIT = std::chrono::seconds(5);

using Kind = LaunchError::Kind;

using detail::errno_error;

// Every signal blocked on the calling thread while alive, so that no handler of the daemon runs in
// the child before it has reset the dispositions.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

std::expected<void, LaunchError> write_id_map(pid_t pid, std::string_view file,
                                              const std::string& text) {
  const std::string path = fmt::format("/proc/{}/{}", pid, file);
  base::UniqueFd map(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!map) return errno_error(Kind::IdMappingFailed, errno);
  // The kernel takes a map in a single write.
  ssize_t written = ::write(map.get(), text.data(), text.size());
  if (written < 0) return errno_error(Kind::IdMappingFailed, errno);
  if (static_cast<std::size_t>(written) != text.size()) {
    return errno_error(Kind::IdMappingFailed, -1);
  }
  return {};
}

std::expected<void, LaunchError> install_id_maps(const Command& command, pid_t pid) {
  const IdMappings& maps = *command.id_mappings();
  std::string uid_text;
  for (const auto& map : maps.uid_map) {
    uid_text += fmt::format("{} {} {}\n", map.inside_uid, map.outside_uid, map.count);
  }
  std::string gid_text;
  for (const auto& map : maps.gid_map) {
    gid_text += fmt::format("{} {} {}\n", map.inside_gid, map.outside_gid, map.count);
  }
  if (auto done = write_id_map(pid, "uid_map", uid_text); !done) return done;
  return write_id_map(pid, "gid_map", gid_text);
}

// Waits up to 5 seconds for the child's report: end of file when the exec succeeded (the report
// descriptor closes on exec), else the failure's code and errno. With `word` (READY_FOR_ID_MAPS,
// INIT_RUNNING), the success is instead that one byte.
std::expected<void, LaunchError> await_report(const base::UniqueFd& report, int word = -1) {
  const bool ready_word = word >= 0;
  const auto deadline = std::chrono::steady_clock::now() + REPORT_WAIT;
  unsigned char bytes[FAILURE_REPORT_SIZE + 1] = {};
  ssize_t count;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{report.get(), POLLIN, 0};
    const int ready =
        ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno_error(Kind::SignalPipeFailed, errno);
    if (ready == 0) {
      if (ready_word) return std::unexpected(LaunchError(Kind::PipeReadTimeout));
      // The line a late report has always left in the log, which operators look for.
      base::log::error(LOG_TARGET, "Error sending exit status back to main thread. {}",
                       "sending on a closed channel");
      return std::unexpected(LaunchError(Kind::PipeReadTimeout));
    }
    count = ::read(report.get(), bytes, sizeof bytes);
    if (count >= 0 || errno != EINTR) break;
  }
  if (count < 0) return errno_error(Kind::SignalPipeFailed, errno);
  if (ready_word ? count == 1 && bytes[0] == word : count == 0) return {};
  if (static_cast<std::size_t>(count) != FAILURE_REPORT_SIZE) {
    return std::unexpected(LaunchError(Kind::UnexpectedPipeValue));
  }
  const auto code =
      static_cast<std::int32_t>((std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                                (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]});
  return std::unexpected(LaunchError::from_failure_code(bytes[0], code));
}

std::expected<void, LaunchError> run_before_clone_hooks(Command& command) {
  for (const auto& hook : command.before_clone()) {
    if (auto done = hook(); !done) {
      return std::unexpected(LaunchError(Kind::BeforeCloneFailed, done.error()));
    }
  }
  return {};
}

// Clones the child onto its stack with every signal blocked; it starts in child_after_clone with
// the prepared plan.
std::expected<pid_t, LaunchError> clone_child(detail::PreparedLaunch& launch) {
  pid_t pid;
  int clone_errno = 0;
  {
    SignalsBlocked blocked;
    pid = ::clone(child_after_clone, launch.stack->top(),
                  static_cast<int>(launch.flags_at_clone) | SIGCHLD, &launch.plan);
    if (pid < 0) clone_errno = errno;
  }
  if (pid < 0) return errno_error(Kind::CloneFailed, clone_errno);
  return pid;
}

std::expected<void, LaunchError> run_pid_hooks(const std::vector<BeforeUnfreezeHook>& hooks,
                                               pid_t pid) {
  for (const auto& hook : hooks) {
    if (auto done = hook(pid); !done) {
      return std::unexpected(LaunchError(Kind::BeforeUnfreezeFailed, done.error()));
    }
  }
  return {};
}

std::expected<void, LaunchError> write_release(detail::PreparedLaunch& launch) {
  while (true) {
    const char release = 'x';
    ssize_t n = ::write(launch.wakeup.write.get(), &release, 1);
    if (n == 1) return {};
    if (n < 0 && errno == EINTR) continue;
    return errno_error(Kind::SignalPipeFailed, n < 0 ? errno : -1);
  }
}

// The hand-shake with a cloned child: completes it from outside (at_clone hooks, id maps,
// before_unfreeze hooks), releases it and waits for its report that it reached its execve. The
// with_own_memory hooks run with the at_clone ones when the child has a copy of the memory, else
// between the init's word that it runs and a second release.
std::expected<void, LaunchError> release_child(Command& command, detail::PreparedLaunch& launch,
                                               pid_t pid) {
  launch.wakeup.read.reset();
  launch.report.write.reset();
  if (launch.program_end) launch.program_end->write.reset();

  if (!launch.own_memory_at_init_exec) {
    // The child has a copy of the memory: its own from the start.
    if (auto done = run_pid_hooks(command.with_own_memory(), pid); !done) return done;
  }
  if (auto done = run_pid_hooks(command.at_clone(), pid); !done) return done;
  if (launch.user_ns_late) {
    if (auto ready = await_report(launch.report.read, READY_FOR_ID_MAPS); !ready) {
      return std::unexpected(ready.error());
    }
  }
  if (command.id_mappings()) {
    if (auto done = install_id_maps(command, pid); !done) return std::unexpected(done.error());
  }
  if (auto done = run_pid_hooks(command.before_unfreeze(), pid); !done) return done;
  if (auto released = write_release(launch); !released) return released;
  if (launch.own_memory_at_init_exec) {
    // Until the init's execve the child runs in the daemon's memory; from its word on, the
    // sandbox's memory is its own, and the init waits for the second release.
    if (auto running = await_report(launch.report.read, INIT_RUNNING); !running) return running;
    if (auto done = run_pid_hooks(command.with_own_memory(), pid); !done) return done;
    if (auto released = write_release(launch); !released) return released;
  }
  if (auto reported = await_report(launch.report.read); !reported) {
    return std::unexpected(reported.error());
  }
  launch.wakeup.write.reset();
  return {};
}

// The handle of a released child, with the daemon's ends of its standard descriptors' pipes.
ChildHandle handle_for(pid_t pid, detail::PreparedLaunch& launch) {
  std::optional<PipeWriter> stdin_writer;
  std::optional<PipeReader> stdout_reader;
  std::optional<PipeReader> stderr_reader;
  for (auto& [target, end] : launch.fds.kept) {
    if (target == 0 && std::holds_alternative<PipeWriter>(end)) {
      stdin_writer.emplace(std::move(std::get<PipeWriter>(end)));
    } else if (target == 1 && std::holds_alternative<PipeReader>(end)) {
      stdout_reader.emplace(std::move(std::get<PipeReader>(end)));
    } else if (target == 2 && std::holds_alternative<PipeReader>(end)) {
      stderr_reader.emplace(std::move(std::get<PipeReader>(end)));
    }
  }
  ChildHandle handle(pid, std::move(stdin_writer), std::move(stdout_reader),
                     std::move(stderr_reader));
  if (launch.program_end) handle.set_program_end(std::move(launch.program_end->read));
  return handle;
}

}  // namespace

namespace detail {

std::expected<ChildHandle, LaunchError> spawn_with(Command& command, const SpawnOptions& options) {
  PreparedLaunch launch;
  if (auto prepared = prepare_launch(command, options, launch); !prepared) {
    return std::unexpected(prepared.error());
  }
  std::expected<pid_t, LaunchError> pid;
  if (auto done = run_before_clone_hooks(command); !done) {
    pid = std::unexpected(done.error());
  } else {
    pid = clone_child(launch);
  }
  for (const auto& hook : command.after_clone()) hook();
  if (!pid) return std::unexpected(pid.error());
  ChildReaper reaper(*pid);
  if (auto released = release_child(command, launch, *pid); !released) {
    return std::unexpected(released.error());
  }
  reaper.release();
  return handle_for(*pid, launch);
}

}  // namespace detail

std::expected<ChildHandle, LaunchError> spawn(Command& command) {
  return detail::spawn_with(command, detail::SpawnOptions{});
}

std::expected<ChildStatus, LaunchError> run_to_completion(Command& command) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  auto status = child->wait();
  if (!status) {
    const int code = status.error().os_errno != 0 ? status.error().os_errno : -1;
    return errno_error(Kind::WaitFailed, code);
  }
  return *status;
}

}  // namespace qo::launcher
