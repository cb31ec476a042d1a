#include "network/netns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qo::network::netns {
namespace {

std::string named_path(std::string_view name) {
  return fmt::format("{}/{}", NAMED_DIRECTORY, name);
}

// Mounts made under the directory propagate to every mount namespace that shares it, so that
// removing a name frees the namespace everywhere, as `ip netns` arranges it.
base::IoResult<> prepare_named_directory() {
  const std::string directory(NAMED_DIRECTORY);
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(base::IoError::failed(fmt::format("create {}", directory), errno));
  }
  if (::mount("", directory.c_str(), "none", MS_SHARED | MS_REC, nullptr) == 0) return {};
  if (errno != EINVAL)
    return std::unexpected(base::IoError::failed(fmt::format("share {}", directory), errno));
  // Not a mount point yet: make it one.
  if (::mount(directory.c_str(), directory.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) {
    return std::unexpected(base::IoError::failed(fmt::format("bind {}", directory), errno));
  }
  if (::mount("", directory.c_str(), "none", MS_SHARED | MS_REC, nullptr) != 0) {
    return std::unexpected(base::IoError::failed(fmt::format("share {}", directory), errno));
  }
  return {};
}

}  // namespace

base::IoResult<base::UniqueFd> open(std::string_view path) {
  const std::string copy(path);
  base::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        base::IoError::failed(fmt::format("open network namespace {}", path), errno));
  return fd;
}

base::IoResult<base::UniqueFd> current() {
  return open("/proc/thread-self/ns/net");
}

base::IoResult<> within(int netns_fd, const std::function<base::IoResult<>()>& body) {
  auto own = current();
  if (!own) return std::unexpected(own.error());
  if (::setns(netns_fd, CLONE_NEWNET) != 0) {
    return std::unexpected(base::IoError::failed("enter network namespace", errno));
  }
  base::IoResult<> result = body();
  // Holding a descriptor of our own namespace and the capability that let us leave it, this cannot
  // fail short of a kernel fault; a thread left elsewhere would open its later sockets there.
  if (::setns(own->get(), CLONE_NEWNET) != 0) std::abort();
  return result;
}

base::IoResult<> write_sysctl(int netns_fd, std::string_view path, std::string_view value) {
  const std::string copy(path);
  return within(netns_fd, [&]() -> base::IoResult<> {
    // /proc/sys/net answers for the namespace of the thread that opens it.
    base::UniqueFd file(::open(copy.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) return std::unexpected(base::IoError::failed(fmt::format("open {}", path), errno));
    if (::write(file.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
      return std::unexpected(
          base::IoError::failed(fmt::format("write {} to {}", value, path), errno));
    }
    return {};
  });
}

base::IoResult<base::UniqueFd> create() {
  auto own = current();
  if (!own) return std::unexpected(own.error());
  if (::unshare(CLONE_NEWNET) != 0)
    return std::unexpected(base::IoError::failed("create network namespace", errno));
  auto made = current();
  // As in within(): a thread left in the new namespace would open its later sockets there.
  if (::setns(own->get(), CLONE_NEWNET) != 0) std::abort();
  return made;
}

base::IoResult<base::UniqueFd> create_named(std::string_view name) {
  if (auto prepared = prepare_named_directory(); !prepared) {
    return std::unexpected(prepared.error());
  }
  const std::string path = named_path(name);
  {
    base::UniqueFd placeholder(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0));
    if (!placeholder)
      return std::unexpected(base::IoError::failed(fmt::format("create {}", path), errno));
  }
  auto own = current();
  if (!own) return std::unexpected(own.error());
  if (::unshare(CLONE_NEWNET) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(base::IoError::failed("create network namespace", error));
  }
  auto made = current();
  if (::setns(own->get(), CLONE_NEWNET) != 0) std::abort();
  if (!made) {
    ::unlink(path.c_str());
    return std::unexpected(made.error());
  }
  const std::string source = fmt::format("/proc/self/fd/{}", made->get());
  if (::mount(source.c_str(), path.c_str(), "none", MS_BIND, nullptr) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(
        base::IoError::failed(fmt::format("bind network namespace to {}", path), error));
  }
  return made;
}

base::IoResult<bool> remove_named(std::string_view name) {
  const std::string path = named_path(name);
  const bool mounted = ::umount2(path.c_str(), MNT_DETACH) == 0;
  if (!mounted && errno != EINVAL && errno != ENOENT) {
    return std::unexpected(base::IoError::failed(fmt::format("unmount {}", path), errno));
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return mounted;
    return std::unexpected(base::IoError::failed(fmt::format("remove {}", path), errno));
  }
  return true;
}

}  // namespace qo::network::netns
