#include "launcher/child.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "launcher/after_clone.h"
#include "launcher/linux.h"

namespace sandbox::unshare {
namespace {

constexpr std::string_view CHILD_TARGET = "sandbox::unshare::child";
// A child that writes without line breaks is logged in pieces of this size rather than held in
// memory without bound.
constexpr std::size_t LONGEST_LINE = 64 * 1024;

}  // namespace

std::string ChildStatus::to_string() const {
  if (kind == Kind::Exited) return fmt::format("exit status: {}", static_cast<int>(code));
  return fmt::format("signal: {}{}", signal, core_dumped ? " (core dumped)" : "");
}

LaunchError LaunchError::from_failure_code(std::uint8_t code, std::int32_t os_errno) {
  switch (static_cast<FailureCode>(code)) {
    case FailureCode::MoveReportDescriptor:
      return LaunchError(Kind::PipeCreationFailed, os_errno);
    case FailureCode::Clone:
      return LaunchError(Kind::CloneFailed, os_errno);
    case FailureCode::Exec:
      return LaunchError(Kind::ExecFailed, os_errno);
    case FailureCode::WorkDir:
      return LaunchError(Kind::WorkDirFailed, os_errno);
    case FailureCode::DeathSignal:
      return LaunchError(Kind::DeathSignalFailed, os_errno);
    case FailureCode::WakeupRead:
      return LaunchError(Kind::SignalPipeFailed, os_errno);
    case FailureCode::Redirection:
      return LaunchError(Kind::StdioSetupFailed, os_errno);
    case FailureCode::UserSwitch:
      return LaunchError(Kind::UserSwitchFailed, os_errno);
    case FailureCode::RootChange:
      return LaunchError(Kind::RootChangeFailed, os_errno);
    case FailureCode::BeforePivotRootHook:
      return LaunchError(Kind::BeforePivotRootFailed, os_errno);
    case FailureCode::BeforeExecHook:
      return LaunchError(Kind::BeforeExecFailed, os_errno);
    case FailureCode::PivotRoot:
      return LaunchError(Kind::PivotRootFailed, os_errno);
    case FailureCode::MountPropagation:
      return LaunchError(Kind::MountPropagationFailed, os_errno);
    case FailureCode::Unshare:
      return LaunchError(Kind::UnshareFailed, os_errno);
    case FailureCode::Capabilities:
      return LaunchError(Kind::CapabilityDropFailed, os_errno);
    case FailureCode::SessionKeyring:
      return LaunchError(Kind::SessionKeyringFailed, os_errno);
    case FailureCode::SyscallFilter:
      return LaunchError(Kind::SyscallFilterFailed, os_errno);
  }
  return LaunchError(Kind::UnexpectedPipeValue);
}

namespace {

// The variant's fixed message.
std::string_view message_of(LaunchError::Kind kind) {
  using Kind = LaunchError::Kind;
  switch (kind) {
    case Kind::UnspecifiedSystemError:
      return "system call failed without an error number";
    case Kind::UnexpectedPipeValue:
      return "unexpected value received via signal pipe";
    case Kind::PipeCreationFailed:
      return "can't create pipe";
    case Kind::CloneFailed:
      return "error when forking";
    case Kind::ExecFailed:
      return "error when executing";
    case Kind::WorkDirFailed:
      return "error when setting working directory";
    case Kind::DeathSignalFailed:
      return "error when death signal";
    case Kind::SignalPipeFailed:
      return "error in signalling pipe";
    case Kind::WaitFailed:
      return "error in waiting for child";
    case Kind::StdioSetupFailed:
      return "error setting up stdio for child";
    case Kind::UserSwitchFailed:
      return "error setting user or groups";
    case Kind::PivotRootFailed:
      return "error pivoting root directory";
    case Kind::RootChangeFailed:
      return "error changing root directory";
    case Kind::IdMappingFailed:
      return "error setting uid/gid mappings";
    case Kind::BeforeUnfreezeFailed:
      return "error in before_unfreeze callback";
    case Kind::BeforePivotRootFailed:
      return "error in before_pivot_root callback";
    case Kind::BeforeExecFailed:
      return "error in before_exec callback";
    case Kind::BeforeCloneFailed:
      return "error in before_clone callback";
    case Kind::PipeReadTimeout:
      return "timeout reading from pipe";
    case Kind::InvalidCommand:
      return "invalid command";
    case Kind::MountPropagationFailed:
      return "error making the mounts private";
    case Kind::UnshareFailed:
      return "error when calling unshare";
    case Kind::CapabilityDropFailed:
      return "error dropping capabilities";
    case Kind::SessionKeyringFailed:
      return "error joining a session keyring";
    case Kind::SyscallFilterFailed:
      return "error installing the system-call filter";
  }
  return "unknown launch error";
}

}  // namespace

bool LaunchError::carries_errno(Kind kind) {
  switch (kind) {
    case Kind::UnspecifiedSystemError:
    case Kind::UnexpectedPipeValue:
    case Kind::PipeReadTimeout:
    case Kind::BeforeUnfreezeFailed:
    case Kind::BeforeCloneFailed:
    case Kind::InvalidCommand:
      return false;
    default:
      return true;
  }
}

LaunchError::LaunchError(Kind kind, std::int32_t code)
    : IoError{std::string(message_of(kind)), 0, {}}, kind_(kind), code_(code) {
  if (carries_errno(kind)) {
    os_errno = code;
    context = fmt::format("{} (os error {})", errno_description(code), code);
  }
}

LaunchError::LaunchError(Kind kind, std::string inner)
    : IoError{std::string(message_of(kind)), 0, std::move(inner)}, kind_(kind) {}

LaunchError::LaunchError(Kind kind, const IoError& inner)
    : IoError{std::string(message_of(kind)), inner.os_errno, inner.text()}, kind_(kind) {}

ChildHandle::ChildHandle(pid_t pid, std::optional<PipeWriter> stdin_writer,
                         std::optional<PipeReader> stdout_reader,
                         std::optional<PipeReader> stderr_reader)
    : pid_(pid),
      stdin_(std::move(stdin_writer)),
      stdout_(std::move(stdout_reader)),
      stderr_(std::move(stderr_reader)) {}

IoResult<ChildStatus> ChildHandle::wait() {
  if (status_) return *status_;
  while (true) {
    int raw = 0;
    pid_t result = ::waitpid(pid_, &raw, 0);
    if (result < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (result != pid_) return std::unexpected(IoError::other("waitpid returned another process"));
    if (WIFEXITED(raw)) {
      status_ = ChildStatus::exited(static_cast<std::int8_t>(WEXITSTATUS(raw) & 0xFF));
      return *status_;
    }
    if (WIFSIGNALED(raw)) {
      status_ = ChildStatus::signaled(WTERMSIG(raw), WCOREDUMP(raw));
      return *status_;
    }
    // A ptrace stop: the child has not ended yet.
  }
}

OutputLog::OutputLog(PipeReader reader, std::string name)
    : reader_(std::move(reader)), name_(std::move(name)) {}

void OutputLog::log_line(std::string_view line) const {
  if (line.ends_with('\r')) line.remove_suffix(1);
  qo::log::debug(CHILD_TARGET, "{}", text::lossy_utf8(line));
}

// Reads whether or not debug records pass, so that the pipe never fills.
bool OutputLog::read_some() {
  if (!reader_) return false;
  char buffer[8192];
  auto n = reader_->read(buffer);
  qo::log::ThreadNameForLog named(name_);
  if (!n || *n == 0) {
    if (!pending_.empty()) log_line(pending_);
    pending_.clear();
    reader_.reset();
    return false;
  }
  pending_.append(buffer, *n);
  std::size_t start = 0;
  for (std::size_t newline; (newline = pending_.find('\n', start)) != std::string::npos;) {
    log_line(std::string_view(pending_).substr(start, newline - start));
    start = newline + 1;
  }
  pending_.erase(0, start);
  while (pending_.size() >= LONGEST_LINE) {
    qo::log::debug(CHILD_TARGET, "{}",
                   text::lossy_utf8(std::string_view(pending_).substr(0, LONGEST_LINE)));
    pending_.erase(0, LONGEST_LINE);
  }
  return true;
}

void OutputLog::read_to_end() {
  while (read_some()) {
  }
}

void ChildHandle::start_logging_output() {
  stdin_.reset();
  if (stdout_) {
    output_.emplace_back(std::move(*stdout_), fmt::format("{}-stdout", pid_));
    stdout_.reset();
  }
  if (stderr_) {
    output_.emplace_back(std::move(*stderr_), fmt::format("{}-stderr", pid_));
    stderr_.reset();
  }
}

bool ChildHandle::log_output_until(int ended,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  start_logging_output();
  while (true) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(
          std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
    }
    // A pidfd turns readable when its process ends; a closed pipe's -1 is skipped.
    std::vector<pollfd> watched{{ended, POLLIN, 0}};
    for (const auto& log : output_) watched.push_back({log.fd(), POLLIN, 0});
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    // A failed poll cannot tell; the caller's wait then decides.
    if (ready < 0) return true;
    if (ready == 0) return false;
    for (std::size_t i = 0; i < output_.size(); ++i) {
      if (watched[i + 1].revents != 0) output_[i].read_some();
    }
    if (watched[0].revents != 0) return true;
  }
}

IoResult<ChildStatus> ChildHandle::wait_logging_output(int ended) {
  start_logging_output();
  if (!output_.empty() && !status_) {
    UniqueFd own;
    if (ended < 0) {
      own = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
      ended = own.get();
    }
    // Without a pidfd the pipes' end of file, which comes with the child's end, is the wait.
    if (ended >= 0) log_output_until(ended, std::nullopt);
  }
  // Once the child has ended its pipes reach end of file (in its own pid namespace, every process
  // holding them has ended with it).
  for (auto& log : output_) log.read_to_end();
  output_.clear();
  return wait();
}

}  // namespace sandbox::unshare
