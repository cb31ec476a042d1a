#include "sandbox/sys_view.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.h"
#include "base/log.h"
#include "cgroups/cgroup_host.h"
#include "mounts/mount.h"

namespace qo::sandbox {

namespace {

constexpr std::string_view LOG_TARGET = "sandbox::sys";
constexpr const char* SYS_DIR = "sys";
constexpr const char* CGROUP_DIR = "sys/fs/cgroup";
constexpr const char* UNIFIED_DIR = "unified";
// Directories of /sys covered with an empty one, as container runtimes cover them: the firmware's
// tables and memory maps, and the power meters whose readings leak what other tenants compute
// (the sandbox's uid 0 is the host's, so their owner-only modes do not stop it).
constexpr const char* MASKED_SYS_DIRS[] = {"sys/firmware", "sys/devices/virtual/powercap"};

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

// The controllers of the version 1 hierarchy that holds `controller`, as /proc/self/cgroup lists
// them; empty when none does or it is a named one.
std::vector<std::string> hierarchy_holding(std::string_view controller,
                                           std::string_view proc_cgroup_text) {
  for (const std::string_view line : cgroups::cgroup_text::lines(proc_cgroup_text)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    auto controllers = split_commas(line.substr(first + 1, second - first - 1));
    if (std::find(controllers.begin(), controllers.end(), controller) == controllers.end())
      continue;
    // A named hierarchy takes its name at mount time too; none holds a run group.
    if (std::any_of(controllers.begin(), controllers.end(),
                    [](const std::string& c) { return c.starts_with("name="); }))
      return {};
    return controllers;
  }
  return {};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ',';
    text += part;
  }
  return text;
}

// The tmpfs that holds the version 1 hierarchies: a directory for each, a link for each controller
// of a shared one, then read-only, attached at /sys/fs/cgroup and the hierarchies mounted in it.
int mount_version1_view(const SysView& view, int root) noexcept {
  const long context = ::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC);
  if (context < 0) return errno;
  long tree = -1;
  if (::syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, "mode", "0755", 0) == 0 &&
      ::syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, "size", "64k", 0) == 0 &&
      ::syscall(SYS_fsconfig, context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    tree = ::syscall(SYS_fsmount, context, FSMOUNT_CLOEXEC,
                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  }
  int error = tree < 0 ? errno : 0;
  ::close(static_cast<int>(context));
  if (error != 0) return error;
  const int base = static_cast<int>(tree);
  for (const CgroupHierarchyView& hierarchy : view.hierarchies) {
    if (error == 0 && ::mkdirat(base, hierarchy.directory.c_str(), 0555) != 0) error = errno;
    if (hierarchy.controllers.size() < 2) continue;
    for (const std::string& controller : hierarchy.controllers) {
      if (error == 0 && ::symlinkat(hierarchy.directory.c_str(), base, controller.c_str()) != 0)
        error = errno;
    }
  }
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  if (error == 0 &&
      ::syscall(SYS_mount_setattr, base, "", AT_EMPTY_PATH, &read_only, sizeof read_only) != 0)
    error = errno;
  if (error == 0) error = mounts::attach_beneath_raw(base, root, CGROUP_DIR, false);
  // Each hierarchy on its own: one the kernel refuses leaves its directory empty, not the others.
  if (error == 0) {
    for (const CgroupHierarchyView& hierarchy : view.hierarchies) {
      (void)mounts::mount_cgroup_beneath_raw(base, hierarchy.directory.c_str(),
                                             hierarchy.controllers.data(),
                                             hierarchy.controllers.size());
    }
  }
  ::close(base);
  return error;
}

// The sandbox's own sysfs at /sys, made here in its network namespace. The one place to change
// when the network namespace comes ready-made from the daemon, owned by the daemon's user
// namespace (where the kernel refuses this mount to the sandbox's): the daemon then makes the
// sysfs while in that namespace and the child attaches it here instead. 0 or errno.
int attach_own_sysfs(int root, int made_outside) noexcept {
  if (made_outside >= 0) return mounts::attach_beneath_raw(made_outside, root, SYS_DIR, false);
  return mounts::mount_sysfs_beneath_raw(root, SYS_DIR);
}

}  // namespace

SysView plan_sys_view(const cgroups::Cgroup& cgroup, std::string_view proc_cgroup_text) {
  SysView view;
  bool unified = false;
  for (const std::string_view controller : cgroups::RUN_CONTROLLERS) {
    switch (cgroup.hierarchy_of(controller)) {
      case cgroups::Hierarchy::V1: {
        auto controllers = hierarchy_holding(controller, proc_cgroup_text);
        if (controllers.empty()) break;
        CgroupHierarchyView hierarchy{joined(controllers), std::move(controllers)};
        if (std::find(view.hierarchies.begin(), view.hierarchies.end(), hierarchy) ==
            view.hierarchies.end())
          view.hierarchies.push_back(std::move(hierarchy));
        break;
      }
      case cgroups::Hierarchy::Unified:
        unified = true;
        break;
      case cgroups::Hierarchy::None:
        break;
    }
  }
  if (unified) {
    if (view.hierarchies.empty())
      view.unified_root = true;
    else
      view.hierarchies.push_back(CgroupHierarchyView{UNIFIED_DIR, {}});
  }
  return view;
}

const SysView& host_sys_view() {
  static const SysView view = [] {
    auto cgroup = cgroups::host_cgroup();
    auto text = base::read_file("/proc/self/cgroup");
    if (!cgroup || !text) {
      base::log::warn(LOG_TARGET, "The sandboxes' /sys/fs/cgroup stays empty: {}",
                      !cgroup ? cgroup.error().text() : text.error().text());
      return SysView{};
    }
    return plan_sys_view(*cgroup, *text);
  }();
  return view;
}

int mount_sys_view(const SysView& view, int sysfs_mount) noexcept {
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return errno;
  int error = attach_own_sysfs(root, sysfs_mount);
  if (error != 0) {
    // What lies below is the root's own /sys: on the host root, the host's devices.
    error = mounts::cover_with_empty_tmpfs_raw(root, SYS_DIR);
    ::close(root);
    return error;
  }
  for (const char* directory : MASKED_SYS_DIRS) {
    error = mounts::cover_with_empty_tmpfs_raw(root, directory);
    if (error == ENOENT) error = 0;  // the host may not have it
    if (error != 0) {
      ::close(root);
      return error;
    }
  }
  if (view.unified_root) {
    (void)mounts::mount_cgroup_beneath_raw(root, CGROUP_DIR, nullptr, 0);
  } else if (!view.hierarchies.empty()) {
    (void)mount_version1_view(view, root);
  }
  ::close(root);
  return error;
}

}  // namespace qo::sandbox
