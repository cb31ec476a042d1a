// Mount table, mount and device primitives, and the search for outside programs.
//
// The `std::string_view` forms check their arguments (a NUL byte is refused with EINVAL) and return
// base::IoError values; the `*_raw` forms take prepared C strings, make exactly one system call,
// return 0 or the errno, and are async-signal-safe, for use in a cloned child before exec.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace qo::mounts {

struct MountInfo {
  std::string device;
  std::string mount_point;
  std::string fs_type;
  std::set<std::string> options;
};

// The entries of /proc/mounts in file order; unparsable lines are warned about and skipped.
base::IoResult<std::vector<MountInfo>> read_mounts();
// From the text of /proc/mounts (what `read_mounts` parses).
std::vector<MountInfo> parse_mounts(std::string_view text);
// "Missing mount info fields. {line}" when the line has fewer than four fields.
base::IoResult<MountInfo> parse_mount_line(std::string_view line);

base::IoResult<> mount_tmpfs(std::string_view target);
base::IoResult<> mount_cgroup(std::string_view target, std::string_view options);
base::IoResult<> bind_mount(std::string_view source, std::string_view target);
base::IoResult<> remount_read_only(std::string_view target);
base::IoResult<> unmount(std::string_view target);
// console (0620), and full, null, random, tty, urandom and zero (0666, whatever the umask) in
// `directory`; stops at the first failure.
base::IoResult<> make_device_nodes(std::string_view directory);
// The same in the directory `directory_fd` refers to (an O_PATH descriptor will do).
base::IoResult<> make_device_nodes_at(int directory_fd);

// Detached mounts belong to no mount namespace: nobody sees them until a process attaches one
// (`attach_beneath_raw`), and one that is never attached vanishes with its last descriptor.
//
// A fresh tmpfs, mounted with no options.
base::IoResult<base::UniqueFd> detached_tmpfs();
// One option of a new file system; without a value it is a flag.
struct FsOption {
  const char* key;
  std::optional<std::string> value = std::nullopt;
};
// A fresh file system of `type` made with `options`, mounted with the MOUNT_ATTR_* `attributes`.
base::IoResult<base::UniqueFd> detached_filesystem(const char* type,
                                                   std::span<const FsOption> options,
                                                   unsigned attributes);
// Sets the MOUNT_ATTR_* `attributes` on a detached mount (and its submounts).
base::IoResult<> set_mount_attributes(const base::UniqueFd& mount, unsigned attributes);
// The path by which this process's mount namespace reaches `file`, links resolved, as the kernel
// names it.
base::IoResult<std::string> path_of(const base::UniqueFd& file);
// A bind of the directory `directory` refers to, with its submounts when `recursive`; private,
// whatever the propagation of the mount it comes from (shared, slave or unbindable), so that
// nothing mounted on or below it ever reaches another mount namespace.
base::IoResult<base::UniqueFd> detached_bind(const base::UniqueFd& directory, bool recursive);
// Makes a detached mount (and its submounts) read-only.
base::IoResult<> make_read_only(const base::UniqueFd& mount);
// Makes a detached mount (and its submounts) ignore set-id bits, file capabilities and device
// nodes.
base::IoResult<> make_nosuid_nodev(const base::UniqueFd& mount);
// Opens `path` beneath the directory `base` (AT_FDCWD: the working directory) as an O_PATH
// descriptor, refusing symbolic links and any escape from `base`.
base::IoResult<base::UniqueFd> open_beneath(int base, std::string_view path, bool directory);

int mount_tmpfs_raw(const char* target) noexcept;
int bind_mount_raw(const char* source, const char* target) noexcept;
int remount_read_only_raw(const char* target) noexcept;
// Attaches the detached mount `mount` onto `path` beneath `base`: with `in_root`, symbolic links
// are followed but resolved as if `base` were the root; otherwise none is followed. 0 or errno.
int attach_beneath_raw(int mount, int base, const char* path, bool in_root) noexcept;
// A bind of `name` in the attached mount `mount`, detached. The descriptor or -errno.
int detached_bind_raw(int mount, const char* name) noexcept;
// Makes the mount at `path` (only that one) read-only. 0 or errno.
int make_read_only_raw(const char* path) noexcept;
// A new proc file system of the caller's pid namespace (nosuid, nodev, noexec), attached onto
// `path` beneath `base` without following links. 0 or errno.
int mount_proc_beneath_raw(int base, const char* path) noexcept;
// A new sysfs of the caller's network namespace (read-only, nosuid, nodev, noexec), attached onto
// `path` beneath `base` without following links. It lists the network devices of the namespace the
// caller is in when it mounts; inside a user namespace the kernel allows it only when that user
// namespace owns the network namespace and a sysfs is already fully visible in the mount
// namespace. 0 or errno.
int mount_sysfs_beneath_raw(int base, const char* path) noexcept;
// A new cgroup file system of the caller's cgroup namespace (read-only, nosuid, nodev, noexec),
// attached onto `path` beneath `base` without following links: the version 1 hierarchy of exactly
// the `count` controllers at `controllers`, or the unified hierarchy when `count` is 0. 0 or errno.
int mount_cgroup_beneath_raw(int base, const char* path, const std::string* controllers,
                             std::size_t count) noexcept;
// A new empty read-only tmpfs (nosuid, nodev, noexec), attached onto `path` beneath `base`
// without following links. 0 or errno.
int cover_with_empty_tmpfs_raw(int base, const char* path) noexcept;
// Binds `source` (beneath `base`, its last component not followed) onto `target` (beneath `base`,
// no link followed) with the MOUNT_ATTR_* `attributes` added. 0 or errno.
int bind_beneath_raw(int base, const char* source, const char* target,
                     unsigned attributes) noexcept;

// A read-only overlay of the directory `upper` refers to over the one `lower` refers to, detached
// and mounted with the MOUNT_ATTR_* `attributes`. Kernels before 6.15 take layers only from
// mounts of the caller's mount namespace. The descriptor or -errno.
int read_only_overlay_raw(int upper, int lower, unsigned attributes) noexcept;

// Detaches the mount that the descriptor `mount` holds at its root, wherever it is attached in
// the caller's mount namespace (even where no path names it), with what is mounted on it. 0 or
// errno.
int unmount_attached_raw(int mount) noexcept;

}  // namespace qo::mounts
