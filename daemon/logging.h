// The daemon's logging back end: the line layout on standard output and in a size-rolled file,
// built on spdlog and installed behind the logging interface of base/log.h.
#pragma once

#include <expected>
#include <string>

#include "base/io_error.h"
#include "base/log.h"

namespace qo::daemon {

// Where the file output and the older scheme's leftovers live; tests point these at a temporary
// directory.
struct LogPaths {
  std::string directory = "/var/log/qo-sandboxd";
  std::string file_name = "qo-sandboxd.log";
  // The file-system root searched for the older scheme's "/qo-sandboxd.{i}.log" files.
  std::string old_scheme_root = "/";
};

// How records reach the outputs: written by the thread that logs them, or queued for a writer
// thread of the log's own (which starts with the first record and ends when idle for a second).
enum class Delivery { Direct, Background };

// Builds both outputs and installs them process-wide, then deletes the older scheme's leftover
// files; an error text when the outputs cannot be built. Called again (by tests), it replaces the
// outputs.
base::IoResult<> configure(const LogPaths& paths, Delivery delivery = Delivery::Direct);

// Writes every record queued so far (Background delivery) before it returns.
void flush_log();

// Configures logging with the built-in paths and Background delivery, once; a failure (or a second
// call) ends the process with exit status 101.
void init_logging();

}  // namespace qo::daemon
