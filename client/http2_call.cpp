#include "client/http2_call.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "client/listener_owner.h"

namespace qo::client {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// What the daemon may send ahead, per stream and per connection, so that a run's output streams
// without waiting for window updates; the library gives the window back as data is consumed.
constexpr std::int32_t RECEIVE_WINDOW = 16 << 20;
constexpr std::uint32_t MAX_HEADER_LIST = 1 << 20;
// Bytes taken from the library before they are written, and read from the socket at once.
constexpr std::size_t SEND_BATCH = 256 << 10;
constexpr std::size_t READ_BUFFER = 256 << 10;
// Request bytes already sent are dropped from the queue's front once this many have gathered.
constexpr std::size_t COMPACT_AT = 1 << 20;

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
    case NGHTTP2_REFUSED_STREAM:
      return STATUS_UNAVAILABLE;
    case NGHTTP2_CANCEL:
      return STATUS_CANCELLED;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return STATUS_RESOURCE_EXHAUSTED;
    case NGHTTP2_INADEQUATE_SECURITY:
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

CallError lost(std::string message) {
  return CallError{STATUS_UNAVAILABLE, one_line(std::move(message))};
}

CallError broken(std::string_view message) {
  return CallError{STATUS_INTERNAL,
                   one_line("broken HTTP/2 answer from the daemon: " + std::string(message))};
}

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

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

nghttp2_nv header(std::string_view name, std::string_view value) {
  // The library copies names and values when the request is submitted.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One call's side of the connection: what it still has to send, what it has received, and how it
// ended.
struct Connection::Call::Stream {
  std::int32_t id = 0;
  std::uint64_t generation = 0;
  MessageHandler on_message;
  Deadline deadline;
  // Request bytes as gRPC frames them; those before `outgoing_at` are sent.
  std::string outgoing;
  std::size_t outgoing_at = 0;
  // Bytes after `outgoing_at` promised to the library for a frame it has not written yet.
  std::size_t promised = 0;
  bool sending_finished = false;
  // The library waits for more request bytes (the data source said so).
  bool deferred = false;
  // The header block being received.
  std::vector<std::pair<std::string, std::string>> headers;
  bool peer_reset = false;
  // The library has closed the stream: nothing more may be submitted on it.
  bool closed = false;
  // The call has ended: `failure`, or success without it.
  bool ended = false;
  std::optional<CallError> failure;
  // Answer bytes not yet handed on as whole messages.
  std::string pending;
  std::size_t pending_at = 0;

  bool request_sent() const { return sending_finished && outgoing_at == outgoing.size(); }
};

using Stream = Connection::Call::Stream;

struct Connection::State {
  std::string addr;
  PeerCheck peer_check = PeerCheck::RootListener;
  base::UniqueFd fd;
  std::unique_ptr<nghttp2_session, SessionDeleter> session;
  // Frames taken from the library and not yet written.
  std::string out;
  std::size_t out_at = 0;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(READ_BUFFER);
  // Counts the connections made, so that a call knows whether its stream is on the current one.
  std::uint64_t generation = 0;
  std::vector<Stream*> streams;
  bool going_away = false;
  // The library's last word on what the daemon broke, for the error of the call it ends.
  std::string library_error;

  std::expected<void, CallError> open(const Deadline& deadline);
  // A session that takes calls: the current one, or a new one when there is none or the daemon
  // is closing it.
  std::expected<void, CallError> ready_for_call(const Deadline& deadline);
  std::expected<void, CallError> connect_to(const addrinfo& address, const Deadline& deadline);
  std::expected<void, CallError> start_session();
  // Writes what the library has to send, as far as the socket takes it now.
  std::expected<void, CallError> flush();
  bool wants_write() const;
  std::expected<void, CallError> receive();
  // Gives the connection up: every call still on it ends with `why`.
  void drop(const CallError& why);
  // Ends `stream`'s call with `why`, cancelling it on the wire when it is still open there.
  void fail(Stream& stream, CallError why, std::uint32_t reset = NGHTTP2_CANCEL);

  Stream* stream_of(std::int32_t id) {
    if (!session) return nullptr;
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session.get(), id));
  }

  void deliver(Stream& stream);
  void on_headers(Stream& stream, const nghttp2_frame& frame);
  void on_trailers(Stream& stream);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t flags, void* self);
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data(nghttp2_session*, std::uint8_t flags, std::int32_t id,
                     const std::uint8_t* data, std::size_t length, void* self);
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* self);
  static int on_error(nghttp2_session*, int code, const char* message, std::size_t length,
                      void* self);
  static int on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t read_request(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                              void* self);
  static ssize_t data_length(nghttp2_session*, std::uint8_t type, std::int32_t id,
                             std::int32_t session_window, std::int32_t stream_window,
                             std::uint32_t largest_frame, void* self);
  static int send_request_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header,
                               std::size_t length, nghttp2_data_source*, void* self);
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
  CallError last = lost("no address for " + host);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    auto connected = connect_to(*address, deadline);
    if (connected) break;
    last = connected.error();
    if (last.code == STATUS_DEADLINE_EXCEEDED) break;
  }
  if (!fd) return std::unexpected(last);
  if (peer_check == PeerCheck::RootListener) {
    // Checked on the connection made, before anything is sent: while the daemon is down, any
    // local user may listen on its port and would otherwise receive the next request (its
    // program, environment and standard input) and answer it as the daemon.
    auto owner = server_owner(fd.get());
    if (!owner || *owner != 0) {
      fd.reset();
      CallError refused{STATUS_UNAVAILABLE,
                        owner ? "the socket listening on " + addr + " belongs to uid " +
                                    std::to_string(*owner) + ", not root"
                              : "cannot tell who listens on " + addr + ": " + owner.error().text(),
                        true};
      return std::unexpected(std::move(refused));
    }
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return start_session();
}

std::expected<void, CallError> Connection::State::connect_to(const addrinfo& address,
                                                             const Deadline& deadline) {
  base::UniqueFd socket(
      ::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!socket) return std::unexpected(lost(base::errno_message(errno)));
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(lost(base::errno_message(errno)));
    pollfd watched{socket.get(), POLLOUT, 0};
    while (true) {
      int ready = ::poll(&watched, 1, poll_timeout(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(lost(base::errno_message(errno)));
      if (ready == 0) {
        return std::unexpected(
            CallError{STATUS_DEADLINE_EXCEEDED, "Deadline Exceeded while connecting"});
      }
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(lost(base::errno_message(error)));
  }
  fd = std::move(socket);
  return {};
}

std::expected<void, CallError> Connection::State::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    return std::unexpected(lost("out of memory"));
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session_callbacks_set_error_callback2(callbacks, on_error);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_sent);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, data_length);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, send_request_data);
  nghttp2_session* made = nullptr;
  int created = nghttp2_session_client_new(&made, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return std::unexpected(lost(nghttp2_strerror(created)));
  session.reset(made);
  ++generation;
  going_away = false;
  // All of it goes out with the first call's frames, in one write.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, RECEIVE_WINDOW},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST},
  };
  if (int error =
          nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
      error != 0) {
    return std::unexpected(lost(nghttp2_strerror(error)));
  }
  if (int error = nghttp2_session_set_local_window_size(session.get(), NGHTTP2_FLAG_NONE, 0,
                                                        RECEIVE_WINDOW);
      error != 0) {
    return std::unexpected(lost(nghttp2_strerror(error)));
  }
  return {};
}

bool Connection::State::wants_write() const {
  return out_at < out.size() || (session && nghttp2_session_want_write(session.get()));
}

std::expected<void, CallError> Connection::State::flush() {
  while (fd) {
    if (out_at == out.size()) {
      out.clear();
      out_at = 0;
      while (session && out.size() < SEND_BATCH) {
        const std::uint8_t* data = nullptr;
        ssize_t taken = nghttp2_session_mem_send(session.get(), &data);
        if (taken < 0) return std::unexpected(lost(nghttp2_strerror(static_cast<int>(taken))));
        if (taken == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(taken));
      }
      if (out.empty()) return {};
    }
    ssize_t n =
        ::send(fd.get(), out.data() + out_at, out.size() - out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n < 0) {
      return std::unexpected(lost("connection to the daemon lost: " + base::errno_message(errno)));
    }
    out_at += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, CallError> Connection::State::receive() {
  ssize_t n;
  do {
    n = ::recv(fd.get(), in.data(), in.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return std::unexpected(lost("the daemon closed the connection"));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return std::unexpected(lost("connection to the daemon lost: " + base::errno_message(errno)));
  }
  library_error.clear();
  ssize_t used = nghttp2_session_mem_recv(session.get(), in.data(), static_cast<std::size_t>(n));
  if (used < 0) {
    return std::unexpected(
        broken(library_error.empty() ? nghttp2_strerror(static_cast<int>(used)) : library_error));
  }
  // On a connection error the library queues its GOAWAY, and reads no more once it is out.
  [[maybe_unused]] auto sent = flush();
  if (!nghttp2_session_want_read(session.get())) {
    return std::unexpected(library_error.empty() ? lost("the daemon closed the connection")
                                                 : broken(library_error));
  }
  return {};
}

void Connection::State::drop(const CallError& why) {
  // The library's own callbacks must not reach the calls while it is torn down.
  for (Stream* stream : streams) {
    if (!stream->ended) {
      stream->failure = why;
      stream->ended = true;
    }
    stream->closed = true;
  }
  session.reset();
  fd.reset();
  out.clear();
  out_at = 0;
  going_away = false;
}

void Connection::State::fail(Stream& stream, CallError why, std::uint32_t reset) {
  if (stream.ended) return;
  stream.ended = true;
  stream.failure = std::move(why);
  if (!stream.closed && session) nghttp2_submit_rst_stream(session.get(), 0, stream.id, reset);
}

void Connection::State::deliver(Stream& stream) {
  while (!stream.ended && stream.pending.size() - stream.pending_at >= 5) {
    const char* prefix = stream.pending.data() + stream.pending_at;
    std::uint32_t length = get32(prefix + 1);
    if (prefix[0] != 0) {
      fail(stream, CallError{STATUS_INTERNAL,
                             "the daemon sent a compressed message, though none was asked for"});
      return;
    }
    if (length > MAX_ANSWER_SIZE) {
      fail(stream,
           CallError{STATUS_RESOURCE_EXHAUSTED,
                     "the daemon's message of " + std::to_string(length) +
                         " bytes is larger than the limit of " + std::to_string(MAX_ANSWER_SIZE)});
      return;
    }
    if (stream.pending.size() - stream.pending_at - 5 < length) break;
    auto handled = stream.on_message(std::string_view(prefix + 5, length));
    if (!handled) {
      fail(stream, handled.error());
      return;
    }
    stream.pending_at += 5 + length;
  }
  if (stream.pending_at == stream.pending.size()) {
    stream.pending.clear();
    stream.pending_at = 0;
  } else if (stream.pending_at >= COMPACT_AT) {
    stream.pending.erase(0, stream.pending_at);
    stream.pending_at = 0;
  }
}

void Connection::State::on_headers(Stream& stream, const nghttp2_frame& frame) {
  const bool end_stream = frame.hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame.headers.cat == NGHTTP2_HCAT_RESPONSE) {
    std::string_view http;
    for (const auto& [name, value] : stream.headers) {
      if (name == ":status") http = value;
    }
    if (http != "200") {
      fail(stream, CallError{status_for_http(parse_number(http).value_or(0)),
                             "the daemon answered with HTTP status " + std::string(http)});
      return;
    }
    // Otherwise the answer's headers, or the trailers alone when the stream ends here.
    if (!end_stream) return;
  } else if (!end_stream) {
    // The library refuses a second header block without END_STREAM before this is reached.
    return;
  }
  on_trailers(stream);
}

void Connection::State::on_trailers(Stream& stream) {
  if (stream.pending_at != stream.pending.size()) {
    fail(stream, CallError{STATUS_INTERNAL, "the daemon's answer ends inside a message"});
    return;
  }
  std::optional<int> code;
  std::string message;
  for (const auto& [name, value] : stream.headers) {
    if (name == "grpc-status") code = parse_number(value);
    if (name == "grpc-message") message = one_line(percent_decode(value));
  }
  if (!code) {
    fail(stream, CallError{STATUS_UNKNOWN, "the daemon's answer has no grpc-status"});
    return;
  }
  // The daemon may answer before it has read the whole request; the rest is not sent.
  if (!stream.request_sent() && !stream.closed) {
    nghttp2_submit_rst_stream(session.get(), 0, stream.id, NGHTTP2_NO_ERROR);
  }
  stream.ended = true;
  if (*code != STATUS_OK) stream.failure = CallError{*code, std::move(message)};
}

int Connection::State::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  if (Stream* stream = static_cast<State*>(self)->stream_of(frame->hd.stream_id)) {
    stream->headers.clear();
  }
  return 0;
}

int Connection::State::on_header(nghttp2_session*, const nghttp2_frame* frame,
                                 const std::uint8_t* name, std::size_t name_length,
                                 const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                                 void* self) {
  if (Stream* stream = static_cast<State*>(self)->stream_of(frame->hd.stream_id)) {
    stream->headers.emplace_back(std::string(reinterpret_cast<const char*>(name), name_length),
                                 std::string(reinterpret_cast<const char*>(value), value_length));
  }
  return 0;
}

int Connection::State::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& state = *static_cast<State*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    state.going_away = true;
    std::string text = "the daemon is closing the connection (HTTP/2 error " +
                       std::to_string(frame->goaway.error_code) + ")";
    std::string_view debug(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                           std::min<std::size_t>(frame->goaway.opaque_data_len, 200));
    if (!debug.empty()) text += ": " + std::string(debug);
    // Calls above the last stream the daemon took were never seen by it.
    for (Stream* stream : state.streams) {
      if (stream->generation == state.generation && stream->id > frame->goaway.last_stream_id) {
        state.fail(*stream, lost(text));
      }
    }
    return 0;
  }
  Stream* stream = state.stream_of(frame->hd.stream_id);
  if (stream == nullptr || stream->ended) return 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      state.on_headers(*stream, *frame);
      break;
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        state.fail(*stream,
                   CallError{STATUS_INTERNAL, "the daemon ended the call without a status"});
      }
      break;
    case NGHTTP2_RST_STREAM:
      stream->peer_reset = true;
      break;
    default:
      break;
  }
  return 0;
}

int Connection::State::on_data(nghttp2_session*, std::uint8_t, std::int32_t id,
                               const std::uint8_t* data, std::size_t length, void* self) {
  auto& state = *static_cast<State*>(self);
  Stream* stream = state.stream_of(id);
  if (stream == nullptr || stream->ended) return 0;
  stream->pending.append(reinterpret_cast<const char*>(data), length);
  state.deliver(*stream);
  return 0;
}

int Connection::State::on_close(nghttp2_session*, std::int32_t id, std::uint32_t error,
                                void* self) {
  auto& state = *static_cast<State*>(self);
  Stream* stream = state.stream_of(id);
  if (stream == nullptr) return 0;
  stream->closed = true;
  if (stream->ended) return 0;
  if (stream->peer_reset) {
    state.fail(*stream,
               lost("the daemon reset the call (HTTP/2 error " + std::to_string(error) + ")"));
    stream->failure->code = status_for_reset(error);
  } else {
    // The library reset it: the daemon broke the protocol on this stream.
    state.fail(*stream, broken(state.library_error.empty() ? nghttp2_http2_strerror(error)
                                                           : state.library_error));
  }
  return 0;
}

int Connection::State::on_error(nghttp2_session*, int, const char* message, std::size_t length,
                                void* self) {
  static_cast<State*>(self)->library_error.assign(message, length);
  return 0;
}

int Connection::State::on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& state = *static_cast<State*>(self);
  // The library ends a connection the daemon broke with a GOAWAY that says why, often without
  // another word.
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
      state.library_error.empty()) {
    std::string_view reason(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                            std::min<std::size_t>(frame->goaway.opaque_data_len, 200));
    state.library_error =
        reason.empty() ? nghttp2_http2_strerror(frame->goaway.error_code) : std::string(reason);
  }
  return 0;
}

// The request's bytes go from the stream's queue to the socket without passing through the
// library's buffers: it says how much a frame takes here and writes only the frame's header, in
// send_request_data.
ssize_t Connection::State::read_request(nghttp2_session*, std::int32_t id, std::uint8_t*,
                                        std::size_t length, std::uint32_t* flags,
                                        nghttp2_data_source*, void* self) {
  Stream* stream = static_cast<State*>(self)->stream_of(id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t left = stream->outgoing.size() - stream->outgoing_at - stream->promised;
  if (left == 0 && !stream->sending_finished) {
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t size = std::min(left, length);
  stream->promised += size;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (stream->sending_finished && size == left) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(size);
}

ssize_t Connection::State::data_length(nghttp2_session*, std::uint8_t, std::int32_t,
                                       std::int32_t session_window, std::int32_t stream_window,
                                       std::uint32_t largest_frame, void*) {
  // As large as the daemon takes: fewer frames for it to parse and fewer writes here.
  return std::max<ssize_t>(
      1, std::min<ssize_t>({session_window, stream_window, static_cast<ssize_t>(largest_frame)}));
}

int Connection::State::send_request_data(nghttp2_session*, nghttp2_frame* frame,
                                         const std::uint8_t* header, std::size_t length,
                                         nghttp2_data_source*, void* self) {
  State& state = *static_cast<State*>(self);
  Stream* stream = state.stream_of(frame->hd.stream_id);
  // A call given up while its frame waited for room in the socket: that stream alone is reset.
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // No padding is ever asked for.
  if (length > stream->promised || frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  constexpr std::size_t HEADER = 9;
  const char* data = stream->outgoing.data() + stream->outgoing_at;
  std::size_t written = 0;
  // Straight to the socket when nothing is waiting before it; whatever it does not take waits in
  // `out` behind the rest, and the frame counts as sent.
  if (state.out_at == state.out.size() && state.fd) {
    iovec parts[] = {{const_cast<std::uint8_t*>(header), HEADER},
                     {const_cast<char*>(data), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = length > 0 ? 2 : 1;
    ssize_t n;
    do {
      n = ::sendmsg(state.fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return NGHTTP2_ERR_CALLBACK_FAILURE;
    if (n < 0) return NGHTTP2_ERR_WOULDBLOCK;
    written = static_cast<std::size_t>(n);
  }
  if (written < HEADER) {
    state.out.append(reinterpret_cast<const char*>(header) + written, HEADER - written);
    written = HEADER;
  }
  state.out.append(data + (written - HEADER), length - (written - HEADER));
  stream->promised -= length;
  stream->outgoing_at += length;
  if (stream->request_sent()) {
    stream->outgoing.clear();
    stream->outgoing_at = 0;
  } else if (stream->outgoing_at >= COMPACT_AT && stream->promised == 0) {
    stream->outgoing.erase(0, stream->outgoing_at);
    stream->outgoing_at = 0;
  }
  return 0;
}

Connection::Connection(std::string addr, PeerCheck peer_check) : state_(std::make_unique<State>()) {
  state_->addr = std::move(addr);
  state_->peer_check = peer_check;
}
Connection::~Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;

const std::string& Connection::address() const {
  return state_->addr;
}

std::expected<void, CallError> Connection::State::ready_for_call(const Deadline& deadline) {
  // A connection the daemon is closing takes no new call.
  if (session && going_away) drop(lost("the daemon closed the connection"));
  if (session) return {};
  auto opened = open(deadline);
  if (!opened) drop(opened.error());
  return opened;
}

std::expected<int, CallError> Connection::socket() {
  if (auto ready = state_->ready_for_call(Deadline{}); !ready)
    return std::unexpected(ready.error());
  return state_->fd.get();
}

std::expected<Connection::Call, CallError> Connection::start(
    std::string_view path, std::optional<std::chrono::milliseconds> timeout,
    MessageHandler on_message) {
  State& state = *state_;
  auto stream = std::make_unique<Stream>();
  stream->on_message = std::move(on_message);
  if (timeout) stream->deadline = Clock::now() + *timeout;
  if (auto ready = state.ready_for_call(stream->deadline); !ready)
    return std::unexpected(ready.error());
  std::string timeout_text = timeout ? grpc_timeout(*timeout) : std::string();
  std::vector<nghttp2_nv> headers = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", path),
      header(":authority", state.addr),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
  };
  if (timeout) headers.push_back(header("grpc-timeout", timeout_text));
  nghttp2_data_provider body{};
  body.read_callback = State::read_request;
  std::int32_t id = nghttp2_submit_request(state.session.get(), nullptr, headers.data(),
                                           headers.size(), &body, stream.get());
  if (id < 0) {
    // Out of stream ids, or the library refuses: a fresh connection takes the call.
    state.drop(lost(nghttp2_strerror(id)));
    if (auto opened = state.open(stream->deadline); !opened) {
      state.drop(opened.error());
      return std::unexpected(opened.error());
    }
    id = nghttp2_submit_request(state.session.get(), nullptr, headers.data(), headers.size(), &body,
                                stream.get());
    if (id < 0) return std::unexpected(lost(nghttp2_strerror(id)));
  }
  stream->id = id;
  stream->generation = state.generation;
  return Call(&state, std::move(stream));
}

std::expected<void, CallError> Connection::call(std::string_view path, std::string_view request,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                const MessageHandler& on_message) {
  auto started = start(path, timeout, on_message);
  if (!started) return std::unexpected(started.error());
  started->send(request);
  started->finish_sending();
  auto waited = started->wait();
  if (!waited) return std::unexpected(waited.error());
  return {};
}

Connection::Call::Call(State* connection, std::unique_ptr<Stream> stream)
    : connection_(connection), stream_(std::move(stream)) {
  connection_->streams.push_back(stream_.get());
}

Connection::Call::Call(Call&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), stream_(std::move(other.stream_)) {}

Connection::Call& Connection::Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    cancel();
    connection_ = std::exchange(other.connection_, nullptr);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

Connection::Call::~Call() {
  cancel();
}

void Connection::Call::cancel() {
  if (connection_ == nullptr || !stream_) return;
  State& state = *connection_;
  std::erase(state.streams, stream_.get());
  if (stream_->generation == state.generation && state.session) {
    if (!stream_->ended) state.fail(*stream_, CallError{STATUS_CANCELLED, "cancelled"});
    if (!stream_->closed) {
      nghttp2_session_set_stream_user_data(state.session.get(), stream_->id, nullptr);
    }
    if (auto sent = state.flush(); !sent) state.drop(sent.error());
  }
  connection_ = nullptr;
  stream_.reset();
}

void Connection::Call::send(std::string_view message) {
  send(message, {});
}

void Connection::Call::send(std::string_view head, std::string_view body) {
  Stream& stream = *stream_;
  if (stream.ended || stream.sending_finished) return;
  stream.outgoing.push_back(0);  // not compressed
  put32(stream.outgoing, static_cast<std::uint32_t>(head.size() + body.size()));
  stream.outgoing.append(head);
  stream.outgoing.append(body);
  if (stream.deferred && connection_->session) {
    stream.deferred = false;
    nghttp2_session_resume_data(connection_->session.get(), stream.id);
  }
}

void Connection::Call::finish_sending() {
  Stream& stream = *stream_;
  stream.sending_finished = true;
  if (stream.deferred && !stream.ended && connection_->session) {
    stream.deferred = false;
    nghttp2_session_resume_data(connection_->session.get(), stream.id);
  }
}

std::size_t Connection::Call::queued() const {
  if (!stream_) return 0;
  return stream_->outgoing.size() - stream_->outgoing_at;
}

std::expected<Connection::Call::Progress, CallError> Connection::Call::wait(
    int wake_fd, std::size_t drained_below) {
  State& state = *connection_;
  Stream& stream = *stream_;
  while (true) {
    if (!stream.ended) {
      if (auto sent = state.flush(); !sent) state.drop(sent.error());
    }
    if (stream.ended) {
      if (stream.failure) return std::unexpected(*stream.failure);
      return Progress::Ended;
    }
    if (drained_below > 0 && queued() < drained_below) return Progress::Drained;
    if (passed(stream.deadline)) {
      state.fail(stream, CallError{STATUS_DEADLINE_EXCEEDED, "Deadline Exceeded"});
      continue;
    }
    pollfd watched[] = {
        {state.fd.get(), static_cast<short>(POLLIN | (state.wants_write() ? POLLOUT : 0)), 0},
        {wake_fd, POLLIN, 0},
    };
    int ready = ::poll(watched, wake_fd >= 0 ? 2 : 1, poll_timeout(stream.deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      state.drop(lost("poll: " + base::errno_message(errno)));
      continue;
    }
    if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (auto received = state.receive(); !received) state.drop(received.error());
    }
    if (!stream.ended && wake_fd >= 0 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      return Progress::Woken;
    }
  }
}

}  // namespace qo::client
