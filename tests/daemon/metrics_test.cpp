// The daemon's metrics: histograms and counters under concurrent updates, the exposition text,
// the process figures from a /proc of our making, the file written for node-exporter, the live
// runs of the registry and the usage of a real process tree.
#include "daemon/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon/metrics_file.h"
#include "daemon/service.h"
#include "dns/forwarder.h"
#include "sandbox/process_usage.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing file and an empty one look alike
// here.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line of a test runs. Missing parent directories are created first.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ScratchDirectory {
 public:
  ScratchDirectory() {
    // mkdtemp replaces the six X in place, so the name must be a writable array and not a pointer
    // to a literal.
    char name[] = "/tmp/qo-metrics-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so targets outside the
  // directory are left alone.
  ~ScratchDirectory() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Histogram, BucketsAreUpperBoundsInclusiveAndAddUp) {
  static constexpr std::array<double, 3> bounds = {0.01, 0.1, 1};
  qo::daemon::Histogram histogram(bounds);
  // The values lie on a bound or 1 ms above it: 10 ms still counts under 0.01, while 11 ms first
  // counts under 0.1. Each bucket includes those before it, which gives 2, 4 and 5, and the extra
  // last one holds all 7. The sum is 0.01 + 0.011 + 0.1 + 1 + 1.001 + 5 = 7.122.
  for (auto value : {0ms, 10ms, 11ms, 100ms, 1000ms, 1001ms, 5000ms}) histogram.observe(value);
  const auto snapshot = histogram.snapshot();
  EXPECT_EQ(snapshot.cumulative[0], 2u);  // 0 and exactly 0.01
  EXPECT_EQ(snapshot.cumulative[1], 4u);
  EXPECT_EQ(snapshot.cumulative[2], 5u);
  EXPECT_EQ(snapshot.cumulative[3], 7u);  // +Inf
  EXPECT_EQ(snapshot.count, 7u);
  EXPECT_DOUBLE_EQ(snapshot.sum_seconds, 7.122);
}

TEST(DaemonMetrics, ConcurrentUpdatesAreAllCountedAndTheTextSaysSo) {
  qo::daemon::DaemonMetrics metrics;
  constexpr int THREADS = 4;
  constexpr int EACH = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < EACH; ++i) {
        metrics.run_started(20ms);
        // Threads 0 to 3 report statuses 1, 2, 3 and 1, hence 5000 successes and 2500 each of
        // failed and timed out. Only thread 1 reports an out-of-memory kill, which makes 2500 of
        // those.
        metrics.run_answered(t % 3 + 1, t == 1, 2s);
        metrics.call_refused("not_a_member");
      }
    });
  for (auto& thread : threads) thread.join();
  metrics.kill_sent();
  metrics.call_refused("no such reason");  // not a label: not counted, never shown
  qo::dns::ForwarderCounters dns;
  dns.answered = 3;
  // The number of live runs and the DNS counters are not kept by the metrics object; the caller
  // hands them in for each rendering.
  const std::string text = metrics.text({.runs_live = 2, .dns = &dns});
  // Expected sums: 10000 starts of 0.02 s are 200 s, and 10000 runs of 2 s are 20000 s, falling
  // between the bounds 1 and 2.5. Results that never occurred still appear with 0. The line feed
  // closes each expected line, so 5000 cannot match the start of a longer number.
  for (std::string_view line : {
           "qo_sandboxd_runs_total{status=\"success\"} 5000\n",
           "qo_sandboxd_runs_total{status=\"failed\"} 2500\n",
           "qo_sandboxd_runs_total{status=\"timed_out\"} 2500\n",
           "# TYPE qo_sandboxd_runs_live gauge\nqo_sandboxd_runs_live 2\n",
           "qo_sandboxd_oom_kills_total 2500\n",
           "qo_sandboxd_kills_total 1\n",
           "qo_sandboxd_calls_refused_total{reason=\"not_a_member\"} 10000\n",
           "qo_sandboxd_calls_refused_total{reason=\"id_in_use\"} 0\n",
           "qo_sandboxd_dns_queries_total{result=\"answered\"} 3\n",
           "qo_sandboxd_dns_queries_total{result=\"servfail\"} 0\n",
           "# TYPE qo_sandboxd_run_start_seconds histogram\n",
           "qo_sandboxd_run_start_seconds_bucket{le=\"0.01\"} 0\n",
           "qo_sandboxd_run_start_seconds_bucket{le=\"0.02\"} 10000\n",
           "qo_sandboxd_run_start_seconds_bucket{le=\"+Inf\"} 10000\n",
           "qo_sandboxd_run_start_seconds_count 10000\n",
           "qo_sandboxd_run_start_seconds_sum 200\n",
           "qo_sandboxd_run_duration_seconds_bucket{le=\"1\"} 0\n",
           "qo_sandboxd_run_duration_seconds_bucket{le=\"2.5\"} 10000\n",
           "qo_sandboxd_run_duration_seconds_sum 20000\n",
           "# TYPE process_open_fds gauge\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in:\n" << text;
  EXPECT_EQ(text.find("no such reason"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(ProcessMetrics, ReadFromTheProcessOwnFiles) {
  ScratchDirectory scratch;
  const fs::path self = scratch.path() / "self";
  // utime 150 and stime 50 ticks, start 1000 ticks after boot, 4096000 bytes virtual, 25 pages.
  put(self / "stat",
      "42 (qo-sandboxd (x)) S 1 42 42 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 12 0 1000 4096000 25 "
      "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n");
  put(self / "limits",
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max open files            1048576              1048576              files     \n");
  // The open descriptors are counted by the entries of this directory, so three empty files stand
  // for three descriptors.
  for (auto name : {"0", "1", "2"}) put(self / "fd" / name, "");
  put(scratch.path() / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  // Ticks and page size differ between systems, so the expected figures are computed from the
  // running one. With 100 ticks a second, 150 + 50 ticks are 2 seconds of CPU time, and the start
  // is 10 seconds after the btime of 1700000000.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string text = qo::daemon::process_metrics_text(self, scratch.path() / "stat");
  for (const std::string& line : {
           fmt::format("process_cpu_seconds_total {}\n", 200.0 / static_cast<double>(ticks)),
           fmt::format("process_start_time_seconds {}\n",
                       1700000000 + 1000.0 / static_cast<double>(ticks)),
           std::string("process_virtual_memory_bytes 4096000\n"),
           fmt::format("process_resident_memory_bytes {}\n", 25 * page),
           std::string("process_open_fds 3\n"),
           std::string("process_max_fds 1048576\n"),
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in:\n" << text;
  // Unreadable files leave their figures out rather than show a wrong one.
  EXPECT_EQ(qo::daemon::process_metrics_text(scratch.path() / "gone", scratch.path() / "gone"), "");
}

TEST(MetricsFile, ReplacedWholeWithItsOwnModeAndNoLinkFollowed) {
  ScratchDirectory scratch;
  const fs::path file = scratch.path() / "qo_sandboxd.prom";
  const fs::path victim = scratch.path() / "victim";
  put(victim, "keep me\n");
  // The collector's user could leave a link where the daemon writes first.
  fs::create_symlink(victim, scratch.path() / "qo_sandboxd.prom.tmp");
  // Under this umask a file created with mode 0644 would end up as 0600, so the expected mode
  // shows that it is set explicitly. The umask belongs to the whole process and is restored right
  // after the writes.
  const mode_t umask_before = ::umask(077);
  ASSERT_TRUE(qo::daemon::write_metrics_file(scratch.path(), "a 1\n"));
  // The second write has to replace the file the first one left, and starts without the planted
  // link.
  ASSERT_TRUE(qo::daemon::write_metrics_file(scratch.path(), "a 2\n"));
  ::umask(umask_before);
  EXPECT_EQ(slurp(file), "a 2\n");
  EXPECT_EQ(slurp(victim), "keep me\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  // symlink_status looks at the link itself; a plain exists() would follow it and report on its
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / "qo_sandboxd.prom.tmp")));
  // A missing directory is an error; it is not created.
  EXPECT_FALSE(qo::daemon::write_metrics_file(scratch.path() / "missing", "a 3\n"));
}

TEST(MetricsFile, TheWriterWritesAtOnceAndAgainEachPeriod) {
  ScratchDirectory scratch;
  // Atomic because the writer counts on its own thread while this one polls. It is declared before
  // the writer, so it outlives the callback that refers to it.
  std::atomic<int> rendered{0};
  {
    qo::daemon::MetricsFileWriter writer(
        [&rendered] { return fmt::format("renders {}\n", ++rendered); }, scratch.path(), 10ms);
    while (rendered.load() < 3) std::this_thread::sleep_for(1ms);
  }
  // Leaving the block destroys the writer, after which nothing renders any more. Only then is the
  // number final, and the file must hold that very rendering: one that was made but not written
  // would show here.
  const int last = rendered.load();
  EXPECT_EQ(slurp(scratch.path() / "qo_sandboxd.prom"), fmt::format("renders {}\n", last));
}

TEST(Registry, ListsLiveRunsWithTheirInfoAndNothingOfEndedOnes) {
  auto runs = std::make_shared<qo::daemon::SandboxRegistry>(1h);
  auto ended = runs->claim(1, {.caller_uid = 0, .uid = 5, .executable = "/bin/true"});
  // The claim stands for the run: letting go of it ends the run and takes it out of the registry.
  ended.reset();
  auto live = runs->claim(2, {.caller_uid = 1000,
                              .uid = 65534,
                              .executable = "/bin/sleep",
                              .started_unix_ms = 1234,
                              .network_mode = qo::api::NetworkMode::Outbound});
  ASSERT_TRUE(live);
  EXPECT_EQ(runs->live_count(), 1u);
  const auto listed = runs->live_runs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, 2);
  EXPECT_EQ(listed[0].info.caller_uid, 1000u);
  EXPECT_EQ(listed[0].info.uid, 65534u);
  EXPECT_EQ(listed[0].info.executable, "/bin/sleep");
  EXPECT_EQ(listed[0].info.started_unix_ms, 1234u);
  EXPECT_EQ(listed[0].handle, nullptr);  // not started yet
  // A run that is claimed but has no handle yet already accepts a kill request, while the ended
  // run 1 is reported as not live.
  EXPECT_TRUE(runs->request_kill(2).live);
  EXPECT_FALSE(runs->request_kill(1).live);
  live.reset();
  EXPECT_EQ(runs->live_count(), 0u);
  EXPECT_TRUE(runs->live_runs().empty());
}

TEST(Listing, SplitIntoMessagesWithinTheLimitAndInOrder) {
  std::vector<qo::api::SandboxInfo> runs;
  // The names grow from 0 to 3960 bytes, 198000 in all, so many messages are needed, although each
  // entry fits into one. The first entry has id 0 and an empty name, and must still come back as
  // an entry.
  for (int i = 0; i < 100; ++i)
    runs.push_back({.id = i, .executable = std::string(static_cast<std::size_t>(i) * 40, 'x')});
  const auto messages = qo::daemon::listing_messages(runs, 16 * 1024);
  EXPECT_GT(messages.size(), 5u);
  std::vector<qo::api::SandboxInfo> listed;
  for (const std::string& message : messages) {
    EXPECT_LE(message.size(), 16u * 1024);
    auto decoded = qo::api::decode_list_sandboxes_response(message);
    ASSERT_TRUE(decoded);
    // An empty message is only right when there are no runs at all.
    EXPECT_FALSE(decoded->sandboxes.empty());
    listed.insert(listed.end(), decoded->sandboxes.begin(), decoded->sandboxes.end());
  }
  EXPECT_EQ(listed, runs);
  // Nothing live: one empty message. One entry beyond the limit still goes, alone.
  EXPECT_EQ(qo::daemon::listing_messages({}), std::vector<std::string>{""});
  EXPECT_EQ(qo::daemon::listing_messages({{.executable = std::string(100, 'y')}}, 10).size(), 1u);
}

TEST(ProcessUsage, StatLinesAndARealTree) {
  // The name may hold ") "; the children's times count, negative ones as nothing.
  auto fields = qo::sandbox::parse_proc_stat(
      "7 (a) b) R 1 7 7 0 -1 0 0 0 0 0 10 20 30 -5 20 0 1 0 100 2000 33 0\n");
  ASSERT_TRUE(fields);
  // User and system time are 10 + 20, the children's 30 and -5. The negative figure counts as 0,
  // so the total is 60 and not 55.
  EXPECT_EQ(fields->cpu_ticks, 60u);
  EXPECT_EQ(fields->resident_pages, 33u);
  // The line ends before the fields for time and memory, so parsing must fail instead of returning
  // zeros.
  EXPECT_FALSE(qo::sandbox::parse_proc_stat("7 (short) R 1 2 3"));

  // A shell with two sleeping children, in a process group of their own: three processes.
  pid_t shell = 0;
  // The final wait keeps the shell alive as the parent of both sleeps. With the shell leading its
  // own group, the kill of the negative pid below reaches all three without touching the test.
  const char* argv[] = {"/bin/sh", "-c", "sleep 30 & sleep 30 & wait", nullptr};
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ASSERT_EQ(
      ::posix_spawn(&shell, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ), 0);
  ::posix_spawnattr_destroy(&attributes);
  std::size_t seen = 0;
  // The shell starts its children only after posix_spawn has returned, so the count rises over
  // time; the loop gives it up to 2000 * 5 ms = 10 seconds.
  for (int i = 0; i < 2000 && seen < 3; ++i) {
    auto usage = qo::sandbox::process_tree_usage(shell);
    ASSERT_TRUE(usage) << usage.error().text();
    seen = usage->processes;
    if (seen < 3) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen, 3u);
  EXPECT_GT(qo::sandbox::process_tree_usage(shell)->resident_bytes, 0u);
  ::kill(-shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  // A killed process stays in /proc as a zombie until its parent waits for it, so this holds only
  // after the waitpid above.
  EXPECT_FALSE(qo::sandbox::process_tree_usage(shell));  // reaped: gone
}

}  // namespace
