/*
 * Gives one run cgroup v1 limits on memory and CPU time, and reads its figures back once it has
 * ended. attach_cgroup finds the daemon's own groups in /proc/self/cgroup and adds two hooks to
 * the command, which share one locked `Cgroup`. The before_unfreeze hook names the run's group
 * after its pid, remounts read-only or missing hierarchies, then makes a directory below the
 * daemon's group for each limit asked for. The after_exit hook needs that same name: it reads the
 * figures into the options' RunStatsCell first and removes the directories second, as the figures
 * go with them.
 */
#include "sandbox/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "launcher/command.h"

namespace sandbox {

namespace {

constexpr std::string_view LOG_TARGET = "sandbox::cgroup";
// remove() takes the groups in this order. is_controller_of_interest compares with entries 0 and 1
// by index, so a further controller has to be added there as well.
constexpr std::string_view CONTROLLERS[] = {"memory", "cpu"};
// One second, so a quota counts whole CPUs in millions: 2 CPUs are 2000000 microseconds of run
// time in each period.
constexpr std::uint64_t CPU_PERIOD_US = 1000000;

bool is_controller_of_interest(std::string_view name) {
  return name == CONTROLLERS[0] || name == CONTROLLERS[1];
}

// Pieces between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    // On the last piece `at` is npos, and substr then takes all that is left. So "cpu,cpuacct"
    // gives two pieces, "a," gives "a" and "", and an empty text gives one empty piece, never
    // none. The pieces are views into the caller's text, which must outlive them.
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Lines at "\n"; a final newline does not make an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Just one newline goes: "a\n\n" still yields "a" and an empty line, while "\n" alone yields no
  // line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return {};
  return split(text, '\n');
}

// The range from tab to carriage return also takes in newline, vertical tab and form feed; unlike
// std::isspace, the result does not depend on the locale.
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
    // Trailing space leaves `start` at the end of the text, which must not become an empty token.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Follows symbolic links, so a link to a directory counts. Every stat failure, not just a missing
// path, reads as "no directory".
bool is_directory(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The quota in microseconds per period, computed in single precision as the kernel is given it.
IoResult<std::uint64_t> quota_microseconds(float cpu_quota) {
  const float product = cpu_quota * static_cast<float>(CPU_PERIOD_US);
  // 2^64: the first value that no longer fits; checked before the conversion, which would be
  // undefined for it, for negative numbers and for NaN.
  constexpr float LIMIT = 18446744073709551616.0f;
  // Written as negated comparisons so that NaN, for which each comparison is false, is refused. A
  // finite quota can still overflow to infinity in the product; the last test catches that.
  if (!std::isfinite(cpu_quota) || !(cpu_quota > 0.0f) || !(product < LIMIT)) {
    return std::unexpected(IoError::with_text(
        EINVAL, fmt::format("Invalid CPU quota {}: it must be a positive, finite number of CPUs",
                            cpu_quota)));
  }
  // Drops the fraction: 1.5 CPUs become 1500000, and a product of 333333.3 becomes 333333.
  return static_cast<std::uint64_t>(product);
}

// Makes the run's directory for one controller, moves the processes in and writes the limits in
// the order of the span. The first failure ends it; a directory already made stays for remove().
IoResult<> make_group(const Cgroup& cgroup, std::string_view controller, const std::string& procs,
                      std::span<const std::pair<std::string_view, std::string>> limits) {
  const auto directory = cgroup.controller_path(controller);
  if (!directory) {
    return std::unexpected(IoError::with_text(
        ENOENT,
        fmt::format("No {} cgroup of this process is listed in /proc/self/cgroup", controller)));
  }
  // An existing directory is an error (EEXIST), so a run never joins a group left under the same
  // pid.
  if (::mkdir(directory->c_str(), 0755) != 0) return last_os_error();
  // The process goes into the group before any limit is written.
  if (auto written = fsutil::write_file(*directory + "/cgroup.procs", procs); !written) {
    return written;
  }
  for (const auto& [file, value] : limits) {
    if (auto written = fsutil::write_file(fmt::format("{}/{}", *directory, file), value);
        !written) {
      return written;
    }
  }
  return {};
}

IoResult<std::vector<HierarchyEntry>> list_cgroup_root() {
  const std::string root(CGROUP_ROOT);
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(root.c_str()), ::closedir);
  if (!directory) return last_os_error();
  std::vector<HierarchyEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and it
    // keeps an older value unless cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return last_os_error();
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_symlink = entry->d_type == DT_LNK;
    // Some file systems do not report the type in the directory entry. The entry itself is then
    // examined, without following it, since a followed link would look like a directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      if (::fstatat(::dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return last_os_error();
      }
      is_symlink = S_ISLNK(status.st_mode);
    }
    entries.push_back({std::string(name), is_symlink});
  }
}

// Removal of a group can race with the kernel still tearing down its last task; a short bounded
// retry keeps that from leaving the directory behind.
int remove_directory(const std::string& path) {
  constexpr int ATTEMPTS = 20;
  for (int attempt = 1;; ++attempt) {
    // The kernel lets rmdir remove a cgroup although it lists control files, but answers EBUSY
    // while a task or child group is in it. Any other error returns at once. With 20 attempts
    // there are at most 19 pauses of 5 ms, so about 95 ms of waiting.
    if (::rmdir(path.c_str()) == 0) return 0;
    if (errno != EBUSY || attempt == ATTEMPTS) return errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Copies all values under one shared lock. after_exit holds the same mutex exclusively while it
// reads and removes, so a caller sees the figures from before or after that step, never half of
// them.
RunStatsCell::Values RunStatsCell::snapshot() const {
  std::shared_lock lock(mutex);
  return values;
}

// Each call makes a new cell. Copies of the options share it, which is how figures stored by the
// after_exit hook reach whoever kept the options.
CgroupOptions CgroupOptions::make(std::optional<std::uint64_t> memory_limit,
                                  std::optional<float> cpu_quota) {
  return CgroupOptions{memory_limit, cpu_quota, std::make_shared<RunStatsCell>()};
}

IoResult<Cgroup> Cgroup::make() {
  auto text = fsutil::read_file("/proc/self/cgroup");
  if (!text) return std::unexpected(text.error());
  return from_proc_text(*text);
}

Cgroup Cgroup::from_proc_text(std::string_view text, std::string_view root) {
  Cgroup cgroup;
  for (const std::string_view line : split_lines(text)) {
    const auto fields = split(line, ':');
    if (fields.size() < 3) {
      qo::log::warn(LOG_TARGET, "Invalid cgroup line {}", line);
      continue;
    }
    const std::string_view path = fields[2];
    // One hierarchy can carry several controllers: "4:cpu,cpuacct:/a" records "/a" under "cpu" and
    // passes over "cpuacct". A "0::/a" line has an empty controller field and records nothing.
    for (const std::string_view controller : split(fields[1], ',')) {
      if (!is_controller_of_interest(controller)) continue;
      // The group is not visible when the daemon runs in a container of its own.
      const bool visible = is_directory(fmt::format("{}/{}{}", root, controller, path));
      // With "/" as the base, the run's group is made directly below the hierarchy's root instead
      // of below a path that does not exist here.
      cgroup.controllers[std::string(controller)] = visible ? std::string(path) : "/";
    }
  }
  return cgroup;
}

// For base "/a" and group name "1234" the memory path is CGROUP_ROOT followed by "/memory/a/1234".
// Absent until the group is named, and for a controller that /proc/self/cgroup did not list.
std::optional<std::string> Cgroup::controller_path(std::string_view controller) const {
  if (!group_name) return std::nullopt;
  const auto base = controllers.find(std::string(controller));
  if (base == controllers.end()) return std::nullopt;
  return fmt::format("{}/{}{}/{}", CGROUP_ROOT, controller, base->second, *group_name);
}

IoResult<> Cgroup::create() {
  if (!group_name) return {};
  // The quota is checked before anything is mounted or created, so an invalid one leaves no trace
  // on the system.
  std::optional<std::uint64_t> quota;
  if (cpu_quota) {
    auto microseconds = quota_microseconds(*cpu_quota);
    if (!microseconds) return std::unexpected(microseconds.error());
    quota = *microseconds;
  }
  if (auto writable = ensure_hierarchies_writable(); !writable) return writable;

  std::string procs;
  for (const pid_t pid : pids) procs += fmt::format("{}\n", pid);
  if (memory_limit) {
    const std::pair<std::string_view, std::string> limits[] = {
        {"memory.limit_in_bytes", std::to_string(*memory_limit)}};
    if (auto made = make_group(*this, "memory", procs, limits); !made) return made;
  }
  if (quota) {
    const std::pair<std::string_view, std::string> limits[] = {
        {"cpu.cfs_period_us", std::to_string(CPU_PERIOD_US)},
        {"cpu.cfs_quota_us", std::to_string(*quota)}};
    if (auto made = make_group(*this, "cpu", procs, limits); !made) return made;
  }
  return {};
}

MemorySlot Cgroup::max_memory_usage() const {
  // A run without this limit yields a default slot, whereas a figure that could not be read yields
  // a slot made from nullopt. after_exit asks touched() before it stores a slot.
  if (!memory_limit) return {};
  const auto directory = controller_path("memory");
  if (!directory) return MemorySlot::of(std::nullopt);
  const auto text = fsutil::read_file(*directory + "/memory.max_usage_in_bytes");
  if (!text) return MemorySlot::of(std::nullopt);
  return MemorySlot::of(text::parse_integer<std::uint64_t>(*text));
}

CpuSlot Cgroup::cpu_stats() const {
  if (!cpu_quota) return {};
  const auto directory = controller_path("cpu");
  if (!directory) return CpuSlot::of({});
  const auto text = fsutil::read_file(*directory + "/cpu.stat");
  if (!text) return CpuSlot::of({});
  return CpuSlot::of(parse_cpu_stat(*text));
}

IoResult<> Cgroup::remove() {
  if (!group_name) return {};
  for (const std::string_view controller : CONTROLLERS) {
    const auto directory = controller_path(controller);
    if (!directory) continue;
    struct stat status;
    // Both controllers are tried whatever the limits were; a group that was never made fails here
    // and is passed over.
    if (::stat(directory->c_str(), &status) != 0) continue;
    if (const int error = remove_directory(*directory); error != 0) return os_error(error);
  }
  return {};
}

CpuStats parse_cpu_stat(std::string_view text) {
  CpuStats stats;
  for (const std::string_view line : split_lines(text)) {
    const auto tokens = split_whitespace(line);
    // Lines of another shape and values that do not parse are ignored, so their figures stay
    // absent. From "nr_periods 5", "nr_throttled 2" and "throttled_time 300" the result holds 5
    // and 300.
    if (tokens.size() != 2) continue;
    const auto value = text::parse_integer<std::uint64_t>(tokens[1]);
    if (!value) continue;
    if (tokens[0] == "nr_periods") {
      stats.nr_periods = value;
    } else if (tokens[0] == "throttled_time") {
      stats.throttled_time = value;
    }
  }
  return stats;
}

// Decides without touching the system which hierarchies need mounting. A real directory
// "cpu,cpuacct" that is not mounted is planned with its own name as mount options; if it is
// mounted "ro", it is unmounted first. One mounted without "ro" gives no step.
std::vector<HierarchyMount> plan_hierarchy_mounts(std::span<const fsutil::MountInfo> mounts,
                                                  std::span<const HierarchyEntry> entries) {
  const std::string prefix = fmt::format("{}/", CGROUP_ROOT);
  const std::string systemd = prefix + "systemd";
  std::map<std::string_view, const fsutil::MountInfo*> by_mount_point;
  for (const auto& info : mounts) {
    if (info.mount_point.starts_with(prefix) && info.mount_point != systemd) {
      // The keys are views into `mounts`, which outlives the map. When a mount point is listed
      // twice, the later entry wins.
      by_mount_point[info.mount_point] = &info;
    }
  }
  std::vector<HierarchyMount> plan;
  for (const auto& entry : entries) {
    // Links such as "cpu" to "cpu,cpuacct" name a hierarchy that its real directory already stands
    // for.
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

IoResult<> ensure_hierarchies_writable() {
  // Two runs starting together would otherwise both unmount and mount the same hierarchy, and the
  // second unmount could hit the first one's fresh mount or nothing at all.
  static std::mutex repair_mutex;
  // Held from reading the mounts until the last mount is done, so a second run reads the repaired
  // state and finds nothing to do.
  std::lock_guard lock(repair_mutex);
  auto mounts = fsutil::read_mounts();
  if (!mounts) return std::unexpected(mounts.error());
  auto entries = list_cgroup_root();
  if (!entries) return std::unexpected(entries.error());
  for (const auto& mount : plan_hierarchy_mounts(*mounts, *entries)) {
    if (mount.unmount_first) {
      if (auto unmounted = fsutil::unmount(mount.mount_point); !unmounted) return unmounted;
    }
    if (auto mounted = fsutil::mount_cgroup(mount.mount_point, mount.options); !mounted) {
      return mounted;
    }
  }
  return {};
}

namespace {

struct SharedCgroup {
  std::mutex mutex;
  Cgroup cgroup;
};

}  // namespace

CgroupHooks make_cgroup_hooks(Cgroup cgroup, const CgroupOptions& options) {
  // Both hooks own this state, so it lives until the last of them is gone. The limits and the
  // stats pointer are copied too, and `options` need not outlive this call.
  auto shared = std::make_shared<SharedCgroup>();
  shared->cgroup = std::move(cgroup);
  CgroupHooks hooks;
  hooks.before_unfreeze = [shared, memory_limit = options.memory_limit,
                           cpu_quota =
                               options.cpu_quota](pid_t pid) -> std::expected<void, std::string> {
    std::lock_guard lock(shared->mutex);
    Cgroup& cgroup = shared->cgroup;
    // Set even without limits. No directory exists then, and remove() passes over both
    // controllers.
    cgroup.group_name = std::to_string(pid);
    if (!memory_limit && !cpu_quota) return {};
    cgroup.pids.push_back(pid);
    cgroup.memory_limit = memory_limit;
    cgroup.cpu_quota = cpu_quota;
    if (auto created = cgroup.create(); !created) {
      return std::unexpected(created.error().text());
    }
    return {};
  };
  hooks.after_exit =
      [shared, stats = options.stats](std::optional<pid_t>) -> std::expected<void, std::string> {
    std::unique_lock<std::shared_mutex> stats_lock;
    // Taken before the state's own lock and kept until the hook returns, so snapshot() waits for
    // the figures. The cell may be null; the groups are then removed without reading them.
    if (stats) stats_lock = std::unique_lock(stats->mutex);
    std::lock_guard lock(shared->mutex);
    const Cgroup& cgroup = shared->cgroup;
    if (stats) {
      if (auto memory = cgroup.max_memory_usage(); memory.touched()) {
        stats->values.max_memory_usage = memory;
      }
      if (auto cpu = cgroup.cpu_stats(); cpu.touched()) stats->values.cpu_stats = cpu;
    }
    if (auto removed = shared->cgroup.remove(); !removed) {
      return std::unexpected(removed.error().text());
    }
    return {};
  };
  return hooks;
}

IoResult<> attach_cgroup(const CgroupOptions& options, unshare::Command& command) {
  auto cgroup = Cgroup::make();
  if (!cgroup) return std::unexpected(cgroup.error());
  auto hooks = make_cgroup_hooks(std::move(*cgroup), options);
  command.add_before_unfreeze(std::move(hooks.before_unfreeze));
  command.add_after_exit(std::move(hooks.after_exit));
  return {};
}

}  // namespace sandbox
