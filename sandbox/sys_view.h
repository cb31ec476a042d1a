// What a sandbox sees at /sys: a read-only sysfs of its own network namespace, and at
// /sys/fs/cgroup its own groups, read-only, through its cgroup namespace. Programs size themselves
// from these files (a JVM its heap from memory.limit_in_bytes or memory.max, runtimes their
// thread pools from the CPU quota); without them they read the host's figures and the memory limit
// ends them instead of their collector.
//
// Both are mounted by the child once it is in its own user, network and cgroup namespaces, so the
// kernel shows only the sandbox's devices and the run's groups (the namespace's root is the run's
// group, which the child joined before it entered the namespace). On version 1 a small read-only
// tmpfs holds one directory per hierarchy the run has a group in (memory, cpu, pids with whatever
// controllers share their hierarchy, and a link per controller of a shared one); a hierarchy the
// run has no group in would show the daemon's group and is left out. On the unified hierarchy its
// mount is /sys/fs/cgroup itself, rooted at the run's group.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cgroups/cgroup.h"

namespace qo::sandbox {

// One hierarchy mounted below /sys/fs/cgroup on version 1.
struct CgroupHierarchyView {
  // Its directory: its controllers joined by commas, or "unified" for the unified hierarchy next
  // to version 1 ones.
  std::string directory;
  // Its version 1 controllers, each also a link to `directory` when there are several; none for
  // the unified hierarchy.
  std::vector<std::string> controllers;
  bool operator==(const CgroupHierarchyView&) const = default;
};

struct SysView {
  // The unified hierarchy alone, at /sys/fs/cgroup itself.
  bool unified_root = false;
  // Version 1 (and the unified hierarchy beside it): below a tmpfs at /sys/fs/cgroup.
  std::vector<CgroupHierarchyView> hierarchies;
  bool operator==(const SysView&) const = default;
};

// The groups view of a run whose groups `cgroup` describes, given this process's /proc/self/cgroup
// text (which names the controllers that share a version 1 hierarchy). Named hierarchies (such as
// systemd's) hold no run group and are never shown.
SysView plan_sys_view(const cgroups::Cgroup& cgroup, std::string_view proc_cgroup_text);

// The view for this daemon's runs, planned once per process from the host's groups; empty when
// they cannot be found.
const SysView& host_sys_view();

// In the child, after it has entered its user, network and cgroup namespaces and before it drops
// its capabilities: mounts /sys and the groups of `view` below it, read-only. When the kernel
// refuses the sysfs, /sys is an empty read-only directory instead, so that the root's own /sys
// (the host's, on the host root) is never seen; when it refuses the groups,
// /sys/fs/cgroup is empty and the run goes on, as programs then read the host's figures as they
// would on a host without cgroups. `sysfs_mount`, when not -1, is a detached read-only sysfs made
// by the daemon inside the sandbox's network namespace: one the daemon made ahead belongs to the
// initial user namespace, where the sandbox may not mount a sysfs of its own. 0 or errno, which
// ends the run.
int mount_sys_view(const SysView& view, int sysfs_mount = -1) noexcept;

}  // namespace qo::sandbox
