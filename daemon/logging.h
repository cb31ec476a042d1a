// The daemon's logging back end: the line layout on standard output and in a size-rolled file,
// built on spdlog and installed behind the logging interface of base/log.h.
#pragma once

#include <expected>
#include <string>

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

// Builds both outputs and installs them process-wide, then deletes the older scheme's leftover
// files; an error text when the outputs cannot be built. Called again (by tests), it replaces the
// outputs.
std::expected<void, std::string> configure(const LogPaths& paths);

// Configures logging with the built-in paths, once; a failure (or a second call) ends the process
// with exit status 101.
void init_logging();

}  // namespace qo::daemon
