#include "sandbox/set_gid_supervisor.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "cgroups/cgroup.h"

namespace qo::sandbox {

namespace {

constexpr std::string_view LOG_TARGET = "sandbox::setgid";
// The epoll key of the stop event; watched descriptors count from 1.
constexpr std::uint64_t STOP_KEY = 0;

bool still_waiting(int listener, std::uint64_t id) {
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// The whole of a small file of /proc below `proc`; absent when it cannot be read.
std::optional<std::string> read_below(int proc, const std::string& name) {
  base::UniqueFd file(::openat(proc, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The numbers after `key` on its line of a /proc status text.
std::vector<std::uint64_t> status_numbers(std::string_view status, std::string_view key) {
  for (const std::string_view line : cgroups::cgroup_text::lines(status)) {
    if (!line.starts_with(key)) continue;
    std::vector<std::uint64_t> numbers;
    const auto fields = cgroups::cgroup_text::fields(line.substr(key.size()));
    for (const std::string_view field : fields) {
      auto number = cgroups::cgroup_text::parse_u64(field);
      if (!number) return {};
      numbers.push_back(*number);
    }
    return numbers;
  }
  return {};
}

// The caller's file-system ids and groups, as the daemon's user namespace sees them.
struct CallerIds {
  uid_t fsuid;
  gid_t fsgid;
  std::vector<gid_t> groups;
};

std::optional<CallerIds> caller_ids(int proc) {
  auto status = read_below(proc, "status");
  if (!status) return std::nullopt;
  // Real, effective, saved and file-system ids, in that order.
  const auto uids = status_numbers(*status, "Uid:");
  const auto gids = status_numbers(*status, "Gid:");
  if (uids.size() != 4 || gids.size() != 4) return std::nullopt;
  CallerIds ids{static_cast<uid_t>(uids[3]), static_cast<gid_t>(gids[3]), {}};
  for (const std::uint64_t group : status_numbers(*status, "Groups:"))
    ids.groups.push_back(static_cast<gid_t>(group));
  return ids;
}

// The NUL-terminated path at `address` in the caller's memory, read once; 0 or errno.
int read_path(int proc, std::uint64_t address, std::string& path) {
  base::UniqueFd memory(::openat(proc, "mem", O_RDONLY | O_CLOEXEC));
  if (!memory) return errno;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  path.clear();
  // Page by page: the string may end just before memory that is not mapped.
  while (path.size() < PATH_MAX) {
    const std::uint64_t at = address + path.size();
    const std::size_t chunk = std::min<std::uint64_t>(page - at % page, PATH_MAX - path.size());
    char buffer[PATH_MAX];
    const ssize_t n = ::pread(memory.get(), buffer, chunk, static_cast<off_t>(at));
    if (n <= 0) return EFAULT;
    const void* end = std::memchr(buffer, '\0', static_cast<std::size_t>(n));
    if (end != nullptr) {
      path.append(buffer, static_cast<const char*>(end) - buffer);
      return path.empty() ? ENOENT : 0;
    }
    path.append(buffer, static_cast<std::size_t>(n));
  }
  return ENAMETOOLONG;
}

// The caller's descriptor `fd` as an O_PATH descriptor of the daemon's; -errno.
int open_callers_descriptor(int proc, int fd) {
  if (fd < 0) return -EBADF;
  const std::string link = "fd/" + std::to_string(fd);
  const int opened = ::openat(proc, link.c_str(), O_PATH | O_CLOEXEC);
  if (opened < 0) return errno == ENOENT ? -EBADF : -errno;
  return opened;
}

// Whether the caller opened `fd` with O_PATH, on which fchmod fails for it with EBADF.
bool is_path_only(int proc, int fd) {
  auto info = read_below(proc, "fdinfo/" + std::to_string(fd));
  if (!info) return true;
  for (const std::string_view line : cgroups::cgroup_text::lines(*info)) {
    if (!line.starts_with("flags:")) continue;
    const auto fields = cgroups::cgroup_text::fields(line.substr(6));
    if (fields.size() != 1) return true;
    const std::string octal(fields[0]);
    char* end = nullptr;
    const unsigned long flags = std::strtoul(octal.c_str(), &end, 8);
    return end == octal.c_str() || *end != '\0' || (flags & O_PATH) != 0;
  }
  return true;
}

// The caller's descriptor that `path` names through its own /proc ("/proc/self/fd/N", as the C
// library's fchmodat names an O_PATH descriptor for AT_SYMLINK_NOFOLLOW): the supervisor is no
// process of the sandbox's pid namespace, so "self" there means nothing to it.
std::optional<int> own_descriptor_named(std::string_view path) {
  for (const std::string_view prefix : {"/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    const auto number = cgroups::cgroup_text::parse_u64(digits);
    if (!number || digits.size() > 9) return std::nullopt;
    return static_cast<int>(*number);
  }
  return std::nullopt;
}

// This thread's capabilities, effective none; its permitted ones stay unused as it ends after.
int drop_effective_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return errno;
  for (auto& word : data) word.effective = 0;
  return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

// The target the caller's call names, found and changed as the caller: on a thread of its own,
// with the caller's root and starting directory (for a path), its file-system ids and groups and
// no capability. Raw system calls: the C library would change every thread's ids.
struct Change {
  const CallerIds* ids;
  int root = -1;
  int start = -1;
  const std::string* path = nullptr;  // null: `target` is the caller's descriptor
  int target = -1;
  mode_t mode = 0;
  int listener = -1;
  std::uint64_t id = 0;
  int own_descriptors = -1;  // this process's /proc/self/fd
};

int change_as_caller(const Change& change) {
  if (::unshare(CLONE_FS) != 0) return errno;
  if (change.path != nullptr &&
      (::fchdir(change.root) != 0 || ::chroot(".") != 0 || ::fchdir(change.start) != 0))
    return errno;
  const CallerIds& ids = *change.ids;
  if (::syscall(SYS_setgroups, ids.groups.size(), ids.groups.data()) != 0) return errno;
  ::syscall(SYS_setfsgid, ids.fsgid);
  ::syscall(SYS_setfsuid, ids.fsuid);
  // Both calls return the previous value: asking again tells whether the change took.
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != ids.fsgid ||
      static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != ids.fsuid)
    return EPERM;
  if (int error = drop_effective_capabilities(); error != 0) return error;

  base::UniqueFd opened;
  int target = change.target;
  if (change.path != nullptr) {
    // chmod follows a last symbolic link as well.
    opened.reset(::open(change.path->c_str(), O_PATH | O_CLOEXEC));
    if (!opened) return errno;
    target = opened.get();
  }
  struct stat found;
  if (::fstat(target, &found) != 0) return errno;
  // The one thing the filter keeps from files: they stay without the bit.
  if (!S_ISDIR(found.st_mode)) return EPERM;
  // Everything read of the caller was read while it still waited in this call.
  if (!still_waiting(change.listener, change.id)) return ESRCH;
  const std::string name = std::to_string(target);
  return ::fchmodat(change.own_descriptors, name.c_str(), change.mode, 0) == 0 ? 0 : errno;
}

}  // namespace

int set_directory_mode_for(int listener, const seccomp_notif& request) {
  const seccomp_data& call = request.data;
  std::optional<int> descriptor;
  int start_at = AT_FDCWD;
  std::uint64_t path_address = 0;
  std::uint64_t mode_argument = 0;
  switch (call.nr) {
#ifdef SYS_chmod
    case SYS_chmod:
      path_address = call.args[0];
      mode_argument = call.args[1];
      break;
#endif
    case SYS_fchmodat:
      start_at = static_cast<int>(call.args[0]);
      path_address = call.args[1];
      mode_argument = call.args[2];
      break;
    case SYS_fchmod:
      descriptor = static_cast<int>(call.args[0]);
      mode_argument = call.args[1];
      break;
    default:
      return ENOSYS;
  }
  const auto mode = static_cast<mode_t>(mode_argument & 07777);
  if ((mode & S_ISUID) != 0) return EPERM;

  // Opened before the id is checked: from then on the directory is that process's, even if the
  // pid is taken again.
  const std::string proc_path = "/proc/" + std::to_string(request.pid);
  base::UniqueFd proc(::open(proc_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc || !still_waiting(listener, request.id)) return ESRCH;
  const auto ids = caller_ids(proc.get());
  if (!ids) return ESRCH;
  base::UniqueFd own_descriptors(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!own_descriptors) return errno;

  Change change{&*ids};
  change.mode = mode;
  change.listener = listener;
  change.id = request.id;
  change.own_descriptors = own_descriptors.get();
  base::UniqueFd root, start, target;
  std::string path;
  if (!descriptor) {
    if (int error = read_path(proc.get(), path_address, path); error != 0) return error;
    descriptor = own_descriptor_named(path);
  }
  // fchmod fails on an O_PATH descriptor; a path through /proc follows it like a link.
  if (descriptor && path.empty() && is_path_only(proc.get(), *descriptor)) return EBADF;
  if (descriptor) {
    const int opened = open_callers_descriptor(proc.get(), *descriptor);
    if (opened < 0) return -opened;
    target.reset(opened);
    change.target = target.get();
  } else {
    root.reset(::openat(proc.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return ESRCH;
    if (path.starts_with('/')) {
      start.reset(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    } else if (start_at == AT_FDCWD) {
      start.reset(::openat(proc.get(), "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
      const int opened = open_callers_descriptor(proc.get(), start_at);
      if (opened < 0) return -opened;
      start.reset(opened);
      struct stat info;
      if (::fstat(start.get(), &info) != 0) return errno;
      if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    }
    if (!start) return ESRCH;
    change.root = root.get();
    change.start = start.get();
    change.path = &path;
  }
  int result = EPERM;
  try {
    std::thread([&] { result = change_as_caller(change); }).join();
  } catch (const std::system_error& error) {
    // No thread to be the caller on: the call fails, the supervisor goes on.
    return error.code().value() > 0 ? error.code().value() : EAGAIN;
  }
  return result;
}

SetGidSupervisor::SetGidSupervisor(Key, base::UniqueFd epoll, base::UniqueFd stop,
                                   std::uint16_t request_size, std::uint16_t response_size)
    : epoll_(std::move(epoll)),
      stop_(std::move(stop)),
      request_size_(request_size),
      response_size_(response_size) {}

base::IoResult<std::unique_ptr<SetGidSupervisor>> SetGidSupervisor::start() {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return base::last_os_error();
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::last_os_error();
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return base::last_os_error();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = STOP_KEY;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stop.get(), &event) != 0)
    return base::last_os_error();
  // The kernel's structures may grow; what it writes must fit.
  const auto request_size = std::max<std::uint16_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  const auto response_size =
      std::max<std::uint16_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  auto supervisor = std::make_unique<SetGidSupervisor>(Key{}, std::move(epoll), std::move(stop),
                                                       request_size, response_size);
  supervisor->thread_ = std::thread([raw = supervisor.get()] { raw->serve(); });
  ::pthread_setname_np(supervisor->thread_.native_handle(), "qo-setgid");
  return supervisor;
}

SetGidSupervisor::~SetGidSupervisor() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

base::IoResult<> SetGidSupervisor::watch(base::UniqueFd fd, bool listener) {
  std::lock_guard lock(mutex_);
  const std::uint64_t key = next_key_++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) return base::last_os_error();
  watched_.emplace(key, Watched{std::move(fd), listener});
  return {};
}

base::IoResult<base::UniqueFd> SetGidSupervisor::new_run_socket() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return base::last_os_error();
  base::UniqueFd ours(ends[0]);
  base::UniqueFd childs(ends[1]);
  if (auto watched = watch(std::move(ours), false); !watched)
    return std::unexpected(watched.error());
  return childs;
}

void SetGidSupervisor::take_listener(std::uint64_t key) {
  base::UniqueFd socket;
  {
    std::lock_guard lock(mutex_);
    auto found = watched_.find(key);
    if (found == watched_.end()) return;
    socket = std::move(found->second.fd);
    watched_.erase(found);
  }
  char byte;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // End of file: the child ended (or was never made) before it installed its filter.
  if (::recvmsg(socket.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) <= 0) return;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)))
    return;
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  if (auto watched = watch(base::UniqueFd(fd), true); !watched) {
    // Its calls then fail with ENOSYS once the listener is closed here.
    base::log::error(LOG_TARGET, "Could not watch a sandbox's notifications: {}",
                     watched.error().text());
  }
}

void SetGidSupervisor::answer(int listener) {
  std::vector<char> request(request_size_, 0);
  std::vector<char> response(response_size_, 0);
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request.data()) != 0) return;
  seccomp_notif notification;
  std::memcpy(&notification, request.data(), sizeof notification);
  const int error = set_directory_mode_for(listener, notification);
  seccomp_notif_resp reply{};
  reply.id = notification.id;
  reply.error = -error;
  std::memcpy(response.data(), &reply, sizeof reply);
  // ENOENT: the caller no longer waits (a signal, or it died).
  (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response.data());
}

void SetGidSupervisor::serve() {
  epoll_event events[16];
  while (true) {
    const int count = ::epoll_wait(epoll_.get(), events, std::size(events), -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      base::log::error(LOG_TARGET, "The set-group-id supervisor stops: {}",
                       base::IoError::last().text());
      return;
    }
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == STOP_KEY) return;
      int fd = -1;
      bool listener = false;
      {
        std::lock_guard lock(mutex_);
        auto found = watched_.find(key);
        if (found == watched_.end()) continue;
        fd = found->second.fd.get();
        listener = found->second.listener;
      }
      if (!listener) {
        take_listener(key);
      } else if ((events[i].events & EPOLLIN) != 0) {
        answer(fd);
      } else {
        // Hung up: no process of the run is left to call.
        std::lock_guard lock(mutex_);
        watched_.erase(key);
      }
    }
  }
}

}  // namespace qo::sandbox
