/*
 * Sums memory and CPU time over a process tree by walking /proc from a root pid. The walk keeps a
 * stack of pids: each one popped has its stat text parsed, its figures added to the totals and its
 * children pushed. Nothing holds the tree still meanwhile, so the figures come from slightly
 * different moments, and a pid that vanishes is dropped without looking for children below it.
 */
#include "sandbox/process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"

namespace qo::sandbox {

namespace {

// Fields after the command name's closing parenthesis, counted from the state (field 3).
constexpr std::size_t UTIME = 14 - 3;
constexpr std::size_t CUTIME = 16 - 3;
constexpr std::size_t RSS = 24 - 3;

// The pids listed in every "/proc/{pid}/task/{tid}/children" of `pid`: a child is listed under the
// thread that made it.
std::vector<pid_t> children_of(pid_t pid, const std::string& proc) {
  std::vector<pid_t> children;
  const std::string tasks = proc + "/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(tasks.c_str()), ::closedir);
  // A process that has already gone counts as having no children.
  if (!directory) return children;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (entry->d_name[0] == '.') continue;
    auto listed = base::read_file(tasks + "/" + entry->d_name + "/children");
    // The thread can end between the listing and this read; the others are still tried.
    if (!listed) continue;
    for (std::string_view child : base::text::split_white_space(*listed))
      if (auto number = base::text::parse_integer<pid_t>(child)) children.push_back(*number);
  }
  return children;
}

}  // namespace

std::optional<StatFields> parse_proc_stat(std::string_view text) {
  // The command name may hold spaces and parentheses; it ends at the last ')'.
  const auto name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  const auto fields = base::text::split_white_space(text.substr(name_end + 1));
  // RSS is the highest index used below, so this one check covers the CPU fields too.
  if (fields.size() <= RSS) return std::nullopt;
  StatFields parsed;
  // Indices 11 to 14 are fields 14 to 17: own user and system time, then the same two for
  // waited-for children.
  for (std::size_t field = UTIME; field <= CUTIME + 1; ++field) {
    // The children's times are signed in the kernel's format.
    auto ticks = base::text::parse_integer<std::int64_t>(fields[field]);
    if (!ticks) return std::nullopt;
    if (*ticks > 0) parsed.cpu_ticks += static_cast<std::uint64_t>(*ticks);
  }
  auto pages = base::text::parse_integer<std::int64_t>(fields[RSS]);
  if (!pages) return std::nullopt;
  parsed.resident_pages = *pages > 0 ? static_cast<std::uint64_t>(*pages) : 0;
  return parsed;
}

base::IoResult<ProcessUsage> process_tree_usage(pid_t root, const std::string& proc) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  ProcessUsage usage;
  std::vector<pid_t> pending{root};
  // Only pids whose stat was parsed count toward the cap; reaching it leaves the remaining stack
  // out of the totals, without an error.
  while (!pending.empty() && usage.processes < MOST_PROCESSES_READ) {
    const pid_t pid = pending.back();
    pending.pop_back();
    auto stat = base::read_file(proc + "/" + std::to_string(pid) + "/stat");
    std::optional<StatFields> fields = stat ? parse_proc_stat(*stat) : std::nullopt;
    if (!fields) {
      if (pid != root) continue;  // ended meanwhile
      if (!stat) return std::unexpected(stat.error());
      return std::unexpected(
          base::IoError::other("not a stat line: " + proc + "/" + std::to_string(pid) + "/stat"));
    }
    ++usage.processes;
    usage.resident_bytes += fields->resident_pages * static_cast<std::uint64_t>(page_size);
    // Multiplying first keeps fractions of a second: at 100 ticks per second, 250 ticks give
    // 2,500,000,000 ns.
    usage.cpu_time_ns +=
        fields->cpu_ticks * 1'000'000'000ULL / static_cast<std::uint64_t>(ticks_per_second);
    for (pid_t child : children_of(pid, proc)) pending.push_back(child);
  }
  return usage;
}

}  // namespace qo::sandbox
