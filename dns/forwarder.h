// The UDP name-server relay that sandboxes use as their resolver.
//
// Every datagram a client sends to the listening address is relayed to the host's first name server
// from a socket of that client's own, and every datagram that server sends back is relayed to the
// client from the listening address. The relay reads only a query's header and question: a query
// it cannot relay (the send fails, the server refuses it or is unreachable, or no answer comes
// within `upstream_timeout`) is answered at once with SERVFAIL, so that a resolver fails fast
// instead of waiting out its own time-outs. The number of clients served at once is bounded, so
// that a resolver taking a fresh port for every look-up cannot use up the host's descriptors.
//
// One thread serves every client: it waits in one poll on the listening socket, the clients'
// sockets and a wake-up descriptor, woken by a datagram, by the nearest time-out, or by stop().
// A failure after start-up is only logged.
#pragma once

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
  // been silent too long, then of the client that was heard from least recently.
  std::size_t max_clients = MAX_CLIENTS;
  // With a table, what the sandboxes ask and learn follows their network policy (name_policy.h):
  // an allow-list sandbox's query for a name off its list is answered REFUSED and never relayed,
  // and the answers to the others open their addresses to it. Without one, everything is relayed.
  std::shared_ptr<network::PolicyTable> policy;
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

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// The SERVFAIL answer to `query`: its id, opcode, recursion-desired bit and question; empty when
// `query` is not a DNS query (shorter than a header, or a response).
std::vector<std::uint8_t> servfail_answer(std::span<const std::uint8_t> query);

// `text` in double quotes, with \0 \t \r \n \\ \" escaped and other control characters shown as
// \u{hex}; the form in which a malformed line or file content appears in an error text.
std::string quoted(std::string_view text);

}  // namespace qo::dns
