#include "launcher/child.h"

#include <fcntl.h>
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

namespace qo::launcher {
namespace {

constexpr std::string_view LOG_TARGET = "sandbox::unshare::child";
// A child that writes without line breaks is logged in pieces of this size rather than held in
// memory without bound.
constexpr std::size_t LONGEST_LINE = 64 * 1024;
// One read of a pipe: as much as a full pipe holds, so that a fast writer costs few wake-ups.
constexpr std::size_t READ_SIZE = 64 * 1024;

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
    : base::IoError{std::string(message_of(kind)), 0, {}}, kind_(kind), code_(code) {
  if (carries_errno(kind)) {
    os_errno = code;
    context = fmt::format("{} (os error {})", base::errno_description(code), code);
  }
}

LaunchError::LaunchError(Kind kind, std::string inner)
    : base::IoError{std::string(message_of(kind)), 0, std::move(inner)}, kind_(kind) {}

LaunchError::LaunchError(Kind kind, const base::IoError& inner)
    : base::IoError{std::string(message_of(kind)), inner.os_errno, inner.text()}, kind_(kind) {}

ChildHandle::ChildHandle(pid_t pid, std::optional<PipeWriter> stdin_writer,
                         std::optional<PipeReader> stdout_reader,
                         std::optional<PipeReader> stderr_reader)
    : pid_(pid),
      stdin_(std::move(stdin_writer)),
      stdout_(std::move(stdout_reader)),
      stderr_(std::move(stderr_reader)) {}

base::IoResult<ChildStatus> ChildHandle::wait() {
  if (status_) return *status_;
  while (true) {
    int raw = 0;
    pid_t result = ::waitpid(pid_, &raw, 0);
    if (result < 0) {
      if (errno == EINTR) continue;
      return base::last_os_error();
    }
    if (result != pid_)
      return std::unexpected(base::IoError::other("waitpid returned another process"));
    if (WIFEXITED(raw)) {
      status_ = ChildStatus::exited(static_cast<std::int8_t>(WEXITSTATUS(raw) & 0xFF));
      read_program_end();
      return *status_;
    }
    if (WIFSIGNALED(raw)) {
      status_ = ChildStatus::signaled(WTERMSIG(raw), WCOREDUMP(raw));
      read_program_end();
      return *status_;
    }
    // A ptrace stop: the child has not ended yet.
  }
}

OutputLog::OutputLog(PipeReader reader, std::string name, int target)
    : reader_(std::move(reader)), name_(std::move(name)), target_(target) {}

void OutputLog::log_line(std::string_view line, OutputLogBudget& budget) const {
  // What the record costs the log file: the line and the record's own layout around it.
  const std::size_t cost = line.size() + OutputLogBudget::RECORD_OVERHEAD;
  if (cost > budget.left) {
    // The log keeps a prefix of the output: nothing after the first line that does not fit.
    budget.left = 0;
    budget.dropped += line.size();
    return;
  }
  budget.left -= cost;
  if (line.ends_with('\r')) line.remove_suffix(1);
  base::log::debug(LOG_TARGET, "{}", base::text::lossy_utf8(line));
}

void OutputLog::log_within_budget(std::string_view data, OutputLogBudget& budget) {
  if (budget.left == 0) {
    budget.dropped += data.size();
    return;
  }
  base::log::ThreadNameForLog named(name_);
  pending_.append(data);
  std::size_t start = 0;
  for (std::size_t newline; (newline = pending_.find('\n', start)) != std::string::npos;) {
    log_line(std::string_view(pending_).substr(start, newline - start), budget);
    budget.dropped += budget.left == 0;  // the line feed
    start = newline + 1;
  }
  pending_.erase(0, start);
  while (pending_.size() >= LONGEST_LINE) {
    log_line(std::string_view(pending_).substr(0, LONGEST_LINE), budget);
    pending_.erase(0, LONGEST_LINE);
  }
  if (budget.left == 0) {
    budget.dropped += pending_.size();
    pending_.clear();
  }
}

bool OutputLog::read_some(OutputSink* sink, OutputLogBudget& budget) {
  if (!reader_) return false;
  char buffer[READ_SIZE];
  auto n = reader_->read(buffer);
  // A terminal's one descriptor is also the input's, which is non-blocking: nothing there yet.
  if (!n && n.error().os_errno == EAGAIN) return true;
  if (!n || *n == 0) {
    if (!pending_.empty()) {
      base::log::ThreadNameForLog named(name_);
      log_line(pending_, budget);
    }
    pending_.clear();
    reader_.reset();
    return false;
  }
  const std::string_view data(buffer, *n);
  if (sink != nullptr) sink->take(target_, data);
  log_within_budget(data, budget);
  return true;
}

void ChildHandle::start_logging_output() {
  if (input_pipe_ && stdin_) {
    const int flags = ::fcntl(stdin_->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(stdin_->fd(), F_SETFL, flags | O_NONBLOCK) != 0) end_input();
  } else if (input_pipe_) {
    end_input();
  } else if (source_ && stdin_) {
    const int flags = ::fcntl(stdin_->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(stdin_->fd(), F_SETFL, flags | O_NONBLOCK) != 0) end_input();
  } else if (source_) {
    end_input();
  } else if (input_written_ >= input_.size()) {
    stdin_.reset();
    std::string().swap(input_);
  } else if (stdin_) {
    // Written as the child takes it, between reads of its output.
    const int flags = ::fcntl(stdin_->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(stdin_->fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
      stdin_.reset();
      std::string().swap(input_);
    }
  }
  if (stdout_) {
    output_.emplace_back(std::move(*stdout_), fmt::format("{}-stdout", pid_), 1);
    stdout_.reset();
  }
  if (stderr_) {
    output_.emplace_back(std::move(*stderr_), fmt::format("{}-stderr", pid_), 2);
    stderr_.reset();
  }
}

void ChildHandle::feed_input() {
  while (stdin_ && input_written_ < input_.size()) {
    const std::size_t chunk = std::min<std::size_t>(input_.size() - input_written_, READ_SIZE);
    const ssize_t n = ::write(stdin_->fd(), input_.data() + input_written_, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // A child that closed its input (EPIPE) takes no more of it.
    if (n <= 0) break;
    input_written_ += static_cast<std::size_t>(n);
  }
  stdin_.reset();
  std::string().swap(input_);
}

void ChildHandle::end_input() {
  stdin_.reset();
  if (source_) source_->close();
  source_.reset();
  input_pipe_.reset();
}

void ChildHandle::feed_from_pipe() {
  // As much as either pipe allows per splice: both are pipes, so this moves page references. A
  // few splices per call, so that a program taking input as fast as it comes still lets the loop
  // see its end and the time limit.
  constexpr std::size_t MOST = 1 << 20;
  for (int splices = 0; splices < 16 && stdin_ && input_pipe_; ++splices) {
    const ssize_t n = ::splice(input_pipe_.get(), nullptr, stdin_->fd(), nullptr, MOST,
                               SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN) {
      // Either the input is empty or the child's pipe is full: the next wait is for the one
      // that holds it up.
      pollfd child{stdin_->fd(), POLLOUT, 0};
      if (::poll(&child, 1, 0) < 0) return;
      if ((child.revents & POLLERR) != 0) return end_input();
      child_pipe_full_ = (child.revents & POLLOUT) == 0;
      return;
    }
    // End of file, or the child closed its input (EPIPE): no more input.
    return end_input();
  }
}

void ChildHandle::feed_from_source() {
  while (stdin_ && source_) {
    const std::string_view waiting = source_->available();
    if (waiting.empty()) {
      if (source_->finished()) end_input();
      return;
    }
    const ssize_t n =
        ::write(stdin_->fd(), waiting.data(), std::min<std::size_t>(waiting.size(), READ_SIZE));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // A child that closed its input (EPIPE) takes no more of it.
    if (n <= 0) return end_input();
    source_->consume(static_cast<std::size_t>(n));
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
    const bool room = !sink_ || sink_->has_room();
    // Bytes that arrived are written as the pipe takes them; until some arrive, the source's
    // descriptor says when.
    if (source_) feed_from_source();
    if (input_pipe_) feed_from_pipe();
    int await_room = -1;   // the child's pipe, while input waits for room in it
    int await_input = -1;  // where input comes from, while the child's pipe has room for it
    if (stdin_ && source_) {
      if (source_->available().empty())
        await_input = source_->ready_fd();
      else
        await_room = stdin_->fd();
    } else if (stdin_ && input_pipe_) {
      if (child_pipe_full_)
        await_room = stdin_->fd();
      else
        await_input = input_pipe_.get();
    } else if (stdin_) {
      await_room = stdin_->fd();
    }
    // A pidfd turns readable when its process ends; a closed pipe's -1 is skipped. Without room
    // in the sink the pipes wait, and the sink's descriptor tells when to read them again.
    std::vector<pollfd> watched{{ended, POLLIN, 0},
                                {room ? -1 : sink_->room_fd(), POLLIN, 0},
                                {await_room, POLLOUT, 0},
                                {await_input, POLLIN, 0}};
    constexpr std::size_t FIRST_PIPE = 4;
    for (const auto& log : output_) watched.push_back({room ? log.fd() : -1, POLLIN, 0});
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    // A failed poll cannot tell; the caller's wait then decides.
    if (ready < 0) return true;
    if (ready == 0) return false;
    if (watched[2].revents != 0) {
      if (source_)
        feed_from_source();
      else if (input_pipe_)
        feed_from_pipe();
      else
        feed_input();
    }
    for (std::size_t i = 0; i < output_.size(); ++i) {
      if (watched[i + FIRST_PIPE].revents != 0) output_[i].read_some(sink_.get(), budget_);
    }
    if (watched[0].revents != 0) return true;
    // Descriptors that are always ready (a fast writer's output, input taken as fast as it
    // comes) would otherwise keep poll from ever timing out.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
  }
}

base::IoResult<ChildStatus> ChildHandle::wait_logging_output(int ended) {
  start_logging_output();
  if (!output_.empty() && !status_) {
    base::UniqueFd own;
    if (ended < 0) {
      own = base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
      ended = own.get();
    }
    // Without a pidfd the pipes' end of file, which comes with the child's end, is the wait.
    if (ended >= 0) log_output_until(ended, std::nullopt);
  }
  // What was not written by now has no reader any more.
  end_input();
  std::string().swap(input_);
  // Once the child has ended its pipes reach end of file (in its own pid namespace, every process
  // holding them has ended with it). A sink without room still holds them back.
  for (auto& log : output_) {
    while (true) {
      if (sink_ && !sink_->has_room()) {
        pollfd room{sink_->room_fd(), POLLIN, 0};
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) break;
        continue;
      }
      // A terminal may still be taking the last output in after its program ended.
      if (log.fd() < 0) break;
      pollfd readable{log.fd(), POLLIN, 0};
      if (::poll(&readable, 1, -1) < 0 && errno != EINTR) break;
      if (!log.read_some(sink_.get(), budget_)) break;
    }
  }
  output_.clear();
  if (budget_.dropped > 0) {
    base::log::debug(LOG_TARGET, "[pid {}] {} more bytes of output were not logged", pid_,
                     budget_.dropped);
    budget_.dropped = 0;
  }
  sink_.reset();
  return wait();
}

void ChildHandle::read_program_end() {
  if (!program_end_) return;
  // The init wrote its report before it ended, and the child has been reaped: it is there or it
  // never comes. Another launch's child may hold a copy of the write end for a moment, so no
  // read may wait for end of file.
  pollfd readable{program_end_.get(), POLLIN, 0};
  int raw = 0;
  if (::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0 &&
      ::read(program_end_.get(), &raw, sizeof raw) == static_cast<ssize_t>(sizeof raw)) {
    if (WIFEXITED(raw)) {
      program_status_ = ChildStatus::exited(static_cast<std::int8_t>(WEXITSTATUS(raw) & 0xFF));
    } else if (WIFSIGNALED(raw)) {
      program_status_ = ChildStatus::signaled(WTERMSIG(raw), WCOREDUMP(raw));
    }
  }
  program_end_.reset();
}

}  // namespace qo::launcher
