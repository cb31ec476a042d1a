// The sandboxes' network policy in the kernel: one nftables table of the daemon's own (family inet,
// `qo_sandboxd`) in the routing namespace, programmed in-process over netfilter netlink (libnftnl,
// libmnl), never by running `nft` or `iptables`. The host's own tables are not touched: the table
// lives where only sandbox traffic passes.
//
// Its forward chain is fixed at start-up and holds no rule per run; a run's policy is set elements
// keyed by the sandbox's address, added in one netlink batch when the run starts and removed when
// it ends:
// - `outbound`: sandboxes in Outbound mode, which reach every destination outside `refused`;
// - `ranges` / `ranges_ports`: (sandbox . destination range) and (sandbox . range . protocol .
//   port) intervals, the ranges a run's entries open;
// - `hosts` / `hosts_ports`: (sandbox . address [. protocol . port]), the single addresses a run's
//   entries name (for the run's life) and those from the answers the DNS forwarder relayed to an
//   AllowList sandbox (each with the answer's TTL as its timeout). Hash sets: the kernel changes
//   them far more cheaply than the interval sets, whose every change rebuilds their lookup data.
// Whatever a sandbox sends that matches none of them is refused at once: TCP with a reset,
// everything else with an ICMP "administratively prohibited", so that a program fails instead of
// waiting for a time-out. A sandbox address with no policy (between runs) reaches nothing. IPv6
// is never forwarded: sandboxes have no IPv6 route, and the chain refuses IPv6 should one appear.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "network/netlink.h"
#include "network/policy.h"

struct mnl_socket;

namespace qo::network {

struct MnlSocketClose {
  void operator()(mnl_socket* socket) const;
};

inline constexpr std::string_view POLICY_TABLE = "qo_sandboxd";
// The floor and the cap of the time an address from a DNS answer stays allowed.
inline constexpr std::chrono::seconds MIN_RESOLVED_TTL{30};
inline constexpr std::chrono::seconds MAX_RESOLVED_TTL{3600};

class PolicyTable;

// A run's policy while it is in the kernel; removed when this goes.
class AppliedPolicy {
 public:
  AppliedPolicy(std::shared_ptr<PolicyTable> table, netlink::Ipv4 sandbox);
  ~AppliedPolicy();
  AppliedPolicy(const AppliedPolicy&) = delete;
  AppliedPolicy& operator=(const AppliedPolicy&) = delete;

 private:
  std::shared_ptr<PolicyTable> table_;
  netlink::Ipv4 sandbox_;
};

class PolicyTable : public std::enable_shared_from_this<PolicyTable> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Replaces the table in the namespace `netns_fd` (a stale one of an earlier daemon included) with
  // an empty one, in one transaction.
  static base::IoResult<std::shared_ptr<PolicyTable>> create(int netns_fd);
  // Removes the table.
  ~PolicyTable();

  // Puts the policy of the sandbox at `sandbox` into the kernel; the result takes it out again.
  // One policy per address at a time.
  base::IoResult<std::unique_ptr<AppliedPolicy>> apply(netlink::Ipv4 sandbox,
                                                       const NetworkPolicy& policy);

  // The policy the sandbox at `sandbox` runs under, when a run holds that address.
  std::optional<NetworkPolicy> policy_of(netlink::Ipv4 sandbox) const;

  // Lets the AllowList sandbox at `sandbox` reach `address` (on TCP and UDP `port` only, when
  // given) for `ttl`, clamped to [MIN_RESOLVED_TTL, MAX_RESOLVED_TTL]. Nothing for an address no
  // run holds.
  base::IoResult<> allow_resolved(netlink::Ipv4 sandbox, netlink::Ipv4 address,
                                  std::optional<std::uint16_t> port, std::chrono::seconds ttl);

  // Elements in the table's per-run sets now (expired ones excluded), for tests.
  base::IoResult<std::size_t> run_element_count();

  PolicyTable(Key, base::UniqueFd netns, std::unique_ptr<mnl_socket, MnlSocketClose> socket);

  // One element of one set: its key, and for a range its last key; `interval_end` marks the end
  // of a range in a set of single ranges.
  struct Element {
    std::string_view set;
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 16> key_end{};
    std::uint8_t key_size = 0;
    bool has_key_end = false;
    bool interval_end = false;
    std::chrono::milliseconds timeout{0};
    bool operator<(const Element& other) const;
  };

 private:
  friend class AppliedPolicy;
  struct Run {
    NetworkPolicy policy;
    std::vector<Element> elements;
    // Elements from DNS answers, with the time each expires in the kernel.
    std::map<Element, std::chrono::steady_clock::time_point> resolved;
  };
  void remove(netlink::Ipv4 sandbox);
  base::IoResult<> forget_flows(netlink::Ipv4 sandbox);
  base::IoResult<> send(const std::vector<Element>& elements, bool add);

  base::UniqueFd netns_;
  mutable std::mutex mutex_;
  std::unique_ptr<mnl_socket, MnlSocketClose> socket_;  // guarded by mutex_
  std::uint32_t sequence_ = 1;                          // guarded by mutex_
  std::map<std::uint32_t, Run> runs_;                   // guarded by mutex_, by sandbox address
};

}  // namespace qo::network
