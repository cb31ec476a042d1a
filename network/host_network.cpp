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

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "mounts/mount.h"
#include "network/netlink.h"
#include "network/netns.h"

extern char** environ;

namespace qo::network {
namespace {

using base::text::is_valid_utf8;

constexpr std::string_view LOG_TARGET = "sandbox::net";
constexpr std::string_view OPTIONS_TARGET = "sandbox::options";

// A started child that is killed and reaped unless it has been waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

  pid_t pid() const { return pid_; }

  // The wait status; the child is gone afterwards.
  base::IoResult<int> wait() {
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    const int error = errno;
    pid_ = -1;
    if (reaped < 0) return base::os_error(error);
    return status;
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Each maximal invalid sequence becomes one U+FFFD.
std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      const unsigned char next = at(i + good);
      const bool fits = good == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
      if (!fits) break;
      ++good;
    }
    if (good == length) {
      text.append(bytes.substr(i, length));
    } else {
      text += "\xEF\xBF\xBD";
    }
    i += good;
  }
  return text;
}

enum class Stderr { Capture, Discard };

struct Finished {
  int status;
  std::string error_output;
};

base::IoResult<Finished> run_program(std::string_view program, const std::vector<std::string>& args,
                                     Stderr stderr_mode, std::chrono::milliseconds time_limit) {
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(base::IoError::with_text(
          EINVAL, fmt::format("argument of {} contains a NUL byte", program)));
    }
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  int pipe_ends[2] = {-1, -1};
  if (stderr_mode == Stderr::Capture && ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return base::last_os_error();
  }
  base::UniqueFd read_end(pipe_ends[0]);
  base::UniqueFd write_end(pipe_ends[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (stderr_mode == Stderr::Capture) {
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The daemon's threads may block or ignore signals; the program starts with the defaults.
  SpawnAttributes attributes;
  sigset_t signals;
  ::sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(attributes.get(), &signals);
  ::sigfillset(&signals);
  ::sigdelset(&signals, SIGKILL);
  ::sigdelset(&signals, SIGSTOP);
  ::posix_spawnattr_setsigdefault(attributes.get(), &signals);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
  if (spawn_error != 0) return base::os_error(spawn_error);
  Child child(pid);
  write_end.reset();

  // The child is not reaped before this, so its pid cannot have been reused.
  base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) return base::last_os_error();
  if (read_end && ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return base::last_os_error();
  }

  std::string error_output;
  // False at end of file, or when nothing more is waiting.
  const auto drain = [&]() -> base::IoResult<bool> {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        error_output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        read_end.reset();
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return base::last_os_error();
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The guard kills and reaps it.
      return std::unexpected(base::IoError::with_text(
          ETIMEDOUT, fmt::format("{} did not finish within {} and was killed", program,
                                 time_limit.count() % 1000 == 0
                                     ? fmt::format("{} seconds", time_limit.count() / 1000)
                                     : fmt::format("{} ms", time_limit.count()))));
    }
    pollfd watched[2] = {{exited.get(), POLLIN, 0}, {read_end.get(), POLLIN, 0}};
    const int ready = ::poll(watched, read_end ? 2 : 1,
                             static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::last_os_error();
    }
    if (read_end && watched[1].revents != 0) {
      if (auto more = drain(); !more) return std::unexpected(more.error());
    }
    if (watched[0].revents != 0) break;
  }
  // Whatever the program wrote before it ended is in the pipe now. A descendant that kept the
  // pipe open is not waited for.
  if (read_end) {
    if (auto more = drain(); !more) return std::unexpected(more.error());
  }
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  return Finished{*status, std::move(error_output)};
}

std::string describe_status(std::string_view program, int status) {
  if (WIFSIGNALED(status)) {
    return fmt::format("{} was killed by signal {}", program, WTERMSIG(status));
  }
  return fmt::format("{} exited with status {}", program, WEXITSTATUS(status));
}

std::string text(std::string_view view) {
  return std::string(view);
}

}  // namespace

base::IoResult<> run_command(std::string_view program, const std::vector<std::string>& args,
                             std::chrono::milliseconds time_limit) {
  auto finished = run_program(program, args, Stderr::Capture, time_limit);
  if (!finished) return std::unexpected(finished.error());
  if (WIFEXITED(finished->status) && WEXITSTATUS(finished->status) == 0) return {};
  if (finished->error_output.empty()) {
    return std::unexpected(base::IoError::other(describe_status(program, finished->status)));
  }
  return std::unexpected(base::IoError::other(decode_lossy(finished->error_output)));
}

base::IoResult<> ensure_iptables_rule(std::string_view iptables, std::string_view table,
                                      std::string_view chain,
                                      const std::vector<std::string>& rule) {
  const auto with = [&](std::string_view action) {
    std::vector<std::string> args = {"-t", text(table), text(action), text(chain)};
    args.insert(args.end(), rule.begin(), rule.end());
    return args;
  };
  if (run_command(iptables, with("-C"))) return {};
  return run_command(iptables, with("-A"));
}

base::IoResult<> ensure_iptables_rule_first(std::string_view iptables, std::string_view table,
                                            std::string_view chain,
                                            const std::vector<std::string>& rule) {
  std::vector<std::string> check = {"-t", text(table), "-C", text(chain)};
  check.insert(check.end(), rule.begin(), rule.end());
  if (run_command(iptables, check)) return {};
  std::vector<std::string> insert = {"-t", text(table), "-I", text(chain), "1"};
  insert.insert(insert.end(), rule.begin(), rule.end());
  return run_command(iptables, insert);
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
  auto socket = netlink::Socket::open_in(router_ns);
  if (!socket) return std::unexpected(socket.error());
  if (auto done = socket->apply(requests); !done) return done;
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
    return deleted;
  }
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

base::IoResult<std::shared_ptr<SandboxLinks>> setup_host_network(std::size_t slots) {
  auto iptables = mounts::find_command("iptables");
  if (!iptables) return std::unexpected(iptables.error());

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
  auto content = mounts::read_file(path);
  if (!content) return std::unexpected(content.error());
  if (!is_valid_utf8(*content)) {
    return std::unexpected(base::IoError::with_text(EINVAL, "stream did not contain valid UTF-8"));
  }
  const auto value = base::text::parse_integer<std::uint64_t>(*content, true);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        base::IoError::other(fmt::format("could not parse value in {}: {}", path,
                                         base::text::quote(*content, {.nul_as_zero = true}))));
  }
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
  if (*enabled) return;
  // The policy goes first: a host that never forwarded must not forward anything else for a
  // moment either.
  if (auto dropped = run_command(iptables, {"-t", "filter", "-P", "FORWARD", "DROP"}); !dropped) {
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
  if (auto written = mounts::write_file(path, "1\n"); !written) {
    base::log::warn(LOG_TARGET,
                    "IPv4 forwarding is off and could not be turned on (writing {}: {}): {}", path,
                    written.error().text(), WONT_WORK);
    return;
  }
  base::log::info(LOG_TARGET, "IPv4 forwarding turned on ({} = 1) for the sandboxes' NAT", path);
}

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

int write_resolv_conf_at(int directory_fd, const char* name) noexcept {
  static constexpr char LINE[] = "nameserver 172.21.86.173\n";
  static_assert(std::string_view(LINE).substr(11, HOST_IP.size()) == HOST_IP);
  const int fd = ::openat(directory_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const char* next = LINE;
  std::size_t left = sizeof LINE - 1;
  int error = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace qo::network
