/*
 * Builds a Unix socket address from a name and sends one datagram to it, with the environment
 * supplying the name for the readiness message.
 */
#include "daemon/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace qo::daemon {

using base::IoResult;

base::IoResult<bool> notify_ready() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // A variable that is set but empty is not this case: it goes on and fails with EINVAL.
  if (socket == nullptr) return false;
  if (auto sent = send_notification(socket, READY_MESSAGE); !sent)
    return std::unexpected(sent.error());
  return true;
}

base::IoResult<> send_notification(std::string_view socket, std::string_view message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path must leave one byte for its NUL, while an abstract name may fill `sun_path`.
  if (socket.empty() || (socket[0] != '/' && socket[0] != '@') ||
      socket.size() > sizeof address.sun_path - (socket[0] == '/' ? 1 : 0))
    return base::os_error(EINVAL);
  std::memcpy(address.sun_path, socket.data(), socket.size());
  // An abstract name has no terminating NUL: its length is part of the address.
  if (socket[0] == '@') address.sun_path[0] = '\0';
  // Beyond the offset of `sun_path`, "/run/a" counts 7 bytes with its NUL and "@run" counts 4.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() +
                                       (socket[0] == '/' ? 1 : 0));

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::last_os_error();
  ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return base::last_os_error();
  if (static_cast<size_t>(sent) != message.size()) return base::os_error(EMSGSIZE);
  return {};
}

}  // namespace qo::daemon
