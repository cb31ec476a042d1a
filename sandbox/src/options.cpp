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

// Creates `name` right below `base` unless it is there; a link there is left for the child to
// refuse.
IoResult<> make_directory_at(int base, const char* name) {
  if (mkdirat(base, name, 0777) != 0 && errno != EEXIST) return last_os_error();
  return {};
}

// The mount point below the root (made here, as a plain directory) and the detached bind of the
// caller's host directory that the child attaches there.
IoResult<UniqueFd> prepare_host_dir(const UniqueFd& root, std::string_view root_path,
                                    std::string_view name, const std::string& source) {
  const std::string target = join_path(root_path, name);
  qo::log::debug(kOptionsTarget, "creating rw mount of {} onto {}", quoted_path(source),
                 quoted_path(target));
  if (auto made = make_directory_at(root.get(), std::string(name).c_str()); !made) {
    qo::log::error(kOptionsTarget, "failed to create directory {}", quoted_path(target));
    return std::unexpected(made.error());
  }
  UniqueFd directory(open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto bound = directory ? fsutil::detached_bind(directory, false) : last_os_error();
  // Inside, what the sandbox finds or leaves there never runs with more than its own rights.
  if (bound) {
    if (auto flagged = fsutil::make_nosuid_nodev(*bound); !flagged)
      bound = std::unexpected(flagged.error());
  }
  if (!bound) {
    qo::log::error(kOptionsTarget, "failed to bind-mount {} onto {}", quoted_path(source),
                   quoted_path(target));
    return std::unexpected(bound.error());
  }
  return bound;
}

// The directory that receives the resolver tmpfs, below `base`; links on the way are followed
// as the sandbox would follow them, inside `base`.
IoResult<> make_resolver_dir(int base) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  if (auto made = make_directory_at(base, "tmp"); !made) return made;
  UniqueFd tmp(static_cast<int>(syscall(SYS_openat2, base, "tmp", &how, sizeof how)));
  if (!tmp) return last_os_error();
  return make_directory_at(tmp.get(), "tmp-qo-sandboxd");
}

IoResult<UniqueFd> prepare_resolver() {
  auto resolver = fsutil::detached_tmpfs();
  if (!resolver) return resolver;
  if (int error = net::write_resolv_conf_at(resolver->get(), "resolv.conf"); error != 0)
    return os_error(error);
  return resolver;
}

IoResult<UniqueFd> prepare_dev() {
  auto dev = fsutil::detached_tmpfs();
  if (!dev) return dev;
  if (auto nodes = fsutil::make_device_nodes_at(dev->get()); !nodes)
    return std::unexpected(nodes.error());
  return dev;
}

IoResult<UniqueFd> prepare_root(const UniqueFd& root) {
  auto tree = fsutil::detached_bind(root, true);
  if (!tree) return tree;
  if (auto read_only = fsutil::make_read_only(*tree); !read_only)
    return std::unexpected(read_only.error());
  return tree;
}

std::unexpected<std::string> failure(const IoError& error) {
  return std::unexpected(error.text());
}

int attach_all(const ChildMounts& mounts, int base) noexcept {
  if (mounts.dev >= 0) {
    if (int error = fsutil::attach_beneath_raw(mounts.dev, base, "dev", false)) return error;
  }
  if (mounts.rw >= 0) {
    if (int error = fsutil::attach_beneath_raw(mounts.rw, base, "qo", false)) return error;
  }
  if (mounts.downloads >= 0) {
    if (int error = fsutil::attach_beneath_raw(mounts.downloads, base, "qo_downloads", false))
      return error;
  }
  if (int error = fsutil::attach_beneath_raw(mounts.resolver, base, RESOLVER_DIR + 1, true))
    return error;
  const int file = fsutil::detached_bind_raw(mounts.resolver, "resolv.conf");
  if (file < 0) return -file;
  const int error = fsutil::attach_beneath_raw(file, base, "etc/resolv.conf", true);
  close(file);
  return error;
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

std::expected<void, std::string> FilesystemOptions::apply_to(unshare::Command& command) const {
  ChildMounts child;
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
    UniqueFd root_dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_dir) return failure(IoError::last());
    if (auto made = make_directory_at(root_dir.get(), OLD_ROOT_DIR.data()); !made)
      return std::unexpected(made.error().kind_text());
    if (auto set = command.set_pivot_root(root, join_path(root, OLD_ROOT_DIR), true); !set)
      return set;
    if (rw_mount) command.set_env("QO_RW_MOUNT", join_path("/", RW_MOUNT_DIR));
    if (browser_downloads_mount)
      command.set_env("QO_BROWSER_DOWNLOADS_MOUNT", join_path("/", DOWNLOADS_MOUNT_DIR));

    if (rw_mount) {
      auto rw = prepare_host_dir(root_dir, root, RW_MOUNT_DIR, *rw_mount);
      if (!rw) return failure(rw.error());
      child.rw = command.pass_descriptor(std::move(*rw));
    }
    if (browser_downloads_mount) {
      auto downloads =
          prepare_host_dir(root_dir, root, DOWNLOADS_MOUNT_DIR, *browser_downloads_mount);
      if (!downloads) return failure(downloads.error());
      child.downloads = command.pass_descriptor(std::move(*downloads));
    }
    if (auto made = make_resolver_dir(root_dir.get()); !made) return failure(made.error());
    auto dev = prepare_dev();
    if (!dev) return failure(dev.error());
    child.dev = command.pass_descriptor(std::move(*dev));
    auto tree = prepare_root(root_dir);
    if (!tree) return failure(tree.error());
    command.set_new_root_mount(std::move(*tree));
    child.in_new_root = true;
  } else {
    UniqueFd host_root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!host_root) return failure(IoError::last());
    if (auto made = make_resolver_dir(host_root.get()); !made) return failure(made.error());
  }
  auto resolver = prepare_resolver();
  if (!resolver) return failure(resolver.error());
  child.resolver = command.pass_descriptor(std::move(*resolver));
  command.set_before_pivot_root([child]() noexcept { return attach_sandbox_mounts(child); });
  if (workdir) command.set_work_dir(*workdir);
  return {};
}

}  // namespace sandbox
