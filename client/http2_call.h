// gRPC calls over one plain-text HTTP/2 connection (prior knowledge, no upgrade), spoken by the
// client itself so that it links no gRPC library: a connection made at the first call and kept
// for the next ones, one stream per call, one request message, any number of answer messages and
// the status from the trailers. Bounded everywhere: a message above the receive limit, a header
// list above its limit or a broken frame ends the call with an error, never with unbounded memory.
#pragma once

#include <chrono>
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
inline constexpr int STATUS_UNIMPLEMENTED = 12;
inline constexpr int STATUS_INTERNAL = 13;
inline constexpr int STATUS_UNAVAILABLE = 14;
inline constexpr int STATUS_UNAUTHENTICATED = 16;

struct CallError {
  // A gRPC status code; STATUS_OK when the call ended well but without the answer it needed.
  int code = STATUS_UNKNOWN;
  std::string message;  // one line
  // The daemon could not be reached or the connection was lost (gRPC's UNAVAILABLE).
  bool unreachable() const { return code == STATUS_UNAVAILABLE; }
};

// The largest answer message taken (gRPC's default receive limit).
inline constexpr std::size_t MAX_ANSWER_SIZE = 4 * 1024 * 1024;

// One connection to `addr` (HOST:PORT as cli::parse_address accepts it; a name is resolved, and
// no proxy is ever used). Not for two threads at once: a thread that calls while another call
// runs needs a connection of its own. A connection that broke is made anew at the next call.
class Connection {
 public:
  explicit Connection(std::string addr);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // Each message of the answer, in order; an error ends the call with it (the stream is
  // cancelled).
  using MessageHandler = std::function<std::expected<void, CallError>(std::string_view message)>;

  // One call of `path` (such as "/qo.sandbox.Sandboxd/KillSandbox") with `request` as its one
  // message. Success is an OK status in the trailers; any other status, a connection that cannot
  // be made (STATUS_UNAVAILABLE), a `timeout` that passes (STATUS_DEADLINE_EXCEEDED; absent: no
  // bound) or a broken answer is the error.
  std::expected<void, CallError> call(std::string_view path, std::string_view request,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      const MessageHandler& on_message);

  const std::string& address() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qo::client
