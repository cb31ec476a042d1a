/*
 * Builds the network that all sandboxes share: a routing namespace joined to the daemon's own by a
 * veth pair, with the host's firewall set around that link. setup_host_network drives the work in
 * a fixed order: host forwarding, a fresh namespace, the link, the routing inside the namespace,
 * then the iptables rules; the namespace descriptor ends up in the SandboxLinks it returns. The
 * state lives in the kernel, so a run first clears or looks for what an earlier one left. The
 * resolv.conf writers stand apart and share one raw function that a cloned child can call.
 */
#include "network/host_network.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <utility>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "launcher/process.h"
#include "network/netlink.h"
#include "network/netns.h"

extern char** environ;

namespace qo::network {
namespace {

using base::text::is_valid_utf8;

constexpr std::string_view LOG_TARGET = "sandbox::net";
constexpr std::string_view OPTIONS_TARGET = "sandbox::options";

std::string text(std::string_view view) {
  return std::string(view);
}

}  // namespace

base::IoResult<> ensure_iptables_rule(std::string_view iptables, std::string_view table,
                                      std::string_view chain,
                                      const std::vector<std::string>& rule) {
  const auto with = [&](std::string_view action) {
    std::vector<std::string> args = {"-t", text(table), text(action), text(chain)};
    args.insert(args.end(), rule.begin(), rule.end());
    return args;
  };
  // Any failure of the check counts as a missing rule. The caller sees only the error of the
  // append.
  if (launcher::run_command(iptables, with("-C"))) return {};
  return launcher::run_command(iptables, with("-A"));
}

base::IoResult<> ensure_iptables_rule_first(std::string_view iptables, std::string_view table,
                                            std::string_view chain,
                                            const std::vector<std::string>& rule) {
  std::vector<std::string> check = {"-t", text(table), "-C", text(chain)};
  check.insert(check.end(), rule.begin(), rule.end());
  if (launcher::run_command(iptables, check)) return {};
  // The position 1 has to stand between the chain and the rule, so the check's arguments cannot be
  // reused with another action.
  std::vector<std::string> insert = {"-t", text(table), "-I", text(chain), "1"};
  insert.insert(insert.end(), rule.begin(), rule.end());
  return launcher::run_command(iptables, insert);
}

namespace {

using netlink::Ipv4;

// The routing namespace: its address on loopback (so that the forwarder can listen before any
// sandbox is linked), its link to the daemon's namespace, forwarding, strict reverse-path
// filtering on every link, and the rules that keep sandboxes apart.
base::IoResult<> set_up_router(int router_ns) {
  const auto gateway = Ipv4::literal(HOST_IP);
  const auto host = Ipv4::literal(HOST_LINK_IP);
  const auto router = Ipv4::literal(ROUTER_LINK_IP);
  const auto range = Ipv4::literal("172.21.86.0");
  netlink::Rule own_traffic;
  own_traffic.priority = 100;
  own_traffic.input_link = "lo";
  netlink::Rule between_sandboxes;
  between_sandboxes.priority = 101;
  between_sandboxes.source = between_sandboxes.destination = range;
  between_sandboxes.source_length = between_sandboxes.destination_length = 24;
  between_sandboxes.blackhole = true;
  // The order matters: the kernel accepts a route only when its gateway can be reached over a link
  // that is up, so the uplink and its peer address come before the default route.
  std::vector<netlink::Request> requests = {
      netlink::set_link_up(LOOPBACK_INDEX),
      netlink::add_address(LOOPBACK_INDEX, gateway, gateway),
      netlink::set_link_up(ROUTER_UPLINK_INDEX),
      netlink::add_address(ROUTER_UPLINK_INDEX, router, host),
      netlink::add_route(Ipv4{}, 0, host, ROUTER_UPLINK_INDEX),
      // What the router sends itself (DNS answers from 172.21.86.173) is routed normally; traffic
      // forwarded from one sandbox address to another is dropped.
      netlink::add_rule(own_traffic),
      netlink::add_rule(between_sandboxes),
  };
  // A netlink socket stays with the namespace it was opened in, so these requests act on the
  // router while the thread runs in the daemon's namespace.
  auto socket = netlink::Socket::open_in(router_ns);
  if (!socket) return std::unexpected(socket.error());
  if (auto done = socket->apply(requests); !done) return done;
  // The kernel uses the higher of the "all" value and a link's own, so "all" covers the links
  // already there; "default" is what links made later start with.
  for (const auto& [path, value] : {std::pair{"/proc/sys/net/ipv4/ip_forward", "1"},
                                    std::pair{"/proc/sys/net/ipv4/conf/all/rp_filter", "1"},
                                    std::pair{"/proc/sys/net/ipv4/conf/default/rp_filter", "1"}}) {
    if (auto written = netns::write_sysctl(router_ns, path, value); !written) return written;
  }
  return {};
}

// The pair between the daemon's namespace and the routing namespace, and the route of the sandbox
// range through it.
base::IoResult<> link_host_to_router(int router_ns) {
  auto host = netlink::Socket::open();
  if (!host) return std::unexpected(host.error());
  // A leftover end (its peer elsewhere, or going with the namespace just removed).
  if (auto deleted = host->apply(netlink::delete_link(HOST_VETH));
      !deleted && deleted.error().os_errno != ENODEV) {
    // ENODEV just means there was nothing to delete. Any other refusal ends here, because a link
    // still holding the name would make the exclusive creation below fail.
    return deleted;
  }
  // Each end names its namespace by descriptor, so this one has to stay open until the kernel has
  // answered the creation.
  auto own = netns::current();
  if (!own) return std::unexpected(own.error());
  // The kernel takes the index asked for the peer only when the first end has one too.
  if (auto made = host->apply(
          netlink::create_veth({text(HOST_VETH_BRIDGE_SIDE), router_ns, ROUTER_UPLINK_INDEX},
                               {text(HOST_VETH), own->get(), 0}));
      !made) {
    return made;
  }
  const std::string host_veth = text(HOST_VETH);
  // The daemon's end was created with index 0, which lets the kernel choose, so the number has to
  // be looked up by name. The lookup works in the calling thread's namespace, where that end was
  // put.
  const int index = static_cast<int>(::if_nametoindex(host_veth.c_str()));
  if (index == 0) return std::unexpected(base::IoError::failed("look up link sb_parent", errno));
  std::vector<netlink::Request> requests = {
      netlink::set_link_up(index),
      netlink::add_address(index, Ipv4::literal(HOST_LINK_IP), Ipv4::literal(ROUTER_LINK_IP)),
      netlink::add_route(Ipv4::literal("172.21.86.0"), 24, Ipv4::literal(ROUTER_LINK_IP), index),
  };
  return host->apply(requests);
}

}  // namespace

// Stops at the first error without undoing earlier steps. A later call can start over, since it
// removes the namespace and the old link and skips firewall rules it finds in place.
base::IoResult<std::shared_ptr<SandboxLinks>> setup_host_network(std::size_t slots) {
  auto iptables = launcher::find_command("iptables");
  if (!iptables) return std::unexpected(iptables.error());

  // Returns nothing to check: when forwarding cannot be turned on, the set-up goes on and the log
  // tells what will not work.
  enable_ip_forwarding(*iptables);

  auto removed = netns::remove_named(BRIDGE_NS);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) base::log::debug(LOG_TARGET, "netns {} doesn't exist", BRIDGE_NS);
  auto router_ns = netns::create_named(BRIDGE_NS);
  if (!router_ns) return std::unexpected(router_ns.error());
  if (auto linked = link_host_to_router(router_ns->get()); !linked) {
    return std::unexpected(linked.error());
  }
  if (auto routed = set_up_router(router_ns->get()); !routed) {
    return std::unexpected(routed.error());
  }

  const std::string host_veth = text(HOST_VETH);
  const std::string range = text(SANDBOX_RANGE);
  // Traffic leaving the range takes the host's address. Forwarding out of the link is accepted as
  // it is, but forwarding into it only for connections already tracked, so these rules let no
  // outside host open a connection to a sandbox.
  const struct {
    std::string_view table, chain;
    std::vector<std::string> rule;
  } rules[] = {
      {"nat", "POSTROUTING", {"-j", "MASQUERADE", "-s", range}},
      {"filter", "FORWARD", {"-i", host_veth, "-j", "ACCEPT"}},
      {"filter",
       "FORWARD",
       {"-o", host_veth, "-j", "ACCEPT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED"}},
  };
  for (const auto& [table, chain, rule] : rules) {
    if (auto ensured = ensure_iptables_rule(*iptables, table, chain, rule); !ensured) {
      return std::unexpected(ensured.error());
    }
  }
  // The host's own addresses are off limits to every sandbox: whatever comes in from the routing
  // namespace (every sandbox address, and no other source gets past its reverse-path filter) is
  // dropped unless it answers a connection the host opened. Both go first in
  // the chain, so that no rule of the host's lets them through; the drop is inserted before the
  // acceptance so that the acceptance ends up above it.
  const std::vector<std::string> host_off_limits[] = {
      {"-i", host_veth, "-j", "DROP"},
      {"-i", host_veth, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"},
  };
  for (const auto& rule : host_off_limits) {
    if (auto ensured = ensure_iptables_rule_first(*iptables, "filter", "INPUT", rule); !ensured) {
      return std::unexpected(ensured.error());
    }
  }

  return SandboxLinks::open(std::move(*router_ns), slots);
}

base::IoResult<bool> ip_forwarding_enabled(std::string_view path) {
  auto content = base::read_file(path);
  if (!content) return std::unexpected(content.error());
  if (!is_valid_utf8(*content)) {
    return std::unexpected(base::IoError::with_text(EINVAL, "stream did not contain valid UTF-8"));
  }
  // Parsing in 64 bits and then checking the 32-bit limit turns 4294967296 into an error instead
  // of letting it wrap to 0.
  const auto value = base::text::parse_integer<std::uint64_t>(*content, true);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        base::IoError::other(fmt::format("could not parse value in {}: {}", path,
                                         base::text::quote(*content, {.nul_as_zero = true}))));
  }
  // A readable number other than 1 is not an error: 0 gives false, and so does 2.
  return *value == 1;
}

void enable_ip_forwarding(std::string_view iptables, std::string_view path) {
  constexpr std::string_view WONT_WORK =
      "networking from sandboxes to destinations outside this host will not work";
  auto enabled = ip_forwarding_enabled(path);
  if (!enabled) {
    base::log::warn(LOG_TARGET, "Could not tell whether IPv4 forwarding is on ({}): {}",
                    enabled.error().text(), WONT_WORK);
    return;
  }
  // A host that already forwards keeps its FORWARD policy; the DROP below is set only when this
  // function is about to turn forwarding on.
  if (*enabled) return;
  // The policy goes first: a host that never forwarded must not forward anything else for a
  // moment either.
  if (auto dropped = launcher::run_command(iptables, {"-t", "filter", "-P", "FORWARD", "DROP"});
      !dropped) {
    base::log::warn(LOG_TARGET,
                    "IPv4 forwarding is off and left off: the FORWARD policy could not be set to "
                    "DROP first ({}): {}",
                    base::text::trim_white_space(dropped.error().text()), WONT_WORK);
    return;
  }
  base::log::info(
      LOG_TARGET,
      "IPv4 forwarding was off: FORWARD policy set to DROP, so that only sandbox traffic "
      "is forwarded");
  // The policy is DROP by now and stays so if this write fails.
  if (auto written = base::write_file(path, "1\n"); !written) {
    base::log::warn(LOG_TARGET,
                    "IPv4 forwarding is off and could not be turned on (writing {}: {}): {}", path,
                    written.error().text(), WONT_WORK);
    return;
  }
  base::log::info(LOG_TARGET, "IPv4 forwarding turned on ({} = 1) for the sandboxes' NAT", path);
}

// Each path ends in success, so the findings reach the log and not the caller.
base::IoResult<> check_ip_forwarding(std::string_view path) {
  auto enabled = ip_forwarding_enabled(path);
  if (!enabled) {
    base::log::debug(OPTIONS_TARGET,
                     "WARNING: Could not determine if IPv4 forwarding is enabled.  This may cause "
                     "issues routing packets to destinations outside of the agent.");
    base::log::debug(OPTIONS_TARGET, "ERROR: {}", enabled.error().text());
  } else if (!*enabled) {
    base::log::debug(OPTIONS_TARGET,
                     "WARNING: IPv4 forwarding is disabled.  Networking to destinations outside of "
                     "the agent will not work.");
  }
  return {};
}

base::IoResult<> write_resolv_conf(std::string_view path) {
  const std::string c_path(path);
  // c_str() would end at the first NUL, and the file written would be a different one from the
  // path given.
  if (c_path.find('\0') != std::string::npos) {
    return std::unexpected(base::IoError::with_text(EINVAL, "path contains a NUL byte"));
  }
  if (const int error = write_resolv_conf_raw(c_path.c_str()); error != 0)
    return base::os_error(error);
  return {};
}

int write_resolv_conf_raw(const char* path) noexcept {
  return write_resolv_conf_at(AT_FDCWD, path);
}

// Runs between clone and exec, so it keeps to plain system calls and constant data: no allocation,
// no exceptions, and errors as errno values. With AT_FDCWD a relative name starts at the working
// directory.
int write_resolv_conf_at(int directory_fd, const char* name) noexcept {
  static constexpr char LINE[] = "nameserver 172.21.86.173\n";
  // "nameserver " is 11 characters long, so the address starts at offset 11; the build fails if
  // HOST_IP changes and this line does not.
  static_assert(std::string_view(LINE).substr(11, HOST_IP.size()) == HOST_IP);
  const int fd = ::openat(directory_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // One byte less than the array leaves out the terminating NUL: 25 of 26 bytes are written.
  int error = base::write_all_raw(fd, LINE, sizeof LINE - 1);
  // The first error wins, so a failed write is not hidden by close. EINTR is ignored because Linux
  // has released the descriptor by then.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace qo::network
