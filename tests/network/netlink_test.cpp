// Links, addresses, routes and rules made through route netlink in namespaces of the test's own
// private host, checked with real traffic and with what the kernel reports back.
#include "network/netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "network/netns.h"
#include "tests/support/private_host.h"

namespace {

using qo::network::netlink::Ipv4;
using qo::test::NetnsChild;
using qo::test::run;
using qo::base::UniqueFd;

// The two ends of the sandbox link. Each is configured as the other's peer, so the link needs no
// shared subnet, and GATEWAY is also the next hop of the sandbox's default route.
const Ipv4 GATEWAY = Ipv4::literal("172.21.86.173");
const Ipv4 SANDBOX = Ipv4::literal("172.21.86.174");
const Ipv4 OTHER = Ipv4::literal("172.21.86.175");
// Serves twice: with prefix length 0 it is the destination of the default route, and as a bind
// address it means every local address.
const Ipv4 ANY = Ipv4::literal("0.0.0.0");

// Comparing this text with "(success)" makes a failed assertion print the error's own words rather
// than a bare false.
std::string error_text(const qo::base::IoResult<>& result) {
  return result ? std::string("(success)") : result.error().text();
}

UniqueFd open_ns(const std::string& path) {
  auto fd = qo::network::netns::open(path);
  // Throws instead of asserting, because gtest's fatal assertions work only in functions returning
  // void, and LinkedPair calls this from its member initialisers.
  if (!fd) throw std::runtime_error(fd.error().text());
  return std::move(*fd);
}

// A netlink socket acts on the namespace it was opened in, so later apply and link_exists calls on
// it need no namespace switch.
qo::network::netlink::Socket socket_in(const UniqueFd& ns) {
  auto socket = qo::network::netlink::Socket::open_in(ns.get());
  if (!socket) throw std::runtime_error(socket.error().text());
  return std::move(*socket);
}

// `ip` run inside the namespace of `child`, for inspection.
std::string ip_in(const NetnsChild& child, std::vector<std::string> args) {
  // Only the network namespace is entered; the `ip` binary and the file system stay those of the
  // test.
  std::vector<std::string> argv = {"nsenter", "--net=" + child.netns_path(), "ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = run(argv);
  EXPECT_EQ(output.exit_status, 0) << output.err;
  return output.out;
}

UniqueFd udp_socket_in(const UniqueFd& ns, Ipv4 address, std::uint16_t port) {
  UniqueFd socket;
  // A socket keeps the namespace it was created in. Only the socket() call therefore has to run
  // inside `ns`; the bind below and all later traffic can be issued from the test's own namespace.
  auto made = qo::network::netns::within(ns.get(), [&]() -> qo::base::IoResult<> {
    socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return {};
  });
  // The lambda reports success whatever socket() returned, so `made` covers the namespace switch
  // and `socket` the call itself.
  EXPECT_TRUE(made && socket);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address.network_order;
  local.sin_port = htons(port);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
      << std::strerror(errno);
  // A lost datagram then fails the test after two seconds instead of blocking it for good.
  timeval wait{2, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return socket;
}

bool send_to(const UniqueFd& socket, Ipv4 address, std::uint16_t port, std::string_view text) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = address.network_order;
  target.sin_port = htons(port);
  return ::sendto(socket.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&target),
                  sizeof target) == static_cast<ssize_t>(text.size());
}

// A time-out, an error and an empty datagram all give an empty string, so callers should expect
// non-empty text.
std::string receive(const UniqueFd& socket) {
  char buffer[256];
  const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A router-like namespace and a sandbox-like one joined by a point-to-point veth pair.
struct LinkedPair {
  // The children must stay the first members: the descriptors below are opened from their paths,
  // and members are initialised in declaration order.
  NetnsChild router, sandbox;
  UniqueFd router_ns = open_ns(router.netns_path());
  UniqueFd sandbox_ns = open_ns(sandbox.netns_path());
  // Interface indexes are unique per namespace, so both ends can be 1000. Fixing them in advance
  // lets link() configure each end without looking it up first.
  static constexpr int ROUTER_INDEX = 1000, SANDBOX_INDEX = 1000;

  // Creates the pair with one request from the current namespace, then configures each end through
  // a socket of its own namespace. The first failing stage ends it and its error is returned.
  qo::base::IoResult<> link() {
    auto control = qo::network::netlink::Socket::open();
    if (!control) return std::unexpected(control.error());
    if (auto made =
            control->apply(qo::network::netlink::create_veth({"sb_child_br0", router_ns.get(), ROUTER_INDEX},
                                                {"sb_child", sandbox_ns.get(), SANDBOX_INDEX}));
        !made) {
      return made;
    }
    std::vector<qo::network::netlink::Request> router_side = {
        qo::network::netlink::set_link_up(ROUTER_INDEX), qo::network::netlink::add_address(ROUTER_INDEX, GATEWAY, SANDBOX)};
    if (auto done = socket_in(router_ns).apply(router_side); !done) return done;
    // The order matters. The kernel accepts a route through GATEWAY only when the gateway is
    // reachable on the link, which takes the link being up and the peer address being set.
    std::vector<qo::network::netlink::Request> sandbox_side = {
        qo::network::netlink::set_link_up(SANDBOX_INDEX), qo::network::netlink::add_address(SANDBOX_INDEX, SANDBOX, GATEWAY),
        qo::network::netlink::add_route(ANY, 0, GATEWAY, SANDBOX_INDEX)};
    return socket_in(sandbox_ns).apply(sandbox_side);
  }
};

TEST(Netlink, VethPairGoesStraightIntoBothNamespacesAddressedRoutedAndUp) {
  LinkedPair pair;
  ASSERT_EQ(error_text(pair.link()), "(success)");

  // Nothing is left in the namespace the request came from.
  EXPECT_EQ(::if_nametoindex("sb_child"), 0u);
  // if_nametoindex returns 0 for a name that does not exist in the calling namespace.
  EXPECT_EQ(::if_nametoindex("sb_child_br0"), 0u);

  const std::string sandbox_links = ip_in(pair.sandbox, {"-o", "link", "show", "sb_child"});
  // `ip` prints the index, the name and then "@" with the peer, so this pins both the requested
  // index and the exact name.
  EXPECT_NE(sandbox_links.find("1000: sb_child@"), std::string::npos) << sandbox_links;
  // The comma keeps the match to the UP flag itself, since LOWER_UP has an underscore before its
  // "UP".
  EXPECT_NE(sandbox_links.find(",UP"), std::string::npos) << sandbox_links;
  EXPECT_NE(ip_in(pair.sandbox, {"-o", "addr", "show", "dev", "sb_child"})
                .find("inet 172.21.86.174 peer 172.21.86.173/32"),
            std::string::npos);
  // Compared as a whole, including the space `ip` leaves at the line's end, so a second default
  // route would fail it too.
  EXPECT_EQ(ip_in(pair.sandbox, {"route", "show", "default"}),
            "default via 172.21.86.173 dev sb_child \n");
  EXPECT_NE(ip_in(pair.router, {"-o", "addr", "show", "dev", "sb_child_br0"})
                .find("inet 172.21.86.173 peer 172.21.86.174/32"),
            std::string::npos);

  // Traffic crosses the link both ways, and an address outside the sandbox's goes by the default
  // route to the router.
  UniqueFd listener = udp_socket_in(pair.router_ns, ANY, 5300);
  UniqueFd client = udp_socket_in(pair.sandbox_ns, ANY, 0);
  ASSERT_TRUE(send_to(client, GATEWAY, 5300, "hello"));
  EXPECT_EQ(receive(listener), "hello");
  // `ip route get` asks the kernel for its routing decision without sending anything. The address
  // matches no route but the default one.
  auto route =
      run({"nsenter", "--net=" + pair.sandbox.netns_path(), "ip", "route", "get", "198.51.100.1"});
  EXPECT_NE(route.out.find("via 172.21.86.173 dev sb_child"), std::string::npos) << route.out;
}

TEST(Netlink, RefusedStepsReadStepDescriptionAndErrno) {
  LinkedPair pair;
  ASSERT_EQ(error_text(pair.link()), "(success)");
  auto control = qo::network::netlink::Socket::open();
  ASSERT_TRUE(control);

  struct Case {
    const char* name;
    std::function<qo::base::IoResult<>()> act;
    std::string error;
  } cases[] = {
      {"same names again",
       [&] {
         // The indexes are 0 here rather than 1000, which leaves the taken names as the clash.
         return control->apply(qo::network::netlink::create_veth({"sb_child_br0", pair.router_ns.get(), 0},
                                                    {"sb_child", pair.sandbox_ns.get(), 0}));
       },
       "create veth pair sb_child_br0/sb_child: File exists (os error 17)"},
      {"same router index again",
       [&] {
         // Both names are new, so the clash is index 1000, already held in the router namespace by
         // the first pair.
         return control->apply(qo::network::netlink::create_veth({"sb_child_br1", pair.router_ns.get(), 1000},
                                                    {"sb_child2", pair.sandbox_ns.get(), 0}));
       },
       "create veth pair sb_child_br1/sb_child2: File exists (os error 17)"},
      {"route on a missing link",
       [&] { return socket_in(pair.sandbox_ns).apply(qo::network::netlink::add_route(ANY, 0, GATEWAY, 77)); },
       "add route 0.0.0.0/0 via 172.21.86.173 on link 77: Network is unreachable (os error 101)"},
      {"address on a missing link",
       [&] { return socket_in(pair.sandbox_ns).apply(qo::network::netlink::add_address(77, OTHER, GATEWAY)); },
       "add address 172.21.86.175 peer 172.21.86.173/32 to link 77: No such device (os error 19)"},
  };
  for (const auto& each : cases) {
    auto result = each.act();
    // Has to be fatal: reading error() from a result that holds success is undefined.
    ASSERT_FALSE(result) << each.name;
    EXPECT_EQ(result.error().text(), each.error) << each.name;
    EXPECT_NE(result.error().os_errno, 0) << each.name;
  }
}

TEST(Netlink, ABatchReportsItsFirstRefusedStepAndStillAppliesTheRest) {
  NetnsChild sandbox;
  UniqueFd ns = open_ns(sandbox.netns_path());
  auto socket = socket_in(ns);
  // Link 1 is the loopback device, present but down in a new namespace. The duplicate address in
  // the middle fails with "File exists", and the step after it shows whether the batch went on.
  std::vector<qo::network::netlink::Request> batch = {
      qo::network::netlink::add_address(1, SANDBOX, SANDBOX),
      qo::network::netlink::add_address(1, SANDBOX, SANDBOX),  // already there
      qo::network::netlink::set_link_up(1),
  };
  auto applied = socket.apply(batch);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(),
            "add address 172.21.86.174/32 to link 1: File exists (os error 17)");
  EXPECT_NE(ip_in(sandbox, {"-o", "link", "show", "lo"}).find("UP"), std::string::npos);
}

TEST(Netlink, ALinkIsGoneSoonAfterItsSandboxNamespaceEnds) {
  LinkedPair pair;
  ASSERT_EQ(error_text(pair.link()), "(success)");
  auto router = socket_in(pair.router_ns);
  // Comparing the result with a bool tells three cases apart: present, absent and a query that
  // failed, which equals neither true nor false.
  ASSERT_EQ(router.link_exists(LinkedPair::ROUTER_INDEX), true);
  EXPECT_EQ(router.link_exists(4242), false);

  // Both the child and the open descriptor keep the namespace alive. Once the last reference goes,
  // the kernel destroys the veth end inside it, and the router's end with it.
  pair.sandbox.kill();
  pair.sandbox_ns.reset();
  bool gone = false;
  // Namespaces are torn down in the background, so this polls: 500 rounds of 10 ms, about five
  // seconds at most.
  for (int i = 0; i < 500 && !gone; ++i) {
    auto exists = router.link_exists(LinkedPair::ROUTER_INDEX);
    ASSERT_TRUE(exists);
    gone = !*exists;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Netlink, PolicyRulesAreInstalledAsAsked) {
  NetnsChild router;
  UniqueFd ns = open_ns(router.netns_path());
  qo::network::netlink::Rule own_traffic;
  own_traffic.priority = 100;
  // Packets the host itself generates count as arriving on "lo", so this rule matches the
  // namespace's own traffic. Rules are tried in order of rising priority number, so it is seen
  // before rule 101.
  own_traffic.input_link = "lo";
  qo::network::netlink::Rule between_sandboxes;
  between_sandboxes.priority = 101;
  between_sandboxes.source = between_sandboxes.destination = Ipv4::literal("172.21.86.0");
  between_sandboxes.source_length = between_sandboxes.destination_length = 24;
  between_sandboxes.blackhole = true;
  std::vector<qo::network::netlink::Request> rules = {qo::network::netlink::add_rule(own_traffic),
                                         qo::network::netlink::add_rule(between_sandboxes)};
  ASSERT_EQ(error_text(socket_in(ns).apply(rules)), "(success)");
  const std::string shown = ip_in(router, {"rule", "show"});
  EXPECT_NE(shown.find("100:\tfrom all iif lo lookup main"), std::string::npos) << shown;
  EXPECT_NE(shown.find("101:\tfrom 172.21.86.0/24 to 172.21.86.0/24 blackhole"), std::string::npos)
      << shown;
}

TEST(Netns, SysctlIsWrittenInTheNamedNamespaceOnly) {
  NetnsChild child;
  UniqueFd ns = open_ns(child.netns_path());
  const std::string own_before = qo::test::run({"cat", "/proc/sys/net/ipv4/ip_forward"}).out;
  // /proc/sys/net shows the network namespace of the task that opens it, so the same path names a
  // different setting inside `ns`. The reads below check both sides.
  ASSERT_EQ(error_text(qo::network::netns::write_sysctl(ns.get(), "/proc/sys/net/ipv4/ip_forward", "1")),
            "(success)");
  EXPECT_EQ(
      run({"nsenter", "--net=" + child.netns_path(), "cat", "/proc/sys/net/ipv4/ip_forward"}).out,
      "1\n");
  EXPECT_EQ(run({"cat", "/proc/sys/net/ipv4/ip_forward"}).out, own_before);
  auto missing = qo::network::netns::write_sysctl(ns.get(), "/proc/sys/net/ipv4/conf/nothere/rp_filter", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().text(),
      "open /proc/sys/net/ipv4/conf/nothere/rp_filter: No such file or directory (os error 2)");
}

TEST(Netns, NamedNamespaceIsSeenByIpAndRemovedWithItsLinks) {
  auto made = qo::network::netns::create_named("qo_test_ns");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE(qo::network::netns::create_named("qo_test_ns"));
  auto control = qo::network::netlink::Socket::open();
  ASSERT_TRUE(control);
  // Naming the test's own namespace as the second target places "qo_outside" here, where its
  // disappearance can be watched.
  UniqueFd own = std::move(*qo::network::netns::current());
  ASSERT_EQ(error_text(control->apply(qo::network::netlink::create_veth({"qo_in_named", made->get(), 0},
                                                           {"qo_outside", own.get(), 0}))),
            "(success)");
  auto listed = run({"ip", "-n", "qo_test_ns", "-o", "link", "show", "qo_in_named"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;

  // The descriptor has to be closed first. While it is open the namespace outlives its name, and
  // the pair would stay.
  made->reset();
  // True means a name was removed, false that there was none, so a repeated removal is not an
  // error.
  EXPECT_EQ(qo::network::netns::remove_named("qo_test_ns"), true);
  EXPECT_EQ(qo::network::netns::remove_named("qo_test_ns"), false);
  EXPECT_FALSE(std::filesystem::exists("/run/netns/qo_test_ns"));
  // The pair dies with the namespace; its end here goes with it.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::if_nametoindex("qo_outside") == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before any test runs, since the tests create links and named namespaces in
  // whatever host they find themselves in.
  qo::test::enter_private_host();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
