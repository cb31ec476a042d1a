#include "network/slot_pool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "mounts/mount.h"
#include "network/netns.h"

namespace qo::network {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "sandbox::net";
// How long the last takes count as demand.
constexpr auto DEMAND_WINDOW = std::chrono::seconds(1);
// After a failed make, the pool's thread tries again this much later (or when a slot comes back).
constexpr auto RETRY_AFTER = std::chrono::seconds(1);
// A take that finds every address held by a slot being made or cleaned waits this long at most.
constexpr auto ADDRESS_WAIT = std::chrono::seconds(5);

// What a sandbox's root could do with the capabilities it lacks in a namespace of the daemon's.
constexpr std::pair<const char*, std::string_view> SLOT_SYSCTLS[] = {
    {"/proc/sys/net/ipv4/ip_unprivileged_port_start", "0"},
    {"/proc/sys/net/ipv4/ping_group_range", "0 2147483647"},
};

std::size_t index_of(SlotKind kind) {
  return kind == SlotKind::Linked ? 0 : 1;
}

// Run with the calling thread in the slot's namespace: /proc/sys/net and new sockets and file
// systems answer for the namespace of the thread that opens them.
base::IoResult<> configure_inside(SlotParts& parts, bool sysfs) {
  for (const auto& [path, value] : SLOT_SYSCTLS) {
    base::UniqueFd file(::open(path, O_WRONLY | O_CLOEXEC));
    if (!file) return std::unexpected(base::IoError::failed(fmt::format("open {}", path), errno));
    if (::write(file.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size()))
      return std::unexpected(
          base::IoError::failed(fmt::format("write {} to {}", value, path), errno));
  }
  auto socket = netlink::Socket::open();
  if (!socket) return std::unexpected(socket.error());
  if (auto up = socket->apply(netlink::set_link_up(LOOPBACK_INDEX)); !up) return up;
  if (sysfs) {
    auto mount = mounts::detached_filesystem(
        "sysfs", {}, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
    // Without it the sandbox's /sys is an empty directory: the run goes on, as it would on a
    // kernel that refused the mount to the sandbox itself.
    if (mount) {
      parts.sysfs = std::move(*mount);
    } else {
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true))
        base::log::warn(LOG_TARGET, "Sandboxes get an empty /sys: {}",
                        mount.error().within("mount sysfs: ").text());
    }
  }
  return {};
}

}  // namespace

WarmSlot::WarmSlot(std::shared_ptr<SlotPool> pool, SlotParts parts)
    : pool_(std::move(pool)), parts_(std::move(parts)) {}

WarmSlot::~WarmSlot() {
  pool_->give_back(std::move(parts_));
}

std::optional<netlink::Ipv4> WarmSlot::address() const {
  if (!parts_.link) return std::nullopt;
  return parts_.link->address();
}

std::shared_ptr<SlotPool> SlotPool::start(std::shared_ptr<SandboxLinks> links,
                                          SlotPoolSettings settings) {
  auto pool = std::make_shared<SlotPool>(Key(), std::move(links), settings);
  pool->thread_ = std::thread([raw = pool.get()] { raw->run(); });
  return pool;
}

SlotPool::SlotPool(Key, std::shared_ptr<SandboxLinks> links, SlotPoolSettings settings)
    : links_(std::move(links)), settings_(settings) {
  settings_.least_ready = std::min(settings_.least_ready, settings_.most_ready);
}

SlotPool::~SlotPool() {
  stop();
}

void SlotPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<SlotParts> left;
  {
    std::lock_guard lock(mutex_);
    for (Kind& kind : kinds_) {
      for (SlotParts& parts : kind.ready) left.push_back(std::move(parts));
      kind.ready.clear();
    }
    for (SlotParts& parts : retired_) left.push_back(std::move(parts));
    cleaning_ -= retired_.size();
    retired_.clear();
  }
  for (SlotParts& parts : left) tear_down(std::move(parts));
}

base::IoResult<SlotParts> SlotPool::build(SlotKind kind) {
  SlotParts parts;
  parts.kind = kind;
  if (kind == SlotKind::Linked) {
    if (!links_)
      return std::unexpected(base::IoError::with_text(ENOTSUP, "no sandbox links to make"));
    auto link = links_->acquire();
    if (!link) return std::unexpected(link.error());
    parts.link = std::move(*link);
  }
  auto netns = netns::create();
  if (!netns) return std::unexpected(netns.error());
  parts.netns = std::move(*netns);
  auto configured = netns::within(parts.netns.get(),
                                  [&] { return configure_inside(parts, settings_.sysfs_mounts); });
  if (configured && parts.link)
    configured = links_->connect_namespace(*parts.link, parts.netns.get());
  if (!configured) {
    const base::IoError error = configured.error();
    tear_down(std::move(parts));
    return std::unexpected(error);
  }
  return parts;
}

void SlotPool::tear_down(SlotParts parts) {
  // Dropping the last descriptor ends the namespace: whatever a run left in it goes with it, and
  // the kernel removes its link (both ends, and the routing namespace's neighbour entries for it)
  // in its own clean-up, which batches many namespaces under one hold of its locks. Removing the
  // link here instead would hold them for a grace period per slot. The address is handed out
  // again only once the link is gone (SandboxLinks::acquire).
  parts.policy.reset();
  parts.sysfs.reset();
  parts.netns.reset();
  parts.link.reset();
}

void SlotPool::give_back(SlotParts parts) {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    if (!stopping_) {
      retired_.push_back(std::move(parts));
      ++cleaning_;
      changed_.notify_all();
      return;
    }
  }
  tear_down(std::move(parts));  // the pool has stopped
}

std::size_t SlotPool::target(Kind& kind, Clock::time_point now) {
  while (!kind.taken.empty() && now - kind.taken.front() > DEMAND_WINDOW) kind.taken.pop_front();
  return std::clamp(kind.taken.size(), settings_.least_ready, settings_.most_ready);
}

base::IoResult<std::unique_ptr<WarmSlot>> SlotPool::take(SlotKind kind_asked) {
  Kind& kind = kinds_[index_of(kind_asked)];
  const auto give = [&](SlotParts parts) {
    ++in_use_;
    return std::make_unique<WarmSlot>(shared_from_this(), std::move(parts));
  };
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    kind.taken.push_back(now);
    // Only the last second's count matters; more than the pool's bound says nothing more.
    while (kind.taken.size() > settings_.most_ready) kind.taken.pop_front();
    if (!kind.ready.empty()) {
      SlotParts parts = std::move(kind.ready.front());
      kind.ready.pop_front();
      auto slot = give(std::move(parts));
      changed_.notify_all();  // to refill
      return slot;
    }
  }
  changed_.notify_all();
  const auto deadline = Clock::now() + ADDRESS_WAIT;
  while (true) {
    {
      // A slot of this kind being made now is ready sooner than a second one made beside it,
      // which would only contend for the same kernel locks.
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, deadline,
                          [&] { return !kind.ready.empty() || kind.building == 0 || stopping_; });
      if (!kind.ready.empty()) {
        SlotParts parts = std::move(kind.ready.front());
        kind.ready.pop_front();
        changed_.notify_all();
        return give(std::move(parts));
      }
    }
    auto built = build(kind_asked);
    if (built) {
      std::lock_guard lock(mutex_);
      return give(std::move(*built));
    }
    if (kind_asked != SlotKind::Linked || built.error().os_errno != EAGAIN)
      return std::unexpected(built.error());
    // Every address is held: by live runs (then the error stands), or by slots given back whose
    // links the kernel is about to remove, or by slots being made or cleaned.
    std::unique_lock lock(mutex_);
    if (!retired_.empty()) {
      tear_down_oldest_retired(lock);
      continue;
    }
    if ((cleaning_ == 0 && kind.building == 0 && links_->released() == 0) ||
        Clock::now() >= deadline)
      return std::unexpected(built.error());
    changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
  }
}

void SlotPool::tear_down_oldest_retired(std::unique_lock<std::mutex>& lock) {
  SlotParts parts = std::move(retired_.front());
  retired_.pop_front();
  lock.unlock();
  tear_down(std::move(parts));
  lock.lock();
  --cleaning_;
  changed_.notify_all();
}

SlotPool::Counts SlotPool::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts;
  for (const Kind& kind : kinds_) counts.ready += kind.ready.size() + kind.building;
  counts.in_use = in_use_;
  counts.cleaning = cleaning_;
  return counts;
}

void SlotPool::run() {
  base::log::set_thread_name("slot-pool");
  Clock::time_point retry_at[2] = {};
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    std::optional<SlotKind> to_build;
    std::optional<SlotKind> to_trim;
    bool starved = false;
    for (SlotKind candidate : {SlotKind::Linked, SlotKind::LoopbackOnly}) {
      const std::size_t index = index_of(candidate);
      if (candidate == SlotKind::Linked && !links_) continue;
      Kind& kind = kinds_[index];
      const std::size_t wanted = target(kind, now);
      const std::size_t have = kind.ready.size() + kind.building;
      if (have < wanted && now >= retry_at[index]) {
        // An empty pool comes before cleaning; a short one after it.
        if (!to_build || (have == 0 && !starved)) {
          to_build = candidate;
          starved = have == 0;
        }
      } else if (have > wanted) {
        to_trim = candidate;
      }
    }
    if (to_build && (starved || retired_.empty())) {
      Kind& kind = kinds_[index_of(*to_build)];
      ++kind.building;
      lock.unlock();
      auto built = build(*to_build);
      lock.lock();
      --kind.building;
      if (built) {
        kind.ready.push_back(std::move(*built));
      } else {
        retry_at[index_of(*to_build)] = Clock::now() + RETRY_AFTER;
        // Every address held by live runs is no fault; anything else is worth a line.
        if (built.error().os_errno != EAGAIN)
          base::log::warn(LOG_TARGET, "Could not make a warm network slot: {}",
                          built.error().text());
      }
      changed_.notify_all();
      continue;
    }
    if (!retired_.empty()) {
      tear_down_oldest_retired(lock);
      // An address is free again.
      retry_at[0] = {};
      continue;
    }
    if (to_trim) {
      Kind& kind = kinds_[index_of(*to_trim)];
      SlotParts parts = std::move(kind.ready.back());
      kind.ready.pop_back();
      lock.unlock();
      tear_down(std::move(parts));
      lock.lock();
      continue;
    }
    // Woken by a take, a give-back or stop; the timeout lets the demand's window pass, so that
    // the pool shrinks after a burst.
    changed_.wait_for(lock, DEMAND_WINDOW);
  }
}

}  // namespace qo::network
