// The plumbing runs the real `ip`, `brctl`, `nsenter` and `iptables` inside this binary's private
// test host; sandboxes are stood in for by children in network namespaces of their own.
#include "sandbox/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "sandbox/fsutil.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_host.h"

namespace {

namespace net = sandbox::net;
using qo::test::Bytes;
using qo::test::FakeNameServer;
using qo::test::NetnsChild;
using qo::test::read_file;
using qo::test::run;
using qo::test::TempDir;

// Resolves a bare command name to a path. A name that is not found throws, which GoogleTest
// reports as a failure of the running test, so callers use the result unchecked.
std::string program(std::string_view name) {
  auto path = sandbox::fsutil::find_command(name);
  if (!path) throw std::runtime_error(path.error().text());
  return *path;
}

// Gives an assertion something to print for either outcome; error() is only asked for when the
// result holds no value.
std::string error_text(const sandbox::IoResult<>& result) {
  return result ? std::string("(success)") : result.error().text();
}

// Compares whole lines, so a rule that merely contains `line` is not counted. getline strips the
// newline, so `line` must come without one: "a\nb\na\n" holds "a" twice.
int count_lines(const std::string& text, const std::string& line) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);) count += each == line;
  return count;
}

// Keeps the captured order and drops lines that do not mention `target`, so a test can compare the
// complete list for one log target without being disturbed by others.
std::vector<std::string> lines_of(const qo::log::CaptureLog& log, std::string_view target) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.find(target) != std::string::npos) found.push_back(line);
  }
  return found;
}

// ---- the private test host itself ------------------------------------------------------------

TEST(PrivateHost, StateIsPrivate) {
  // A tmpfs on each directory shows that state written there stays in memory and does not land in
  // the machine's own directories.
  for (const char* directory : {"/run/netns", "/var/lib/qo-sandboxd", "/var/log/qo-sandboxd"}) {
    struct statfs info {};
    ASSERT_EQ(::statfs(directory, &info), 0) << directory;
    EXPECT_EQ(info.f_type, TMPFS_MAGIC) << directory;
  }
  // Loopback is where the fake upstream name server listens, so look-ups that are forwarded stay
  // inside the test.
  EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
}

// ---- run_command ------------------------------------------------------------------------------

TEST(RunCommand, OutcomeTable) {
  // The resolved path is kept because the messages for silent failures and signals begin with the
  // program exactly as it was passed in.
  const std::string sh = program("sh");
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> error;  // nothing: success
  };
  // The doubled backslash leaves \377 for the shell's printf, which writes the byte 0xFF. That
  // byte is never valid UTF-8, so the message carries U+FFFD (EF BF BD) in its place. Standard
  // output, such as "out", must not show up in the message.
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
    const auto result = net::run_command(sh, {"-c", c.script});
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << error_text(result);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), *c.error);
    }
  }
}

TEST(RunCommand, SpawnFailuresCarryTheirErrno) {
  // Here no program ever runs, so there is neither an exit status nor standard error to report,
  // and the errno is what callers can act on.
  auto missing = net::run_command("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  // The explicit length 3 keeps the NUL inside the string. A C argument would end at it and pass
  // just "a", so the call has to be refused instead.
  auto nul = net::run_command(program("true"), {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().os_errno, EINVAL);
}

TEST(RunCommand, HangingProgramIsKilledAndReaped) {
  const std::string sleep = program("sleep");
  // The sleep would last 30 s against a limit of 200 ms, so only the timeout path can end this
  // call.
  const auto result = net::run_command(sleep, {"30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().os_errno, ETIMEDOUT);
  EXPECT_EQ(result.error().text(), sleep + " did not finish within 200 ms and was killed");
  // Nothing left to reap: the sleep was waited for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means that the process has no children at all. A sleep still running would have made
  // waitpid return 0, and an unreaped one its pid.
  EXPECT_EQ(errno, ECHILD);
}

// The background sleep inherits standard error and keeps it open for 30 s after the shell has
// exited. Reading until end of file would therefore run into the 20 s limit. The shell prints the
// pid of the sleep, so the error text is that number and the test can end the process.
TEST(RunCommand, DescendantHoldingStderrDoesNotHoldTheCaller) {
  const auto result = net::run_command(program("sh"), {"-c", "sleep 30 & echo $! >&2; exit 1"},
                                       std::chrono::seconds(20));
  ASSERT_FALSE(result.has_value());
  const std::string text = result.error().text();
  // This has to stop the test on a timeout: the text would then be a message and not a pid, and
  // std::stoi would throw on it.
  ASSERT_NE(result.error().os_errno, ETIMEDOUT) << text;
  ::kill(std::stoi(text), SIGKILL);
}

// ---- resolver file ------------------------------------------------------------------------------

TEST(WriteResolvConf, WritesTheOneLineOverAnyContent) {
  TempDir dir;
  // The old content is longer than the line that replaces it, so the exact comparison also shows
  // that nothing of it is left behind the new line.
  const std::string existing =
      dir.file("existing", "nameserver 192.0.2.1\nnameserver 192.0.2.2\nsearch a b c\n");
  ASSERT_TRUE(net::write_resolv_conf(existing).has_value());
  EXPECT_EQ(read_file(existing), "nameserver 172.21.86.173\n");

  const std::string created = dir.path() + "/created";
  // The raw form takes a C string and returns 0 or an errno value instead of a result object. This
  // call also covers a file that does not exist yet.
  EXPECT_EQ(net::write_resolv_conf_raw(created.c_str()), 0);
  EXPECT_EQ(read_file(created), "nameserver 172.21.86.173\n");

  // The parent directory is missing, so the file cannot be created, and both forms must report the
  // same errno.
  const std::string unreachable = dir.path() + "/missing/resolv.conf";
  EXPECT_EQ(net::write_resolv_conf_raw(unreachable.c_str()), ENOENT);
  const auto failed = net::write_resolv_conf(unreachable);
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
  // Blanks around the number are ignored, and a number other than 1 counts as disabled. Text that
  // is no unsigned number, "-1" included, gives two lines: first the general warning, then the
  // reason with the value quoted and its newline written as \n.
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
    // Without content no file is written, so the path names something that does not exist.
    const std::string path = c.content ? dir.file(c.name, *c.content) : dir.path() + "/" + c.name;
    std::vector<std::string> expected = c.lines;
    for (auto& line : expected) {
      // The 6 is the length of "{path}". Only the first occurrence is replaced, which is enough
      // because no expected line has two.
      if (auto at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, path);
    }
    qo::log::CaptureLog log;
    // The check only informs: even a missing or unreadable value is a success for the caller and
    // shows in the log alone.
    EXPECT_TRUE(net::check_ip_forwarding(path).has_value());
    EXPECT_EQ(lines_of(log, "sandbox::options"), expected);
  }
}

// ---- host and sandbox networks ----------------------------------------------------------------

struct Rule {
  std::vector<std::string> list;  // iptables -S arguments
  // Written just as `iptables -S` prints the rule, since count_lines compares it with whole lines.
  std::string line;
};
const Rule RULES[] = {
    {{"iptables", "-t", "nat", "-S", "POSTROUTING"},
     "-A POSTROUTING -s 172.21.86.172/30 -j MASQUERADE"},
    {{"iptables", "-t", "filter", "-S", "FORWARD"}, "-A FORWARD -i sb_parent -j ACCEPT"},
    {{"iptables", "-t", "filter", "-S", "FORWARD"},
     "-A FORWARD -o sb_parent -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"},
};

// Reads the result back through `ip` and `iptables` rather than relying on what the set-up
// returned. It runs after a first start and after a restart, which must leave the same state.
void expect_host_network() {
  // The `master` filter lists only the ports of sb_br, so finding sb_parent_br here proves that it
  // is attached and not just present.
  const auto enslaved =
      run({"ip", "netns", "exec", "sb_br_ns", "ip", "-o", "link", "show", "master", "sb_br"});
  EXPECT_NE(enslaved.out.find("sb_parent_br"), std::string::npos) << enslaved.out << enslaved.err;
  const auto bridge = run({"ip", "netns", "exec", "sb_br_ns", "ip", "-o", "link", "show", "sb_br"});
  // The comma ties the match to the UP flag in a list such as <BROADCAST,MULTICAST,UP,LOWER_UP>;
  // LOWER_UP alone would not match.
  EXPECT_NE(bridge.out.find(",UP"), std::string::npos) << bridge.out << bridge.err;
  const auto address = run({"ip", "-o", "-4", "addr", "show", "dev", "sb_parent"});
  EXPECT_NE(address.out.find("inet 172.21.86.173/30"), std::string::npos) << address.out;
  const auto link = run({"ip", "-o", "link", "show", "sb_parent"});
  EXPECT_NE(link.out.find(",UP"), std::string::npos) << link.out;
  for (const auto& rule : RULES) {
    // Zero would mean a missing rule, and two would mean that a restart added it again.
    EXPECT_EQ(count_lines(run(rule.list).out, rule.line), 1) << rule.line;
  }
}

TEST(SetupHostNetwork, FirstStartBuildsEverythingAndARestartRebuildsWithoutDuplicates) {
  // A clean host, but for a leftover sb_parent whose peer is not in the bridge namespace.
  run({"ip", "netns", "delete", "sb_br_ns"});
  // The outcome of both deletions is ignored, because neither the namespace nor the link need
  // exist yet. Creating the leftover pair below must succeed, as the test depends on it.
  run({"ip", "link", "delete", "sb_parent"});
  ASSERT_EQ(run({"ip", "link", "add", "sb_parent", "type", "veth", "peer", "name", "sb_leftover"})
                .exit_status,
            0);
  {
    // Each set-up gets a capture of its own, so the second block judges only what the second run
    // logged.
    qo::log::CaptureLog log;
    const auto result = net::setup_host_network();
    ASSERT_TRUE(result.has_value()) << error_text(result);
    EXPECT_TRUE(
        log.contains(qo::log::Level::Debug, "sandbox::net", "netns sb_br_ns doesn't exist"));
  }
  expect_host_network();
  // Deleting one end of a veth pair deletes the other. That sb_leftover is gone shows that the old
  // pair was removed and not taken over.
  EXPECT_NE(run({"ip", "link", "show", "sb_leftover"}).exit_status, 0);

  {
    qo::log::CaptureLog log;
    const auto result = net::setup_host_network();
    ASSERT_TRUE(result.has_value()) << error_text(result);
    // On the second run the namespace is already there, so this run takes the path for existing
    // state, where duplicates could arise.
    EXPECT_FALSE(log.contains_fragment("doesn't exist"));
  }
  expect_host_network();
}

// Lets a test run alone or in any order: the network is built only when the bridge or sb_parent is
// missing. The probe looks at those two links and not at addresses or rules. A failed ASSERT in
// here leaves this helper only, not the test that called it.
void ensure_host_network() {
  if (run({"ip", "netns", "exec", "sb_br_ns", "ip", "link", "show", "sb_br"}).exit_status == 0 &&
      run({"ip", "link", "show", "sb_parent"}).exit_status == 0) {
    return;
  }
  const auto result = net::setup_host_network();
  ASSERT_TRUE(result.has_value()) << error_text(result);
}

TEST(AttachToBridge, FailureCarriesTheStandardErrorOfBrctl) {
  ensure_host_network();
  const auto result = net::attach_to_bridge(program("brctl"), program("ip"), "sb_no_such");
  ASSERT_FALSE(result.has_value());
  // Only the interface name and the final newline are checked, because the wording belongs to
  // brctl. The newline shows that its text is passed on untrimmed.
  EXPECT_NE(result.error().text().find("sb_no_such"), std::string::npos) << result.error().text();
  EXPECT_TRUE(result.error().text().ends_with("\n"));
}

TEST(SetupHostNetwork, MissingProgramStopsIt) {
  const char* saved = std::getenv("PATH");
  // Copied before setenv runs, since changing the variable may invalidate the pointer that getenv
  // returned.
  const std::string path = saved ? saved : "";
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  const auto result = net::setup_host_network();
  ::setenv("PATH", path.c_str(), 1);
  // The assertions wait until PATH is back: an ASSERT returns at once, and later tests would
  // otherwise find no programs.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "brctl command not found");
}

// if_nametoindex looks in the namespace of the calling thread and returns 0 for an unknown name,
// so it must run inside the callback. If the callback never runs, the answer stays false and the
// EXPECT records why.
bool link_exists_in(const std::string& netns_path, const char* name) {
  bool exists = false;
  EXPECT_TRUE(
      qo::test::in_network_namespace(netns_path, [&] { exists = ::if_nametoindex(name) != 0; }));
  return exists;
}

// Sends one datagram to port 53 of the gateway and waits up to 10 s. `source` is written only when
// an answer arrives; a failed send or a timeout returns nothing.
std::optional<Bytes> query_from(const std::string& netns_path, const Bytes& query,
                                std::string& source) {
  std::optional<Bytes> answer;
  qo::test::in_network_namespace(netns_path, [&] {
    // A socket belongs to the namespace in which it is created, so it has to be opened in here and
    // not before the switch.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, "172.21.86.173", &to.sin_addr);
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >
        0) {
      // Larger than the biggest UDP payload over IPv4, 65507 bytes, so an answer cannot be cut
      // short.
      Bytes buffer(65536);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // An empty datagram is still an answer; only a negative result, such as a timeout, counts as
      // none.
      if (n >= 0) {
        buffer.resize(static_cast<std::size_t>(n));
        answer = buffer;
        char host[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        source = std::string(host) + ":" + std::to_string(ntohs(from.sin_port));
      }
    }
    ::close(fd);
  });
  return answer;
}

TEST(SetupSandboxNetwork, ChildGetsItsLinkRouteAndNameServerAndTheNextChildItsOwn) {
  ensure_host_network();
  FakeNameServer upstream;
  auto first = std::make_unique<NetnsChild>();
  const std::string pid = std::to_string(first->pid());

  const auto setup = net::setup_sandbox_network(first->pid());
  ASSERT_TRUE(setup.has_value()) << error_text(setup);
  EXPECT_TRUE(net::check_ip_forwarding().has_value());

  // nsenter switches just the network namespace (-n), so `ip` itself still comes from the test
  // host's file system.
  const auto address =
      run({"nsenter", "-t", pid, "-n", "ip", "-o", "-4", "addr", "show", "dev", "sb_child"});
  EXPECT_NE(address.out.find("inet 172.21.86.174/30"), std::string::npos) << address.out;
  const auto route = run({"nsenter", "-t", pid, "-n", "ip", "route", "show", "default"});
  EXPECT_NE(route.out.find("default via 172.21.86.173 dev sb_child"), std::string::npos)
      << route.out;
  const auto port =
      run({"ip", "netns", "exec", "sb_br_ns", "ip", "-o", "link", "show", "master", "sb_br"});
  EXPECT_NE(port.out.find("sb_child_br"), std::string::npos) << port.out;

  // A name look-up from inside goes through the forwarder to the fake upstream on 127.0.0.1.
  const Bytes query = qo::test::make_query(0x6001, "inside.example");
  std::string source;
  const auto answer = query_from(first->netns_path(), query, source);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, FakeNameServer::answer_for(query));
  // The reply must come from the address that was asked, because resolvers ignore answers from
  // elsewhere.
  EXPECT_EQ(source, "172.21.86.173:53");
  ASSERT_TRUE(upstream.wait_for_queries(1));
  // The forwarder has to pass the query on byte for byte.
  EXPECT_EQ(upstream.queries()[0].bytes, query);

  // While the first child's pair exists, the fixed names make the next set-up fail with ip's text.
  NetnsChild second;
  const auto clash = net::setup_sandbox_network(second.pid());
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().text(), "RTNETLINK answers: File exists\n");

  // The kernel removes the pair after the first child's namespace has died, asynchronously.
  first->kill();
  const auto killed = std::chrono::steady_clock::now();
  // Bounds the wait, so that a link which never goes away fails the assertion below and does not
  // hang the test.
  const auto deadline = killed + std::chrono::seconds(20);
  while (link_exists_in("/run/netns/sb_br_ns", "sb_child_br") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The figure includes the polling interval and the time spent entering the namespace, so it is
  // an upper bound.
  const auto gone = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - killed);
  // The loop also ends at the deadline, so the link is looked up once more to tell the two cases
  // apart.
  ASSERT_FALSE(link_exists_in("/run/netns/sb_br_ns", "sb_child_br"));
  RecordProperty("veth_pair_gone_after_us", std::to_string(gone.count()));
  std::printf("sb_child_br gone %lld us after the child was reaped\n",
              static_cast<long long>(gone.count()));

  // The same child that was refused before is used again, which shows that the failed attempt left
  // nothing in the way of a retry.
  const auto again = net::setup_sandbox_network(second.pid());
  ASSERT_TRUE(again.has_value()) << error_text(again);
  const auto second_address = run({"nsenter", "-t", std::to_string(second.pid()), "-n", "ip", "-o",
                                   "-4", "addr", "show", "dev", "sb_child"});
  EXPECT_NE(second_address.out.find("inet 172.21.86.174/30"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: the tests change links, firewall rules and files, and those changes have to
  // land in the private host.
  qo::test::enter_private_host();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
