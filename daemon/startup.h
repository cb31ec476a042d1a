// The daemon's start-up files: the single-instance guard over the pid file, the pid file and the
// address file. Paths default to the built-in ones; tests point them elsewhere.
#pragma once

#include <sys/resource.h>

#include <string>
#include <string_view>

#include "base/io_error.h"

namespace qo::daemon {

// The daemon's own OOM score adjustment; every sandbox runs with the default, 0.
inline constexpr int DAEMON_OOM_SCORE_ADJ = -999;

struct StartupPaths {
  std::string pid_file = "/var/lib/qo-sandboxd/sandboxd.pid";
  std::string address_file = "/var/lib/qo-sandboxd/SandboxdAddr";
  // The process table the guard looks the recorded pid up in.
  std::string proc_root = "/proc";
};

// The executable file name that identifies a running daemon.
inline constexpr std::string_view DAEMON_EXECUTABLE = "qo-sandboxd";

// True when the pid file names a live process whose executable is called qo-sandboxd. No pid file,
// or a process that cannot be looked up, is false; a pid file that exists but cannot be read (or
// is not UTF-8) is an error.
base::IoResult<bool> check_running_instance(const StartupPaths& paths = {});

// Writes this process's pid in decimal, without a newline, creating missing parent directories.
base::IoResult<> write_pid_file(const StartupPaths& paths = {});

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
