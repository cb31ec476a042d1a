// The pool of warm network slots on the real routing namespace, inside a private test host: what a
// slot holds when it is handed out, and that a slot given back is gone, link and address, before
// its address is handed out again.
#include "network/slot_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "network/netns.h"
#include "sandbox/runner.h"
#include "tests/support/private_host.h"

namespace {

using namespace std::chrono_literals;
using qo::network::SlotKind;
using qo::network::SlotPool;

bool router_has_link(const std::string& name) {
  bool exists = false;
  EXPECT_TRUE(qo::test::in_network_namespace(
      "/run/netns/sb_br_ns", [&] { exists = ::if_nametoindex(name.c_str()) != 0; }));
  return exists;
}

// Read with the calling thread in the slot's namespace, where /proc/sys/net answers for it.
std::string read_in(int netns, const std::string& path) {
  std::string text;
  auto done = qo::network::netns::within(netns, [&]() -> qo::base::IoResult<> {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
    return {};
  });
  EXPECT_TRUE(done);
  return text;
}

// Whether the link is up in the namespace; absent when there is no such link.
std::optional<bool> link_up_in(int netns, const char* name) {
  std::optional<bool> up;
  auto done = qo::network::netns::within(netns, [&]() -> qo::base::IoResult<> {
    qo::base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) == 0) up = (request.ifr_flags & IFF_UP) != 0;
    return {};
  });
  EXPECT_TRUE(done);
  return up;
}

// An ICMP echo to 127.0.0.1 through a datagram socket (as unprivileged ping programs send it) in
// the namespace; the kernel allows such a socket only to groups in ping_group_range, root's too.
bool pings_loopback(int netns) {
  bool answered = false;
  auto done = qo::network::netns::within(netns, [&]() -> qo::base::IoResult<> {
    qo::base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!socket) return {};
    const timeval timeout{5, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const unsigned char echo[8] = {8, 0, 0, 0, 0, 0, 0, 1};  // the kernel fills in id and sum
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::sendto(socket.get(), echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != sizeof echo)
      return {};
    unsigned char reply[64];
    answered = ::recv(socket.get(), reply, sizeof reply, 0) >= 8 && reply[0] == 0;
    return {};
  });
  EXPECT_TRUE(done);
  return answered;
}

template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(SlotPool, SlotsComeReadyAndGoWithTheirLinkBeforeTheirAddressReturns) {
  auto network = qo::sandbox::start_host_network({}, 2);
  ASSERT_TRUE(network) << network.error().text();
  auto pool =
      SlotPool::start(network->links, {.most_ready = 2, .least_ready = 1, .sysfs_mounts = true});
  // Made ahead: one of each kind, the linked one holding the first address.
  ASSERT_TRUE(eventually([&] { return pool->counts().ready == 2; }));
  EXPECT_TRUE(router_has_link("sb_child_br0"));

  auto linked = pool->take(SlotKind::Linked);
  ASSERT_TRUE(linked) << linked.error().text();
  ASSERT_TRUE((*linked)->address());
  EXPECT_EQ((*linked)->address()->text(), "172.21.86.174");
  const int netns = (*linked)->netns();
  // What a sandbox's root cannot set in a namespace it does not own.
  EXPECT_EQ(read_in(netns, "/proc/sys/net/ipv4/ip_unprivileged_port_start"), "0\n");
  EXPECT_EQ(read_in(netns, "/proc/sys/net/ipv4/ping_group_range"), "0\t2147483647\n");
  EXPECT_EQ(link_up_in(netns, "sb_child"), true);
  EXPECT_EQ(link_up_in(netns, "lo"), true);
  EXPECT_TRUE(pings_loopback(netns));
  // The slot's own sysfs, made by the pool: it shows the slot's links, not the host's.
  qo::base::UniqueFd sysfs = (*linked)->take_sysfs_mount();
  ASSERT_TRUE(sysfs);
  EXPECT_EQ(::faccessat(sysfs.get(), "class/net/sb_child", F_OK, 0), 0);
  EXPECT_EQ(::faccessat(sysfs.get(), "class/net/lo", F_OK, 0), 0);
  EXPECT_NE(::faccessat(sysfs.get(), "class/net/sb_parent", F_OK, 0), 0);
  EXPECT_FALSE((*linked)->take_sysfs_mount());

  // The second address goes to the next ready slot; with both held, a take fails at once.
  ASSERT_TRUE(eventually([&] { return router_has_link("sb_child_br1"); }));
  auto second = pool->take(SlotKind::Linked);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->address()->text(), "172.21.86.175");
  auto beyond = pool->take(SlotKind::Linked);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().os_errno, EAGAIN);
  EXPECT_EQ(pool->counts().in_use, 2u);

  // Given back: once the kernel has removed the link, the address serves a fresh slot.
  linked->reset();
  ASSERT_TRUE(eventually([&] {
    const auto counts = pool->counts();
    return counts.cleaning == 0 && counts.in_use == 1;
  }));
  auto again = pool->take(SlotKind::Linked);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->address()->text(), "172.21.86.174");
  EXPECT_NE((*again)->netns(), -1);

  // A loopback-only slot: loopback up, no other link.
  auto alone = pool->take(SlotKind::LoopbackOnly);
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_FALSE((*alone)->address());
  EXPECT_EQ(link_up_in((*alone)->netns(), "lo"), true);
  EXPECT_EQ(link_up_in((*alone)->netns(), "sb_child"), std::nullopt);
  EXPECT_EQ(read_in((*alone)->netns(), "/proc/sys/net/ipv4/ip_unprivileged_port_start"), "0\n");

  // Stopped: nothing ready is left, and a slot given back afterwards goes at once.
  pool->stop();
  second->reset();
  again->reset();
  alone->reset();
  EXPECT_TRUE(eventually([&] { return !router_has_link("sb_child_br0"); }));
  EXPECT_TRUE(eventually([&] { return !router_has_link("sb_child_br1"); }));
  EXPECT_EQ(pool->counts().ready, 0u);
  EXPECT_EQ(network->links->in_use(), 0u);
}

// A take that finds every address held by slots given back (their links not yet removed) waits for
// them rather than fail.
TEST(SlotPool, AnAddressBeingCleanedIsWaitedFor) {
  auto network = qo::sandbox::start_host_network({}, 1);
  ASSERT_TRUE(network) << network.error().text();
  auto pool = SlotPool::start(network->links, {.most_ready = 1, .least_ready = 1});
  std::set<std::string> addresses;
  for (int i = 0; i < 20; ++i) {
    auto slot = pool->take(SlotKind::Linked);
    ASSERT_TRUE(slot) << "take " << i << ": " << slot.error().text();
    addresses.insert((*slot)->address()->text());
  }
  EXPECT_EQ(addresses, std::set<std::string>{"172.21.86.174"});
}

}  // namespace

int main(int argc, char** argv) {
  qo::test::enter_private_host();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
