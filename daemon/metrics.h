// The daemon's Prometheus metrics: counters and histograms kept with atomics alone (the run path
// takes no lock for them), and their text in Prometheus's exposition format.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qo::dns {
struct ForwarderCounters;
}

namespace qo::daemon {

// Bucket bounds in seconds. A start takes tens of milliseconds; a run lasts from milliseconds to
// hours.
inline constexpr std::array<double, 12> RUN_START_BOUNDS = {0.005, 0.01, 0.02, 0.03, 0.05, 0.075,
                                                            0.1,   0.25, 0.5,  1,    2.5,  10};
inline constexpr std::array<double, 14> RUN_DURATION_BOUNDS = {
    0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 3600};

// A histogram that many threads observe into without a lock. A reader may see an observation in
// the count and not yet in the sum; the buckets and the count always agree, since the count is
// their total.
class Histogram {
 public:
  static constexpr std::size_t MOST_BOUNDS = 16;
  explicit Histogram(std::span<const double> bounds);
  void observe(std::chrono::nanoseconds value);

  struct Snapshot {
    std::array<std::uint64_t, MOST_BOUNDS + 1> cumulative{};  // per bound, then +Inf
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::span<const double> bounds_;
  std::array<std::atomic<std::uint64_t>, MOST_BOUNDS + 1> counts_{};  // last: above every bound
  std::atomic<std::uint64_t> sum_ns_{0};
};

// Why calls were refused, in the order the metric lists them. Fixed, so that labels stay bounded.
inline constexpr std::array<std::string_view, 5> REFUSAL_REASONS = {
    "not_a_member", "unidentified", "lookup_failed", "bad_request", "id_in_use"};

// What the daemon counts from its start; nothing here is ever reset.
class DaemonMetrics {
 public:
  // A run was answered with `status` (1 success, 2 failed, 3 timed out), `since_arrival` after its
  // request came.
  void run_answered(std::int32_t status, bool oom_killed, std::chrono::nanoseconds since_arrival);
  // A run's program was started, `since_arrival` after its request came.
  void run_started(std::chrono::nanoseconds since_arrival);
  // A KillSandbox reached a live run.
  void kill_sent();
  // A call was refused for `reason` (one of REFUSAL_REASONS; others are not counted).
  void call_refused(std::string_view reason);

  // Figures that are read, not counted, when the text is made.
  struct PoolSlots {
    std::size_t ready = 0;
    std::size_t in_use = 0;
    std::size_t cleaning = 0;
  };
  struct Readings {
    std::size_t runs_live = 0;
    const dns::ForwarderCounters* dns = nullptr;
    // The warm network slots, when the daemon has them.
    std::optional<PoolSlots> pool = std::nullopt;
  };
  // The exposition text of every metric, the daemon's process metrics included.
  std::string text(const Readings& readings) const;

 private:
  std::array<std::atomic<std::uint64_t>, 3> runs_{};  // success, failed, timed out
  std::atomic<std::uint64_t> oom_kills_{0};
  std::atomic<std::uint64_t> kills_{0};
  std::array<std::atomic<std::uint64_t>, REFUSAL_REASONS.size()> refused_{};
  Histogram run_start_{RUN_START_BOUNDS};
  Histogram run_duration_{RUN_DURATION_BOUNDS};
};

// The standard process_* metrics of the process whose /proc directory is `proc_self`:
// process_cpu_seconds_total, process_start_time_seconds, process_virtual_memory_bytes,
// process_resident_memory_bytes, process_open_fds and process_max_fds. A figure that cannot be
// read is left out.
std::string process_metrics_text(const std::string& proc_self = "/proc/self",
                                 const std::string& proc_stat = "/proc/stat");

}  // namespace qo::daemon
