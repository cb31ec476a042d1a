// Per-run control groups of the memory, cpu and pids controllers, each controller on whichever
// hierarchy the host binds it to: a version 1 hierarchy of its own, or the unified (version 2) one.
//
// A run's group is made below the daemon's own group in each version 1 hierarchy, and beside the
// daemon's leaf group in the unified one, named after the child's pid. On version 1 the child is
// born in its groups (the thread that clones it joins them for the clone); on the unified
// hierarchy it is placed in its group while it waits to be released; the run's limits are written
// after the child has been placed in it, the memory limit only once the sandbox has memory of its
// own (the child shares the daemon's until its init's execve). Every run has groups of memory, cpu
// and pids, limits or not, and a task limit. Once the child has exited, the peak memory use, the
// CPU bandwidth counters and whether the OOM killer struck are read into the run's statistics cell
// and the groups are removed.
#pragma once

#include <sys/types.h>

#include <chrono>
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
#include "mounts/mount.h"

namespace qo::launcher {
class Command;
}

namespace qo::cgroups {

inline constexpr std::string_view CGROUP_ROOT = "/sys/fs/cgroup";
// The pids.max of every run: far above what a headless browser needs (a few hundred tasks), far
// below what would starve the host.
inline constexpr std::uint64_t RUN_TASK_LIMIT = 4096;
// A launch's groups are named this and its cloning thread's id until the child's pid names them.
inline constexpr std::string_view LAUNCH_GROUP_PREFIX = "qo-launch-";

enum class Hierarchy { V1, Unified, None };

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
// Whether the kernel's OOM killer killed a process of the run.
using OomSlot = StatSlot<bool>;

// The statistics of one run, shared by the run's handle and its cgroup's after_exit hook. Lock
// order: this cell's mutex before any `Cgroup`'s mutex.
struct RunStatsCell {
  struct Values {
    MemorySlot max_memory_usage;
    CpuSlot cpu_stats;
    OomSlot oom_killed;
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
  // Where this process's controllers live, found once per process (see cgroup_host.h), or the
  // error of reading /proc/self/cgroup.
  static base::IoResult<Cgroup> make();
  // The controllers from the text of a /proc/self/cgroup; each listed group is looked for below
  // `root`, and a group that is not there is replaced by "/". Malformed lines are warned about and
  // skipped.
  static Cgroup from_proc_text(std::string_view text, std::string_view root = CGROUP_ROOT);

  // The hierarchy a controller is used on: version 1 when this process has a group in a version 1
  // hierarchy of it, else the unified one when it is enabled there for the run groups.
  Hierarchy hierarchy_of(std::string_view controller) const;

  // Version 1: "/sys/fs/cgroup/{controller}{base}/{group_name}"; unified: "{unified}/{group_name}".
  // Absent without a place for the controller or without a group name.
  std::optional<std::string> controller_path(std::string_view controller) const;

  // Makes sure the version 1 hierarchies in use are writable, then makes the groups of every run
  // controller the host has, places `pids` in them and writes the CPU quota and the task limit
  // that are set (the memory limit is limit_memory's). A CPU quota that is not a positive finite
  // number (or too large to count in microseconds) is refused with EINVAL before anything is
  // touched; so is a limit whose controller is on neither hierarchy. Nothing is undone on
  // failure; `remove` does that.
  base::IoResult<> create();
  // Version 1, on the thread about to clone a run's child: makes the groups (named `group_name`)
  // of the controllers on version 1 hierarchies with their task limit, and moves the calling
  // thread alone into them, so that the child is born in them: it runs no instruction outside
  // them, and no process is moved, which on version 1 takes the kernel's global lock on the
  // groups of every process and waits for a read-copy-update grace period. The thread must call
  // leave_v1_groups right after the clone. Undone on failure. On the unified hierarchy a thread
  // can't be moved alone; its group is made by `create` once the child exists.
  base::IoResult<> enter_v1_groups();
  // Moves the calling thread back into this process's own groups; failures are logged.
  void leave_v1_groups();
  // Renames the groups the child was born in after its pid, which becomes `group_name`, so that
  // they are named as every run group is (see sweep_stale_run_groups).
  base::IoResult<> name_after(pid_t pid);
  // The directory of this process's own group of a version 1 controller.
  std::string own_group(std::string_view controller) const;
  // Writes the memory limit, when one is set, into the memory group made by `create`. A limit
  // below what the group already holds fails with a text that says so (version 1 refuses it;
  // on the unified hierarchy the OOM killer ends the group's processes).
  base::IoResult<> limit_memory() const;
  // Untouched without a memory limit; else the peak use, absent when unreadable (version 2
  // kernels before 5.19 have no memory.peak).
  MemorySlot max_memory_usage() const;
  // Untouched without a CPU quota; else the counters, absent when unreadable.
  CpuSlot cpu_stats() const;
  // Untouched without a memory limit; else whether the OOM killer killed a process of the group
  // (false when unreadable).
  OomSlot oom_killed() const;
  // Kills what is left in the run's groups and removes them: every controller is tried, a group
  // that is already gone counts as removed, and the first error is returned.
  base::IoResult<> remove();
  // Ends every process of the run at once, however fast it forks, and leaves the groups in place:
  // "cgroup.kill" on the unified hierarchy; on version 1 the pids group is frozen for forks
  // (pids.max 0: no task can be made any more) and each listed process is killed, for at most
  // `patience`. Nothing for a run without groups.
  void kill_all(std::chrono::milliseconds patience = std::chrono::seconds(1)) const;

  // Version 1: controller name ("memory", "cpu", "pids") to the base path of this process's group.
  std::map<std::string, std::string> controllers;
  // Unified hierarchy: the directory the run groups are made in (the parent of the daemon's leaf
  // group) and the controllers enabled for them there.
  std::optional<std::string> unified;
  std::vector<std::string> unified_controllers;
  std::optional<std::string> group_name;
  std::vector<pid_t> pids;
  std::optional<std::uint64_t> memory_limit;
  std::optional<float> cpu_quota;
  std::optional<std::uint64_t> pids_limit;
  // The version 1 controllers whose groups the calling thread is in now (enter_v1_groups), those
  // a child was born in, and those renamed after it.
  std::vector<std::string_view> entered_v1;
  std::vector<std::string_view> launched_in_v1;
  std::vector<std::string_view> renamed_v1;
};

// The counters of a "cpu.stat" text: "nr_periods N", and the throttled time from "throttled_time N"
// (version 1, nanoseconds) or "throttled_usec N" (version 2, microseconds); other lines are
// ignored, and a later line wins.
CpuStats parse_cpu_stat(std::string_view text);
// The "oom_kill N" counter of a "memory.events" or "memory.oom_control" text; absent without one.
std::optional<std::uint64_t> parse_oom_kill(std::string_view text);

// The processes listed in a group's "cgroup.procs"; none when it cannot be read.
std::vector<pid_t> group_processes(const std::string& group);
// Kills every process of the group ("cgroup.kill" where the kernel has it, else SIGKILL to each
// listed process until none is left, for at most `patience`) and removes the directory, retrying
// briefly while the kernel still counts dying tasks. A group that is already gone counts as
// removed.
base::IoResult<> kill_and_remove_group(
    const std::string& group, std::chrono::milliseconds patience = std::chrono::seconds(5));

// Small readers for the text of cgroup and proc files.
namespace cgroup_text {
// Lines at "\n"; a final newline does not make an empty last line.
std::vector<std::string_view> lines(std::string_view text);
// Tokens separated by runs of ASCII white space.
std::vector<std::string_view> fields(std::string_view text);
// An unsigned decimal number and nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);
}  // namespace cgroup_text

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
std::vector<HierarchyMount> plan_hierarchy_mounts(std::span<const mounts::MountInfo> mounts,
                                                  std::span<const HierarchyEntry> entries);
// Reads the mount table and the cgroup root and carries out that plan. Serialized within the
// process.
base::IoResult<> ensure_hierarchies_writable();

using CgroupBeforeUnfreezeHook = std::function<base::IoResult<>(pid_t)>;
using CgroupAfterExitHook = std::function<base::IoResult<>(std::optional<pid_t>)>;

// Ends every process of a run at once (Cgroup::kill_all); does nothing once the run's groups are
// removed, so that a late call never reaches a later run's groups of the same name.
using GroupKill = std::function<void()>;

// The hooks and the run's group kill sharing `cgroup` behind one mutex. before_clone and
// after_clone put the child into its version 1 groups at its birth (enter_v1_groups,
// leave_v1_groups); before_unfreeze names the groups after the pid, creates those not made at the
// clone (the unified hierarchy's) with the task limit and writes the CPU quota; with_own_memory
// writes the memory limit; after_exit stores the statistics in the options' cell (its writer lock
// taken before the cgroup's mutex) and removes the groups.
struct CgroupHooks {
  std::function<base::IoResult<>()> before_clone;
  std::function<void()> after_clone;
  CgroupBeforeUnfreezeHook before_unfreeze;
  // Writes the memory limit; run once the child has memory of its own.
  CgroupBeforeUnfreezeHook with_own_memory;
  CgroupAfterExitHook after_exit;
  GroupKill kill;
};
CgroupHooks make_cgroup_hooks(Cgroup cgroup, const CgroupOptions& options);

// Makes the run's `Cgroup`, appends its hooks to the command's before_clone, after_clone,
// at_clone, with_own_memory and after_exit lists and returns its group kill; fails only when
// /proc/self/cgroup cannot be read.
base::IoResult<GroupKill> attach_cgroup(const CgroupOptions& options, launcher::Command& command);

}  // namespace qo::cgroups
