#include "launcher/after_clone.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// The child runs on a stack the sanitizers do not know, in a process whose other threads are
// gone; their no-return bookkeeping and reports may allocate or lock. So the child's own
// functions are left uninstrumented and never inlined into instrumented callers.
#define QO_CHILD_SIDE __attribute__((no_sanitize("address", "undefined"), noinline))

namespace sandbox::unshare {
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

[[noreturn]] QO_CHILD_SIDE void report_and_exit(int report_fd, FailureCode code, int error) {
  const auto value = static_cast<std::uint32_t>(error);
  const unsigned char report[FAILURE_REPORT_SIZE] = {
      static_cast<unsigned char>(code), static_cast<unsigned char>(value >> 24),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value)};
  // A failed write leaves the daemon with end of file or a time-out; nothing better is possible.
  [[maybe_unused]] ssize_t written = ::write(report_fd, report, sizeof report);
  ::_exit(127);
}

QO_CHILD_SIDE int hook_error(int result) {
  return result > 0 ? result : HOOK_ERROR_WITHOUT_ERRNO;
}

QO_CHILD_SIDE bool is_target(const ChildPlan& plan, int fd) {
  for (int target : plan.sorted_targets) {
    if (target == fd) return true;
  }
  return false;
}

// Closes [from, to] (inclusive), with close_range where the kernel has it.
QO_CHILD_SIDE void close_span(int from, int to) {
  if (from > to) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) {
    return;
  }
  for (int fd = from; fd <= to; ++fd) ::close(fd);
}

// Closes [from, to) except the numbers in `spared` (ascending) and `also_spared`.
QO_CHILD_SIDE void close_range_sparing(CloseRange range, std::span<const int> spared,
                                       int also_spared) {
  int next = range.from;
  while (next < range.to) {
    int stop = range.to;
    for (int fd : spared) {
      if (fd >= next) {
        if (fd < stop) stop = fd;
        break;
      }
    }
    if (also_spared >= next && also_spared < stop) stop = also_spared;
    close_span(next, stop - 1);
    // `to` may be the largest descriptor number: stepping past it would overflow.
    if (stop >= range.to) break;
    next = stop + 1;
  }
}

QO_CHILD_SIDE void set_default_disposition(int signal) {
  KernelSigaction action{};
  action.handler = SIG_DFL;
  ::syscall(SYS_rt_sigaction, signal, &action, nullptr, KERNEL_SIGSET_SIZE);
}

// Handlers of the daemon must never run in the child: they are reset while every signal is still
// blocked, and only then is the mask changed.
QO_CHILD_SIDE void reset_signals(const ChildPlan& plan) {
  for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
    if (plan.restore_sigmask && signal < 32) {
      set_default_disposition(signal);
      continue;
    }
    KernelSigaction current{};
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, KERNEL_SIGSET_SIZE) != 0) continue;
    if (current.handler != SIG_DFL && current.handler != SIG_IGN) set_default_disposition(signal);
  }
  std::uint64_t mask = 0;
  if (!plan.restore_sigmask) {
    for (int signal = 1; signal <= LAST_SIGNAL; ++signal) {
      if (sigismember(&plan.original_mask, signal) == 1) mask |= std::uint64_t{1} << (signal - 1);
    }
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, KERNEL_SIGSET_SIZE);
}

QO_CHILD_SIDE void write_pid_into_environment(const ChildPlan& plan) {
  char digits[12];
  std::size_t count = 0;
  auto pid = static_cast<unsigned long>(::getpid());
  do {
    digits[sizeof digits - 1 - count] = static_cast<char>('0' + pid % 10);
    pid /= 10;
    ++count;
  } while (pid != 0 && count < sizeof digits);
  for (const PidPosition& position : plan.pid_positions) {
    char* value = plan.envp[position.index] + position.offset;
    for (std::size_t i = 0; i < count; ++i) value[i] = digits[sizeof digits - count + i];
  }
}

QO_CHILD_SIDE void report_stack_use(const ChildPlan& plan) {
  std::size_t untouched = 0;
  while (untouched < plan.stack_size && plan.stack_low[untouched] == STACK_FILL_BYTE) ++untouched;
  const std::size_t used = plan.stack_size - untouched;
  [[maybe_unused]] ssize_t written = ::write(plan.stack_report_fd, &used, sizeof used);
}

[[noreturn]] QO_CHILD_SIDE void run_child(const ChildPlan& plan) {
  int report = plan.report_write;

  ::close(plan.wakeup_write);

  // Other launches' pipes may have been open in the daemon at clone time. Held here while this
  // child waits to be released, they would keep those launches from seeing end of file.
  for (const CloseRange& range : plan.close_ranges) {
    if (range.from < range.to) close_range_sparing(range, plan.kept_open, -1);
  }

  if (plan.death_signal != 0 && ::prctl(PR_SET_PDEATHSIG, plan.death_signal, 0, 0, 0) != 0) {
    report_and_exit(report, FailureCode::DeathSignal, errno);
  }

  // Released by the daemon once the id maps and before_unfreeze hooks are in place.
  while (true) {
    char byte;
    ssize_t n = ::read(plan.wakeup_read, &byte, 1);
    if (n == 1) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      report_and_exit(report, FailureCode::WakeupRead, errno);
    }
    // End of file: the daemon gave up on this child (or died) before releasing it.
    if (plan.death_signal == 0) break;
    set_default_disposition(plan.death_signal);
    std::uint64_t unblock = std::uint64_t{1} << (plan.death_signal - 1);
    ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &unblock, nullptr, KERNEL_SIGSET_SIZE);
    ::kill(::getpid(), plan.death_signal);
    // The init of a new pid namespace ignores signals it sends itself.
    ::_exit(127);
  }

  // Keep the report descriptor clear of the numbers that redirections overwrite.
  if (report < 3 || is_target(plan, report)) {
    int lowest = 3;
    if (!plan.sorted_targets.empty() && plan.sorted_targets.back() >= lowest) {
      lowest = plan.sorted_targets.back() + 1;
    }
    int moved = ::fcntl(report, F_DUPFD_CLOEXEC, lowest);
    if (moved < 0) report_and_exit(report, FailureCode::MoveReportDescriptor, errno);
    report = moved;
  }

  for (const NamespaceToJoin& join : plan.joins) {
    if (::setns(join.fd, join.flag) != 0) report_and_exit(report, FailureCode::Setns, errno);
  }

  if (!plan.pid_positions.empty()) write_pid_into_environment(plan);

  if (plan.make_mounts_private &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report_and_exit(report, FailureCode::PivotRoot, errno);
  }

  if (plan.before_pivot_root != nullptr && *plan.before_pivot_root) {
    if (int result = (*plan.before_pivot_root)(); result != 0) {
      report_and_exit(report, FailureCode::BeforePivotRootHook, hook_error(result));
    }
  }

  if (plan.has_root_switch) {
    if (::syscall(SYS_pivot_root, plan.new_root, plan.put_old) != 0) {
      report_and_exit(report, FailureCode::PivotRoot, errno);
    }
    if (plan.unmount_old_root && ::umount2(plan.unmount_path, MNT_DETACH) != 0) {
      report_and_exit(report, FailureCode::PivotRoot, errno);
    }
    if (::chroot("/") != 0) report_and_exit(report, FailureCode::RootChange, errno);
    if (::chdir("/") != 0) report_and_exit(report, FailureCode::WorkDir, errno);
  }

  if (plan.before_exec != nullptr && *plan.before_exec) {
    if (int result = (*plan.before_exec)(); result != 0) {
      report_and_exit(report, FailureCode::BeforeExecHook, hook_error(result));
    }
  }

  if (plan.has_caps && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
    report_and_exit(report, FailureCode::Capabilities, errno);
  }
  // Raw system calls: the C library's set*id wrappers would try to signal the daemon's other
  // threads, which this copy of the process does not have.
  if (plan.has_gid && ::syscall(SYS_setgid, plan.gid) != 0) {
    report_and_exit(report, FailureCode::UserSwitch, errno);
  }
  if (plan.has_groups && ::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0) {
    report_and_exit(report, FailureCode::UserSwitch, errno);
  }
  if (plan.has_uid && ::syscall(SYS_setuid, plan.uid) != 0) {
    report_and_exit(report, FailureCode::UserSwitch, errno);
  }
  if (plan.has_caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {{plan.caps[0], plan.caps[0], plan.caps[0]},
                                      {plan.caps[1], plan.caps[1], plan.caps[1]}};
    if (::syscall(SYS_capset, &header, data) != 0) {
      report_and_exit(report, FailureCode::Capabilities, errno);
    }
    for (unsigned cap = 0; cap < 64; ++cap) {
      if (((plan.caps[cap / 32] >> (cap % 32)) & 1) == 0) continue;
      if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0 && errno == EOPNOTSUPP) {
        break;
      }
    }
  }

  if (plan.work_dir != nullptr && ::chdir(plan.work_dir) != 0) {
    report_and_exit(report, FailureCode::WorkDir, errno);
  }

  for (const Redirection& redirection : plan.redirections) {
    if (redirection.source == redirection.target) {
      int flags = ::fcntl(redirection.target, F_GETFD);
      if (flags < 0 || ::fcntl(redirection.target, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
        report_and_exit(report, FailureCode::Redirection, errno);
      }
    } else if (::dup2(redirection.source, redirection.target) < 0) {
      report_and_exit(report, FailureCode::Redirection, errno);
    }
  }

  // What follows are leaf system calls with small frames.
  if (plan.stack_report_fd >= 0) report_stack_use(plan);

  // The report descriptor closes on exec anyway and must stay open to report a failing execve.
  for (const CloseRange& range : plan.close_ranges) {
    if (range.from < range.to) close_range_sparing(range, plan.sorted_targets, report);
  }

  reset_signals(plan);

  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(report, FailureCode::Exec, errno);
}

}  // namespace

QO_CHILD_SIDE int child_after_clone(void* plan) {
  run_child(*static_cast<const ChildPlan*>(plan));
}

}  // namespace sandbox::unshare
