// Finding a helper program of the host (such as iptables) and running it to its end, outside any
// sandbox.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace qo::launcher {

// The search path of a process that names none: a sandbox's program, and the daemon's own search
// for its helpers.
inline constexpr std::string_view DEFAULT_PATH =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The first candidate on PATH (or DEFAULT_PATH) that exists; "{name} command not found" (ENOENT)
// when none does.
base::IoResult<std::string> find_command(std::string_view name);
// The same search over an explicit search path.
base::IoResult<std::string> find_command_in(std::string_view name, std::string_view search_path);

// How long an outside program may run before it is killed and its run reported as an error.
inline constexpr std::chrono::milliseconds COMMAND_TIME_LIMIT{60'000};

// Runs `program` with `args` (argv[0] is `program`), standard input inherited, standard output
// discarded, and waits for it. A non-zero exit is an error whose message is the program's standard
// error text (invalid UTF-8 replaced, trailing newline kept), or "{program} exited with status {n}"
// when it wrote none. A program still running after `time_limit` is killed, reaped and reported
// with ETIMEDOUT. Spawn and wait failures carry their errno.
base::IoResult<> run_command(std::string_view program, const std::vector<std::string>& args,
                             std::chrono::milliseconds time_limit = COMMAND_TIME_LIMIT);

}  // namespace qo::launcher
