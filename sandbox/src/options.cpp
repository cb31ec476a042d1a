#include "sandbox/options.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sandbox/fsutil.h"
#include "sandbox/net.h"

namespace sandbox {

namespace {

constexpr std::string_view kOptionsTarget = "sandbox::options";

// The path as a quoted, escaped text for log lines.
std::string quoted_path(std::string_view path) {
  return text::quote(path, {.utf8 = false});
}

// The skeleton's mount points, with their modes.
constexpr std::pair<const char*, mode_t> SKELETON_DIRS[] = {
    {"dev", 0755}, {"proc", 0555},         {"tmp", 01777},
    {"qo", 0755},  {"qo_downloads", 0755}, {"etc", 0755},
};

// Files of /proc that reveal or act on the whole host, and directories that do when written.
constexpr const char* MASKED_PROC_FILES[] = {"proc/kcore", "proc/keys", "proc/timer_list",
                                             "proc/sched_debug", "proc/sysrq-trigger"};
constexpr const char* READ_ONLY_PROC_DIRS[] = {"proc/sys", "proc/irq", "proc/bus"};

IoResult<> write_at(int directory, const char* name, std::string_view contents) {
  UniqueFd file(openat(directory, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return last_os_error();
  while (!contents.empty()) {
    const ssize_t n = write(file.get(), contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What every run shares, made once per daemon: read-only for everyone, so no run can change
// what another sees.
struct SharedMounts {
  UniqueFd skeleton;
  UniqueFd dev;
};

IoResult<UniqueFd> make_skeleton() {
  const fsutil::FsOption options[] = {{"mode", "0755"}, {"size", "1m"}};
  auto skeleton = fsutil::detached_filesystem("tmpfs", options, 0);
  if (!skeleton) return skeleton;
  // Each mode again after making the entry: mkdir and open leave out what the umask masks.
  for (const auto& [name, mode] : SKELETON_DIRS) {
    if (mkdirat(skeleton->get(), name, mode) != 0 || fchmodat(skeleton->get(), name, mode, 0) != 0)
      return last_os_error();
  }
  UniqueFd etc(openat(skeleton->get(), "etc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!etc) return last_os_error();
  if (int error = net::write_resolv_conf_at(etc.get(), "resolv.conf"); error != 0)
    return os_error(error);
  const std::string hosts =
      fmt::format("127.0.0.1\tlocalhost {0}\n::1\tlocalhost {0}\n", SANDBOX_HOSTNAME);
  if (auto written = write_at(etc.get(), "hosts", hosts); !written)
    return std::unexpected(written.error());
  for (const char* name : {"resolv.conf", "hosts"}) {
    if (fchmodat(etc.get(), name, 0644, 0) != 0) return last_os_error();
  }
  if (auto sealed = fsutil::set_mount_attributes(*skeleton, MOUNT_ATTR_RDONLY); !sealed)
    return std::unexpected(sealed.error());
  return skeleton;
}

IoResult<UniqueFd> make_dev() {
  const fsutil::FsOption options[] = {{"mode", "0755"}, {"size", "64k"}};
  auto dev = fsutil::detached_filesystem("tmpfs", options, 0);
  if (!dev) return dev;
  const int base = dev->get();
  if (auto nodes = fsutil::make_device_nodes_at(base); !nodes)
    return std::unexpected(nodes.error());
  for (const char* directory : {"shm", "pts"}) {
    if (mkdirat(base, directory, 0755) != 0 || fchmodat(base, directory, 0755, 0) != 0)
      return last_os_error();
  }
  constexpr std::pair<const char*, const char*> LINKS[] = {{"/proc/self/fd", "fd"},
                                                           {"/proc/self/fd/0", "stdin"},
                                                           {"/proc/self/fd/1", "stdout"},
                                                           {"/proc/self/fd/2", "stderr"},
                                                           {"pts/ptmx", "ptmx"}};
  for (const auto& [target, name] : LINKS) {
    if (symlinkat(target, base, name) != 0) return last_os_error();
  }
  if (auto sealed = fsutil::set_mount_attributes(
          *dev, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
      !sealed)
    return std::unexpected(sealed.error());
  return dev;
}

const IoResult<SharedMounts>& shared_mounts() {
  static const IoResult<SharedMounts> shared = []() -> IoResult<SharedMounts> {
    auto skeleton = make_skeleton();
    if (!skeleton) return std::unexpected(skeleton.error());
    auto dev = make_dev();
    if (!dev) return std::unexpected(dev.error());
    return SharedMounts{std::move(*skeleton), std::move(*dev)};
  }();
  return shared;
}

// The detached bind of the caller's host directory that the child attaches at `name`.
IoResult<UniqueFd> prepare_host_dir(std::string_view name, const std::string& source) {
  qo::log::debug(kOptionsTarget, "creating rw mount of {} onto /{}", quoted_path(source), name);
  UniqueFd directory(open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto bound = directory ? fsutil::detached_bind(directory, false) : last_os_error();
  // Inside, what the sandbox finds or leaves there never runs with more than its own rights.
  if (bound) {
    if (auto flagged = fsutil::make_nosuid_nodev(*bound); !flagged)
      bound = std::unexpected(flagged.error());
  }
  if (!bound) {
    qo::log::error(kOptionsTarget, "failed to bind-mount {} onto /{}", quoted_path(source), name);
    return std::unexpected(bound.error());
  }
  return bound;
}

// A tmpfs for /tmp or /dev/shm: anyone may create files, sticky, bounded.
IoResult<UniqueFd> prepare_scratch(std::uint64_t bytes) {
  const fsutil::FsOption options[] = {{"mode", "1777"}, {"size", std::to_string(bytes)}};
  return fsutil::detached_filesystem("tmpfs", options, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
}

// A devpts of the sandbox's own, so that its terminals are not the host's or another run's.
IoResult<UniqueFd> prepare_pts() {
  const fsutil::FsOption options[] = {
      {"newinstance"}, {"ptmxmode", "0666"}, {"mode", "0620"}, {"gid", "5"}};
  return fsutil::detached_filesystem("devpts", options, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
}

// The sandbox's root: the skeleton over the caller's root, read-only, without device nodes but
// those of /dev.
IoResult<UniqueFd> prepare_root(const UniqueFd& skeleton, const UniqueFd& root) {
  constexpr unsigned ATTRIBUTES = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV;
  const int layers[] = {skeleton.get(), root.get()};
  auto tree = fsutil::detached_overlay(layers, ATTRIBUTES);
  if (tree || tree.error().os_errno != EINVAL) return tree;
  // The kernel takes no layer from an unbindable mount; a detached bind of the root will do.
  auto bound = fsutil::detached_bind(root, false);
  if (!bound) return bound;
  const int bound_layers[] = {skeleton.get(), bound->get()};
  return fsutil::detached_overlay(bound_layers, ATTRIBUTES);
}

std::unexpected<std::string> failure(const IoError& error) {
  return std::unexpected(error.text());
}

int attach_all(const ChildMounts& mounts, int base) noexcept {
  const std::pair<int, const char*> beneath[] = {
      {mounts.dev, "dev"}, {mounts.shm, "dev/shm"}, {mounts.pts, "dev/pts"},
      {mounts.tmp, "tmp"}, {mounts.rw, "qo"},       {mounts.downloads, "qo_downloads"}};
  for (const auto& [mount, path] : beneath) {
    if (mount < 0) continue;
    if (int error = fsutil::attach_beneath_raw(mount, base, path, false)) return error;
  }
  if (int error = fsutil::mount_proc_beneath_raw(base, "proc")) return error;
  // Opened, a masked file fails for everyone: a node on a nodev mount cannot be opened.
  for (const char* file : MASKED_PROC_FILES) {
    const int error = fsutil::bind_beneath_raw(
        base, "dev/null", file,
        MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
    if (error != 0 && error != ENOENT) return error;  // the kernel may not have it
  }
  for (const char* directory : READ_ONLY_PROC_DIRS) {
    const int error = fsutil::bind_beneath_raw(base, directory, directory, MOUNT_ATTR_RDONLY);
    if (error != 0 && error != ENOENT) return error;
  }
  const std::pair<int, const char*> files[] = {{mounts.resolver, "etc/resolv.conf"},
                                               {mounts.hosts, "etc/hosts"}};
  for (const auto& [mount, path] : files) {
    if (mount < 0) continue;
    if (int error = fsutil::attach_beneath_raw(mount, base, path, true)) return error;
  }
  return 0;
}

}  // namespace

std::string join_path(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!joined.ends_with('/')) joined += '/';
  joined += b;
  return joined;
}

int attach_sandbox_mounts(const ChildMounts& mounts) noexcept {
  if (mounts.in_new_root) return attach_all(mounts, AT_FDCWD);
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return errno;
  int error = attach_all(mounts, root);
  close(root);
  if (error == 0) error = fsutil::make_read_only_raw("/");
  return error;
}

std::expected<void, std::string> FilesystemOptions::apply_to(
    unshare::Command& command, std::optional<std::uint64_t> memory_limit) const {
  ChildMounts child;
  std::optional<UniqueFd> root_dir;
  if (rootfs) {
    const std::string& root = *rootfs;
    if (root.find('\0') != std::string::npos) return std::unexpected("rootfs contains a NUL byte");
    if (!root.starts_with('/'))
      return std::unexpected(fmt::format("{} is not an absolute path", root));
    struct stat info;
    if (stat(root.c_str(), &info) != 0)
      return std::unexpected(fmt::format("{} doesn't exist", root));
    // The sandbox would see the whole host.
    std::error_code error;
    if (std::filesystem::canonical(root, error) == "/")
      return std::unexpected(fmt::format("{} is the host's root", root));
    // Resolved once: if the path names another directory later, the sandbox still gets this one.
    root_dir.emplace(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*root_dir) return failure(IoError::last());
    // Only the text form: the child pivots into the root's mount, which needs no directory.
    if (auto set = command.set_pivot_root(root, join_path(root, OLD_ROOT_DIR), true); !set)
      return set;
    if (rw_mount) command.set_env("QO_RW_MOUNT", join_path("/", RW_MOUNT_DIR));
    if (browser_downloads_mount)
      command.set_env("QO_BROWSER_DOWNLOADS_MOUNT", join_path("/", DOWNLOADS_MOUNT_DIR));

    if (rw_mount) {
      auto rw = prepare_host_dir(RW_MOUNT_DIR, *rw_mount);
      if (!rw) return failure(rw.error());
      child.rw = command.pass_descriptor(std::move(*rw));
    }
    if (browser_downloads_mount) {
      auto downloads = prepare_host_dir(DOWNLOADS_MOUNT_DIR, *browser_downloads_mount);
      if (!downloads) return failure(downloads.error());
      child.downloads = command.pass_descriptor(std::move(*downloads));
    }
  }
  const auto& shared = shared_mounts();
  if (!shared) return failure(shared.error());
  if (root_dir) {
    auto tree = prepare_root(shared->skeleton, *root_dir);
    if (!tree) return failure(tree.error());
    command.set_new_root_mount(std::move(*tree));
    child.in_new_root = true;
  } else {
    for (auto [name, slot] :
         {std::pair{"etc/resolv.conf", &child.resolver}, std::pair{"etc/hosts", &child.hosts}}) {
      const int file = fsutil::detached_bind_raw(shared->skeleton.get(), name);
      if (file < 0) return failure(IoError::from_errno(-file));
      *slot = command.pass_descriptor(UniqueFd(file));
    }
  }
  auto dev = fsutil::clone_mount(shared->dev);
  if (!dev) return failure(dev.error());
  child.dev = command.pass_descriptor(std::move(*dev));
  auto pts = prepare_pts();
  if (!pts) return failure(pts.error());
  child.pts = command.pass_descriptor(std::move(*pts));
  const std::uint64_t scratch_bytes = memory_limit.value_or(DEFAULT_TMPFS_BYTES);
  for (int* slot : {&child.shm, &child.tmp}) {
    auto scratch = prepare_scratch(scratch_bytes);
    if (!scratch) return failure(scratch.error());
    *slot = command.pass_descriptor(std::move(*scratch));
  }
  command.set_hostname(SANDBOX_HOSTNAME);
  command.set_before_pivot_root([child]() noexcept { return attach_sandbox_mounts(child); });
  if (workdir) command.set_work_dir(*workdir);
  return {};
}

}  // namespace sandbox
