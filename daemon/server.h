// The gRPC endpoint of qo.sandbox.Sandboxd: a port probe on the loopback address, then a server
// that routes calls by path, decodes their one request message and hands it to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "sandbox-grpc/codec.h"

namespace qo::daemon {

inline constexpr std::string_view RUN_SANDBOX_PATH = "/qo.sandbox.Sandboxd/RunSandbox";
inline constexpr std::string_view KILL_SANDBOX_PATH = "/qo.sandbox.Sandboxd/KillSandbox";
inline constexpr std::string_view LIST_SANDBOXES_PATH = "/qo.sandbox.Sandboxd/ListSandboxes";
inline constexpr std::string_view GET_METRICS_PATH = "/qo.sandbox.Sandboxd/GetMetrics";

// Calls the endpoint ends itself before the service sees them, as the metrics label them (besides
// the caller refusals of caller_policy.h): a request that does not decode, or lacks its id.
inline constexpr std::string_view REFUSED_BAD_REQUEST = "bad_request";
inline constexpr std::string_view REFUSED_PIPE_NOT_TAKEN = "pipe_not_taken";
inline constexpr std::string_view RUN_SANDBOX_INTERACTIVE_PATH =
    "/qo.sandbox.Sandboxd/RunSandboxInteractive";

class RunInput;

// The response side of one call. Safe to use from any thread.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Offers the call's one response message (already encoded) without waiting. False when the
  // client is gone (cancelled, connection closed) or a message was already offered. When the last
  // reference to the stream is dropped, the call ends with status OK after the offered message, if
  // any.
  virtual bool offer(std::string encoded_message) = 0;
  // True once the client is known to be gone; an offer made then fails.
  virtual bool client_gone() const { return false; }
  // The user that owns the client's socket, as the caller check found it.
  virtual std::optional<std::uint32_t> caller_uid() const { return std::nullopt; }
  // When the call arrived, before its request was read.
  virtual std::chrono::steady_clock::time_point arrival() const {
    return std::chrono::steady_clock::now();
  }
  // `gone` runs once when the client is known to be gone (at once, on this thread, when it already
  // is); never when the call ends normally.
  virtual void when_client_gone(std::function<void()> gone) { (void)gone; }
  // Ends the call with the gRPC status `code` (non-zero) and `message` instead of OK, once the
  // last reference is dropped, unless a message was already offered.
  virtual void fail(int code, std::string message) = 0;
  // Starts writing a message that goes before the offered one, without waiting; one at a time:
  // the next may start once `written` has been called (on a gRPC thread, with false when the
  // client went away meanwhile). False, and `written` never called, when the client is gone or a
  // write or the offered message is under way.
  virtual bool write(std::string encoded_message, std::function<void(bool written)> written) {
    (void)encoded_message;
    (void)written;
    return false;
  }
};

// The service behind the endpoint. Both calls run on gRPC's threads and must return at once: the
// work of a call belongs on a thread of the service's own, which keeps the stream until it is done.
class SandboxCalls {
 public:
  virtual ~SandboxCalls() = default;
  virtual void run_sandbox(api::RunSandboxRequest request,
                           std::shared_ptr<ResponseStream> responses) = 0;
  virtual void kill_sandbox(api::KillSandboxRequest request,
                            std::shared_ptr<ResponseStream> responses) = 0;
  // The live runs; without a service behind them, these answer status 12.
  virtual void list_sandboxes(api::ListSandboxesRequest request,
                              std::shared_ptr<ResponseStream> responses);
  virtual void get_metrics(api::GetMetricsRequest request,
                           std::shared_ptr<ResponseStream> responses);
  // A call the endpoint ended before it reached the service (a refused caller, a bad request);
  // `reason` is one of the REFUSED_* labels. Runs on gRPC's threads: it must not block.
  virtual void call_refused(std::string_view reason) { (void)reason; }
  // The call goes on feeding `input` with the caller's later messages. `stdin_pipe`, when valid,
  // is the caller's own pipe taken for the program's standard input (`input` then carries no
  // bytes, only controls).
  virtual void run_sandbox_interactive(api::RunSandboxRequest request,
                                       std::shared_ptr<ResponseStream> responses,
                                       std::shared_ptr<RunInput> input, base::UniqueFd stdin_pipe) {
    (void)request;
    (void)input;
    (void)stdin_pipe;
    responses->fail(12, "");
  }
};

// Serves calls on the address chosen by `start_server`; the port is bound only when `run` is.
class ServingTask {
 public:
  struct State;
  explicit ServingTask(std::unique_ptr<State> state);
  ServingTask(ServingTask&&) noexcept;
  ServingTask& operator=(ServingTask&&) noexcept;
  ~ServingTask();

  // Binds the address and serves until the server fails; returns that failure (for example the
  // port taken by another process since the probe). The daemon never stops serving; a stop request
  // (tests make one) shuts the server down, after which calls still in progress must not be used.
  base::IoError run(std::stop_token stop = {}) &&;

 private:
  std::unique_ptr<State> state_;
};

struct StartedServer {
  // "127.0.0.1:{port}".
  std::string address;
  ServingTask serving;
};

// The address "127.0.0.1:{port}" of the first port from `first` to `last` that takes a listening
// socket (SO_REUSEADDR, backlog 128); the socket is closed again before returning. EADDRNOTAVAIL
// when no port does.
base::IoResult<std::string> probe_address(uint16_t first = 50000, uint16_t last = 65535);

// Probes for a port, logs "GRPC server started on {addr}" and returns the address with the serving
// task, not yet running. Without `calls` (no service yet), well-formed requests on the two method
// paths are answered with status 12.
base::IoResult<StartedServer> start_server(std::shared_ptr<SandboxCalls> calls);

}  // namespace qo::daemon
