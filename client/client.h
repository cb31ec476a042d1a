// Talking to qo-sandboxd: finding it, a channel to it and the two calls, each answered by one
// message or an error. Shared by the qo-sandbox command and the RPC benchmark.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/cli.h"
#include "grpc/health/v1/health.pb.h"
#include "sandbox-grpc/sandbox.grpc.pb.h"

namespace qo::client {

inline constexpr const char* ADDRESS_FILE = "/var/lib/qo-sandboxd/SandboxdAddr";

// The address in the daemon's address file; the error is one line naming the file and the reason.
std::expected<std::string, std::string> read_address_file(const std::string& path = ADDRESS_FILE);

// A plain-text channel to `addr` that never goes through a proxy named in the environment. With
// `own_connection`, the channel shares no connection with other channels of the process.
std::shared_ptr<grpc::Channel> connect(const std::string& addr, bool own_connection = false);

struct CallError {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;  // OK: the call ended without an answer
  std::string message;                                // one line
  bool unreachable() const { return code == grpc::StatusCode::UNAVAILABLE; }
};

// One call: its one answer, or the gRPC status (or a missing answer) as an error. `deadline`
// bounds the whole call; absent: no bound (a run lasts as long as its program).
std::expected<sandbox::RunSandboxResponse, CallError> run_sandbox(
    sandbox::Sandboxd::Stub& stub, const sandbox::RunSandboxRequest& request,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
// A run with `stream_output` set: each chunk of the program's output goes to `output(fd, data)`
// as it arrives, and the final message (the one with `status`) is the answer.
using OutputHandler = std::function<void(std::uint32_t fd, const std::string& data)>;
std::expected<sandbox::RunSandboxResponse, CallError> run_sandbox_streaming(
    sandbox::Sandboxd::Stub& stub, const sandbox::RunSandboxRequest& request,
    const OutputHandler& output);

// The largest request the daemon takes (gRPC's default limit on a received message).
inline constexpr std::size_t MAX_REQUEST_SIZE = 4 * 1024 * 1024;

std::expected<sandbox::KillSandboxResponse, CallError> kill_sandbox(
    sandbox::Sandboxd::Stub& stub, std::int64_t id,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// The health service's answer for the server as a whole.
std::expected<grpc::health::v1::HealthCheckResponse, CallError> check_health(
    const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds deadline);

// The request for `run` with run id `id`. Host directories (rootfs, rw and downloads mounts) that
// are relative are made absolute against the current directory, since the daemon has its own;
// the working directory lies inside the sandbox and stays as given.
sandbox::RunSandboxRequest make_run_request(const cli::RunArgs& run, std::int64_t id);

// The answer in the client's terms.
cli::RunResult run_result(const sandbox::RunSandboxResponse& response);

}  // namespace qo::client
