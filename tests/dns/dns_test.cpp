// The forwarder runs for real inside this binary's private test host: clients on 127.0.0.1 query
// 172.21.86.173 (an address of lo here), and the upstream is a fake name server on 127.0.0.1:53.
#include "sandbox/dns.h"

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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_host.h"

namespace {

namespace dns = sandbox::dns;
using qo::test::Bytes;
using qo::test::FakeNameServer;
using qo::test::make_query;
using qo::test::TempDir;

constexpr const char* CRASH_PREFIX =
    "WARNING: DNS forwarding thread has crashed.  Hostname lookups from within the sandbox "
    "probably will not work.  Error: ";

sockaddr_in ipv4(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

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

  std::uint16_t port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  void send(const Bytes& bytes, const char* host = "172.21.86.173",
            std::uint16_t port = dns::DNS_PORT) const {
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

// The forwarder with the daemon's settings, started once for this binary (it cannot be stopped).
void start_daemon_forwarder() {
  static std::once_flag once;
  std::call_once(once, [] {
    qo::log::CaptureLog log;
    ASSERT_TRUE(dns::start_dns_forwarder().has_value());
    ASSERT_FALSE(log.contains_fragment(CRASH_PREFIX)) << ::testing::PrintToString(log.lines());
  });
}

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return true;
  }
  return false;
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

template <class Predicate>
bool eventually(Predicate predicate) {
  return qo::test::eventually(predicate, std::chrono::seconds(20), std::chrono::milliseconds(10));
}

// ---- the upstream name server from the resolver file ----------------------------------------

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
    EXPECT_EQ(dns::read_upstream_nameserver(path), expected);
  }
}

TEST(ReadUpstreamNameserver, UnopenableFile) {
  TempDir dir;
  const std::string path = dir.path() + "/missing/resolv.conf";
  EXPECT_EQ(dns::read_upstream_nameserver(path),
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
  const auto upstream = dns::read_upstream_nameserver();
  ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0) << std::strerror(errno);
  EXPECT_EQ(upstream, "192.0.2.53");
  EXPECT_EQ(dns::read_upstream_nameserver(), "127.0.0.1");
}

TEST(Quoted, EscapesControlCharacters) {
  EXPECT_EQ(dns::quoted("a\"b\\c\n\r\t\x01\x7f\u00e9"),
            "\"a\\\"b\\\\c\\n\\r\\t\\u{1}\\u{7f}\u00e9\"");
}

// ---- start-up ---------------------------------------------------------------------------------

TEST(StartDnsForwarder, ResolverFileErrorsAreReturned) {
  TempDir dir;
  dns::ForwarderSettings settings;
  settings.resolv_conf = dir.file("resolv.conf", "nameserver\n");
  settings.listen_port = 5390;
  EXPECT_EQ(dns::start_dns_forwarder(settings),
            std::unexpected("malformed 'nameserver' entry in " + settings.resolv_conf +
                            ": \"nameserver\""));
}

TEST(StartDnsForwarder, TakenPortIsLoggedAndStartGoesOn) {
  qo::test::in_new_network_namespace([] {
    ASSERT_EQ(qo::test::run({"ip", "addr", "add", "172.21.86.173/32", "dev", "lo"}).exit_status, 0);
    Client squatter("172.21.86.173", dns::DNS_PORT);
    qo::log::CaptureLog log;
    EXPECT_TRUE(dns::start_dns_forwarder().has_value());
    EXPECT_TRUE(log.contains(qo::log::Level::Debug, "sandbox::dns",
                             std::string(CRASH_PREFIX) +
                                 "Unable to bind to 172.21.86.173:53: Address already in use "
                                 "(os error 98)"))
        << ::testing::PrintToString(log.lines());
  });
}

// ---- relaying ---------------------------------------------------------------------------------

TEST(DnsForwarder, RelaysQueriesOfTwoClientsAndAnswersFromTheListeningAddress) {
  FakeNameServer upstream;
  start_daemon_forwarder();
  Client first, second;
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
  // One transient socket per client address: the first client's queries share one.
  EXPECT_EQ(seen[0].source_port, seen[1].source_port);
  EXPECT_NE(seen[0].source_port, seen[2].source_port);
  EXPECT_TRUE(seen[0].source.starts_with("127.0.0.1:"));
}

TEST(DnsForwarder, DatagramFromAStrangerOnATransientSocketIsNotPassedOn) {
  FakeNameServer upstream;
  start_daemon_forwarder();
  Client client;
  const Bytes first = make_query(0x3001, "first.example");
  client.send(first);
  ASSERT_TRUE(client.receive().has_value());
  ASSERT_TRUE(upstream.wait_for_queries(1));
  const std::uint16_t transient = upstream.queries()[0].source_port;

  // Same port as the upstream server, another address.
  Client stranger("127.0.0.2", dns::DNS_PORT);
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
  start_daemon_forwarder();
  Client blocked, other;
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
}

TEST(DnsForwarder, EndedClientForwarderIsReplacedAtTheNextQuery) {
  FakeNameServer upstream;
  TempDir dir;
  dns::ForwarderSettings settings;
  settings.resolv_conf = dir.file("resolv.conf", "nameserver 127.0.0.1\n");
  settings.listen_port = 5301;
  settings.query_wait = std::chrono::milliseconds(50);
  settings.max_empty_waits = 3;
  // Far beyond the waits below: a reader must end with its forwarder, not at a read time-out.
  settings.read_timeout = std::chrono::minutes(10);
  ASSERT_TRUE(dns::start_dns_forwarder(settings).has_value());

  Client client;
  const std::string port = std::to_string(client.port());
  const Bytes first = make_query(0x4001, "first.example");
  client.send(first, "172.21.86.173", settings.listen_port);
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(first));
  EXPECT_EQ(reply->source, "172.21.86.173:5301");

  // Silence ends the forwarder after its empty waits, and its reader with it.
  EXPECT_TRUE(eventually([&] { return !thread_named("dns_c_" + port); }));
  EXPECT_TRUE(eventually([&] { return !thread_named("dns_u_" + port); }));

  // The client's map entry is still there; the hand-over to it fails and a new forwarder is made.
  const Bytes second = make_query(0x4002, "second.example");
  client.send(second, "172.21.86.173", settings.listen_port);
  reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(second));
  ASSERT_TRUE(upstream.wait_for_queries(2));
  EXPECT_EQ(upstream.queries()[1].bytes, second);
}

TEST(DnsForwarder, ClientForwarderEndedByASendFailureTakesItsReaderAlong) {
  TempDir dir;
  dns::ForwarderSettings settings;
  settings.resolv_conf = dir.file("resolv.conf", "nameserver 127.0.0.1\n");
  settings.listen_port = 5303;
  settings.upstream_port = 5399;
  settings.read_timeout = std::chrono::minutes(10);
  ASSERT_TRUE(dns::start_dns_forwarder(settings).has_value());
  const std::vector<std::string> rule = {"OUTPUT", "-p", "udp", "--dport", "5399", "-j", "DROP"};
  auto with = [&](const char* action) {
    std::vector<std::string> argv = {"iptables", action};
    argv.insert(argv.end(), rule.begin(), rule.end());
    return argv;
  };
  ASSERT_EQ(qo::test::run(with("-A")).exit_status, 0);

  Client client;
  const std::string port = std::to_string(client.port());
  client.send(make_query(0x8001, "refused.example"), "172.21.86.173", settings.listen_port);
  // Once the firewall has refused the query, the forwarder has started its reader and failed.
  EXPECT_TRUE(eventually([&] {
    return qo::test::run({"iptables", "-v", "-S", "OUTPUT"}).out.find("--dport 5399 -c 1 ") !=
           std::string::npos;
  }));
  EXPECT_TRUE(
      eventually([&] { return !thread_named("dns_c_" + port) && !thread_named("dns_u_" + port); }));
  EXPECT_EQ(qo::test::run(with("-D")).exit_status, 0);
}

// A resolver that takes a fresh port for every look-up is a new client each time. The clients
// beyond the cap end the forwarders of those heard from least recently, so the threads stay
// bounded while recent clients keep theirs.
TEST(DnsForwarder, ClientsBeyondTheCapEndTheLeastRecentlyHeardOnes) {
  FakeNameServer upstream;
  TempDir dir;
  dns::ForwarderSettings settings;
  settings.resolv_conf = dir.file("resolv.conf", "nameserver 127.0.0.1\n");
  settings.listen_port = 5304;
  settings.max_clients = 8;
  // About five seconds of silence end a client; a reader must end with its forwarder.
  settings.query_wait = std::chrono::milliseconds(500);
  settings.max_empty_waits = 10;
  settings.read_timeout = std::chrono::minutes(10);
  ASSERT_TRUE(dns::start_dns_forwarder(settings).has_value());
  const std::size_t idle = thread_count();
  // Two threads per client; an ended pair may take a moment to go.
  const std::size_t bound = idle + 2 * settings.max_clients;
  const auto within_bound = [&] { return thread_count() <= bound; };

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
  Client keeper;
  const auto keeper_port = look_up(keeper);
  ASSERT_TRUE(keeper_port.has_value());
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::uint16_t> upstream_ports;
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<Client>());
    const auto port = look_up(*clients.back());
    ASSERT_TRUE(port.has_value());
    upstream_ports.push_back(*port);
    if (i % 4 == 3) {
      ASSERT_EQ(look_up(keeper), keeper_port);
    }
    ASSERT_TRUE(eventually(within_bound)) << thread_count() << " threads, " << idle << " when idle";
  }

  // The most recent clients still have their forwarders and transient sockets.
  EXPECT_EQ(look_up(keeper), keeper_port);
  for (std::size_t i = clients.size() - settings.max_clients + 1; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(look_up(*clients[i]), upstream_ports[i]);
  }

  // The first client's forwarder and reader were ended; its next query starts a new pair.
  const Client& evicted = *clients.front();
  const std::string port = std::to_string(evicted.port());
  EXPECT_TRUE(
      eventually([&] { return !thread_named("dns_c_" + port) && !thread_named("dns_u_" + port); }));
  EXPECT_TRUE(look_up(evicted).has_value());
  EXPECT_TRUE(thread_named("dns_c_" + port));
  EXPECT_TRUE(eventually(within_bound));

  // Once every client has been silent long enough, only the forwarder's own threads are left.
  EXPECT_TRUE(qo::test::eventually([&] { return thread_count() <= idle; }, std::chrono::minutes(1),
                                   std::chrono::milliseconds(50)))
      << thread_count() << " threads, " << idle << " when idle";
}

// ---- SERVFAIL for a query that cannot be relayed ------------------------------------------------

TEST(ServfailAnswer, KeepsIdOpcodeRecursionBitAndQuestion) {
  const Bytes query = make_query(0xBEEF, "a.example");
  Bytes expected = query;
  expected[2] = 0x81;  // response, recursion desired
  expected[3] = 0x82;  // recursion available, SERVFAIL
  EXPECT_EQ(dns::servfail_answer(query), expected);

  // An inverse query (opcode 1) with an EDNS record: the opcode stays, the record goes.
  Bytes with_record = query;
  with_record[2] = 0x09;
  with_record[11] = 1;
  with_record.insert(with_record.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  Bytes expected_record(with_record.begin(), with_record.begin() + query.size());
  expected_record[2] = 0x89;
  expected_record[3] = 0x82;
  expected_record[11] = 0;
  EXPECT_EQ(dns::servfail_answer(with_record), expected_record);

  // A question that does not parse leaves only the header.
  const Bytes header_only = {0xBE, 0xEF, 0x81, 0x82, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes cut = query;
  cut.resize(cut.size() - 2);
  EXPECT_EQ(dns::servfail_answer(cut), header_only);
  Bytes pointer = query;
  pointer[12] = 0xC0;
  EXPECT_EQ(dns::servfail_answer(pointer), header_only);

  // Not a query: too short, or already a response.
  EXPECT_TRUE(dns::servfail_answer(Bytes(11, 0)).empty());
  EXPECT_TRUE(dns::servfail_answer(FakeNameServer::answer_for(query)).empty());
}

// Starts a forwarder of its own on 172.21.86.173:`listen_port` that relays to
// `name_server`:`upstream_port` and gives up on an answer after `upstream_timeout`.
dns::ForwarderSettings start_own_forwarder(const TempDir& dir, const std::string& name_server,
                                           std::uint16_t listen_port, std::uint16_t upstream_port,
                                           std::chrono::milliseconds upstream_timeout) {
  dns::ForwarderSettings settings;
  settings.resolv_conf = dir.file(fmt::format("resolv.conf.{}", listen_port),
                                  fmt::format("nameserver {}\n", name_server));
  settings.listen_port = listen_port;
  settings.upstream_port = upstream_port;
  settings.upstream_timeout = upstream_timeout;
  EXPECT_TRUE(dns::start_dns_forwarder(settings).has_value());
  return settings;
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
    const char* name_server;
    std::uint16_t upstream_port;
    std::chrono::milliseconds upstream_timeout;
  };
  const Case cases[] = {
      {"silent", "127.0.0.1", 5397, dns::UPSTREAM_TIMEOUT},
      // Nothing listens there: the kernel's port-unreachable reaches the connected socket.
      {"refused", "127.0.0.1", 5396, std::chrono::minutes(10)},
      // No route from this namespace (it has only loopback): the send itself fails.
      {"unreachable", "203.0.113.1", 53, std::chrono::minutes(10)},
  };
  std::uint16_t listen_port = 5310;
  std::uint16_t id = 0x9000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings =
        start_own_forwarder(dir, c.name_server, ++listen_port, c.upstream_port, c.upstream_timeout);

    Client client;
    // Two queries in a row, as a resolver asks for A and AAAA at once.
    for (int i = 0; i < 2; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const Bytes query = make_query(++id, "lost.example");
      client.send(query, "172.21.86.173", settings.listen_port);
      const auto reply = client.receive();
      ASSERT_TRUE(reply.has_value()) << "no answer within the client's 10 s";
      EXPECT_EQ(reply->bytes, dns::servfail_answer(query));
      EXPECT_EQ(reply->source, fmt::format("172.21.86.173:{}", settings.listen_port));
      if (c.upstream_timeout == dns::UPSTREAM_TIMEOUT) {
        EXPECT_GE(std::chrono::steady_clock::now() - started, dns::UPSTREAM_TIMEOUT);
      }
    }
  }
}

// An answer that comes after the SERVFAIL is still passed on, and the next query is relayed as
// usual.
TEST(DnsForwarder, ALateAnswerIsStillPassedOn) {
  Client slow_server("127.0.0.1", 5395);
  TempDir dir;
  const auto settings =
      start_own_forwarder(dir, "127.0.0.1", 5320, 5395, std::chrono::milliseconds(100));

  Client client;
  const Bytes query = make_query(0xA001, "late.example");
  client.send(query, "172.21.86.173", settings.listen_port);
  const auto relayed = slow_server.receive();
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(relayed->bytes, query);
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, dns::servfail_answer(query));

  const auto port = static_cast<std::uint16_t>(std::stoi(relayed->source.substr(10)));
  slow_server.send(FakeNameServer::answer_for(query), "127.0.0.1", port);
  reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->bytes, FakeNameServer::answer_for(query));
}

TEST(DnsForwarder, ReachesAnIpv6Upstream) {
  FakeNameServer upstream("::1", 5353);
  TempDir dir;
  dns::ForwarderSettings settings;
  settings.resolv_conf = dir.file("resolv.conf", "nameserver ::1\n");
  settings.listen_port = 5302;
  settings.upstream_port = 5353;
  ASSERT_TRUE(dns::start_dns_forwarder(settings).has_value());

  Client client;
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
