// What file system a sandboxed program sees, and the hooks that put it together and take it apart.
//
// With a root file system the daemon mounts a fresh /dev and the two host directories into it
// before the clone; the child binds the root onto itself, switches to it, binds a generated
// resolver file onto /etc/resolv.conf and remounts "/" read-only; the daemon unmounts its mounts
// after the child has ended.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "launcher/command.h"

namespace sandbox {

inline constexpr std::string_view OLD_ROOT_DIR = ".old_root";
inline constexpr std::string_view RW_MOUNT_DIR = "qo";
inline constexpr std::string_view DOWNLOADS_MOUNT_DIR = "qo_downloads";
inline constexpr const char* RESOLVER_DIR = "/tmp/tmp-qo-sandboxd";
inline constexpr const char* RESOLVER_FILE = "/tmp/tmp-qo-sandboxd/resolv.conf";

struct FilesystemOptions {
  std::optional<std::string> rootfs;
  std::optional<std::string> rw_mount;
  std::optional<std::string> workdir;
  std::optional<std::string> browser_downloads_mount;

  // Arranges the root switch, sets QO_RW_MOUNT and QO_BROWSER_DOWNLOADS_MOUNT and registers the
  // mount hooks. Fails with "{rootfs} doesn't exist", with the short description of the error
  // that kept ".old_root" from being made, or for a root that is not an absolute path or is the
  // host's own root.
  std::expected<void, std::string> apply_to(unshare::Command& command) const;
};

// `a` joined with `b` by one "/".
std::string join_path(std::string_view a, std::string_view b);

// The host-side mounts of a sandbox: a tmpfs with the device nodes on rootfs/dev, and the two
// optional host directories bound onto rootfs/qo and rootfs/qo_downloads.
struct SandboxDirs {
  std::string root;
  std::string dev;
  std::optional<std::string> rw_mount;
  std::string rw_target;
  std::optional<std::string> downloads_mount;
  std::string downloads_target;

  static SandboxDirs under(std::string_view rootfs, const FilesystemOptions& options);
};

// Stops at the first failing step.
IoResult<> mount_sandbox_dirs(const SandboxDirs& dirs);
// Unmounts dev, then qo and qo_downloads when given; stops at the first failing unmount.
IoResult<> unmount_sandbox_dirs(const SandboxDirs& dirs);

// In the child: makes the child's mounts private, so that nothing it mounts reaches the host,
// then binds `rootfs` onto itself so that it is a mount point carrying its submounts. 0 or errno.
int bind_rootfs_to_itself(const char* rootfs) noexcept;
// In the child, before exec: the tmpfs with the generated resolver file bound onto
// /etc/resolv.conf, then "/" read-only. 0 or errno.
int seal_sandbox_root() noexcept;

}  // namespace sandbox
