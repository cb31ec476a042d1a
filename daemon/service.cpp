#include "daemon/service.h"

#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "daemon/output_stream.h"

namespace qo::daemon {

namespace {

constexpr std::string_view LOG_TARGET = "qo_sandboxd::service";

void offer_response(ResponseStream& responses, std::string encoded) {
  if (!responses.offer(std::move(encoded)))
    base::log::warn(LOG_TARGET, "Failed to send run response back. Request likely canceled");
}

constexpr int STATUS_INVALID_ARGUMENT = 3;
constexpr int STATUS_INTERNAL = 13;
constexpr int STATUS_RESOURCE_EXHAUSTED = 8;

// Runs `work` on a detached thread called `name` with the call's stream. When no thread can be
// started, or the work fails with an exception, the call ends with an error status instead of an
// empty success.
template <class Work>
void start_worker(std::string name, std::shared_ptr<ResponseStream> responses, Work work) {
  std::shared_ptr<ResponseStream> kept = responses;
  try {
    std::thread([name, responses = std::move(responses), work = std::move(work)]() mutable {
      base::log::set_thread_name(name);
      try {
        work(*responses);
      } catch (const std::exception& error) {
        base::log::error(LOG_TARGET, "{} failed: {}", name, error.what());
        responses->fail(STATUS_INTERNAL, "the call failed inside the daemon");
      }
    }).detach();
  } catch (const std::system_error& error) {
    base::log::error(LOG_TARGET, "Could not start thread {}: {}", name, error.what());
    kept->fail(STATUS_RESOURCE_EXHAUSTED, "the daemon could not start a thread for the call");
  }
}

// Writes one message ahead of the final one and waits until it is written; false when the caller
// is gone.
bool write_and_wait(ResponseStream& responses, std::string encoded) {
  auto written = std::make_shared<std::promise<bool>>();
  std::future<bool> done = written->get_future();
  if (!responses.write(std::move(encoded), [written](bool ok) { written->set_value(ok); }))
    return false;
  return done.get();
}

}  // namespace

std::expected<network::NetworkPolicy, std::string> network_policy_of(
    const api::RunSandboxRequest& request) {
  network::NetworkMode mode = network::NetworkMode::Outbound;
  switch (request.network_mode.value_or(api::NETWORK_OUTBOUND)) {
    case api::NETWORK_OUTBOUND:
      break;
    case api::NETWORK_NONE:
      mode = network::NetworkMode::None;
      break;
    case api::NETWORK_ALLOW_LIST:
      mode = network::NetworkMode::AllowList;
      break;
    default:
      return std::unexpected(
          fmt::format("unknown network_mode {}: NETWORK_OUTBOUND (0), NETWORK_NONE (1) or "
                      "NETWORK_ALLOW_LIST (2)",
                      *request.network_mode));
  }
  return network::make_network_policy(mode, request.network_allow);
}

namespace {

// A size the caller leaves out is a classic terminal's; one beyond what the kernel keeps is cut.
sandbox::TerminalSize terminal_size(const api::TerminalSize& size) {
  constexpr std::uint32_t LARGEST = 0xFFFF;
  return {static_cast<std::uint16_t>(std::min(size.rows.value_or(24), LARGEST)),
          static_cast<std::uint16_t>(std::min(size.cols.value_or(80), LARGEST))};
}

api::RunStats to_wire(const sandbox::RunStats& stats) {
  return {stats.max_memory_usage_bytes, stats.total_cpu_time_sec,
          stats.total_cpu_throttled_time_nano, stats.oom_killed};
}

}  // namespace

SandboxRegistry::SandboxRegistry(std::chrono::milliseconds retention)
    : retention_(retention), sweeper_([this](std::stop_token stop) { sweep(std::move(stop)); }) {}

SandboxRegistry::~SandboxRegistry() {
  sweeper_.request_stop();
  wake_.notify_all();
}

std::optional<SandboxRegistry::Claim> SandboxRegistry::claim(std::int64_t id, RunInfo info) {
  std::lock_guard lock(mutex_);
  Entry& entry = sandboxes_[id];
  if (entry.live) return std::nullopt;
  // A fresh entry: nothing of an earlier run with this id (its handle, a kill sent to it) carries
  // over to this one.
  entry = Entry{nullptr, ++generations_, true, false, std::move(info)};
  ++live_;
  return Claim(shared_from_this(), id);
}

std::vector<SandboxRegistry::LiveRun> SandboxRegistry::live_runs() const {
  std::vector<LiveRun> runs;
  std::lock_guard lock(mutex_);
  runs.reserve(live_);
  for (const auto& [id, entry] : sandboxes_)
    if (entry.live) runs.push_back(LiveRun{id, entry.info, entry.handle});
  return runs;
}

std::size_t SandboxRegistry::live_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool SandboxRegistry::Claim::kill_requested() const {
  std::lock_guard lock(registry_->mutex_);
  return registry_->sandboxes_[id_].kill_requested;
}

bool SandboxRegistry::Claim::register_run(std::shared_ptr<sandbox::SandboxHandle> handle) {
  std::lock_guard lock(registry_->mutex_);
  Entry& entry = registry_->sandboxes_[id_];
  entry.handle = std::move(handle);
  return entry.kill_requested;
}

SandboxRegistry::Claim::~Claim() {
  if (registry_ == nullptr) return;
  std::shared_ptr<sandbox::SandboxHandle> released;
  {
    std::lock_guard lock(registry_->mutex_);
    Entry& entry = registry_->sandboxes_[id_];
    entry.live = false;
    --registry_->live_;
    entry.info = {};
    released = std::move(entry.handle);
    registry_->ended_.push_back({std::chrono::steady_clock::now(), id_, entry.generation});
  }
  // The handle goes outside the lock.
}

SandboxRegistry::KillTarget SandboxRegistry::request_kill(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto found = sandboxes_.find(id);
  if (found == sandboxes_.end()) return {};
  Entry& entry = found->second;
  if (entry.live) entry.kill_requested = true;
  return {true, entry.live, entry.live ? entry.handle : nullptr};
}

std::size_t SandboxRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sandboxes_.size();
}

void SandboxRegistry::forget_expired() {
  const auto now = std::chrono::steady_clock::now();
  std::size_t forgotten = 0;
  {
    std::lock_guard lock(mutex_);
    while (!ended_.empty() && ended_.front().at + retention_ <= now) {
      const Ended ended = ended_.front();
      ended_.pop_front();
      auto found = sandboxes_.find(ended.id);
      // A later run of the same id owns the entry now.
      if (found == sandboxes_.end() || found->second.generation != ended.generation) continue;
      sandboxes_.erase(found);
      ++forgotten;
    }
    if (forgotten == 0) return;
    // The table's buckets and the queue's blocks would otherwise stay at their peak.
    if (sandboxes_.size() < sandboxes_.bucket_count() / 8) sandboxes_.rehash(0);
    if (ended_.empty()) ended_.shrink_to_fit();
  }
  // Freed memory goes back to the system, so that the daemon's size follows its live runs.
  malloc_trim(0);
}

void SandboxRegistry::sweep(std::stop_token stop) {
  base::log::set_thread_name("registry-sweep");
  const auto period = std::clamp<std::chrono::milliseconds>(
      retention_ / 4, std::chrono::milliseconds(10), std::chrono::seconds(5));
  std::mutex idle;
  std::unique_lock lock(idle);
  while (!stop.stop_requested()) {
    wake_.wait_for(lock, stop, period, [] { return false; });
    if (stop.stop_requested()) break;
    forget_expired();
  }
}

std::int32_t run_status(const sandbox::RunOutcome& outcome) {
  if (const auto* completed = std::get_if<sandbox::RunOutcome::Completed>(&outcome.value))
    return completed->exit_code == 0 ? RUN_SUCCEEDED : RUN_FAILED;
  const auto& error = std::get<sandbox::RunOutcome::Error>(outcome.value);
  return error.error.kind == sandbox::RunErrorKind::Timeout ? RUN_TIMED_OUT : RUN_FAILED;
}

void set_program_end(api::RunSandboxResponse& response, const sandbox::RunOutcome& outcome) {
  if (!outcome.program) return;
  if (outcome.program->kind == launcher::ChildStatus::Kind::Exited)
    response.exit_code = static_cast<std::uint8_t>(outcome.program->code);
  else
    response.signal = outcome.program->signal;
}

std::vector<std::string> listing_messages(std::vector<api::SandboxInfo> sandboxes,
                                          std::size_t size_limit) {
  std::vector<std::string> messages;
  api::ListSandboxesResponse message;
  std::size_t size = 0;
  for (api::SandboxInfo& info : sandboxes) {
    // The entry's own bytes, and at most a key and a length in front of them.
    const std::size_t info_size = api::encode(info).size() + 11;
    if (!message.sandboxes.empty() && size + info_size > size_limit) {
      messages.push_back(api::encode(message));
      message.sandboxes.clear();
      size = 0;
    }
    message.sandboxes.push_back(std::move(info));
    size += info_size;
  }
  messages.push_back(api::encode(message));
  return messages;
}

api::NetworkMode network_mode_of(const api::RunSandboxRequest& request) {
  switch (request.network_mode.value_or(api::NETWORK_OUTBOUND)) {
    case api::NETWORK_NONE:
      return api::NetworkMode::None;
    case api::NETWORK_ALLOW_LIST:
      return api::NetworkMode::AllowList;
    default:
      return api::NetworkMode::Outbound;
  }
}

base::IoResult<std::shared_ptr<SandboxService>> SandboxService::create(
    const dns::ForwarderSettings& dns) {
  auto runner = sandbox::SandboxRunner::init(dns);
  if (!runner) return std::unexpected(runner.error());
  return std::make_shared<SandboxService>(Token{}, std::move(*runner));
}

void SandboxService::run_sandbox(api::RunSandboxRequest request,
                                 std::shared_ptr<ResponseStream> responses) {
  base::log::trace(LOG_TARGET, "RUN REQUEST = {}", api::to_text(request));
  if (request.stdin_pipe) {
    metrics_.call_refused(REFUSED_BAD_REQUEST);
    responses->fail(STATUS_INVALID_ARGUMENT,
                    "stdin_pipe is for RunSandboxInteractive: a pipe handed over is read while "
                    "the call goes on");
    return;
  }
  start_run(std::move(request), std::move(responses), nullptr);
}

void SandboxService::run_sandbox_interactive(api::RunSandboxRequest request,
                                             std::shared_ptr<ResponseStream> responses,
                                             std::shared_ptr<RunInput> input,
                                             base::UniqueFd stdin_pipe) {
  base::log::trace(LOG_TARGET, "INTERACTIVE RUN REQUEST = {}", api::to_text(request));
  // The output of an interactive run always streams: its caller is there to see it as it comes.
  request.stream_output = true;
  start_run(std::move(request), std::move(responses), std::move(input), std::move(stdin_pipe));
}

void SandboxService::start_run(api::RunSandboxRequest request,
                               std::shared_ptr<ResponseStream> responses,
                               std::shared_ptr<RunInput> input, base::UniqueFd stdin_pipe) {
  // The endpoint refuses requests without an id before they get here.
  std::int64_t id = request.id.value_or(0);
  const auto arrival = responses->arrival();
  const auto waited = std::chrono::steady_clock::now() - arrival;
  RunInfo info{.caller_uid = responses->caller_uid(),
               .uid = request.uid.value_or(0),
               .executable = request.executable.value_or(""),
               .started_unix_ms = static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       (std::chrono::system_clock::now() - waited).time_since_epoch())
                       .count()),
               .network_mode = network_mode_of(request)};
  // Claimed here, before any thread or sandbox exists, so that a second call for a live id
  // changes nothing and a kill for that id still reaches the run that owns it.
  std::optional<SandboxRegistry::Claim> claim = sandboxes_->claim(id, std::move(info));
  if (!claim) {
    metrics_.call_refused(REFUSED_ID_IN_USE);
    base::log::warn(LOG_TARGET, "RunSandbox {} refused: a run with this id is still live", id);
    responses->fail(STATUS_ALREADY_EXISTS,
                    fmt::format("a run with id {} is still live; ids are unique among live runs "
                                "and may be reused once the run has ended",
                                id));
    return;
  }
  std::string name = fmt::format("run_sandbox-{}", id);
  std::shared_ptr<OutputStream> output;
  if (request.stream_output.value_or(false)) {
    output = OutputStream::create(id, responses);
    if (!output) {
      base::log::error(LOG_TARGET, "RunSandbox {} refused: no eventfd for its output: {}", id,
                       base::IoError::last().text());
      responses->fail(STATUS_RESOURCE_EXHAUSTED, "the daemon could not stream the run's output");
      return;
    }
  }
  RunCall call{output, std::move(input), responses, std::move(stdin_pipe)};
  start_worker(
      std::move(name), std::move(responses),
      [self = shared_from_this(), request = std::move(request), claim = std::move(*claim),
       output = std::move(output), call = std::move(call), arrival](ResponseStream& out) mutable {
        // The claim ends with the run, before the answer goes out, so that a client may
        // reuse the id as soon as it has its answer.
        api::RunSandboxResponse response =
            self->perform_run(std::move(request), std::move(claim), std::move(call), arrival);
        self->metrics_.run_answered(response.status.value_or(RUN_FAILED),
                                    response.stats && response.stats->oom_killed.value_or(false),
                                    std::chrono::steady_clock::now() - arrival);
        // Streamed, it follows the last chunk of output.
        std::string encoded = api::encode(response);
        if (output ? !output->finish(std::move(encoded)) : !out.offer(std::move(encoded)))
          base::log::warn(LOG_TARGET, "Failed to send run response back. Request likely canceled");
      });
}

void SandboxService::kill_sandbox(api::KillSandboxRequest request,
                                  std::shared_ptr<ResponseStream> responses) {
  base::log::trace(LOG_TARGET, "KILL REQUEST = {}", api::to_text(request));
  if (request.signal && !deliverable_signal(*request.signal)) {
    responses->fail(STATUS_INVALID_ARGUMENT, fmt::format("signal {} cannot be delivered to a "
                                                         "program: give a number from 1 to {} "
                                                         "other than SIGSTOP ({})",
                                                         *request.signal, SIGRTMAX, SIGSTOP));
    return;
  }
  std::string name = fmt::format("kill_sandbox-{}", request.id.value_or(0));
  start_worker(std::move(name), std::move(responses),
               [self = shared_from_this(), request = std::move(request)](ResponseStream& out) {
                 api::KillSandboxResponse response{request.id, self->perform_kill(request)};
                 offer_response(out, api::encode(response));
               });
}

api::RunSandboxResponse SandboxService::perform_run(api::RunSandboxRequest request,
                                                    SandboxRegistry::Claim claim, RunCall call,
                                                    std::chrono::steady_clock::time_point arrival) {
  base::log::debug(LOG_TARGET, "{}", api::to_text(request));
  // Whichever way the run ends, even before it starts, the caller's input is closed: a call whose
  // input is full then reads on to its end instead of waiting on a program that never takes it.
  struct InputCloser {
    RunInput* input;
    ~InputCloser() {
      if (input) input->close();
    }
  } input_closer{call.input.get()};
  // Killed before it started: nothing is started at all.
  if (claim.kill_requested()) {
    const std::string logged =
        fmt::format("RunSandbox {} killed before it started", request.id.value_or(0));
    base::log::info(LOG_TARGET, "{}", logged);
    return api::RunSandboxResponse{
        .id = request.id, .status = RUN_FAILED, .stats = api::RunStats{}, .error = logged};
  }
  // Checked before anything of the run exists, so that a refused request leaves nothing behind.
  auto policy = network_policy_of(request);
  if (!policy) {
    std::string logged =
        fmt::format("RunSandbox {} refused: {}", request.id.value_or(0), policy.error());
    base::log::warn(LOG_TARGET, "{}", logged);
    return api::RunSandboxResponse{
        .id = request.id, .status = RUN_FAILED, .stats = api::RunStats{}, .error = logged};
  }
  if (!request.executable)
    return api::RunSandboxResponse{
        .id = request.id, .status = RUN_SUCCEEDED, .stats = api::RunStats{}};

  cgroups::CgroupOptions cgroup =
      cgroups::CgroupOptions::make(request.memory_limit, request.cpu_quota);
  sandbox::CommandOptions command{*request.executable, request.args, request.environment_variables};
  sandbox::FilesystemOptions fs{request.rootfs, request.rw_mount, request.workdir,
                                request.browser_downloads_mount};
  sandbox::UserOptions user{request.uid, request.gid};
  sandbox::NetworkOptions network{request.outside_ip, request.inside_ip, std::move(*policy)};
  std::optional<std::chrono::milliseconds> time_limit;
  // Far beyond any real run, and small enough for every clock computation.
  constexpr std::uint64_t LONGEST_TIMEOUT = 100ULL * 365 * 24 * 3600;
  if (request.timeout)
    time_limit = std::chrono::seconds(std::min(*request.timeout, LONGEST_TIMEOUT));

  sandbox::RunStreams streams{std::move(request.stdin_data), std::move(call.output), call.input};
  if (call.stdin_pipe) {
    // The program reads the caller's pipe itself; the call carries only controls.
    streams.input_source = nullptr;
    streams.input_pipe = std::move(call.stdin_pipe);
    if (call.input) call.input->close();
  }
  if (request.tty.value_or(false))
    streams.terminal = terminal_size(request.terminal_size.value_or(api::TerminalSize{}));
  auto handle = std::make_shared<sandbox::SandboxHandle>(
      runner_.run(command, fs, user, network, cgroup, time_limit, std::move(streams)));
  // The launch returns once the sandbox's first program runs: the nearest point to the program's
  // own start that the daemon sees.
  if (handle->child) metrics_.run_started(std::chrono::steady_clock::now() - arrival);
  // A kill that came while the run was being started was answered as sent: carry it out now.
  if (claim.register_run(handle)) runner_.kill(*handle);
  // A caller that asked for it leaves no run behind: a killed client, a lost connection or a
  // cancelled call ends its run (at once when that happened while the run was being started).
  if (request.end_with_call.value_or(false) && call.responses) {
    call.responses->when_client_gone([self = shared_from_this(), handle, id = request.id]() {
      base::log::info(LOG_TARGET, "RunSandbox {} killed: its call ended", id.value_or(0));
      self->runner_.kill(*handle);
    });
  }
  if (call.input) {
    call.input->attach(
        {.signal = [self = shared_from_this(),
                    handle](int signal_number) { self->runner_.signal(*handle, signal_number); },
         .resize =
             [self = shared_from_this(), handle](const api::TerminalSize& size) {
               self->runner_.resize(*handle, terminal_size(size));
             }});
  }
  // Our own reference, not a second look-up: no lock is held while the run goes on.
  sandbox::RunOutcome outcome = runner_.wait(*handle);
  if (call.input) call.input->detach();
  const auto& stats =
      std::visit([](const auto& v) -> const sandbox::RunStats& { return v.stats; }, outcome.value);
  api::RunSandboxResponse response{
      .id = request.id, .status = run_status(outcome), .stats = to_wire(stats)};
  set_program_end(response, outcome);
  response.error = outcome.error;
  return response;
}

std::int32_t SandboxService::perform_kill(const api::KillSandboxRequest& request) {
  base::log::debug(LOG_TARGET, "{}", api::to_text(request));
  SandboxRegistry::KillTarget target = sandboxes_->request_kill(request.id.value_or(0));
  if (!target.found) return KILL_NOT_FOUND;
  if (target.live) metrics_.kill_sent();
  if (target.handle) runner_.signal(*target.handle, request.signal.value_or(SIGKILL));
  return KILL_SENT;
}

std::vector<api::SandboxInfo> SandboxService::live_sandboxes() const {
  std::vector<api::SandboxInfo> listed;
  for (SandboxRegistry::LiveRun& run : sandboxes_->live_runs()) {
    api::SandboxInfo info{.id = run.id,
                          .caller_uid = run.info.caller_uid,
                          .uid = run.info.uid,
                          .executable = std::move(run.info.executable),
                          .started_unix_ms = run.info.started_unix_ms,
                          .network_mode = run.info.network_mode};
    // Read without the registry's lock: /proc can be slow, and the run may end meanwhile.
    if (run.handle && run.handle->child) {
      if (auto usage = run.handle->child->usage()) {
        info.memory_bytes = usage->resident_bytes;
        info.cpu_time_ns = usage->cpu_time_ns;
      }
    }
    listed.push_back(std::move(info));
  }
  std::ranges::sort(listed, {}, [](const api::SandboxInfo& info) {
    return std::pair(info.started_unix_ms.value_or(0), info.id.value_or(0));
  });
  return listed;
}

std::string SandboxService::metrics_text() const {
  const auto dns = runner_.dns_counters();
  const auto pool = runner_.pool_counts();
  return metrics_.text({.runs_live = sandboxes_->live_count(),
                        .dns = dns.get(),
                        .pool = DaemonMetrics::PoolSlots{pool.ready, pool.in_use, pool.cleaning}});
}

void SandboxService::list_sandboxes(api::ListSandboxesRequest,
                                    std::shared_ptr<ResponseStream> responses) {
  start_worker("list_sandboxes", std::move(responses),
               [self = shared_from_this()](ResponseStream& out) {
                 std::vector<std::string> messages = listing_messages(self->live_sandboxes());
                 for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
                   if (!write_and_wait(out, std::move(messages[i]))) {
                     base::log::debug(LOG_TARGET, "ListSandboxes: the caller went away");
                     return;
                   }
                 }
                 offer_response(out, std::move(messages.back()));
               });
}

void SandboxService::get_metrics(api::GetMetricsRequest,
                                 std::shared_ptr<ResponseStream> responses) {
  start_worker("get_metrics", std::move(responses),
               [self = shared_from_this()](ResponseStream& out) {
                 offer_response(out, api::encode(api::GetMetricsResponse{self->metrics_text()}));
               });
}

}  // namespace qo::daemon
