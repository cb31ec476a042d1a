#include "cgroups/cgroup_host.h"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <thread>

#include "base/file_io.h"
#include "base/log.h"

namespace qo::cgroups {

namespace {

constexpr std::string_view LOG_TARGET = "sandbox::cgroup";

bool is_pid_name(std::string_view name) {
  return !name.empty() && name.size() < 11 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Any thread of any process: /proc shows a thread's directory by its id though it lists only
// processes.
bool thread_exists(std::string_view thread_id) {
  const std::string path = fmt::format("/proc/{}", thread_id);
  return ::access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> subdirectories(const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), ::closedir);
  if (!directory) return names;
  while (const dirent* entry = ::readdir(directory.get())) {
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) names.emplace_back(entry->d_name);
  }
  return names;
}

std::optional<pid_t> parent_of(pid_t pid) {
  const auto status = base::read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  for (const std::string_view line : cgroup_text::lines(*status)) {
    if (!line.starts_with("PPid:")) continue;
    const auto fields = cgroup_text::fields(line.substr(5));
    if (fields.size() != 1) return std::nullopt;
    const auto parent = cgroup_text::parse_u64(fields[0]);
    if (!parent) return std::nullopt;
    return static_cast<pid_t>(*parent);
  }
  return std::nullopt;
}

// A run group belongs to a live owner while the process it is named after is in it and still has
// the parent that started it; once that parent is gone the process has been handed to an init.
bool owned_by_live_parent(const std::string& group, pid_t pid) {
  const auto members = group_processes(group);
  if (std::find(members.begin(), members.end(), pid) == members.end()) return false;
  const auto parent = parent_of(pid);
  return parent && *parent > 1;
}

bool is_empty_group(const std::string& group) {
  return group_processes(group).empty();
}

// The processes of an earlier instance's run were killed when it died and may still be on their
// way out; on a busy host that takes longer than a run's own end.
constexpr auto STALE_GROUP_PATIENCE = std::chrono::seconds(30);

void remove_stale(const std::string& group) {
  if (auto removed = kill_and_remove_group(group, STALE_GROUP_PATIENCE); !removed) {
    base::log::error(LOG_TARGET, "Could not remove the cgroup {} of an earlier instance. {}", group,
                     removed.error().text());
    return;
  }
  base::log::warn(LOG_TARGET, "Removed the cgroup {} of an earlier instance", group);
}

// The directories below which this process's run groups are made, each once.
std::vector<std::string> run_group_parents(const Cgroup& base) {
  std::set<std::string> seen;
  std::vector<std::string> parents;
  auto add = [&](std::string path) {
    char resolved[PATH_MAX];
    const std::string key = ::realpath(path.c_str(), resolved) ? resolved : path;
    if (seen.insert(key).second) parents.push_back(std::move(path));
  };
  for (const auto& [controller, path] : base.controllers) {
    add(fmt::format("{}/{}{}", CGROUP_ROOT, controller, path));
  }
  if (base.unified) add(*base.unified);
  return parents;
}

}  // namespace

std::optional<UnifiedGroup> find_unified_group(std::string_view proc_cgroup_text,
                                               std::span<const mounts::MountInfo> mounts,
                                               std::string_view root) {
  const std::string prefix(root);
  const mounts::MountInfo* mount = nullptr;
  for (const auto& info : mounts) {
    if (info.fs_type != "cgroup2") continue;
    if (info.mount_point != prefix && !info.mount_point.starts_with(prefix + "/")) continue;
    if (!mount) mount = &info;
  }
  if (!mount) return std::nullopt;
  std::string own = "/";
  for (const std::string_view line : cgroup_text::lines(proc_cgroup_text)) {
    if (line.starts_with("0::")) own = std::string(line.substr(3));
  }
  // A daemon started in the leaf of an earlier instance (a restart into the group it was last
  // seen in) uses the same group as that instance did, so that its run groups are found again.
  const std::string leaf_suffix = fmt::format("/{}", DAEMON_LEAF_GROUP);
  if (own.ends_with(leaf_suffix)) own.resize(own.size() - leaf_suffix.size());
  if (own.empty()) own = "/";
  UnifiedGroup group;
  group.directory = mount->mount_point + (own == "/" ? "" : own);
  // The own group is not visible when the process sits in a cgroup namespace's parent.
  if (!base::is_directory(group.directory)) group.directory = mount->mount_point;
  const auto offered = base::read_file(group.directory + "/cgroup.controllers");
  if (offered) {
    const auto available = cgroup_text::fields(*offered);
    for (const std::string_view wanted : RUN_CONTROLLERS) {
      if (std::find(available.begin(), available.end(), wanted) != available.end()) {
        group.controllers.emplace_back(wanted);
      }
    }
  }
  return group;
}

base::IoResult<> delegate_unified_controllers(const UnifiedGroup& group,
                                              std::span<const std::string> controllers) {
  const std::string leaf = fmt::format("{}/{}", group.directory, DAEMON_LEAF_GROUP);
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return base::last_os_error();
  if (auto moved = base::write_file(leaf + "/cgroup.procs", std::to_string(::getpid())); !moved) {
    return moved;
  }
  std::string enable;
  for (const auto& controller : controllers) {
    enable += fmt::format("{}+{}", enable.empty() ? "" : " ", controller);
  }
  if (enable.empty()) return {};
  return base::write_file(group.directory + "/cgroup.subtree_control", enable);
}

base::IoResult<Cgroup> host_cgroup() {
  static std::once_flag once;
  static base::IoResult<Cgroup> found = std::unexpected(base::IoError::other("not looked up"));
  std::call_once(once, [] {
    auto text = base::read_file("/proc/self/cgroup");
    if (!text) {
      found = std::unexpected(text.error());
      return;
    }
    Cgroup cgroup = Cgroup::from_proc_text(*text);
    auto mounts = mounts::read_mounts();
    const auto unified =
        mounts ? find_unified_group(*text, *mounts) : std::optional<UnifiedGroup>();
    if (unified) {
      std::vector<std::string> wanted;
      for (const auto& controller : unified->controllers) {
        if (!cgroup.controllers.contains(controller)) wanted.push_back(controller);
      }
      if (!wanted.empty()) {
        if (auto delegated = delegate_unified_controllers(*unified, wanted); delegated) {
          cgroup.unified = unified->directory;
          cgroup.unified_controllers = std::move(wanted);
        } else {
          base::log::error(LOG_TARGET, "Could not enable the cgroup controllers in {}. {}",
                           unified->directory, delegated.error().text());
        }
      }
    }
    found = std::move(cgroup);
  });
  return found;
}

base::IoResult<> init_host_cgroups() {
  auto cgroup = host_cgroup();
  if (!cgroup) return std::unexpected(cgroup.error());
  for (const std::string_view controller : RUN_CONTROLLERS) {
    if (cgroup->hierarchy_of(controller) == Hierarchy::None) {
      base::log::warn(LOG_TARGET,
                      "The {} cgroup controller is on neither cgroup hierarchy: runs that need it "
                      "cannot be limited",
                      controller);
    }
  }
  sweep_stale_run_groups(*cgroup);
  return {};
}

void sweep_stale_run_groups(const Cgroup& base) {
  std::vector<std::pair<std::string, pid_t>> idle;
  for (const auto& parent : run_group_parents(base)) {
    for (const auto& name : subdirectories(parent)) {
      // A launch's groups are named after its cloning thread until the child's pid names them: a
      // daemon that died in between leaves them behind. While that thread lives they are a live
      // launch's (another instance's, in tests that run several on one host).
      if (std::string_view(name).starts_with(LAUNCH_GROUP_PREFIX)) {
        const std::string_view thread = std::string_view(name).substr(LAUNCH_GROUP_PREFIX.size());
        if (is_pid_name(thread) && !thread_exists(thread))
          remove_stale(fmt::format("{}/{}", parent, name));
        continue;
      }
      if (!is_pid_name(name)) continue;
      const auto pid = static_cast<pid_t>(*cgroup_text::parse_u64(name));
      const std::string group = fmt::format("{}/{}", parent, name);
      if (owned_by_live_parent(group, pid)) continue;
      // An empty group may be a live instance's between its child's exit and its removal, or
      // before the child is placed in it: look again after that has had time to happen.
      if (is_empty_group(group)) {
        idle.emplace_back(group, pid);
      } else {
        remove_stale(group);
      }
    }
  }
  if (idle.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const auto& [group, pid] : idle) {
    if (base::is_directory(group) && !owned_by_live_parent(group, pid)) remove_stale(group);
  }
}

}  // namespace qo::cgroups
