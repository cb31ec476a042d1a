/*
 * Opens a listening TCP socket and runs a blocking loop that accepts from it. The loop sleeps in
 * poll on the listener and on an eventfd that a stop request writes to. After a wakeup it tries
 * one accept and sorts the result into a connection to hand over, a passing failure, a shortage
 * that starts a pause, or an error that ends the loop.
 */
#include "daemon/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>

#include "base/log.h"

namespace qo::daemon {

namespace {

constexpr std::string_view LOG_TARGET = "qo_sandboxd::server";
constexpr int PAUSE_MS = 100;

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A connection that failed before it was accepted; the next one may be fine.
bool connection_failed(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::IoResult<base::UniqueFd> listen_on(const Ipv4Endpoint& address) {
  base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return base::last_os_error();
  int one = 1;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(address.port);
  // The port is converted here, but the address is stored as given and so must already be in
  // network byte order.
  bound.sin_addr.s_addr = address.address;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(socket.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(socket.get(), LISTEN_BACKLOG) != 0)
    return base::last_os_error();
  return socket;
}

base::IoError accept_connections(int listener, const std::function<void(base::UniqueFd)>& take,
                                 std::stop_token stop) {
  base::UniqueFd wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup) return base::IoError::last();
  // Declared after `wakeup`, so it is destroyed first and the callback cannot write to a closed
  // descriptor. If stop was already requested, the callback runs here at once and the first poll
  // returns.
  std::stop_callback wake(stop, [&wakeup] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeup.get(), &one, sizeof one);
  });
  bool paused = false;
  auto paused_since = std::chrono::steady_clock::now();
  for (;;) {
    pollfd waiting[2] = {{wakeup.get(), POLLIN, 0}, {listener, POLLIN, 0}};
    // While paused only the stop request is waited for: the listener stays readable.
    int ready = ::poll(waiting, paused ? 1 : 2, paused ? PAUSE_MS : -1);
    if (stop.stop_requested()) return base::IoError::other("stopped");
    if (ready < 0 && errno != EINTR) return base::IoError::last();
    // Tried after an interrupted poll or a pause's timeout too, with perhaps nothing waiting. The
    // listener must be non-blocking so that this gives EAGAIN, which counts as a passing failure,
    // instead of hanging.
    base::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    int error = connection ? 0 : errno;
    if (out_of_resources(error)) {
      if (!paused) {
        paused = true;
        paused_since = std::chrono::steady_clock::now();
        base::log::warn(LOG_TARGET, "Accepting connections paused: {}",
                        base::IoError::from_errno(error).text());
      }
      // `paused_since` stays at the first shortage: if the third retry succeeds, one pause of
      // about 300 ms is logged.
      continue;
    }
    if (paused) {
      auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - paused_since);
      base::log::info(LOG_TARGET, "Accepting connections again after {} ms", pause.count());
      paused = false;
    }
    if (!connection) {
      if (connection_failed(error)) continue;
      return base::IoError::from_errno(error);
    }
    int one = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    take(std::move(connection));
  }
}

}  // namespace qo::daemon
