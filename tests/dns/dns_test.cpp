// The forwarder runs for real inside this binary's private test host: clients on 127.0.0.1 query
// 172.21.86.173 (an address of lo here), and the upstream is a fake name server on 127.0.0.1:53.
// Each test starts a forwarder of its own and stops it, and nothing of it may be left then.
#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "dns/forwarder.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_host.h"

namespace {

using qo::test::Bytes;
using qo::test::FakeNameServer;
using qo::test::ipv4;
using qo::test::make_query;
using qo::test::TempDir;

constexpr const char* CRASH_PREFIX =
    "WARNING: DNS forwarding thread has crashed.  Hostname lookups from within the sandbox "
    "probably will not work.  Error: ";

// A resolver's socket on 127.0.0.1 with a bounded receive.
class Client {
 public:
  explicit Client(const char* host = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = ipv4(host, port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error(std::string("client socket: ") + std::strerror(errno));
    }
    const timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Room for every datagram of a flood, however late the test reads them.
  void enlarge_receive_buffer() const {
    const int bytes = 16 << 20;
    ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes), 0)
        << std::strerror(errno);
  }

  // True when a datagram waits to be read; never waits itself.
  bool has_datagram() const {
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

  std::uint16_t port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  void send(const Bytes& bytes, const char* host = "172.21.86.173",
            std::uint16_t port = qo::dns::DNS_PORT) const {
    const sockaddr_in to = ipv4(host, port);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  struct Reply {
    Bytes bytes;
    std::string source;
  };
  std::optional<Reply> receive() const {
    Bytes buffer(65536);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) return std::nullopt;
    char host[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &source.sin_addr, host, sizeof host);
    buffer.resize(static_cast<std::size_t>(n));
    return Reply{buffer, std::string(host) + ":" + std::to_string(ntohs(source.sin_port))};
  }

 private:
  int fd_ = -1;
};

std::size_t entries_of(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

std::size_t thread_count() {
  return entries_of("/proc/self/task");
}
std::size_t descriptor_count() {
  return entries_of("/proc/self/fd");
}

// Clock ticks the thread named `name` has run, user and system; nothing when there is none.
std::optional<long> cpu_ticks_of(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (!std::getline(comm, text) || text != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the parenthesised name: state is the 3rd field, utime the 14th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) fields >> field;
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
  }
  return std::nullopt;
}

template <class Predicate>
bool eventually(Predicate predicate) {
  return qo::test::eventually(predicate, std::chrono::seconds(20), std::chrono::milliseconds(10));
}

struct Upstream {
  std::string name_server = "127.0.0.1";
  std::uint16_t port = qo::dns::DNS_PORT;
  std::chrono::milliseconds timeout = qo::dns::UPSTREAM_TIMEOUT;
};

// The settings of a forwarder on 172.21.86.173:`listen_port` that relays to `upstream`.
qo::dns::ForwarderSettings own_settings(const TempDir& dir, std::uint16_t listen_port,
                                        const Upstream& upstream = {}) {
  qo::dns::ForwarderSettings settings;
  settings.resolv_conf = dir.file(fmt::format("resolv.conf.{}", listen_port),
                                  fmt::format("nameserver {}\n", upstream.name_server));
  settings.listen_port = listen_port;
  settings.upstream_port = upstream.port;
  settings.upstream_timeout = upstream.timeout;
  return settings;
}

// A forwarder started for one test, with the log captured while it lives. Stopping it must leave
// the process as it found it: the forwarder's thread and every descriptor of its are gone. So
// whatever else a test makes that holds a descriptor is made before it, or gone before its stop.
class Forwarder {
 public:
  explicit Forwarder(const qo::dns::ForwarderSettings& settings = {})
      : threads_(thread_count()), descriptors_(descriptor_count()) {
    auto started = qo::dns::DnsForwarder::start(settings);
    if (!started) throw std::runtime_error(started.error().text());
    forwarder_ = std::move(*started);
    if (log_.contains_fragment(CRASH_PREFIX)) {
      throw std::runtime_error(::testing::PrintToString(log_.lines()));
    }
    EXPECT_EQ(thread_count(), running_threads());
  }
  ~Forwarder() { stop(); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // One thread of its own, however many clients it serves.
  std::size_t running_threads() const { return threads_ + 1; }
  const qo::base::log::CaptureLog& log() const { return log_; }
  const qo::dns::ForwarderCounters& counters() const { return *forwarder_.counters(); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    forwarder_.stop();
    // The joined thread may stay listed for a moment while the kernel finishes its exit.
    EXPECT_TRUE(eventually([&] { return thread_count() == threads_; }))
        << thread_count() << " threads, " << threads_ << " before the start";
    EXPECT_EQ(descriptor_count(), descriptors_);
  }

 private:
  qo::base::log::CaptureLog log_;
  const std::size_t threads_;
  const std::size_t descriptors_;
  qo::dns::DnsForwarder forwarder_;
  bool stopped_ = false;
};

// ---- the upstream name server from the resolver file ----------------------------------------

// The result with the error as its text, to compare with a table.
std::expected<std::string, std::string> as_text(const qo::base::IoResult<std::string>& result) {
  if (!result) return std::unexpected(result.error().text());
  return *result;
}

TEST(ReadUpstreamNameserver, Cases) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    // "{path}" stands for the file's path.
    std::expected<std::string, std::string> result;
  };
  const Case cases[] = {
      {"empty", "", "127.0.0.1"},
      {"no_nameserver_line", "# generated\nsearch example.test\noptions ndots:1\n", "127.0.0.1"},
      {"first_of_two_malformed", "search x\nnameserver\nnameserver 192.0.2.1\n",
       std::unexpected("malformed 'nameserver' entry in {path}: \"nameserver\"")},
      {"malformed_shows_escapes", "nameserver \t \n",
       std::unexpected("malformed 'nameserver' entry in {path}: \"nameserver \\t \"")},
      {"three_tokens", "nameserver 192.0.2.7 extra\n", "192.0.2.7"},
      {"leading_blanks_do_not_count", "  nameserver 192.0.2.1\nnameserver 192.0.2.2\n",
       "192.0.2.2"},
      {"leading_blanks_only", "\tnameserver 192.0.2.1\n", "127.0.0.1"},
      {"comment_does_not_count", "#nameserver 192.0.2.1\n", "127.0.0.1"},
      {"longer_first_word_counts", "nameserverX 192.0.2.3\n", "192.0.2.3"},
      {"first_valid_second_ignored", "nameserver 192.0.2.4\nnameserver bogus\n", "192.0.2.4"},
      {"invalid_address", "nameserver 300.1.2.3\n", std::unexpected("invalid IP address syntax")},
      {"host_name_is_no_address", "nameserver dns.example\n",
       std::unexpected("invalid IP address syntax")},
      {"ipv6", "nameserver fd00::53\n", "fd00::53"},
      {"crlf", "nameserver 192.0.2.5\r\n", "192.0.2.5"},
      {"no_final_newline", "search x\nnameserver 192.0.2.6", "192.0.2.6"},
      {"unicode_blank_separates", "nameserver\u00a0192.0.2.8\n", "192.0.2.8"},
      {"bad_utf8_before", "search x\n\xff\xfe\nnameserver 192.0.2.1\n",
       std::unexpected("failed to parse line 2 from {path}")},
      {"bad_utf8_after_is_not_read", "nameserver 192.0.2.9\n\xff\n", "192.0.2.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name, c.content);
    auto expected = c.result;
    if (!expected) {
      std::string text = expected.error();
      if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
      expected = std::unexpected(text);
    }
    EXPECT_EQ(as_text(qo::dns::read_upstream_nameserver(path)), expected);
  }
}

TEST(ReadUpstreamNameserver, UnopenableFile) {
  TempDir dir;
  const std::string path = dir.path() + "/missing/resolv.conf";
  EXPECT_EQ(as_text(qo::dns::read_upstream_nameserver(path)),
            std::unexpected("could not open " + path + ": No such file or directory (os error 2)"));
}

TEST(ReadUpstreamNameserver, DefaultsToTheHostFile) {
  // A host file naming another address than the fallback 127.0.0.1, for this test alone: the
  // private test host's own file is unlinked, so nothing can be mounted over it, and a directory
  // holding the other file is bound over /etc instead.
  TempDir etc(0755);
  etc.file("resolv.conf", "nameserver 192.0.2.53\n");
  ASSERT_EQ(::mount(etc.path().c_str(), "/etc", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  const auto upstream = qo::dns::read_upstream_nameserver();
  ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0) << std::strerror(errno);
  EXPECT_EQ(upstream, "192.0.2.53");
  EXPECT_EQ(qo::dns::read_upstream_nameserver(), "127.0.0.1");
}

TEST(Quoted, EscapesControlCharacters) {
  EXPECT_EQ(qo::dns::quoted("a\"b\\c\n\r\t\x01\x7f\u00e9"),
            "\"a\\\"b\\\\c\\n\\r\\t\\u{1}\\u{7f}\u00e9\"");
}

// ---- start and stop ---------------------------------------------------------------------------

TEST(StartDnsForwarder, ResolverFileErrorsAreReturned) {
  TempDir dir;
  qo::dns::ForwarderSettings settings;
  settings.resolv_conf = dir.file("resolv.conf", "nameserver\n");
  settings.listen_port = 5390;
  const auto started = qo::dns::DnsForwarder::start(settings);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(),
            "malformed 'nameserver' entry in " + settings.resolv_conf + ": \"nameserver\"");
}

TEST(StartDnsForwarder, TakenPortIsLoggedAndStartGoesOn) {
  qo::test::in_new_network_namespace([] {
    ASSERT_EQ(qo::test::run({"ip", "addr", "add", "172.21.86.173/32", "dev", "lo"}).exit_status, 0);
    Client squatter("172.21.86.173", qo::dns::DNS_PORT);
    qo::base::log::CaptureLog log;
    const std::size_t threads = thread_count();
    const std::size_t descriptors = descriptor_count();
    auto started = qo::dns::DnsForwarder::start();
    EXPECT_TRUE(started.has_value());
    EXPECT_TRUE(log.contains(qo::base::log::Level::Debug, "sandbox::dns",
                             std::string(CRASH_PREFIX) +
                                 "Unable to bind to 172.21.86.173:53: Address already in use "
                                 "(os error 98)"))
        << ::testing::PrintToString(log.lines());
    // A forwarder that relays nothing holds nothing either.
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(descriptor_count(), descriptors);
  });
}

// Stopping answers every query still waiting for the upstream server, however far its time-out,
// and gives the listening address back at once.
TEST(DnsForwarder, StopAnswersWaitingQueriesAndFreesTheAddress) {
  Client silent_server("127.0.0.1", 5394);
  Client client;
  TempDir dir;
  const auto settings =
      own_settings(dir, 5330, {.port = 5394, .timeout = std::chrono::minutes(10)});
  Forwarder forwarder(settings);

  const Bytes queries[] = {make_query(0xB001, "one.example"), make_query(0xB002, "two.example")};
  for (const auto& query : queries) {
    client.send(query, "172.21.86.173", settings.listen_port);
    const auto relayed = silent_server.receive();
    ASSERT_TRUE(relayed.has_value());
    EXPECT_EQ(relayed->bytes, query);
  }
  forwarder.stop();
  for (const auto& query : queries) {
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, qo::dns::servfail_answer(query));
  }
  EXPECT_NO_THROW(Client("172.21.86.173", settings.listen_port));
}

// The thread sleeps until the nearest deadline: neither a query waiting for its time-out nor the
// idle time after it keeps it busy.
TEST(DnsForwarder, WaitsWithoutSpinning) {
  Client silent_server("127.0.0.1", 5393);
  Client client;
  TempDir dir;
  const auto settings =
      own_settings(dir, 5331, {.port = 5393, .timeout = std::chrono::milliseconds(300)});
  Forwarder forwarder(settings);

  // The thread names itself once it runs.
  std::optional<long> before;
  ASSERT_TRUE(eventually([&] { return (before = cpu_ticks_of("dns_forwarder")).has_value(); }));
  const Bytes query = make_query(0xC001, "slow.example");
  client.send(query, "172.21.86.173", settings.listen_port);
  const auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, qo::dns::servfail_answer(query));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A sleeping thread runs for no tick of these 1.3 s (130 ticks); a spinning one, even on two
  // busy shared cores, for a fifth of them or more.
  const auto after = cpu_ticks_of("dns_forwarder");
  ASSERT_TRUE(after.has_value());
  EXPECT_LT(*after - *before, 10);
}

// ---- relaying ---------------------------------------------------------------------------------

TEST(DnsForwarder, RelaysQueriesOfTwoClientsAndAnswersFromTheListeningAddress) {
  FakeNameServer upstream;
  Client first, second;
  Forwarder forwarder;
  const Bytes queries[] = {make_query(0x1001, "one.example"), make_query(0x1002, "two.example"),
                           make_query(0x2001, "three.example")};
  const Client* senders[] = {&first, &first, &second};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    senders[i]->send(queries[i]);
    const auto reply = senders[i]->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(queries[i]));
    EXPECT_EQ(reply->source, "172.21.86.173:53");
  }
  const auto seen = upstream.queries();
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i].bytes, queries[i]);
  // Each answer was counted before it was passed on.
  EXPECT_EQ(forwarder.counters().answered.load(), 3u);
  EXPECT_EQ(forwarder.counters().servfail.load(), 0u);
  // One transient socket per client address: the first client's queries share one.
  EXPECT_EQ(seen[0].source_port, seen[1].source_port);
  EXPECT_NE(seen[0].source_port, seen[2].source_port);
  EXPECT_TRUE(seen[0].source.starts_with("127.0.0.1:"));
}

TEST(DnsForwarder, DatagramFromAStrangerOnATransientSocketIsNotPassedOn) {
  FakeNameServer upstream;
  Client client;
  // Same port as the upstream server, another address.
  Client stranger("127.0.0.2", qo::dns::DNS_PORT);
  Forwarder forwarder;
  const Bytes first = make_query(0x3001, "first.example");
  client.send(first);
  ASSERT_TRUE(client.receive().has_value());
  ASSERT_TRUE(upstream.wait_for_queries(1));
  const std::uint16_t transient = upstream.queries()[0].source_port;

  const Bytes forged = {0x30, 0x02, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  stranger.send(forged, "127.0.0.1", transient);

  const Bytes second = make_query(0x3003, "second.example");
  client.send(second);
  const auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(second));
}

TEST(DnsForwarder, AnUndeliverableReplyDoesNotSilenceOtherClients) {
  FakeNameServer upstream;
  Client blocked, other;
  Forwarder forwarder;
  const std::string port = std::to_string(blocked.port());
  // The firewall refuses the reply to `blocked`, so the forwarder's send to it fails.
  const std::vector<std::string> rule = {"OUTPUT",  "-p", "udp", "--sport", "53",
                                         "--dport", port, "-j",  "DROP"};
  auto with = [&](const char* action) {
    std::vector<std::string> argv = {"iptables", action};
    argv.insert(argv.end(), rule.begin(), rule.end());
    return argv;
  };
  ASSERT_EQ(qo::test::run(with("-A")).exit_status, 0);
  blocked.send(make_query(0x7001, "blocked.example"));
  const std::string dropped = "--dport " + port + " -c 1 ";
  EXPECT_TRUE(eventually([&] {
    return qo::test::run({"iptables", "-v", "-S", "OUTPUT"}).out.find(dropped) != std::string::npos;
  }));

  const Bytes query = make_query(0x7002, "other.example");
  other.send(query);
  const auto reply = other.receive();
  EXPECT_EQ(qo::test::run(with("-D")).exit_status, 0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(query));
  EXPECT_TRUE(forwarder.log().contains(
      qo::base::log::Level::Debug, "sandbox::dns",
      "Failed to forward response from upstream server to client 127.0.0.1:" + port +
          ": Operation not permitted (os error 1)"))
      << ::testing::PrintToString(forwarder.log().lines());
}

TEST(DnsForwarder, SilentClientIsLetGoAndServedAgainAtItsNextQuery) {
  FakeNameServer upstream;
  TempDir dir;
  Client client;
  auto settings = own_settings(dir, 5301);
  settings.query_wait = std::chrono::milliseconds(50);
  settings.max_empty_waits = 3;
  Forwarder forwarder(settings);
  const std::size_t idle = descriptor_count();

  const Bytes first = make_query(0x4001, "first.example");
  client.send(first, "172.21.86.173", settings.listen_port);
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(first));
  EXPECT_EQ(reply->source, "172.21.86.173:5301");
  EXPECT_EQ(descriptor_count(), idle + 1);

  // Silence closes the client's socket towards the upstream server.
  EXPECT_TRUE(eventually([&] { return descriptor_count() == idle; }));

  const Bytes second = make_query(0x4002, "second.example");
  client.send(second, "172.21.86.173", settings.listen_port);
  reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(second));
  ASSERT_TRUE(upstream.wait_for_queries(2));
  EXPECT_EQ(upstream.queries()[1].bytes, second);
  EXPECT_EQ(descriptor_count(), idle + 1);
}

TEST(DnsForwarder, AQueryThatCannotBeSentIsAnsweredAndItsClientLetGo) {
  TempDir dir;
  Client client;
  const auto settings =
      own_settings(dir, 5303, {.port = 5399, .timeout = std::chrono::minutes(10)});
  Forwarder forwarder(settings);
  const std::size_t idle = descriptor_count();
  const std::vector<std::string> rule = {"OUTPUT", "-p", "udp", "--dport", "5399", "-j", "DROP"};
  auto with = [&](const char* action) {
    std::vector<std::string> argv = {"iptables", action};
    argv.insert(argv.end(), rule.begin(), rule.end());
    return argv;
  };
  ASSERT_EQ(qo::test::run(with("-A")).exit_status, 0);

  const Bytes query = make_query(0x8001, "refused.example");
  client.send(query, "172.21.86.173", settings.listen_port);
  const auto reply = client.receive();
  EXPECT_EQ(qo::test::run(with("-D")).exit_status, 0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, qo::dns::servfail_answer(query));
  EXPECT_TRUE(forwarder.log().contains(
      qo::base::log::Level::Debug, "sandbox::dns",
      fmt::format("Failed to forward packet from client 127.0.0.1:{} to upstream server!: "
                  "Operation not permitted (os error 1)",
                  client.port())))
      << ::testing::PrintToString(forwarder.log().lines());
  EXPECT_TRUE(eventually([&] { return descriptor_count() == idle; }));
}

// A resolver that takes a fresh port for every look-up is a new client each time. The clients
// beyond the cap let go of those heard from least recently, so the sockets stay bounded while
// recent clients keep theirs, and the thread count never moves.
TEST(DnsForwarder, ClientsBeyondTheCapEndTheLeastRecentlyHeardOnes) {
  FakeNameServer upstream;
  TempDir dir;
  auto settings = own_settings(dir, 5304);
  settings.max_clients = 8;
  // About five seconds of silence let a client go.
  settings.query_wait = std::chrono::milliseconds(500);
  settings.max_empty_waits = 10;
  Client keeper;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Client>());
  Forwarder forwarder(settings);
  const std::size_t idle = descriptor_count();
  const auto within_bound = [&] {
    return descriptor_count() <= idle + settings.max_clients &&
           thread_count() == forwarder.running_threads();
  };

  std::uint16_t next_id = 0x6000;
  // Sends one query from `client`, expects its answer and gives the upstream port it came from.
  auto look_up = [&](const Client& client) -> std::optional<std::uint16_t> {
    const Bytes query = make_query(++next_id, "cap.example");
    client.send(query, "172.21.86.173", settings.listen_port);
    const auto reply = client.receive();
    if (!reply || reply->bytes != FakeNameServer::answer_for(query)) return std::nullopt;
    for (const auto& seen : upstream.queries()) {
      if (seen.bytes == query) return seen.source_port;
    }
    return std::nullopt;
  };

  // `keeper` came first but is heard from again after every few new clients.
  const auto keeper_port = look_up(keeper);
  ASSERT_TRUE(keeper_port.has_value());
  std::vector<std::uint16_t> upstream_ports;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    const auto port = look_up(*clients[i]);
    ASSERT_TRUE(port.has_value());
    upstream_ports.push_back(*port);
    if (i % 4 == 3) {
      ASSERT_EQ(look_up(keeper), keeper_port);
    }
    ASSERT_TRUE(within_bound()) << descriptor_count() << " descriptors, " << idle << " when idle";
  }

  // The most recent clients still have their transient sockets.
  EXPECT_EQ(look_up(keeper), keeper_port);
  for (std::size_t i = clients.size() - settings.max_clients + 1; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(look_up(*clients[i]), upstream_ports[i]);
  }

  // The first client was let go; its next query is served on a new socket, still within the cap.
  EXPECT_TRUE(look_up(*clients.front()).has_value());
  EXPECT_TRUE(within_bound());

  // Once every client has been silent long enough, only the forwarder's own descriptors are left.
  EXPECT_TRUE(qo::test::eventually([&] { return descriptor_count() == idle; },
                                   std::chrono::minutes(1), std::chrono::milliseconds(50)))
      << descriptor_count() << " descriptors, " << idle << " when idle";
}

// Clients far beyond the cap asking at once: each is answered, by the server or, when it was let go
// for room before the answer came, with SERVFAIL; none is left waiting and no answer goes astray.
TEST(DnsForwarder, ClientsBeyondTheCapAskingAtOnceAreAllAnswered) {
  FakeNameServer upstream;
  TempDir dir;
  auto settings = own_settings(dir, 5305);
  settings.max_clients = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>());
  Forwarder forwarder(settings);
  const std::size_t idle = descriptor_count();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<Bytes> queries;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      queries.push_back(
          make_query(static_cast<std::uint16_t>(0xD000 + round * 0x100 + i), "crowd.example"));
      clients[i]->send(queries.back(), "172.21.86.173", settings.listen_port);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(i);
      const auto reply = clients[i]->receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_TRUE(reply->bytes == FakeNameServer::answer_for(queries[i]) ||
                  reply->bytes == qo::dns::servfail_answer(queries[i]));
    }
    EXPECT_LE(descriptor_count(), idle + settings.max_clients);
    EXPECT_EQ(thread_count(), forwarder.running_threads());
  }
  // Every query was relayed, whatever came back.
  EXPECT_TRUE(upstream.wait_for_queries(2 * clients.size()));
}

// ---- fairness between sandboxes and well-formed queries ---------------------------------------

// An upstream server that keeps every query until the test answers it, so that a query is still
// waiting, and its client slot held, while other clients come.
class HeldNameServer {
 public:
  explicit HeldNameServer(std::uint16_t port) : socket_("127.0.0.1", port) {
    socket_.enlarge_receive_buffer();
  }

  // Takes `count` relayed queries; false when one does not come within the socket's wait.
  bool take(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto relayed = socket_.receive();
      if (!relayed) return false;
      const auto colon = relayed->source.rfind(':');
      held_.push_back({relayed->bytes,
                       static_cast<std::uint16_t>(std::stoi(relayed->source.substr(colon + 1)))});
    }
    return true;
  }

  // Answers the held query equal to `query`, from the port it came from; false when none is held.
  bool answer(const Bytes& query) {
    for (const auto& [bytes, port] : held_) {
      if (bytes != query) continue;
      socket_.send(FakeNameServer::answer_for(query), "127.0.0.1", port);
      return true;
    }
    return false;
  }

 private:
  Client socket_;
  std::vector<std::pair<Bytes, std::uint16_t>> held_;
};

// A sandbox flooding from fresh ports, far more than the client slots, beside another sandbox
// whose lookups (each from a port of its own, as a resolver asking for many names at once) wait
// for a slow server: every one of the other's lookups gets its answer, none a SERVFAIL for a slot
// taken from it. The flood comes in chunks, each relayed before the next, so that no datagram is
// lost to a full socket buffer and each new client meets a full table.
TEST(DnsForwarder, AFloodFromManyPortsLeavesAnotherSandboxAllItsAnswers) {
  TempDir dir;
  HeldNameServer upstream(5392);
  auto settings = own_settings(dir, 5340, {.port = 5392, .timeout = std::chrono::minutes(10)});
  // The flood stays within its rate: this is about the slots alone.
  settings.query_burst = 100'000;
  constexpr std::size_t FLOOD = qo::dns::MAX_CLIENTS + 100;
  constexpr std::size_t LOOKUPS = 100;
  std::vector<std::unique_ptr<Client>> flood, lookups;
  for (std::size_t i = 0; i < FLOOD; ++i) flood.push_back(std::make_unique<Client>("127.0.0.2"));
  for (std::size_t i = 0; i < LOOKUPS; ++i) {
    lookups.push_back(std::make_unique<Client>("127.0.0.3"));
  }
  std::vector<Bytes> lookup_queries;
  for (std::size_t i = 0; i < LOOKUPS; ++i) {
    lookup_queries.push_back(make_query(static_cast<std::uint16_t>(0xB000 + i), "other.example"));
  }
  Forwarder forwarder(settings);

  const auto send_lookups = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      lookups[i]->send(lookup_queries[i], "172.21.86.173", settings.listen_port);
    }
    ASSERT_TRUE(upstream.take(to - from));
  };
  // Half the lookups before the flood (the flood must not take their slots), half once the flood
  // fills the table (their slots come from the flood).
  send_lookups(0, LOOKUPS / 2);
  constexpr std::size_t CHUNK = 50;
  for (std::size_t start = 0; start < FLOOD; start += CHUNK) {
    const std::size_t end = std::min(start + CHUNK, FLOOD);
    for (std::size_t i = start; i < end; ++i) {
      flood[i]->send(make_query(static_cast<std::uint16_t>(0xA000 + i), "flood.example"),
                     "172.21.86.173", settings.listen_port);
    }
    ASSERT_TRUE(upstream.take(end - start));
  }
  send_lookups(LOOKUPS / 2, LOOKUPS);

  for (std::size_t i = 0; i < LOOKUPS; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(upstream.answer(lookup_queries[i]));
    const auto reply = lookups[i]->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(lookup_queries[i]));
  }
}

// Each address has its bucket, whatever ports it uses: past its burst it is answered REFUSED
// (nothing reaches the server), while another address is served in full; its answers to refusals
// have a bucket of the same size. The buckets refill only after an hour here, so no timing can blur
// the count.
TEST(DnsForwarder, AnAddressOverItsRateIsRefusedAndAnotherIsNot) {
  FakeNameServer upstream;
  TempDir dir;
  auto settings = own_settings(dir, 5341);
  settings.query_interval = std::chrono::hours(1);
  settings.query_burst = 5;
  Client flooder("127.0.0.2"), flooder_other_port("127.0.0.2"), other("127.0.0.3"),
      witness("127.0.0.4");
  Forwarder forwarder(settings);

  std::uint16_t id = 0xE000;
  const auto ask = [&](const Client& client) {
    const Bytes query = make_query(++id, "rate.example");
    client.send(query, "172.21.86.173", settings.listen_port);
    const auto reply = client.receive();
    if (!reply) return std::string("nothing");
    if (reply->bytes == FakeNameServer::answer_for(query)) return std::string("answer");
    if (reply->bytes == qo::dns::error_answer(query, qo::dns::rcode::REFUSED)) {
      return std::string("REFUSED");
    }
    return ::testing::PrintToString(reply->bytes);
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(i % 2 == 0 ? flooder : flooder_other_port), "answer");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(flooder), "REFUSED");
  EXPECT_EQ(ask(flooder_other_port), "REFUSED");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(other), "answer");
  EXPECT_EQ(ask(other), "REFUSED");
  EXPECT_EQ(upstream.queries().size(), 10u);

  // Its refusals are answered at the same rate: the fifth is answered, the sixth dropped, which
  // shows once a later datagram of another address has been answered.
  EXPECT_EQ(ask(flooder), "REFUSED");
  flooder.send(make_query(++id, "rate.example"), "172.21.86.173", settings.listen_port);
  EXPECT_EQ(ask(witness), "answer");
  EXPECT_FALSE(flooder.has_datagram());
  EXPECT_TRUE(forwarder.log().contains_fragment(
      fmt::format("Refused a datagram from client 127.0.0.2:{}: over the rate of its address (5 at "
                  "once, 0.000277778 a second after); dropped",
                  flooder.port())))
      << ::testing::PrintToString(forwarder.log().lines());
  EXPECT_TRUE(forwarder.log().contains_fragment(
      fmt::format("Refused a datagram from client 127.0.0.2:{}: over the rate of its address (5 at "
                  "once, 0.000277778 a second after); answered REFUSED",
                  flooder.port())))
      << ::testing::PrintToString(forwarder.log().lines());
}

// The table of addresses is bounded: a new address finds no room while the others still hold
// clients, and is served once they have fallen silent and been let go, their entries forgotten.
TEST(DnsForwarder, AddressesBeyondTheTableWaitUntilAnotherIsForgotten) {
  FakeNameServer upstream;
  TempDir dir;
  auto settings = own_settings(dir, 5343);
  settings.max_sources = 2;
  // A client is let go after two seconds of silence.
  settings.query_wait = std::chrono::seconds(2);
  settings.max_empty_waits = 1;
  Client first("127.0.0.2"), second("127.0.0.3"), third("127.0.0.4");
  Forwarder forwarder(settings);

  std::uint16_t id = 0xE200;
  const auto ask = [&](const Client& client) {
    const Bytes query = make_query(++id, "table.example");
    client.send(query, "172.21.86.173", settings.listen_port);
    const auto reply = client.receive();
    if (!reply) return std::string("nothing");
    if (reply->bytes == FakeNameServer::answer_for(query)) return std::string("answer");
    if (reply->bytes == qo::dns::error_answer(query, qo::dns::rcode::REFUSED)) {
      return std::string("REFUSED");
    }
    return ::testing::PrintToString(reply->bytes);
  };
  ASSERT_EQ(ask(first), "answer");
  ASSERT_EQ(ask(second), "answer");
  // Unless both were already let go, on a machine slow enough to take two seconds here.
  const std::string refused = ask(third);
  EXPECT_TRUE(refused == "REFUSED" || refused == "answer") << refused;
  EXPECT_TRUE(refused == "answer" ||
              forwarder.log().contains_fragment(
                  fmt::format("Refused a datagram from client 127.0.0.4:{}: no room for another "
                              "source address; answered REFUSED",
                              third.port())))
      << ::testing::PrintToString(forwarder.log().lines());
  EXPECT_TRUE(eventually([&] { return ask(third) == "answer"; }));
}

// A bucket of one query that refills in two seconds: once refused, the address is served again
// after the wait. The refusal is looked for over several quick queries, so a slow machine only
// makes the loop longer.
TEST(DnsForwarder, AnAddressIsServedAgainOnceItsBucketRefills) {
  FakeNameServer upstream;
  TempDir dir;
  auto settings = own_settings(dir, 5342);
  settings.query_interval = std::chrono::seconds(2);
  settings.query_burst = 1;
  Client client("127.0.0.2");
  Forwarder forwarder(settings);

  std::uint16_t id = 0xE100;
  const auto answered = [&] {
    const Bytes query = make_query(++id, "refill.example");
    client.send(query, "172.21.86.173", settings.listen_port);
    const auto reply = client.receive();
    return reply && reply->bytes == FakeNameServer::answer_for(query);
  };
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) refused = !answered();
  ASSERT_TRUE(refused);
  std::this_thread::sleep_for(settings.query_interval + std::chrono::milliseconds(100));
  EXPECT_TRUE(answered());
}

// The answer a refused datagram gets when it is not a query: its header as a response with `code`,
// every count zero.
Bytes header_reply(const Bytes& datagram, std::uint8_t code) {
  Bytes reply(datagram.begin(), datagram.begin() + 12);
  reply[2] = static_cast<std::uint8_t>(0x80 | (datagram[2] & 0x79));
  reply[3] = static_cast<std::uint8_t>(0x80 | code);
  std::fill(reply.begin() + 4, reply.end(), 0);
  return reply;
}

// `query` with an EDNS record whose padding makes it `size` bytes long.
Bytes padded_to(Bytes query, std::size_t size) {
  query[11] = 1;
  const std::size_t padding = size - query.size() - 15;
  query.insert(query.end(),
               {0, 0, 41, 0x10, 0, 0, 0, 0, 0, static_cast<std::uint8_t>((padding + 4) >> 8),
                static_cast<std::uint8_t>(padding + 4), 0, 12,
                static_cast<std::uint8_t>(padding >> 8), static_cast<std::uint8_t>(padding)});
  query.resize(size, 0);
  return query;
}

// Datagrams that are not a query a resolver sends: none reaches the upstream server; each is
// dropped or answered with its header. After each one a good query from the same client is
// answered, so each verdict is seen in order and nothing else came back.
TEST(DnsForwarder, OnlyWellFormedQueriesAreRelayed) {
  FakeNameServer upstream;
  Client client;
  Forwarder forwarder;
  const Bytes query = make_query(0xF001, "form.example");
  const auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes changed = query;
    std::ranges::copy(bytes, changed.begin() + static_cast<std::ptrdiff_t>(at));
    return changed;
  };
  Bytes two_questions = with(5, {2});
  two_questions.insert(two_questions.end(), query.begin() + 12, query.end());
  Bytes long_name = with(5, {1});
  long_name.resize(12);
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'x');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});

  struct Case {
    const char* name;
    Bytes datagram;
    // Nothing: dropped; else the response code of the header answer.
    std::optional<std::uint8_t> answer;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"shorter_than_a_header", Bytes(query.begin(), query.begin() + 11), {}},
      {"a_response", FakeNameServer::answer_for(query), {}},
      {"response_bit_alone", with(2, {0x81}), {}},
      {"opcode_inverse_query", with(2, {0x09}), qo::dns::rcode::NOTIMP},
      {"opcode_status", with(2, {0x11}), qo::dns::rcode::NOTIMP},
      {"opcode_notify", with(2, {0x21}), qo::dns::rcode::NOTIMP},
      {"opcode_update", with(2, {0x29}), qo::dns::rcode::NOTIMP},
      {"no_question", with(4, {0, 0}), qo::dns::rcode::FORMERR},
      {"header_alone", Bytes(query.begin(), query.begin() + 12), qo::dns::rcode::FORMERR},
      {"two_questions", two_questions, qo::dns::rcode::FORMERR},
      {"question_cut_short", Bytes(query.begin(), query.end() - 1), qo::dns::rcode::FORMERR},
      {"compression_pointer", with(12, {0xC0, 0x0C}), qo::dns::rcode::FORMERR},
      {"label_over_63", with(12, {0x40}), qo::dns::rcode::FORMERR},
      {"name_over_255_bytes", long_name, qo::dns::rcode::FORMERR},
      {"one_byte_over_512", padded_to(query, qo::dns::MAX_QUERY_SIZE + 1), qo::dns::rcode::FORMERR},
      {"largest_datagram", padded_to(query, 65507), qo::dns::rcode::FORMERR},
  };
  std::size_t relayed = 0;
  std::uint16_t id = 0xF100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(c.datagram);
    if (c.answer) {
      const auto reply = client.receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->bytes, header_reply(c.datagram, *c.answer));
    }
    const Bytes good = make_query(++id, "good.example");
    client.send(good);
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(good));
    ++relayed;
  }
  // The largest query taken: exactly 512 bytes, with its EDNS record and padding.
  const Bytes largest = padded_to(query, qo::dns::MAX_QUERY_SIZE);
  client.send(largest);
  const auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(largest));
  ++relayed;

  const auto seen = upstream.queries();
  ASSERT_EQ(seen.size(), relayed);
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].bytes, make_query(static_cast<std::uint16_t>(0xF101 + i), "good.example"));
  }
  EXPECT_TRUE(forwarder.log().contains(
      qo::base::log::Level::Info, "sandbox::dns",
      fmt::format("Refused a datagram from client 127.0.0.1:{}: opcode 5, not a standard query; "
                  "answered NOTIMP",
                  client.port())))
      << ::testing::PrintToString(forwarder.log().lines());
}

// A flood of refused datagrams writes a few lines, not one each; the next line allowed says how
// many went unwritten, so the lines account for every refusal. The bound follows the time the flood
// took, so a slow machine only allows more lines.
TEST(DnsForwarder, RefusalsAreLoggedAtABoundedPace) {
  FakeNameServer upstream;
  Client client;
  Forwarder forwarder;
  constexpr std::size_t REFUSED = 2000;
  const Bytes short_datagram = {0x12, 0x34, 0x01};
  std::uint16_t id = 0xF800;
  const auto all_taken = [&] {
    const Bytes good = make_query(++id, "log.example");
    client.send(good);
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(good));
  };

  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < REFUSED; ++i) {
    client.send(short_datagram);
    // In chunks, each taken before the next, so that none is lost to a full socket buffer.
    if (i % 100 == 99) all_taken();
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto refusal_lines = [&] {
    std::vector<std::string> found;
    for (const auto& line : forwarder.log().lines()) {
      if (line.find("Refused a datagram") != std::string::npos) found.push_back(line);
    }
    return found;
  };
  // Ten at once, then one every five seconds.
  EXPECT_LE(refusal_lines().size(), 10 + static_cast<std::size_t>(seconds / 5) + 1);

  // One more once the log may write again: its line carries the count of those before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5100));
  client.send(short_datagram);
  all_taken();
  std::size_t accounted = 0;
  for (const auto& line : refusal_lines()) {
    ++accounted;
    EXPECT_NE(line.find("3 bytes, shorter than a DNS header; dropped"), std::string::npos) << line;
    const auto more = line.find(" more refused since the last such line)");
    if (more == std::string::npos) continue;
    accounted += std::stoul(line.substr(line.rfind('(', more) + 1));
  }
  EXPECT_EQ(accounted, REFUSED + 1);
}

// ---- SERVFAIL for a query that cannot be relayed ------------------------------------------------

TEST(ServfailAnswer, KeepsIdOpcodeRecursionBitAndQuestion) {
  const Bytes query = make_query(0xBEEF, "a.example");
  Bytes expected = query;
  expected[2] = 0x81;  // response, recursion desired
  expected[3] = 0x82;  // recursion available, SERVFAIL
  EXPECT_EQ(qo::dns::servfail_answer(query), expected);

  // An inverse query (opcode 1) with an EDNS record: the opcode stays, the record goes.
  Bytes with_record = query;
  with_record[2] = 0x09;
  with_record[11] = 1;
  with_record.insert(with_record.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  Bytes expected_record(with_record.begin(), with_record.begin() + query.size());
  expected_record[2] = 0x89;
  expected_record[3] = 0x82;
  expected_record[11] = 0;
  EXPECT_EQ(qo::dns::servfail_answer(with_record), expected_record);

  // A question that does not parse leaves only the header.
  const Bytes header_only = {0xBE, 0xEF, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes cut = query;
  cut.resize(cut.size() - 2);
  EXPECT_EQ(qo::dns::servfail_answer(cut), header_only);
  Bytes pointer = query;
  pointer[12] = 0xC0;
  EXPECT_EQ(qo::dns::servfail_answer(pointer), header_only);

  // Not a query: too short, or already a response.
  EXPECT_TRUE(qo::dns::servfail_answer(Bytes(11, 0)).empty());
  EXPECT_TRUE(qo::dns::servfail_answer(FakeNameServer::answer_for(query)).empty());
}

// Each case has a forwarder of its own whose upstream cannot answer; the client gets SERVFAIL for
// every query, before its own resolver would give up. Where the failure is reported by the kernel
// the time-out is far away, so only that report can have produced the answer.
TEST(DnsForwarder, AnswersServfailWhenAQueryCannotBeRelayed) {
  // A socket that takes queries and never answers.
  Client silent_server("127.0.0.1", 5397);
  TempDir dir;
  struct Case {
    const char* name;
    Upstream upstream;
  };
  const Case cases[] = {
      {"silent", {.port = 5397}},
      // Nothing listens there: the kernel's port-unreachable reaches the connected socket.
      {"refused", {.port = 5396, .timeout = std::chrono::minutes(10)}},
      // No route from this namespace (it has only loopback): the send itself fails.
      {"unreachable", {.name_server = "203.0.113.1", .timeout = std::chrono::minutes(10)}},
  };
  std::uint16_t listen_port = 5310;
  std::uint16_t id = 0x9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    const auto settings = own_settings(dir, ++listen_port, c.upstream);
    Forwarder forwarder(settings);

    // Two queries in a row, as a resolver asks for A and AAAA at once.
    for (int i = 0; i < 2; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const Bytes query = make_query(++id, "lost.example");
      client.send(query, "172.21.86.173", settings.listen_port);
      const auto reply = client.receive();
      ASSERT_TRUE(reply.has_value()) << "no answer within the client's 10 s";
      EXPECT_EQ(reply->bytes, qo::dns::servfail_answer(query));
      EXPECT_EQ(reply->source, fmt::format("172.21.86.173:{}", settings.listen_port));
      if (c.upstream.timeout == qo::dns::UPSTREAM_TIMEOUT) {
        EXPECT_GE(std::chrono::steady_clock::now() - started, qo::dns::UPSTREAM_TIMEOUT);
      }
    }
  }
}

// An answer that comes after the SERVFAIL is still passed on, and the next query is relayed as
// usual.
TEST(DnsForwarder, ALateAnswerIsStillPassedOn) {
  Client slow_server("127.0.0.1", 5395);
  Client client;
  TempDir dir;
  const auto settings =
      own_settings(dir, 5320, {.port = 5395, .timeout = std::chrono::milliseconds(100)});
  Forwarder forwarder(settings);

  const Bytes query = make_query(0xA001, "late.example");
  client.send(query, "172.21.86.173", settings.listen_port);
  const auto relayed = slow_server.receive();
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->bytes, query);
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, qo::dns::servfail_answer(query));

  const auto port = static_cast<std::uint16_t>(std::stoi(relayed->source.substr(10)));
  slow_server.send(FakeNameServer::answer_for(query), "127.0.0.1", port);
  reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(query));
  // The query was answered once, by the SERVFAIL: the late answer is not counted again.
  EXPECT_EQ(forwarder.counters().servfail.load(), 1u);
  EXPECT_EQ(forwarder.counters().answered.load(), 0u);
}

TEST(DnsForwarder, ReachesAnIpv6Upstream) {
  FakeNameServer upstream("::1", 5353);
  Client client;
  TempDir dir;
  const auto settings = own_settings(dir, 5302, {.name_server = "::1", .port = 5353});
  Forwarder forwarder(settings);

  const Bytes query = make_query(0x5001, "v6.example");
  client.send(query, "172.21.86.173", settings.listen_port);
  const auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(query));
  ASSERT_EQ(upstream.queries().size(), 1u);
  EXPECT_TRUE(upstream.queries()[0].source.starts_with("[::1]:"));
}

}  // namespace

int main(int argc, char** argv) {
  qo::test::enter_private_host();
  if (qo::test::run({"ip", "addr", "add", "172.21.86.173/32", "dev", "lo"}).exit_status != 0) {
    std::fprintf(stderr, "could not add 172.21.86.173 to lo\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
