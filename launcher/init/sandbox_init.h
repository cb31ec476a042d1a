// PID 1 of a sandbox: the small init that starts the program, passes it the signals the kernel
// would drop for an init without handlers, reaps every process that ends in the sandbox and ends
// with the program's status.
//
// It runs either in the launched child itself or, where the daemon could load it, as a program of
// its own (the image built into the daemon, executed from a sealed memory file): then nothing of
// the daemon's memory stays in the sandbox and the launch need not copy it. Everything here is
// async-signal-safe: system calls only, no allocation, locks or logging.
#pragma once

#include <cstddef>
#include <cstdint>

// The child runs on a stack the sanitizers do not know, in a process whose other threads are
// gone; their no-return bookkeeping and reports may allocate or lock. So the child's own
// functions are left uninstrumented and never inlined into instrumented callers.
#define QO_CHILD_SIDE __attribute__((no_sanitize("address", "undefined", "thread"), noinline))

namespace qo::launcher {

// The first byte of a child's 5-byte failure report; the same numbers name the daemon's own
// failures of clone, id mapping and process group.
enum class FailureCode : std::uint8_t {
  MoveReportDescriptor = 1,
  Clone = 2,
  Exec = 3,
  WorkDir = 4,
  DeathSignal = 5,
  WakeupRead = 6,
  Redirection = 7,
  UserSwitch = 8,
  RootChange = 9,
  BeforePivotRootHook = 14,
  BeforeExecHook = 15,
  PivotRoot = 16,
  MountPropagation = 17,
  Unshare = 18,
  Capabilities = 19,
  SessionKeyring = 20,
  SyscallFilter = 21,
};

// What a child that enters its user namespace late writes on the report pipe once it has: the
// daemon may then write its id maps.
inline constexpr unsigned char READY_FOR_ID_MAPS = 'r';
// What an init that waits for a second release writes on the report pipe once it runs: the
// sandbox no longer shares the daemon's memory.
inline constexpr unsigned char INIT_RUNNING = 'i';

inline constexpr std::size_t FAILURE_REPORT_SIZE = 5;

// Writes a failure report and ends the process with status 127.
[[noreturn]] void report_and_exit(int report_fd, FailureCode code, int error);

// Every signal back to its default action (where it was handled, or for the classic signals also
// where it was ignored) and an empty mask: the state a program expects at its start.
void reset_signals();

// Before the program exists: setting SIG_DFL for SIGCHLD discards a SIGCHLD already pending, and
// an ignored SIGCHLD would have the kernel reap the program without a status.
void prepare_init_signals();

// The init's loop once the program runs (every signal blocked). Closes every descriptor first but
// `program_end` (when not -1), on which it writes the program's wait status (PROGRAM_END_SIZE
// bytes, native order) right before it ends: its own exit status cannot tell a program killed by
// signal n from one that exited with 128 + n.
[[noreturn]] void be_init(int program, int program_end);

inline constexpr std::size_t PROGRAM_END_SIZE = sizeof(int);

// A program whose standard input is a terminal gets it as its controlling terminal, in a session
// of its own, as a login would give it: job control and the terminal's Ctrl-C then work inside. A
// terminal that is another session's stays as it is (the call fails and is left at that).
void take_controlling_terminal();

// Executes `program` as a shell would: a name without a slash is looked for in the directories
// of the environment's PATH (the usual list without one), and the first candidate that the kernel
// executes wins. Returns only on failure, with the errno of the last candidate, or EACCES when a
// candidate was there but refused.
int execute_program(const char* program, char* const* argv, char* const* envp);

// The image of the init program, run as
//   qo-sandbox-init REPORT-FD PROGRAM-END-FD RELEASE-FD PROGRAM ARGV0 ARGV1 ...
// with the program's environment and every signal blocked; the program's failure to execute is
// reported on REPORT-FD like any other launch failure, how it ended on PROGRAM-END-FD. With a
// RELEASE-FD (not "-"), the init first writes INIT_RUNNING on REPORT-FD and starts the program
// only once it has read a byte there; end of file ends it. Returns -1
// where it cannot be used (no image in this build, or the kernel refused the sealed memory file),
// and then the child is the init itself.
int sandbox_init_program();

// The init program's own entry.
int sandbox_init_main(int argc, char** argv, char** envp);

}  // namespace qo::launcher
