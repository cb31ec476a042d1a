#include "sandbox/options.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// The directory `name` right below `root`, as an O_PATH descriptor. Symbolic links are refused:
// the daemon mounts in its own namespace, where a link in the caller's root file system could
// point anywhere on the host.
IoResult<UniqueFd> open_beneath(const UniqueFd& root, const char* name) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, root.get(), name, &how, sizeof how);
  if (fd < 0) return last_os_error();
  return UniqueFd(static_cast<int>(fd));
}

std::string fd_path(const UniqueFd& fd) {
  return fmt::format("/proc/self/fd/{}", fd.get());
}

IoResult<> bind_host_dir(const UniqueFd& root, std::string_view name, const std::string& source,
                         const std::string& target) {
  qo::log::debug(kOptionsTarget, "creating rw mount of {} onto {}", quoted_path(source),
                 quoted_path(target));
  std::string child(name);
  if (mkdirat(root.get(), child.c_str(), 0777) != 0 && errno != EEXIST) {
    IoError error = IoError::last();
    qo::log::error(kOptionsTarget, "failed to create directory {}", quoted_path(target));
    return std::unexpected(error);
  }
  auto directory = open_beneath(root, child.c_str());
  if (!directory) {
    qo::log::error(kOptionsTarget, "failed to create directory {}", quoted_path(target));
    return std::unexpected(directory.error());
  }
  if (auto bound = fsutil::bind_mount(source, fd_path(*directory)); !bound) {
    qo::log::error(kOptionsTarget, "failed to bind-mount {} onto {}", quoted_path(source),
                   quoted_path(target));
    return bound;
  }
  return {};
}

int make_directory(const char* path) noexcept {
  if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
  return errno;
}

}  // namespace

std::string join_path(std::string_view a, std::string_view b) {
  std::string joined(a);
  if (!joined.ends_with('/')) joined += '/';
  joined += b;
  return joined;
}

SandboxDirs SandboxDirs::under(std::string_view rootfs, const FilesystemOptions& options) {
  return SandboxDirs{std::string(rootfs),
                     join_path(rootfs, "dev"),
                     options.rw_mount,
                     join_path(rootfs, RW_MOUNT_DIR),
                     options.browser_downloads_mount,
                     join_path(rootfs, DOWNLOADS_MOUNT_DIR)};
}

IoResult<> mount_sandbox_dirs(const SandboxDirs& dirs) {
  UniqueFd root(open(dirs.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return last_os_error();
  auto dev = open_beneath(root, "dev");
  if (!dev) return std::unexpected(dev.error());
  if (auto mounted = fsutil::mount_tmpfs(fd_path(*dev)); !mounted) return mounted;
  if (auto nodes = fsutil::make_device_nodes(dirs.dev); !nodes) return nodes;
  if (dirs.rw_mount) {
    if (auto bound = bind_host_dir(root, RW_MOUNT_DIR, *dirs.rw_mount, dirs.rw_target); !bound)
      return bound;
  }
  if (dirs.downloads_mount) {
    if (auto bound =
            bind_host_dir(root, DOWNLOADS_MOUNT_DIR, *dirs.downloads_mount, dirs.downloads_target);
        !bound)
      return bound;
  }
  return {};
}

IoResult<> unmount_sandbox_dirs(const SandboxDirs& dirs) {
  if (auto done = fsutil::unmount(dirs.dev); !done) return done;
  if (dirs.rw_mount) {
    if (auto done = fsutil::unmount(dirs.rw_target); !done) return done;
  }
  if (dirs.downloads_mount) {
    if (auto done = fsutil::unmount(dirs.downloads_target); !done) return done;
  }
  return {};
}

int bind_rootfs_to_itself(const char* rootfs) noexcept {
  // A new mount namespace starts with the host's propagation; without this, mounts made below in
  // the child could show up on the host through a shared peer group.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return fsutil::bind_mount_raw(rootfs, rootfs);
}

int seal_sandbox_root() noexcept {
  if (int error = make_directory("/tmp"); error != 0) return error;
  if (int error = make_directory(RESOLVER_DIR); error != 0) return error;
  if (int error = fsutil::mount_tmpfs_raw(RESOLVER_DIR); error != 0) return error;
  if (int error = net::write_resolv_conf_raw(RESOLVER_FILE); error != 0) return error;
  if (int error = fsutil::bind_mount_raw(RESOLVER_FILE, "/etc/resolv.conf"); error != 0)
    return error;
  int error = fsutil::remount_read_only_raw("/");
  if (error == EPERM) {
    // Inside a user namespace the flags the root was mounted with (nosuid, nodev, noexec) are
    // locked and a remount has to keep them.
    struct statvfs root;
    if (statvfs("/", &root) != 0) return errno;
    unsigned long flags = MS_REC | MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (root.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (root.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (root.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (mount(nullptr, "/", nullptr, flags, nullptr) != 0) return errno;
    return 0;
  }
  return error;
}

std::expected<void, std::string> FilesystemOptions::apply_to(unshare::Command& command) const {
  if (rootfs) {
    const std::string& root = *rootfs;
    if (root.find('\0') != std::string::npos) return std::unexpected("rootfs contains a NUL byte");
    if (!root.starts_with('/'))
      return std::unexpected(fmt::format("{} is not an absolute path", root));
    struct stat info;
    if (stat(root.c_str(), &info) != 0)
      return std::unexpected(fmt::format("{} doesn't exist", root));
    // The sandbox's /dev and host directories are mounted into the root from the daemon's own
    // mount namespace: with the host's root that would cover the host's /dev.
    std::error_code error;
    if (std::filesystem::canonical(root, error) == "/")
      return std::unexpected(fmt::format("{} is the host's root", root));
    std::string old_root = join_path(root, OLD_ROOT_DIR);
    if (access(old_root.c_str(), F_OK) != 0 && mkdir(old_root.c_str(), 0777) != 0)
      return std::unexpected(IoError::last().kind_text());
    if (auto set = command.set_pivot_root(root, old_root, true); !set) return set;
    if (rw_mount) command.set_env("QO_RW_MOUNT", join_path("/", RW_MOUNT_DIR));
    if (browser_downloads_mount)
      command.set_env("QO_BROWSER_DOWNLOADS_MOUNT", join_path("/", DOWNLOADS_MOUNT_DIR));
    SandboxDirs dirs = SandboxDirs::under(root, *this);
    command.add_before_clone([dirs]() -> std::expected<void, std::string> {
      if (auto mounted = mount_sandbox_dirs(dirs); !mounted)
        return std::unexpected(mounted.error().text());
      return {};
    });
    command.add_after_exit([dirs](std::optional<pid_t>) -> std::expected<void, std::string> {
      if (auto unmounted = unmount_sandbox_dirs(dirs); !unmounted)
        return std::unexpected(unmounted.error().text());
      return {};
    });
    command.set_before_pivot_root(
        [root]() noexcept { return bind_rootfs_to_itself(root.c_str()); });
  }
  if (workdir) command.set_work_dir(*workdir);
  return {};
}

}  // namespace sandbox
