// Talking to qo-sandboxd: finding it, a connection to it and the calls, each answered by one
// message or an error. Shared by the qo-sandbox command and the RPC benchmark. Messages are the
// project's own records (sandbox-grpc/codec.h), carried by the client's own HTTP/2 transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli.h"
#include "client/http2_call.h"
#include "sandbox-grpc/codec.h"

namespace qo::client {

inline constexpr const char* ADDRESS_FILE = "/var/lib/qo-sandboxd/SandboxdAddr";

// The address in the daemon's address file; the error is one line naming the file and the reason.
std::expected<std::string, std::string> read_address_file(const std::string& path = ADDRESS_FILE);

// One call: its one answer, or the gRPC status (or a missing answer) as an error. `deadline`
// bounds the whole call; absent: no bound (a run lasts as long as its program).
std::expected<api::RunSandboxResponse, CallError> run_sandbox(
    Connection& connection, const api::RunSandboxRequest& request,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// A run with `stream_output` set: each chunk of the program's output goes to `output(fd, data)`
// as it arrives, and the final message (the one with `status`) is the answer.
using OutputHandler = std::function<void(std::uint32_t fd, std::string_view data)>;
std::expected<api::RunSandboxResponse, CallError> run_sandbox_streaming(
    Connection& connection, const api::RunSandboxRequest& request, const OutputHandler& output);

// The encoded RunSandboxInput holding only `stdin` of `length` bytes, without the bytes: what
// precedes them on the wire.
std::string stdin_input_head(std::size_t length);

// A run over RunSandboxInput messages (RunSandboxInteractive): the first carries the request, the
// later ones standard input, its end, signals and terminal sizes, sent while the output comes
// back. The caller bounds what it queues with queued() and waits for room with wait().
class InteractiveRun {
 public:
  // Starts the call with `first` (which carries the request) as its first message; each chunk of
  // the program's output goes to `output` as it arrives.
  static std::expected<InteractiveRun, CallError> start(Connection& connection,
                                                        const api::RunSandboxInput& first,
                                                        OutputHandler output);

  void send(const api::RunSandboxInput& input);
  // The message with `data` as its standard input and nothing else, copied once.
  void send_stdin(std::string_view data);
  std::size_t queued() const { return call_.queued(); }
  // As Connection::Call::wait.
  std::expected<Connection::Call::Progress, CallError> wait(int wake_fd = -1,
                                                            std::size_t drained_below = 0) {
    return call_.wait(wake_fd, drained_below);
  }
  // Once wait() said Ended: the final message, or the error of a call that ended without one.
  std::expected<api::RunSandboxResponse, CallError> answer();

 private:
  struct Received {
    OutputHandler output;
    std::optional<api::RunSandboxResponse> answer;
  };
  InteractiveRun(Connection::Call call, std::unique_ptr<Received> received)
      : received_(std::move(received)), call_(std::move(call)) {}

  // Owned here so that the call's message handler, which points into it, never outlives it.
  std::unique_ptr<Received> received_;
  Connection::Call call_;
};

// The largest request the daemon takes (gRPC's default limit on a received message).
inline constexpr std::size_t MAX_REQUEST_SIZE = 4 * 1024 * 1024;

// Kills run `id`: with `signal`, that signal goes to its program; without, SIGKILL to every
// process of the run.
std::expected<api::KillSandboxResponse, CallError> kill_sandbox(
    Connection& connection, std::int64_t id,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt,
    std::optional<std::int32_t> signal = std::nullopt);

// The live runs, from every message of the answer.
std::expected<std::vector<api::SandboxInfo>, CallError> list_sandboxes(
    Connection& connection, std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// The daemon's metrics text.
std::expected<std::string, CallError> get_metrics(
    Connection& connection, std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// A listed run in the client's terms.
cli::SandboxRow sandbox_row(const api::SandboxInfo& info);

// The health service's answer for the server as a whole: its serving status (0 UNKNOWN,
// 1 SERVING, 2 NOT_SERVING, 3 SERVICE_UNKNOWN).
inline constexpr int HEALTH_SERVING = 1;
std::expected<int, CallError> check_health(Connection& connection,
                                           std::chrono::milliseconds deadline);
// The status's name as the health schema spells it; the number for one it does not know.
std::string health_status_name(int status);
// The HealthCheckResponse in `bytes`: its status field (absent: 0), other fields skipped.
std::expected<int, std::string> decode_health_response(std::string_view bytes);

// The request for `run` with run id `id`. Host directories (rootfs, rw and downloads mounts) that
// are relative are made absolute against the current directory, since the daemon has its own;
// the working directory lies inside the sandbox and stays as given.
api::RunSandboxRequest make_run_request(const cli::RunArgs& run, std::int64_t id);

// The answer in the client's terms.
cli::RunResult run_result(const api::RunSandboxResponse& response);

}  // namespace qo::client
