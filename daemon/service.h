// The qo.sandbox.Sandboxd service: each call is handed at once to a thread of its own, which runs
// or kills the sandbox through the runner and offers the one response back to the call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/metrics.h"
#include "daemon/run_input.h"
#include "daemon/server.h"
#include "network/policy.h"
#include "sandbox-grpc/codec.h"
#include "sandbox/runner.h"

namespace qo::daemon {

// The network policy a request asks for: NETWORK_OUTBOUND when it names no mode. The error is the
// reason the run is refused (status 2): an unknown mode, or what network::make_network_policy
// refuses.
std::expected<network::NetworkPolicy, std::string> network_policy_of(
    const api::RunSandboxRequest& request);

// How long an ended run stays in the registry: within it a kill of the run still answers
// KILL_SENT (a kill that crossed the run's end is no error); after it the id is unknown again, so
// that a daemon that runs for months holds only the runs of the last minute.
inline constexpr std::chrono::milliseconds ENDED_RUN_RETENTION = std::chrono::seconds(60);

// What a listing of live runs shows of a run, beside what its processes use.
struct RunInfo {
  std::optional<std::uint32_t> caller_uid;
  std::uint32_t uid = 0;
  std::string executable;
  std::uint64_t started_unix_ms = 0;
  api::NetworkMode network_mode = api::NetworkMode::Outbound;
};

// The runs by request id. An id is claimed before its run starts and stays claimed until the run's
// outcome is known; a kill of a claimed id always reaches that run, started or not. Ended runs are
// forgotten ENDED_RUN_RETENTION after their end by a sweeping thread of the registry's own.
class SandboxRegistry : public std::enable_shared_from_this<SandboxRegistry> {
 public:
  explicit SandboxRegistry(std::chrono::milliseconds retention = ENDED_RUN_RETENTION);
  SandboxRegistry(const SandboxRegistry&) = delete;
  SandboxRegistry& operator=(const SandboxRegistry&) = delete;
  ~SandboxRegistry();

  // The claim of an id for one run, from before it starts until its outcome is known. While it is
  // held, no other run can claim the id; dropping it marks the run ended.
  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim(Claim&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}
    ~Claim();
    // True once a kill has been asked for: a run that has not started must not start.
    bool kill_requested() const;
    // Registers the started run's handle. True when a kill came before it: the caller kills the
    // run at once (the kill was already answered as sent).
    [[nodiscard]] bool register_run(std::shared_ptr<sandbox::SandboxHandle> handle);

   private:
    friend class SandboxRegistry;
    Claim(std::shared_ptr<SandboxRegistry> registry, std::int64_t id)
        : registry_(std::move(registry)), id_(id) {}
    std::shared_ptr<SandboxRegistry> registry_;
    std::int64_t id_;
  };

  // Empty while a run with this id is live.
  std::optional<Claim> claim(std::int64_t id, RunInfo info = {});

  struct LiveRun {
    std::int64_t id;
    RunInfo info;
    // Empty until the run has started (and for a run that could not start).
    std::shared_ptr<sandbox::SandboxHandle> handle;
  };
  // The live runs, copied under the lock; nothing of an ended run.
  std::vector<LiveRun> live_runs() const;
  std::size_t live_count() const;

  // What a kill finds under an id.
  struct KillTarget {
    bool found = false;
    // The run has not ended: the kill reaches it, now or before it starts.
    bool live = false;
    // The started live run to signal; empty when the run has not started (the kill is recorded
    // and stops it from starting) or has ended.
    std::shared_ptr<sandbox::SandboxHandle> handle;
  };
  // Records the kill for a claimed run that has not started yet. Signalling the returned handle
  // holds no lock.
  KillTarget request_kill(std::int64_t id);

  // Ids held (live or within their retention).
  std::size_t size() const;
  // Forgets the runs whose retention has passed; the sweeping thread calls it, tests may too.
  void forget_expired();

 private:
  struct Entry {
    std::shared_ptr<sandbox::SandboxHandle> handle;  // while the started run is live
    std::uint64_t generation = 0;
    bool live = false;
    bool kill_requested = false;
    RunInfo info;  // while live
  };
  struct Ended {
    std::chrono::steady_clock::time_point at;
    std::int64_t id;
    std::uint64_t generation;
  };

  void sweep(std::stop_token stop);

  const std::chrono::milliseconds retention_;
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, Entry> sandboxes_;
  // In order of ending, so that the sweep looks only at what expired.
  std::deque<Ended> ended_;
  std::uint64_t generations_ = 0;
  std::size_t live_ = 0;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: stopped and joined before the rest goes
};

inline constexpr std::int32_t RUN_SUCCEEDED = 1;
inline constexpr std::int32_t RUN_FAILED = 2;
inline constexpr std::int32_t RUN_TIMED_OUT = 3;
inline constexpr std::int32_t KILL_SENT = 1;
inline constexpr std::int32_t KILL_NOT_FOUND = 3;
inline constexpr int STATUS_ALREADY_EXISTS = 6;
// The metrics' label for a RunSandbox refused because its id is live.
inline constexpr std::string_view REFUSED_ID_IN_USE = "id_in_use";

// A listing's messages stay far below the 4 MiB a client takes in one, however many runs are live
// and however long their executables' names.
inline constexpr std::size_t LISTING_MESSAGE_SIZE = 1 << 20;
// The encoded ListSandboxesResponse messages of a listing, in order: at least one (empty when
// nothing runs), each within `size_limit` unless one entry alone is larger.
std::vector<std::string> listing_messages(std::vector<api::SandboxInfo> sandboxes,
                                          std::size_t size_limit = LISTING_MESSAGE_SIZE);

// How a run reaches the network, as listings show it. Every run has the outbound network today;
// a per-run choice is decided here.
api::NetworkMode network_mode_of(const api::RunSandboxRequest& request);

// The status code an outcome is answered with.
std::int32_t run_status(const sandbox::RunOutcome& outcome);
// The final message's `exit_code` (0-255) or `signal` from how the program ended.
void set_program_end(api::RunSandboxResponse& response, const sandbox::RunOutcome& outcome);

// What a run has of its call besides the request.
struct RunCall {
  // Receives the output as it comes.
  std::shared_ptr<launcher::OutputSink> output = {};
  // The program's input and the caller's controls as they come.
  std::shared_ptr<RunInput> input = {};
  // With `end_with_call`, the run is killed when this call's client goes.
  std::shared_ptr<ResponseStream> responses = {};
  // The caller's own pipe as the program's standard input, when it handed one over.
  base::UniqueFd stdin_pipe = {};
};

class SandboxService final : public SandboxCalls,
                             public std::enable_shared_from_this<SandboxService> {
 public:
  // Prepares the host network through the runner; the error text begins "SandboxRunner init".
  static base::IoResult<std::shared_ptr<SandboxService>> create(
      const dns::ForwarderSettings& dns = {});

  void run_sandbox(api::RunSandboxRequest request,
                   std::shared_ptr<ResponseStream> responses) override;
  void kill_sandbox(api::KillSandboxRequest request,
                    std::shared_ptr<ResponseStream> responses) override;
  void list_sandboxes(api::ListSandboxesRequest request,
                      std::shared_ptr<ResponseStream> responses) override;
  void get_metrics(api::GetMetricsRequest request,
                   std::shared_ptr<ResponseStream> responses) override;
  void call_refused(std::string_view reason) override { metrics_.call_refused(reason); }

  // The live runs, each with what its processes use now.
  std::vector<api::SandboxInfo> live_sandboxes() const;
  // Every metric in Prometheus's text format.
  std::string metrics_text() const;

  void run_sandbox_interactive(api::RunSandboxRequest request,
                               std::shared_ptr<ResponseStream> responses,
                               std::shared_ptr<RunInput> input, base::UniqueFd stdin_pipe) override;

  // The work of one call, on its worker thread. A run needs the claim of its id. Returns the run's
  // final message. `arrival`: when the call came, for the start-up time in the metrics.
  api::RunSandboxResponse perform_run(
      api::RunSandboxRequest request, SandboxRegistry::Claim claim, RunCall call = {},
      std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now());
  std::int32_t perform_kill(const api::KillSandboxRequest& request);

  const DaemonMetrics& metrics() const { return metrics_; }

 private:
  struct Token {};

 public:
  SandboxService(Token, sandbox::SandboxRunner runner) : runner_(std::move(runner)) {}

 private:
  void start_run(api::RunSandboxRequest request, std::shared_ptr<ResponseStream> responses,
                 std::shared_ptr<RunInput> input, base::UniqueFd stdin_pipe = {});

  sandbox::SandboxRunner runner_;
  std::shared_ptr<SandboxRegistry> sandboxes_ = std::make_shared<SandboxRegistry>();
  DaemonMetrics metrics_;
};

}  // namespace qo::daemon
