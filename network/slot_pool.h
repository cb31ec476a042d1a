// Warm network slots: network namespaces made ahead of demand by a background thread, so that a
// run starts in a namespace that is already configured instead of making one (and its link) on its
// own path, where the kernel's network-wide locks (the route netlink lock, the namespace list, RCU
// grace periods) serialize every start.
//
// A slot is one network namespace with loopback up (127.0.0.1 and ::1) and the per-namespace
// settings a sandbox needs (below), and for a linked slot also its address from SandboxLinks and
// the veth pair into the routing namespace, both ends configured. A slot is handed to one run only
// and never reused: when the run is over its namespace is dropped (its sockets, its own connection
// tracking and neighbour tables go with it) and the kernel removes its link (both ends, with the
// routing namespace's neighbour entries for it) in its batched clean-up; the address is handed out
// again only once that link is gone. So nothing of one run's traffic state reaches another, and
// no two live runs ever share a slot.
//
// The namespace is the daemon's, owned by the initial user namespace, so the sandbox's root lacks
// CAP_NET_ADMIN, CAP_NET_RAW and CAP_NET_BIND_SERVICE over it. Each slot therefore lets every user
// bind any port (net.ipv4.ip_unprivileged_port_start = 0) and send ICMP echo through datagram
// sockets (net.ipv4.ping_group_range = 0 2147483647), which is what programs used those
// capabilities for.
//
// The pool holds at most `most_ready` ready slots of each kind, fewer when demand is low (the
// number of slots taken in the last second, at least `least_ready`). A take that finds none ready
// waits for one being made, else makes one on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "network/netlink.h"
#include "network/policy_table.h"
#include "network/sandbox_links.h"

namespace qo::network {

enum class SlotKind {
  Linked,        // a link into the routing namespace and an address
  LoopbackOnly,  // loopback only (network mode None)
};

struct SlotPoolSettings {
  std::size_t most_ready = 4;
  std::size_t least_ready = 1;
  // Each slot also gets a read-only sysfs of its namespace, made while the pool's thread is in it
  // (the kernel allows that mount only to a holder of CAP_SYS_ADMIN over the namespace's owner,
  // which a sandbox's root is not), for a sandbox to attach in its mount namespace.
  bool sysfs_mounts = true;
};

class SlotPool;

// The parts of one slot.
struct SlotParts {
  SlotKind kind = SlotKind::LoopbackOnly;
  base::UniqueFd netns;
  std::unique_ptr<Slot> link;  // Linked only
  base::UniqueFd sysfs;        // with SlotPoolSettings::sysfs_mounts
  // The run's policy at the slot's address: removed first when the slot is torn down.
  std::unique_ptr<AppliedPolicy> policy;
};

// A slot held by one run; goes back to the pool to be torn down when destroyed.
class WarmSlot {
 public:
  WarmSlot(std::shared_ptr<SlotPool> pool, SlotParts parts);
  ~WarmSlot();
  WarmSlot(const WarmSlot&) = delete;
  WarmSlot& operator=(const WarmSlot&) = delete;

  SlotKind kind() const { return parts_.kind; }
  // The network namespace.
  int netns() const { return parts_.netns.get(); }
  // The sandbox's address (linked slots only).
  std::optional<netlink::Ipv4> address() const;
  // The detached read-only sysfs mount of the namespace, once; empty without one.
  base::UniqueFd take_sysfs_mount() { return std::move(parts_.sysfs); }
  // The run's policy goes with the slot: removed (its set elements and the connection tracking
  // entries of the address) off the run's path, before the slot's address can serve another.
  void hold_policy(std::unique_ptr<AppliedPolicy> policy) { parts_.policy = std::move(policy); }

 private:
  std::shared_ptr<SlotPool> pool_;
  SlotParts parts_;
};

class SlotPool : public std::enable_shared_from_this<SlotPool> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Starts the pool's thread, which fills the pool at once. `links` is null for a pool of
  // loopback-only slots alone.
  static std::shared_ptr<SlotPool> start(std::shared_ptr<SandboxLinks> links,
                                         SlotPoolSettings settings = {});
  SlotPool(Key, std::shared_ptr<SandboxLinks> links, SlotPoolSettings settings);
  ~SlotPool();
  // Stops the thread and tears down every slot not held by a run; a slot given back later is torn
  // down by the thread that gives it back. Waits for nothing else.
  void stop();

  // A ready slot of `kind`, or one made now. Fails when a linked slot is asked for and every
  // address is held by a live run (or the kernel refuses).
  base::IoResult<std::unique_ptr<WarmSlot>> take(SlotKind kind);

  struct Counts {
    std::size_t ready = 0;
    std::size_t in_use = 0;
    std::size_t cleaning = 0;
  };
  Counts counts() const;

 private:
  friend class WarmSlot;
  struct Kind {
    std::deque<SlotParts> ready;
    std::deque<std::chrono::steady_clock::time_point> taken;  // the last second's takes
    std::size_t building = 0;
  };
  void give_back(SlotParts parts);
  base::IoResult<SlotParts> build(SlotKind kind);
  void tear_down(SlotParts parts);
  // Tears down the oldest retired slot with `lock` (on mutex_, held, not empty retired_) released
  // meanwhile; its address may serve again.
  void tear_down_oldest_retired(std::unique_lock<std::mutex>& lock);
  std::size_t target(Kind& kind, std::chrono::steady_clock::time_point now);
  void run();

  std::shared_ptr<SandboxLinks> links_;
  SlotPoolSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Kind kinds_[2];                  // guarded by mutex_, by SlotKind
  std::deque<SlotParts> retired_;  // guarded by mutex_
  std::size_t in_use_ = 0;         // guarded by mutex_
  std::size_t cleaning_ = 0;       // guarded by mutex_: retired and being torn down
  bool stopping_ = false;          // guarded by mutex_
  std::thread thread_;
};

// Owns the pool's running: stops it when it goes. Runs may still hold slots then; each is torn
// down when it comes back.
class SlotPoolOwner {
 public:
  SlotPoolOwner() = default;
  explicit SlotPoolOwner(std::shared_ptr<SlotPool> pool) : pool_(std::move(pool)) {}
  SlotPoolOwner(SlotPoolOwner&&) noexcept = default;
  SlotPoolOwner& operator=(SlotPoolOwner&& other) noexcept {
    if (pool_) pool_->stop();
    pool_ = std::move(other.pool_);
    return *this;
  }
  ~SlotPoolOwner() {
    if (pool_) pool_->stop();
  }
  SlotPool* get() const { return pool_.get(); }

 private:
  std::shared_ptr<SlotPool> pool_;
};

}  // namespace qo::network
