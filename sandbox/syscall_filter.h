// The default system-call filter of every sandbox: the kernel surface behind most escapes from
// containers (new namespaces, mounts, keys, BPF, performance events, io_uring, module and kernel
// loading, other processes' memory, clocks, the kernel log) is refused, and so is every way of
// setting a set-user-id or set-group-id bit on a file. Built with libseccomp once per daemon and
// handed to each launch as a ready BPF program (the child installs it with a raw system call).
// README.md holds the table of what is refused and why.
#pragma once

#include <cerrno>
#include <memory>
#include <span>
#include <string_view>

#include "base/io_error.h"
#include "launcher/command.h"

namespace qo::sandbox {

// One refused system call, with the errno it answers: EPERM, or ENOSYS for calls whose absence
// makes the C library fall back to an older call that the filter can inspect (clone3, openat2,
// fchmodat2) or that a program must treat as unavailable (the new mount API).
struct RefusedCall {
  std::string_view name;
  int error = EPERM;
};

// The calls refused whatever their arguments.
std::span<const RefusedCall> refused_calls();

// The filter's BPF program; an error when libseccomp cannot build or export it.
base::IoResult<std::shared_ptr<const launcher::SyscallFilter>> build_default_syscall_filter();

}  // namespace qo::sandbox
