// The UDP name-server relay that sandboxes use as their resolver.
//
// Every DNS query a client sends to the listening address is relayed to the host's first name
// server from a socket of that client's own, and every datagram that server sends back is relayed
// to the client from the listening address. The relay reads only a query's header and question: a
// query it cannot relay (the send fails, the server refuses it or is unreachable, or no answer
// comes within `upstream_timeout`) is answered at once with SERVFAIL, so that a resolver fails fast
// instead of waiting out its own time-outs. The number of clients served at once is bounded, so
// that a resolver taking a fresh port for every look-up cannot use up the host's descriptors.
//
// Sandboxes share the relay fairly: a client is a source address and port, a sandbox is a source
// address. Each address has a rate (a token bucket: `query_burst` at once, then one query per
// `query_interval`); a query over it is answered REFUSED, as long as the address's answers to
// refusals keep within a bucket of the same size, and dropped beyond. When every client slot is
// taken, a new client takes the slot of the least recently heard client of the address that holds
// the most slots, its own address when that holds as many as any other, so that one sandbox's flood
// of fresh ports only ever ends its own clients. Only a well-formed query is relayed (a header, the
// opcode QUERY, exactly one question that parses, at most MAX_QUERY_SIZE bytes); any other
// datagram is dropped (too short to answer, or a response) or answered FORMERR or NOTIMP, within
// the same allowance of answers. Such refusals are logged on `sandbox::dns` at info level, a few
// lines at a time however many come.
//
// One thread serves every client: it waits in one poll on the listening socket, the clients'
// sockets and a wake-up descriptor, woken by a datagram, by the nearest time-out, or by stop().
// A failure after start-up is only logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io_error.h"

namespace qo::network {
class PolicyTable;
}

namespace qo::dns {

class NamePolicy;

inline constexpr std::string_view LISTEN_HOST = "172.21.86.173";
inline constexpr std::uint16_t DNS_PORT = 53;
inline constexpr std::string_view RESOLV_CONF = "/etc/resolv.conf";
// Every client (source address and port) has a socket of its own towards the upstream server.
inline constexpr std::size_t MAX_CLIENTS = 256;
// Short enough that a resolver (glibc waits 5 s per try) sees a silent name server fail within a
// second and retries or gives up, long enough for a cached or nearby upstream answer.
inline constexpr std::chrono::milliseconds UPSTREAM_TIMEOUT{800};
// A stub resolver's query is a header, one question (a name of at most 255 bytes, a type and a
// class) and at most an EDNS record whose options (a cookie, a client subnet, padding to a block of
// 128 bytes) keep it within the classic message size. A longer datagram carries no look-up a
// sandbox needs, only more for the upstream server to parse.
inline constexpr std::size_t MAX_QUERY_SIZE = 512;
// Each sandbox address may send QUERY_BURST queries at once and one more every QUERY_INTERVAL (200
// a second) after: far above what a program's look-ups need (a browser opening a page asks a few
// dozen names), far below what it takes one sandbox to crowd out the upstream server for the rest.
inline constexpr std::chrono::microseconds QUERY_INTERVAL{5000};
inline constexpr std::uint32_t QUERY_BURST = 400;
// Source addresses whose rate is kept: the 251 sandbox addresses of 172.21.86.0/24 and the host's
// own fit. An address that holds no client and whose bucket is full again is forgotten first.
inline constexpr std::size_t MAX_SOURCES = 256;

// The response codes the relay answers with.
namespace rcode {
inline constexpr std::uint8_t FORMERR = 1;
inline constexpr std::uint8_t SERVFAIL = 2;
inline constexpr std::uint8_t NOTIMP = 4;
inline constexpr std::uint8_t REFUSED = 5;
}  // namespace rcode

// The daemon's values are the defaults; tests shorten the waits and move the addresses.
struct ForwarderSettings {
  std::string resolv_conf{RESOLV_CONF};
  std::string listen_host{LISTEN_HOST};
  std::uint16_t listen_port = DNS_PORT;
  // The network namespace (a path such as /run/netns/{name}) whose address the forwarder listens
  // on; empty for the daemon's own. Its sockets towards the upstream server stay in the daemon's.
  std::string listen_netns;
  std::uint16_t upstream_port = DNS_PORT;
  // A client that sends no query for `query_wait` times `max_empty_waits` (at least once) is let
  // go: its socket is closed, and a later query of it gets a new one.
  std::chrono::milliseconds query_wait{18'000};
  int max_empty_waits = 10;
  // How long a relayed query may go unanswered before the client gets SERVFAIL. A late answer is
  // still passed on.
  std::chrono::milliseconds upstream_timeout{UPSTREAM_TIMEOUT};
  // Most clients served at a time. A new client beyond it first lets go of the clients that have
  // been silent too long, then of the least recently heard client of the source address that holds
  // the most clients (its own address when that holds as many as any other).
  std::size_t max_clients = MAX_CLIENTS;
  // Each source address's token bucket: `query_burst` queries at once, then one per
  // `query_interval`.
  std::chrono::microseconds query_interval{QUERY_INTERVAL};
  std::uint32_t query_burst = QUERY_BURST;
  // Most source addresses whose rate is kept; a query from another address beyond them, when none
  // of them can be forgotten, is answered REFUSED.
  std::size_t max_sources = MAX_SOURCES;
  // With a table, what the sandboxes ask and learn follows their network policy (name_policy.h):
  // an allow-list sandbox's query for a name off its list is answered REFUSED and never relayed,
  // and the answers to the others open their addresses to it. Without one, everything is relayed.
  std::shared_ptr<network::PolicyTable> policy;
};

// What became of the queries the forwarder took, counted from its start. Only the forwarding thread
// writes them; anyone may read them at any time.
struct ForwarderCounters {
  // The name server's answer was passed on.
  std::atomic<std::uint64_t> answered{0};
  // The forwarder answered SERVFAIL itself: the query could not be relayed, the name server refused
  // it or could not be reached, or no answer came in time.
  std::atomic<std::uint64_t> servfail{0};
};

// The address text of the first line that starts with "nameserver", or "127.0.0.1" when there is
// none; otherwise one of the texts "could not open {path}: {error}", "failed to parse line {n} from
// {path}", "malformed 'nameserver' entry in {path}: {quoted line}", "invalid IP address syntax".
base::IoResult<std::string> read_upstream_nameserver(std::string_view path = RESOLV_CONF);

// A running relay; stopping it (or destroying it) ends its thread and closes all its descriptors.
// A client that is let go, whether for silence, for room or at the stop, gets SERVFAIL for each
// of its queries still unanswered.
class DnsForwarder {
 public:
  // Reads the upstream name server, binds the listening socket and starts the forwarding thread.
  // A listening address that cannot be bound is logged at debug level on `sandbox::dns` and gives
  // a forwarder that relays nothing, so that the caller goes on without forwarding; a later
  // failure of the thread is logged the same way. Fails with the resolver file's error text,
  // "failed to create eventfd: {error}" or "failed to spawn thread".
  static base::IoResult<DnsForwarder> start(const ForwarderSettings& settings = {});

  // Relays nothing.
  DnsForwarder();
  DnsForwarder(DnsForwarder&& other) noexcept;
  DnsForwarder& operator=(DnsForwarder&& other) noexcept;
  DnsForwarder(const DnsForwarder&) = delete;
  DnsForwarder& operator=(const DnsForwarder&) = delete;
  ~DnsForwarder();

  // Wakes the thread, waits for it to end and closes every descriptor; harmless when stopped.
  void stop();

  // Kept, and counting, for as long as the forwarder runs; readable after it has stopped.
  std::shared_ptr<const ForwarderCounters> counters() const { return counters_; }

 private:
  class Loop;
  std::shared_ptr<ForwarderCounters> counters_ = std::make_shared<ForwarderCounters>();
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// The answer to `query` with the response code `code`: its id, opcode, recursion-desired bit and,
// when it has exactly one question that parses, that question; empty when `query` is not a DNS
// query (shorter than a header, or a response).
std::vector<std::uint8_t> error_answer(std::span<const std::uint8_t> query, std::uint8_t code);
// error_answer(query, rcode::SERVFAIL).
std::vector<std::uint8_t> servfail_answer(std::span<const std::uint8_t> query);

// `text` in double quotes, with \0 \t \r \n \\ \" escaped and other control characters shown as
// \u{hex}; the form in which a malformed line or file content appears in an error text.
std::string quoted(std::string_view text);

}  // namespace qo::dns
