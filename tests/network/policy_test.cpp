// The network policy: the parser of allow-list entries, and the policy table in the kernel, with
// sandboxes stood in for by children in network namespaces of their own, linked as the runner
// links them, and a "world" namespace behind the test host holding the stand-ins: a LAN peer, a
// metadata service, and public servers on documentation addresses.
#include "network/policy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dns/name_policy.h"
#include "network/policy_table.h"
#include "sandbox/runner.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_host.h"

namespace {

using qo::network::AddressRange;
using qo::network::AllowedName;
using qo::network::AllowedRange;
using qo::network::NetworkMode;
using qo::network::NetworkPolicy;
using qo::network::netlink::Ipv4;
using qo::test::ipv4;
using qo::test::NetnsChild;
using qo::test::run;

// --- Entries ---------------------------------------------------------------------------------

std::string parsed_text(std::string_view entry) {
  auto parsed = qo::network::parse_allow_entry(entry);
  if (!parsed) return "refused";
  const auto port = [](const std::optional<std::uint16_t>& p) {
    // An entry without a port adds nothing, which keeps "every port" distinct from a port that was
    // named.
    return p ? ":" + std::to_string(*p) : std::string();
  };
  if (const auto* range = std::get_if<AllowedRange>(&*parsed))
    return "range " + range->range.text() + port(range->port);
  const auto& name = std::get<AllowedName>(*parsed);
  return std::string(name.subdomains ? "below " : "name ") + name.name + port(name.port);
}

// The accepted rows also fix the normal form: a lone address gets /32, names are lower-cased, and
// one trailing dot is dropped.
TEST(AllowEntry, Table) {
  const struct {
    std::string_view entry;
    std::string_view expected;
  } cases[] = {
      {"10.0.0.5", "range 10.0.0.5/32"},
      {"10.0.0.5:3128", "range 10.0.0.5/32:3128"},
      {"10.1.2.0/24", "range 10.1.2.0/24"},
      {"10.1.2.0/24:443", "range 10.1.2.0/24:443"},
      {"0.0.0.0/0", "range 0.0.0.0/0"},
      {"pypi.org", "name pypi.org"},
      {"PyPI.org.", "name pypi.org"},
      {"*.Example.com:8080", "below example.com:8080"},
      {"_service.example", "name _service.example"},
      {"intranet", "name intranet"},
      // Refused: host bits beyond the prefix, octal-looking octets, out-of-range numbers.
      {"10.1.2.3/24", "refused"},
      {"010.0.0.1", "refused"},
      {"10.0.0.256", "refused"},
      {"10.0.0", "refused"},
      {"10.0.0.0/33", "refused"},
      {"10.0.0.0/08", "refused"},
      {"10.0.0.1:0", "refused"},
      {"10.0.0.1:65536", "refused"},
      {"10.0.0.1:+80", "refused"},
      {"pypi.org:", "refused"},
      {":80", "refused"},
      {"", "refused"},
      // Names: empty labels, bad characters, a hyphen at a label's end, wildcards elsewhere.
      {"a..b", "refused"},
      {".example.com", "refused"},
      {"-a.example", "refused"},
      {"a-.example", "refused"},
      {"exa mple.com", "refused"},
      {"example.com\n", "refused"},
      {"*", "refused"},
      {"*.", "refused"},
      {"a.*.example.com", "refused"},
      {"**.example.com", "refused"},
      {"1.2.3", "refused"},
      // IPv6 is refused with a reason: sandboxes have no IPv6 route.
      {"::1", "refused"},
      {"[2001:db8::1]:80", "refused"},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(parsed_text(entry), expected) << entry;
  // Labels of up to 63 bytes.
  EXPECT_EQ(parsed_text(std::string(63, 'a') + ".com"), "name " + std::string(63, 'a') + ".com");
  // DNS limits a label to 63 bytes, so 64 is the first length refused.
  EXPECT_EQ(parsed_text(std::string(64, 'a') + ".com"), "refused");
}

TEST(AllowEntry, ReasonsQuoteTheEntryAndSayWhatIsWrong) {
  // Prefix 24 leaves the last octet free and .3 sets bits in it. The message offers the masked
  // range as the likely meaning.
  EXPECT_EQ(qo::network::parse_allow_entry("10.1.2.3/24").error(),
            "network_allow entry \"10.1.2.3/24\": the address has bits beyond the prefix length "
            "(the range is 10.1.2.0/24)");
  EXPECT_EQ(qo::network::parse_allow_entry("x:99999").error(),
            "network_allow entry \"x:99999\": the port is not a number from 1 to 65535");
  // The quote and the newline come back as \x22 and \x0a, so an entry cannot end the quoted part
  // early or break the message over two lines.
  EXPECT_EQ(qo::network::parse_allow_entry("a\"b\n").error(),
            "network_allow entry \"a\\x22b\\x0a\": not an IPv4 address, a CIDR range or a DNS "
            "name (\"example.com\", \"*.example.com\")");
}

TEST(NetworkPolicy, LimitsAndModes) {
  // Exactly the limit passes and one more fails. The entries are identical, so the limit counts
  // entries as given, duplicates included.
  std::vector<std::string> many(qo::network::MAX_ALLOW_ENTRIES, "10.0.0.1");
  EXPECT_TRUE(qo::network::make_network_policy(NetworkMode::AllowList, many));
  many.push_back("10.0.0.1");
  EXPECT_EQ(qo::network::make_network_policy(NetworkMode::AllowList, many).error(),
            "network_allow has 257 entries; at most 256 are allowed");
  const std::vector<std::string> one = {"10.0.0.1"};
  // Mode None takes no entries at all: a single one is refused, the empty list accepted.
  EXPECT_FALSE(qo::network::make_network_policy(NetworkMode::None, one));
  EXPECT_TRUE(qo::network::make_network_policy(NetworkMode::None, {}));
  const std::vector<std::string> mixed = {"10.0.0.0/8", "*.example.com", "1.2.3.4:53"};
  auto policy = qo::network::make_network_policy(NetworkMode::Outbound, mixed);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->ranges.size(), 2u);
  ASSERT_EQ(policy->names.size(), 1u);
  // Matching ignores case and a trailing dot, and a wildcard covers names any number of labels
  // down. It covers neither the parent itself nor a name that merely ends in the same letters,
  // such as badexample.com.
  EXPECT_TRUE(policy->allowed_name("a.b.EXAMPLE.com."));
  EXPECT_FALSE(policy->allowed_name("example.com"));
  EXPECT_FALSE(policy->allowed_name("badexample.com"));
}

TEST(NetworkPolicy, RefusedRanges) {
  const struct {
    const char* address;
    bool refused;
  } cases[] = {
      {"0.1.2.3", true},         {"10.77.0.2", true},      {"100.64.0.1", true},
      {"100.128.0.1", false},    {"127.0.0.1", true},      {"169.254.169.254", true},
      {"172.16.0.1", true},      {"172.21.86.1", true},    {"172.32.0.1", false},
      {"192.0.0.9", true},       {"192.0.2.10", false},    {"192.168.1.1", true},
      {"198.18.0.1", true},      {"198.19.255.255", true}, {"198.20.0.1", false},
      {"198.51.100.10", false},  {"203.0.113.5", false},   {"224.0.0.251", true},
      {"255.255.255.255", true}, {"203.0.113.254", false},
  };
  for (const auto& [address, refused] : cases)
    EXPECT_EQ(qo::network::is_refused_by_default(Ipv4::literal(address)), refused) << address;
}

// --- In the kernel ---------------------------------------------------------------------------

constexpr const char* WORLD_NS = "qo_world";
// LAN_PEER and METADATA fall in ranges refused by default; PUBLIC and LISTED do not.
constexpr const char* LAN_PEER = "10.77.0.2";
constexpr const char* METADATA = "169.254.169.254";
constexpr const char* PUBLIC = "192.0.2.10";
constexpr const char* LISTED = "198.51.100.10";
constexpr std::uint16_t PORT = 7000;
constexpr std::uint16_t OTHER_PORT = 7001;
// Spent in full only when nothing comes back; an answer or an error ends the wait at once.
constexpr auto PROBE_LIMIT = std::chrono::seconds(5);

// For set-up steps a test cannot go on without. Clean-up calls run() directly and lets failures
// pass, since it happens in destructors.
void must(const std::vector<std::string>& argv) {
  const auto done = run(argv);
  if (done.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + done.err);
}

// TCP (accept and close) and UDP (echo) servers on every address of a namespace, on two ports.
class Servers {
 public:
  explicit Servers(const std::string& netns_path) {
    // The sockets are created inside the namespace and stay bound to it, so the serving threads
    // below need not enter it.
    qo::test::in_network_namespace(netns_path, [&] {
      for (std::uint16_t port : {PORT, OTHER_PORT}) {
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
          const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
          const int on = 1;
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          const sockaddr_in any = ipv4("0.0.0.0", port);
          EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
          // Once a socket listens, the kernel completes handshakes by itself, so a probe can
          // connect before the serving thread has started.
          if (type == SOCK_STREAM) ::listen(fd, 64);
          fds_.push_back(fd);
        }
      }
    });
    // Starts after all four sockets exist, one thread for each, holding its descriptor by value.
    for (int fd : fds_) threads_.emplace_back([fd] { serve(fd); });
  }
  // The order is essential. shutdown wakes the threads blocked in accept4 or recvfrom, join waits
  // until they have left, and only then are descriptors closed, so no thread can touch a number
  // that has been reused.
  ~Servers() {
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  static void serve(int fd) {
    // The type is read back from the socket, which lets one function serve both kinds.
    int type = 0;
    socklen_t size = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
    char buffer[512];
    for (;;) {
      if (type == SOCK_STREAM) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out for a TCP thread: accept4 fails once the destructor has shut the socket
        // down.
        if (connection < 0) return;
        ::close(connection);
        continue;
      }
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Shutdown ends the UDP loop here. An empty datagram would do the same, so clients must send
      // at least one byte, as the probes do.
      if (n <= 0) return;
      ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               length);
    }
  }
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// The stand-ins for the world outside the host: one namespace behind a veth pair from the test
// host, holding every address a destination stands for.
class World {
 public:
  World() {
    // The namespace has to exist before the veth pair, whose far end is created directly inside
    // it.
    must({"ip", "netns", "add", WORLD_NS});
    must({"ip", "link", "add", "qo_world", "type", "veth", "peer", "name", "qo_world_in", "netns",
          WORLD_NS});
    for (const char* address :
         {"10.77.0.1/24", "169.254.0.1/16", "192.0.2.1/24", "198.51.100.1/24"})
      must({"ip", "addr", "add", address, "dev", "qo_world"});
    must({"ip", "link", "set", "qo_world", "up"});
    for (std::string address : {LAN_PEER, METADATA, PUBLIC, LISTED}) {
      // The lengths mirror those of the host's end. The namespace gets no default route, so it can
      // answer only sources in these four subnets. A sandbox's 172.21.86.x address is in none of
      // them, so a probe that connects also shows that its source was rewritten on the way.
      const char* length = address == METADATA ? "/16" : address == LAN_PEER ? "/24" : "/24";
      must({"ip", "-n", WORLD_NS, "addr", "add", address + length, "dev", "qo_world_in"});
    }
    must({"ip", "-n", WORLD_NS, "link", "set", "qo_world_in", "up"});
    must({"ip", "-n", WORLD_NS, "link", "set", "lo", "up"});
    // Started last, when addresses and links are up.
    servers_ = std::make_unique<Servers>(std::string("/run/netns/") + WORLD_NS);
  }
  ~World() {
    // The servers go first because their open sockets would hold the namespace after its name is
    // deleted. Deleting one end of the veth pair removes the other.
    servers_.reset();
    run({"ip", "link", "del", "qo_world"});
    run({"ip", "netns", "del", WORLD_NS});
  }

 private:
  std::unique_ptr<Servers> servers_;
};

// How a probe ended as the sandbox sees it. Silent is kept apart from the refusals because the
// policy is meant to fail at once, not by time-out.
enum class Outcome {
  Connects,
  ConnectionRefused,
  HostUnreachable,
  NetworkUnreachable,
  Prohibited,
  Silent,
  Other
};

const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Connects:
      return "connects";
    case Outcome::ConnectionRefused:
      return "ECONNREFUSED";
    case Outcome::HostUnreachable:
      return "EHOSTUNREACH";
    case Outcome::NetworkUnreachable:
      return "ENETUNREACH";
    case Outcome::Prohibited:
      return "ICMP admin-prohibited";
    case Outcome::Silent:
      return "nothing (time-out)";
    case Outcome::Other:
      break;
  }
  // Reached for Other and for any value outside the enumeration, so the function always returns a
  // printable name.
  return "other";
}

// Zero counts as connected because SO_ERROR reads 0 after a connect that succeeded.
Outcome from_errno(int error) {
  switch (error) {
    case 0:
      return Outcome::Connects;
    case ECONNREFUSED:
      return Outcome::ConnectionRefused;
    case EHOSTUNREACH:
      return Outcome::HostUnreachable;
    case ENETUNREACH:
      return Outcome::NetworkUnreachable;
    case ETIMEDOUT:
      return Outcome::Silent;
  }
  return Outcome::Other;
}

enum class Protocol { Tcp, Udp, Icmp };

// Waits for `events` on `fd` for at most PROBE_LIMIT (a bound, not a measure).
bool wait_for(int fd, short events) {
  // poll reports errors and hang-ups even when they were not asked for, so true means only that
  // something happened, and the caller must read the socket to learn what. A failing poll counts
  // as a time-out.
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(PROBE_LIMIT).count())) > 0;
}

// A non-blocking connect, so that PROBE_LIMIT bounds the wait rather than the kernel's own, much
// longer, retry time.
Outcome probe_tcp(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  Outcome outcome = Outcome::Other;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    outcome = Outcome::Connects;
  } else if (errno != EINPROGRESS) {
    outcome = from_errno(errno);
  } else if (!wait_for(fd, POLLOUT)) {
    outcome = Outcome::Silent;
  } else {
    // Writable only means the attempt is decided. SO_ERROR holds the verdict: 0 for a completed
    // handshake, ECONNREFUSED for a reset.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    outcome = from_errno(error);
  }
  ::close(fd);
  return outcome;
}

Outcome probe_udp(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Outcome outcome = Outcome::Other;
  // Connecting a UDP socket sends nothing, but it makes the kernel report ICMP errors about this
  // destination as errors of the socket.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    outcome = from_errno(errno);
  } else if (::send(fd, "ping", 4, 0) != 4) {
    outcome = from_errno(errno);
  } else if (!wait_for(fd, POLLIN)) {
    outcome = Outcome::Silent;
  } else {
    // A reply and an ICMP error both wake the poll. Linux turns an "administratively prohibited"
    // error into EHOSTUNREACH, which is why the table expects HostUnreachable for UDP where the
    // raw ICMP probe sees Prohibited.
    char buffer[16];
    outcome =
        ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 ? Outcome::Connects : from_errno(errno);
  }
  ::close(fd);
  return outcome;
}

// The Internet checksum: the inverted one's-complement sum of big-endian 16-bit words. For the
// echo request below the words are 0x0800, 0, 0x5151 and 0x0001; they add up to 0x5952, and the
// result is 0xa6ad.
std::uint16_t checksum(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += std::uint32_t{bytes[i]} << 8 | bytes[i + 1];
  // An odd last byte is the high half of a word whose low half is zero.
  if (size % 2) sum += std::uint32_t{bytes[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The sum was built from big-endian words in host arithmetic, so it is converted back before it
  // goes into the packet.
  return htons(static_cast<std::uint16_t>(~sum));
}

// An echo request on a raw socket: the reply, an ICMP error about it, or nothing.
Outcome probe_icmp(const sockaddr_in& to) {
  // A raw ICMP socket sees every ICMP packet that reaches the namespace, IP header included, so
  // the loop below has to pick out its own.
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  icmphdr request{};
  request.type = ICMP_ECHO;
  request.un.echo.id = htons(0x5151);
  request.un.echo.sequence = htons(1);
  // Computed while the checksum field is still zero from the initialisation, as the algorithm
  // requires.
  request.checksum = checksum(&request, sizeof request);
  Outcome outcome = Outcome::Silent;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != sizeof request) {
    outcome = from_errno(errno);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + PROBE_LIMIT;
    // Unrelated packets leave the outcome Silent and the loop goes on; the deadline stops a steady
    // stream of them from holding it forever.
    while (outcome == Outcome::Silent && std::chrono::steady_clock::now() < deadline) {
      if (!wait_for(fd, POLLIN)) break;
      std::uint8_t packet[1500];
      const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
      // At least 20 bytes of IP header and 8 of ICMP, so the headers read below lie within what
      // was received.
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(icmphdr))) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(packet);
      // The IP header length is counted in 32-bit words: the usual 5 means 20 bytes, and options
      // push the ICMP header further back.
      const auto* icmp = reinterpret_cast<const icmphdr*>(packet + ip->ihl * 4);
      // A reply must carry the request's id and come from the probed address. An unreachable error
      // is taken whatever its source, since a router on the way sends it rather than the target.
      if (icmp->type == ICMP_ECHOREPLY && icmp->un.echo.id == request.un.echo.id &&
          ip->saddr == to.sin_addr.s_addr)
        outcome = Outcome::Connects;
      else if (icmp->type == ICMP_DEST_UNREACH)
        outcome = icmp->code == ICMP_PKT_FILTERED ? Outcome::Prohibited : Outcome::HostUnreachable;
    }
  }
  ::close(fd);
  return outcome;
}

// ICMP has no ports and probe_icmp reads only the address, so callers pass 0.
Outcome probe_from(const NetnsChild& sandbox, Protocol protocol, const std::string& address,
                   std::uint16_t port) {
  Outcome outcome = Outcome::Other;
  qo::test::in_network_namespace(sandbox.netns_path(), [&] {
    const sockaddr_in to = ipv4(address.c_str(), port);
    outcome = protocol == Protocol::Tcp   ? probe_tcp(to)
              : protocol == Protocol::Udp ? probe_udp(to)
                                          : probe_icmp(to);
  });
  return outcome;
}

// Builds a policy the test depends on, so a refused entry throws instead of becoming a test
// result.
NetworkPolicy policy(NetworkMode mode, std::vector<std::string> entries) {
  auto made = qo::network::make_network_policy(mode, entries);
  if (!made) throw std::runtime_error(made.error());
  return *made;
}

// A sandbox as the runner makes one: a slot, its policy in the kernel, then its link.
struct LinkedSandbox {
  // Destruction runs in reverse: the policy is dropped first, then the slot, then the child. The
  // address is thus still held while its rules are being removed.
  NetnsChild child;
  std::unique_ptr<qo::network::Slot> slot;
  std::unique_ptr<qo::network::AppliedPolicy> applied;

  LinkedSandbox(const qo::sandbox::HostNetwork& network, const NetworkPolicy& policy) {
    auto acquired = network.links->acquire();
    if (!acquired) throw std::runtime_error(acquired.error().text());
    slot = std::move(*acquired);
    // The policy goes in before the link is connected, so the child has no moment with a link but
    // no rules.
    auto made = network.policy->apply(slot->address(), policy);
    if (!made) throw std::runtime_error(made.error().text());
    applied = std::move(*made);
    if (auto connected = network.links->connect(*slot, child.pid()); !connected)
      throw std::runtime_error(connected.error().text());
  }
};

qo::sandbox::HostNetwork host_network() {
  auto network = qo::sandbox::start_host_network();
  if (!network) throw std::runtime_error(network.error().text());
  return std::move(*network);
}

class PolicyInTheKernel : public ::testing::Test {
 protected:
  World world;
  qo::sandbox::HostNetwork network = host_network();
};

TEST_F(PolicyInTheKernel, WhatEachModeReachesAndHowTheRestFailsAtOnce) {
  using enum Outcome;
  using enum Protocol;
  LinkedSandbox outbound(network, policy(NetworkMode::Outbound, {}));
  // The same mode as `outbound` plus one entry, so any difference between the two comes from that
  // entry.
  LinkedSandbox outbound_lan(network, policy(NetworkMode::Outbound, {"10.77.0.0/24"}));
  LinkedSandbox allow_list(network, policy(NetworkMode::AllowList, {LISTED, "10.77.0.2:7001"}));
  LinkedSandbox other(network, policy(NetworkMode::Outbound, {}));
  // With servers inside the other sandbox, a refused TCP probe means it was stopped on the way,
  // not that nobody listened.
  Servers other_servers(other.child.netns_path());
  const std::string other_address = other.slot->address().text();

  // Each row is one probe. `from` refers to a sandbox above, so all four stay linked for the whole
  // table and their policies are tested side by side.
  const struct {
    const char* what;
    LinkedSandbox& from;
    Protocol protocol;
    std::string to;
    std::uint16_t port;
    Outcome expected;
  } cases[] = {
      // Outbound: the public internet (documentation ranges stand in for it) ...
      {"outbound public", outbound, Tcp, PUBLIC, PORT, Connects},
      {"outbound public", outbound, Udp, PUBLIC, PORT, Connects},
      {"outbound public", outbound, Icmp, PUBLIC, 0, Connects},
      // ... but not the LAN or the metadata service: a reset for TCP, an ICMP error otherwise.
      {"outbound LAN", outbound, Tcp, LAN_PEER, PORT, ConnectionRefused},
      {"outbound LAN", outbound, Udp, LAN_PEER, PORT, HostUnreachable},
      {"outbound LAN", outbound, Icmp, LAN_PEER, 0, Prohibited},
      {"outbound metadata", outbound, Tcp, METADATA, 80, ConnectionRefused},
      {"outbound metadata", outbound, Udp, METADATA, PORT, HostUnreachable},
      {"outbound metadata", outbound, Icmp, METADATA, 0, Prohibited},
      {"outbound host link", outbound, Tcp, "172.21.86.1", PORT, ConnectionRefused},
      // An entry opens its range, and only that.
      {"outbound + LAN entry", outbound_lan, Tcp, LAN_PEER, PORT, Connects},
      {"outbound + LAN entry", outbound_lan, Udp, LAN_PEER, PORT, Connects},
      {"outbound + LAN entry", outbound_lan, Icmp, LAN_PEER, 0, Connects},
      {"outbound + LAN entry", outbound_lan, Tcp, METADATA, PORT, ConnectionRefused},
      // Allow-list: the listed address on every protocol, the listed port only.
      {"allow-list listed", allow_list, Tcp, LISTED, PORT, Connects},
      {"allow-list listed", allow_list, Udp, LISTED, PORT, Connects},
      {"allow-list listed", allow_list, Icmp, LISTED, 0, Connects},
      {"allow-list port", allow_list, Tcp, LAN_PEER, OTHER_PORT, Connects},
      {"allow-list port", allow_list, Udp, LAN_PEER, OTHER_PORT, Connects},
      {"allow-list other port", allow_list, Tcp, LAN_PEER, PORT, ConnectionRefused},
      {"allow-list other port", allow_list, Icmp, LAN_PEER, 0, Prohibited},
      {"allow-list public", allow_list, Tcp, PUBLIC, PORT, ConnectionRefused},
      {"allow-list public", allow_list, Udp, PUBLIC, PORT, HostUnreachable},
      {"allow-list public", allow_list, Icmp, PUBLIC, 0, Prohibited},
      {"allow-list metadata", allow_list, Tcp, METADATA, 80, ConnectionRefused},
      // Another sandbox, from either mode.
      {"other sandbox", outbound, Tcp, other_address, PORT, ConnectionRefused},
      {"other sandbox", outbound, Udp, other_address, PORT, HostUnreachable},
      {"other sandbox", allow_list, Tcp, other_address, PORT, ConnectionRefused},
  };
  for (const auto& c : cases) {
    // Each probe runs to its end before the next starts, so a reply cannot be taken for another
    // row's.
    const Outcome outcome = probe_from(c.from.child, c.protocol, c.to, c.port);
    EXPECT_EQ(outcome, c.expected) << c.what << " "
                                   << (c.protocol == Tcp   ? "TCP "
                                       : c.protocol == Udp ? "UDP "
                                                           : "ICMP ")
                                   << c.to << ":" << c.port << ": " << name_of(outcome)
                                   << ", expected " << name_of(c.expected);
  }
}

// UDP from one source port to one destination, answered or not.
Outcome udp_from_port(const NetnsChild& sandbox, std::uint16_t source_port, const char* to) {
  // Binding a fixed source port makes two calls share one flow: same addresses, same ports, same
  // protocol. With ports picked by the kernel, the second call would count as new traffic.
  Outcome outcome = Outcome::Other;
  qo::test::in_network_namespace(sandbox.netns_path(), [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = ipv4("0.0.0.0", source_port);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const sockaddr_in server = ipv4(to, PORT);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    ::send(fd, "x", 1, 0);
    if (!wait_for(fd, POLLIN)) {
      outcome = Outcome::Silent;
    } else {
      char buffer[8];
      // A datagram back means the flow passes; otherwise recv reports the ICMP error as errno.
      outcome = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 ? Outcome::Connects
                                                                    : from_errno(errno);
    }
    ::close(fd);
  });
  return outcome;
}

TEST_F(PolicyInTheKernel, AFlowOfAnEndedRunDoesNotCarryOverToTheNextRunOfItsAddress) {
  // Built by hand instead of with LinkedSandbox, because the child, the slot and the link must
  // outlast the first policy and carry the second.
  NetnsChild child;
  auto slot = network.links->acquire();
  ASSERT_TRUE(slot);
  auto first = network.policy->apply((*slot)->address(), policy(NetworkMode::AllowList, {LISTED}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(network.links->connect(**slot, child.pid()));
  // The answer matters: it marks the flow as a two-way one in connection tracking, the state that
  // must not help the next run.
  ASSERT_EQ(udp_from_port(child, 40000, LISTED), Outcome::Connects);
  // The next run of the address may reach nothing; the same flow (the kernel's connection
  // tracking still knows it as an answered one) must not pass for an old answer's sake.
  first->reset();
  auto second = network.policy->apply((*slot)->address(), policy(NetworkMode::AllowList, {}));
  ASSERT_TRUE(second);
  // An immediate rejection is expected. Connects would mean the old flow was still honoured,
  // Silent that packets vanished without an error.
  EXPECT_EQ(udp_from_port(child, 40000, LISTED), Outcome::HostUnreachable);
}

TEST_F(PolicyInTheKernel, NoIpv6LeavesASandbox) {
  LinkedSandbox sandbox(network, policy(NetworkMode::Outbound, {}));
  qo::test::in_network_namespace(sandbox.child.netns_path(), [&] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(PORT);
    ::inet_pton(AF_INET6, "2001:db8::10", &to.sin6_addr);
    // With no IPv6 route the send fails inside the sandbox itself, before any packet reaches the
    // link.
    EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    ::close(fd);
  });
  const auto routes = run({"nsenter", "-t", std::to_string(sandbox.child.pid()), "-n", "ip", "-6",
                           "route", "show", "default"});
  EXPECT_EQ(routes.out, "");
}

TEST_F(PolicyInTheKernel, APolicyGoesWithItsRunAndAnAddressWithoutOneReachesNothing) {
  // Throws on failure because a lambda that returns a value cannot use gtest's fatal assertions.
  auto count = [&] {
    auto counted = network.policy->run_element_count();
    if (!counted) throw std::runtime_error(counted.error().text());
    return *counted;
  };
  EXPECT_EQ(count(), 0u);
  {
    LinkedSandbox sandbox(network, policy(NetworkMode::AllowList, {LISTED, "10.0.0.0/8:53"}));
    // One element for the range, one each for TCP and UDP to the port.
    EXPECT_EQ(count(), 3u);
    // The same address is allowed twice, first for 1 s and then for 120 s, as when a name is
    // looked up again. The count below shows that the repeat adds no second element.
    ASSERT_TRUE(network.policy->allow_resolved(sandbox.slot->address(), Ipv4::literal(PUBLIC),
                                               std::nullopt, std::chrono::seconds(1)));
    ASSERT_TRUE(network.policy->allow_resolved(sandbox.slot->address(), Ipv4::literal(PUBLIC),
                                               std::nullopt, std::chrono::seconds(120)));
    ASSERT_TRUE(network.policy->allow_resolved(sandbox.slot->address(), Ipv4::literal(LAN_PEER),
                                               std::uint16_t{PORT}, std::chrono::seconds(5)));
    // Three from the policy, one for PUBLIC on every port, and two for LAN_PEER, whose port takes
    // a TCP and a UDP element.
    EXPECT_EQ(count(), 6u);
    EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, PUBLIC, PORT), Outcome::Connects);
    EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, LAN_PEER, PORT), Outcome::Connects);
    EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, LAN_PEER, OTHER_PORT),
              Outcome::ConnectionRefused);
    // The applied policy goes; the child, linked still, reaches nothing.
    sandbox.applied.reset();
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, LISTED, PORT), Outcome::ConnectionRefused);
    EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, PUBLIC, PORT), Outcome::ConnectionRefused);
  }
  {
    // The largest policy there is: 256 entries, each with a port (a TCP and a UDP element each).
    std::vector<std::string> entries;
    for (int i = 0; i < 256; ++i)
      entries.push_back(
          fmt::format("{}.{}.{}.0/{}:{}", 10 + i % 3, i, i % 7, i % 2 ? 24 : 32, 1 + i));
    for (auto& entry : entries)
      if (entry.find("/32") != std::string::npos) entry.replace(entry.find("/32"), 3, "");
    // No sandbox uses this address: a policy can be applied without a link. It is removed when
    // `applied` leaves the block.
    auto applied = network.policy->apply(Ipv4::literal("172.21.86.200"),
                                         policy(NetworkMode::AllowList, entries));
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(count(), 512u);
  }
  EXPECT_EQ(count(), 0u);
  // Many runs of every kind, one after another and side by side.
  for (int round = 0; round < 40; ++round) {
    // Keeps the five policies of a round in force together and drops them all at its end.
    std::vector<std::unique_ptr<qo::network::AppliedPolicy>> live;
    for (int i = 0; i < 5; ++i) {
      const auto address = Ipv4::from_host_order((172u << 24 | 21u << 16 | 86u << 8) + 3 + i);
      // The remainder picks the kind, so the five are plain outbound, outbound with entries,
      // allow-list, plain outbound and outbound with entries.
      const NetworkPolicy each =
          i % 3 == 0   ? policy(NetworkMode::Outbound, {})
          : i % 3 == 1 ? policy(NetworkMode::Outbound, {"10.0.0.0/8", "192.168.1.1:80"})
                       : policy(NetworkMode::AllowList, {LISTED, "*.example.com"});
      auto applied = network.policy->apply(address, each);
      ASSERT_TRUE(applied) << applied.error().text();
      if (i % 3 == 2) {
        ASSERT_TRUE(network.policy->allow_resolved(address, Ipv4::literal(PUBLIC), std::nullopt,
                                                   std::chrono::seconds(60)));
      }
      live.push_back(std::move(*applied));
    }
    // A second policy for an address that has one is refused.
    EXPECT_FALSE(network.policy->apply(
        Ipv4::from_host_order((172u << 24 | 21u << 16 | 86u << 8) + 3), NetworkPolicy{}));
  }
  // Each of the 200 policies has taken its elements along, those added by allow_resolved included.
  EXPECT_EQ(count(), 0u);
}

// --- Names ----------------------------------------------------------------------------------

std::vector<std::uint8_t> query_for(std::uint16_t id, std::string_view name) {
  return qo::test::make_query(id, name);
}

// The upstream name server the forwarder relays to (the test host's resolver file names
// 127.0.0.1): an A record for the names it knows, NXDOMAIN for the rest; keeps what it was asked.
class NameServer {
 public:
  struct Record {
    std::string name;
    const char* address;
    std::uint32_t ttl;
  };
  explicit NameServer(std::vector<Record> records) : records_(std::move(records)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The standard DNS port on loopback. Binding happens before the thread starts, so a query sent
    // right after construction waits in the socket.
    const sockaddr_in local = ipv4("127.0.0.1", 53);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error("bind 127.0.0.1:53");
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> asked() const {
    // The serving thread appends while the test reads, so the caller gets a copy made under the
    // lock.
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    std::uint8_t buffer[512];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) return;
      std::vector<std::uint8_t> query(buffer, buffer + n);
      // question_name returns the name in lower case, so a query for "Allowed.Test" finds the
      // record "allowed.test". A query it cannot read is logged as "?".
      const auto name = qo::dns::question_name(query);
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(name.value_or("?"));
      }
      // Starting from the query keeps its id and question, which the asker needs to match the
      // answer.
      std::vector<std::uint8_t> answer = query;
      // 0x81 marks a response with recursion desired; 0x80 in the next byte says recursion is
      // available, with rcode 0.
      answer[2] = 0x81;
      answer[3] = 0x80;
      const Record* record = nullptr;
      for (const auto& each : records_)
        if (name && each.name == *name) record = &each;
      if (record == nullptr) {
        // Rcode 3 is NXDOMAIN, in the low four bits of this byte.
        answer[3] |= 3;
      } else {
        // Low byte of the answer count: one record follows.
        answer[7] = 1;
        in_addr address{};
        ::inet_pton(AF_INET, record->address, &address);
        const std::uint8_t* a = reinterpret_cast<const std::uint8_t*>(&address);
        const std::uint32_t ttl = record->ttl;
        // One A record. 0xc00c points back to the name at offset 12, right after the header; then
        // come type 1, class 1, the TTL in big-endian order (300 is 0, 0, 1, 0x2c), a data length
        // of 4 and the address, already in network order.
        const std::uint8_t rr[] = {0xc0,
                                   0x0c,
                                   0,
                                   1,
                                   0,
                                   1,
                                   static_cast<std::uint8_t>(ttl >> 24),
                                   static_cast<std::uint8_t>(ttl >> 16),
                                   static_cast<std::uint8_t>(ttl >> 8),
                                   static_cast<std::uint8_t>(ttl),
                                   0,
                                   4,
                                   a[0],
                                   a[1],
                                   a[2],
                                   a[3]};
        answer.insert(answer.end(), std::begin(rr), std::end(rr));
      }
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  std::vector<Record> records_;
  int fd_ = -1;
  std::thread thread_;
  // Guards asked_ only; records_ is not changed after construction, so the thread reads it without
  // the lock.
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// A query from the sandbox to its name server: the answer's rcode and A records, or nothing.
struct Looked {
  // Stays -1 when no usable answer arrived, which no real rcode can equal.
  int rcode = -1;
  std::vector<std::string> addresses;
};
Looked look_up(const NetnsChild& sandbox, std::string_view name) {
  Looked looked;
  qo::test::in_network_namespace(sandbox.netns_path(), [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The gateway address on the sandbox's link. Every sandbox asks the same one, and the
    // forwarder has to tell them apart to apply each one's policy.
    const sockaddr_in server = ipv4("172.21.86.173", 53);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    const auto query = query_for(0x4242, name);
    ::send(fd, query.data(), query.size(), 0);
    if (wait_for(fd, POLLIN)) {
      std::uint8_t buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // Twelve bytes are the fixed DNS header; anything shorter has no rcode to trust the position
      // of.
      if (n >= 12) {
        std::vector<std::uint8_t> answer(buffer, buffer + n);
        looked.rcode = answer[3] & 0x0f;
        for (const auto& each : qo::dns::answer_addresses(answer))
          looked.addresses.push_back(each.address.text());
      }
    }
    ::close(fd);
  });
  return looked;
}

TEST_F(PolicyInTheKernel, AllowListNamesThroughTheForwarder) {
  // The upstream would answer "tunnel.evil.test" as well, so a refusal of that name must come from
  // the forwarder.
  NameServer upstream({{"allowed.test", PUBLIC, 300},
                       {"a.wild.test", LISTED, 300},
                       {"private.test", LAN_PEER, 300},
                       {"metadata.test", METADATA, 300},
                       {"tunnel.evil.test", PUBLIC, 300}});
  LinkedSandbox sandbox(
      network, policy(NetworkMode::AllowList,
                      {"allowed.test", "*.wild.test", "private.test", "metadata.test:80"}));
  // Nothing is reachable before its name has been looked up.
  EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, PUBLIC, PORT), Outcome::ConnectionRefused);

  // Asked in mixed case, although the entry is lower-case.
  const Looked allowed = look_up(sandbox.child, "Allowed.Test");
  EXPECT_EQ(allowed.rcode, 0);
  EXPECT_EQ(allowed.addresses, std::vector<std::string>{PUBLIC});
  EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, PUBLIC, PORT), Outcome::Connects);
  EXPECT_EQ(probe_from(sandbox.child, Protocol::Udp, PUBLIC, PORT), Outcome::Connects);
  // Only PUBLIC has been opened so far; LISTED waits for the look-up of its own name.
  EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, LISTED, PORT), Outcome::ConnectionRefused);

  EXPECT_EQ(look_up(sandbox.child, "a.wild.test").addresses, std::vector<std::string>{LISTED});
  EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, LISTED, PORT), Outcome::Connects);

  // Off the list: REFUSED, and the upstream never hears of it (no tunnelling through it).
  for (std::string_view name : {"tunnel.evil.test", "wild.test", "allowed.test.evil.test"}) {
    const Looked refused = look_up(sandbox.child, name);
    // Rcode 5 is REFUSED. "wild.test" is the bare parent of a wildcard, and
    // "allowed.test.evil.test" only begins with a listed name.
    EXPECT_EQ(refused.rcode, 5) << name;
    EXPECT_TRUE(refused.addresses.empty()) << name;
  }
  const auto asked = upstream.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "tunnel.evil.test"), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "wild.test"), 0);

  // A listed name whose answer is a private or special address (rebinding) stays refused.
  EXPECT_EQ(look_up(sandbox.child, "private.test").addresses, std::vector<std::string>{LAN_PEER});
  // The answer is relayed unchanged, yet it opens nothing: a listed name does not lift the default
  // refusal of the range its address is in.
  EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, LAN_PEER, PORT), Outcome::ConnectionRefused);
  EXPECT_EQ(look_up(sandbox.child, "metadata.test").addresses, std::vector<std::string>{METADATA});
  EXPECT_EQ(probe_from(sandbox.child, Protocol::Tcp, METADATA, 80), Outcome::ConnectionRefused);

  // An outbound sandbox's look-ups are all relayed.
  LinkedSandbox outbound(network, policy(NetworkMode::Outbound, {}));
  EXPECT_EQ(look_up(outbound.child, "tunnel.evil.test").addresses,
            std::vector<std::string>{PUBLIC});

  // What the answers opened goes with the run.
  sandbox.applied.reset();
  // Both policies must go before the count, since elements opened by answers belong to the sandbox
  // that asked.
  outbound.applied.reset();
  auto counted = network.policy->run_element_count();
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 0u);
}

TEST_F(PolicyInTheKernel, AnAnswersAddressIsRefusedOnceItsTtlHasPassed) {
  // A TTL below the floor of 30 s gets the floor.
  NameServer upstream({{"short.test", PUBLIC, 1}});
  LinkedSandbox sandbox(network, policy(NetworkMode::AllowList, {"short.test"}));
  ASSERT_EQ(look_up(sandbox.child, "short.test").addresses, std::vector<std::string>{PUBLIC});
  const auto resolved = std::chrono::steady_clock::now();
  ASSERT_EQ(probe_from(sandbox.child, Protocol::Tcp, PUBLIC, PORT), Outcome::Connects);
  // Bounded: the kernel lets the element expire after the floor; an established connection would
  // stay, a new one is refused.
  Outcome outcome = Outcome::Connects;
  // Every round opens a new connection, because that is what the policy decides on. The loop ends
  // at the first change, or after 90 s if the element never expires.
  while (outcome == Outcome::Connects &&
         std::chrono::steady_clock::now() - resolved < std::chrono::seconds(90)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    outcome = probe_from(sandbox.child, Protocol::Tcp, PUBLIC, PORT);
  }
  EXPECT_EQ(outcome, Outcome::ConnectionRefused);
  // The upstream's TTL was 1 s. Taking it literally would have ended the loop after a few rounds,
  // well before the floor.
  EXPECT_GE(std::chrono::steady_clock::now() - resolved, qo::network::MIN_RESOLVED_TTL);
}

TEST(NameMessages, QuestionsAndAnswers) {
  EXPECT_EQ(qo::dns::question_name(query_for(1, "PyPI.org")), "pypi.org");
  // A dot inside a label is not a name any entry can match.
  std::vector<std::uint8_t> dotted = query_for(1, "pypixorg");
  // The header is 12 bytes and the label's length byte follows, so offset 17 is the label's fifth
  // letter, the "x". The result is one 8-byte label "pypi.org", not the two labels "pypi" and
  // "org".
  dotted[12 + 5] = '.';
  EXPECT_EQ(qo::dns::question_name(dotted), std::nullopt);
  auto two = query_for(1, "a.example");
  // Low byte of the question count: the message now claims two questions, which question_name
  // refuses to choose between.
  two[5] = 2;
  EXPECT_EQ(qo::dns::question_name(two), std::nullopt);
  const auto refused = qo::dns::refused_answer(query_for(7, "x.test"));
  ASSERT_GE(refused.size(), 12u);
  // The id is the first two bytes, high byte first. It and the question are kept so that the asker
  // can match the refusal.
  EXPECT_EQ(refused[0] << 8 | refused[1], 7);
  EXPECT_EQ(refused[3] & 0x0f, 5);
  EXPECT_EQ(qo::dns::question_name(refused), "x.test");
}

TEST(PolicyTable, AStaleTableIsReplacedAndTheTableGoesWithTheDaemon) {
  qo::test::in_new_network_namespace([] {
    // The namespace belongs to the thread, not the process, so the path goes through thread-self
    // to get the one just entered.
    const int netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    auto first = qo::network::PolicyTable::create(netns);
    ASSERT_TRUE(first) << first.error().text();
    // Gives the first table a policy, so the second has something to replace; the count of 0 below
    // shows that it starts empty.
    auto kept = (*first)->apply(Ipv4::literal("172.21.86.174"), NetworkPolicy{});
    ASSERT_TRUE(kept);
    // An earlier daemon that never removed its table (killed): the next start replaces it.
    auto second = qo::network::PolicyTable::create(netns);
    ASSERT_TRUE(second) << second.error().text();
    auto counted = (*second)->run_element_count();
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, 0u);
    // Destroying the second object deletes the table, so the first one's handle has nothing left
    // to list.
    second->reset();
    // Gone: a table of that name can be made again from nothing, and listing the old one fails.
    EXPECT_FALSE((*first)->run_element_count());
    ::close(netns);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else: the tests bind port 53, add links and change the kernel's policy
  // table, which must all happen in the private host.
  qo::test::enter_private_host();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
