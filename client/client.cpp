/*
 * Carries out the client's calls to the daemon over a Connection and translates between the
 * command line's types and the wire messages. A request is encoded to bytes, sent to a fixed
 * method path, and its answers are decoded in a callback that stores them in the caller's state.
 * Single-answer calls share one template, while streamed runs, interactive runs and the list have
 * callbacks of their own. Expected failures come back as error values: CallError for calls, plain
 * strings for the address file and the health decoder. An interactive run must be started before
 * input is sent, and its answer is there only once the final message has arrived.
 */
#include "client/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace qo::client {
namespace {

constexpr std::string_view RUN_PATH = "/qo.sandbox.Sandboxd/RunSandbox";
constexpr std::string_view RUN_INTERACTIVE_PATH = "/qo.sandbox.Sandboxd/RunSandboxInteractive";
constexpr std::string_view KILL_PATH = "/qo.sandbox.Sandboxd/KillSandbox";
constexpr std::string_view LIST_PATH = "/qo.sandbox.Sandboxd/ListSandboxes";
constexpr std::string_view METRICS_PATH = "/qo.sandbox.Sandboxd/GetMetrics";
constexpr std::string_view HEALTH_PATH = "/grpc.health.v1.Health/Check";

// Used when bytes arrived but could not be decoded, so the status is set here on the client and is
// not one the daemon sent.
CallError undecodable(const std::string& what) {
  return CallError{STATUS_INTERNAL, "cannot decode the daemon's answer: " + what};
}

// The two overloads let one_answer take decoders with either error type: the api decoders fail
// with a DecodeError, decode_health_response with a plain string.
std::string error_text(const api::DecodeError& error) {
  return error.text();
}
std::string error_text(const std::string& error) {
  return error;
}

// The status is OK because this is reached only when no transport or decoding error was reported;
// what is missing is the message itself.
CallError no_answer() {
  return CallError{STATUS_OK, "the daemon ended the call without an answer"};
}

// A call answered by one message; anything after the first is read off and ignored.
template <class Response, class Decode>
std::expected<Response, CallError> one_answer(Connection& connection, std::string_view path,
                                              const std::string& request,
                                              std::optional<std::chrono::milliseconds> deadline,
                                              Decode decode) {
  std::optional<Response> answer;
  auto called = connection.call(
      path, request, deadline,
      [&answer, &decode](std::string_view message) -> std::expected<void, CallError> {
        // Later messages are dropped before decoding, so a malformed one after the answer does not
        // fail the call.
        if (answer) return {};
        auto decoded = decode(message);
        if (!decoded) return std::unexpected(undecodable(error_text(decoded.error())));
        answer = std::move(*decoded);
        return {};
      });
  // A failed call outranks an answer already received: if the message came but the call then ended
  // in error, the caller gets the error.
  if (!called) return std::unexpected(called.error());
  if (!answer) return std::unexpected(no_answer());
  return std::move(*answer);
}

// Makes a relative path absolute against the client's current directory, since the daemon does not
// share that directory. With /work as the current directory, "./root/../img" becomes /work/img.
// The clean-up is purely textual and resolves no symbolic links. An empty path, or one that cannot
// be made absolute, is returned as it was given.
std::string host_path(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

std::optional<std::string> host_path(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return host_path(*path);
}

// A protobuf varint at `bytes[at]`, advancing `at`.
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  // Each byte carries seven bits, lowest group first, and its top bit says that another follows:
  // AC 02 gives 0x2c + (2 << 7) = 300. The shift bound allows ten bytes at most, enough for 64
  // bits. Running out of input and a tenth byte that still asks for more both give nullopt.
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace

// Walks the protobuf fields by hand and keeps only field 1 when it is a varint; other fields are
// skipped by their wire type. The bytes 08 01 split into key 8 (field 1, type 0) and value 1,
// which is SERVING. No bytes at all give 0, as protobuf leaves out default values, and if the
// field is repeated the last one wins.
std::expected<int, std::string> decode_health_response(std::string_view bytes) {
  int status = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto key = read_varint(bytes, at);
    if (!key) return std::unexpected("broken field key");
    std::uint64_t number = *key >> 3;
    switch (*key & 7) {
      case 0: {
        auto value = read_varint(bytes, at);
        if (!value) return std::unexpected("broken varint");
        // Keeps the low 32 bits, because protobuf sends a negative enum value sign-extended to 64
        // bits.
        if (number == 1) status = static_cast<int>(static_cast<std::int32_t>(*value));
        break;
      }
      case 1:
      case 5: {
        std::size_t size = (*key & 7) == 1 ? 8 : 4;
        if (bytes.size() - at < size) return std::unexpected("truncated field");
        at += size;
        break;
      }
      case 2: {
        auto size = read_varint(bytes, at);
        // The size is compared with what remains rather than added to the position first, so a
        // huge length cannot wrap around. The position never passes the end, so the subtraction
        // cannot wrap either.
        if (!size || *size > bytes.size() - at) return std::unexpected("truncated field");
        at += *size;
        break;
      }
      default:
        return std::unexpected("unknown wire type " + std::to_string(*key & 7));
    }
    if (number == 0) return std::unexpected("field number 0");
  }
  return status;
}

std::string health_status_name(int status) {
  switch (status) {
    case 0:
      return "UNKNOWN";
    case 1:
      return "SERVING";
    case 2:
      return "NOT_SERVING";
    case 3:
      return "SERVICE_UNKNOWN";
    // A value outside the known four is shown as its number instead of being treated as an error.
    default:
      return std::to_string(status);
  }
}

// Success here means only that the service answered; the caller still has to compare the returned
// status with 1 (SERVING).
std::expected<int, CallError> check_health(Connection& connection,
                                           std::chrono::milliseconds deadline) {
  // An empty service name asks about the server as a whole, and encodes as no bytes at all.
  return one_answer<int>(connection, HEALTH_PATH, std::string(), deadline, decode_health_response);
}

std::expected<std::string, std::string> read_address_file(const std::string& path) {
  auto failed = [&path](int error) {
    return std::unexpected("cannot read " + path + ": " + base::errno_message(error) +
                           " (is qo-sandboxd running?)");
  };
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return failed(errno);
  std::string text;
  char buffer[256];
  // An address is short; anything much longer is not an address file.
  while (text.size() < 4096) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  auto addr = cli::parse_address(text);
  if (!addr) return std::unexpected(path + ": " + addr.error());
  return *addr;
}

// The first message is taken as the answer without a look at its status, so a run whose output
// arrives in separate messages belongs in run_sandbox_streaming.
std::expected<api::RunSandboxResponse, CallError> run_sandbox(
    Connection& connection, const api::RunSandboxRequest& request,
    std::optional<std::chrono::milliseconds> deadline) {
  return one_answer<api::RunSandboxResponse>(connection, RUN_PATH, api::encode(request), deadline,
                                             api::decode_run_sandbox_response);
}

std::expected<api::RunSandboxResponse, CallError> run_sandbox_streaming(
    Connection& connection, const api::RunSandboxRequest& request, const OutputHandler& output) {
  std::optional<api::RunSandboxResponse> answer;
  auto called = connection.call(
      RUN_PATH, api::encode(request), std::nullopt,
      [&answer, &output](std::string_view message) -> std::expected<void, CallError> {
        // Nothing follows the final message; anything that does is ignored.
        if (answer) return {};
        auto decoded = api::decode_run_sandbox_response(message);
        if (!decoded) return std::unexpected(undecodable(decoded.error().text()));
        // The presence of a status marks the final message. One without it is an output chunk, or
        // is ignored if it carries no output either.
        if (decoded->status) {
          answer = std::move(*decoded);
        } else if (decoded->output) {
          const api::OutputChunk& chunk = *decoded->output;
          // The view points into the decoded message, which is destroyed when this callback
          // returns, so a handler that keeps the data must copy it.
          output(chunk.fd.value_or(0), chunk.data ? std::string_view(*chunk.data) : "");
        }
        return {};
      });
  if (!called) return std::unexpected(called.error());
  if (!answer) return std::unexpected(no_answer());
  return std::move(*answer);
}

std::expected<InteractiveRun, CallError> InteractiveRun::start(Connection& connection,
                                                               const api::RunSandboxInput& first,
                                                               OutputHandler output) {
  // The received state lives on the heap because the callback holds a plain pointer to it. The
  // unique_ptr moves into the returned object while the state stays at the same address, so the
  // pointer remains valid.
  auto received = std::make_unique<Received>();
  received->output = std::move(output);
  Received* into = received.get();
  auto started = connection.start(
      RUN_INTERACTIVE_PATH, std::nullopt,
      [into](std::string_view message) -> std::expected<void, CallError> {
        if (into->answer) return {};
        auto decoded = api::decode_run_sandbox_response(message);
        if (!decoded) return std::unexpected(undecodable(decoded.error().text()));
        if (decoded->status) {
          into->answer = std::move(*decoded);
        } else if (decoded->output) {
          const api::OutputChunk& chunk = *decoded->output;
          into->output(chunk.fd.value_or(0), chunk.data ? std::string_view(*chunk.data) : "");
        }
        return {};
      });
  if (!started) return std::unexpected(started.error());
  // Sent before the object is handed out, so this message precedes any input sent through it.
  started->send(api::encode(first));
  return InteractiveRun(std::move(*started), std::move(received));
}

void InteractiveRun::send(const api::RunSandboxInput& input) {
  call_.send(api::encode(input));
}

// Builds the bytes that go in front of stdin data so that head and data together form one encoded
// RunSandboxInput. For 300 bytes of data the head is 12 AC 02; for none it is 12 00.
std::string stdin_input_head(std::size_t length) {
  // Field 2 (stdin), length-delimited, then the length as a varint.
  std::string head(1, static_cast<char>(2 << 3 | 2));
  for (std::uint64_t left = length;; left >>= 7) {
    if (left < 0x80) {
      head.push_back(static_cast<char>(left));
      return head;
    }
    head.push_back(static_cast<char>((left & 0x7f) | 0x80));
  }
}

void InteractiveRun::send_stdin(std::string_view data) {
  call_.send(stdin_input_head(data.size()), data);
}

// Does not wait: until the final message has been received it reports that there was no answer.
// The answer is moved out, so call this once.
std::expected<api::RunSandboxResponse, CallError> InteractiveRun::answer() {
  if (!received_->answer) return std::unexpected(no_answer());
  return std::move(*received_->answer);
}

std::expected<api::KillSandboxResponse, CallError> kill_sandbox(
    Connection& connection, std::int64_t id, std::optional<std::chrono::milliseconds> deadline,
    std::optional<std::int32_t> signal) {
  return one_answer<api::KillSandboxResponse>(connection, KILL_PATH,
                                              api::encode(api::KillSandboxRequest{id, signal}),
                                              deadline, api::decode_kill_sandbox_response);
}

std::expected<std::vector<api::SandboxInfo>, CallError> list_sandboxes(
    Connection& connection, std::optional<std::chrono::milliseconds> deadline) {
  // Rows from every message are gathered in order of arrival, so the list may come in several
  // parts. No message at all is an empty list, not an error, and a failed call discards the rows
  // already gathered.
  std::vector<api::SandboxInfo> sandboxes;
  auto called =
      connection.call(LIST_PATH, api::encode(api::ListSandboxesRequest{}), deadline,
                      [&sandboxes](std::string_view message) -> std::expected<void, CallError> {
                        auto decoded = api::decode_list_sandboxes_response(message);
                        if (!decoded) return std::unexpected(undecodable(decoded.error().text()));
                        for (auto& info : decoded->sandboxes) sandboxes.push_back(std::move(info));
                        return {};
                      });
  if (!called) return std::unexpected(called.error());
  return sandboxes;
}

std::expected<std::string, CallError> get_metrics(
    Connection& connection, std::optional<std::chrono::milliseconds> deadline) {
  auto answer = one_answer<api::GetMetricsResponse>(connection, METRICS_PATH,
                                                    api::encode(api::GetMetricsRequest{}), deadline,
                                                    api::decode_get_metrics_response);
  if (!answer) return std::unexpected(answer.error());
  return answer->text.value_or("");
}

cli::SandboxRow sandbox_row(const api::SandboxInfo& info) {
  // Filled by position, so the order must match the fields of SandboxRow; caller_uid and uid have
  // the same type, and swapping them would still compile.
  cli::SandboxRow row{info.id,          info.caller_uid,      info.uid,
                      info.executable,  info.started_unix_ms, info.memory_bytes,
                      info.cpu_time_ns, std::nullopt};
  // A mode outside these three leaves the network absent, just as a missing one does.
  if (info.network_mode) {
    switch (*info.network_mode) {
      case api::NetworkMode::Outbound:
        row.network = "outbound";
        break;
      case api::NetworkMode::None:
        row.network = "none";
        break;
      case api::NetworkMode::AllowList:
        row.network = "allow-list";
        break;
    }
  }
  return row;
}

// The id comes from the parameter and run.id is not read, so the caller settles the id first.
// Absent options stay absent. The rootfs and the two mounts are made absolute, while workdir goes
// out as typed. The stats, interactive and tty flags are not part of this request.
api::RunSandboxRequest make_run_request(const cli::RunArgs& run, std::int64_t id) {
  api::RunSandboxRequest request;
  request.id = id;
  request.executable = run.program;
  request.args = run.args;
  request.rootfs = host_path(run.rootfs);
  request.workdir = run.workdir;
  request.outside_ip = run.outside_ip;
  request.inside_ip = run.inside_ip;
  request.uid = run.uid;
  request.gid = run.gid;
  request.timeout = run.timeout;
  request.memory_limit = run.memory_limit;
  request.cpu_quota = run.cpu_quota;
  request.rw_mount = host_path(run.rw_mount);
  request.browser_downloads_mount = host_path(run.downloads_mount);
  for (const auto& [name, value] : run.env) request.environment_variables[name] = value;
  request.network_mode = run.network_mode;
  request.network_allow = run.allow;
  return request;
}

// Without statistics the figures stay absent and oom_killed stays false, so false can also mean
// that the daemon did not say.
cli::RunResult run_result(const api::RunSandboxResponse& response) {
  cli::RunResult result;
  result.status = response.status;
  if (response.stats) {
    const api::RunStats& stats = *response.stats;
    result.max_memory_usage_bytes = stats.max_memory_usage_bytes;
    result.total_cpu_time_sec = stats.total_cpu_time_sec;
    result.total_cpu_throttled_time_nano = stats.total_cpu_throttled_time_nano;
    result.oom_killed = stats.oom_killed.value_or(false);
  }
  result.exit_code = response.exit_code;
  result.signal = response.signal;
  result.error = response.error;
  return result;
}

}  // namespace qo::client
