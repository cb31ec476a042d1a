/*
 * Counts what the daemon does and renders the totals as Prometheus text. The event methods of
 * DaemonMetrics only add to atomics, directly or through a Histogram, so they may run on many
 * threads at once and in any order. DaemonMetrics::text() loads those atomics, adds the figures
 * its caller passes in Readings, and appends process_metrics_text(), which reads /proc afresh on
 * each call. Both build their output through Exposition, where a family's header has to be written
 * before its samples. The counters are loaded one by one, so a text made under load is not a
 * picture of a single instant.
 */
#include "daemon/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"
#include "dns/forwarder.h"

namespace qo::daemon {

namespace {

// Relaxed order is enough because no other data is published through these counters: atomic adds
// lose no increment, and readers accept seeing one counter ahead of another.
constexpr auto relaxed = std::memory_order_relaxed;

// A number as the exposition format takes it: the shortest form that reads back the same.
std::string number(double value) {
  return fmt::format("{}", value);
}

// Label values are written as given, without escaping, so they must hold no quote, backslash or
// newline; the callers here pass fixed words.
class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <class Value>
  void sample(std::string_view name, Value value) {
    text_ += fmt::format("{} {}\n", name, value);
  }
  void sample(std::string_view name, std::string_view label, std::string_view label_value,
              std::uint64_t value) {
    // Doubled braces are fmt's escape for literal ones, so a sample comes out as
    // name{status="failed"} 3.
    text_ += fmt::format("{}{{{}=\"{}\"}} {}\n", name, label, label_value, value);
  }
  void histogram(std::string_view name, std::string_view help, const Histogram& histogram) {
    family(name, "histogram", help);
    const Histogram::Snapshot snapshot = histogram.snapshot();
    const auto bounds = histogram.bounds();
    // The snapshot's counts are already running totals, as the format wants: the bucket for 0.01
    // includes what the bucket for 0.005 holds.
    for (std::size_t i = 0; i < bounds.size(); ++i)
      text_ += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, number(bounds[i]),
                           snapshot.cumulative[i]);
    // The +Inf bucket has to equal _count, so both are printed from the same snapshot value rather
    // than loaded twice.
    text_ += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, snapshot.count);
    text_ += fmt::format("{}_sum {}\n{}_count {}\n", name, number(snapshot.sum_seconds), name,
                         snapshot.count);
  }
  // Moves the text out, so this is the last call made on a builder.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Field `number` (counted as proc(5) counts them, from 1) of a stat line.
std::optional<std::uint64_t> stat_field(std::string_view text, std::size_t number) {
  // The command name may hold spaces and parentheses; it ends at the last ')', before field 3.
  const auto name_end = text.rfind(')');
  // Empty text has no ')' and ends here too, which is how an unreadable stat file turns into
  // absent figures. Fields 1 and 2 lie before the cut and cannot be asked for.
  if (name_end == std::string_view::npos || number < 3) return std::nullopt;
  const auto fields = base::text::split_white_space(text.substr(name_end + 1));
  // The first field after the name is number 3, so field 14 is fields[11]. The check above keeps
  // the subtraction from wrapping below zero.
  if (number - 3 >= fields.size()) return std::nullopt;
  return base::text::parse_integer<std::uint64_t>(fields[number - 3]);
}

// The value after `key` and white space at the start of a line of `text`.
std::optional<std::string_view> line_value(std::string_view text, std::string_view key) {
  // Only line starts are compared, and the first match wins. The result is a view into `text`,
  // which must outlive it.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then moves past the end and
    // the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(key)) return base::text::trim_white_space(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> open_descriptors(const std::string& proc_self) {
  const std::string path = proc_self + "/fd";
  // The directory is closed on every return path; unique_ptr does not call closedir for a null
  // pointer.
  std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(path.c_str()), ::closedir);
  if (!directory) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(directory.get()))
    if (entry->d_name[0] != '.') ++count;
  // Reading our own list, the directory's descriptor is in it.
  if (proc_self == "/proc/self" && count > 0) --count;
  return count;
}

}  // namespace

// Only a view of the bounds is kept, so their array must outlive the histogram, as the header's
// constants do. Bounds past MOST_BOUNDS are dropped, which keeps one slot of counts_ free for
// values above the last bound. The bounds must ascend, since observe() stops at the first that
// fits.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.first(std::min(bounds.size(), MOST_BOUNDS))) {}

void Histogram::observe(std::chrono::nanoseconds value) {
  const double seconds = std::chrono::duration<double>(value).count();
  // A value equal to a bound belongs to that bound's bucket, as "le" means. With RUN_START_BOUNDS,
  // 25 ms passes 0.005, 0.01 and 0.02 and lands in slot 3, while 11 s passes all twelve and lands
  // in slot 12.
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && seconds > bounds_[bucket]) ++bucket;
  counts_[bucket].fetch_add(1, relaxed);
  // A negative duration adds nothing to the sum, since the unsigned conversion would turn it into
  // a huge number; it is still counted in a bucket.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0)), relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot;
  std::uint64_t total = 0;
  // The loop runs one past the bounds to take in the overflow slot. With two bounds and counts of
  // 2, 3 and 1, the cumulative values are 2, 5 and 6, and the count is 6.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(relaxed);
    snapshot.cumulative[i] = total;
  }
  snapshot.count = total;
  snapshot.sum_seconds = static_cast<double>(sum_ns_.load(relaxed)) / 1e9;
  return snapshot;
}

void DaemonMetrics::run_answered(std::int32_t status, bool oom_killed,
                                 std::chrono::nanoseconds since_arrival) {
  // Status 2 goes to runs_[1]. A status outside 1 to 3 is in no outcome, yet its duration is
  // observed below, so the histogram's count can exceed the sum of the outcomes.
  if (status >= 1 && status <= 3) runs_[static_cast<std::size_t>(status - 1)].fetch_add(1, relaxed);
  if (oom_killed) oom_kills_.fetch_add(1, relaxed);
  run_duration_.observe(since_arrival);
}

void DaemonMetrics::run_started(std::chrono::nanoseconds since_arrival) {
  run_start_.observe(since_arrival);
}

void DaemonMetrics::kill_sent() {
  kills_.fetch_add(1, relaxed);
}

void DaemonMetrics::call_refused(std::string_view reason) {
  // A reason's position in REFUSAL_REASONS is its slot in refused_, and text() pairs them the same
  // way.
  for (std::size_t i = 0; i < REFUSAL_REASONS.size(); ++i)
    if (REFUSAL_REASONS[i] == reason) refused_[i].fetch_add(1, relaxed);
}

std::string DaemonMetrics::text(const Readings& readings) const {
  Exposition out;
  out.family("qo_sandboxd_runs_total", "counter",
             "Runs answered, by outcome (a killed or OOM-killed program is a failed run).");
  // The order must match the slots run_answered() fills, where slot is status minus one.
  constexpr std::array<std::string_view, 3> statuses = {"success", "failed", "timed_out"};
  for (std::size_t i = 0; i < statuses.size(); ++i)
    out.sample("qo_sandboxd_runs_total", "status", statuses[i], runs_[i].load(relaxed));
  out.family("qo_sandboxd_runs_live", "gauge",
             "Runs in progress: accepted, outcome not yet known.");
  out.sample("qo_sandboxd_runs_live", readings.runs_live);
  out.histogram("qo_sandboxd_run_start_seconds",
                "Time from a run's request arriving to its sandbox's first program running.",
                run_start_);
  out.histogram("qo_sandboxd_run_duration_seconds",
                "Time from a run's request arriving to its outcome, for every run answered.",
                run_duration_);
  out.family("qo_sandboxd_oom_kills_total", "counter",
             "Runs in which the kernel's OOM killer killed a process.");
  out.sample("qo_sandboxd_oom_kills_total", oom_kills_.load(relaxed));
  out.family("qo_sandboxd_kills_total", "counter", "KillSandbox calls that reached a live run.");
  out.sample("qo_sandboxd_kills_total", kills_.load(relaxed));
  out.family("qo_sandboxd_calls_refused_total", "counter",
             "Calls ended before they were served, by reason.");
  for (std::size_t i = 0; i < REFUSAL_REASONS.size(); ++i)
    out.sample("qo_sandboxd_calls_refused_total", "reason", REFUSAL_REASONS[i],
               refused_[i].load(relaxed));
  // Without a forwarder the whole family is left out, header included, instead of being reported
  // as zero.
  if (readings.dns != nullptr) {
    out.family("qo_sandboxd_dns_queries_total", "counter",
               "The sandboxes' DNS queries, by what the forwarder answered.");
    out.sample("qo_sandboxd_dns_queries_total", "result", "answered",
               readings.dns->answered.load(relaxed));
    out.sample("qo_sandboxd_dns_queries_total", "result", "servfail",
               readings.dns->servfail.load(relaxed));
  }
  if (readings.pool) {
    out.family("qo_sandboxd_pool_slots", "gauge",
               "Warm network slots: ready (made or being made), in_use (held by runs), cleaning "
               "(given back, being torn down).");
    out.sample("qo_sandboxd_pool_slots", "state", "ready", readings.pool->ready);
    out.sample("qo_sandboxd_pool_slots", "state", "in_use", readings.pool->in_use);
    out.sample("qo_sandboxd_pool_slots", "state", "cleaning", readings.pool->cleaning);
  }
  // The network policy's refusals (qo_sandboxd_network_refused_total{mode}) belong here once the
  // daemon counts them.
  std::string text = out.take();
  text += process_metrics_text();
  return text;
}

std::string process_metrics_text(const std::string& proc_self, const std::string& proc_stat) {
  // Neither value changes while the process runs, so each is asked for once.
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  Exposition out;
  auto stat = base::read_file(proc_self + "/stat");
  // The view points into `stat`, which lives until the function returns. When the read failed, the
  // view is empty and every figure taken from it below is skipped.
  std::string_view stat_text = stat ? std::string_view(*stat) : std::string_view();
  const auto user = stat_field(stat_text, 14);
  const auto system = stat_field(stat_text, 15);
  // Both times are in clock ticks and are needed together: at 100 ticks a second, 250 user and 50
  // system ticks give 3 seconds.
  if (user && system) {
    out.family("process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", number(static_cast<double>(*user + *system) /
                                                   static_cast<double>(ticks_per_second)));
  }
  // The start is counted in ticks since boot, so it needs the boot time, in epoch seconds, from
  // the kernel's own stat file. With boot at 1000 and 550 ticks at 100 a second, the start is
  // 1005.5.
  const auto start_ticks = stat_field(stat_text, 22);
  auto kernel_stat = base::read_file(proc_stat);
  const auto boot = kernel_stat ? line_value(*kernel_stat, "btime ") : std::nullopt;
  const auto boot_seconds = boot ? base::text::parse_integer<std::uint64_t>(*boot) : std::nullopt;
  if (start_ticks && boot_seconds) {
    out.family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    out.sample("process_start_time_seconds",
               number(static_cast<double>(*boot_seconds) +
                      static_cast<double>(*start_ticks) / static_cast<double>(ticks_per_second)));
  }
  if (const auto virtual_bytes = stat_field(stat_text, 23)) {
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.sample("process_virtual_memory_bytes", *virtual_bytes);
  }
  // Resident size is given in pages, unlike the virtual size, which is already in bytes: 10 pages
  // of 4096 make 40960.
  if (const auto resident_pages = stat_field(stat_text, 24)) {
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes",
               *resident_pages * static_cast<std::uint64_t>(page_size));
  }
  if (const auto open = open_descriptors(proc_self)) {
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", *open);
  }
  auto limits = base::read_file(proc_self + "/limits");
  const auto open_files = limits ? line_value(*limits, "Max open files") : std::nullopt;
  // The row holds the soft limit, the hard limit and the unit, in that order; the soft one is what
  // the process runs into, so the first word is taken.
  const auto soft =
      open_files ? base::text::split_white_space(*open_files) : std::vector<std::string_view>();
  const auto max_fds =
      soft.empty() ? std::nullopt : base::text::parse_integer<std::uint64_t>(soft.front());
  if (max_fds) {
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.sample("process_max_fds", *max_fds);
  }
  return out.take();
}

}  // namespace qo::daemon
