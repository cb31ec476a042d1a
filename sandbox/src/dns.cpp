#include "sandbox/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sandbox/netns.h"

namespace sandbox::dns {
namespace {

using text::decode_utf8;
using text::is_valid_utf8;
using text::split_white_space;

constexpr std::string_view LOG_TARGET = "sandbox::dns";
constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

using Bytes = std::vector<std::uint8_t>;

// ---- channels -------------------------------------------------------------------------------

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  int senders = 0;
  bool receiver_gone = false;
};

enum class Empty { Timeout, Closed };

// Any number of copies may send; the channel is closed for the receiver once every copy is gone.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  // Hands the item back when the receiver has gone.
  std::expected<void, T> send(T item) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return std::unexpected(std::move(item));
    state_->items.push_back(std::move(item));
    state_->ready.notify_one();
    return {};
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
  }

  // Queued items are still delivered after the last sender has gone.
  std::expected<T, Empty> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  // Refuses every later item (the sender gets it back) and hands over those still queued.
  std::deque<T> close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    return std::exchange(state_->items, {});
  }

  std::expected<T, Empty> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout,
                                [&] { return !state_->items.empty() || state_->senders == 0; })) {
      return std::unexpected(Empty::Timeout);
    }
    return take(lock);
  }

 private:
  std::expected<T, Empty> take(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::unexpected(Empty::Closed);
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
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

// `netns`, when given, is the path of the network namespace the socket belongs to; the calling
// thread, and the threads it starts later, stay in their own.
std::expected<UniqueFd, int> bind_udp(const SocketAddress& address, std::string_view netns = {}) {
  UniqueFd socket;
  if (netns.empty()) {
    socket.reset(::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  } else {
    auto there = netns::open(netns);
    if (!there) return std::unexpected(there.error().os_errno);
    auto entered = netns::within(there->get(), [&]() -> sandbox::IoResult<> {
      socket.reset(::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
      return {};
    });
    if (!entered) return std::unexpected(entered.error().os_errno);
  }
  if (!socket) return std::unexpected(errno);
  if (::bind(socket.get(), address.get(), address.length) != 0) return std::unexpected(errno);
  return socket;
}

std::expected<UniqueFd, int> duplicate(const UniqueFd& fd) {
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(errno);
  return copy;
}

struct Datagram {
  Bytes bytes;
  sockaddr_storage source{};
};

// Left uninitialised: the kernel writes only as far as each datagram reaches, so a thread that
// only ever sees small answers keeps a page or two of it resident instead of all 64 KiB.
class ReceiveBuffer {
 public:
  ReceiveBuffer() : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(RECEIVE_BUFFER_SIZE)) {}
  std::uint8_t* data() const { return bytes_.get(); }
  static constexpr std::size_t size() { return RECEIVE_BUFFER_SIZE; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

std::expected<Datagram, int> receive_datagram(const UniqueFd& socket, const ReceiveBuffer& buffer) {
  Datagram datagram;
  socklen_t length = sizeof datagram.source;
  ssize_t n;
  do {
    n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0,
                   reinterpret_cast<sockaddr*>(&datagram.source), &length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  datagram.bytes.assign(buffer.data(), buffer.data() + n);
  return datagram;
}

int send_datagram(const UniqueFd& socket, const Bytes& bytes, const sockaddr* to,
                  socklen_t length) {
  ssize_t n;
  do {
    n = ::sendto(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to, length);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

// ---- threads ------------------------------------------------------------------------------------

struct Response {
  Bytes bytes;
  sockaddr_storage client;
};

struct Upstream {
  SocketAddress address;
};

struct ClientTimeouts {
  std::chrono::milliseconds query_wait;
  int max_empty_waits;
  std::chrono::milliseconds read_timeout;
  std::chrono::milliseconds upstream_timeout;
};

template <class F>
bool spawn(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void report_failure(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// Runs `body`, which returns the text a thread ends with, and reports that text on standard error.
template <class F>
void run_reporting(F&& body) {
  std::expected<void, std::string> result;
  try {
    result = body();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) report_failure(result.error());
}

std::expected<void, std::string> response_dealer(UniqueFd listener, Receiver<Response> responses) {
  qo::log::set_thread_name("dns_dealer");
  for (;;) {
    auto response = responses.receive();
    if (!response) return {};
    const int error = send_datagram(listener, response->bytes,
                                    reinterpret_cast<const sockaddr*>(&response->client),
                                    sizeof response->client);
    // One undeliverable reply (a client address with no route, say) must not silence every
    // other client, so the failure is reported and the dealer goes on.
    if (error != 0) {
      report_failure(fmt::format("Failed to forward response from upstream server to client {}: {}",
                                 address_text(response->client), errno_text(error)));
    }
  }
}

// The queries of one client that were relayed and not answered yet. Its forwarder adds them and
// fails the overdue ones; its reader clears the answered ones, and fails them all when the server
// refuses or cannot be reached. A failed query is answered with SERVFAIL through the dealer.
class PendingQueries {
 public:
  using Clock = std::chrono::steady_clock;
  // Beyond it the oldest entry is forgotten (its client gets no SERVFAIL, as before this relay
  // answered any): a client flooding queries at a silent server cannot grow the list without end.
  static constexpr std::size_t MOST = 64;

  PendingQueries(sockaddr_storage client, Sender<Response> responses,
                 std::chrono::milliseconds timeout)
      : client_(client), responses_(std::move(responses)), timeout_(timeout) {}

  void add(const Bytes& query) {
    Bytes answer = servfail_answer(query);
    if (answer.empty()) return;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= MOST) entries_.pop_front();
    entries_.push_back(Entry{id_of(query), std::move(answer), Clock::now() + timeout_});
  }

  void answered(const Bytes& answer) {
    if (answer.size() < 2) return;
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(entries_, id_of(answer), &Entry::id);
    if (found != entries_.end()) entries_.erase(found);
  }

  std::optional<Clock::time_point> next_deadline() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    return entries_.front().deadline;
  }

  // Entries are added in time order with one time-out, so the overdue ones are at the front.
  void fail_overdue() {
    const auto now = Clock::now();
    fail_while([&](const Entry& entry) { return entry.deadline <= now; });
  }
  void fail_all() {
    fail_while([](const Entry&) { return true; });
  }
  // A query that was never relayed.
  void fail(const Bytes& query) { deliver(servfail_answer(query)); }

 private:
  struct Entry {
    std::uint16_t id;
    Bytes answer;
    Clock::time_point deadline;
  };

  static std::uint16_t id_of(const Bytes& message) {
    return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
  }

  template <class Predicate>
  void fail_while(Predicate overdue) {
    std::vector<Bytes> answers;
    {
      std::lock_guard lock(mutex_);
      while (!entries_.empty() && overdue(entries_.front())) {
        answers.push_back(std::move(entries_.front().answer));
        entries_.pop_front();
      }
    }
    for (auto& answer : answers) deliver(std::move(answer));
  }

  void deliver(Bytes answer) {
    if (answer.empty()) return;
    // A dealer that has gone takes no answers; nothing is left to tell the client then.
    (void)responses_.send(Response{std::move(answer), client_});
  }

  const sockaddr_storage client_;
  const Sender<Response> responses_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

bool transient_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

std::expected<void, std::string> upstream_reader(UniqueFd transient, sockaddr_storage client,
                                                 SocketAddress upstream,
                                                 std::shared_ptr<std::atomic<bool>> stop,
                                                 std::shared_ptr<PendingQueries> pending,
                                                 Sender<Response> responses,
                                                 std::chrono::milliseconds read_timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(read_timeout);
  const timeval timeout{
      .tv_sec = static_cast<time_t>(seconds.count()),
      .tv_usec = static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(read_timeout - seconds).count())};
  ::setsockopt(transient.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const ReceiveBuffer buffer;
  for (;;) {
    auto datagram = receive_datagram(transient, buffer);
    if (datagram && same_address(upstream, datagram->source)) {
      pending->answered(datagram->bytes);
      if (!responses.send(Response{std::move(datagram->bytes), client})) {
        return std::unexpected(std::string(
            "Failed to queue response from upstream server for forwarding!: sending on a closed "
            "channel"));
      }
      continue;
    }
    if (stop->load()) return {};
    // The socket is connected to the server, so the kernel reports its refusal (or a network that
    // cannot reach it) here: whatever this client asked will not be answered.
    if (!datagram && !transient_error(datagram.error())) pending->fail_all();
    // Otherwise a time-out, or the empty read of a socket that the forwarder has shut down: the
    // stop flag is set before the shutdown, so this never spins.
  }
}

std::expected<void, std::string> client_forwarder(sockaddr_storage client, Receiver<Bytes> queries,
                                                  Upstream upstream, Sender<Response> responses,
                                                  ClientTimeouts timeouts) {
  const std::string client_text = address_text(client);
  const std::string client_port = client_text.substr(client_text.rfind(':') + 1);
  qo::log::set_thread_name(fmt::format("dns_c_{}", client_port));
  auto pending = std::make_shared<PendingQueries>(client, responses, timeouts.upstream_timeout);
  // Whatever way this thread ends, every query it was handed is answered: those still queued (the
  // forwarding thread hands the next ones to a new forwarder once this queue is closed) and those
  // relayed and still waiting.
  struct AnswerTheRestOnExit {
    Receiver<Bytes>& queries;
    PendingQueries& pending;
    ~AnswerTheRestOnExit() {
      for (const auto& query : queries.close()) pending.fail(query);
      pending.fail_all();
    }
  } answer_the_rest_on_exit{queries, *pending};

  // The transient socket takes the upstream server's family, so that an IPv6 name server can be
  // reached at all.
  const bool v6 = upstream.address.family() == AF_INET6;
  const std::string any_text = v6 ? "[::]:0" : "0.0.0.0:0";
  auto transient = bind_udp(*parse_address(v6 ? "::" : "0.0.0.0", 0));
  if (!transient) {
    return std::unexpected(fmt::format("Failed to bind to transient address {}: {}", any_text,
                                       errno_text(transient.error())));
  }
  // Connected, so that the kernel passes on the server's refusal and no stranger's datagram. A
  // server that cannot be reached at all fails the first send instead.
  (void)::connect(transient->get(), upstream.address.get(), upstream.address.length);
  auto reading_end = duplicate(*transient);
  if (!reading_end) {
    return std::unexpected(
        fmt::format("Failed to clone client-specific connection to upstream!: {}",
                    errno_text(reading_end.error())));
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Whatever way this thread ends, its reader must end too, at once rather than at its next read
  // time-out. Shutting the socket down wakes a receive blocked on the reader's duplicate; on an
  // unconnected UDP socket the call reports ENOTCONN but takes effect all the same. Each thread
  // closes only its own descriptor, so no number is closed while the other may still use it.
  struct StopReaderOnExit {
    std::atomic<bool>& flag;
    const UniqueFd& socket;
    ~StopReaderOnExit() {
      flag.store(true);
      ::shutdown(socket.get(), SHUT_RDWR);
    }
  } stop_reader_on_exit{*stop, *transient};

  const bool started =
      spawn([reader = std::move(*reading_end), client, upstream_address = upstream.address, stop,
             pending, responses = std::move(responses), timeouts, client_port]() mutable {
        qo::log::set_thread_name(fmt::format("dns_u_{}", client_port));
        run_reporting([&] {
          return upstream_reader(std::move(reader), client, upstream_address, stop,
                                 std::move(pending), std::move(responses), timeouts.read_timeout);
        });
      });
  if (!started) return std::unexpected(std::string("failed to spawn thread"));

  using Clock = PendingQueries::Clock;
  int empty_waits = 0;
  auto wait_began = Clock::now();
  for (;;) {
    // Woken for the next query, or for the first relayed one that may have gone unanswered.
    auto wake = wait_began + timeouts.query_wait;
    if (const auto deadline = pending->next_deadline()) wake = std::min(wake, *deadline);
    auto query = queries.receive_for(
        std::max(std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()),
                 std::chrono::milliseconds(0)));
    pending->fail_overdue();
    if (!query) {
      // A closed channel (the forwarding thread ended or let this client go) would only come up
      // empty again.
      if (query.error() == Empty::Closed) return {};
      if (Clock::now() - wait_began < timeouts.query_wait) continue;
      if (++empty_waits >= timeouts.max_empty_waits) return {};
      wait_began = Clock::now();
      continue;
    }
    // Listed before it is sent, so that a refusal the reader sees at once finds it.
    pending->add(*query);
    const int error =
        send_datagram(*transient, *query, upstream.address.get(), upstream.address.length);
    if (error != 0) {
      // Leaving answers it, with whatever else is waiting.
      return std::unexpected(
          fmt::format("Failed to forward packet from client {} to upstream server!: {}",
                      client_text, errno_text(error)));
    }
    empty_waits = 0;
    wait_began = Clock::now();
  }
}

class ForwardingLoop {
 public:
  ForwardingLoop(const ForwarderSettings& settings, Upstream upstream, std::promise<void> barrier)
      : settings_(settings), upstream_(std::move(upstream)), barrier_(std::move(barrier)) {}

  void run() {
    qo::log::set_thread_name("dns_forwarder");
    std::string error;
    try {
      error = serve();
    } catch (const std::exception& e) {
      error = e.what();
    }
    qo::log::debug(LOG_TARGET,
                   "WARNING: DNS forwarding thread has crashed.  Hostname lookups from within the "
                   "sandbox probably will not work.  Error: {}",
                   error);
    release_starter();
    // Dropping the map here closes every query channel, so that every client forwarder ends.
    clients_.clear();
  }

 private:
  void release_starter() {
    if (released_) return;
    released_ = true;
    barrier_.set_value();
  }

  // Returns only with the text the thread ends with.
  std::string serve() {
    const std::string listen_text =
        fmt::format("{}:{}", settings_.listen_host, settings_.listen_port);
    const auto listen_address = parse_address(settings_.listen_host, settings_.listen_port);
    if (!listen_address) {
      return fmt::format("Unable to bind to {}: invalid socket address syntax", listen_text);
    }
    auto listener = bind_udp(*listen_address, settings_.listen_netns);
    if (!listener) {
      return fmt::format("Unable to bind to {}: {}", listen_text, errno_text(listener.error()));
    }
    release_starter();

    auto dealer_end = duplicate(*listener);
    if (!dealer_end) {
      return fmt::format("Failed to clone primary listening address socket {}: {}",
                         local_address_text(*listener), errno_text(dealer_end.error()));
    }
    auto [responses, dealer_queue] = make_channel<Response>();
    if (!spawn([socket = std::move(*dealer_end), queue = std::move(dealer_queue)]() mutable {
          run_reporting([&] { return response_dealer(std::move(socket), std::move(queue)); });
        })) {
      return "failed to spawn thread";
    }

    const ReceiveBuffer buffer;
    for (;;) {
      auto datagram = receive_datagram(*listener, buffer);
      if (!datagram) return fmt::format("Didn't receive data: {}", errno_text(datagram.error()));
      const std::string key = address_text(datagram->source);

      auto entry = clients_.find(key);
      if (entry != clients_.end()) {
        auto refused = entry->second.queries.send(std::move(datagram->bytes));
        if (refused) {
          entry->second.last_heard = ++clock_;
          continue;
        }
        // That client's forwarder has ended: the same bytes go to a new one.
        datagram->bytes = std::move(refused.error());
        clients_.erase(entry);
      }
      make_room();
      // A client whose forwarder cannot be started (no threads, or its socket failed at once)
      // loses this datagram, as any lost datagram, and its resolver retries; every other client
      // keeps being served.
      auto queries = start_client(datagram->source, responses);
      if (!queries) {
        report_failure(queries.error());
        continue;
      }
      if (!queries->send(std::move(datagram->bytes))) {
        report_failure(
            fmt::format("Failed to send message to datagram forwarder for client {}", key));
        continue;
      }
      clients_.emplace(key, Client{std::move(*queries), ++clock_});
    }
  }

  std::expected<Sender<Bytes>, std::string> start_client(const sockaddr_storage& client,
                                                         const Sender<Response>& responses) {
    auto [queries, incoming] = make_channel<Bytes>();
    const ClientTimeouts timeouts{settings_.query_wait, settings_.max_empty_waits,
                                  settings_.read_timeout, settings_.upstream_timeout};
    if (!spawn([client, incoming = std::move(incoming), upstream = upstream_,
                responses = Sender<Response>(responses), timeouts]() mutable {
          run_reporting([&] {
            return client_forwarder(client, std::move(incoming), std::move(upstream),
                                    std::move(responses), timeouts);
          });
        })) {
      return std::unexpected(std::string("failed to spawn thread"));
    }
    return std::move(queries);
  }

  // Makes room for one more client. Entries of ended forwarders go first; then, if the map is still
  // full, the client heard from least recently, whose forwarder and reader end as soon as its query
  // channel is dropped. Both scans are linear, but they run only for a new client at the cap,
  // which starts two threads anyway.
  void make_room() {
    if (clients_.size() < settings_.max_clients) return;
    std::erase_if(clients_, [](const auto& entry) { return entry.second.queries.closed(); });
    while (!clients_.empty() && clients_.size() >= settings_.max_clients) {
      clients_.erase(std::ranges::min_element(
          clients_, {}, [](const auto& entry) { return entry.second.last_heard; }));
    }
  }

  static std::string local_address_text(const UniqueFd& socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return "(unknown address)";
    }
    return address_text(local);
  }

  struct Client {
    Sender<Bytes> queries;
    std::uint64_t last_heard;
  };

  ForwarderSettings settings_;
  Upstream upstream_;
  std::promise<void> barrier_;
  bool released_ = false;
  std::unordered_map<std::string, Client> clients_;
  // Orders the clients by their latest datagram.
  std::uint64_t clock_ = 0;
};

// ---- resolver file ------------------------------------------------------------------------------

// The verdict on one line: nothing when the scan goes on.
std::optional<std::expected<std::string, std::string>> examine_line(std::string_view line,
                                                                    std::string_view path) {
  if (!line.starts_with("nameserver")) return std::nullopt;
  const auto tokens = split_white_space(line);
  if (tokens.size() < 2) {
    return std::unexpected(
        fmt::format("malformed 'nameserver' entry in {}: {}", path, quoted(line)));
  }
  const std::string address(tokens[1]);
  if (!parse_address(address, 0)) {
    return std::unexpected(std::string("invalid IP address syntax"));
  }
  return address;
}

}  // namespace

std::vector<std::uint8_t> servfail_answer(std::span<const std::uint8_t> query) {
  constexpr std::size_t HEADER = 12;
  if (query.size() < HEADER || (query[2] & 0x80) != 0) return {};
  // The questions are copied when they parse: a name as labels up to the root label (a query's
  // names carry no compression pointers), then type and class.
  const std::size_t questions = static_cast<std::size_t>((query[4] << 8) | query[5]);
  std::size_t end = HEADER;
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
      query.begin(), query.begin() + static_cast<std::ptrdiff_t>(whole ? end : HEADER));
  // A response with the query's opcode and recursion-desired bit, recursion available, SERVFAIL.
  answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));
  answer[3] = 0x80 | 0x02;
  if (!whole) answer[4] = answer[5] = 0;
  std::fill(answer.begin() + 6, answer.begin() + HEADER, 0);
  return answer;
}

std::string quoted(std::string_view value) {
  return text::quote(value, {.nul_as_zero = true});
}

std::expected<std::string, std::string> read_upstream_nameserver(std::string_view path) {
  const std::string path_text(path);
  UniqueFd file(::open(path_text.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return std::unexpected(fmt::format("could not open {}: {}", path, errno_text(errno)));
  }
  const auto unreadable = [&](std::size_t line_number) {
    return std::unexpected(fmt::format("failed to parse line {} from {}", line_number, path));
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

std::expected<void, std::string> start_dns_forwarder(const ForwarderSettings& settings) {
  auto host = read_upstream_nameserver(settings.resolv_conf);
  if (!host) return std::unexpected(host.error());
  Upstream upstream{*parse_address(*host, settings.upstream_port)};

  std::promise<void> barrier;
  auto passed = barrier.get_future();
  auto loop = std::make_unique<ForwardingLoop>(settings, std::move(upstream), std::move(barrier));
  if (!spawn([loop = std::move(loop)] { loop->run(); })) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  passed.wait();
  return {};
}

}  // namespace sandbox::dns
