#include "daemon/peer_credentials.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace qo::daemon {

namespace {

using base::IoResult;

// A lost answer must not hold a gRPC thread for long.
constexpr timeval NETLINK_REPLY_TIMEOUT{1, 0};

bool parse_number(std::string_view text, auto& value, int base = 10) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc{} && end == text.data() + text.size();
}

// An IPv6 socket connected to an IPv4 address holds it as ::ffff:a.b.c.d. gRPC's clients make
// such dual-stack sockets, so both forms are the same endpoint.
bool same_address(const __be32 (&words)[4], std::uint8_t family, in_addr_t address) {
  if (family == AF_INET) return words[0] == address;
  return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
         words[3] == address;
}

bool same_connection(const inet_diag_msg& socket, const TcpConnection& connection) {
  return same_address(socket.id.idiag_src, socket.idiag_family, connection.client.address) &&
         ntohs(socket.id.idiag_sport) == connection.client.port &&
         same_address(socket.id.idiag_dst, socket.idiag_family, connection.server.address) &&
         ntohs(socket.id.idiag_dport) == connection.server.port;
}

// The kernel prints an address as its network-order words in hexadecimal and the port in host
// order: "0100007F:C350" for 127.0.0.1:50000 on a little-endian machine, and for the same address
// on an IPv6 socket "0000000000000000FFFF00000100007F:C350".
std::string table_text(const Ipv4Endpoint& endpoint, bool ipv6) {
  if (ipv6)
    return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", 0U, 0U, htonl(0xffff), endpoint.address,
                       endpoint.port);
  return fmt::format("{:08X}:{:04X}", endpoint.address, endpoint.port);
}

base::IoResult<SocketOwner> owner_in_table(const TcpConnection& connection,
                                           const std::string& table, bool ipv6) {
  std::ifstream in(table);
  if (!in) return base::last_os_error();
  const std::string local = table_text(connection.client, ipv6);
  const std::string remote = table_text(connection.server, ipv6);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string word; field.size() < 10 && fields >> word;) field.push_back(std::move(word));
    if (field.size() < 10 || field[1] != local || field[2] != remote) continue;
    uid_t uid = 0;
    std::uint64_t inode = 0;
    if (!parse_number(field[7], uid) || !parse_number(field[9], inode))
      return base::os_error(EPROTO);
    if (inode == 0) return base::os_error(ENOENT);
    return SocketOwner{uid, inode};
  }
  if (in.bad()) return base::os_error(EIO);
  return base::os_error(ENOENT);
}

}  // namespace

std::optional<Ipv4Endpoint> parse_ipv4_endpoint(std::string_view text) {
  if (text.starts_with("ipv4:")) text.remove_prefix(5);
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  Ipv4Endpoint endpoint;
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1 ||
      !parse_number(text.substr(colon + 1), endpoint.port))
    return std::nullopt;
  endpoint.address = address.s_addr;
  return endpoint;
}

base::IoResult<SocketOwner> PeerCredentials::owner(const TcpConnection& connection) {
  auto uid = query_socket_diag(connection);
  if (uid) return uid;
  // The text table answers where socket diagnostics are missing (the kernel says ENOENT for a
  // missing module as for a missing socket); for a socket that is really gone it says so too.
  return socket_owner_from_table(connection);
}

base::IoResult<SocketOwner> PeerCredentials::query_socket_diag(const TcpConnection& connection) {
  std::lock_guard lock(mutex_);
  if (!netlink_) {
    netlink_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink_) return base::last_os_error();
    ::setsockopt(netlink_.get(), SOL_SOCKET, SO_RCVTIMEO, &NETLINK_REPLY_TIMEOUT,
                 sizeof NETLINK_REPLY_TIMEOUT);
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = ++sequence_;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  // Looked up as the kernel looks up an arriving packet: "source" is the client's socket.
  query.request.id.idiag_src[0] = connection.client.address;
  query.request.id.idiag_sport = htons(connection.client.port);
  query.request.id.idiag_dst[0] = connection.server.address;
  query.request.id.idiag_dport = htons(connection.server.port);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    auto error = base::last_os_error();
    netlink_.reset();
    return error;
  }
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    ssize_t length = ::recv(netlink_.get(), buffer.data(), buffer.size(), 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      auto error = base::last_os_error();
      // A late answer would be taken for the next query's: start afresh.
      netlink_.reset();
      return error;
    }
    auto remaining = static_cast<int>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != sequence_) continue;  // an answer to an earlier, abandoned query
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return base::os_error(error->error < 0 ? -error->error : EPROTO);
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return base::os_error(EPROTO);
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // Without an exact match the kernel may have fallen back to a listener on the client's
      // port; without an inode no process holds the socket and the uid means nothing.
      if (!same_connection(*socket, connection) || socket->idiag_state == TCP_LISTEN ||
          socket->idiag_inode == 0)
        return base::os_error(ENOENT);
      return SocketOwner{static_cast<uid_t>(socket->idiag_uid), socket->idiag_inode};
    }
  }
}

base::IoResult<SocketOwner> socket_owner_from_table(const TcpConnection& connection,
                                                    const std::string& directory) {
  auto uid = owner_in_table(connection, directory + "/tcp", false);
  if (uid || uid.error().os_errno != ENOENT) return uid;
  return owner_in_table(connection, directory + "/tcp6", true);
}

}  // namespace qo::daemon
