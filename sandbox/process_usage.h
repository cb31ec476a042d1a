// What a run's processes use right now, read from /proc: for listing live runs, not for billing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace qo::sandbox {

struct ProcessUsage {
  // Resident memory summed over the processes (pages two of them share count twice).
  std::uint64_t resident_bytes = 0;
  // User and system time of the processes, and of their descendants that have ended and been
  // waited for (a sandbox's init reaps every orphan, so nothing that ended is lost).
  std::uint64_t cpu_time_ns = 0;
  std::size_t processes = 0;
};

// A sandbox holds at most this many tasks (its pids limit); a walk stops there, so that a fork
// bomb cannot make a listing slow.
inline constexpr std::size_t MOST_PROCESSES_READ = 4096;

// The usage of `root` and every process below it, found through each thread's "children" file
// under `proc`. Processes that end during the walk are skipped; an error only when `root` itself
// cannot be read.
base::IoResult<ProcessUsage> process_tree_usage(pid_t root, const std::string& proc = "/proc");

// The fields of a "/proc/{pid}/stat" text this needs: CPU ticks (own and of waited-for children)
// and resident pages. Absent when the text is not a stat line.
struct StatFields {
  std::uint64_t cpu_ticks = 0;
  std::uint64_t resident_pages = 0;
};
std::optional<StatFields> parse_proc_stat(std::string_view text);

}  // namespace qo::sandbox
