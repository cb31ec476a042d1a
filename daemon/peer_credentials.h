// Who is at the other end of a loopback TCP connection: the user that owns the client's socket, as
// the kernel's socket table of this network namespace records it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace qo::daemon {

struct Ipv4Endpoint {
  in_addr_t address = 0;   // network byte order
  std::uint16_t port = 0;  // host byte order
  bool operator==(const Ipv4Endpoint&) const = default;
};

// One TCP connection seen from the server: the client's address and port, and ours.
struct TcpConnection {
  Ipv4Endpoint client;
  Ipv4Endpoint server;
};

// "127.0.0.1:50000" and gRPC's peer text "ipv4:127.0.0.1:50000"; nothing for anything else.
std::optional<Ipv4Endpoint> parse_ipv4_endpoint(std::string_view text);

// The client's socket: the user that owns it, and its inode (what /proc/PID/fd/N of a process
// holding it links to, as "socket:[INODE]").
struct SocketOwner {
  uid_t uid = 0;
  std::uint64_t inode = 0;
  bool operator==(const SocketOwner&) const = default;
};

// Finds the client's socket by the exact address pair of the connection and answers its owner. A
// socket that no process holds any more (closed, in TIME_WAIT) has no owner: the kernel reports
// uid 0 for it, so it is answered as not found (ENOENT) rather than as root. Thread-safe.
class PeerCredentials {
 public:
  base::IoResult<SocketOwner> owner(const TcpConnection& connection);

 private:
  // One sock_diag query over netlink; kept open so that lookups work while descriptors run short.
  base::IoResult<SocketOwner> query_socket_diag(const TcpConnection& connection);

  std::mutex mutex_;
  base::UniqueFd netlink_;
  std::uint32_t sequence_ = 0;
};

// The same lookup in the text tables tcp and tcp6 in `directory` (normally /proc/net): slower, for
// kernels without the socket diagnostics module.
base::IoResult<SocketOwner> socket_owner_from_table(const TcpConnection& connection,
                                                    const std::string& directory = "/proc/net");

}  // namespace qo::daemon
