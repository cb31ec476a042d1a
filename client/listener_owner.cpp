#include "client/listener_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "base/unique_fd.h"

namespace qo::client {
namespace {

// The kernel answers at once; the bound only covers a lost answer.
constexpr timeval NETLINK_REPLY_TIMEOUT{2, 0};

// An address as the socket table holds it: four network-order words, an IPv4 address in the
// first.
using Words = std::array<std::uint32_t, 4>;

struct Endpoint {
  int family = AF_UNSPEC;
  Words address{};
  std::uint16_t port = 0;  // network order
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
  Endpoint endpoint;
  endpoint.family = address.ss_family;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    endpoint.address[0] = v4.sin_addr.s_addr;
    endpoint.port = v4.sin_port;
    return endpoint;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(endpoint.address.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    endpoint.port = v6.sin6_port;
    return endpoint;
  }
  return std::nullopt;
}

Words words_of(const __be32 (&address)[4]) {
  return {address[0], address[1], address[2], address[3]};
}

bool is_mapped(const Words& words) {
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff);
}

// Whether a socket of `family` at `words` is the endpoint: an IPv6 socket holds an IPv4 address
// as ::ffff:a.b.c.d.
bool same_address(int family, const Words& words, const Endpoint& endpoint) {
  if (family == endpoint.family) {
    return family == AF_INET ? words[0] == endpoint.address[0] : words == endpoint.address;
  }
  if (family == AF_INET6 && endpoint.family == AF_INET) {
    return is_mapped(words) && words[3] == endpoint.address[0];
  }
  return family == AF_INET && endpoint.family == AF_INET6 && is_mapped(endpoint.address) &&
         words[0] == endpoint.address[3];
}

// Whether a connection to `endpoint` may land on a socket of `family` listening on `words`: on
// the address itself, or on the wildcard (an IPv6 one takes IPv4 connections too unless it is
// v6-only, which the table does not show: counted, so that the check errs on the safe side).
bool listens_for(int family, const Words& words, const Endpoint& endpoint) {
  if (same_address(family, words, endpoint)) return true;
  if (family == AF_INET) return endpoint.family == AF_INET && words[0] == 0;
  return words == Words{};
}

base::UniqueFd open_netlink() {
  base::UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink) {
    ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &NETLINK_REPLY_TIMEOUT,
                 sizeof NETLINK_REPLY_TIMEOUT);
  }
  return netlink;
}

// Sends `request` and hands each socket of the answer to `visit`, until the answer ends (a dump's
// NLMSG_DONE, or a lookup's one message).
base::IoResult<void> query(int netlink, const inet_diag_req_v2& request, bool dump,
                           const std::function<void(const inet_diag_msg&)>& visit) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.header.nlmsg_seq = 1;
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return base::last_os_error();
  }
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  while (true) {
    ssize_t length = ::recv(netlink, buffer.data(), buffer.size(), 0);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) return base::last_os_error();
    auto remaining = static_cast<int>(length);
    for (auto* answer = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(answer, remaining);
         answer = NLMSG_NEXT(answer, remaining)) {
      if (answer->nlmsg_type == NLMSG_DONE) return {};
      if (answer->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
        if (error->error == 0) return {};
        return base::os_error(error->error < 0 ? -error->error : EPROTO);
      }
      if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return base::os_error(EPROTO);
      }
      visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(answer)));
      if (!dump) return {};
    }
  }
}

inet_diag_req_v2 tcp_request(int family, std::uint32_t states) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = states;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// The owner of the server's socket of this very connection once a process has accepted it.
// Before that it has no file, and the kernel reports uid 0 for it, which would let any user's
// listener pass as root's until it accepts: such a socket is not taken as an answer.
std::optional<uid_t> accepted_owner(int netlink, const Endpoint& server, const Endpoint& client) {
  inet_diag_req_v2 request = tcp_request(server.family, ~0U);
  std::memcpy(request.id.idiag_src, server.address.data(), sizeof request.id.idiag_src);
  request.id.idiag_sport = server.port;
  std::memcpy(request.id.idiag_dst, client.address.data(), sizeof request.id.idiag_dst);
  request.id.idiag_dport = client.port;
  std::optional<uid_t> owner;
  auto found = query(netlink, request, false, [&](const inet_diag_msg& socket) {
    int family = socket.idiag_family;
    // Without an exact match the kernel may have answered with the listener.
    if (socket.idiag_state == TCP_LISTEN || socket.idiag_inode == 0 ||
        socket.id.idiag_sport != server.port || socket.id.idiag_dport != client.port ||
        !same_address(family, words_of(socket.id.idiag_src), server) ||
        !same_address(family, words_of(socket.id.idiag_dst), client)) {
      return;
    }
    owner = socket.idiag_uid;
  });
  if (!found) return std::nullopt;
  return owner;
}

base::IoResult<uid_t> listener_owner(int netlink, const Endpoint& server) {
  std::optional<uid_t> owner;
  for (int family : {AF_INET, AF_INET6}) {
    auto listed = query(
        netlink, tcp_request(family, 1U << TCP_LISTEN), true, [&](const inet_diag_msg& socket) {
          if (socket.id.idiag_sport != server.port ||
              !listens_for(socket.idiag_family, words_of(socket.id.idiag_src), server)) {
            return;
          }
          if (!owner || *owner == 0) owner = socket.idiag_uid;
        });
    // A kernel without IPv6 has no table for it.
    if (!listed && !(family == AF_INET6 && listed.error().os_errno == ENOENT)) {
      return std::unexpected(listed.error());
    }
  }
  if (!owner) return base::os_error(ENOENT);
  return *owner;
}

}  // namespace

base::IoResult<uid_t> server_owner(int fd) {
  sockaddr_storage peer{}, own{};
  socklen_t peer_length = sizeof peer, own_length = sizeof own;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) {
    return base::last_os_error();
  }
  auto server = endpoint_of(peer), client = endpoint_of(own);
  if (!server || !client) return base::os_error(EAFNOSUPPORT);
  base::UniqueFd netlink = open_netlink();
  if (!netlink) return base::last_os_error();
  if (auto accepted = accepted_owner(netlink.get(), *server, *client)) return *accepted;
  return listener_owner(netlink.get(), *server);
}

}  // namespace qo::client
