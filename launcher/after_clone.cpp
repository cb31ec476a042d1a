#include "launcher/after_clone.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <initializer_list>

namespace qo::launcher {
namespace {

// Ends the child when the daemon thread that made it goes, or gives up on it before releasing it.
constexpr int DEATH_SIGNAL = SIGKILL;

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

// Closes [from, to) except the numbers in `spared` (ascending) and the `also_spared` ones.
QO_CHILD_SIDE void close_range_sparing(CloseRange range, std::span<const int> spared,
                                       std::initializer_list<int> also_spared) {
  int next = range.from;
  while (next < range.to) {
    int stop = range.to;
    for (int fd : spared) {
      if (fd >= next) {
        if (fd < stop) stop = fd;
        break;
      }
    }
    for (int fd : also_spared) {
      if (fd >= next && fd < stop) stop = fd;
    }
    close_span(next, stop - 1);
    // `to` may be the largest descriptor number: stepping past it would overflow.
    if (stop >= range.to) break;
    next = stop + 1;
  }
}

QO_CHILD_SIDE void report_stack_use(const ChildPlan& plan) {
  std::size_t untouched = 0;
  while (untouched < plan.stack_size && plan.stack_low[untouched] == STACK_FILL_BYTE) ++untouched;
  const std::size_t used = plan.stack_size - untouched;
  [[maybe_unused]] ssize_t written = ::write(plan.stack_report_fd, &used, sizeof used);
}

// Returns once the daemon has written the id maps and run its before_unfreeze hooks.
QO_CHILD_SIDE void wait_for_release(const ChildPlan& plan, int report) {
  while (true) {
    char byte;
    ssize_t n = ::read(plan.wakeup_read, &byte, 1);
    if (n == 1) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      report_and_exit(report, FailureCode::WakeupRead, errno);
    }
    // End of file: the daemon gave up on this child (or died) before releasing it.
    ::kill(::getpid(), DEATH_SIGNAL);
    // The init of a new pid namespace ignores signals it sends itself.
    ::_exit(127);
  }
}

// The pivot into a prepared root mount: the caller's root path may name another directory by now,
// so the mount is entered through its descriptor and pivoted into as the working directory; the
// old root then lies on top of it until it is detached.
QO_CHILD_SIDE void switch_into_mount(const ChildPlan& plan, int report) {
  if (::syscall(SYS_pivot_root, ".", ".") != 0)
    report_and_exit(report, FailureCode::PivotRoot, errno);
  if (plan.unmount_old_root && ::umount2(".", MNT_DETACH) != 0) {
    report_and_exit(report, FailureCode::PivotRoot, errno);
  }
}

// Writes `value` in decimal into `buffer` (room for any int) and returns it.
QO_CHILD_SIDE char* decimal(int value, char (&buffer)[12]) {
  char* end = buffer + sizeof buffer;
  *--end = '\0';
  auto rest = static_cast<unsigned>(value);
  do {
    *--end = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  return end;
}

// Sends `fd` over the Unix socket `socket`. 0 or errno.
QO_CHILD_SIDE int send_descriptor(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  __builtin_memcpy(CMSG_DATA(header), &fd, sizeof fd);
  while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// What follows are leaf system calls with small frames.
[[noreturn]] QO_CHILD_SIDE void exec_program(const ChildPlan& plan, int report, int program_end,
                                             int wakeup) {
  if (plan.stack_report_fd >= 0) report_stack_use(plan);

  const bool init_program = plan.run_init && plan.init_program >= 0;
  const bool init_waits = init_program && plan.init_awaits_release;
  // The report descriptor closes on exec anyway and must stay open to report a failing execve.
  for (const CloseRange& range : plan.close_ranges) {
    if (range.from < range.to) {
      close_range_sparing(range, plan.sorted_targets,
                          {report, init_program ? plan.init_program : -1,
                           init_program ? program_end : -1, init_waits ? wakeup : -1});
    }
  }

  if (init_program) {
    // The init reports the program's own execve on it, and so must keep it across its own.
    if (::fcntl(report, F_SETFD, 0) != 0) report_and_exit(report, FailureCode::Exec, errno);
    if (::fcntl(program_end, F_SETFD, 0) != 0) report_and_exit(report, FailureCode::Exec, errno);
    char number[12];
    plan.init_argv[1] = decimal(report, number);
    char end_number[12];
    plan.init_argv[2] = decimal(program_end, end_number);
    char wakeup_number[12];
    if (init_waits) {
      if (::fcntl(wakeup, F_SETFD, 0) != 0) report_and_exit(report, FailureCode::Exec, errno);
      plan.init_argv[3] = decimal(wakeup, wakeup_number);
    }
    // Every signal stays blocked: the init takes the ones it handles with sigtimedwait.
    ::syscall(SYS_execveat, plan.init_program, "", plan.init_argv, plan.envp, AT_EMPTY_PATH);
    report_and_exit(report, FailureCode::Exec, errno);
  }

  take_controlling_terminal();
  reset_signals();

  report_and_exit(report, FailureCode::Exec, execute_program(plan.program, plan.argv, plan.envp));
}

struct ProgramStart {
  const ChildPlan* plan;
  int report;
};

QO_CHILD_SIDE int start_program(void* start) {
  const auto* program = static_cast<const ProgramStart*>(start);
  // Its copy of the program-end descriptor closes at its execve.
  exec_program(*program->plan, program->report, -1, -1);
}

// The first number at or above 3 that no redirection overwrites.
QO_CHILD_SIDE int lowest_free_descriptor(const ChildPlan& plan) {
  int lowest = 3;
  if (!plan.sorted_targets.empty() && plan.sorted_targets.back() >= lowest) {
    lowest = plan.sorted_targets.back() + 1;
  }
  return lowest;
}

// Lets go of what the daemon's other launches need, asks for the death signal and waits to be
// released (unless the release comes after the root switch).
QO_CHILD_SIDE void detach_from_daemon(const ChildPlan& plan, int report) {
  ::close(plan.wakeup_write);

  // Other launches' pipes may have been open in the daemon at clone time. Held here while this
  // child waits to be released, they would keep those launches from seeing end of file.
  for (const CloseRange& range : plan.close_ranges) {
    if (range.from < range.to) close_range_sparing(range, plan.kept_open, {});
  }

  if (::prctl(PR_SET_PDEATHSIG, DEATH_SIGNAL, 0, 0, 0) != 0) {
    report_and_exit(report, FailureCode::DeathSignal, errno);
  }

  if (plan.enter_after_root_switch == 0) wait_for_release(plan, report);
}

// The report descriptor, the program-end pipe and the wakeup descriptor the init keeps, moved
// clear of the numbers that redirections overwrite.
QO_CHILD_SIDE void move_clear_of_redirections(const ChildPlan& plan, int& report, int& program_end,
                                              int& wakeup) {
  if (report < 3 || is_target(plan, report)) {
    int moved = ::fcntl(report, F_DUPFD_CLOEXEC, lowest_free_descriptor(plan));
    if (moved < 0) report_and_exit(report, FailureCode::MoveReportDescriptor, errno);
    report = moved;
  }
  if (program_end >= 0 && (program_end < 3 || is_target(plan, program_end))) {
    program_end = ::fcntl(program_end, F_DUPFD_CLOEXEC, lowest_free_descriptor(plan));
    if (program_end < 0) report_and_exit(report, FailureCode::MoveReportDescriptor, errno);
  }
  if (plan.init_awaits_release && (wakeup < 3 || is_target(plan, wakeup))) {
    wakeup = ::fcntl(wakeup, F_DUPFD_CLOEXEC, lowest_free_descriptor(plan));
    if (wakeup < 0) report_and_exit(report, FailureCode::MoveReportDescriptor, errno);
  }
}

// Mounts made private, the new root built and entered, the old one gone.
QO_CHILD_SIDE void switch_root(const ChildPlan& plan, int report) {
  if (plan.make_mounts_private &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    report_and_exit(report, FailureCode::MountPropagation, errno);
  }

  if (plan.new_root_mount >= 0) {
    // Attached on top of the old root, which pivot_root needs as the new root's parent.
    if (::syscall(SYS_move_mount, plan.new_root_mount, "", AT_FDCWD, "/",
                  MOVE_MOUNT_F_EMPTY_PATH) != 0 ||
        ::fchdir(plan.new_root_mount) != 0) {
      report_and_exit(report, FailureCode::PivotRoot, errno);
    }
  }

  if (plan.before_pivot_root != nullptr && *plan.before_pivot_root) {
    if (int result = (*plan.before_pivot_root)(); result != 0) {
      report_and_exit(report, FailureCode::BeforePivotRootHook, hook_error(result));
    }
  }

  if (!plan.has_root_switch) return;
  if (plan.new_root_mount >= 0 || plan.new_root_from_hook) {
    switch_into_mount(plan, report);
  } else {
    if (::syscall(SYS_pivot_root, plan.new_root, plan.put_old) != 0) {
      report_and_exit(report, FailureCode::PivotRoot, errno);
    }
    if (plan.unmount_old_root && ::umount2(plan.unmount_path, MNT_DETACH) != 0) {
      report_and_exit(report, FailureCode::PivotRoot, errno);
    }
  }
  if (::chroot("/") != 0) report_and_exit(report, FailureCode::RootChange, errno);
  if (::chdir("/") != 0) report_and_exit(report, FailureCode::RootChange, errno);
}

// The namespaces entered once the root is switched (the user namespace, whose id maps the daemon
// writes in between), then the host name.
QO_CHILD_SIDE void enter_late_namespaces(const ChildPlan& plan, int report) {
  // Joined while the child still holds the daemon's privileges: a namespace made ahead by the
  // daemon belongs to the daemon's user namespace, which the sandbox's is not allowed to enter.
  if (plan.network_namespace >= 0 && ::setns(plan.network_namespace, CLONE_NEWNET) != 0) {
    report_and_exit(report, FailureCode::Unshare, errno);
  }
  if (plan.enter_after_root_switch != 0) {
    if (::unshare(plan.enter_after_root_switch) != 0) {
      report_and_exit(report, FailureCode::Unshare, errno);
    }
    const unsigned char ready = READY_FOR_ID_MAPS;
    [[maybe_unused]] ssize_t written = ::write(report, &ready, 1);
    wait_for_release(plan, report);
    if (plan.enter_after_release != 0 && ::unshare(plan.enter_after_release) != 0) {
      report_and_exit(report, FailureCode::Unshare, errno);
    }
  }

  if (plan.hostname != nullptr && ::sethostname(plan.hostname, plan.hostname_length) != 0) {
    report_and_exit(report, FailureCode::Unshare, errno);
  }
}

// Capabilities dropped, the session keyring joined, the run's ids taken.
QO_CHILD_SIDE void become_the_run_user(const ChildPlan& plan, int report) {
  // Dropping needs the capability to change capabilities, which the ids' change takes away.
  for (int capability : plan.dropped_capabilities) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      report_and_exit(report, FailureCode::Capabilities, errno);
    }
  }
  // Anonymous, and made while the child is still root: it counts against root's key quota
  // rather than the run's user's, whose quota every sandbox of that user shares.
  if (plan.own_session_keyring &&
      ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr, 0, 0, 0) < 0) {
    report_and_exit(report, FailureCode::SessionKeyring, errno);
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
  // The kernel drops the death signal when the identity changes: without it again, a sandbox
  // running as another user would outlive a daemon that was killed. The daemon thread that made
  // the child waits for it until its execve, so it cannot have gone before this point.
  if ((plan.has_uid || plan.has_gid || plan.has_groups) &&
      ::prctl(PR_SET_PDEATHSIG, DEATH_SIGNAL, 0, 0, 0) != 0) {
    report_and_exit(report, FailureCode::DeathSignal, errno);
  }
}

// Each redirection in place, a descriptor kept as it is losing only its close-on-exec flag.
QO_CHILD_SIDE void redirect_descriptors(const ChildPlan& plan, int report) {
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
}

// The child's steps from the clone to the program, in order; each step reports its own failure
// and exits.
//
// The child may run in the daemon's own memory (CLONE_VM, see plan.cpp) rather than a copy of it.
// That is safe because:
//  - the daemon thread that cloned it does nothing until the child has executed its program or
//    been reaped, and the plan and everything it points into stay alive and unchanged until then;
//  - the child only reads the plan and writes nothing but its own stack (and the init's argument
//    slots, which only it uses);
//  - it takes no heap memory, no locks and no C library state that takes locks (no stdio, no
//    logging, raw system calls for the ids), so a lock another daemon thread held at clone time
//    cannot stop it and nothing it leaves behind is seen by the daemon;
//  - it ends only by execve, which gives it a memory of its own, or by _exit.
[[noreturn]] QO_CHILD_SIDE void run_child(const ChildPlan& plan) {
  int report = plan.report_write;
  int program_end = plan.program_end_write;
  int wakeup = plan.wakeup_read;

  detach_from_daemon(plan, report);
  move_clear_of_redirections(plan, report, program_end, wakeup);
  switch_root(plan, report);
  enter_late_namespaces(plan, report);

  if (plan.before_exec != nullptr && *plan.before_exec) {
    if (int result = (*plan.before_exec)(); result != 0) {
      report_and_exit(report, FailureCode::BeforeExecHook, hook_error(result));
    }
  }

  become_the_run_user(plan, report);
  if (plan.work_dir != nullptr && ::chdir(plan.work_dir) != 0) {
    report_and_exit(report, FailureCode::WorkDir, errno);
  }
  redirect_descriptors(plan, report);

  // Last: every step above may use what the filter denies (mounts, unshare, keyctl).
  if (plan.syscall_filter != nullptr) {
    const int socket = plan.syscall_notification_socket;
    const unsigned flags = socket >= 0 ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    long installed = -1;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        (installed = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, plan.syscall_filter)) <
            0) {
      report_and_exit(report, FailureCode::SyscallFilter, errno);
    }
    if (socket >= 0) {
      // Whoever holds the listener answers for the kernel: it must never reach the program.
      const int error = send_descriptor(socket, static_cast<int>(installed));
      ::close(static_cast<int>(installed));
      ::close(socket);
      if (error != 0) report_and_exit(report, FailureCode::SyscallFilter, error);
    }
  }

  if (plan.run_init && plan.init_program < 0) {
    prepare_init_signals();
    ProgramStart start{&plan, report};
    // The program's process shares this one's memory and this one waits until its execve
    // (CLONE_VFORK), as the C library's spawn does: copying the daemon's address space a second
    // time, and tearing that copy down again at the execve, would cost more than the rest of the
    // start. The C library's clone only makes the system call; its fork would also run the
    // daemon's fork handlers, which take locks.
    const int program =
        ::clone(start_program, plan.program_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    if (program < 0) report_and_exit(report, FailureCode::Clone, errno);
    be_init(program, program_end);
  }
  exec_program(plan, report, program_end, wakeup);
}

}  // namespace

QO_CHILD_SIDE int child_after_clone(void* plan) {
  run_child(*static_cast<const ChildPlan*>(plan));
}

}  // namespace qo::launcher
