// The daemon's start-up files: the pid file, which is also the single-instance guard, and the
// address file. Paths default to the built-in ones; tests point them elsewhere.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace qo::daemon {

struct StartupPaths {
  std::string pid_file = "/var/lib/qo-sandboxd/sandboxd.pid";
  std::string address_file = "/var/lib/qo-sandboxd/SandboxdAddr";
};

// The single-instance guard: the pid file, open and locked (flock, exclusive) for as long as the
// descriptor lives, holding this process's pid in decimal without a newline. Missing parent
// directories are made. Nothing (and no error) when another process holds the lock: a daemon runs.
// The kernel drops the lock with its holder, however it ends, so a stale file never stops a start,
// and two daemons started at once cannot both pass, as a check of the recorded pid could.
base::IoResult<std::optional<base::UniqueFd>> lock_pid_file(const StartupPaths& paths = {});

// Writes `address` exactly as given; the directory must exist.
base::IoResult<> write_address_file(std::string_view address, const StartupPaths& paths = {});

struct OpenFileLimit {
  rlim_t soft_before;
  rlim_t soft;
  rlim_t hard;
};

// Raises the soft limit on open descriptors to the hard limit: the service defaults of init
// systems (1024) are far below what a busy endpoint needs, and a full table stops accepting.
base::IoResult<OpenFileLimit> raise_open_file_limit();

}  // namespace qo::daemon
