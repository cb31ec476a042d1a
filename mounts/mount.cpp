#include "mounts/mount.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace qo::mounts {

namespace {

using base::text::is_valid_utf8;
using base::text::split_white_space;

constexpr std::string_view LOG_TARGET = "sandbox::fsutil";

// Text for the kernel: refused with EINVAL when it holds a NUL byte, which would silently cut it.
base::IoResult<std::string> kernel_text(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(
        base::IoError::with_text(EINVAL, fmt::format("{} contains a NUL byte", what)));
  }
  return std::string(text);
}

base::IoResult<> from_raw(int code) {
  if (code != 0) return base::os_error(code);
  return {};
}

struct DeviceNode {
  const char* name;
  mode_t mode;
  unsigned major;
  unsigned minor;
};

constexpr DeviceNode DEVICE_NODES[] = {
    {"console", 0620, 136, 0}, {"tty", 0666, 5, 0},     {"null", 0666, 1, 3}, {"full", 0666, 1, 7},
    {"random", 0666, 1, 8},    {"urandom", 0666, 1, 9}, {"zero", 0666, 1, 5},
};

// The result of a system call that returns a new descriptor.
base::IoResult<base::UniqueFd> new_fd(long result) {
  if (result < 0) return base::last_os_error();
  return base::UniqueFd(static_cast<int>(result));
}

}  // namespace

base::IoResult<std::vector<MountInfo>> read_mounts() {
  auto text = base::read_file("/proc/mounts");
  if (!text) return std::unexpected(text.error());
  if (!is_valid_utf8(*text)) {
    return std::unexpected(base::IoError::with_text(EINVAL, "stream did not contain valid UTF-8"));
  }
  return parse_mounts(*text);
}

std::vector<MountInfo> parse_mounts(std::string_view text) {
  std::vector<MountInfo> mounts;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto info = parse_mount_line(line);
    if (!info) {
      base::log::warn(LOG_TARGET, "Error parsing mount info: {}", info.error().text());
      continue;
    }
    mounts.push_back(std::move(*info));
  }
  return mounts;
}

base::IoResult<MountInfo> parse_mount_line(std::string_view line) {
  const auto fields = split_white_space(line);
  if (fields.size() < 4) {
    return std::unexpected(
        base::IoError::with_text(EINVAL, fmt::format("Missing mount info fields. {}", line)));
  }
  MountInfo info{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), {}};
  std::string_view options = fields[3];
  for (;;) {
    const std::size_t comma = options.find(',');
    info.options.emplace(options.substr(0, comma));
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return info;
}

base::IoResult<> mount_tmpfs(std::string_view target) {
  auto c_target = kernel_text(target, "mount target");
  if (!c_target) return std::unexpected(c_target.error());
  return from_raw(mount_tmpfs_raw(c_target->c_str()));
}

base::IoResult<> mount_cgroup(std::string_view target, std::string_view options) {
  auto c_target = kernel_text(target, "mount target");
  if (!c_target) return std::unexpected(c_target.error());
  auto c_options = kernel_text(options, "mount options");
  if (!c_options) return std::unexpected(c_options.error());
  if (::mount("cgroup", c_target->c_str(), "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              c_options->c_str()) != 0) {
    return base::last_os_error();
  }
  return {};
}

base::IoResult<> bind_mount(std::string_view source, std::string_view target) {
  auto c_source = kernel_text(source, "mount source");
  if (!c_source) return std::unexpected(c_source.error());
  auto c_target = kernel_text(target, "mount target");
  if (!c_target) return std::unexpected(c_target.error());
  return from_raw(bind_mount_raw(c_source->c_str(), c_target->c_str()));
}

base::IoResult<> remount_read_only(std::string_view target) {
  auto c_target = kernel_text(target, "mount target");
  if (!c_target) return std::unexpected(c_target.error());
  return from_raw(remount_read_only_raw(c_target->c_str()));
}

base::IoResult<> unmount(std::string_view target) {
  auto c_target = kernel_text(target, "mount target");
  if (!c_target) return std::unexpected(c_target.error());
  if (::umount2(c_target->c_str(), MNT_FORCE) != 0) return base::last_os_error();
  return {};
}

base::IoResult<> make_device_nodes(std::string_view directory) {
  auto c_directory = kernel_text(directory, "device directory");
  if (!c_directory) return std::unexpected(c_directory.error());
  base::UniqueFd fd(::open(c_directory->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::last_os_error();
  return make_device_nodes_at(fd.get());
}

base::IoResult<> make_device_nodes_at(int directory_fd) {
  for (const DeviceNode& node : DEVICE_NODES) {
    // The mode again afterwards: mknod leaves out what the process's umask masks.
    if (::mknodat(directory_fd, node.name, S_IFCHR | node.mode, makedev(node.major, node.minor)) !=
            0 ||
        ::fchmodat(directory_fd, node.name, node.mode, 0) != 0) {
      return base::last_os_error();
    }
  }
  return {};
}

base::IoResult<base::UniqueFd> detached_tmpfs() {
  return detached_filesystem("tmpfs", {}, 0);
}

base::IoResult<base::UniqueFd> detached_filesystem(const char* type,
                                                   std::span<const FsOption> options,
                                                   unsigned attributes) {
  auto context = new_fd(::syscall(SYS_fsopen, type, FSOPEN_CLOEXEC));
  if (!context) return context;
  for (const FsOption& option : options) {
    const bool flag = !option.value.has_value();
    if (::syscall(SYS_fsconfig, context->get(), flag ? FSCONFIG_SET_FLAG : FSCONFIG_SET_STRING,
                  option.key, flag ? nullptr : option.value->c_str(), 0) != 0) {
      return base::last_os_error();
    }
  }
  if (::syscall(SYS_fsconfig, context->get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    return base::last_os_error();
  }
  return new_fd(::syscall(SYS_fsmount, context->get(), FSMOUNT_CLOEXEC, attributes));
}

base::IoResult<> set_mount_attributes(const base::UniqueFd& mount, unsigned attributes) {
  mount_attr changes{};
  changes.attr_set = attributes;
  if (::syscall(SYS_mount_setattr, mount.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &changes,
                sizeof changes) != 0) {
    return base::last_os_error();
  }
  return {};
}

namespace {

// A clone of a shared mount joins its peer group, and one of a slave mount follows its master: a
// mount later made below either would appear on the host too, and pivot_root refuses a shared
// mount. Made private before anything is mounted on or below it.
base::IoResult<base::UniqueFd> private_clone(int directory, unsigned flags) {
  base::UniqueFd mount(static_cast<int>(::syscall(SYS_open_tree, directory, "", flags)));
  if (!mount) return base::last_os_error();
  mount_attr attributes{};
  attributes.propagation = MS_PRIVATE;
  if (::syscall(SYS_mount_setattr, mount.get(), "", AT_EMPTY_PATH | (flags & AT_RECURSIVE),
                &attributes, sizeof attributes) != 0) {
    return base::last_os_error();
  }
  return mount;
}

}  // namespace

base::IoResult<std::string> path_of(const base::UniqueFd& file) {
  char path[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", file.get());
  const ssize_t length = ::readlink(link.c_str(), path, PATH_MAX);
  if (length <= 0) return base::last_os_error();
  return std::string(path, static_cast<std::size_t>(length));
}

namespace {

// The kernel refuses to clone a directory on an unbindable mount. In a copy of the mount
// namespace made private, the same directory sits on a mount that may be cloned: the copy is
// this thread's alone, leaves the daemon's namespace as it was and goes with the thread, while
// the detached clone outlives it. The directory is found again by its path and must be the same
// inode, so a path that names another directory by now is refused rather than followed.
base::IoResult<base::UniqueFd> clone_from_private_namespace(const base::UniqueFd& directory,
                                                            unsigned flags) {
  struct stat expected;
  if (::fstat(directory.get(), &expected) != 0) return base::last_os_error();
  auto path = path_of(directory);
  if (!path) return std::unexpected(path.error());

  base::IoResult<base::UniqueFd> result = base::os_error(EINVAL);
  std::thread([&] {
    if (::unshare(CLONE_FS | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = base::last_os_error();
      return;
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    base::UniqueFd copy(
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path->c_str(), &how, sizeof how)));
    struct stat found;
    if (!copy || ::fstat(copy.get(), &found) != 0) {
      result = base::last_os_error();
      return;
    }
    if (found.st_dev != expected.st_dev || found.st_ino != expected.st_ino) {
      result = base::os_error(EXDEV);
      return;
    }
    result = private_clone(copy.get(), flags);
  }).join();
  return result;
}

}  // namespace

base::IoResult<base::UniqueFd> detached_bind(const base::UniqueFd& directory, bool recursive) {
  unsigned flags = OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH;
  if (recursive) flags |= AT_RECURSIVE;
  auto mount = private_clone(directory.get(), flags);
  if (!mount && mount.error().os_errno == EINVAL)
    return clone_from_private_namespace(directory, flags);
  return mount;
}

base::IoResult<> make_read_only(const base::UniqueFd& mount) {
  return set_mount_attributes(mount, MOUNT_ATTR_RDONLY);
}

base::IoResult<> make_nosuid_nodev(const base::UniqueFd& mount) {
  mount_attr attributes{};
  attributes.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  if (::syscall(SYS_mount_setattr, mount.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attributes,
                sizeof attributes) != 0) {
    return base::last_os_error();
  }
  return {};
}

base::IoResult<base::UniqueFd> open_beneath(int base, std::string_view path, bool directory) {
  auto c_path = kernel_text(path, "path");
  if (!c_path) return std::unexpected(c_path.error());
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  base::UniqueFd fd(
      static_cast<int>(::syscall(SYS_openat2, base, c_path->c_str(), &how, sizeof how)));
  if (!fd) return base::last_os_error();
  return fd;
}

int mount_tmpfs_raw(const char* target) noexcept {
  return ::mount("tmpfs", target, "tmpfs", 0, nullptr) == 0 ? 0 : errno;
}

int bind_mount_raw(const char* source, const char* target) noexcept {
  return ::mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) == 0 ? 0 : errno;
}

int remount_read_only_raw(const char* target) noexcept {
  return ::mount(nullptr, target, nullptr, MS_REC | MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0
             ? 0
             : errno;
}

namespace {

// An O_PATH descriptor of `path` beneath `base` (see attach_beneath_raw), or -errno.
int open_beneath_raw(int base, const char* path, bool in_root) noexcept {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = in_root ? RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS
                        : RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // A scoped lookup that races with mounts made or dropped elsewhere fails instead of guessing:
  // EAGAIN, as documented, and now and then EINVAL for a name under a proc mount attached a
  // moment before (seen once in some two thousand launches, while other sandboxes were torn down;
  // asked again at once, the lookup gave its true answer, ENOENT). The flags here are fixed, so an
  // EINVAL of their own would come back every time and is returned after the last try.
  long target = -1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    target = ::syscall(SYS_openat2, base, path, &how, sizeof how);
    if (target >= 0 || (errno != EAGAIN && errno != EINVAL)) break;
  }
  return target < 0 ? -errno : static_cast<int>(target);
}

int move_onto_raw(int mount, int target) noexcept {
  return ::syscall(SYS_move_mount, mount, "", target, "",
                   MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0
             ? 0
             : errno;
}

}  // namespace

int attach_beneath_raw(int mount, int base, const char* path, bool in_root) noexcept {
  const int target = open_beneath_raw(base, path, in_root);
  if (target < 0) return -target;
  const int error = move_onto_raw(mount, target);
  ::close(target);
  return error;
}

int detached_bind_raw(int mount, const char* name) noexcept {
  const long bound = ::syscall(SYS_open_tree, mount, name,
                               OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW);
  return bound < 0 ? -errno : static_cast<int>(bound);
}

int make_read_only_raw(const char* path) noexcept {
  mount_attr attributes{};
  attributes.attr_set = MOUNT_ATTR_RDONLY;
  return ::syscall(SYS_mount_setattr, AT_FDCWD, path, 0, &attributes, sizeof attributes) == 0
             ? 0
             : errno;
}

namespace {

// Makes the file system the context `context` (closed here) was configured for, mounts it with
// the MOUNT_ATTR_* `attributes` and attaches it onto `path` beneath `base`, no link followed.
int create_and_attach_raw(long context, int base, const char* path, unsigned attributes) noexcept {
  long mount = -1;
  if (::syscall(SYS_fsconfig, context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
    mount = ::syscall(SYS_fsmount, context, FSMOUNT_CLOEXEC, attributes);
  int error = mount < 0 ? errno : 0;
  ::close(static_cast<int>(context));
  if (error != 0) return error;
  error = attach_beneath_raw(static_cast<int>(mount), base, path, false);
  ::close(static_cast<int>(mount));
  return error;
}

constexpr unsigned SEALED_VIEW =
    MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;

}  // namespace

int mount_proc_beneath_raw(int base, const char* path) noexcept {
  const long context = ::syscall(SYS_fsopen, "proc", FSOPEN_CLOEXEC);
  if (context < 0) return errno;
  return create_and_attach_raw(context, base, path,
                               MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
}

int mount_sysfs_beneath_raw(int base, const char* path) noexcept {
  const long context = ::syscall(SYS_fsopen, "sysfs", FSOPEN_CLOEXEC);
  if (context < 0) return errno;
  return create_and_attach_raw(context, base, path, SEALED_VIEW);
}

int mount_cgroup_beneath_raw(int base, const char* path, const std::string* controllers,
                             std::size_t count) noexcept {
  const long context = ::syscall(SYS_fsopen, count == 0 ? "cgroup2" : "cgroup", FSOPEN_CLOEXEC);
  if (context < 0) return errno;
  for (std::size_t i = 0; i < count; ++i) {
    if (::syscall(SYS_fsconfig, context, FSCONFIG_SET_FLAG, controllers[i].c_str(), nullptr, 0) !=
        0) {
      const int error = errno;
      ::close(static_cast<int>(context));
      return error;
    }
  }
  return create_and_attach_raw(context, base, path, SEALED_VIEW);
}

int cover_with_empty_tmpfs_raw(int base, const char* path) noexcept {
  const long context = ::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC);
  if (context < 0) return errno;
  if (::syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, "size", "4k", 0) != 0) {
    const int error = errno;
    ::close(static_cast<int>(context));
    return error;
  }
  return create_and_attach_raw(context, base, path, SEALED_VIEW);
}

int bind_beneath_raw(int base, const char* source, const char* target,
                     unsigned attributes) noexcept {
  // The target first: a clone that is never attached is dropped, and dropping a mount waits for
  // a grace period of the kernel's read-copy-update (a tenth of a millisecond or more).
  const int attach_point = open_beneath_raw(base, target, false);
  if (attach_point < 0) return -attach_point;
  const long bound = ::syscall(SYS_open_tree, base, source,
                               OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW);
  int error = bound < 0 ? errno : 0;
  if (error == 0) {
    mount_attr changes{};
    changes.attr_set = attributes;
    error = ::syscall(SYS_mount_setattr, static_cast<int>(bound), "", AT_EMPTY_PATH, &changes,
                      sizeof changes) == 0
                ? move_onto_raw(static_cast<int>(bound), attach_point)
                : errno;
    ::close(static_cast<int>(bound));
  }
  ::close(attach_point);
  return error;
}

namespace {

// Appends "/proc/self/fd/{fd}" at `out`; returns the end. Room for the longest is the caller's.
char* append_fd_link(char* out, int fd) noexcept {
  for (const char* part = "/proc/self/fd/"; *part != '\0'; ++part) *out++ = *part;
  char digits[12];
  int count = 0;
  auto rest = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace

int read_only_overlay_raw(int upper, int lower, unsigned attributes) noexcept {
  // The layers are named through this process's descriptor links, so no path is looked up again
  // or parsed for the separators the option takes.
  char layers[2 * (sizeof "/proc/self/fd/" + 10) + 1];
  char* end = append_fd_link(layers, upper);
  *end++ = ':';
  *append_fd_link(end, lower) = '\0';
  const long context = ::syscall(SYS_fsopen, "overlay", FSOPEN_CLOEXEC);
  if (context < 0) return -errno;
  long mount = -1;
  if (::syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, "lowerdir", layers, 0) == 0 &&
      ::syscall(SYS_fsconfig, context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    mount = ::syscall(SYS_fsmount, context, FSMOUNT_CLOEXEC, attributes);
  }
  const int error = errno;
  ::close(static_cast<int>(context));
  return mount < 0 ? -error : static_cast<int>(mount);
}

int unmount_attached_raw(int mount) noexcept {
  char link[sizeof "/proc/self/fd/" + 10];
  *append_fd_link(link, mount) = '\0';
  return ::umount2(link, MNT_DETACH) == 0 ? 0 : errno;
}

}  // namespace qo::mounts
