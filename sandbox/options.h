// What file system a sandboxed program sees, and how it is put together.
//
// The sandbox's root is a read-only overlay: on top, a small tmpfs skeleton (the mount points
// dev, proc, tmp, qo and qo_downloads, and etc/resolv.conf and etc/hosts themselves); below it, the
// caller's root. So a root that lacks those entries, or lies on a read-only file system, serves as
// well, and nothing is ever created in it. The daemon prepares every mount of a run as a detached
// mount, which belongs to no mount namespace: the skeleton, a read-only /dev with its nodes, a
// devpts instance, tmpfs /tmp and /dev/shm bounded for the run, and binds of the two host
// directories. The child makes its mount namespace private, builds the overlay there (older
// kernels take its layers only from mounts of the caller's namespace), attaches the rest below
// it without following links, mounts the proc file system of its pid namespace with the kernel's
// sensitive files masked, switches into the root and only then enters its user namespace, which
// locks every flag for the sandbox. Nothing is ever mounted in the daemon's namespace: nothing has
// to be undone after a run, runs on one root do not meet, and a daemon that dies leaves no mount
// behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "launcher/command.h"

namespace qo::sandbox {

inline constexpr std::string_view OLD_ROOT_DIR = ".old_root";
inline constexpr std::string_view RW_MOUNT_DIR = "qo";
inline constexpr std::string_view DOWNLOADS_MOUNT_DIR = "qo_downloads";
// Every sandbox's host name, named in its /etc/hosts.
inline constexpr const char* SANDBOX_HOSTNAME = "sandbox";
// The size of /tmp and of /dev/shm (each) for a run without a memory limit; with one, each is
// bounded by it. Their pages count against the run's memory group either way.
inline constexpr std::uint64_t DEFAULT_TMPFS_BYTES = std::uint64_t{512} << 20;
// The daemon's state and log directories, relative to the host's root: a sandbox on the host's
// root sees each as an empty read-only directory.
inline constexpr const char* DAEMON_DIRECTORIES[] = {"var/lib/qo-sandboxd", "var/log/qo-sandboxd"};

struct FilesystemOptions {
  std::optional<std::string> rootfs;
  std::optional<std::string> rw_mount;
  std::optional<std::string> workdir;
  std::optional<std::string> browser_downloads_mount;

  // Prepares the sandbox's mounts and hands them to the child: with a root, the root switch into
  // it, /qo and /qo_downloads, QO_RW_MOUNT and QO_BROWSER_DOWNLOADS_MOUNT; always /dev, /proc,
  // /tmp, /etc/resolv.conf, /etc/hosts, the host name and a read-only root (without a root, the
  // host's as the child sees it). /tmp and /dev/shm are bounded by `memory_limit` when there is
  // one. Fails with "{rootfs} doesn't exist", for a root that is not an absolute path or is the
  // host's own root, or with the error of a mount that could not be prepared.
  // With `terminal`, the program's stdin, stdout and stderr are a new terminal of the sandbox's
  // own devpts, whose master is left there.
  base::IoResult<> apply_to(launcher::Command& command,
                            std::optional<std::uint64_t> memory_limit = {},
                            base::UniqueFd* terminal = nullptr) const;
};

// `a` joined with `b` by one "/".
std::string join_path(std::string_view a, std::string_view b);

// Descriptors of the detached mounts the child attaches; -1 for none.
struct ChildMounts {
  // The mount points, etc/resolv.conf and etc/hosts: the top layer of the root, or without a root
  // where the two files come from.
  int skeleton = -1;
  int dev = -1;
  int shm = -1;
  int pts = -1;
  int tmp = -1;
  int rw = -1;
  int downloads = -1;
  // The caller's root as the daemon resolved it; empty for none: the mounts then go below the
  // host's root as the child's mount namespace shows it, which is made read-only.
  std::string root_path;
  dev_t root_device = 0;
  ino_t root_inode = 0;
};

// In the child, in its own private mount namespace and before its user namespace: with a root,
// makes the overlay root, attaches it and enters it; then attaches dev, dev/shm, dev/pts, tmp,
// proc (masked), qo and qo_downloads (links refused), and without a root the skeleton's
// resolv.conf and hosts onto etc/resolv.conf and etc/hosts (links followed, inside the root).
// 0 or errno.
int attach_sandbox_mounts(const ChildMounts& mounts) noexcept;

}  // namespace qo::sandbox
