// The per-sandbox links of the routing namespace: a pool of slots (a sandbox address and the name
// and index of the routing namespace's end of its link), and the link of one sandbox made
// in-process with route netlink.
//
// Every sandbox gets its own point-to-point veth pair: its end `sb_child` holds
// "{address} peer 172.21.86.173/32" and a default route through 172.21.86.173; the routing
// namespace's end holds "172.21.86.173 peer {address}/32", which also routes the address there.
// Every sandbox's loopback is up (127.0.0.1 and ::1, which the kernel gives it), with or without
// such a link. A slot is handed out again only after the kernel has removed the link it last had,
// which it does on its own shortly after the sandbox's network namespace has ended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "network/netlink.h"

namespace qo::network {

inline constexpr std::string_view GATEWAY = "172.21.86.173";
inline constexpr std::string_view SANDBOX_LINK = "sb_child";
// The prefix of the routing namespace's end of a sandbox link; the slot number follows.
inline constexpr std::string_view ROUTER_LINK_PREFIX = "sb_child_br";
// Every sandbox address but those of the gateway and of the link to the host: 172.21.86.174 to
// .254 first (a sandbox alone gets .174), then .3 to .172.
inline constexpr std::size_t MAX_SLOTS = 251;
// Fixed interface indexes, so that no look-up is needed after a link is made: the sandbox's end in
// its fresh namespace, and the routing namespace's ends from this number on (plus the slot).
inline constexpr int SANDBOX_LINK_INDEX = 100;
inline constexpr int ROUTER_LINK_INDEX_BASE = 1000;
// Loopback is the first link of every network namespace.
inline constexpr int LOOPBACK_INDEX = 1;

// Brings up loopback in the network namespace of the process `pid`, for a sandbox without a link.
base::IoResult<> bring_up_loopback(pid_t pid);

// The address of slot `slot` (below MAX_SLOTS).
netlink::Ipv4 slot_address(std::size_t slot);

class SandboxLinks;

// A slot held by one run; given back when destroyed.
class Slot {
 public:
  Slot(std::shared_ptr<SandboxLinks> links, std::size_t number);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  std::size_t number() const { return number_; }
  netlink::Ipv4 address() const { return slot_address(number_); }
  std::string router_link() const;
  int router_index() const { return ROUTER_LINK_INDEX_BASE + static_cast<int>(number_); }

 private:
  std::shared_ptr<SandboxLinks> links_;
  std::size_t number_;
};

class SandboxLinks : public std::enable_shared_from_this<SandboxLinks> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Links are made into the routing namespace `router_ns`, with at most `slots` (up to MAX_SLOTS)
  // sandboxes linked at once.
  static base::IoResult<std::shared_ptr<SandboxLinks>> open(base::UniqueFd router_ns,
                                                            std::size_t slots = MAX_SLOTS);

  // The lowest free slot whose previous link is gone. Never waits: with none free the error names
  // the limit.
  base::IoResult<std::unique_ptr<Slot>> acquire();

  // Makes the link of `slot` into the network namespace of the process `pid` and configures both
  // ends, bringing up loopback there too; the sandbox's end is configured through a socket opened
  // in that namespace, with the calling thread there for a moment.
  base::IoResult<> connect(const Slot& slot, pid_t pid);
  // The same into the network namespace `netns_fd`.
  base::IoResult<> connect_namespace(const Slot& slot, int netns_fd);

  std::size_t slots() const { return states_.size(); }
  // Slots held by runs now.
  std::size_t in_use() const;
  // Slots given back whose link the kernel may not have removed yet.
  std::size_t released() const;

  SandboxLinks(Key, base::UniqueFd router_ns, netlink::Socket router, std::size_t slots);

 private:
  enum class State { Free, InUse, Released };
  friend class Slot;
  void release(std::size_t number);

  base::UniqueFd router_ns_;
  mutable std::mutex mutex_;
  netlink::Socket router_;     // guarded by mutex_
  std::vector<State> states_;  // guarded by mutex_
};

}  // namespace qo::network
