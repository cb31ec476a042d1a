// The network plumbing between the daemon and its sandboxes. Once per daemon: a routing namespace
// `sb_br_ns` joined to the daemon's namespace by the veth pair `sb_parent`/`sb_parent_br`, NAT and
// firewall rules in the host's tables, and the DNS forwarder listening in the routing namespace on
// 172.21.86.173. Per sandbox: a point-to-point link of its own from the routing namespace (see
// sandbox_links.h). Namespaces, links, addresses, routes and rules are made in-process with route
// netlink; only the host's firewall rules are made with `iptables`.
//
// Sandboxes reach each other neither directly nor through the router (a policy rule there drops
// traffic between two sandbox addresses, and strict reverse-path filtering drops a packet whose
// source is not the address of the link it came in on), and reach the host's own addresses only
// with replies to connections the host opened.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "network/sandbox_links.h"

namespace qo::network {

// The routing namespace, named for the bridge it once held.
inline constexpr std::string_view BRIDGE_NS = "sb_br_ns";
inline constexpr std::string_view HOST_VETH = "sb_parent";
inline constexpr std::string_view HOST_VETH_BRIDGE_SIDE = "sb_parent_br";
inline constexpr std::string_view SANDBOX_VETH = SANDBOX_LINK;
// Gateway and name server of every sandbox; held by the routing namespace.
inline constexpr std::string_view HOST_IP = GATEWAY;
// The link between the daemon's namespace and the routing namespace: "{host} peer {router}".
inline constexpr std::string_view HOST_LINK_IP = "172.21.86.1";
inline constexpr std::string_view ROUTER_LINK_IP = "172.21.86.2";
inline constexpr int ROUTER_UPLINK_INDEX = 999;
// Every sandbox address lies in it.
inline constexpr std::string_view SANDBOX_RANGE = "172.21.86.0/24";
inline constexpr std::string_view IP_FORWARD_PATH = "/proc/sys/net/ipv4/ip_forward";

// Appends the rule to `chain` of `table` unless an identical rule is there.
base::IoResult<> ensure_iptables_rule(std::string_view iptables, std::string_view table,
                                      std::string_view chain, const std::vector<std::string>& rule);
// Inserts the rule at the head of `chain` of `table` unless an identical rule is there, so that it
// comes before the host's own rules.
base::IoResult<> ensure_iptables_rule_first(std::string_view iptables, std::string_view table,
                                            std::string_view chain,
                                            const std::vector<std::string>& rule);

// Rebuilds the routing namespace and its link to the daemon's namespace and adds the firewall rules
// once. Logs "netns sb_br_ns doesn't exist" at debug level when there was no namespace to remove.
// Sandbox links are then made through the result, with at most `slots` sandboxes linked at once.
base::IoResult<std::shared_ptr<SandboxLinks>> setup_host_network(std::size_t slots = MAX_SLOTS);

// Whether the host forwards IPv4 packets (the file holds 1); the error quotes an unparsable text.
base::IoResult<bool> ip_forwarding_enabled(std::string_view path = IP_FORWARD_PATH);
// At start-up, where IPv4 forwarding is off: sets the FORWARD policy of the host's filter table to
// DROP with `iptables` (so that only the sandbox traffic the daemon's rules accept is forwarded, as
// container engines do), then turns forwarding on; each logged at info on `sandbox::net`. When
// something cannot be done, one warn line says why outside networking won't work, and forwarding
// stays off if the policy could not be set. Never fails.
void enable_ip_forwarding(std::string_view iptables, std::string_view path = IP_FORWARD_PATH);
// Logs a warning at debug level, target `sandbox::options`, when forwarding is off or unknown.
// Never fails.
base::IoResult<> check_ip_forwarding(std::string_view path = IP_FORWARD_PATH);

// Writes "nameserver 172.21.86.173\n" to `path` (created if missing, truncated).
base::IoResult<> write_resolv_conf(std::string_view path);
// The same for a cloned child before exec: async-signal-safe, returns 0 or the errno.
int write_resolv_conf_raw(const char* path) noexcept;
// The same for `name` in the directory `directory_fd`.
int write_resolv_conf_at(int directory_fd, const char* name) noexcept;

}  // namespace qo::network
