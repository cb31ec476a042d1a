// The qo.sandbox.Sandboxd service: each call is handed at once to a thread of its own, which runs
// or kills the sandbox through the runner and offers the one response back to the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "daemon/server.h"
#include "sandbox-grpc/codec.h"
#include "sandbox/runner.h"

namespace qo {

// The runs by request id. A finished run stays until a later run with the same id replaces it; a
// run that is still live is never replaced.
class SandboxRegistry : public std::enable_shared_from_this<SandboxRegistry> {
 public:
  // The claim of an id for one run, from before it starts until its outcome is known. While it is
  // held, no other run can claim the id; dropping it leaves the registered handle in place.
  class Claim {
   public:
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim(Claim&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}
    ~Claim();
    // Registers the run's handle under the claimed id, replacing the handle of an ended run.
    void register_run(std::shared_ptr<sandbox::SandboxHandle> handle);

   private:
    friend class SandboxRegistry;
    Claim(std::shared_ptr<SandboxRegistry> registry, std::int64_t id)
        : registry_(std::move(registry)), id_(id) {}
    std::shared_ptr<SandboxRegistry> registry_;
    std::int64_t id_;
  };

  // Empty while a run with this id is live.
  std::optional<Claim> claim(std::int64_t id);
  // A reference taken under the read lock: waiting on it or killing through it holds no lock.
  std::shared_ptr<sandbox::SandboxHandle> find(std::int64_t id) const;

 private:
  struct Entry {
    std::shared_ptr<sandbox::SandboxHandle> handle;  // absent until the first run registers
    bool live = false;
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::int64_t, Entry> sandboxes_;
};

inline constexpr std::int32_t RUN_SUCCEEDED = 1;
inline constexpr std::int32_t RUN_FAILED = 2;
inline constexpr std::int32_t RUN_TIMED_OUT = 3;
inline constexpr std::int32_t KILL_SENT = 1;
inline constexpr std::int32_t KILL_NOT_FOUND = 3;
inline constexpr int STATUS_ALREADY_EXISTS = 6;

// The status code an outcome is answered with.
std::int32_t run_status(const sandbox::RunOutcome& outcome);
// The final message's `exit_code` (0-255) or `signal` from how the program ended.
void set_program_end(api::RunSandboxResponse& response, const sandbox::RunOutcome& outcome);

class SandboxService final : public SandboxCalls,
                             public std::enable_shared_from_this<SandboxService> {
 public:
  // Prepares the host network through the runner; the error text begins "SandboxRunner init".
  static std::expected<std::shared_ptr<SandboxService>, std::string> create(
      const sandbox::dns::ForwarderSettings& dns = {});

  void run_sandbox(api::RunSandboxRequest request,
                   std::shared_ptr<ResponseStream> responses) override;
  void kill_sandbox(api::KillSandboxRequest request,
                    std::shared_ptr<ResponseStream> responses) override;

  // The work of one call, on its worker thread. A run needs the claim of its id; its output goes
  // to `output` when there is one. Returns the run's final message.
  api::RunSandboxResponse perform_run(api::RunSandboxRequest request, SandboxRegistry::Claim claim,
                                      std::shared_ptr<sandbox::unshare::OutputSink> output = {});
  std::int32_t perform_kill(const api::KillSandboxRequest& request);

 private:
  struct Token {};

 public:
  SandboxService(Token, sandbox::SandboxRunner runner) : runner_(std::move(runner)) {}

 private:
  sandbox::SandboxRunner runner_;
  std::shared_ptr<SandboxRegistry> sandboxes_ = std::make_shared<SandboxRegistry>();
};

}  // namespace qo
