// The plumbing runs for real (route netlink, `iptables`) inside this binary's private test host;
// sandboxes are stood in for by children in network namespaces of their own.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "launcher/process.h"
#include "mounts/mount.h"
#include "network/host_network.h"
#include "sandbox/runner.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_host.h"

namespace {

using qo::test::Bytes;
using qo::test::FakeNameServer;
using qo::test::ipv4;
using qo::test::NetnsChild;
using qo::test::read_file;
using qo::test::run;
using qo::test::TempDir;

// Throws when the command cannot be found. GoogleTest turns the exception into a failure of the
// running test, so the path can be used without a check.
std::string program(std::string_view name) {
  auto path = qo::launcher::find_command(name);
  if (!path) throw std::runtime_error(path.error().text());
  return *path;
}

// Yields "(success)" for a good result, so a test can compare the text directly and a mismatch
// prints the actual error.
std::string error_text(const qo::base::IoResult<>& result) {
  return result ? std::string("(success)") : result.error().text();
}

// Matches complete lines only. getline removes the newline, so `line` must not end in one:
// "x\ny\nx\n" holds "x" twice, but "x\n" never.
int count_lines(const std::string& text, const std::string& line) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);) count += each == line;
  return count;
}

// Selects the lines that mention `target` and keeps their order, so tests can compare the full
// list for one target while other output passes unnoticed.
std::vector<std::string> lines_of(const qo::base::log::CaptureLog& log, std::string_view target) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.find(target) != std::string::npos) found.push_back(line);
  }
  return found;
}

// ---- the private test host itself ------------------------------------------------------------

TEST(PrivateHost, StateIsPrivate) {
  // The file system type shows that each state directory is a private tmpfs and not a directory of
  // the machine that runs the tests.
  for (const char* directory : {"/run/netns", "/var/lib/qo-sandboxd", "/var/log/qo-sandboxd"}) {
    struct statfs info {};
    ASSERT_EQ(::statfs(directory, &info), 0) << directory;
    EXPECT_EQ(info.f_type, TMPFS_MAGIC) << directory;
  }
  // The only name server is on loopback, where the fake upstream answers, so forwarded look-ups do
  // not leave the test host.
  EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
}

// ---- run_command ------------------------------------------------------------------------------

TEST(RunCommand, OutcomeTable) {
  // Kept in a variable because the expected messages below start with the same path that is given
  // to run_command.
  const std::string sh = program("sh");
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> error;  // nothing: success
  };
  // The shell's printf receives \377 and writes the byte 0xFF, which UTF-8 never contains; the
  // message must show U+FFFD (EF BF BD) there. Without text on standard error, the message falls
  // back to the exit status or the signal.
  const Case cases[] = {
      {"success_with_output_discarded", "echo ignored; exit 0", std::nullopt},
      {"stderr_is_the_message", "printf 'first line\\nbad \\377 byte\\n' >&2; echo out; exit 3",
       "first line\nbad \xEF\xBF\xBD byte\n"},
      {"stderr_without_newline", "printf 'no newline' >&2; exit 1", "no newline"},
      {"silent_failure_says_status", "exit 4", sh + " exited with status 4"},
      {"signal_says_signal", "kill -9 $$", sh + " was killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = qo::launcher::run_command(sh, {"-c", c.script});
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << error_text(result);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), *c.error);
    }
  }
}

TEST(RunCommand, SpawnFailuresCarryTheirErrno) {
  // The program never starts, so there is no exit status to report and the errno must reach the
  // caller.
  auto missing = qo::launcher::run_command("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  // The length 3 is given because the string would otherwise stop at the NUL. An argument cannot
  // carry a NUL, and running with "a" alone would be a different command.
  auto nul = qo::launcher::run_command(program("true"), {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().os_errno, EINVAL);
}

TEST(RunCommand, HangingProgramIsKilledAndReaped) {
  const std::string sleep = program("sleep");
  // A 30 s sleep against a 200 ms limit leaves the timeout as the only way for this call to end.
  const auto result = qo::launcher::run_command(sleep, {"30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_errno, ETIMEDOUT);
  EXPECT_EQ(result.error().text(), sleep + " did not finish within 200 ms and was killed");
  // Nothing left to reap: the sleep was waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // With ECHILD the kernel says that there is no child left, neither running nor waiting to be
  // reaped.
  EXPECT_EQ(errno, ECHILD);
}

// The shell exits at once, but its background sleep still holds the write end of standard error.
// If run_command waited for end of file, it would reach the 20 s limit and report ETIMEDOUT. The
// text on standard error is the pid of the sleep, which the test needs to clean up.
TEST(RunCommand, DescendantHoldingStderrDoesNotHoldTheCaller) {
  const auto result = qo::launcher::run_command(
      program("sh"), {"-c", "sleep 30 & echo $! >&2; exit 1"}, std::chrono::seconds(20));
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().text();
  // Stops here on a timeout, as the text would not be a number then and std::stoi below would
  // throw.
  ASSERT_NE(result.error().os_errno, ETIMEDOUT) << text;
  ::kill(std::stoi(text), SIGKILL);
}

// ---- resolver file ------------------------------------------------------------------------------

TEST(WriteResolvConf, WritesTheOneLineOverAnyContent) {
  TempDir dir;
  // Longer than the new content, so a file that was overwritten without being truncated would fail
  // the comparison.
  const std::string existing =
      dir.file("existing", "nameserver 192.0.2.1\nnameserver 192.0.2.2\nsearch a b c\n");
  ASSERT_TRUE(qo::network::write_resolv_conf(existing).has_value());
  EXPECT_EQ(read_file(existing), "nameserver 172.21.86.173\n");

  const std::string created = dir.path() + "/created";
  // The raw form reports through an errno value, with 0 for success. Here it has to create the
  // file as well.
  EXPECT_EQ(qo::network::write_resolv_conf_raw(created.c_str()), 0);
  EXPECT_EQ(read_file(created), "nameserver 172.21.86.173\n");

  // The directory "missing" is never made, so creating the file fails; both forms must agree on
  // the errno.
  const std::string unreachable = dir.path() + "/missing/resolv.conf";
  EXPECT_EQ(qo::network::write_resolv_conf_raw(unreachable.c_str()), ENOENT);
  const auto failed = qo::network::write_resolv_conf(unreachable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_errno, ENOENT);
}

// ---- IPv4 forwarding check ------------------------------------------------------------------

TEST(CheckIpForwarding, LogsByContent) {
  TempDir dir;
  const std::string unknown =
      "DEBUG sandbox::options WARNING: Could not determine if IPv4 forwarding is enabled.  This "
      "may cause issues routing packets to destinations outside of the agent.";
  const std::string disabled =
      "DEBUG sandbox::options WARNING: IPv4 forwarding is disabled.  Networking to destinations "
      "outside of the agent will not work.";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no such file
    std::vector<std::string> lines;      // "{path}" stands for the file's path
  };
  // Only the number 1, with or without blanks, is silent. Another number such as 2 counts as
  // disabled, while "-1" is rejected as unparsable. What cannot be read logs the general warning
  // first and the cause second.
  const std::vector<Case> cases = {
      {"enabled", "1\n", {}},
      {"enabled_with_blanks", " 1 \n", {}},
      {"disabled", "0\n", {disabled}},
      {"other_number", "2\n", {disabled}},
      {"garbage",
       "yes\n",
       {unknown, "DEBUG sandbox::options ERROR: could not parse value in {path}: \"yes\\n\""}},
      {"negative",
       "-1\n",
       {unknown, "DEBUG sandbox::options ERROR: could not parse value in {path}: \"-1\\n\""}},
      {"empty",
       "",
       {unknown, "DEBUG sandbox::options ERROR: could not parse value in {path}: \"\""}},
      {"missing",
       std::nullopt,
       {unknown, "DEBUG sandbox::options ERROR: No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without content gets a path at which nothing was created.
    const std::string path = c.content ? dir.file(c.name, *c.content) : dir.path() + "/" + c.name;
    std::vector<std::string> expected = c.lines;
    for (auto& line : expected) {
      if (auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, path);
    }
    qo::base::log::CaptureLog log;
    // The call succeeds in each case: a doubtful setting is logged and does not stop the caller.
    EXPECT_TRUE(qo::network::check_ip_forwarding(path).has_value());
    EXPECT_EQ(lines_of(log, "sandbox::options"), expected);
  }
}

// ---- IPv4 forwarding at start-up ---------------------------------------------------------------

std::string forward_policy() {
  // `iptables -S` prints the policy before the rules, so the first line alone is the answer, for
  // example "-P FORWARD DROP".
  const std::string rules = run({"iptables", "-t", "filter", "-S", "FORWARD"}).out;
  return rules.substr(0, rules.find('\n'));
}

// Pins the order of two steps: the FORWARD policy goes to DROP before forwarding is switched on.
// The other way round, the host would for a moment route between all its interfaces. If the first
// step fails, the second must not happen.
TEST(EnableIpForwarding, TurnsItOnBehindADropPolicyOrSaysWhyNot) {
  TempDir dir;
  // A file that cannot be written: bound read-only over itself.
  const std::string locked = dir.file("locked", "0\n");
  // Bound over itself, the file becomes a mount of its own, whose flags can be changed without
  // touching the rest of the directory.
  ASSERT_EQ(run({"mount", "--bind", locked, locked}).exit_status, 0);
  // Making a bind mount read-only takes a separate remount. Unlike permission bits, a read-only
  // mount stops root too, and the test runs as root.
  ASSERT_EQ(run({"mount", "-o", "remount,bind,ro", locked}).exit_status, 0);
  const std::string iptables = program("iptables");
  const std::string dropped =
      "INFO sandbox::net IPv4 forwarding was off: FORWARD policy set to DROP, so that only "
      "sandbox traffic is forwarded";
  const std::string turned_on =
      "INFO sandbox::net IPv4 forwarding turned on ({path} = 1) for the sandboxes' NAT";
  const std::string wont_work =
      "networking from sandboxes to destinations outside this host will not work";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: `path` as it is
    std::string path;                    // empty: a new file of the case's name
    std::string iptables;
    std::string content_after;
    std::string policy_after;
    std::vector<std::string> lines;  // "{path}" stands for the file's path
  };
  // With forwarding already on, or its state unknown, the policy is left at ACCEPT. "/bin/false"
  // stands for an iptables that refuses, and the file then keeps its 0. In the read-only case the
  // policy was already set when the write failed, so it remains DROP.
  const std::vector<Case> cases = {
      {"off", "0\n", "", iptables, "1\n", "-P FORWARD DROP", {dropped, turned_on}},
      {"on", "1\n", "", iptables, "1\n", "-P FORWARD ACCEPT", {}},
      {"unknown",
       "yes\n",
       "",
       iptables,
       "yes\n",
       "-P FORWARD ACCEPT",
       {"WARN sandbox::net Could not tell whether IPv4 forwarding is on (could not parse value in "
        "{path}: \"yes\\n\"): " +
        wont_work}},
      {"policy_refused",
       "0\n",
       "",
       "/bin/false",
       "0\n",
       "-P FORWARD ACCEPT",
       {"WARN sandbox::net IPv4 forwarding is off and left off: the FORWARD policy could not be "
        "set "
        "to DROP first (/bin/false exited with status 1): " +
        wont_work}},
      {"read_only",
       std::nullopt,
       locked,
       iptables,
       "0\n",
       "-P FORWARD DROP",
       {dropped,
        "WARN sandbox::net IPv4 forwarding is off and could not be turned on (writing {path}: "
        "Read-only file system (os error 30)): " +
            wont_work}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from ACCEPT, because an earlier one may have left DROP; a DROP seen
    // afterwards is then the work of this case.
    ASSERT_EQ(run({"iptables", "-P", "FORWARD", "ACCEPT"}).exit_status, 0);
    const std::string path = c.content ? dir.file(c.name, *c.content) : c.path;
    std::vector<std::string> expected = c.lines;
    for (auto& line : expected) {
      if (auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, path);
    }
    qo::base::log::CaptureLog log;
    // Nothing is returned for the test to look at, so the outcome is judged by the log, the file
    // and the policy together.
    qo::network::enable_ip_forwarding(c.iptables, path);
    EXPECT_EQ(lines_of(log, "sandbox::net"), expected);
    EXPECT_EQ(read_file(path), c.content_after);
    EXPECT_EQ(forward_policy(), c.policy_after);
  }
  // A mount point cannot be deleted, so the bind goes before `dir` cleans up. The policy is put
  // back for the tests that follow.
  run({"umount", locked});
  ASSERT_EQ(run({"iptables", "-P", "FORWARD", "ACCEPT"}).exit_status, 0);
}

// ---- host and sandbox networks ----------------------------------------------------------------

struct Rule {
  std::vector<std::string> list;  // iptables -S arguments
  // The complete line as `iptables -S` prints it, without the newline, ready for count_lines.
  std::string line;
};
// A single masquerade rule for the /24 covers all sandboxes, so none needs a rule of its own. New
// connections may be opened only from the sandbox side; the other direction admits replies.
const Rule RULES[] = {
    {{"iptables", "-t", "nat", "-S", "POSTROUTING"},
     "-A POSTROUTING -s 172.21.86.0/24 -j MASQUERADE"},
    {{"iptables", "-t", "filter", "-S", "FORWARD"}, "-A FORWARD -i sb_parent -j ACCEPT"},
    {{"iptables", "-t", "filter", "-S", "FORWARD"},
     "-A FORWARD -o sb_parent -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"},
};

// Puts "ip netns exec sb_br_ns" in front of the command, so {"ip", "rule", "show"} lists the rules
// of the routing namespace. The vector is taken by value because it is extended here. A failing
// command is recorded, and its output is still returned.
std::string in_router(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", "sb_br_ns"});
  const auto output = run(argv);
  EXPECT_EQ(output.exit_status, 0) << output.err;
  return output.out;
}

// Reads the whole set-up back from the kernel: the host's end, the routing namespace and the
// firewall. A first start and a restart must both satisfy it.
void expect_host_network() {
  const auto address = run({"ip", "-o", "-4", "addr", "show", "dev", "sb_parent"});
  // The link is point-to-point: the host's end is .1 and the only neighbour is .2. No subnet is
  // attached to it, so the sandboxes are reached only through the explicit route checked next.
  EXPECT_NE(address.out.find("inet 172.21.86.1 peer 172.21.86.2/32"), std::string::npos)
      << address.out;
  const auto link = run({"ip", "-o", "link", "show", "sb_parent"});
  EXPECT_NE(link.out.find(",UP"), std::string::npos) << link.out;
  // The comparison is exact, including the blank that `ip` prints before the newline, so a second
  // route for the range would fail it as well.
  EXPECT_EQ(run({"ip", "route", "show", "172.21.86.0/24"}).out,
            "172.21.86.0/24 via 172.21.86.2 dev sb_parent \n");

  // The address that sandboxes use as gateway and name server sits on the loopback of the routing
  // namespace, and so does not depend on any one sandbox link.
  EXPECT_NE(
      in_router({"ip", "-o", "-4", "addr", "show", "dev", "lo"}).find("inet 172.21.86.173/32"),
      std::string::npos);
  EXPECT_NE(in_router({"ip", "-o", "-4", "addr", "show", "dev", "sb_parent_br"})
                .find("inet 172.21.86.2 peer 172.21.86.1/32"),
            std::string::npos);
  // Whatever is not for a sandbox goes back over the veth pair to the host, which does the
  // masquerading.
  EXPECT_EQ(in_router({"ip", "route", "show", "default"}),
            "default via 172.21.86.1 dev sb_parent_br \n");
  // Lower numbers are tried first. Rule 101 discards traffic from one sandbox address to another,
  // but the gateway .173 is in the same /24, so its own replies to, say, .174 would match too.
  // Rule 100 lets packets that originate in the namespace (iif lo) find their route before that.
  const std::string rules = in_router({"ip", "rule", "show"});
  EXPECT_NE(rules.find("100:\tfrom all iif lo lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("101:\tfrom 172.21.86.0/24 to 172.21.86.0/24 blackhole"), std::string::npos)
      << rules;
  // Forwarding has to be on inside the namespace. An rp_filter of 1 is strict: a packet is dropped
  // unless its source address is routed back through the interface on which it arrived, which ties
  // each sandbox to its own address.
  EXPECT_EQ(
      in_router({"cat", "/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv4/conf/all/rp_filter",
                 "/proc/sys/net/ipv4/conf/default/rp_filter"}),
      "1\n1\n1\n");

  for (const auto& rule : RULES) {
    // One and not more, so that a restart which added the rule a second time is caught.
    EXPECT_EQ(count_lines(run(rule.list).out, rule.line), 1) << rule.line;
  }
  // Replies to connections the host opened come before the drop of everything else, and both come
  // before any rule of the host's own.
  const std::string input = run({"iptables", "-t", "filter", "-S", "INPUT"}).out;
  const std::string accepted =
      "-A INPUT -i sb_parent -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n";
  const std::string dropped = "-A INPUT -i sb_parent -j DROP\n";
  // Position 0 demands that the policy line comes first and the two rules directly after it. With
  // a rule of the host's own that accepts everything in the chain, this fails if the rules are
  // appended instead of inserted.
  EXPECT_EQ(input.find("-P INPUT ACCEPT\n" + accepted + dropped), 0u) << input;
  // The last character is cut off because count_lines compares lines without their newline.
  EXPECT_EQ(count_lines(input, accepted.substr(0, accepted.size() - 1)), 1) << input;
  EXPECT_EQ(count_lines(input, dropped.substr(0, dropped.size() - 1)), 1) << input;
}

TEST(SetupHostNetwork, FirstStartBuildsEverythingAndARestartRebuildsWithoutDuplicates) {
  // A clean host, but for a leftover sb_parent whose peer is not in the routing namespace, and a
  // rule of the host's own that would accept everything.
  run({"ip", "netns", "delete", "sb_br_ns"});
  // Neither deletion is checked, as there may be nothing to delete. The pair created next is
  // checked, because the test is about replacing it.
  run({"ip", "link", "delete", "sb_parent"});
  ASSERT_EQ(run({"ip", "link", "add", "sb_parent", "type", "veth", "peer", "name", "sb_leftover"})
                .exit_status,
            0);
  // The chain is emptied so that the rule added below is the only one there, and the set-up has to
  // place its own rules before it.
  run({"iptables", "-F", "INPUT"});
  ASSERT_EQ(run({"iptables", "-A", "INPUT", "-j", "ACCEPT"}).exit_status, 0);
  {
    // One capture for each run, so that the message about the missing namespace can be demanded in
    // the first and ruled out in the second.
    qo::base::log::CaptureLog log;
    const auto result = qo::network::setup_host_network();
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_TRUE(
        log.contains(qo::base::log::Level::Debug, "sandbox::net", "netns sb_br_ns doesn't exist"));
  }
  expect_host_network();
  // Both ends of a veth pair vanish together, so a missing sb_leftover means that the old
  // sb_parent was deleted and a new one made.
  EXPECT_NE(run({"ip", "link", "show", "sb_leftover"}).exit_status, 0);

  {
    qo::base::log::CaptureLog log;
    const auto result = qo::network::setup_host_network();
    ASSERT_TRUE(result.has_value()) << result.error().text();
    // This time the namespace exists, so the set-up has to cope with its own earlier rules and
    // links.
    EXPECT_FALSE(log.contains_fragment("doesn't exist"));
  }
  expect_host_network();
}

TEST(SetupHostNetwork, MissingProgramStopsIt) {
  const char* saved = std::getenv("PATH");
  // A copy, because the pointer from getenv may no longer be valid once setenv has replaced the
  // value.
  const std::string path = saved ? saved : "";
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  const auto result = qo::network::setup_host_network();
  ::setenv("PATH", path.c_str(), 1);
  // Checked only after PATH has been restored, since a failed ASSERT would return and leave the
  // empty directory in PATH for later tests.
  ASSERT_FALSE(result.has_value());
  // The program is reported by its bare name, as no path for it was ever found.
  EXPECT_EQ(result.error().text(), "iptables command not found");
}

// The look-up applies to the namespace of the calling thread, hence the callback. if_nametoindex
// returns 0 when there is no such link, and the result stays false if the callback is not run.
bool link_exists_in(const std::string& netns_path, const std::string& name) {
  bool exists = false;
  EXPECT_TRUE(qo::test::in_network_namespace(
      netns_path, [&] { exists = ::if_nametoindex(name.c_str()) != 0; }));
  return exists;
}

// Sends `query` from `source` (any address when empty) in the namespace at `netns_path` to `to`
// and returns the answer that comes back within `wait`, with the address it came from.
std::optional<Bytes> exchange(const std::string& netns_path, const Bytes& query,
                              const sockaddr_in& to, std::string& answered_from,
                              const char* source = nullptr,
                              std::chrono::seconds wait = std::chrono::seconds(10)) {
  std::optional<Bytes> answer;
  qo::test::in_network_namespace(netns_path, [&] {
    // Opened inside the callback, because a socket stays for life in the namespace where it was
    // created.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A zero timeout would mean waiting for ever, so `wait` must be at least one second.
    const timeval timeout{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Port 0 lets the kernel choose the port. Binding works only for an address that the namespace
    // owns, so a test which borrows one has to add it to the link first.
    if (source != nullptr) {
      const sockaddr_in local = ipv4(source, 0);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Without the bind the query would leave from the real address, and a test about a
        // borrowed source would then say nothing; the failure makes that visible.
        ADD_FAILURE() << "bind " << source << ": " << std::strerror(errno);
      }
    }
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) > 0) {
      // No UDP payload over IPv4 exceeds 65507 bytes, so the answer always fits.
      Bytes buffer(65536);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // A timeout gives -1 and leaves `answer` empty, which is the result that tests for blocked
      // traffic expect.
      if (n >= 0) {
        buffer.resize(static_cast<std::size_t>(n));
        answer = buffer;
        char host[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        answered_from = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
      }
    }
    ::close(fd);
  });
  return answer;
}

// A UDP echo server in the namespace at `netns_path`: answers each datagram with its own bytes.
class Echo {
 public:
  // The socket is bound before the thread starts, so a datagram sent right after construction
  // waits in the queue and is not lost. The thread never enters the namespace itself; the socket
  // keeps it.
  Echo(const std::string& netns_path, const char* address, std::uint16_t port) {
    qo::test::in_network_namespace(netns_path, [&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in local = ipv4(address, port);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    });
    thread_ = std::thread([this] {
      Bytes buffer(2048);
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        // After the shutdown in the destructor, recvfrom returns 0 and the loop ends. An empty
        // datagram looks the same, so probes must carry at least one byte.
        if (n <= 0) return;
        // Counted before the reply is sent, so a test that sees no answer can still tell whether
        // the request arrived.
        ++received;
        ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), length);
      }
    });
  }
  // The order matters: shutdown wakes the blocked thread, join waits until it has stopped using
  // the descriptor, and only then may the descriptor be closed.
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Atomic because the server thread writes it while the test reads it.
  std::atomic<int> received{0};

 private:
  int fd_ = -1;
  std::thread thread_;
};

// The forwarder in it serves the sandboxes' look-ups while the result lives.
qo::sandbox::HostNetwork host_network(std::size_t slots = qo::network::MAX_SLOTS) {
  // A network that cannot be started throws, since no test that asked for one could go on.
  auto network = qo::sandbox::start_host_network({}, slots);
  if (!network) throw std::runtime_error(network.error().text());
  return std::move(*network);
}

// Polls until the kernel has removed the router's end of a link, which happens some time after the
// sandbox's namespace has ended. It gives up after 20 s and returns false, so the caller fails and
// does not hang.
bool wait_until_gone(const std::string& router_link) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (link_exists_in("/run/netns/sb_br_ns", router_link)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Loopback up, with the addresses the kernel gives it then.
void expect_loopback_up(const std::string& pid) {
  const auto addresses = run({"nsenter", "-t", pid, "-n", "ip", "-o", "addr", "show", "dev", "lo"});
  EXPECT_NE(addresses.out.find("inet 127.0.0.1/8"), std::string::npos) << addresses.out;
  EXPECT_NE(addresses.out.find("inet6 ::1/128"), std::string::npos) << addresses.out;
  const auto link = run({"nsenter", "-t", pid, "-n", "ip", "-o", "link", "show", "lo"});
  EXPECT_NE(link.out.find(",UP"), std::string::npos) << link.out;
}

TEST(SandboxLinks, LoopbackComesUpWithoutALinkToo) {
  NetnsChild child;
  const std::string pid = std::to_string(child.pid());
  // A new network namespace starts with its loopback down and without an address. Checking that
  // first shows that the later state comes from bring_up_loopback.
  EXPECT_EQ(run({"nsenter", "-t", pid, "-n", "ip", "-o", "addr", "show", "dev", "lo"})
                .out.find("127.0.0.1"),
            std::string::npos);
  // The text is compared instead of has_value(), so a failure prints the reason.
  ASSERT_EQ(error_text(qo::network::bring_up_loopback(child.pid())), "(success)");
  expect_loopback_up(pid);
  // Twice is harmless; a process that is gone is an error.
  EXPECT_EQ(error_text(qo::network::bring_up_loopback(child.pid())), "(success)");
  child.kill();
  EXPECT_EQ(qo::network::bring_up_loopback(child.pid()).error().os_errno, ENOENT);
}

TEST(SandboxLinks, EachSandboxGetsItsOwnPointToPointLinkAndTheSameGatewayAndNameServer) {
  // Declared first and therefore destroyed last: the slots, the children and the fake upstream go
  // before the network that served them.
  auto network = host_network();
  const auto& links = network.links;
  FakeNameServer upstream;
  NetnsChild first, second;
  // The order of these two calls fixes the expected values below, as the first slot stands for
  // .174 and the second for .175. In `**first_slot` one star unwraps the result and the other
  // reaches the slot.
  auto first_slot = links->acquire();
  auto second_slot = links->acquire();
  ASSERT_TRUE(first_slot && second_slot);
  ASSERT_EQ(error_text(links->connect(**first_slot, first.pid())), "(success)");
  ASSERT_EQ(error_text(links->connect(**second_slot, second.pid())), "(success)");
  EXPECT_TRUE(qo::network::check_ip_forwarding().has_value());

  // The number at the end of the router's link name is the slot: slot 0 has sb_child_br0 and .174,
  // slot 1 has sb_child_br1 and .175.
  const struct {
    NetnsChild& child;
    const char* address;
    const char* router_link;
  } sandboxes[] = {{first, "172.21.86.174", "sb_child_br0"},
                   {second, "172.21.86.175", "sb_child_br1"}};
  for (const auto& [child, address, router_link] : sandboxes) {
    const std::string pid = std::to_string(child.pid());
    const auto own =
        run({"nsenter", "-t", pid, "-n", "ip", "-o", "-4", "addr", "show", "dev", "sb_child"});
    // The /32 peer means that the gateway is the sandbox's only neighbour; another sandbox is
    // never on the same link.
    EXPECT_NE(own.out.find(fmt::format("inet {} peer 172.21.86.173/32", address)),
              std::string::npos)
        << own.out;
    EXPECT_EQ(run({"nsenter", "-t", pid, "-n", "ip", "route", "show", "default"}).out,
              "default via 172.21.86.173 dev sb_child \n");
    expect_loopback_up(pid);
    // The router's end carries .173 on both links and is told apart by its peer, which is how two
    // sandboxes can share one gateway address.
    EXPECT_NE(in_router({"ip", "-o", "-4", "addr", "show", "dev", router_link})
                  .find(fmt::format("inet 172.21.86.173 peer {}/32", address)),
              std::string::npos);

    // A name look-up goes through the forwarder to the fake upstream on 127.0.0.1, and the answer
    // comes from 172.21.86.173:53.
    const Bytes query = qo::test::make_query(0x6001, "inside.example");
    std::string from;
    const auto answer = exchange(child.netns_path(), query, ipv4("172.21.86.173", 53), from);
    ASSERT_TRUE(answer.has_value()) << address;
    EXPECT_EQ(*answer, FakeNameServer::answer_for(query));
    EXPECT_EQ(from, "172.21.86.173:53");
  }
  // One query from each sandbox must have reached the upstream.
  EXPECT_TRUE(upstream.wait_for_queries(2));
  // Nothing of a sandbox link is in the daemon's namespace.
  EXPECT_EQ(::if_nametoindex("sb_child"), 0u);
  // Called without entering a namespace, so this looks where the test process, and with it the
  // daemon code, runs.
  EXPECT_EQ(::if_nametoindex("sb_child_br0"), 0u);
}

TEST(SandboxLinks, SandboxesCannotReachOrImpersonateEachOther) {
  auto network = host_network();
  const auto& links = network.links;
  FakeNameServer upstream;
  NetnsChild victim, attacker;
  auto victim_slot = links->acquire();
  auto attacker_slot = links->acquire();
  ASSERT_TRUE(victim_slot && attacker_slot);
  ASSERT_EQ(error_text(links->connect(**victim_slot, victim.pid())), "(success)");
  ASSERT_EQ(error_text(links->connect(**attacker_slot, attacker.pid())), "(success)");
  const std::string victim_address = (*victim_slot)->address().text();
  const Bytes probe = qo::test::make_query(0x7001, "probe.example");
  std::string from;

  // Direct traffic to another sandbox's address goes nowhere.
  Echo echo(victim.netns_path(), victim_address.c_str(), 7000);
  EXPECT_FALSE(exchange(attacker.netns_path(), probe, ipv4(victim_address.c_str(), 7000), from,
                        nullptr, std::chrono::seconds(1)));
  // A missing answer could also mean a lost reply; a count of 0 shows that the request itself did
  // not arrive.
  EXPECT_EQ(echo.received.load(), 0);

  // The attacker is root in its namespace and takes the victim's address on its own link: what it
  // sends with that source is dropped, and answers to that address go to the victim.
  const std::string attacker_pid = std::to_string(attacker.pid());
  // Without this the bind inside exchange would fail, as the namespace would not own the address.
  ASSERT_EQ(run({"nsenter", "-t", attacker_pid, "-n", "ip", "addr", "add", victim_address + "/32",
                 "dev", "sb_child"})
                .exit_status,
            0);
  EXPECT_FALSE(exchange(attacker.netns_path(), probe, ipv4("172.21.86.173", 53), from,
                        victim_address.c_str(), std::chrono::seconds(2)));
  // An empty list shows that the query was dropped before it got to the upstream, not just that
  // its answer went to the other sandbox.
  EXPECT_TRUE(upstream.queries().empty());
  const Bytes own = qo::test::make_query(0x7002, "victim.example");
  // The rightful owner of the address is still served while the second sandbox holds it too.
  const auto answer = exchange(victim.netns_path(), own, ipv4("172.21.86.173", 53), from);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, FakeNameServer::answer_for(own));
  // The one query is the owner's; neither the earlier probe nor a late copy of it got through.
  EXPECT_EQ(upstream.queries().size(), 1u);
  // Even the echo through the victim's own address from a spoofed source never reaches it.
  EXPECT_FALSE(exchange(attacker.netns_path(), probe, ipv4(victim_address.c_str(), 7000), from,
                        victim_address.c_str(), std::chrono::seconds(1)));
  EXPECT_EQ(echo.received.load(), 0);
}

TEST(SandboxLinks, ASlotComesBackOnlyAfterItsLinkIsGoneAndBeyondThePoolARunFailsAtOnce) {
  // A pool of two can be used up with two calls.
  auto network = host_network(2);
  const auto& links = network.links;
  auto first = std::make_unique<NetnsChild>();
  auto first_slot = links->acquire();
  auto second_slot = links->acquire();
  ASSERT_TRUE(first_slot && second_slot);
  EXPECT_EQ((*first_slot)->address().text(), "172.21.86.174");
  EXPECT_EQ((*second_slot)->address().text(), "172.21.86.175");
  // Only the first slot gets a link. That difference decides below when each of them may be handed
  // out again.
  ASSERT_EQ(error_text(links->connect(**first_slot, first->pid())), "(success)");

  // Both slots stay held while it asks: an acquire that waited for one to come back would never
  // return here, so its error is the proof that it fails at once.
  auto beyond = links->acquire();
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(),
            "sandbox network limit reached: all 2 sandbox addresses are in use or their links not "
            "yet removed by the kernel");

  // A slot whose link was never made is free again at once.
  second_slot->reset();
  // .175 returns straight away, because there is no link that the kernel would still have to
  // remove.
  auto again = links->acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->address().text(), "172.21.86.175");
  again->reset();

  // A slot given back while its link still exists is not handed out until the kernel has removed
  // the link, which it does once the sandbox's namespace has ended.
  first_slot->reset();
  // The lower address .174 has been given back as well, but sb_child_br0 still exists, so the pool
  // must pass over it and offer .175.
  auto while_linked = links->acquire();
  ASSERT_TRUE(while_linked);
  EXPECT_EQ((*while_linked)->address().text(), "172.21.86.175");
  // .175 is now held and .174 still waits for its link to go, so nothing is left in a pool of two.
  EXPECT_FALSE(links->acquire());
  // Destroying the child ends its namespace, and the kernel then removes both ends of the veth
  // pair. The child is held by pointer so that this can happen in the middle of the test.
  first.reset();
  ASSERT_TRUE(wait_until_gone("sb_child_br0"));
  auto after = links->acquire();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->address().text(), "172.21.86.174");
  // `while_linked` holds .175 and `after` holds .174; the slots that were given back earlier no
  // longer count.
  EXPECT_EQ(links->in_use(), 2u);
}

TEST(SandboxLinks, SlotAddressesCoverTheRangeButTheGatewayAndTheHostLink) {
  // A set drops duplicates, so its size equals the number of slots only if no two slots share an
  // address.
  std::set<std::string> seen;
  for (std::size_t slot = 0; slot < qo::network::MAX_SLOTS; ++slot) {
    seen.insert(qo::network::slot_address(slot).text());
  }
  EXPECT_EQ(seen.size(), qo::network::MAX_SLOTS);
  // The first and last are the network and broadcast addresses of the /24, .1 and .2 are the two
  // ends of the host link, and .173 is the gateway.
  for (const char* reserved :
       {"172.21.86.0", "172.21.86.1", "172.21.86.2", "172.21.86.173", "172.21.86.255"}) {
    EXPECT_EQ(seen.count(reserved), 0u) << reserved;
  }
  // Numbering starts just above the gateway and counts up: slot 80 is 174 + 80 = 254, the last
  // address before the broadcast address.
  EXPECT_EQ(qo::network::slot_address(0).text(), "172.21.86.174");
  EXPECT_EQ(qo::network::slot_address(80).text(), "172.21.86.254");
  // Here the count wraps round and skips .255, .0, .1 and .2, so slot 81 lands on .3.
  EXPECT_EQ(qo::network::slot_address(81).text(), "172.21.86.3");
  // 250 - 81 = 169 steps on from .3 give .172, right below the gateway. The 256 addresses less the
  // five reserved ones make 251, which are slots 0 to 250.
  EXPECT_EQ(qo::network::slot_address(250).text(), "172.21.86.172");
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything else, because the tests rewrite links, routes, firewall rules and files,
  // and these must be the private host's.
  qo::test::enter_private_host();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
