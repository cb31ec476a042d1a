// The network plumbing between the daemon and its sandboxes, built with the outside programs `ip`,
// `brctl`, `nsenter` and `iptables`: once per daemon a bridge in a namespace of its own, a veth
// pair to the daemon's namespace, NAT and forwarding rules and the DNS forwarder; per sandbox a
// veth pair into the child's namespace with the sandbox's address and default route.
//
// Names and addresses are fixed, so one networked sandbox at a time can have its link: the next
// one's set-up fails while the previous child's veth pair still exists, and the kernel removes that
// pair only some time after the child's network namespace has died.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "sandbox/dns.h"

namespace sandbox::net {

inline constexpr std::string_view BRIDGE_NS = "sb_br_ns";
inline constexpr std::string_view BRIDGE = "sb_br";
inline constexpr std::string_view HOST_VETH = "sb_parent";
inline constexpr std::string_view HOST_VETH_BRIDGE_SIDE = "sb_parent_br";
inline constexpr std::string_view SANDBOX_VETH = "sb_child";
inline constexpr std::string_view SANDBOX_VETH_BRIDGE_SIDE = "sb_child_br";
inline constexpr std::string_view HOST_IP = "172.21.86.173";
inline constexpr std::string_view HOST_ADDRESS = "172.21.86.173/30";
inline constexpr std::string_view SANDBOX_ADDRESS = "172.21.86.174/30";
inline constexpr std::string_view IP_FORWARD_PATH = "/proc/sys/net/ipv4/ip_forward";

// How long an outside program may run before it is killed and its run reported as an error.
inline constexpr std::chrono::milliseconds COMMAND_TIME_LIMIT{60'000};

// Runs `program` with `args` (argv[0] is `program`), standard input inherited, standard output
// discarded, and waits for it. A non-zero exit is an error whose message is the program's standard
// error text (invalid UTF-8 replaced, trailing newline kept), or "{program} exited with status {n}"
// when it wrote none. A program still running after `time_limit` is killed, reaped and reported
// with ETIMEDOUT. Spawn and wait failures carry their errno.
IoResult<> run_command(std::string_view program, const std::vector<std::string>& args,
                       std::chrono::milliseconds time_limit = COMMAND_TIME_LIMIT);

// Makes the pair `name`/`peer`, each in the namespace given by a name or a pid in decimal, after
// deleting a link called `name` in the caller's own namespace.
IoResult<> create_veth_pair(std::string_view ip, std::string_view name, std::string_view name_ns,
                            std::string_view peer, std::string_view peer_ns);
// Enslaves `link` (in BRIDGE_NS) to the bridge and sets it up.
IoResult<> attach_to_bridge(std::string_view brctl, std::string_view ip, std::string_view link);
// Gives `link`, in the network namespace of `pid`, its address and sets it up.
IoResult<> configure_link(std::string_view nsenter, std::string_view ip, std::string_view address,
                          std::string_view link, pid_t pid);
// Appends the rule to `chain` of `table` unless an identical rule is there.
IoResult<> ensure_iptables_rule(std::string_view iptables, std::string_view table,
                                std::string_view chain, const std::vector<std::string>& rule);

// Rebuilds the bridge namespace, the bridge and the host veth pair, adds the firewall rules once,
// and starts the DNS forwarder with `dns`; an error of the forwarder's start becomes the error.
// Logs "netns sb_br_ns doesn't exist" at debug level when there was no namespace to remove.
IoResult<> setup_host_network(const dns::ForwarderSettings& dns = {});

// Gives the child `pid` its link `sb_child` with SANDBOX_ADDRESS and a default route via HOST_IP.
IoResult<> setup_sandbox_network(std::int32_t pid);

// Whether the host forwards IPv4 packets (the file holds 1); the error quotes an unparsable text.
IoResult<bool> ip_forwarding_enabled(std::string_view path = IP_FORWARD_PATH);
// Logs a warning at debug level, target `sandbox::options`, when forwarding is off or unknown.
// Never fails.
IoResult<> check_ip_forwarding(std::string_view path = IP_FORWARD_PATH);

// Writes "nameserver 172.21.86.173\n" to `path` (created if missing, truncated).
IoResult<> write_resolv_conf(std::string_view path);
// The same for a cloned child before exec: async-signal-safe, returns 0 or the errno.
int write_resolv_conf_raw(const char* path) noexcept;

}  // namespace sandbox::net
