#include "sandbox/options.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "mounts/mount.h"
#include "network/host_network.h"
#include "sandbox/sys_view.h"

namespace qo::sandbox {

namespace {

constexpr std::string_view LOG_TARGET = "sandbox::options";

// The path as a quoted, escaped text for log lines.
std::string quoted_path(std::string_view path) {
  return base::text::quote(path, {.utf8 = false});
}

// The skeleton's mount points, with their modes.
constexpr std::pair<const char*, mode_t> SKELETON_DIRS[] = {
    {"dev", 0755}, {"proc", 0555},         {"sys", 0555}, {"tmp", 01777},
    {"qo", 0755},  {"qo_downloads", 0755}, {"etc", 0755},
};
// Stays empty when the root is the host's: nothing is attached on it then.
constexpr const char* EMPTY_SKELETON_DIR = "qo";

// Files of /proc that reveal or act on the whole host, and directories that do when written.
constexpr const char* MASKED_PROC_FILES[] = {"proc/kcore", "proc/keys", "proc/timer_list",
                                             "proc/sched_debug", "proc/sysrq-trigger"};
constexpr const char* READ_ONLY_PROC_DIRS[] = {"proc/sys", "proc/irq", "proc/bus"};

// The skeleton and /dev are made for every run: a detached mount can't be cloned or given to the
// overlay before kernel 6.15, so each child attaches its own.
base::IoResult<base::UniqueFd> make_skeleton() {
  const mounts::FsOption options[] = {{"mode", "0755"}, {"size", "1m"}};
  auto skeleton = mounts::detached_filesystem("tmpfs", options, 0);
  if (!skeleton) return skeleton;
  // Each mode again after making the entry: mkdir and open leave out what the umask masks.
  for (const auto& [name, mode] : SKELETON_DIRS) {
    if (mkdirat(skeleton->get(), name, mode) != 0 || fchmodat(skeleton->get(), name, mode, 0) != 0)
      return base::last_os_error();
  }
  base::UniqueFd etc(openat(skeleton->get(), "etc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!etc) return base::last_os_error();
  if (int error = network::write_resolv_conf_at(etc.get(), "resolv.conf"); error != 0)
    return base::os_error(error);
  const std::string hosts =
      fmt::format("127.0.0.1\tlocalhost {0}\n::1\tlocalhost {0}\n", SANDBOX_HOSTNAME);
  // The detached mount has no path of its own; this process's link to the directory is one.
  if (auto written = base::write_file(fmt::format("/proc/self/fd/{}/hosts", etc.get()), hosts);
      !written)
    return std::unexpected(written.error());
  for (const char* name : {"resolv.conf", "hosts"}) {
    if (fchmodat(etc.get(), name, 0644, 0) != 0) return base::last_os_error();
  }
  // Not made read-only itself: a launch cloned meanwhile on another thread holds a copy of the
  // descriptors the files were written through until it closes them, and the kernel refuses
  // (EBUSY) to make a mount with open writers read-only. A sandbox only ever sees the skeleton
  // through the read-only overlay or read-only binds of its two files.
  return skeleton;
}

base::IoResult<base::UniqueFd> make_dev() {
  const mounts::FsOption options[] = {{"mode", "0755"}, {"size", "64k"}};
  auto dev = mounts::detached_filesystem("tmpfs", options, 0);
  if (!dev) return dev;
  const int base = dev->get();
  if (auto nodes = mounts::make_device_nodes_at(base); !nodes)
    return std::unexpected(nodes.error());
  for (const char* directory : {"shm", "pts"}) {
    if (mkdirat(base, directory, 0755) != 0 || fchmodat(base, directory, 0755, 0) != 0)
      return base::last_os_error();
  }
  constexpr std::pair<const char*, const char*> LINKS[] = {{"/proc/self/fd", "fd"},
                                                           {"/proc/self/fd/0", "stdin"},
                                                           {"/proc/self/fd/1", "stdout"},
                                                           {"/proc/self/fd/2", "stderr"},
                                                           {"pts/ptmx", "ptmx"}};
  for (const auto& [target, name] : LINKS) {
    if (symlinkat(target, base, name) != 0) return base::last_os_error();
  }
  if (auto sealed = mounts::set_mount_attributes(
          *dev, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
      !sealed)
    return std::unexpected(sealed.error());
  return dev;
}

// The skeleton and /dev are the same for every run and a sandbox only ever sees them read-only, so
// each is made once and every run gets a clone of its mount: one system call where making them
// takes some thirty, with a tmpfs of its own to allocate and free. A kernel that cannot clone a
// detached mount (before 6.15: EINVAL) gets them made for every run, as before.
class SharedMount {
 public:
  using Maker = base::IoResult<base::UniqueFd> (*)();
  explicit SharedMount(Maker make) : make_(make) {}

  base::IoResult<base::UniqueFd> take() {
    if (!cloning_refused_.load(std::memory_order_relaxed)) {
      const auto original = made_once();
      if (!original) return std::unexpected(original.error());
      base::UniqueFd copy(static_cast<int>(syscall(
          SYS_open_tree, *original, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
      if (copy) return copy;
      if (errno != EINVAL) return base::last_os_error();
      cloning_refused_.store(true, std::memory_order_relaxed);
    }
    return make_();
  }

 private:
  // The original's descriptor, made by the first call that finds none (a failure is not kept:
  // the next run tries again). Never closed once made: clones are taken without the lock.
  base::IoResult<int> made_once() {
    std::lock_guard lock(mutex_);
    if (!original_) {
      auto made = make_();
      if (!made) return std::unexpected(made.error());
      original_ = std::move(*made);
    }
    return original_.get();
  }

  Maker make_;
  std::mutex mutex_;
  base::UniqueFd original_;
  std::atomic<bool> cloning_refused_{false};
};

SharedMount shared_skeleton(make_skeleton);
SharedMount shared_dev(make_dev);

// The detached bind of the caller's host directory that the child attaches at `name`.
base::IoResult<base::UniqueFd> prepare_host_dir(std::string_view name, const std::string& source) {
  base::log::debug(LOG_TARGET, "creating rw mount of {} onto /{}", quoted_path(source), name);
  base::UniqueFd directory(open(source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto bound = directory ? mounts::detached_bind(directory, false) : base::last_os_error();
  // Inside, what the sandbox finds or leaves there never runs with more than its own rights.
  if (bound) {
    if (auto flagged = mounts::make_nosuid_nodev(*bound); !flagged)
      bound = std::unexpected(flagged.error());
  }
  if (!bound) {
    base::log::error(LOG_TARGET, "failed to bind-mount {} onto /{}", quoted_path(source), name);
    return std::unexpected(bound.error());
  }
  return bound;
}

// A tmpfs for /tmp or /dev/shm: anyone may create files, sticky, bounded.
base::IoResult<base::UniqueFd> prepare_scratch(std::uint64_t bytes) {
  const mounts::FsOption options[] = {{"mode", "1777"}, {"size", std::to_string(bytes)}};
  return mounts::detached_filesystem("tmpfs", options, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
}

// A devpts of the sandbox's own, so that its terminals are not the host's or another run's.
base::IoResult<base::UniqueFd> prepare_pts() {
  const mounts::FsOption options[] = {
      {"newinstance"}, {"ptmxmode", "0666"}, {"mode", "0620"}, {"gid", "5"}};
  return mounts::detached_filesystem("devpts", options, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
}

// A terminal of the sandbox's own devpts, opened by the daemon before the clone: the program's end
// is found through the master itself (TIOCGPTPEER), never by a path the sandbox could have
// replaced, and the terminal is the sandbox's /dev/pts/0, not one of the host's.
struct OpenedTerminal {
  base::UniqueFd master;
  base::UniqueFd peer;
};

base::IoResult<OpenedTerminal> open_terminal(int pts) {
  base::UniqueFd master(::openat(pts, "ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(base::IoError::last().within("open the sandbox's ptmx"));
  int unlocked = 0;
  if (::ioctl(master.get(), TIOCSPTLCK, &unlocked) != 0)
    return std::unexpected(base::IoError::last().within("unlock the sandbox's terminal"));
  base::UniqueFd peer(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!peer) return std::unexpected(base::IoError::last().within("open the sandbox's terminal"));
  return OpenedTerminal{std::move(master), std::move(peer)};
}

// The read-only overlay of the detached `skeleton` over `root`, detached itself, or -errno. Kernels
// from 6.15 on take the detached skeleton as it is: the daemon holds it until the child has started
// its program, so the kernel's wait for a grace period when the last descriptor of a detached
// mount goes is the daemon's, and no unmount here waits for one. Older ones refuse it (EINVAL).
int overlay_root(int skeleton, int root) noexcept {
  constexpr unsigned ATTRIBUTES = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV;
  const int tree = mounts::read_only_overlay_raw(skeleton, root, ATTRIBUTES);
  if (tree != -EINVAL) return tree;
  if (syscall(SYS_move_mount, skeleton, "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) != 0)
    return -errno;
  const int attached_tree = mounts::read_only_overlay_raw(skeleton, root, ATTRIBUTES);
  const int detached = mounts::unmount_attached_raw(skeleton);
  if (detached != 0 && attached_tree >= 0) {
    close(attached_tree);
    return -detached;
  }
  return attached_tree;
}

// In the child, in its own (private) mount namespace: the sandbox's root, the skeleton over the
// caller's root, read-only and without device nodes but those of /dev, attached on top of the
// namespace's root, and the working directory in it. Older kernels take the overlay's layers only
// from mounts attached in this namespace: the skeleton is attached for that moment on top of the
// root, where no lookup meets it, then detached again (the overlay keeps a private copy), so that
// only the old root lies below the new one when the root is switched. The caller's root is found
// again by its path, in this namespace, and refused (EXDEV) if that is no longer the directory the
// daemon resolved. 0 or errno.
int enter_new_root(const ChildMounts& mounts) noexcept {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const auto root =
      static_cast<int>(syscall(SYS_openat2, AT_FDCWD, mounts.root_path.c_str(), &how, sizeof how));
  if (root < 0) return errno;
  struct stat found;
  int error = fstat(root, &found) != 0 ? errno : 0;
  if (error == 0 && (found.st_dev != mounts.root_device || found.st_ino != mounts.root_inode))
    error = EXDEV;
  const int tree = error == 0 ? overlay_root(mounts.skeleton, root) : -1;
  if (error == 0) {
    if (tree < 0) {
      error = -tree;
    } else if (syscall(SYS_move_mount, tree, "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) != 0 ||
               fchdir(tree) != 0) {
      error = errno;
    }
  }
  if (tree >= 0) close(tree);
  close(root);
  return error;
}

// A read-only bind of `name` in the attached mount `mount`, attached onto `path` beneath `base`
// (links resolved inside it). 0 or errno.
int attach_read_only_bind(int mount, const char* name, int base, const char* path) noexcept {
  const int bound = mounts::detached_bind_raw(mount, name);
  if (bound < 0) return -bound;
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
  const int error =
      syscall(SYS_mount_setattr, bound, "", AT_EMPTY_PATH, &read_only, sizeof read_only) == 0
          ? mounts::attach_beneath_raw(bound, base, path, true)
          : errno;
  close(bound);
  return error;
}

int attach_all(const ChildMounts& mounts, int base) noexcept {
  const std::pair<int, const char*> beneath[] = {
      {mounts.dev, "dev"}, {mounts.shm, "dev/shm"}, {mounts.pts, "dev/pts"},
      {mounts.tmp, "tmp"}, {mounts.rw, "qo"},       {mounts.downloads, "qo_downloads"}};
  for (const auto& [mount, path] : beneath) {
    if (mount < 0) continue;
    if (int error = mounts::attach_beneath_raw(mount, base, path, false)) return error;
  }
  if (int error = mounts::mount_proc_beneath_raw(base, "proc")) return error;
  // Opened, a masked file fails for everyone: a node on a nodev mount cannot be opened.
  for (const char* file : MASKED_PROC_FILES) {
    const int error = mounts::bind_beneath_raw(
        base, "dev/null", file,
        MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
    if (error != 0 && error != ENOENT) return error;  // the kernel may not have it
  }
  for (const char* directory : READ_ONLY_PROC_DIRS) {
    const int error = mounts::bind_beneath_raw(base, directory, directory, MOUNT_ATTR_RDONLY);
    if (error != 0 && error != ENOENT) return error;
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
  if (!mounts.root_path.empty()) {
    if (int error = enter_new_root(mounts)) return error;
    return attach_all(mounts, AT_FDCWD);
  }
  // The host's root stays the root: the skeleton only lends its two files, from where no lookup
  // meets it.
  if (syscall(SYS_move_mount, mounts.skeleton, "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) != 0)
    return errno;
  const int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return errno;
  int error = 0;
  for (const char* file : {"etc/resolv.conf", "etc/hosts"}) {
    error = attach_read_only_bind(mounts.skeleton, file, root, file);
    if (error != 0) break;
  }
  // The daemon's own directories hold other runs' output (the log) and its state: each is covered
  // by an empty read-only directory, so that a sandbox on the host's root reads neither. A host
  // without one has nothing to cover.
  for (const char* directory : DAEMON_DIRECTORIES) {
    if (error != 0) break;
    error = attach_read_only_bind(mounts.skeleton, EMPTY_SKELETON_DIR, root, directory);
    if (error == ENOENT) error = 0;
  }
  if (int detached = mounts::unmount_attached_raw(mounts.skeleton); error == 0) error = detached;
  if (error == 0) error = attach_all(mounts, root);
  close(root);
  if (error == 0) error = mounts::make_read_only_raw("/");
  return error;
}

base::IoResult<> FilesystemOptions::apply_to(launcher::Command& command,
                                             std::optional<std::uint64_t> memory_limit,
                                             base::UniqueFd* terminal) const {
  ChildMounts child;
  if (rootfs) {
    const std::string& root = *rootfs;
    if (root.find('\0') != std::string::npos)
      return std::unexpected(base::IoError::with_text(EINVAL, "rootfs contains a NUL byte"));
    if (!root.starts_with('/'))
      return std::unexpected(
          base::IoError::with_text(EINVAL, fmt::format("{} is not an absolute path", root)));
    struct stat info;
    if (stat(root.c_str(), &info) != 0)
      return std::unexpected(
          base::IoError::with_text(errno, fmt::format("{} doesn't exist", root)));
    // The sandbox would see the whole host.
    std::error_code error;
    if (std::filesystem::canonical(root, error) == "/")
      return std::unexpected(
          base::IoError::with_text(EINVAL, fmt::format("{} is the host's root", root)));
    // Resolved once: the child finds the directory again by the path the kernel gives it, with no
    // link on the way, and refuses it if it is another directory by then.
    base::UniqueFd root_dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat resolved;
    if (!root_dir || fstat(root_dir.get(), &resolved) != 0)
      return std::unexpected(base::IoError::last());
    auto resolved_path = mounts::path_of(root_dir);
    if (!resolved_path) return std::unexpected(resolved_path.error());
    child.root_path = std::move(*resolved_path);
    child.root_device = resolved.st_dev;
    child.root_inode = resolved.st_ino;
    // Only the text form: the child pivots into the root's mount, which needs no directory.
    if (auto set = command.set_pivot_root(root, join_path(root, OLD_ROOT_DIR), true); !set)
      return set;
    command.set_new_root_from_hook();
    if (rw_mount) command.set_env("QO_RW_MOUNT", join_path("/", RW_MOUNT_DIR));
    if (browser_downloads_mount)
      command.set_env("QO_BROWSER_DOWNLOADS_MOUNT", join_path("/", DOWNLOADS_MOUNT_DIR));

    if (rw_mount) {
      auto rw = prepare_host_dir(RW_MOUNT_DIR, *rw_mount);
      if (!rw) return std::unexpected(rw.error());
      child.rw = command.pass_descriptor(std::move(*rw));
    }
    if (browser_downloads_mount) {
      auto downloads = prepare_host_dir(DOWNLOADS_MOUNT_DIR, *browser_downloads_mount);
      if (!downloads) return std::unexpected(downloads.error());
      child.downloads = command.pass_descriptor(std::move(*downloads));
    }
  }
  auto skeleton = shared_skeleton.take();
  if (!skeleton) return std::unexpected(skeleton.error());
  child.skeleton = command.pass_descriptor(std::move(*skeleton));
  auto dev = shared_dev.take();
  if (!dev) return std::unexpected(dev.error());
  child.dev = command.pass_descriptor(std::move(*dev));
  auto pts = prepare_pts();
  if (!pts) return std::unexpected(pts.error());
  if (terminal != nullptr) {
    auto opened = open_terminal(pts->get());
    if (!opened) return std::unexpected(opened.error());
    const int peer = command.pass_descriptor(std::move(opened->peer));
    for (int target : {0, 1, 2}) command.set_child_fd(target, launcher::PassedDescriptor{peer});
    *terminal = std::move(opened->master);
  }
  child.pts = command.pass_descriptor(std::move(*pts));
  const std::uint64_t scratch_bytes = memory_limit.value_or(DEFAULT_TMPFS_BYTES);
  for (int* slot : {&child.shm, &child.tmp}) {
    auto scratch = prepare_scratch(scratch_bytes);
    if (!scratch) return std::unexpected(scratch.error());
    *slot = command.pass_descriptor(std::move(*scratch));
  }
  command.set_hostname(SANDBOX_HOSTNAME);
  command.set_before_pivot_root([child]() noexcept { return attach_sandbox_mounts(child); });
  if (workdir) command.set_work_dir(*workdir);
  return {};
}

}  // namespace qo::sandbox
