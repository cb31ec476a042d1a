#include "client/http2_call.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"
#include "client/hpack.h"

namespace qo::client {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  PRIORITY = 2,
  RST_STREAM = 3,
  SETTINGS = 4,
  PUSH_PROMISE = 5,
  PING = 6,
  GOAWAY = 7,
  WINDOW_UPDATE = 8,
  CONTINUATION = 9,
};

constexpr std::uint8_t END_STREAM = 0x1;
constexpr std::uint8_t ACK = 0x1;
constexpr std::uint8_t END_HEADERS = 0x4;
constexpr std::uint8_t PADDED = 0x8;
constexpr std::uint8_t PRIORITY_FLAG = 0x20;

constexpr std::uint16_t SETTINGS_ENABLE_PUSH = 2;
constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 4;
constexpr std::uint16_t SETTINGS_MAX_FRAME_SIZE = 5;
constexpr std::uint16_t SETTINGS_MAX_HEADER_LIST_SIZE = 6;

constexpr std::uint32_t NO_ERROR = 0;
constexpr std::uint32_t PROTOCOL_ERROR = 1;
constexpr std::uint32_t FLOW_CONTROL_ERROR = 3;
constexpr std::uint32_t FRAME_SIZE_ERROR = 6;
constexpr std::uint32_t REFUSED_STREAM = 7;
constexpr std::uint32_t CANCEL = 8;
constexpr std::uint32_t COMPRESSION_ERROR = 9;
constexpr std::uint32_t ENHANCE_YOUR_CALM = 11;
constexpr std::uint32_t INADEQUATE_SECURITY = 12;

// The frame size both sides start with; the client never asks for more.
constexpr std::uint32_t DEFAULT_FRAME_SIZE = 16384;
constexpr std::int64_t DEFAULT_WINDOW = 65535;
constexpr std::int64_t MAX_WINDOW = 0x7fffffff;
// What the daemon may send ahead, per stream and per connection, so that a run's output streams
// without waiting for window updates; the window is given back as data is consumed.
constexpr std::int64_t RECEIVE_WINDOW = 16 << 20;
constexpr std::size_t MAX_HEADER_LIST = 1 << 20;
// Request data is queued only while less than this waits to be sent.
constexpr std::size_t SEND_QUEUE_LIMIT = 256 << 10;
constexpr std::size_t READ_BUFFER = (256 << 10) + 9 + DEFAULT_FRAME_SIZE;
constexpr std::uint32_t LAST_STREAM_ID = 0x7fffffff;

void put32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

std::uint32_t get32(const char* at) {
  auto byte = [at](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[i])); };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

void put_frame_header(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream) {
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put32(out, stream);
}

void put_setting(std::string& out, std::uint16_t id, std::uint32_t value) {
  out.push_back(static_cast<char>(id >> 8));
  out.push_back(static_cast<char>(id));
  put32(out, value);
}

void put_window_update(std::string& out, std::uint32_t stream, std::uint32_t increment) {
  put_frame_header(out, 4, WINDOW_UPDATE, 0, stream);
  put32(out, increment);
}

void put_reset(std::string& out, std::uint32_t stream, std::uint32_t error) {
  put_frame_header(out, 4, RST_STREAM, 0, stream);
  put32(out, error);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// grpc-message is percent-encoded; a broken escape is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        plain.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    plain.push_back(text[i]);
  }
  return plain;
}

// gRPC's reading of an HTTP status that is not 200.
int status_for_http(int http) {
  switch (http) {
    case 400:
      return STATUS_INTERNAL;
    case 401:
      return STATUS_UNAUTHENTICATED;
    case 403:
      return STATUS_PERMISSION_DENIED;
    case 404:
      return STATUS_UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504:
      return STATUS_UNAVAILABLE;
    default:
      return STATUS_UNKNOWN;
  }
}

// gRPC's reading of a stream reset by the peer.
int status_for_reset(std::uint32_t error) {
  switch (error) {
    case REFUSED_STREAM:
      return STATUS_UNAVAILABLE;
    case CANCEL:
      return STATUS_CANCELLED;
    case ENHANCE_YOUR_CALM:
      return STATUS_RESOURCE_EXHAUSTED;
    case INADEQUATE_SECURITY:
      return STATUS_PERMISSION_DENIED;
    default:
      return STATUS_INTERNAL;
  }
}

std::optional<int> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Milliseconds left until `deadline` for poll, rounded up; -1 without a deadline.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

bool passed(const Deadline& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// gRPC's form of a time-out: at most eight digits and a unit.
std::string grpc_timeout(std::chrono::milliseconds timeout) {
  long long ms = std::max<long long>(timeout.count(), 0);
  if (ms <= 99'999'999) return std::to_string(ms) + "m";
  return std::to_string(std::min<long long>(ms / 1000, 99'999'999)) + "S";
}

// Why a call ended early. `connection`: the connection is given up, after a GOAWAY with
// `goaway` when the daemon broke the protocol.
struct Failure {
  CallError error;
  bool connection = false;
  std::optional<std::uint32_t> goaway = std::nullopt;
};

Failure stream_failure(int code, std::string message) {
  return Failure{CallError{code, one_line(std::move(message))}};
}

Failure connection_failure(std::uint32_t goaway, std::string message) {
  return Failure{CallError{STATUS_INTERNAL, "broken HTTP/2 answer from the daemon: " + message},
                 true, goaway};
}

Failure lost(std::string message) {
  return Failure{CallError{STATUS_UNAVAILABLE, one_line(std::move(message))}, true};
}

using Step = std::expected<void, Failure>;

// The call in flight on the connection.
struct Stream {
  std::uint32_t id = 0;
  const Connection::MessageHandler* on_message = nullptr;
  // The request as gRPC frames it, and how much of it has gone out.
  std::string body;
  std::size_t body_sent = 0;
  std::int64_t send_window = DEFAULT_WINDOW;
  std::int64_t receive_window = RECEIVE_WINDOW;
  std::int64_t unacknowledged = 0;
  bool headers_seen = false;
  // The daemon closed its side: the trailers came, or it reset the stream.
  bool closed = false;
  int status = STATUS_UNKNOWN;
  std::string message;
  // Answer bytes not yet handed on as whole messages.
  std::string pending;
  std::size_t pending_at = 0;
};

}  // namespace

struct Connection::State {
  std::string addr;
  base::UniqueFd fd;
  hpack::Decoder decoder{hpack::DEFAULT_TABLE_SIZE, MAX_HEADER_LIST};
  std::string out;
  // Bytes read: the first `in_size` are valid.
  std::string in;
  std::size_t in_size = 0;
  std::uint32_t next_stream = 1;
  std::int64_t send_window = DEFAULT_WINDOW;
  std::int64_t receive_window = RECEIVE_WINDOW;
  std::int64_t unacknowledged = 0;
  std::int64_t peer_initial_window = DEFAULT_WINDOW;
  std::uint32_t peer_max_frame = DEFAULT_FRAME_SIZE;
  bool going_away = false;
  // A header block split over HEADERS and CONTINUATION frames.
  std::string header_block;
  std::uint32_t continued_stream = 0;
  bool continued_end_stream = false;

  void drop() {
    fd.reset();
    decoder = hpack::Decoder(hpack::DEFAULT_TABLE_SIZE, MAX_HEADER_LIST);
    out.clear();
    in_size = 0;
    next_stream = 1;
    send_window = DEFAULT_WINDOW;
    receive_window = RECEIVE_WINDOW;
    unacknowledged = 0;
    peer_initial_window = DEFAULT_WINDOW;
    peer_max_frame = DEFAULT_FRAME_SIZE;
    going_away = false;
    header_block.clear();
    continued_stream = 0;
  }

  std::expected<void, CallError> open(const Deadline& deadline);
  Step connect_to(const addrinfo& address, const Deadline& deadline);
  void queue_headers(std::uint32_t stream, std::string_view block);
  void queue_data(Stream& stream);
  Step flush();
  Step receive(Stream& stream);
  Step parse(Stream& stream);
  Step handle(Stream& stream, std::uint8_t type, std::uint8_t flags, std::uint32_t id,
              std::string_view payload);
  Step handle_data(Stream& stream, std::uint8_t flags, std::uint32_t id, std::string_view payload);
  Step handle_headers(Stream& stream, std::uint32_t id, bool end_stream);
  Step handle_settings(Stream& stream, std::uint8_t flags, std::string_view payload);
  Step deliver(Stream& stream);
  Step run(Stream& stream, const Deadline& deadline);
  void give_up(const Failure& failure);
};

std::expected<void, CallError> Connection::State::open(const Deadline& deadline) {
  std::string_view text = addr;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(CallError{STATUS_UNAVAILABLE, "bad address " + addr});
  }
  std::string host(text.substr(0, colon)), port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    return std::unexpected(
        CallError{STATUS_UNAVAILABLE, "cannot resolve " + host + ": " + ::gai_strerror(error)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  Failure last = lost("no address for " + host);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    auto connected = connect_to(*address, deadline);
    if (connected) break;
    last = connected.error();
    if (last.error.code == STATUS_DEADLINE_EXCEEDED) break;
  }
  if (!fd) return std::unexpected(last.error);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Everything of the first call goes out in one write: preface, settings, the connection's
  // window, then the call's own frames.
  out.append(PREFACE);
  put_frame_header(out, 18, SETTINGS, 0, 0);
  put_setting(out, SETTINGS_ENABLE_PUSH, 0);
  put_setting(out, SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(RECEIVE_WINDOW));
  put_setting(out, SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST);
  put_window_update(out, 0, static_cast<std::uint32_t>(RECEIVE_WINDOW - DEFAULT_WINDOW));
  return {};
}

Step Connection::State::connect_to(const addrinfo& address, const Deadline& deadline) {
  base::UniqueFd socket(
      ::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!socket) return std::unexpected(lost(std::strerror(errno)));
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(lost(std::strerror(errno)));
    pollfd watched{socket.get(), POLLOUT, 0};
    while (true) {
      int ready = ::poll(&watched, 1, poll_timeout(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(lost(std::strerror(errno)));
      if (ready == 0) {
        return std::unexpected(
            stream_failure(STATUS_DEADLINE_EXCEEDED, "Deadline Exceeded while connecting"));
      }
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(lost(std::strerror(error)));
  }
  fd = std::move(socket);
  return {};
}

void Connection::State::queue_headers(std::uint32_t stream, std::string_view block) {
  std::uint8_t type = HEADERS;
  do {
    std::string_view part = block.substr(0, peer_max_frame);
    block.remove_prefix(part.size());
    std::uint8_t flags = block.empty() ? END_HEADERS : 0;
    // No END_STREAM: the request's message follows in DATA frames.
    put_frame_header(out, part.size(), type, flags, stream);
    out.append(part);
    type = CONTINUATION;
  } while (!block.empty());
}

void Connection::State::queue_data(Stream& stream) {
  while (stream.body_sent < stream.body.size() && out.size() < SEND_QUEUE_LIMIT) {
    std::int64_t room =
        std::min({send_window, stream.send_window, static_cast<std::int64_t>(peer_max_frame),
                  static_cast<std::int64_t>(stream.body.size() - stream.body_sent)});
    if (room <= 0) return;
    std::size_t size = static_cast<std::size_t>(room);
    bool last = stream.body_sent + size == stream.body.size();
    put_frame_header(out, size, DATA, last ? END_STREAM : 0, stream.id);
    out.append(stream.body, stream.body_sent, size);
    stream.body_sent += size;
    send_window -= room;
    stream.send_window -= room;
  }
}

Step Connection::State::flush() {
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      int error = errno;
      out.clear();
      return std::unexpected(
          lost(std::string("connection to the daemon lost: ") + std::strerror(error)));
    }
    sent += static_cast<std::size_t>(n);
  }
  out.erase(0, sent);
  return {};
}

Step Connection::State::receive(Stream& stream) {
  // What is left from the last read is less than one frame, so there is always room.
  if (in.size() < READ_BUFFER) in.resize(READ_BUFFER);
  ssize_t n;
  do {
    n = ::recv(fd.get(), in.data() + in_size, in.size() - in_size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) in_size += static_cast<std::size_t>(n);
  if (n == 0) return std::unexpected(lost("the daemon closed the connection"));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return std::unexpected(
        lost(std::string("connection to the daemon lost: ") + std::strerror(errno)));
  }
  return parse(stream);
}

Step Connection::State::parse(Stream& stream) {
  std::size_t at = 0;
  Step result;
  while (in_size - at >= 9) {
    const char* header = in.data() + at;
    std::uint32_t length = get32(header) >> 8;
    auto type = static_cast<std::uint8_t>(header[3]);
    auto flags = static_cast<std::uint8_t>(header[4]);
    std::uint32_t id = get32(header + 5) & LAST_STREAM_ID;
    if (length > DEFAULT_FRAME_SIZE) {
      result = std::unexpected(connection_failure(
          FRAME_SIZE_ERROR, "frame of " + std::to_string(length) + " bytes, above the limit of " +
                                std::to_string(DEFAULT_FRAME_SIZE)));
      break;
    }
    if (in_size - at - 9 < length) break;
    at += 9 + length;
    result = handle(stream, type, flags, id, std::string_view(header + 9, length));
    if (!result) break;
  }
  // Frames after a failed call stay for the next call: they still move the header table and
  // the connection's window.
  std::memmove(in.data(), in.data() + at, in_size - at);
  in_size -= at;
  return result;
}

Step Connection::State::handle(Stream& stream, std::uint8_t type, std::uint8_t flags,
                               std::uint32_t id, std::string_view payload) {
  if (continued_stream != 0 && (type != CONTINUATION || id != continued_stream)) {
    return std::unexpected(connection_failure(PROTOCOL_ERROR, "header block not continued"));
  }
  switch (type) {
    case DATA:
      return handle_data(stream, flags, id, payload);
    case HEADERS: {
      if (id == 0)
        return std::unexpected(connection_failure(PROTOCOL_ERROR, "HEADERS on stream 0"));
      std::size_t pad = 0;
      if (flags & PADDED) {
        if (payload.empty()) return std::unexpected(connection_failure(PROTOCOL_ERROR, "padding"));
        pad = static_cast<std::uint8_t>(payload[0]);
        payload.remove_prefix(1);
      }
      if (flags & PRIORITY_FLAG) {
        if (payload.size() < 5)
          return std::unexpected(connection_failure(PROTOCOL_ERROR, "short HEADERS"));
        payload.remove_prefix(5);
      }
      if (pad > payload.size()) {
        return std::unexpected(connection_failure(PROTOCOL_ERROR, "padding longer than its frame"));
      }
      header_block.assign(payload.substr(0, payload.size() - pad));
      if (flags & END_HEADERS) return handle_headers(stream, id, flags & END_STREAM);
      continued_stream = id;
      continued_end_stream = flags & END_STREAM;
      return {};
    }
    case CONTINUATION: {
      if (continued_stream == 0) {
        return std::unexpected(connection_failure(PROTOCOL_ERROR, "CONTINUATION without HEADERS"));
      }
      if (header_block.size() + payload.size() > MAX_HEADER_LIST) {
        return std::unexpected(connection_failure(ENHANCE_YOUR_CALM, "header block too large"));
      }
      header_block.append(payload);
      if (!(flags & END_HEADERS)) return {};
      continued_stream = 0;
      return handle_headers(stream, id, continued_end_stream);
    }
    case RST_STREAM: {
      if (payload.size() != 4) {
        return std::unexpected(connection_failure(FRAME_SIZE_ERROR, "RST_STREAM of bad size"));
      }
      if (id != stream.id || stream.closed) return {};
      stream.closed = true;
      std::uint32_t error = get32(payload.data());
      return std::unexpected(
          stream_failure(status_for_reset(error),
                         "the daemon reset the call (HTTP/2 error " + std::to_string(error) + ")"));
    }
    case SETTINGS:
      return handle_settings(stream, flags, payload);
    case PUSH_PROMISE:
      return std::unexpected(connection_failure(PROTOCOL_ERROR, "PUSH_PROMISE though push is off"));
    case PING:
      if (payload.size() != 8 || id != 0) {
        return std::unexpected(connection_failure(FRAME_SIZE_ERROR, "bad PING"));
      }
      if (!(flags & ACK)) {
        put_frame_header(out, 8, PING, ACK, 0);
        out.append(payload);
      }
      return {};
    case GOAWAY: {
      if (payload.size() < 8 || id != 0) {
        return std::unexpected(connection_failure(FRAME_SIZE_ERROR, "bad GOAWAY"));
      }
      going_away = true;
      std::uint32_t last = get32(payload.data()) & LAST_STREAM_ID;
      std::uint32_t error = get32(payload.data() + 4);
      if (stream.closed || stream.id <= last) return {};
      std::string text =
          "the daemon is closing the connection (HTTP/2 error " + std::to_string(error) + ")";
      std::string_view debug = payload.substr(8, 200);
      if (!debug.empty()) text += ": " + std::string(debug);
      return std::unexpected(lost(std::move(text)));
    }
    case WINDOW_UPDATE: {
      if (payload.size() != 4) {
        return std::unexpected(connection_failure(FRAME_SIZE_ERROR, "WINDOW_UPDATE of bad size"));
      }
      std::int64_t increment = get32(payload.data()) & LAST_STREAM_ID;
      if (increment == 0) {
        return std::unexpected(connection_failure(PROTOCOL_ERROR, "WINDOW_UPDATE of 0"));
      }
      std::int64_t* window = id == 0           ? &send_window
                             : id == stream.id ? &stream.send_window
                                               : nullptr;
      if (window == nullptr) return {};
      *window += increment;
      if (*window > MAX_WINDOW) {
        return std::unexpected(connection_failure(FLOW_CONTROL_ERROR, "window above 2^31-1"));
      }
      return {};
    }
    default:
      // PRIORITY and frame types this side does not know are ignored.
      return {};
  }
}

Step Connection::State::handle_data(Stream& stream, std::uint8_t flags, std::uint32_t id,
                                    std::string_view payload) {
  if (id == 0) return std::unexpected(connection_failure(PROTOCOL_ERROR, "DATA on stream 0"));
  const auto length = static_cast<std::int64_t>(payload.size());
  receive_window -= length;
  if (receive_window < 0) {
    return std::unexpected(connection_failure(FLOW_CONTROL_ERROR, "data beyond the window"));
  }
  // Data is consumed as it arrives, so the window goes back once half of it is used.
  unacknowledged += length;
  if (unacknowledged >= RECEIVE_WINDOW / 2) {
    put_window_update(out, 0, static_cast<std::uint32_t>(unacknowledged));
    receive_window += unacknowledged;
    unacknowledged = 0;
  }
  if (id != stream.id || stream.closed) return {};
  if (flags & PADDED) {
    std::size_t pad = payload.empty() ? 1 : static_cast<std::uint8_t>(payload[0]) + 1u;
    if (pad > payload.size()) {
      return std::unexpected(connection_failure(PROTOCOL_ERROR, "padding longer than its frame"));
    }
    payload = payload.substr(1, payload.size() - pad);
  }
  stream.receive_window -= length;
  if (stream.receive_window < 0) {
    return std::unexpected(connection_failure(FLOW_CONTROL_ERROR, "data beyond the window"));
  }
  if (!stream.headers_seen) {
    return std::unexpected(stream_failure(STATUS_INTERNAL, "the daemon sent data before headers"));
  }
  stream.pending.append(payload);
  if (auto delivered = deliver(stream); !delivered) return delivered;
  if (flags & END_STREAM) {
    stream.closed = true;
    return std::unexpected(
        stream_failure(STATUS_INTERNAL, "the daemon ended the call without a status"));
  }
  stream.unacknowledged += length;
  if (stream.unacknowledged >= RECEIVE_WINDOW / 2) {
    put_window_update(out, stream.id, static_cast<std::uint32_t>(stream.unacknowledged));
    stream.receive_window += stream.unacknowledged;
    stream.unacknowledged = 0;
  }
  return {};
}

Step Connection::State::deliver(Stream& stream) {
  while (stream.pending.size() - stream.pending_at >= 5) {
    const char* prefix = stream.pending.data() + stream.pending_at;
    std::uint32_t length = get32(prefix + 1);
    if (prefix[0] != 0) {
      return std::unexpected(stream_failure(
          STATUS_INTERNAL, "the daemon sent a compressed message, though none was asked for"));
    }
    if (length > MAX_ANSWER_SIZE) {
      return std::unexpected(stream_failure(STATUS_RESOURCE_EXHAUSTED,
                                            "the daemon's message of " + std::to_string(length) +
                                                " bytes is larger than the limit of " +
                                                std::to_string(MAX_ANSWER_SIZE)));
    }
    if (stream.pending.size() - stream.pending_at - 5 < length) break;
    auto handled = (*stream.on_message)(std::string_view(prefix + 5, length));
    if (!handled) return std::unexpected(Failure{handled.error()});
    stream.pending_at += 5 + length;
  }
  if (stream.pending_at == stream.pending.size()) {
    stream.pending.clear();
    stream.pending_at = 0;
  } else if (stream.pending_at >= (1 << 20)) {
    stream.pending.erase(0, stream.pending_at);
    stream.pending_at = 0;
  }
  return {};
}

Step Connection::State::handle_headers(Stream& stream, std::uint32_t id, bool end_stream) {
  auto headers = decoder.decode(header_block);
  header_block.clear();
  if (!headers) return std::unexpected(connection_failure(COMPRESSION_ERROR, headers.error()));
  if (id != stream.id || stream.closed) return {};
  auto find = [&headers](std::string_view name) -> const std::string* {
    for (const hpack::Header& header : *headers) {
      if (header.name == name) return &header.value;
    }
    return nullptr;
  };
  if (!stream.headers_seen) {
    stream.headers_seen = true;
    const std::string* http = find(":status");
    if (http == nullptr) {
      return std::unexpected(stream_failure(STATUS_INTERNAL, "the daemon's answer has no :status"));
    }
    if (*http != "200") {
      return std::unexpected(stream_failure(status_for_http(parse_number(*http).value_or(0)),
                                            "the daemon answered with HTTP status " + *http));
    }
    // Otherwise the answer's headers, or the trailers alone when the stream ends here.
    if (!end_stream) return {};
  } else if (!end_stream) {
    return std::unexpected(
        stream_failure(STATUS_INTERNAL, "the daemon sent headers after headers in one answer"));
  }
  stream.closed = true;
  if (stream.pending_at != stream.pending.size()) {
    return std::unexpected(
        stream_failure(STATUS_INTERNAL, "the daemon's answer ends inside a message"));
  }
  const std::string* status = find("grpc-status");
  std::optional<int> code = status ? parse_number(*status) : std::nullopt;
  if (!code) {
    return std::unexpected(
        stream_failure(STATUS_UNKNOWN, "the daemon's answer has no grpc-status"));
  }
  stream.status = *code;
  if (const std::string* message = find("grpc-message")) {
    stream.message = one_line(percent_decode(*message));
  }
  return {};
}

Step Connection::State::handle_settings(Stream& stream, std::uint8_t flags,
                                        std::string_view payload) {
  if (flags & ACK) {
    if (!payload.empty())
      return std::unexpected(connection_failure(FRAME_SIZE_ERROR, "SETTINGS ACK"));
    return {};
  }
  if (payload.size() % 6 != 0) {
    return std::unexpected(connection_failure(FRAME_SIZE_ERROR, "SETTINGS of bad size"));
  }
  for (std::size_t at = 0; at < payload.size(); at += 6) {
    auto id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[at]) << 8 |
                                         static_cast<std::uint8_t>(payload[at + 1]));
    std::uint32_t value = get32(payload.data() + at + 2);
    if (id == SETTINGS_INITIAL_WINDOW_SIZE) {
      if (value > MAX_WINDOW) {
        return std::unexpected(connection_failure(FLOW_CONTROL_ERROR, "initial window too large"));
      }
      // A new initial window moves the windows of open streams by the difference.
      if (!stream.closed) stream.send_window += value - peer_initial_window;
      peer_initial_window = value;
    } else if (id == SETTINGS_MAX_FRAME_SIZE) {
      if (value < DEFAULT_FRAME_SIZE || value > 0xffffff) {
        return std::unexpected(connection_failure(PROTOCOL_ERROR, "bad SETTINGS_MAX_FRAME_SIZE"));
      }
      peer_max_frame = value;
    }
    // The header table size only binds an encoder that indexes, which this one never does.
  }
  put_frame_header(out, 0, SETTINGS, ACK, 0);
  return {};
}

Step Connection::State::run(Stream& stream, const Deadline& deadline) {
  // Frames left by a call that failed come first.
  if (auto parsed = parse(stream); !parsed) return parsed;
  while (!stream.closed) {
    queue_data(stream);
    if (passed(deadline))
      return std::unexpected(stream_failure(STATUS_DEADLINE_EXCEEDED, "Deadline Exceeded"));
    pollfd watched{fd.get(), static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    int ready = ::poll(&watched, 1, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(lost(std::string("poll: ") + std::strerror(errno)));
    if (ready == 0) continue;
    if (!out.empty()) {
      if (auto sent = flush(); !sent) return sent;
    }
    if (watched.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (auto received = receive(stream); !received) return received;
    }
  }
  return {};
}

void Connection::State::give_up(const Failure& failure) {
  if (failure.goaway && fd) {
    out.clear();
    put_frame_header(out, 8, GOAWAY, 0, 0);
    put32(out, 0);
    put32(out, *failure.goaway);
    [[maybe_unused]] auto ignored = flush();
  }
  drop();
}

Connection::Connection(std::string addr) : state_(std::make_unique<State>()) {
  state_->addr = std::move(addr);
}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

const std::string& Connection::address() const {
  return state_->addr;
}

std::expected<void, CallError> Connection::call(std::string_view path, std::string_view request,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                const MessageHandler& on_message) {
  State& state = *state_;
  Deadline deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  // A connection the daemon is closing, or one out of stream ids, takes no new call.
  if (state.fd && (state.going_away || state.next_stream >= LAST_STREAM_ID - 2)) state.drop();
  if (!state.fd) {
    if (auto opened = state.open(deadline); !opened) return opened;
  }
  Stream stream;
  stream.id = state.next_stream;
  state.next_stream += 2;
  stream.on_message = &on_message;
  stream.send_window = state.peer_initial_window;
  std::string block;
  hpack::encode_literal(block, ":method", "POST");
  hpack::encode_literal(block, ":scheme", "http");
  hpack::encode_literal(block, ":path", path);
  hpack::encode_literal(block, ":authority", state.addr);
  hpack::encode_literal(block, "content-type", "application/grpc");
  hpack::encode_literal(block, "te", "trailers");
  if (timeout) hpack::encode_literal(block, "grpc-timeout", grpc_timeout(*timeout));
  state.queue_headers(stream.id, block);
  stream.body.reserve(5 + request.size());
  stream.body.push_back(0);  // not compressed
  put32(stream.body, static_cast<std::uint32_t>(request.size()));
  stream.body.append(request);

  auto ran = state.run(stream, deadline);
  if (!ran) {
    if (ran.error().connection) {
      state.give_up(ran.error());
    } else {
      if (!stream.closed) put_reset(state.out, stream.id, CANCEL);
      if (auto sent = state.flush(); !sent) state.drop();
    }
    return std::unexpected(ran.error().error);
  }
  // The daemon may answer before it has read the whole request; the rest is not sent.
  if (stream.body_sent < stream.body.size()) put_reset(state.out, stream.id, NO_ERROR);
  if (auto sent = state.flush(); !sent) state.drop();
  if (stream.status != STATUS_OK) {
    return std::unexpected(CallError{stream.status, std::move(stream.message)});
  }
  return {};
}

}  // namespace qo::client
