#include "launcher/child.h"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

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

void log_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  qo::log::debug(CHILD_TARGET, "{}", text::lossy_utf8(line));
}

// Reads until end of file whether or not debug records pass, so that the pipe never fills.
void log_output(PipeReader reader) {
  std::string pending;
  char buffer[8192];
  while (true) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) break;
    pending.append(buffer, *n);
    std::size_t start = 0;
    for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;) {
      log_line(std::string_view(pending).substr(start, newline - start));
      start = newline + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= LONGEST_LINE) {
      qo::log::debug(CHILD_TARGET, "{}",
                     text::lossy_utf8(std::string_view(pending).substr(0, LONGEST_LINE)));
      pending.erase(0, LONGEST_LINE);
    }
  }
  if (!pending.empty()) log_line(pending);
}

std::thread start_output_thread(pid_t pid, std::string_view stream, PipeReader reader) {
  std::string name = fmt::format("{}-{}", pid, stream);
  try {
    return std::thread([name, reader = std::move(reader)]() mutable {
      qo::log::set_thread_name(name);
      log_output(std::move(reader));
    });
  } catch (const std::system_error& error) {
    qo::log::error(CHILD_TARGET, "cannot start thread {}: {}", name, error.what());
    return {};
  }
}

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

OutputThreads& OutputThreads::operator=(OutputThreads&& other) noexcept {
  if (this != &other) {
    detach();
    threads_ = std::move(other.threads_);
  }
  return *this;
}

void OutputThreads::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void OutputThreads::detach() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
  threads_.clear();
}

void ChildHandle::start_logging_output() {
  stdin_.reset();
  if (stdout_) {
    output_threads_.add(start_output_thread(pid_, "stdout", std::move(*stdout_)));
    stdout_.reset();
  }
  if (stderr_) {
    output_threads_.add(start_output_thread(pid_, "stderr", std::move(*stderr_)));
    stderr_.reset();
  }
}

IoResult<ChildStatus> ChildHandle::wait_logging_output() {
  start_logging_output();
  IoResult<ChildStatus> status = wait();
  // Once the child is reaped its pipes reach end of file (in its own pid namespace, every process
  // holding them has ended with it), so the readers end; a child still running keeps its readers.
  if (status) {
    output_threads_.join();
  } else {
    output_threads_.detach();
  }
  return status;
}

}  // namespace sandbox::unshare
