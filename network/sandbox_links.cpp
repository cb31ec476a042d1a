/*
 * Hands out numbered slots for sandbox links and configures both ends of each link over route
 * netlink. The slot number alone fixes the address, the router-side interface index and the link
 * name, so the pool stores no more than one state per slot. A state goes from Free to InUse in
 * acquire and to Released when the Slot is destroyed; acquire may then take it again once the old
 * link is gone. One mutex guards the states and the shared router socket, while sockets in sandbox
 * namespaces are opened for each call.
 */
#include "network/sandbox_links.h"

#include <fmt/format.h>

#include <algorithm>

#include "network/netns.h"

namespace qo::network {
namespace {

constexpr std::uint32_t FIRST_ADDRESS = (172u << 24) | (21u << 16) | (86u << 8);
// Slots 0 to 80, which map to .174 to .254: 81 addresses.
constexpr std::size_t UPPER_SLOTS = 254 - 174 + 1;

}  // namespace

base::IoResult<> bring_up_loopback(pid_t pid) {
  auto sandbox_ns = netns::open(fmt::format("/proc/{}/ns/net", pid));
  if (!sandbox_ns) return std::unexpected(sandbox_ns.error());
  auto sandbox = netlink::Socket::open_in(sandbox_ns->get());
  if (!sandbox) return std::unexpected(sandbox.error());
  return sandbox->apply(netlink::set_link_up(LOOPBACK_INDEX));
}

// Slot 0 gives .174 and slot 80 gives .254; slot 81 wraps to .3 and slot 250 ends at .172, just
// below the gateway's .173.
netlink::Ipv4 slot_address(std::size_t slot) {
  const std::uint32_t last = slot < UPPER_SLOTS
                                 ? static_cast<std::uint32_t>(174 + slot)
                                 : static_cast<std::uint32_t>(3 + slot - UPPER_SLOTS);
  return netlink::Ipv4::from_host_order(FIRST_ADDRESS | last);
}

Slot::Slot(std::shared_ptr<SandboxLinks> links, std::size_t number)
    : links_(std::move(links)), number_(number) {}

// The shared pointer keeps the pool alive until its last slot is gone, so this call has a valid
// target.
Slot::~Slot() {
  links_->release(number_);
}

std::string Slot::router_link() const {
  return fmt::format("{}{}", ROUTER_LINK_PREFIX, number_);
}

SandboxLinks::SandboxLinks(Key, base::UniqueFd router_ns, netlink::Socket router, std::size_t slots)
    : router_ns_(std::move(router_ns)), router_(std::move(router)), states_(slots, State::Free) {}

base::IoResult<std::shared_ptr<SandboxLinks>> SandboxLinks::open(base::UniqueFd router_ns,
                                                                 std::size_t slots) {
  // The socket is opened before router_ns is moved into the new object.
  auto router = netlink::Socket::open_in(router_ns.get());
  if (!router) return std::unexpected(router.error());
  return std::make_shared<SandboxLinks>(Key(), std::move(router_ns), std::move(*router),
                                        std::min(slots, MAX_SLOTS));
}

base::IoResult<std::unique_ptr<Slot>> SandboxLinks::acquire() {
  std::lock_guard lock(mutex_);
  for (std::size_t number = 0; number < states_.size(); ++number) {
    State& state = states_[number];
    if (state == State::InUse) continue;
    if (state == State::Released) {
      // The old link may still hold this index, and a new one could not be made with it. A failed
      // query ends the whole acquire instead of trying the next slot.
      auto exists = router_.link_exists(ROUTER_LINK_INDEX_BASE + static_cast<int>(number));
      if (!exists) return std::unexpected(exists.error());
      if (*exists) continue;
    }
    state = State::InUse;
    return std::make_unique<Slot>(shared_from_this(), number);
  }
  return std::unexpected(base::IoError::with_text(
      EAGAIN, fmt::format("sandbox network limit reached: all {} sandbox addresses are in use "
                          "or their links not yet removed by the kernel",
                          states_.size())));
}

base::IoResult<> SandboxLinks::connect(const Slot& slot, pid_t pid) {
  auto sandbox_ns = netns::open(fmt::format("/proc/{}/ns/net", pid));
  if (!sandbox_ns) return std::unexpected(sandbox_ns.error());
  return connect_namespace(slot, sandbox_ns->get());
}

base::IoResult<> SandboxLinks::connect_namespace(const Slot& slot, int netns_fd) {
  const auto gateway = netlink::Ipv4::literal(GATEWAY);
  {
    std::vector<netlink::Request> router_side = {
        netlink::create_veth({slot.router_link(), router_ns_.get(), slot.router_index()},
                             {std::string(SANDBOX_LINK), netns_fd, SANDBOX_LINK_INDEX}),
        netlink::set_link_up(slot.router_index()),
        netlink::add_address(slot.router_index(), gateway, slot.address()),
    };
    // Covers the shared router socket only; the sandbox side below uses its own socket and needs
    // no lock.
    std::lock_guard lock(mutex_);
    if (auto done = router_.apply(router_side); !done) return done;
  }
  auto sandbox = netlink::Socket::open_in(netns_fd);
  if (!sandbox) return std::unexpected(sandbox.error());
  // Applied in this order: the default route needs the link up and the gateway reachable as its
  // peer.
  std::vector<netlink::Request> sandbox_side = {
      netlink::set_link_up(LOOPBACK_INDEX),
      netlink::set_link_up(SANDBOX_LINK_INDEX),
      netlink::add_address(SANDBOX_LINK_INDEX, slot.address(), gateway),
      netlink::add_route(netlink::Ipv4{}, 0, gateway, SANDBOX_LINK_INDEX),
  };
  return sandbox->apply(sandbox_side);
}

std::size_t SandboxLinks::in_use() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), State::InUse));
}

std::size_t SandboxLinks::released() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), State::Released));
}

void SandboxLinks::release(std::size_t number) {
  std::lock_guard lock(mutex_);
  // Not Free, because the link may outlive the slot; acquire checks for it first.
  states_[number] = State::Released;
}

}  // namespace qo::network
