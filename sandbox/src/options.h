// What file system a sandboxed program sees, and how it is put together.
//
// The daemon resolves the caller's root once and prepares every mount of the sandbox as a
// detached mount, which belongs to no mount namespace: the root (read-only, with its own
// submounts), a tmpfs with the six device nodes, binds of the two host directories and a tmpfs
// holding the generated resolver file. The child attaches them in a mount namespace of its own,
// each below the root without following links, switches into the root and only then enters its
// user namespace, which locks the read-only flag for the sandbox. Nothing is ever mounted in the
// daemon's namespace: nothing has to be undone after a run, runs on one root do not meet, and a
// daemon that dies leaves no mount behind.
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

  // Prepares the sandbox's mounts and hands them to the child: with a root, the root switch into
  // it, /dev, /qo and /qo_downloads, QO_RW_MOUNT and QO_BROWSER_DOWNLOADS_MOUNT; always the
  // resolver file and a read-only root (without a root, the host's as the child sees it). Fails
  // with "{rootfs} doesn't exist", with the short description of the error that kept
  // ".old_root" from being made, for a root that is not an absolute path or is the host's own
  // root, or with the error of a mount that could not be prepared.
  std::expected<void, std::string> apply_to(unshare::Command& command) const;
};

// `a` joined with `b` by one "/".
std::string join_path(std::string_view a, std::string_view b);

// Descriptors of the detached mounts the child attaches; -1 for none.
struct ChildMounts {
  int dev = -1;
  int rw = -1;
  int downloads = -1;
  int resolver = -1;
  // The child is in the new root (attached by the launcher): mounts go below it. Otherwise they
  // go below the host's root as the child's mount namespace shows it, which is then made
  // read-only.
  bool in_new_root = false;
};

// In the child, in its own mount namespace and before its user namespace: attaches dev, qo and
// qo_downloads (links refused), the resolver tmpfs at tmp/tmp-qo-sandboxd and its file onto
// etc/resolv.conf (links followed, inside the root). 0 or errno.
int attach_sandbox_mounts(const ChildMounts& mounts) noexcept;

}  // namespace sandbox
