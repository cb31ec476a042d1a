#include "cgroups/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "cgroups/cgroup_host.h"
#include "launcher/command.h"

namespace qo::cgroups {

namespace {

constexpr std::string_view LOG_TARGET = "sandbox::cgroup";
constexpr std::uint64_t CPU_PERIOD_US = 1000000;

bool is_controller_of_interest(std::string_view name) {
  return std::find(std::begin(RUN_CONTROLLERS), std::end(RUN_CONTROLLERS), name) !=
         std::end(RUN_CONTROLLERS);
}

// Pieces between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Lines at "\n"; a final newline does not make an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  return split(text, '\n');
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// The quota in microseconds per period, computed in single precision as the kernel is given it.
base::IoResult<std::uint64_t> quota_microseconds(float cpu_quota) {
  const float product = cpu_quota * static_cast<float>(CPU_PERIOD_US);
  // 2^64: the first value that no longer fits; checked before the conversion, which would be
  // undefined for it, for negative numbers and for NaN.
  constexpr float LIMIT = 18446744073709551616.0f;
  if (!std::isfinite(cpu_quota) || !(cpu_quota > 0.0f) || !(product < LIMIT)) {
    return std::unexpected(base::IoError::with_text(
        EINVAL, fmt::format("Invalid CPU quota {}: it must be a positive, finite number of CPUs",
                            cpu_quota)));
  }
  return static_cast<std::uint64_t>(product);
}

using Limits = std::vector<std::pair<std::string_view, std::string>>;

base::IoResult<> make_group(const std::string& directory, const std::string& procs,
                            const Limits& limits) {
  if (::mkdir(directory.c_str(), 0755) != 0) return base::last_os_error();
  // The process goes into the group before any limit is written.
  if (auto written = base::write_file(directory + "/cgroup.procs", procs); !written) {
    return written;
  }
  for (const auto& [file, value] : limits) {
    if (auto written = base::write_file(fmt::format("{}/{}", directory, file), value); !written) {
      // The kernel's refusal alone does not say which limit it refused.
      return std::unexpected(
          written.error().within(fmt::format("writing {} to {}: ", value, file)));
    }
  }
  return {};
}

base::IoResult<std::vector<HierarchyEntry>> list_cgroup_root() {
  const std::string root(CGROUP_ROOT);
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(root.c_str()), ::closedir);
  if (!directory) return base::last_os_error();
  std::vector<HierarchyEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return base::last_os_error();
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_symlink = entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      if (::fstatat(::dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::last_os_error();
      }
      is_symlink = S_ISLNK(status.st_mode);
    }
    entries.push_back({std::string(name), is_symlink});
  }
}

// Removal of a group can race with the kernel still tearing down its last task (and with the
// tasks just killed); a short bounded retry keeps that from leaving the directory behind.
int remove_directory(const std::string& path) {
  constexpr int ATTEMPTS = 200;
  for (int attempt = 1;; ++attempt) {
    if (::rmdir(path.c_str()) == 0) return 0;
    if (errno != EBUSY || attempt == ATTEMPTS) return errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The "{file}" of a group as a number; absent when unreadable or not a number.
std::optional<std::uint64_t> read_number(const std::string& directory, std::string_view file) {
  const auto text = base::read_file(fmt::format("{}/{}", directory, file));
  if (!text) return std::nullopt;
  return base::text::parse_integer<std::uint64_t>(*text);
}

base::IoError missing_controller(std::string_view controller) {
  base::log::error(LOG_TARGET,
                   "A run needs the {} cgroup controller, which is on neither cgroup hierarchy of "
                   "this host",
                   controller);
  return base::IoError::with_text(
      ENOENT, fmt::format("The {} cgroup controller is on neither cgroup hierarchy", controller));
}

}  // namespace

RunStatsCell::Values RunStatsCell::snapshot() const {
  std::shared_lock lock(mutex);
  return values;
}

CgroupOptions CgroupOptions::make(std::optional<std::uint64_t> memory_limit,
                                  std::optional<float> cpu_quota) {
  return CgroupOptions{memory_limit, cpu_quota, std::make_shared<RunStatsCell>()};
}

base::IoResult<Cgroup> Cgroup::make() {
  return host_cgroup();
}

Cgroup Cgroup::from_proc_text(std::string_view text, std::string_view root) {
  Cgroup cgroup;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split(line, ':');
    if (fields.size() < 3) {
      base::log::warn(LOG_TARGET, "Invalid cgroup line {}", line);
      continue;
    }
    const std::string_view path = fields[2];
    for (const std::string_view controller : split(fields[1], ',')) {
      if (!is_controller_of_interest(controller)) continue;
      // The group is not visible when the daemon runs in a container of its own.
      const bool visible = base::is_directory(fmt::format("{}/{}{}", root, controller, path));
      cgroup.controllers[std::string(controller)] = visible ? std::string(path) : "/";
    }
  }
  return cgroup;
}

Hierarchy Cgroup::hierarchy_of(std::string_view controller) const {
  if (controllers.contains(std::string(controller))) return Hierarchy::V1;
  if (unified && std::find(unified_controllers.begin(), unified_controllers.end(), controller) !=
                     unified_controllers.end()) {
    return Hierarchy::Unified;
  }
  return Hierarchy::None;
}

namespace {

// Every run makes a task-limit group, so the full check of the mount table is kept for the rare
// host whose hierarchy is missing or read-only.
bool is_writable_hierarchy(std::string_view controller) {
  struct statfs mounted {};
  const std::string path = fmt::format("{}/{}", CGROUP_ROOT, controller);
  return ::statfs(path.c_str(), &mounted) == 0 && mounted.f_type == CGROUP_SUPER_MAGIC &&
         (mounted.f_flags & ST_RDONLY) == 0;
}

}  // namespace

std::optional<std::string> Cgroup::controller_path(std::string_view controller) const {
  if (!group_name) return std::nullopt;
  switch (hierarchy_of(controller)) {
    case Hierarchy::V1:
      return fmt::format("{}/{}{}/{}", CGROUP_ROOT, controller,
                         controllers.at(std::string(controller)), *group_name);
    case Hierarchy::Unified:
      return fmt::format("{}/{}", *unified, *group_name);
    case Hierarchy::None:
      break;
  }
  return std::nullopt;
}

namespace {

// A controller's group with the files of its limit on either hierarchy.
struct Use {
  std::string_view controller;
  Limits v1;
  Limits unified;
};

// Each controller with the files of its limit on either hierarchy. Every run has a group of
// each, limit or not: a run without a CPU quota then competes with the daemon and the other
// runs at one group's weight instead of inside the daemon's group (where a fork bomb would
// starve the daemon's own threads), and its memory is accounted to it. The memory limit is
// written later, by limit_memory. Makes sure the version 1 hierarchies in use are writable.
base::IoResult<std::vector<Use>> plan_uses(const Cgroup& cgroup) {
  std::optional<std::uint64_t> quota;
  if (cgroup.cpu_quota) {
    auto microseconds = quota_microseconds(*cgroup.cpu_quota);
    if (!microseconds) return std::unexpected(microseconds.error());
    quota = *microseconds;
  }
  std::vector<Use> uses;
  uses.push_back({"memory", {}, {}});
  if (quota) {
    uses.push_back({"cpu",
                    {{"cpu.cfs_period_us", std::to_string(CPU_PERIOD_US)},
                     {"cpu.cfs_quota_us", std::to_string(*quota)}},
                    {{"cpu.max", fmt::format("{} {}", *quota, CPU_PERIOD_US)}}});
  } else {
    uses.push_back({"cpu", {}, {}});
  }
  if (cgroup.pids_limit) {
    const std::string limit = std::to_string(*cgroup.pids_limit);
    uses.push_back({"pids", {{"pids.max", limit}}, {{"pids.max", limit}}});
  }
  bool v1_ready = true;
  for (auto use = uses.begin(); use != uses.end();) {
    const Hierarchy hierarchy = cgroup.hierarchy_of(use->controller);
    const bool limited = (use->controller == "memory" && cgroup.memory_limit) || !use->v1.empty();
    if (hierarchy == Hierarchy::None) {
      // A host without the controller runs without its group, unless a limit needs it.
      if (limited) return std::unexpected(missing_controller(use->controller));
      use = uses.erase(use);
      continue;
    }
    if (hierarchy == Hierarchy::V1) v1_ready &= is_writable_hierarchy(use->controller);
    ++use;
  }
  if (!v1_ready) {
    if (auto writable = ensure_hierarchies_writable(); !writable)
      return std::unexpected(writable.error());
  }
  return uses;
}

base::IoResult<> write_limits(const std::string& directory, const Limits& limits) {
  for (const auto& [file, value] : limits) {
    if (auto written = base::write_file(fmt::format("{}/{}", directory, file), value); !written) {
      // The kernel's refusal alone does not say which limit it refused.
      return std::unexpected(
          written.error().within(fmt::format("writing {} to {}: ", value, file)));
    }
  }
  return {};
}

}  // namespace

std::string Cgroup::own_group(std::string_view controller) const {
  return fmt::format("{}/{}{}", CGROUP_ROOT, controller, controllers.at(std::string(controller)));
}

base::IoResult<> Cgroup::enter_v1_groups() {
  if (!group_name) return {};
  auto uses = plan_uses(*this);
  if (!uses) return std::unexpected(uses.error());
  std::vector<std::string_view> made;
  auto undo = [&](base::IoError error) {
    entered_v1.assign(made.begin(), made.end());
    leave_v1_groups();
    for (auto controller = made.rbegin(); controller != made.rend(); ++controller)
      (void)remove_directory(*controller_path(*controller));
    return std::unexpected(std::move(error));
  };
  for (const Use& use : *uses) {
    if (hierarchy_of(use.controller) != Hierarchy::V1) continue;
    const std::string directory = *controller_path(use.controller);
    if (::mkdir(directory.c_str(), 0755) != 0) return undo(base::IoError::last());
    made.push_back(use.controller);
    // The CPU quota only once the thread that clones has left the group again: it must not
    // throttle the daemon.
    if (use.controller == "cpu") continue;
    if (auto written = write_limits(directory, use.v1); !written) return undo(written.error());
  }
  for (const std::string_view controller : made) {
    // "0" moves only the calling thread, which the kernel does without its global lock on the
    // groups of every process (cgroup_threadgroup_rwsem, whose writers wait for a read-copy-update
    // grace period: some 15 ms on these machines, on every run's path).
    if (auto moved = base::write_file(*controller_path(controller) + "/tasks", "0"); !moved) {
      return undo(moved.error().within(fmt::format("joining the {} group: ", controller)));
    }
    entered_v1.push_back(controller);
  }
  return {};
}

void Cgroup::leave_v1_groups() {
  for (const std::string_view controller : entered_v1) {
    if (auto moved = base::write_file(own_group(controller) + "/tasks", "0"); !moved) {
      base::log::error(LOG_TARGET, "A launching thread could not leave its run's {} group. {}",
                       controller, moved.error().text());
    }
  }
  launched_in_v1 = std::move(entered_v1);
  entered_v1.clear();
}

base::IoResult<> Cgroup::name_after(pid_t pid) {
  const std::string name = std::to_string(pid);
  for (const std::string_view controller : launched_in_v1) {
    const std::string from = *controller_path(controller);
    const std::string to = fmt::format("{}/{}", own_group(controller), name);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const base::IoError error =
          base::IoError::last().within(fmt::format("renaming the {} group: ", controller));
      // Back under the launch's name, where remove finds them all.
      for (const std::string_view renamed : renamed_v1) {
        (void)::rename(fmt::format("{}/{}", own_group(renamed), name).c_str(),
                       controller_path(renamed)->c_str());
      }
      renamed_v1.clear();
      return std::unexpected(error);
    }
    renamed_v1.push_back(controller);
  }
  group_name = name;
  return {};
}

base::IoResult<> Cgroup::create() {
  if (!group_name) return {};
  auto uses = plan_uses(*this);
  if (!uses) return std::unexpected(uses.error());

  std::string procs;
  for (const pid_t pid : pids) procs += fmt::format("{}\n", pid);
  Limits unified_limits;
  bool unified_group = false;
  for (auto& use : *uses) {
    if (hierarchy_of(use.controller) == Hierarchy::Unified) {
      unified_group = true;
      std::move(use.unified.begin(), use.unified.end(), std::back_inserter(unified_limits));
    } else if (std::find(launched_in_v1.begin(), launched_in_v1.end(), use.controller) !=
               launched_in_v1.end()) {
      // Made and joined at the clone: only the CPU quota is left to write.
      if (use.controller != "cpu") continue;
      if (auto written = write_limits(*controller_path(use.controller), use.v1); !written)
        return written;
    } else if (auto made = make_group(*controller_path(use.controller), procs, use.v1); !made) {
      return made;
    }
  }
  if (!unified_group) return {};
  return make_group(fmt::format("{}/{}", *unified, *group_name), procs, unified_limits);
}

base::IoResult<> Cgroup::limit_memory() const {
  if (!memory_limit || !group_name) return {};
  const auto directory = controller_path("memory");
  if (!directory) return std::unexpected(missing_controller("memory"));
  const bool v1 = hierarchy_of("memory") == Hierarchy::V1;
  const std::string file = *directory + (v1 ? "/memory.limit_in_bytes" : "/memory.max");
  const auto usage = [&] {
    return read_number(*directory, v1 ? "memory.usage_in_bytes" : "memory.current").value_or(0);
  };
  auto too_small = [&](int code) {
    return base::IoError::with_text(
        code, fmt::format("The memory limit of {} bytes is too small: the sandbox uses {} bytes "
                          "before its program starts",
                          *memory_limit, usage()));
  };
  if (auto written = base::write_file(file, std::to_string(*memory_limit)); !written) {
    // Version 1 refuses a limit below what the group already holds.
    if (written.error().os_errno == EBUSY) return std::unexpected(too_small(EBUSY));
    return std::unexpected(written.error().within(fmt::format("writing {}: ", file)));
  }
  // The unified hierarchy takes the limit and, when it cannot reclaim down to it, lets the OOM
  // killer end the group's process: the sandbox's init, with memory of its own by now.
  if (!v1) {
    const auto events = base::read_file(*directory + "/memory.events");
    if (events && parse_oom_kill(*events).value_or(0) > 0)
      return std::unexpected(too_small(ENOMEM));
  }
  return {};
}

MemorySlot Cgroup::max_memory_usage() const {
  if (!memory_limit) return {};
  const auto directory = controller_path("memory");
  if (!directory) return MemorySlot::of(std::nullopt);
  const bool v1 = hierarchy_of("memory") == Hierarchy::V1;
  return MemorySlot::of(read_number(*directory, v1 ? "memory.max_usage_in_bytes" : "memory.peak"));
}

OomSlot Cgroup::oom_killed() const {
  if (!memory_limit) return {};
  const auto directory = controller_path("memory");
  if (!directory) return OomSlot::of(false);
  const bool v1 = hierarchy_of("memory") == Hierarchy::V1;
  const auto text = base::read_file(
      fmt::format("{}/{}", *directory, v1 ? "memory.oom_control" : "memory.events"));
  if (!text) return OomSlot::of(false);
  return OomSlot::of(parse_oom_kill(*text).value_or(0) > 0);
}

CpuSlot Cgroup::cpu_stats() const {
  if (!cpu_quota) return {};
  const auto directory = controller_path("cpu");
  if (!directory) return CpuSlot::of({});
  const auto text = base::read_file(*directory + "/cpu.stat");
  if (!text) return CpuSlot::of({});
  return CpuSlot::of(parse_cpu_stat(*text));
}

base::IoResult<> Cgroup::remove() {
  if (!group_name) return {};
  base::IoResult<> first = {};
  std::vector<std::string> removed;
  for (const std::string_view controller : RUN_CONTROLLERS) {
    const auto directory = controller_path(controller);
    // The unified hierarchy holds one group for all of its controllers.
    if (!directory || std::find(removed.begin(), removed.end(), *directory) != removed.end()) {
      continue;
    }
    removed.push_back(*directory);
    if (auto done = kill_and_remove_group(*directory); !done && first) first = std::move(done);
  }
  return first;
}

void Cgroup::kill_all(std::chrono::milliseconds patience) const {
  if (!group_name) return;
  std::vector<std::string> killed;
  for (const std::string_view controller : RUN_CONTROLLERS) {
    const auto directory = controller_path(controller);
    if (!directory || std::find(killed.begin(), killed.end(), *directory) != killed.end()) {
      continue;
    }
    struct stat status;
    if (::stat(directory->c_str(), &status) != 0) continue;  // not made for this run
    killed.push_back(*directory);
    // The kernel kills the whole group, tasks being forked included.
    if (base::write_file(*directory + "/cgroup.kill", "1")) continue;
    if (controller != "pids") continue;
    // Version 1: with no task to be made any more, one pass over the list kills them all; the
    // passes that follow only catch forks that were already under way. A task is signalled once:
    // the dying stay listed until they are gone, and signalling them again would take the CPU
    // they need to die.
    (void)base::write_file(*directory + "/pids.max", "0");
    std::unordered_set<pid_t> signalled;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      bool new_task = false;
      for (const pid_t pid : group_processes(*directory)) {
        if (!signalled.insert(pid).second) continue;
        ::kill(pid, SIGKILL);
        new_task = true;
      }
      if (!new_task) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::vector<pid_t> group_processes(const std::string& group) {
  std::vector<pid_t> pids;
  const auto text = base::read_file(group + "/cgroup.procs");
  if (!text) return pids;
  for (const std::string_view line : split_lines(*text)) {
    if (const auto pid = base::text::parse_integer<std::uint64_t>(line); pid && *pid > 0) {
      pids.push_back(static_cast<pid_t>(*pid));
    }
  }
  return pids;
}

base::IoResult<> kill_and_remove_group(const std::string& group,
                                       std::chrono::milliseconds patience) {
  struct stat status;
  if (::stat(group.c_str(), &status) != 0) {
    return errno == ENOENT ? base::IoResult<>{} : base::last_os_error();
  }
  // Without cgroup.kill (version 1, kernels before 5.14) the tasks are killed one by one; new
  // ones forked meanwhile show up in the next reading. Either way the group is only removable
  // once the last of them has died, which takes a while for thousands of them.
  const bool killed_at_once = base::write_file(group + "/cgroup.kill", "1").has_value();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto members = group_processes(group);
    if (members.empty()) break;
    if (!killed_at_once) {
      for (const pid_t pid : members) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int error = remove_directory(group);
  if (error == 0 || error == ENOENT) return {};
  return base::os_error(error);
}

namespace cgroup_text {
std::vector<std::string_view> lines(std::string_view text) {
  return split_lines(text);
}
std::vector<std::string_view> fields(std::string_view text) {
  return split_whitespace(text);
}
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return base::text::parse_integer<std::uint64_t>(text);
}
}  // namespace cgroup_text

CpuStats parse_cpu_stat(std::string_view text) {
  CpuStats stats;
  for (const std::string_view line : split_lines(text)) {
    const auto tokens = split_whitespace(line);
    if (tokens.size() != 2) continue;
    const auto value = base::text::parse_integer<std::uint64_t>(tokens[1]);
    if (!value) continue;
    if (tokens[0] == "nr_periods") {
      stats.nr_periods = value;
    } else if (tokens[0] == "throttled_time") {
      stats.throttled_time = value;
    } else if (tokens[0] == "throttled_usec") {
      constexpr std::uint64_t NANOS_PER_MICRO = 1000;
      stats.throttled_time =
          *value > UINT64_MAX / NANOS_PER_MICRO ? UINT64_MAX : *value * NANOS_PER_MICRO;
    }
  }
  return stats;
}

std::optional<std::uint64_t> parse_oom_kill(std::string_view text) {
  std::optional<std::uint64_t> count;
  for (const std::string_view line : split_lines(text)) {
    const auto tokens = split_whitespace(line);
    if (tokens.size() == 2 && tokens[0] == "oom_kill") {
      if (const auto value = base::text::parse_integer<std::uint64_t>(tokens[1])) count = value;
    }
  }
  return count;
}

std::vector<HierarchyMount> plan_hierarchy_mounts(std::span<const mounts::MountInfo> mounts,
                                                  std::span<const HierarchyEntry> entries) {
  const std::string prefix = fmt::format("{}/", CGROUP_ROOT);
  const std::string systemd = prefix + "systemd";
  std::map<std::string_view, const mounts::MountInfo*> by_mount_point;
  for (const auto& info : mounts) {
    if (info.mount_point.starts_with(prefix) && info.mount_point != systemd) {
      by_mount_point[info.mount_point] = &info;
    }
  }
  std::vector<HierarchyMount> plan;
  for (const auto& entry : entries) {
    if (entry.is_symlink) continue;
    bool wanted = false;
    for (const std::string_view controller : split(entry.name, ',')) {
      wanted |= is_controller_of_interest(controller);
    }
    const std::string mount_point = prefix + entry.name;
    if (!wanted || mount_point == systemd) continue;
    const auto mounted = by_mount_point.find(mount_point);
    if (mounted == by_mount_point.end()) {
      plan.push_back({mount_point, entry.name, false});
    } else if (mounted->second->options.contains("ro")) {
      plan.push_back({mount_point, entry.name, true});
    }
  }
  return plan;
}

base::IoResult<> ensure_hierarchies_writable() {
  // Two runs starting together would otherwise both unmount and mount the same hierarchy, and the
  // second unmount could hit the first one's fresh mount or nothing at all.
  static std::mutex repair_mutex;
  std::lock_guard lock(repair_mutex);
  auto mounts = mounts::read_mounts();
  if (!mounts) return std::unexpected(mounts.error());
  auto entries = list_cgroup_root();
  if (!entries) return std::unexpected(entries.error());
  for (const auto& mount : plan_hierarchy_mounts(*mounts, *entries)) {
    if (mount.unmount_first) {
      if (auto unmounted = mounts::unmount(mount.mount_point); !unmounted) return unmounted;
    }
    if (auto mounted = mounts::mount_cgroup(mount.mount_point, mount.options); !mounted) {
      return mounted;
    }
  }
  return {};
}

namespace {

struct SharedCgroup {
  std::mutex mutex;
  Cgroup cgroup;
  // Set once the groups are removed: their names (the child's pid) may belong to a later run.
  bool removed = false;
};

}  // namespace

CgroupHooks make_cgroup_hooks(Cgroup cgroup, const CgroupOptions& options) {
  auto shared = std::make_shared<SharedCgroup>();
  shared->cgroup = std::move(cgroup);
  CgroupHooks hooks;
  shared->cgroup.memory_limit = options.memory_limit;
  shared->cgroup.cpu_quota = options.cpu_quota;
  // The task limit is not asked for: a host without a pids controller runs without it.
  if (shared->cgroup.hierarchy_of("pids") != Hierarchy::None)
    shared->cgroup.pids_limit = RUN_TASK_LIMIT;
  hooks.before_clone = [shared]() -> base::IoResult<> {
    std::lock_guard lock(shared->mutex);
    // Unique among the launches of every daemon on the host until the child's pid names it.
    shared->cgroup.group_name = fmt::format("{}{}", LAUNCH_GROUP_PREFIX, ::gettid());
    return shared->cgroup.enter_v1_groups();
  };
  hooks.after_clone = [shared] {
    std::lock_guard lock(shared->mutex);
    shared->cgroup.leave_v1_groups();
  };
  hooks.before_unfreeze = [shared](pid_t pid) -> base::IoResult<> {
    std::lock_guard lock(shared->mutex);
    Cgroup& cgroup = shared->cgroup;
    if (auto named = cgroup.name_after(pid); !named) return named;
    cgroup.pids.push_back(pid);
    return cgroup.create();
  };
  hooks.with_own_memory = [shared](pid_t) -> base::IoResult<> {
    std::lock_guard lock(shared->mutex);
    return shared->cgroup.limit_memory();
  };
  hooks.after_exit = [shared, stats = options.stats](std::optional<pid_t>) -> base::IoResult<> {
    std::unique_lock<std::shared_mutex> stats_lock;
    if (stats) stats_lock = std::unique_lock(stats->mutex);
    std::lock_guard lock(shared->mutex);
    const Cgroup& cgroup = shared->cgroup;
    // Nothing to read before the launch has made the groups.
    if (stats && cgroup.group_name) {
      if (auto memory = cgroup.max_memory_usage(); memory.touched()) {
        stats->values.max_memory_usage = memory;
      }
      if (auto cpu = cgroup.cpu_stats(); cpu.touched()) stats->values.cpu_stats = cpu;
      if (auto oom = cgroup.oom_killed(); oom.touched()) stats->values.oom_killed = oom;
    }
    shared->removed = true;
    return shared->cgroup.remove();
  };
  hooks.kill = [shared] {
    std::lock_guard lock(shared->mutex);
    if (!shared->removed) shared->cgroup.kill_all();
  };
  return hooks;
}

base::IoResult<GroupKill> attach_cgroup(const CgroupOptions& options, launcher::Command& command) {
  auto cgroup = Cgroup::make();
  if (!cgroup) return std::unexpected(cgroup.error());
  auto hooks = make_cgroup_hooks(std::move(*cgroup), options);
  command.add_before_clone(std::move(hooks.before_clone));
  command.add_after_clone(std::move(hooks.after_clone));
  // Putting a process in a group of the unified hierarchy waits for the kernel's read-copy-update
  // grace period: it happens while the child sets itself up rather than after.
  command.add_at_clone(std::move(hooks.before_unfreeze));
  // The limit only once no process of the group shares the daemon's memory: the OOM killer ends
  // every process that shares its victim's memory, and the child shares the daemon's until the
  // init's execve.
  command.add_with_own_memory(std::move(hooks.with_own_memory));
  command.add_after_exit(std::move(hooks.after_exit));
  return std::move(hooks.kill);
}

}  // namespace qo::cgroups
