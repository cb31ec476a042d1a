// Running a helper program of the host (such as iptables) to its end, outside any sandbox.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace qo::launcher {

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
