// gRPC calls over one plain-text HTTP/2 connection (prior knowledge, no upgrade), on libnghttp2: a
// connection made at the first call and kept for the next ones, one stream per call, request
// messages sent as they come and answer messages handed on as they arrive, the status from the
// trailers. Bounded everywhere: a message above the receive limit or a broken frame ends the call
// with an error, never with unbounded memory (the library bounds header blocks and their
// continuations).
//
// Before the first byte of a request goes out, the connection checks whom it talks to: the socket
// listening on the address must belong to root (client/listener_owner.h), unless the connection
// was made with PeerCheck::None.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qo::client {

// The gRPC status codes the transport gives of its own.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_CANCELLED = 1;
inline constexpr int STATUS_UNKNOWN = 2;
inline constexpr int STATUS_DEADLINE_EXCEEDED = 4;
inline constexpr int STATUS_PERMISSION_DENIED = 7;
inline constexpr int STATUS_RESOURCE_EXHAUSTED = 8;
inline constexpr int STATUS_FAILED_PRECONDITION = 9;
inline constexpr int STATUS_UNIMPLEMENTED = 12;
inline constexpr int STATUS_INTERNAL = 13;
inline constexpr int STATUS_UNAVAILABLE = 14;
inline constexpr int STATUS_UNAUTHENTICATED = 16;

struct CallError {
  // A gRPC status code; STATUS_OK when the call ended well but without the answer it needed.
  int code = STATUS_UNKNOWN;
  std::string message;  // one line
  // The listener at the address is not root's, so nothing was sent (code STATUS_UNAVAILABLE).
  bool untrusted_peer = false;
  // The daemon could not be reached or the connection was lost (gRPC's UNAVAILABLE).
  bool unreachable() const { return code == STATUS_UNAVAILABLE; }
};

// The largest answer message taken (gRPC's default receive limit).
inline constexpr std::size_t MAX_ANSWER_SIZE = 4 * 1024 * 1024;

// Whether a connection checks that root owns the socket listening on its address.
enum class PeerCheck { RootListener, None };

// One connection to `addr` (HOST:PORT as cli::parse_address accepts it; a name is resolved, and
// no proxy is ever used). Not for two threads at once: a thread that calls while another call
// runs needs a connection of its own. A connection that broke is made anew at the next call.
class Connection {
 public:
  explicit Connection(std::string addr, PeerCheck peer_check = PeerCheck::RootListener);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // Each message of the answer, in order; an error ends the call with it (the stream is
  // cancelled).
  using MessageHandler = std::function<std::expected<void, CallError>(std::string_view message)>;

  class Call;

  // Starts a call of `path` (such as "/qo.sandbox.Sandboxd/KillSandbox"); its request messages
  // follow with Call::send. `timeout` bounds the whole call (absent: no bound). The error: the
  // connection cannot be made (STATUS_UNAVAILABLE) or its peer is not trusted.
  std::expected<Call, CallError> start(std::string_view path,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       MessageHandler on_message);

  // One call with `request` as its one message. Success is an OK status in the trailers; any
  // other status, a connection that cannot be made (STATUS_UNAVAILABLE), a `timeout` that passes
  // (STATUS_DEADLINE_EXCEEDED; absent: no bound) or a broken answer is the error.
  std::expected<void, CallError> call(std::string_view path, std::string_view request,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      const MessageHandler& on_message);

  const std::string& address() const;

  // The connection's socket, connected first when it is not: what the next call goes over. The
  // error as for start().
  std::expected<int, CallError> socket();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A call in flight: request messages go out as they are sent (under flow control) while answer
// messages arrive, so both sides may stream at once. It must not outlive its connection. Dropped
// before its end, it cancels the call.
class Connection::Call {
 public:
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  ~Call();

  // Queues one request message; it goes out while the call is driven by wait().
  void send(std::string_view message);
  // Queues one request message made of `head` and then `body`, so that a large body is copied
  // once.
  void send(std::string_view head, std::string_view body);
  // No more request messages: the request side ends once the queued ones are out.
  void finish_sending();

  // Request bytes queued by send() that have not gone out yet (HTTP/2's flow control holds them
  // while the daemon reads no further), so that a caller can bound what it queues.
  std::size_t queued() const;

  enum class Progress { Ended, Woken, Drained };
  // Drives the connection until the call ends with an OK status (Ended) or, with `wake_fd` >= 0,
  // until that descriptor is readable (Woken), so that a caller can send what it reads there, or,
  // with `drained_below` > 0, until fewer than that many request bytes are queued (Drained). Any
  // other end of the call is the error.
  std::expected<Progress, CallError> wait(int wake_fd = -1, std::size_t drained_below = 0);

  struct Stream;

 private:
  friend class Connection;
  Call(State* connection, std::unique_ptr<Stream> stream);
  void cancel();

  State* connection_ = nullptr;
  std::unique_ptr<Stream> stream_;
};

}  // namespace qo::client
