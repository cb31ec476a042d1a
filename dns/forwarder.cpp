#include "dns/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "dns/name_policy.h"
#include "network/netns.h"

namespace qo::dns {
namespace {

using base::text::decode_utf8;
using base::text::is_valid_utf8;
using base::text::split_white_space;

constexpr std::string_view LOG_TARGET = "sandbox::dns";
constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;
constexpr std::size_t HEADER_SIZE = 12;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- messages ---------------------------------------------------------------------------------

constexpr std::size_t MAX_NAME_SIZE = 255;

bool is_response(std::span<const std::uint8_t> message) {
  return (message[2] & 0x80) != 0;
}

int opcode_of(std::span<const std::uint8_t> message) {
  return (message[2] >> 3) & 0x0F;
}

std::size_t question_count(std::span<const std::uint8_t> message) {
  return static_cast<std::size_t>((message[4] << 8) | message[5]);
}

// Where the one question of `message` ends: a name as labels up to the root label, within 255
// bytes and without compression pointers (a query has nothing earlier to point at), then type and
// class. Nothing when there is not exactly one question or it does not parse.
std::optional<std::size_t> question_end(std::span<const std::uint8_t> message) {
  if (question_count(message) != 1) return std::nullopt;
  std::size_t end = HEADER_SIZE;
  for (;;) {
    if (end >= message.size() || message[end] > 63) return std::nullopt;
    const std::size_t label = message[end];
    end += 1 + label;
    if (end - HEADER_SIZE > MAX_NAME_SIZE) return std::nullopt;
    if (label == 0) break;
  }
  if (end + 4 > message.size()) return std::nullopt;
  return end + 4;
}

// Why a datagram is not relayed. Only its kind is kept while it is decided, so that a flood of
// refused datagrams costs no text for the lines the log does not write.
enum class Fault {
  TooShort,
  Response,
  TooLarge,
  NotAQuery,
  NotOneQuestion,
  BadQuestion,
  OverRate,
  NoRoom
};

struct Refusal {
  Fault fault;
  // The datagram's size, opcode or question count, where the text shows it.
  std::size_t detail = 0;
};

// The response code a refusal is answered with; DROPPED (NOERROR, never the answer to a refusal)
// when the datagram is not answered.
constexpr std::uint8_t DROPPED = 0;

std::uint8_t answer_code(Fault fault) {
  switch (fault) {
    case Fault::TooShort:
    // Never answered: an answer to an answer is how two relays bounce a datagram between them.
    case Fault::Response:
      return DROPPED;
    case Fault::NotAQuery:
      return rcode::NOTIMP;
    case Fault::TooLarge:
    case Fault::NotOneQuestion:
    case Fault::BadQuestion:
      return rcode::FORMERR;
    case Fault::OverRate:
    case Fault::NoRoom:
      return rcode::REFUSED;
  }
  return DROPPED;
}

// Nothing when `datagram` is a query the relay passes on. Each check stops a datagram that a name
// server would parse and answer on the sandbox's behalf although no resolver sends it: responses
// (which could start a loop between two servers or poison a cache that takes unsolicited answers),
// other opcodes (NOTIFY and UPDATE reach a server's zone machinery, not its resolver), several or
// no questions, and long datagrams that only make the upstream server parse more.
// `datagram` may be cut short of the `length` received.
std::optional<Refusal> check_query(std::span<const std::uint8_t> datagram, std::size_t length) {
  if (length < HEADER_SIZE) return Refusal{Fault::TooShort, length};
  if (is_response(datagram)) return Refusal{Fault::Response};
  if (length > MAX_QUERY_SIZE) return Refusal{Fault::TooLarge, length};
  if (const int opcode = opcode_of(datagram); opcode != 0) {
    return Refusal{Fault::NotAQuery, static_cast<std::size_t>(opcode)};
  }
  if (const std::size_t count = question_count(datagram); count != 1) {
    return Refusal{Fault::NotOneQuestion, count};
  }
  if (!question_end(datagram)) return Refusal{Fault::BadQuestion};
  return std::nullopt;
}

// A token bucket kept as the one time at which it is full again: a take adds `interval` to it, and
// is refused when that would put it more than `burst` intervals ahead of now.
bool take_token(Clock::time_point& full_at, Clock::time_point now, Clock::duration interval,
                std::uint32_t burst) {
  const auto next = std::max(full_at, now) + interval;
  if (next - now > interval * burst) return false;
  full_at = next;
  return true;
}

// ---- addresses --------------------------------------------------------------------------------

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

std::optional<SocketAddress> parse_address(const std::string& host, std::uint16_t port) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

// "1.2.3.4:53", or "[::1]:53" for IPv6.
std::string address_text(const sockaddr_storage& storage) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4.sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6.sin6_port));
  }
  return "(unknown address)";
}

bool same_address(const SocketAddress& expected, const sockaddr_storage& actual) {
  if (expected.family() != actual.ss_family) return false;
  if (actual.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(expected.storage);
    const auto& b = reinterpret_cast<const sockaddr_in&>(actual);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(expected.storage);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(actual);
  return a.sin6_port == b.sin6_port &&
         std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// A source address without its port: what one sandbox sends from, whatever port it takes.
struct Host {
  int family = AF_UNSPEC;
  std::array<std::uint8_t, 16> bytes{};

  explicit Host(const sockaddr_storage& storage) : family(storage.ss_family) {
    if (family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
      std::memcpy(bytes.data(), &v4.sin_addr, sizeof v4.sin_addr);
    } else if (family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
      std::memcpy(bytes.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    }
  }
  bool operator==(const Host&) const = default;
};

// `netns`, when given, is the path of the network namespace the socket belongs to; the calling
// thread stays in its own. Non-blocking: the forwarding thread only reads what poll has announced.
base::IoResult<base::UniqueFd> bind_udp(const SocketAddress& address, std::string_view netns = {}) {
  constexpr int TYPE = SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
  base::UniqueFd socket;
  if (netns.empty()) {
    socket.reset(::socket(address.family(), TYPE, 0));
  } else {
    auto there = network::netns::open(netns);
    if (!there) return base::os_error(there.error().os_errno);
    auto entered = network::netns::within(there->get(), [&]() -> base::IoResult<> {
      socket.reset(::socket(address.family(), TYPE, 0));
      return {};
    });
    if (!entered) return base::os_error(entered.error().os_errno);
  }
  if (!socket) return base::last_os_error();
  if (::bind(socket.get(), address.get(), address.length) != 0) return base::last_os_error();
  return socket;
}

// The datagram's length, or the errno; a read that would wait is EAGAIN.
base::IoResult<std::size_t> receive_datagram(const base::UniqueFd& socket, std::uint8_t* buffer,
                                             SocketAddress& source) {
  ssize_t n;
  do {
    source.length = sizeof source.storage;
    n = ::recvfrom(socket.get(), buffer, RECEIVE_BUFFER_SIZE, MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&source.storage), &source.length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::last_os_error();
  return static_cast<std::size_t>(n);
}

// 0 or the errno. Never waits: a datagram that finds the socket's buffer full is lost, as any
// datagram may be, rather than holding up every other client.
int send_datagram(const base::UniqueFd& socket, std::span<const std::uint8_t> bytes,
                  const SocketAddress& to) {
  ssize_t n;
  do {
    n = ::sendto(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT, to.get(),
                 to.length);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

bool would_wait(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

void report_crash(std::string_view error) {
  base::log::debug(LOG_TARGET,
                   "WARNING: DNS forwarding thread has crashed.  Hostname lookups from within the "
                   "sandbox probably will not work.  Error: {}",
                   error);
}

// ---- resolver file ------------------------------------------------------------------------------

// The verdict on one line: nothing when the scan goes on.
std::optional<base::IoResult<std::string>> examine_line(std::string_view line,
                                                        std::string_view path) {
  if (!line.starts_with("nameserver")) return std::nullopt;
  const auto tokens = split_white_space(line);
  if (tokens.size() < 2) {
    return std::unexpected(base::IoError::other(
        fmt::format("malformed 'nameserver' entry in {}: {}", path, quoted(line))));
  }
  const std::string address(tokens[1]);
  if (!parse_address(address, 0)) {
    return std::unexpected(base::IoError::other("invalid IP address syntax"));
  }
  return address;
}

}  // namespace

std::vector<std::uint8_t> error_answer(std::span<const std::uint8_t> query, std::uint8_t code) {
  if (query.size() < HEADER_SIZE || is_response(query)) return {};
  const auto question = question_end(query);
  std::vector<std::uint8_t> answer(
      query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question.value_or(HEADER_SIZE)));
  // A response with the query's opcode and recursion-desired bit, recursion available, `code`.
  answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));
  answer[3] = static_cast<std::uint8_t>(0x80 | (code & 0x0F));
  answer[4] = 0;
  answer[5] = question ? 1 : 0;
  std::fill(answer.begin() + 6, answer.begin() + HEADER_SIZE, 0);
  return answer;
}

std::vector<std::uint8_t> servfail_answer(std::span<const std::uint8_t> query) {
  return error_answer(query, rcode::SERVFAIL);
}

std::string quoted(std::string_view value) {
  return base::text::quote(value, {.nul_as_zero = true});
}

base::IoResult<std::string> read_upstream_nameserver(std::string_view path) {
  const std::string path_text(path);
  base::UniqueFd file(::open(path_text.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    const int error = errno;
    return std::unexpected(base::IoError::with_text(
        error, fmt::format("could not open {}: {}", path, base::errno_text(error))));
  }
  const auto unreadable = [&](std::size_t line_number) {
    return std::unexpected(
        base::IoError::other(fmt::format("failed to parse line {} from {}", line_number, path)));
  };

  std::string pending;
  std::size_t line_number = 0;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(line_number + 1);
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      ++line_number;
      if (!is_valid_utf8(line)) return unreadable(line_number);
      if (auto verdict = examine_line(line, path)) return std::move(*verdict);
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) {
    ++line_number;
    if (!is_valid_utf8(pending)) return unreadable(line_number);
    if (auto verdict = examine_line(pending, path)) return std::move(*verdict);
  }
  return std::string("127.0.0.1");
}

// The forwarding thread's state: the listening socket, the wake-up descriptor, the table of
// clients, each with its socket towards the upstream server and its queries waiting for an answer,
// and the table of source addresses with their rates. Only the forwarding thread touches it
// between start and stop.
class DnsForwarder::Loop {
 public:
  Loop(const ForwarderSettings& settings, SocketAddress upstream, base::UniqueFd listener,
       base::UniqueFd wake, std::shared_ptr<ForwarderCounters> counters)
      : counters_(std::move(counters)),
        upstream_(upstream),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        upstream_timeout_(settings.upstream_timeout),
        idle_limit_(settings.query_wait * std::max(settings.max_empty_waits, 1)),
        max_clients_(std::max<std::size_t>(settings.max_clients, 1)),
        query_interval_(settings.query_interval),
        query_burst_(std::max<std::uint32_t>(settings.query_burst, 1)),
        max_sources_(std::max<std::size_t>(settings.max_sources, 1)),
        names_(settings.policy ? std::make_unique<NamePolicy>(settings.policy) : nullptr),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(RECEIVE_BUFFER_SIZE)),
        query_slots_(std::make_unique_for_overwrite<std::uint8_t[]>(BATCH * QUERY_SLOT)) {}

  void run() {
    base::log::set_thread_name("dns_forwarder");
    std::optional<std::string> error;
    try {
      error = serve();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) report_crash(*error);
    while (!clients_.empty()) let_go(clients_.size() - 1);
  }

  void wake() const {
    const std::uint64_t one = 1;
    // An eventfd's counter only fails to take 1 when it is near overflow, which is readable too.
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  // Beyond it a client's oldest waiting query is forgotten (it gets no SERVFAIL): a client flooding
  // queries at a silent server cannot grow its list without end.
  static constexpr std::size_t MOST_WAITING = 64;
  // Datagrams taken from one socket before the others get their turn.
  static constexpr int BATCH = 64;
  static constexpr std::size_t QUERY_SLOT = MAX_QUERY_SIZE + 1;
  // Refusals logged at once, and the pace of those after: a flood of refused datagrams writes a
  // line every few seconds, each saying how many it stands for, and cannot crowd the daemon's
  // rolled log out of the lines that matter.
  static constexpr std::uint32_t LOG_BURST = 10;
  static constexpr std::chrono::seconds LOG_INTERVAL{5};

  struct Waiting {
    std::uint16_t id;
    Bytes servfail;
    Clock::time_point deadline;
  };

  struct Client {
    SocketAddress address;
    base::UniqueFd upstream;
    // In the order relayed, with one time-out: the first is the first due.
    std::vector<Waiting> waiting;
    Clock::time_point idle_deadline;
    std::uint64_t last_heard = 0;
  };

  // One sandbox: a source address, whatever its ports.
  struct Source {
    Host host;
    // Its token bucket for queries relayed, full again at this time, and the same for refusals
    // answered.
    Clock::time_point full_at;
    Clock::time_point answers_full_at;
    // Entries of `clients_` with this address.
    std::size_t clients = 0;
  };

  // Returns only on a failure (its text) or, with nothing, when woken to stop.
  std::optional<std::string> serve() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.clear();
      polled.push_back({wake_.get(), POLLIN, 0});
      polled.push_back({listener_.get(), POLLIN, 0});
      for (const auto& client : clients_) polled.push_back({client.upstream.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), poll_timeout(Clock::now())) < 0) {
        if (errno == EINTR) continue;
        return fmt::format("Failed to wait for datagrams: {}", base::errno_text(errno));
      }
      if (polled[0].revents != 0) return std::nullopt;
      // Answers first, while the table still matches `polled`: relaying queries may add and
      // remove clients.
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (polled[i + 2].revents != 0) take_answers(clients_[i]);
      }
      if (polled[1].revents != 0) {
        if (auto failed = take_queries()) return failed;
      }
      expire(Clock::now());
    }
  }

  // Until the nearest deadline of a waiting query or a silent client; -1 for none.
  int poll_timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> nearest;
    const auto consider = [&](Clock::time_point deadline) {
      if (!nearest || deadline < *nearest) nearest = deadline;
    };
    for (const auto& client : clients_) {
      consider(client.idle_deadline);
      if (!client.waiting.empty()) consider(client.waiting.front().deadline);
    }
    if (!nearest) return -1;
    if (*nearest <= now) return 0;
    // Rounded up, so that the loop never wakes just before a deadline and spins until it.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*nearest - now).count();
    return static_cast<int>(std::min<std::int64_t>(wait, std::numeric_limits<int>::max()));
  }

  // One system call reads a batch of queries, each into a slot one byte longer than the longest
  // taken; MSG_TRUNC makes a longer datagram still show its full length. A flood is mostly
  // refused, and refusing costs little next to the read, so batching the reads lets the thread
  // take more of a flood before the listening socket's buffer fills and the kernel drops other
  // sandboxes' queries with it.
  std::optional<std::string> take_queries() {
    std::array<mmsghdr, BATCH> messages{};
    std::array<iovec, BATCH> slots{};
    std::array<SocketAddress, BATCH> sources{};
    for (std::size_t i = 0; i < BATCH; ++i) {
      slots[i] = {query_slots_.get() + i * QUERY_SLOT, QUERY_SLOT};
      messages[i].msg_hdr.msg_iov = &slots[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &sources[i].storage;
      messages[i].msg_hdr.msg_namelen = sizeof sources[i].storage;
    }
    int received;
    do {
      received =
          ::recvmmsg(listener_.get(), messages.data(), BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      if (would_wait(errno)) return std::nullopt;
      return fmt::format("Didn't receive data: {}", base::errno_text(errno));
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
      sources[i].length = messages[i].msg_hdr.msg_namelen;
      const std::size_t length = messages[i].msg_len;
      take_query(sources[i],
                 std::span(query_slots_.get() + i * QUERY_SLOT, std::min(length, QUERY_SLOT)),
                 length);
    }
    return std::nullopt;
  }

  // A datagram's address is looked up (or entered) first, since even a datagram that is refused
  // draws on its address's answers; then it passes, in this order, the checks of its form, of its
  // address's rate and of its client slot before it is relayed. Whatever fails a check is dropped
  // or answered here and never reaches the upstream server. A per-sandbox check of the question
  // (its network policy's names) comes between the rate and the slot. `datagram` holds at most
  // QUERY_SLOT bytes of the `length` received.
  void take_query(const SocketAddress& source, std::span<const std::uint8_t> datagram,
                  std::size_t length) {
    const auto now = Clock::now();
    const auto source_index = admit(Host(source.storage), now);
    if (!source_index) return refuse(source, nullptr, datagram, Refusal{Fault::NoRoom}, now);
    Source& sender = sources_[*source_index];
    if (auto refused = check_query(datagram, length)) {
      return refuse(source, &sender, datagram, *refused, now);
    }
    if (!take_token(sender.full_at, now, query_interval_, query_burst_)) {
      return refuse(source, &sender, datagram, Refusal{Fault::OverRate}, now);
    }
    // Never relayed: the name itself would carry data out to whoever runs its name server.
    if (names_ && !names_->may_relay(source.storage, datagram)) {
      if (const auto refused = refused_answer(datagram); !refused.empty()) answer(source, refused);
      return;
    }
    relay_query(source, *source_index, datagram, now);
  }

  void relay_query(const SocketAddress& source, std::size_t source_index,
                   std::span<const std::uint8_t> query, Clock::time_point now) {
    auto index = find(source);
    if (!index) {
      index = add_client(source, source_index, now);
      // Its socket could not be made; the error is logged.
      if (!index) return answer_servfail(source, servfail_answer(query));
    }
    Client& client = clients_[*index];
    client.last_heard = ++heard_;
    // Listed before it is sent, so that a failed send answers it with the rest.
    remember(client, query, now);
    if (const int error = send_datagram(client.upstream, query, upstream_); error != 0) {
      base::log::debug(LOG_TARGET,
                       "Failed to forward packet from client {} to upstream server!: {}",
                       address_text(source.storage), base::errno_text(error));
      let_go(*index);
      return;
    }
    client.idle_deadline = now + idle_limit_;
  }

  // Logs the refusal, as far as the log's own rate allows, and answers it where it is answered
  // and its address's answers to refusals are within its rate: an honest program that bursts past
  // its rate learns at once instead of waiting out its resolver's time-out, while a flood gets no
  // more answers than its rate allows and costs the one thread that serves every sandbox little
  // more than its read.
  void refuse(const SocketAddress& source, Source* sender, std::span<const std::uint8_t> datagram,
              const Refusal& refusal, Clock::time_point now) {
    std::uint8_t code = answer_code(refusal.fault);
    if (code != DROPPED && sender &&
        !take_token(sender->answers_full_at, now, query_interval_, query_burst_)) {
      code = DROPPED;
    }
    if (take_token(log_full_at_, now, LOG_INTERVAL, LOG_BURST)) {
      const std::string unlogged =
          unlogged_ == 0 ? ""
                         : fmt::format(" ({} more refused since the last such line)", unlogged_);
      base::log::info(LOG_TARGET, "Refused a datagram from client {}: {}; {}{}",
                      address_text(source.storage), describe(refusal),
                      code != DROPPED ? fmt::format("answered {}", rcode_name(code)) : "dropped",
                      unlogged);
      unlogged_ = 0;
    } else {
      ++unlogged_;
    }
    if (code == DROPPED) return;
    // A query is answered with its question, so that the resolver matches the answer to it; any
    // other datagram with the bare header, so that an answer is never longer than a header and a
    // question.
    answer(source,
           code == rcode::REFUSED ? error_answer(datagram, code) : header_answer(datagram, code));
  }

  std::string describe(const Refusal& refusal) const {
    switch (refusal.fault) {
      case Fault::TooShort:
        return fmt::format("{} bytes, shorter than a DNS header", refusal.detail);
      case Fault::Response:
        return "a response, not a query";
      case Fault::TooLarge:
        return fmt::format("{} bytes, more than the {} accepted", refusal.detail, MAX_QUERY_SIZE);
      case Fault::NotAQuery:
        return fmt::format("opcode {}, not a standard query", refusal.detail);
      case Fault::NotOneQuestion:
        return fmt::format("{} questions, not one", refusal.detail);
      case Fault::BadQuestion:
        return "a malformed question";
      case Fault::OverRate:
        return fmt::format(
            "over the rate of its address ({} at once, {:g} a second after)", query_burst_,
            std::chrono::seconds(1) / std::chrono::duration<double>(query_interval_));
      case Fault::NoRoom:
        return "no room for another source address";
    }
    return "?";
  }

  static std::string_view rcode_name(std::uint8_t code) {
    switch (code) {
      case rcode::FORMERR:
        return "FORMERR";
      case rcode::SERVFAIL:
        return "SERVFAIL";
      case rcode::NOTIMP:
        return "NOTIMP";
      case rcode::REFUSED:
        return "REFUSED";
      default:
        return "?";
    }
  }

  static Bytes header_answer(std::span<const std::uint8_t> datagram, std::uint8_t code) {
    return error_answer(datagram.first(HEADER_SIZE), code);
  }

  // The index of the entry of `host` in `sources_`, made when there is none; nothing when the
  // table is full of addresses that still hold a client or have used their bucket.
  std::optional<std::size_t> admit(const Host& host, Clock::time_point now) {
    const auto found = std::ranges::find(sources_, host, &Source::host);
    if (found != sources_.end()) return static_cast<std::size_t>(found - sources_.begin());
    if (sources_.size() >= max_sources_) {
      // Forgetting such an entry loses nothing: made again, it would start the same way.
      std::erase_if(sources_, [&](const Source& source) {
        return source.clients == 0 && source.full_at <= now && source.answers_full_at <= now;
      });
      if (sources_.size() >= max_sources_) return std::nullopt;
    }
    sources_.push_back(Source{host, now, now, 0});
    return sources_.size() - 1;
  }

  std::size_t source_of(const Client& client) const {
    const Host host(client.address.storage);
    return static_cast<std::size_t>(std::ranges::find(sources_, host, &Source::host) -
                                    sources_.begin());
  }

  void take_answers(Client& client) {
    for (int i = 0; i < BATCH; ++i) {
      SocketAddress source;
      const auto received = receive_datagram(client.upstream, buffer_.get(), source);
      if (!received) {
        if (would_wait(received.error().os_errno)) return;
        // The socket is connected to the server, so the kernel reports its refusal (or a network
        // that cannot reach it) here: whatever this client asked will not be answered. The error
        // is taken with this read, so the next one goes on to the datagrams behind it.
        fail_waiting(client, client.waiting.size());
        continue;
      }
      if (!same_address(upstream_, source.storage)) continue;
      const std::span reply(buffer_.get(), *received);
      if (reply.size() >= 2) {
        const auto found = std::ranges::find(client.waiting, id_of(reply), &Waiting::id);
        if (found != client.waiting.end()) {
          client.waiting.erase(found);
          counters_->answered.fetch_add(1, std::memory_order_relaxed);
        }
      }
      // Before the answer goes on, so that the program's first connection finds its addresses
      // allowed.
      if (names_) names_->learn(client.address.storage, reply);
      answer(client.address, reply);
    }
  }

  // Fails the overdue queries and lets the silent clients go.
  void expire(Clock::time_point now) {
    for (std::size_t i = 0; i < clients_.size();) {
      Client& client = clients_[i];
      const auto overdue = std::ranges::find_if(
          client.waiting, [&](const Waiting& waiting) { return waiting.deadline > now; });
      fail_waiting(client, static_cast<std::size_t>(overdue - client.waiting.begin()));
      if (client.idle_deadline <= now) {
        let_go(i);
      } else {
        ++i;
      }
    }
  }

  std::optional<std::size_t> add_client(const SocketAddress& address, std::size_t source_index,
                                        Clock::time_point now) {
    if (clients_.size() >= max_clients_) {
      expire(now);
      while (!clients_.empty() && clients_.size() >= max_clients_) let_go(room_for(source_index));
    }
    // The socket takes the upstream server's family, so that an IPv6 name server can be reached at
    // all.
    const bool v6 = upstream_.family() == AF_INET6;
    auto socket = bind_udp(*parse_address(v6 ? "::" : "0.0.0.0", 0));
    if (!socket) {
      base::log::debug(LOG_TARGET, "Failed to bind to transient address {}: {}",
                       v6 ? "[::]:0" : "0.0.0.0:0", socket.error().text());
      return std::nullopt;
    }
    // Connected, so that the kernel passes on the server's refusal and no stranger's datagram. A
    // server that cannot be reached at all fails the first send instead.
    (void)::connect(socket->get(), upstream_.get(), upstream_.length);
    clients_.push_back(Client{address, std::move(*socket), {}, now + idle_limit_, 0});
    ++sources_[source_index].clients;
    return clients_.size() - 1;
  }

  // The client to let go so that a client of `source_index` can be served: the least recently heard
  // of the address that holds the most clients, the newcomer's own when it holds as many as any.
  // So a sandbox that sends from a fresh port for every query, however many, only ever ends its
  // own clients once it holds the most, and each of the others keeps an equal share of the table.
  std::size_t room_for(std::size_t source_index) {
    std::size_t most = source_index;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i].clients > sources_[most].clients) most = i;
    }
    // The newcomer may hold none yet; then the address that holds the most holds some.
    const Host host = sources_[most].host;
    std::optional<std::size_t> least_recent;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (Host(clients_[i].address.storage) != host) continue;
      if (!least_recent || clients_[i].last_heard < clients_[*least_recent].last_heard) {
        least_recent = i;
      }
    }
    // Never without one while the table is full; the first client stands in all the same.
    return least_recent.value_or(0);
  }

  std::optional<std::size_t> find(const SocketAddress& address) const {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (same_address(clients_[i].address, address.storage)) return i;
    }
    return std::nullopt;
  }

  // Answers what the client still waits for, closes its socket and drops its entry.
  void let_go(std::size_t index) {
    fail_waiting(clients_[index], clients_[index].waiting.size());
    if (const std::size_t source = source_of(clients_[index]); source < sources_.size()) {
      --sources_[source].clients;
    }
    if (index + 1 != clients_.size()) clients_[index] = std::move(clients_.back());
    clients_.pop_back();
  }

  void remember(Client& client, std::span<const std::uint8_t> query, Clock::time_point now) {
    if (client.waiting.size() >= MOST_WAITING) client.waiting.erase(client.waiting.begin());
    client.waiting.push_back(
        Waiting{id_of(query), servfail_answer(query), now + upstream_timeout_});
  }

  // Answers the first `count` waiting queries with SERVFAIL, oldest first.
  void fail_waiting(Client& client, std::size_t count) {
    if (count == 0) return;
    const auto end = client.waiting.begin() + static_cast<std::ptrdiff_t>(count);
    // Counted first, so that whoever has the answer sees it counted.
    counters_->servfail.fetch_add(count, std::memory_order_relaxed);
    for (auto it = client.waiting.begin(); it != end; ++it) answer(client.address, it->servfail);
    client.waiting.erase(client.waiting.begin(), end);
  }

  void answer_servfail(const SocketAddress& client, std::span<const std::uint8_t> servfail) {
    if (servfail.empty()) return;
    counters_->servfail.fetch_add(1, std::memory_order_relaxed);
    answer(client, servfail);
  }

  // One undeliverable reply (a client address with no route, say) must not silence every other
  // client, so the failure is logged and the loop goes on.
  void answer(const SocketAddress& client, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (const int error = send_datagram(listener_, bytes, client); error != 0) {
      base::log::debug(LOG_TARGET,
                       "Failed to forward response from upstream server to client {}: {}",
                       address_text(client.storage), base::errno_text(error));
    }
  }

  static std::uint16_t id_of(std::span<const std::uint8_t> message) {
    return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
  }

  const std::shared_ptr<ForwarderCounters> counters_;
  const SocketAddress upstream_;
  const base::UniqueFd listener_;
  const base::UniqueFd wake_;
  const std::chrono::milliseconds upstream_timeout_;
  const std::chrono::milliseconds idle_limit_;
  const std::size_t max_clients_;
  const std::chrono::microseconds query_interval_;
  const std::uint32_t query_burst_;
  const std::size_t max_sources_;
  const std::unique_ptr<NamePolicy> names_;
  // Every answer is read into it; left uninitialised, so that only the pages that datagrams
  // reach are ever resident.
  const std::unique_ptr<std::uint8_t[]> buffer_;
  // BATCH slots of QUERY_SLOT bytes, where the queries are read.
  const std::unique_ptr<std::uint8_t[]> query_slots_;
  // At most max_clients_ entries (one more while one is added), so a linear search is cheap next
  // to the system calls of each datagram.
  std::vector<Client> clients_;
  // At most max_sources_ entries, searched the same way.
  std::vector<Source> sources_;
  // Orders the clients by their latest datagram.
  std::uint64_t heard_ = 0;
  // The log's own bucket for refusals, and the refusals it did not write since its last line.
  Clock::time_point log_full_at_{};
  std::uint64_t unlogged_ = 0;
};

base::IoResult<DnsForwarder> DnsForwarder::start(const ForwarderSettings& settings) {
  auto host = read_upstream_nameserver(settings.resolv_conf);
  if (!host) return std::unexpected(host.error());
  const SocketAddress upstream = *parse_address(*host, settings.upstream_port);

  DnsForwarder forwarder;
  const std::string listen_text = fmt::format("{}:{}", settings.listen_host, settings.listen_port);
  const auto listen_address = parse_address(settings.listen_host, settings.listen_port);
  if (!listen_address) {
    report_crash(fmt::format("Unable to bind to {}: invalid socket address syntax", listen_text));
    return forwarder;
  }
  auto listener = bind_udp(*listen_address, settings.listen_netns);
  if (!listener) {
    report_crash(fmt::format("Unable to bind to {}: {}", listen_text, listener.error().text()));
    return forwarder;
  }
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    const int error = errno;
    return std::unexpected(base::IoError::with_text(
        error, fmt::format("failed to create eventfd: {}", base::errno_text(error))));
  }

  forwarder.loop_ = std::make_unique<Loop>(settings, upstream, std::move(*listener),
                                           std::move(wake), forwarder.counters_);
  try {
    forwarder.thread_ = std::thread([loop = forwarder.loop_.get()] { loop->run(); });
  } catch (const std::system_error&) {
    return std::unexpected(base::IoError::other("failed to spawn thread"));
  }
  return forwarder;
}

DnsForwarder::DnsForwarder() = default;
DnsForwarder::DnsForwarder(DnsForwarder&& other) noexcept = default;

DnsForwarder& DnsForwarder::operator=(DnsForwarder&& other) noexcept {
  if (this != &other) {
    stop();
    counters_ = std::move(other.counters_);
    loop_ = std::move(other.loop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

DnsForwarder::~DnsForwarder() {
  stop();
}

void DnsForwarder::stop() {
  if (thread_.joinable()) {
    loop_->wake();
    thread_.join();
  }
  loop_.reset();
}

}  // namespace qo::dns
