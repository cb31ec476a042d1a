/*
 * Builds the network that joins a sandbox to its host, by running brctl, ip, nsenter and iptables
 * as child processes. Host setup makes a namespace holding a bridge, links the daemon to it, adds
 * the packet rules and starts the DNS forwarder; sandbox setup then links one process to that same
 * bridge, so it has to come second. Nearly every step goes through run_command, which turns a
 * failed program into an IoError, and the first failing step ends the setup with earlier steps
 * left in place. Separate helpers check IPv4 forwarding and write the resolver file that names the
 * host as DNS server.
 */
#include "sandbox/net.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sandbox/fsutil.h"

extern char** environ;

namespace sandbox::net {
namespace {

using text::is_valid_utf8;

constexpr std::string_view LOG_TARGET = "sandbox::net";
constexpr std::string_view OPTIONS_TARGET = "sandbox::options";

// Sandboxes get HOST_IP as their nameserver, so the forwarder has to listen on exactly that
// address.
static_assert(HOST_IP == dns::LISTEN_HOST);

// A started child that is killed and reaped unless it has been waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // After wait() the pid is -1 and nothing is left to do. The test also keeps 0 and -1 away from
    // kill, which would signal a whole process group or every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
  }

  pid_t pid() const { return pid_; }

  // The wait status; the child is gone afterwards.
  IoResult<int> wait() {
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    const int error = errno;
    // Cleared even when waitpid failed, so the destructor can't later signal a pid that the system
    // has given to another process.
    pid_ = -1;
    if (reaped < 0) return os_error(error);
    return status;
  }

 private:
  pid_t pid_;
};

// Ties the init and destroy calls to a scope, so every early return in run_program releases the
// object. Copying is off because two copies would destroy the same contents.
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
    // Bounds for the second byte only; later bytes just have to be 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // 0xC0 and 0xC1 are left out as leads because they could only start overlong forms of ASCII.
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F would
      // encode a surrogate. The four-byte limits below likewise exclude overlong forms and code
      // points above U+10FFFF.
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
    // Counts the bytes that fit so far, lead included. For F0 9F 41 it stops at 2: those two bytes
    // become one U+FFFD, and 41 is then read afresh as "A".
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
    // good is at least 1, so the loop moves on even after a broken sequence, and the byte that
    // didn't fit is not swallowed.
    i += good;
  }
  return text;
}

enum class Stderr { Capture, Discard };

// status is the raw waitpid value and needs the W* macros. error_output stays empty with
// Stderr::Discard.
struct Finished {
  int status;
  std::string error_output;
};

// Spawns the program, then polls for its exit and its stderr until the deadline. program must be a
// path, since posix_spawn doesn't search PATH. A non-zero exit or a fatal signal is not an error
// here: it comes back in Finished::status for the caller to judge.
IoResult<Finished> run_program(std::string_view program, const std::vector<std::string>& args,
                               Stderr stderr_mode, std::chrono::milliseconds time_limit) {
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into argv_text, which must not change or go away before the spawn.
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    // The program would see the argument cut off at the NUL.
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(
          IoError::with_text(EINVAL, fmt::format("argument of {} contains a NUL byte", program)));
    }
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  int pipe_ends[2] = {-1, -1};
  if (stderr_mode == Stderr::Capture && ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return last_os_error();
  }
  // With Stderr::Discard both ends are still -1, and the tests of read_end below skip the pipe.
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The copy that dup2 puts on stderr loses the close-on-exec flag, while the original ends keep
  // it and close in the new program.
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
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int spawn_error =
      ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
  if (spawn_error != 0) return os_error(spawn_error);
  // From here on, each early return kills and reaps the program through this guard.
  Child child(pid);
  // While the parent held its own write end, reading could never reach end of file.
  write_end.reset();

  // The child is not reaped before this, so its pid cannot have been reused.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // A pidfd polls as readable once the process has ended, which lets one poll call wait for both
  // the exit and the output.
  if (!exited) return last_os_error();
  // Without this, drain would block on an empty pipe that the program still holds open, and the
  // deadline would go unchecked.
  if (read_end && ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return last_os_error();
  }

  std::string error_output;
  // False at end of file, or when nothing more is waiting.
  const auto drain = [&]() -> IoResult<bool> {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        error_output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        // Dropping the read end also takes it out of the poll set. A pipe at end of file reports a
        // hangup on every call, so the loop would otherwise spin.
        read_end.reset();
        return false;
      }
      if (errno == EINTR) continue;
      // The pipe is empty but still open somewhere. Both callers look only at whether drain
      // failed, not at the bool.
      if (errno == EAGAIN) return true;
      return last_os_error();
    }
  };

  // The steady clock keeps changes of the system time from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    // Rounded up so that 0.4 ms left counts as 1 ms; rounding down would give 0 and report a
    // timeout too early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The guard kills and reaps it.
      return std::unexpected(IoError::with_text(
          ETIMEDOUT, fmt::format("{} did not finish within {} and was killed", program,
                                 time_limit.count() % 1000 == 0
                                     ? fmt::format("{} seconds", time_limit.count() / 1000)
                                     : fmt::format("{} ms", time_limit.count()))));
    }
    pollfd watched[2] = {{exited.get(), POLLIN, 0}, {read_end.get(), POLLIN, 0}};
    // The cap keeps a long limit within poll's int argument. Waking after 60 seconds does no harm,
    // as the loop just works out the remaining time again.
    const int ready = ::poll(watched, read_end ? 2 : 1,
                             static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // Tests for any event, because a closed pipe may report only a hangup. Reading while the
    // program runs also keeps it from blocking on a full pipe.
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

// Meant for a program that has ended, so whatever wasn't a signal is an exit. On Linux, status 256
// reads as "exited with status 1" and 9 as "killed by signal 9".
std::string describe_status(std::string_view program, int status) {
  if (WIFSIGNALED(status)) {
    return fmt::format("{} was killed by signal {}", program, WTERMSIG(status));
  }
  return fmt::format("{} exited with status {}", program, WEXITSTATUS(status));
}

// The setup functions unpack this by position. All fields are strings, so reordering them would
// still compile but swap the programs.
struct Programs {
  std::string brctl;
  std::string ip;
  std::string nsenter;
  std::string iptables;
};

// Stops at the first command that can't be found. Without with_iptables, that field stays empty
// and must not be run.
IoResult<Programs> find_programs(bool with_iptables) {
  Programs found;
  for (auto [name, path] : {std::pair{"brctl", &found.brctl}, std::pair{"ip", &found.ip},
                            std::pair{"nsenter", &found.nsenter}}) {
    auto where = fsutil::find_command(name);
    if (!where) return std::unexpected(where.error());
    *path = std::move(*where);
  }
  if (with_iptables) {
    auto where = fsutil::find_command("iptables");
    if (!where) return std::unexpected(where.error());
    found.iptables = std::move(*where);
  }
  return found;
}

std::string text(std::string_view view) {
  return std::string(view);
}

}  // namespace

// Succeeds only on exit status 0. Otherwise the error is the program's own stderr text, made valid
// UTF-8; the exit status or signal is mentioned only if it wrote nothing.
IoResult<> run_command(std::string_view program, const std::vector<std::string>& args,
                       std::chrono::milliseconds time_limit) {
  auto finished = run_program(program, args, Stderr::Capture, time_limit);
  if (!finished) return std::unexpected(finished.error());
  if (WIFEXITED(finished->status) && WEXITSTATUS(finished->status) == 0) return {};
  if (finished->error_output.empty()) {
    return std::unexpected(IoError::other(describe_status(program, finished->status)));
  }
  return std::unexpected(IoError::other(decode_lossy(finished->error_output)));
}

// Removes a link already called name, then creates both ends directly in their namespaces. The
// check and the deletion run in the caller's own network namespace. name_ns and peer_ns may each
// be a namespace name or a pid, as the two setup functions show.
IoResult<> create_veth_pair(std::string_view ip, std::string_view name, std::string_view name_ns,
                            std::string_view peer, std::string_view peer_ns) {
  // Any unsuccessful exit counts as "no such link"; only a failure to run ip at all is an error.
  const auto exists = [&]() -> IoResult<bool> {
    auto shown = run_program(ip, {"link", "show", text(name)}, Stderr::Discard, COMMAND_TIME_LIMIT);
    if (!shown) return std::unexpected(shown.error());
    return WIFEXITED(shown->status) && WEXITSTATUS(shown->status) == 0;
  };
  auto found = exists();
  if (!found) return std::unexpected(found.error());
  if (*found) {
    // The kernel may remove the link on its own meanwhile (its peer's namespace was just deleted),
    // and then there is nothing left to delete.
    if (auto deleted = run_command(ip, {"link", "delete", text(name)}); !deleted) {
      // A failed deletion is forgiven only if a second look shows the link gone. If that look
      // fails too, the deletion's error is the one returned.
      if (auto still = exists(); !still || *still) return deleted;
    }
  }
  return run_command(ip, {"link", "add", text(name), "netns", text(name_ns), "type", "veth", "peer",
                          "name", text(peer), "netns", text(peer_ns)});
}

// The link must already be in BRIDGE_NS, because both commands run inside it.
IoResult<> attach_to_bridge(std::string_view brctl, std::string_view ip, std::string_view link) {
  if (auto added = run_command(
          ip, {"netns", "exec", text(BRIDGE_NS), text(brctl), "addif", text(BRIDGE), text(link)});
      !added) {
    return added;
  }
  return run_command(ip,
                     {"netns", "exec", text(BRIDGE_NS), text(ip), "link", "set", text(link), "up"});
}

// Enters only the network namespace of pid, so the host's ip binary is still the one that runs.
// The host side passes the daemon's own pid and shares this path.
IoResult<> configure_link(std::string_view nsenter, std::string_view ip, std::string_view address,
                          std::string_view link, pid_t pid) {
  const std::string target = std::to_string(pid);
  if (auto added = run_command(
          nsenter, {"-t", target, "-n", text(ip), "addr", "add", text(address), "dev", text(link)});
      !added) {
    return added;
  }
  return run_command(nsenter, {"-t", target, "-n", text(ip), "link", "set", text(link), "up"});
}

// -C succeeds when the rule is already there, so repeated setups don't pile up duplicates. Any
// failure of -C leads to -A, whose error is the one reported.
IoResult<> ensure_iptables_rule(std::string_view iptables, std::string_view table,
                                std::string_view chain, const std::vector<std::string>& rule) {
  const auto with = [&](std::string_view action) {
    std::vector<std::string> args = {"-t", text(table), text(action), text(chain)};
    args.insert(args.end(), rule.begin(), rule.end());
    return args;
  };
  if (run_command(iptables, with("-C"))) return {};
  return run_command(iptables, with("-A"));
}

// Starts from a fresh bridge namespace on each call. The order matters: namespace, bridge, veth
// pair, attachment, address, and then the rules and the forwarder.
IoResult<> setup_host_network(const dns::ForwarderSettings& dns) {
  auto programs = find_programs(true);
  if (!programs) return std::unexpected(programs.error());
  const auto& [brctl, ip, nsenter, iptables] = *programs;
  const pid_t self = ::getpid();
  const std::string self_text = std::to_string(self);

  // A failure is taken to mean there was no old namespace. If one does remain, the "netns add"
  // below fails and reports it.
  if (!run_command(ip, {"netns", "delete", text(BRIDGE_NS)})) {
    qo::log::debug(LOG_TARGET, "netns {} doesn't exist", BRIDGE_NS);
  }
  // The outer ip command enters the namespace, and the program named after it does the work there.
  const std::vector<std::vector<std::string>> bridge_steps = {
      {"netns", "add", text(BRIDGE_NS)},
      {"netns", "exec", text(BRIDGE_NS), brctl, "addbr", text(BRIDGE)},
      {"netns", "exec", text(BRIDGE_NS), ip, "link", "set", text(BRIDGE), "up"},
  };
  for (const auto& step : bridge_steps) {
    if (auto done = run_command(ip, step); !done) return done;
  }
  if (auto made = create_veth_pair(ip, HOST_VETH, self_text, HOST_VETH_BRIDGE_SIDE, BRIDGE_NS);
      !made) {
    return made;
  }
  if (auto attached = attach_to_bridge(brctl, ip, HOST_VETH_BRIDGE_SIDE); !attached) {
    return attached;
  }
  if (auto configured = configure_link(nsenter, ip, HOST_ADDRESS, HOST_VETH, self); !configured) {
    return configured;
  }
  const std::string host_veth = text(HOST_VETH);
  // Forwarded traffic coming from the host veth is accepted outright, but the rule for traffic
  // towards it accepts only replies and related connections.
  const struct {
    std::string_view table, chain;
    std::vector<std::string> rule;
  } rules[] = {
      {"nat", "POSTROUTING", {"-j", "MASQUERADE", "-s", text(HOST_ADDRESS)}},
      {"filter", "FORWARD", {"-i", host_veth, "-j", "ACCEPT"}},
      {"filter",
       "FORWARD",
       {"-o", host_veth, "-j", "ACCEPT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED"}},
  };
  for (const auto& [table, chain, rule] : rules) {
    if (auto ensured = ensure_iptables_rule(iptables, table, chain, rule); !ensured) {
      return ensured;
    }
  }
  // Started once the host veth is up with its address. The forwarder reports errors as text, which
  // is wrapped to fit this function's result.
  if (auto started = dns::start_dns_forwarder(dns); !started) {
    return std::unexpected(IoError::other(started.error()));
  }
  return {};
}

// Needs the bridge from setup_host_network, and pid must be a live process whose network namespace
// is the one to connect.
IoResult<> setup_sandbox_network(std::int32_t pid) {
  auto programs = find_programs(false);
  if (!programs) return std::unexpected(programs.error());
  const auto& [brctl, ip, nsenter, iptables] = *programs;
  const std::string child = std::to_string(pid);

  if (auto made = create_veth_pair(ip, SANDBOX_VETH_BRIDGE_SIDE, BRIDGE_NS, SANDBOX_VETH, child);
      !made) {
    return made;
  }
  if (auto attached = attach_to_bridge(brctl, ip, SANDBOX_VETH_BRIDGE_SIDE); !attached) {
    return attached;
  }
  if (auto configured = configure_link(nsenter, ip, SANDBOX_ADDRESS, SANDBOX_VETH, pid);
      !configured) {
    return configured;
  }
  // Comes last because the kernel accepts a gateway only when it is reachable, which takes an
  // address on a link that is up.
  return run_command(nsenter,
                     {"-t", child, "-n", ip, "route", "add", "default", "via", text(HOST_IP)});
}

// True only for the value 1: "1\n" and "+1" give true, 0 and 2 give false, and text that isn't a
// number is an error.
IoResult<bool> ip_forwarding_enabled(std::string_view path) {
  auto content = fsutil::read_file(path);
  if (!content) return std::unexpected(content.error());
  if (!is_valid_utf8(*content)) {
    return std::unexpected(IoError::with_text(EINVAL, "stream did not contain valid UTF-8"));
  }
  std::string_view trimmed = *content;
  constexpr std::string_view blanks = " \t\n\r\f\v";
  // For blank text the search gives npos, which min turns into the full length, leaving an empty
  // view. The next line then computes npos + 1 = 0 and removes nothing.
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(blanks), trimmed.size()));
  trimmed.remove_suffix(trimmed.size() - (trimmed.find_last_not_of(blanks) + 1));
  // from_chars takes no plus sign, so a single one is dropped first.
  if (trimmed.starts_with('+')) trimmed.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // The number must fill the whole text, so "1x" and "1 0" fail, as does 4294967296, which
  // overflows 32 bits. The emptiness test comes first because trimmed[0] is read later in the
  // condition.
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size() ||
      !(trimmed[0] >= '0' && trimmed[0] <= '9')) {
    return std::unexpected(IoError::other(
        fmt::format("could not parse value in {}: {}", path, dns::quoted(*content))));
  }
  return value == 1;
}

// Purely advisory: problems are logged at debug level and the result is success in every case, so
// setup can go on.
IoResult<> check_ip_forwarding(std::string_view path) {
  auto enabled = ip_forwarding_enabled(path);
  if (!enabled) {
    qo::log::debug(OPTIONS_TARGET,
                   "WARNING: Could not determine if IPv4 forwarding is enabled.  This may cause "
                   "issues routing packets to destinations outside of the agent.");
    qo::log::debug(OPTIONS_TARGET, "ERROR: {}", enabled.error().text());
  } else if (!*enabled) {
    qo::log::debug(OPTIONS_TARGET,
                   "WARNING: IPv4 forwarding is disabled.  Networking to destinations outside of "
                   "the agent will not work.");
  }
  return {};
}

IoResult<> write_resolv_conf(std::string_view path) {
  const std::string c_path(path);
  // open would stop at the NUL and write to a different, shorter path.
  if (c_path.find('\0') != std::string::npos) {
    return std::unexpected(IoError::with_text(EINVAL, "path contains a NUL byte"));
  }
  if (const int error = write_resolv_conf_raw(c_path.c_str()); error != 0) return os_error(error);
  return {};
}

// Returns 0 or an errno value. It uses only static text and open, write and close, with no
// allocation or exceptions. The file is truncated first, so a failed write can leave it empty or
// partial.
int write_resolv_conf_raw(const char* path) noexcept {
  static constexpr char LINE[] = "nameserver 172.21.86.173\n";
  // "nameserver " is 11 characters long, so the address starts at index 11. Changing HOST_IP
  // without the line above fails to compile.
  static_assert(std::string_view(LINE).substr(11, HOST_IP.size()) == HOST_IP);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const char* next = LINE;
  // Leaves out the terminating NUL: 26 bytes in the array, 25 to write. If write takes only 10,
  // the loop goes on with the other 15.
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
  // An earlier write error takes precedence over one from close. EINTR is ignored because Linux
  // has released the descriptor by then, and a retry could close someone else's.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace sandbox::net
