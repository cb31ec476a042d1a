// Per-run control groups in the cgroup version 1 hierarchies of the memory and cpu controllers.
//
// A run's group is made below the daemon's own group in each hierarchy, named after the child's
// pid, while the child waits to be released; the run's limits are written after the child has
// been placed in it. Once the child has exited, the peak memory use and the CPU bandwidth counters
// are read into the run's statistics cell and the group directories are removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "sandbox/fsutil.h"

namespace sandbox {

namespace unshare {
class Command;
}

inline constexpr std::string_view CGROUP_ROOT = "/sys/fs/cgroup";

// The counters of a group's "cpu.stat"; absent when the file or the line could not be read.
struct CpuStats {
  std::optional<std::uint64_t> nr_periods;
  std::optional<std::uint64_t> throttled_time;  // nanoseconds
  bool operator==(const CpuStats&) const = default;
};

// One statistic of a run: untouched until the cgroup code stores a value, which may itself say
// "absent" (a file that could not be read).
template <class T>
class StatSlot {
 public:
  StatSlot() = default;
  static StatSlot of(T value) {
    StatSlot slot;
    slot.set(std::move(value));
    return slot;
  }
  bool touched() const { return value_.has_value(); }
  // Only when touched.
  const T& value() const { return *value_; }
  T value_or(T untouched) const { return value_ ? *value_ : std::move(untouched); }
  void set(T value) { value_ = std::move(value); }
  bool operator==(const StatSlot&) const = default;

 private:
  std::optional<T> value_;
};

using MemorySlot = StatSlot<std::optional<std::uint64_t>>;
using CpuSlot = StatSlot<CpuStats>;

// The statistics of one run, shared by the run's handle and its cgroup's after_exit hook. Lock
// order: this cell's mutex before any `Cgroup`'s mutex.
struct RunStatsCell {
  struct Values {
    MemorySlot max_memory_usage;
    CpuSlot cpu_stats;
    bool operator==(const Values&) const = default;
  };

  mutable std::shared_mutex mutex;
  Values values;  // guarded by `mutex`

  // A copy taken under the reader lock.
  Values snapshot() const;
};

struct CgroupOptions {
  std::optional<std::uint64_t> memory_limit;  // bytes
  std::optional<float> cpu_quota;             // CPUs; 1.0 is one CPU's full time
  std::shared_ptr<RunStatsCell> stats;

  // The record with a fresh statistics cell.
  static CgroupOptions make(std::optional<std::uint64_t> memory_limit,
                            std::optional<float> cpu_quota);
};

class Cgroup {
 public:
  // The controllers of this process from /proc/self/cgroup, or the error of reading it.
  static IoResult<Cgroup> make();
  // The controllers from the text of a /proc/self/cgroup; each listed group is looked for below
  // `root`, and a group that is not there is replaced by "/". Malformed lines are warned about and
  // skipped.
  static Cgroup from_proc_text(std::string_view text, std::string_view root = CGROUP_ROOT);

  // "/sys/fs/cgroup/{controller}{base}/{group_name}"; absent without a base path for the
  // controller or without a group name.
  std::optional<std::string> controller_path(std::string_view controller) const;

  // Makes sure the hierarchies are writable, then makes the groups of the limits that are set,
  // places `pids` in them and writes the limits. A CPU quota that is not a positive finite number
  // (or too large to count in microseconds) is refused with EINVAL before anything is touched.
  // Nothing is undone on failure; `remove` does that.
  IoResult<> create();
  // Untouched without a memory limit; else the peak use, absent when unreadable.
  MemorySlot max_memory_usage() const;
  // Untouched without a CPU quota; else the counters, absent when unreadable.
  CpuSlot cpu_stats() const;
  // Removes the group directories that exist, memory first.
  IoResult<> remove();

  // Controller name ("memory", "cpu") to the base path of this process's group.
  std::map<std::string, std::string> controllers;
  std::optional<std::string> group_name;
  std::vector<pid_t> pids;
  std::optional<std::uint64_t> memory_limit;
  std::optional<float> cpu_quota;
};

// The counters of a "cpu.stat" text; lines other than "nr_periods N" and "throttled_time N" are
// ignored, and a later line wins.
CpuStats parse_cpu_stat(std::string_view text);

// One entry of the cgroup root directory.
struct HierarchyEntry {
  std::string name;
  bool is_symlink = false;
};

// A hierarchy of memory or cpu to mount (again) at `mount_point` with the controllers `options`.
struct HierarchyMount {
  std::string mount_point;
  std::string options;
  bool unmount_first = false;  // mounted read-only now
  bool operator==(const HierarchyMount&) const = default;
};

// What has to be mounted so that every hierarchy holding memory or cpu is writable, given the
// mount table and the entries of the cgroup root. The systemd hierarchy is never touched.
std::vector<HierarchyMount> plan_hierarchy_mounts(std::span<const fsutil::MountInfo> mounts,
                                                  std::span<const HierarchyEntry> entries);
// Reads the mount table and the cgroup root and carries out that plan. Serialized within the
// process.
IoResult<> ensure_hierarchies_writable();

using CgroupBeforeUnfreezeHook = std::function<std::expected<void, std::string>(pid_t)>;
using CgroupAfterExitHook = std::function<std::expected<void, std::string>(std::optional<pid_t>)>;

// Two hooks sharing `cgroup` behind one mutex. before_unfreeze names the group after the pid and,
// when a limit is given, creates it; after_exit stores the statistics in the options' cell (its
// writer lock taken before the cgroup's mutex) and removes the groups. Errors are texts.
struct CgroupHooks {
  CgroupBeforeUnfreezeHook before_unfreeze;
  CgroupAfterExitHook after_exit;
};
CgroupHooks make_cgroup_hooks(Cgroup cgroup, const CgroupOptions& options);

// Makes the run's `Cgroup` and appends its hooks to the command's before_unfreeze and after_exit
// lists; fails only when /proc/self/cgroup cannot be read.
IoResult<> attach_cgroup(const CgroupOptions& options, unshare::Command& command);

}  // namespace sandbox
