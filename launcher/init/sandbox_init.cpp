#include "launcher/init/sandbox_init.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <cerrno>
#include <climits>

#include "launcher/raw_syscall.h"

namespace qo::launcher {
namespace {

// The kernel's sigaction record (rt_sigaction), which takes an 8-byte mask.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr std::size_t KERNEL_SIGSET_SIZE = 8;
constexpr int LAST_SIGNAL = 64;

QO_CHILD_SIDE void set_default_disposition(int signal) {
  KernelSigaction action{};
  action.handler = SIG_DFL;
  raw_syscall(SYS_rt_sigaction, signal, as_arg(&action), 0, KERNEL_SIGSET_SIZE);
}

[[noreturn]] QO_CHILD_SIDE void exit_now(int status) {
  while (true) raw_syscall(SYS_exit_group, status);
}

QO_CHILD_SIDE int parse_descriptor(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  int value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > (INT_MAX - 9) / 10) return -1;
    value = value * 10 + (*text - '0');
  }
  return value;
}

}  // namespace

QO_CHILD_SIDE int execute_program(const char* program, char* const* argv, char* const* envp) {
  std::size_t name_length = 0;
  bool has_slash = false;
  for (const char* c = program; *c != '\0'; ++c, ++name_length) has_slash = has_slash || *c == '/';
  if (has_slash || name_length == 0) {
    return static_cast<int>(-raw_syscall(SYS_execve, as_arg(program), as_arg(argv), as_arg(envp)));
  }
  const char* search = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (char* const* entry = envp; *entry != nullptr; ++entry) {
    const char* e = *entry;
    if (e[0] == 'P' && e[1] == 'A' && e[2] == 'T' && e[3] == 'H' && e[4] == '=') search = e + 5;
  }
  char candidate[PATH_MAX];
  bool refused = false;
  int error = ENOENT;
  for (const char* directory = search;; ++directory) {
    const char* end = directory;
    while (*end != '\0' && *end != ':') ++end;
    const auto directory_length = static_cast<std::size_t>(end - directory);
    // An empty entry is the working directory, as in a shell.
    if (directory_length + 1 + name_length < sizeof candidate) {
      std::size_t at = 0;
      for (const char* c = directory; c != end; ++c) candidate[at++] = *c;
      if (directory_length != 0) candidate[at++] = '/';
      for (std::size_t i = 0; i <= name_length; ++i) candidate[at++] = program[i];
      error =
          static_cast<int>(-raw_syscall(SYS_execve, as_arg(candidate), as_arg(argv), as_arg(envp)));
      if (error == EACCES) {
        refused = true;
      } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                 error != ETIMEDOUT) {
        return error;
      }
    }
    if (*end == '\0') break;
    directory = end;
  }
  return refused ? EACCES : error;
}

QO_CHILD_SIDE void take_controlling_terminal() {
  termios settings;
  if (raw_syscall(SYS_ioctl, 0, TCGETS, as_arg(&settings)) != 0) return;
  raw_syscall(SYS_setsid);
  raw_syscall(SYS_ioctl, 0, TIOCSCTTY, 0);
}

[[noreturn]] QO_CHILD_SIDE void report_and_exit(int report_fd, FailureCode code, int error) {
  const auto value = static_cast<std::uint32_t>(error);
  const unsigned char report[FAILURE_REPORT_SIZE] = {
      static_cast<unsigned char>(code), static_cast<unsigned char>(value >> 24),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value)};
  // A failed write leaves the daemon with end of file or a time-out; nothing better is possible.
  raw_syscall(SYS_write, report_fd, as_arg(report), sizeof report);
  exit_now(127);
}

// Handlers of the daemon must never run in the child: they are reset while every signal is still
// blocked, and only then is the mask changed.
QO_CHILD_SIDE void reset_signals() {
  for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
    if (signal < 32) {
      set_default_disposition(signal);
      continue;
    }
    KernelSigaction current{};
    if (raw_syscall(SYS_rt_sigaction, signal, 0, as_arg(&current), KERNEL_SIGSET_SIZE) != 0) {
      continue;
    }
    if (current.handler != SIG_DFL && current.handler != SIG_IGN) set_default_disposition(signal);
  }
  std::uint64_t mask = 0;
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, as_arg(&mask), 0, KERNEL_SIGSET_SIZE);
}

// PID 1 of the sandbox: the kernel drops signals without a handler that are sent to the init of a
// pid namespace, so a program running as PID 1 would never see the time limit's SIGTERM. The
// init passes every signal on to the program (a caller's SIGINT, SIGWINCH or SIGUSR1 alike),
// reaps whatever ends in the namespace and ends with the program's status (128 + n when a signal
// n killed it). Every signal stays blocked, and a blocked signal is never dropped: all of them are
// taken with sigtimedwait, so none can stop or end the init.
QO_CHILD_SIDE void prepare_init_signals() {
  for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) set_default_disposition(signal);
  }
}

[[noreturn]] QO_CHILD_SIDE void be_init(int program, int program_end) {
  // Held here, a copy of the output pipes would keep the daemon's readers open after the program.
  if (program_end < 0) {
    raw_syscall(SYS_close_range, 0, INT_MAX, 0);
  } else {
    if (program_end > 0) raw_syscall(SYS_close_range, 0, program_end - 1, 0);
    raw_syscall(SYS_close_range, program_end + 1, INT_MAX, 0);
  }
  // Every signal but the two no process can wait for: whatever the daemon (or a process of the
  // sandbox) sends to the init is meant for the program.
  std::uint64_t waited = ~std::uint64_t{0};
  waited &= ~(std::uint64_t{1} << (SIGKILL - 1));
  waited &= ~(std::uint64_t{1} << (SIGSTOP - 1));
  while (true) {
    // Reaping before each wait also catches whatever ended before the first one.
    while (true) {
      int status = 0;
      const long ended = raw_syscall(SYS_wait4, -1, as_arg(&status), WNOHANG, 0);
      if (ended <= 0) break;
      if (ended != program) continue;
      if (program_end >= 0) raw_syscall(SYS_write, program_end, as_arg(&status), sizeof status);
      exit_now(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    }
    siginfo_t info;
    const long signal =
        raw_syscall(SYS_rt_sigtimedwait, as_arg(&waited), as_arg(&info), 0, KERNEL_SIGSET_SIZE);
    if (signal > 0 && signal != SIGCHLD) raw_syscall(SYS_kill, program, signal);
  }
}

QO_CHILD_SIDE int sandbox_init_main(int argc, char** argv, char** envp) {
  // Started by the launch only; anything else gets a plain failure.
  const int report = argc >= 6 ? parse_descriptor(argv[1]) : -1;
  const int program_end = argc >= 6 ? parse_descriptor(argv[2]) : -1;
  if (report < 0 || program_end < 0) return 127;
  const int release = parse_descriptor(argv[3]);
  prepare_init_signals();
  if (release >= 0) {
    // This process has memory of its own now: the daemon applies what must not touch its own
    // memory (the memory limit, the OOM score) before the program may start.
    const unsigned char running = INIT_RUNNING;
    raw_syscall(SYS_write, report, as_arg(&running), 1);
    unsigned char byte = 0;
    long got;
    do {
      got = raw_syscall(SYS_read, release, as_arg(&byte), 1);
    } while (got == -EINTR);
    // End of file: the daemon gave up on the launch (and kills this process).
    if (got != 1) exit_now(127);
    raw_syscall(SYS_close, release);
  }
  // The program's execve closes both: end of file on the report tells the daemon that the
  // program runs, and the program-end pipe is the init's alone.
  if (const long set = raw_syscall(SYS_fcntl, report, F_SETFD, FD_CLOEXEC); set != 0) {
    report_and_exit(report, FailureCode::Exec, static_cast<int>(-set));
  }
  if (const long set = raw_syscall(SYS_fcntl, program_end, F_SETFD, FD_CLOEXEC); set != 0) {
    report_and_exit(report, FailureCode::Exec, static_cast<int>(-set));
  }
  // A copy of this small program costs little, and the init goes on at once: its copy of the report
  // descriptor is closed before the program's execve ends, which the daemon waits for. (A fork:
  // no new stack, the child goes on with its copy of this one.)
  const long program = raw_syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (program < 0) report_and_exit(report, FailureCode::Clone, static_cast<int>(-program));
  if (program == 0) {
    take_controlling_terminal();
    reset_signals();
    report_and_exit(report, FailureCode::Exec, execute_program(argv[4], argv + 5, envp));
  }
  be_init(static_cast<int>(program), program_end);
}

}  // namespace qo::launcher
