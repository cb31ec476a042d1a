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

std::vector<std::uint8_t> servfail_answer(std::span<const std::uint8_t> query) {
  if (query.size() < HEADER_SIZE || (query[2] & 0x80) != 0) return {};
  // The questions are copied when they parse: a name as labels up to the root label (a query's
  // names carry no compression pointers), then type and class.
  const std::size_t questions = static_cast<std::size_t>((query[4] << 8) | query[5]);
  std::size_t end = HEADER_SIZE;
  bool whole = true;
  for (std::size_t i = 0; i < questions && whole; ++i) {
    for (;;) {
      if (end >= query.size() || query[end] > 63) {
        whole = false;
        break;
      }
      const std::size_t label = query[end];
      end += 1 + label;
      if (label == 0) break;
    }
    if (whole && end + 4 > query.size()) whole = false;
    end += 4;
  }
  std::vector<std::uint8_t> answer(
      query.begin(), query.begin() + static_cast<std::ptrdiff_t>(whole ? end : HEADER_SIZE));
  // A response with the query's opcode and recursion-desired bit, recursion available, SERVFAIL.
  answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));
  answer[3] = 0x80 | 0x02;
  if (!whole) answer[4] = answer[5] = 0;
  std::fill(answer.begin() + 6, answer.begin() + HEADER_SIZE, 0);
  return answer;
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

// The forwarding thread's state: the listening socket, the wake-up descriptor, and the table of
// clients, each with its socket towards the upstream server and its queries waiting for an
// answer. Only the forwarding thread touches it between start and stop.
class DnsForwarder::Loop {
 public:
  using Clock = std::chrono::steady_clock;

  Loop(const ForwarderSettings& settings, SocketAddress upstream, base::UniqueFd listener,
       base::UniqueFd wake)
      : upstream_(upstream),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        upstream_timeout_(settings.upstream_timeout),
        idle_limit_(settings.query_wait * std::max(settings.max_empty_waits, 1)),
        max_clients_(settings.max_clients),
        names_(settings.policy ? std::make_unique<NamePolicy>(settings.policy) : nullptr),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(RECEIVE_BUFFER_SIZE)) {}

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
  // Every real question fits a classic 512-byte message; the SERVFAIL kept for a longer one is the
  // bare header, so that a client's list stays small whatever it sends.
  static constexpr std::size_t MOST_KEPT_ANSWER = 512;
  // Datagrams taken from one socket before the others get their turn.
  static constexpr int BATCH = 64;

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

  std::optional<std::string> take_queries() {
    for (int i = 0; i < BATCH; ++i) {
      SocketAddress source;
      const auto received = receive_datagram(listener_, buffer_.get(), source);
      if (!received) {
        if (would_wait(received.error().os_errno)) return std::nullopt;
        return fmt::format("Didn't receive data: {}", received.error().text());
      }
      relay_query(source, std::span(buffer_.get(), *received));
    }
    return std::nullopt;
  }

  void relay_query(const SocketAddress& source, std::span<const std::uint8_t> query) {
    // Never relayed: the name itself would carry data out to whoever runs its name server.
    if (names_ && !names_->may_relay(source.storage, query)) {
      if (const auto refused = refused_answer(query); !refused.empty()) reply(source, refused);
      return;
    }
    const auto now = Clock::now();
    auto index = find(source);
    if (!index) {
      index = add_client(source, now);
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
      const std::span answer(buffer_.get(), *received);
      if (answer.size() >= 2) {
        const auto found = std::ranges::find(client.waiting, id_of(answer), &Waiting::id);
        if (found != client.waiting.end()) client.waiting.erase(found);
      }
      // Before the answer goes on, so that the program's first connection finds its addresses
      // allowed.
      if (names_) names_->learn(client.address.storage, answer);
      reply(client.address, answer);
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

  std::optional<std::size_t> add_client(const SocketAddress& address, Clock::time_point now) {
    if (clients_.size() >= max_clients_) {
      expire(now);
      while (!clients_.empty() && clients_.size() >= max_clients_) {
        const auto least_recent = std::ranges::min_element(clients_, {}, &Client::last_heard);
        let_go(static_cast<std::size_t>(least_recent - clients_.begin()));
      }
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
    return clients_.size() - 1;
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
    if (index + 1 != clients_.size()) clients_[index] = std::move(clients_.back());
    clients_.pop_back();
  }

  void remember(Client& client, std::span<const std::uint8_t> query, Clock::time_point now) {
    Bytes servfail = servfail_answer(query);
    if (servfail.empty()) return;
    if (servfail.size() > MOST_KEPT_ANSWER) {
      servfail.resize(HEADER_SIZE);
      servfail[4] = servfail[5] = 0;
    }
    if (client.waiting.size() >= MOST_WAITING) client.waiting.erase(client.waiting.begin());
    client.waiting.push_back(Waiting{id_of(query), std::move(servfail), now + upstream_timeout_});
  }

  // Answers the first `count` waiting queries with SERVFAIL, oldest first.
  void fail_waiting(Client& client, std::size_t count) {
    if (count == 0) return;
    const auto end = client.waiting.begin() + static_cast<std::ptrdiff_t>(count);
    for (auto it = client.waiting.begin(); it != end; ++it) reply(client.address, it->servfail);
    client.waiting.erase(client.waiting.begin(), end);
  }

  void answer_servfail(const SocketAddress& client, std::span<const std::uint8_t> servfail) {
    if (!servfail.empty()) reply(client, servfail);
  }

  // One undeliverable reply (a client address with no route, say) must not silence every other
  // client, so the failure is logged and the loop goes on.
  void reply(const SocketAddress& client, std::span<const std::uint8_t> bytes) {
    if (const int error = send_datagram(listener_, bytes, client); error != 0) {
      base::log::debug(LOG_TARGET,
                       "Failed to forward response from upstream server to client {}: {}",
                       address_text(client.storage), base::errno_text(error));
    }
  }

  static std::uint16_t id_of(std::span<const std::uint8_t> message) {
    return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
  }

  const SocketAddress upstream_;
  const base::UniqueFd listener_;
  const base::UniqueFd wake_;
  const std::chrono::milliseconds upstream_timeout_;
  const std::chrono::milliseconds idle_limit_;
  const std::size_t max_clients_;
  const std::unique_ptr<NamePolicy> names_;
  // Every datagram is read into it; left uninitialised, so that only the pages that datagrams
  // reach are ever resident.
  const std::unique_ptr<std::uint8_t[]> buffer_;
  // At most max_clients_ entries (one more while one is added), so a linear search is cheap next
  // to the system calls of each datagram.
  std::vector<Client> clients_;
  // Orders the clients by their latest datagram.
  std::uint64_t heard_ = 0;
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

  forwarder.loop_ =
      std::make_unique<Loop>(settings, upstream, std::move(*listener), std::move(wake));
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
