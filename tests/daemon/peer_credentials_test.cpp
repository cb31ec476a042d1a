// The owner of a connection's client socket, from real loopback connections in a private test host
// (see main), through both socket diagnostics and the text tables.
#include "daemon/peer_credentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "daemon/listener.h"
#include "tests/support/private_host.h"

namespace {

using qo::base::UniqueFd;
using qo::daemon::Ipv4Endpoint;
using qo::daemon::TcpConnection;

// Gives the socket's own address as an IPv4 endpoint, whichever family the socket has. The address
// stays in network byte order while the port is turned into host order, so code that fills a
// sockaddr from it applies htons to the port alone.
Ipv4Endpoint local_endpoint(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    in_addr_t v4;
    std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], 4);
    return Ipv4Endpoint{v4, ntohs(v6.sin6_port)};
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  return Ipv4Endpoint{v4.sin_addr.s_addr, ntohs(v4.sin_port)};
}

// The inode number fstat gives for a socket is the one the kernel reports in its socket listings,
// which tells this socket from another with the same owner.
std::uint64_t socket_inode(int fd) {
  struct stat status {};
  ::fstat(fd, &status);
  return status.st_ino;
}

// A socket created while the thread's file-system uid is `uid`: the kernel records that uid as
// its owner.
UniqueFd socket_owned_by(uid_t uid, int family) {
  ::setfsuid(uid);
  // The socket has to be created before the uid goes back to 0; sockets made later on this thread
  // are root's again.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(0);
  return fd;
}

// Connects a client socket of `family` (AF_INET6: the IPv4-mapped form gRPC's clients use) owned
// by `uid` to a listener on 127.0.0.1; the server's end is accepted.
struct Connection {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd server;
  TcpConnection pair;
};

Connection connect_as(uid_t uid, int family) {
  Connection c;
  // Port 0 lets the kernel pick a free port, which is then read back from the bound socket.
  c.listener = *qo::daemon::listen_on(Ipv4Endpoint{htonl(INADDR_LOOPBACK), 0});
  Ipv4Endpoint server = local_endpoint(c.listener.get());
  c.client = socket_owned_by(uid, family);
  int connected;
  if (family == AF_INET6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(server.port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
    connected = ::connect(c.client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port);
    to.sin_addr.s_addr = server.address;
    connected = ::connect(c.client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One thread can play both ends: the kernel completes the handshake into the listener's queue,
  // so connect returns before anything has been accepted.
  EXPECT_EQ(connected, 0) << std::strerror(errno);
  pollfd ready{c.listener.get(), POLLIN, 0};
  ::poll(&ready, 1, 5000);
  c.server.reset(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The client's endpoint is read after connect, which gave the socket its address and port. It
  // goes first in the pair, the server's second.
  c.pair = TcpConnection{local_endpoint(c.client.get()), server};
  return c;
}

TEST(PeerCredentials, ParsesAddressesAndGrpcPeers) {
  struct Case {
    const char* text;
    // Empty where the text must be refused: 65536, for instance, is one more than a 16-bit port
    // can hold.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"ipv4:127.0.0.1:50000", 50000}, {"127.0.0.1:1", 1},
      {"ipv4:127.0.0.1:65536", {}},    {"ipv6:[::1]:50000", {}},
      {"unix:/run/socket", {}},        {"ipv4:127.0.0.1:", {}},
      {"ipv4:127.0.0.1:5x", {}},       {"", {}},
  };
  for (const auto& c : cases) {
    auto parsed = qo::daemon::parse_ipv4_endpoint(c.text);
    ASSERT_EQ(parsed.has_value(), c.port.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->port, *c.port);
      EXPECT_EQ(parsed->address, htonl(INADDR_LOOPBACK));
    }
  }
}

TEST(PeerCredentials, TheClientSocketsOwnerByBothLookups) {
  qo::daemon::PeerCredentials credentials;
  for (int family : {AF_INET, AF_INET6}) {
    for (uid_t uid : {0u, 1234u, 65534u}) {
      Connection c = connect_as(uid, family);
      auto by_netlink = credentials.owner(c.pair);
      ASSERT_TRUE(by_netlink) << by_netlink.error().text();
      EXPECT_EQ(by_netlink->uid, uid) << family;
      EXPECT_EQ(by_netlink->inode, socket_inode(c.client.get()));
      auto by_table = qo::daemon::socket_owner_from_table(c.pair);
      ASSERT_TRUE(by_table) << by_table.error().text();
      EXPECT_EQ(*by_table, *by_netlink) << family;
    }
  }
}

TEST(PeerCredentials, ASocketNoProcessHoldsHasNoOwner) {
  qo::daemon::PeerCredentials credentials;
  for (int family : {AF_INET, AF_INET6}) {
    Connection c = connect_as(1234, family);
    c.client.reset();  // FIN_WAIT, then TIME_WAIT: the kernel reports uid 0 for those
    for (auto result : {credentials.owner(c.pair), qo::daemon::socket_owner_from_table(c.pair)}) {
      // The message reads the uid only if the assertion fails, which is when there is a result to
      // read.
      ASSERT_FALSE(result) << "owner " << result->uid;
      EXPECT_EQ(result.error().os_errno, ENOENT) << result.error().text();
    }
  }
}

TEST(PeerCredentials, ARootListenerOnTheClientsPortIsNotTheClient) {
  // With no connection from that port, the kernel's lookup falls back to a listener on it.
  qo::daemon::PeerCredentials credentials;
  UniqueFd server = *qo::daemon::listen_on(Ipv4Endpoint{htonl(INADDR_LOOPBACK), 0});
  UniqueFd listener = *qo::daemon::listen_on(Ipv4Endpoint{htonl(INADDR_LOOPBACK), 0});
  // The listener's own address stands in the client's place, and nothing has connected from it, so
  // the pair names no connection at all.
  TcpConnection none{local_endpoint(listener.get()), local_endpoint(server.get())};
  EXPECT_EQ(credentials.owner(none).error().os_errno, ENOENT);
}

TEST(PeerCredentials, AMissingTableIsAnErrorNotAnOwner) {
  Connection c = connect_as(1234, AF_INET);
  // The connection itself is live, so ENOENT here comes from opening the table and not from a
  // search that found nothing.
  auto result = qo::daemon::socket_owner_from_table(c.pair, "/nonexistent");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_errno, ENOENT);
}

}  // namespace

int main(int argc, char** argv) {
  qo::test::enter_private_host();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
