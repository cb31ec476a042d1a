// Where this host keeps the cgroup controllers that runs are limited with, found once per process,
// and the start-up clean-up of run groups that an earlier instance left behind.
//
// Each of memory, cpu and pids is used on a version 1 hierarchy when this process has a group in
// one, else on the unified hierarchy when it is available there. A group with processes of its
// own cannot hand controllers down on the unified hierarchy, so the process first moves into a
// leaf group below its group and enables the controllers in its group for the run groups, which
// are made beside the leaf.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "cgroups/cgroup.h"
#include "mounts/mount.h"

namespace qo::cgroups {

// The name of the leaf group the process moves into on the unified hierarchy.
inline constexpr std::string_view DAEMON_LEAF_GROUP = "qo-sandboxd";

// The controllers runs are limited with.
inline constexpr std::string_view RUN_CONTROLLERS[] = {"memory", "cpu", "pids"};

// The unified hierarchy as this process sees it: the directory of its own group (from the "0::"
// line of /proc/self/cgroup below the first cgroup2 mount at or under `root`) and the run
// controllers that group offers. Absent when no cgroup2 file system is mounted there.
struct UnifiedGroup {
  std::string directory;
  std::vector<std::string> controllers;
};
std::optional<UnifiedGroup> find_unified_group(std::string_view proc_cgroup_text,
                                               std::span<const mounts::MountInfo> mounts,
                                               std::string_view root = CGROUP_ROOT);

// Moves this process into the leaf group below `group` and enables `controllers` for the groups
// beside it.
base::IoResult<> delegate_unified_controllers(const UnifiedGroup& group,
                                        std::span<const std::string> controllers);

// The places of this process's controllers, found (and on the unified hierarchy set up) by the
// first call; every call returns the same. Fails only when /proc/self/cgroup cannot be read.
base::IoResult<Cgroup> host_cgroup();

// The start-up work of the daemon: finds the controllers (logging a warning for each that is on
// neither hierarchy) and sweeps the run groups of an earlier instance.
base::IoResult<> init_host_cgroups();

// Kills and removes every pid-named group below this process's groups whose process is not owned
// by a live parent (an earlier instance's run, left by a crash); each is logged once. Groups of
// another live instance, whose child still has its parent, are left alone.
void sweep_stale_run_groups(const Cgroup& base);

}  // namespace qo::cgroups
