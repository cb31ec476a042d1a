// What a launch hands back: the handle of a started child, how a child ended, and the launcher's
// one error type.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "launcher/fds.h"

namespace qo::launcher {

struct ChildStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  // Exited: the low 8 bits of the exit status as a signed number (255 gives -1).
  std::int8_t code = 0;
  // Signaled: the signal and whether a core was dumped.
  int signal = 0;
  bool core_dumped = false;

  static ChildStatus exited(std::int8_t code) { return {Kind::Exited, code, 0, false}; }
  static ChildStatus signaled(int signal, bool core_dumped) {
    return {Kind::Signaled, 0, signal, core_dumped};
  }
  bool success() const { return kind == Kind::Exited && code == 0; }
  bool operator==(const ChildStatus&) const = default;
  // "exit status: 1" or "signal: 9" (with " (core dumped)").
  std::string to_string() const;
};

// The launcher's error: the one error shape, tagged with the step of the launch that failed. Its
// errno is described in the kernel's words.
class LaunchError : public base::IoError {
 public:
  enum class Kind : std::uint8_t {
    UnspecifiedSystemError,
    UnexpectedPipeValue,
    PipeCreationFailed,
    CloneFailed,
    ExecFailed,
    WorkDirFailed,
    DeathSignalFailed,
    SignalPipeFailed,
    WaitFailed,
    StdioSetupFailed,
    UserSwitchFailed,
    PivotRootFailed,
    RootChangeFailed,
    IdMappingFailed,
    BeforeUnfreezeFailed,
    BeforePivotRootFailed,
    BeforeExecFailed,
    BeforeCloneFailed,
    PipeReadTimeout,
    // The Command holds a text it could not store, or descriptor settings that cannot work.
    InvalidCommand,
    MountPropagationFailed,
    UnshareFailed,
    CapabilityDropFailed,
    SessionKeyringFailed,
    SyscallFilterFailed,
  };

  // Variants without payload.
  explicit LaunchError(Kind kind) : LaunchError(kind, 0) {}
  // Variants with an errno.
  LaunchError(Kind kind, std::int32_t code);
  // Variants with an inner error's text (InvalidCommand).
  LaunchError(Kind kind, std::string inner);
  // Variants with an inner error (hooks): its text follows the variant's message, its errno is
  // kept.
  LaunchError(Kind kind, const base::IoError& inner);

  // The variant a child's failure report names; UnexpectedPipeValue for an unknown code.
  static LaunchError from_failure_code(std::uint8_t code, std::int32_t os_errno);
  // Whether the variants of `kind` carry an errno (the others carry a code, a text or nothing).
  static bool carries_errno(Kind kind);

  Kind kind() const { return kind_; }
  // The errno; 0 for the variants without one.
  std::int32_t code() const { return code_; }

  bool operator==(const LaunchError&) const = default;

 private:
  Kind kind_;
  std::int32_t code_ = 0;
};

// Where a child's output goes besides the log, chunk by chunk as it is read. Its room is the
// flow control: while it has none the pipes are left unread, so a program that writes faster than
// the sink's reader takes blocks on its full pipe instead of growing the daemon's memory.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Bytes the child wrote on descriptor `fd` (1 or 2), in order. Called on the reading thread.
  virtual void take(int fd, std::string_view data) = 0;
  virtual bool has_room() const = 0;
  // A descriptor that polls readable once the sink has room again.
  virtual int room_fd() const = 0;
};

// Where a child's standard input comes from when it arrives as the run goes (an interactive
// caller): bytes in order, then the end. The reading thread writes them into the child's stdin pipe
// only as fast as the child takes them, so a source that holds a bounded amount passes the child's
// pace back to whoever fills it.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // The bytes waiting (empty when none), valid until the next `consume`. Called on the reading
  // thread only.
  virtual std::string_view available() = 0;
  // The first `count` bytes of `available` went to the child.
  virtual void consume(std::size_t count) = 0;
  // True once no byte waits and none will come again.
  virtual bool finished() const = 0;
  // A descriptor that polls readable while bytes wait or the input has finished.
  virtual int ready_fd() const = 0;
  // The child takes no more input (it closed its stdin or ended): what comes later is dropped.
  virtual void close() = 0;
};

// What a run's output may add to the log file: LIMIT bytes, each line counted with its record's
// layout (time, thread, target, level), so that short lines cannot make the log grow by many times
// the limit; then a count of the output bytes left out.
struct OutputLogBudget {
  static constexpr std::size_t LIMIT = 1024 * 1024;
  static constexpr std::size_t RECORD_OVERHEAD = 80;
  std::size_t left = LIMIT;
  std::size_t dropped = 0;
};

// One output pipe of a child, logged line by line at debug (target child) as it
// comes, under the name "{pid}-{stream}" in place of the logging thread's, while the shared budget
// lasts; every chunk also goes to the sink, when there is one.
class OutputLog {
 public:
  OutputLog(PipeReader reader, std::string name, int target);
  // -1 once the pipe reached end of file (poll skips it).
  int fd() const { return reader_ ? reader_->fd() : -1; }
  // One read; hands it to the sink and logs the lines it completes within the budget. At end of
  // file or on a failed read, logs the unterminated rest, closes the pipe and returns false.
  bool read_some(OutputSink* sink, OutputLogBudget& budget);

 private:
  void log_line(std::string_view line, OutputLogBudget& budget) const;
  void log_within_budget(std::string_view data, OutputLogBudget& budget);

  std::optional<PipeReader> reader_;
  std::string pending_;
  std::string name_;
  int target_;
};

// A started child. Releasing the handle closes the pipe ends it still holds and does nothing to
// the process; the process is reaped only by `wait`.
class ChildHandle {
 public:
  using PipeEnd = std::variant<PipeReader, PipeWriter>;

  ChildHandle(pid_t pid, std::optional<PipeWriter> stdin_writer,
              std::optional<PipeReader> stdout_reader, std::optional<PipeReader> stderr_reader);
  ChildHandle(ChildHandle&&) noexcept = default;
  ChildHandle& operator=(ChildHandle&&) noexcept = default;

  // In the daemon's pid namespace.
  pid_t pid() const { return pid_; }
  // Known once a wait has seen the child end.
  const std::optional<ChildStatus>& status() const { return status_; }

  // Waits for the child to end; the status is cached, so later calls make no system call.
  base::IoResult<ChildStatus> wait();
  // Feeds the stdin writer with the input (then closes it) and logs what the child writes on
  // stdout and stderr (as "{pid}-stdout" and "{pid}-stderr", within one OutputLogBudget for both)
  // until `ended`, a pidfd of the child, turns readable (true) or `deadline` passes (false). The
  // caller's own thread reads: a run needs no thread for its output, and the pipes never fill while
  // it waits unless the sink has no room.
  bool log_output_until(int ended, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Logs the output until the child ends and up to end of file (`ended` as above; -1 to open one),
  // then waits: the child's whole output is logged (and handed to the sink) on return.
  base::IoResult<ChildStatus> wait_logging_output(int ended = -1);

  // Bytes for the stdin writer, written as the child reads them while its output is logged; the
  // writer is closed once they are all written (at once when there are none).
  void set_input(std::string bytes) { input_ = std::move(bytes); }
  // The stdin writer is fed from `source` as its bytes arrive (instead of `set_input`'s bytes); the
  // writer is closed once the source has finished.
  void set_input_source(std::shared_ptr<InputSource> source) { source_ = std::move(source); }
  // The stdin writer is fed from the pipe `reader` by splicing (the pipe's pages move, no byte is
  // copied) as its bytes arrive, instead of either of the above; the writer is closed at the
  // pipe's end of file. The child never gets `reader` itself: it is someone else's pipe.
  void set_input_pipe(base::UniqueFd reader) { input_pipe_ = std::move(reader); }
  // Receives every chunk of output from now on.
  void set_output_sink(std::shared_ptr<OutputSink> sink) { sink_ = std::move(sink); }

  // The read end of the pipe on which the child's init reports how the program ended.
  void set_program_end(base::UniqueFd reader) { program_end_ = std::move(reader); }
  // How the program ended, as its init reported it; absent without an init or when the init
  // ended without a report (killed). Known after `wait`.
  const std::optional<ChildStatus>& program_status() const { return program_status_; }

  std::optional<PipeWriter>& stdin_writer() { return stdin_; }
  std::optional<PipeReader>& stdout_reader() { return stdout_; }
  std::optional<PipeReader>& stderr_reader() { return stderr_; }

 private:
  pid_t pid_;
  std::optional<ChildStatus> status_;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
  std::vector<OutputLog> output_;
  OutputLogBudget budget_;
  std::string input_;
  std::size_t input_written_ = 0;
  std::shared_ptr<OutputSink> sink_;
  std::shared_ptr<InputSource> source_;
  base::UniqueFd input_pipe_;
  // The child's pipe was full at the last splice: wait until it is writable, not for more input.
  bool child_pipe_full_ = false;
  base::UniqueFd program_end_;
  std::optional<ChildStatus> program_status_;

  void start_logging_output();
  void feed_input();
  void feed_from_source();
  void feed_from_pipe();
  void end_input();
  void read_program_end();
};

}  // namespace qo::launcher

template <>
struct fmt::formatter<qo::launcher::LaunchError> : fmt::formatter<std::string_view> {
  auto format(const qo::launcher::LaunchError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
