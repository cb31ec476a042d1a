// Benchmarks of the RPC path of qo-sandboxd, run against a daemon in a test host (see run.sh):
//   rpc_bench roundtrip --addr A --rootfs DIR [--calls N] [--warmup N] [--pause-ms N]
//                       [--program "PATH ARG..."] [--bwrap-mounts full]
//     RunSandbox of /bin/true (or the program) against bwrap --unshare-all on the same root,
//     interleaved call by call, with the median, p99 and their ratio; with a pause, each pair
//     starts after an idle spell. bwrap binds the root and gets /dev and /proc; with
//     `--bwrap-mounts full` it gets what a sandbox gets: the root read-only, /proc, /dev and a
//     tmpfs /tmp.
//   rpc_bench cheap --addr A [--clients 1,8,64] [--seconds S] [--max-calls N]
//     calls per second of RunSandbox without executable and KillSandbox of an unknown id, with
//     that many concurrent clients, each on a connection of its own.
// Every loop is bounded by a count and, for the cheap calls, by time as well.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"

// Measures sandbox launches and cheap calls through a daemon's RPC interface, with bwrap child
// processes as the yardstick for the launches. main parses the flags into one Options value and
// hands it to one of four measures, picked by the mode word. The sequential measures alternate
// daemon and bwrap within one loop, so both see the same machine load; the concurrent ones hold
// client threads at a latch, set the start time and then release them. Latencies are gathered in
// milliseconds, and summarize reduces them to median, p99 and mean. Counted daemon calls that fail
// make the measure return 1, which becomes the exit status.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Stays at zero when there were no samples, so code that divides by a figure has to test it first.
struct Summary {
  double median = 0;
  double p99 = 0;
  double mean = 0;
};

// Takes the samples by value because it sorts them; the caller's vector keeps its order.
Summary summarize(std::vector<double> samples) {
  Summary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  // For an even count this is the upper of the two middle samples: with 300 samples it is index
  // 150, the 151st.
  summary.median = samples[samples.size() / 2];
  // Nearest rank, rounded up in integers: 300 samples give (29700 + 99) / 100 = 297, so index 296
  // is read; 10 samples give rank 10, the largest. The clamp on the next line keeps the rank
  // between 1 and the sample count before 1 is taken off for the index.
  std::size_t p99 = (samples.size() * 99 + 99) / 100;
  summary.p99 = samples[std::min(samples.size(), std::max<std::size_t>(p99, 1)) - 1];
  double total = 0;
  for (double sample : samples) total += sample;
  summary.mean = total / static_cast<double>(samples.size());
  return summary;
}

// Runs argv to its end with standard output and error on /dev/null; its exit status or -1.
int run_program(const std::vector<std::string>& argv) {
  // The pointers borrow the strings in argv, which outlive the spawn. posix_spawnp wants non-const
  // pointers but does not write through them, and it needs the null pointer at the end of the
  // list.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child, so the output of the measured program neither mixes with the printed
  // tables nor costs terminal time.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Looks the program up in PATH, which lets the bwrap command lines name it without a directory.
  // The error number is the return value; errno is not the place to look.
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  // A wait interrupted by a signal returns -1 and is tried again. Waiting for this one pid, not
  // for any child, keeps parallel client threads from reaping each other's processes.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal has no exit status and gives -1, which callers count as a failure
  // like any other nonzero result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a sandbox of the daemon gets: a read-only root, /proc, /dev and a tmpfs /tmp.
std::vector<std::string> bwrap_true(const std::string& root) {
  // bwrap carries out its mount options in the order given, so the root bind has to come before
  // /dev, /proc and /tmp, or it would cover them.
  return {"bwrap", "--unshare-all", "--ro-bind", root,      "/",    "--dev",
          "/dev",  "--proc",        "/proc",     "--tmpfs", "/tmp", "/bin/true"};
}

// The program goes after the last option: bwrap takes the first word that is not an option as the
// command and passes the rest to it.
std::vector<std::string> bwrap_full(const std::string& root,
                                    const std::vector<std::string>& program) {
  std::vector<std::string> argv = {"bwrap", "--unshare-all", "--ro-bind", root,
                                   "/",     "--proc",        "/proc",     "--dev",
                                   "/dev",  "--tmpfs",       "/tmp"};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// Splits at spaces, with no quoting or escapes, so an argument cannot contain a space. Repeated
// spaces give no empty words: in "/bin/echo  a" the second space is found at position 10, where
// the search began, and is skipped, leaving "/bin/echo" and "a".
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t space = text.find(' ', at);
    if (space == std::string::npos) space = text.size();
    if (space > at) found.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  return found;
}

// Filled by parse_options and read-only afterwards, which lets client threads share it without a
// lock.
struct Options {
  std::string addr;
  std::string rootfs;
  // One root per client of the parallel measure.
  std::vector<std::string> roots;
  // Never empty: parse_options refuses a value without words, and the measures rely on that when
  // they take the front and the rest.
  std::vector<std::string> program = {"/bin/true"};
  bool bwrap_full_mounts = false;
  int calls = 300;
  int warmup = 10;
  int pause_ms = 0;
  std::vector<int> clients = {1, 8, 64};
  // Length of one timed measure, not of the whole command, which runs several of them.
  double seconds = 2;
  // Shared out among the clients of one cheap measure; whichever of this and the time limit is
  // reached first ends a client's loop.
  long max_calls = 200000;
};

// Sends the daemon call and the bwrap run back to back on one thread and one connection, so the
// figures are latencies without competing clients.
int roundtrip(const Options& options) {
  qo::client::Connection connection(options.addr);
  qo::api::RunSandboxRequest request;
  request.executable = options.program.front();
  request.args.assign(options.program.begin() + 1, options.program.end());
  request.rootfs = options.rootfs;
  const std::vector<std::string> bwrap = options.bwrap_full_mounts
                                             ? bwrap_full(options.rootfs, options.program)
                                             : bwrap_true(options.rootfs);
  std::string program_text;
  for (const auto& word : options.program) program_text += (program_text.empty() ? "" : " ") + word;

  std::vector<double> daemon_ms, bwrap_ms;
  std::map<std::string, int> daemon_failures;
  int bwrap_failures = 0;
  for (int i = 0; i < options.warmup + options.calls; ++i) {
    // Comes before the pair, not between its halves: the daemon call is the one that meets the
    // idle machine, and bwrap follows directly after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
    // Warm-up rounds use up ids as well, so no id repeats within the command.
    request.id = 1'000'000 + i;
    auto start = Clock::now();
    auto answer = qo::client::run_sandbox(connection, request, std::chrono::seconds(60));
    double daemon_time = Millis(Clock::now() - start).count();
    start = Clock::now();
    int bwrap_status = run_program(bwrap);
    double bwrap_time = Millis(Clock::now() - start).count();
    // Checked after both halves have run, so a warm-up round does the full work but leaves neither
    // a time nor a failure behind.
    if (i < options.warmup) continue;
    if (!answer) {
      // Failures are counted by their text, so the report shows one line per distinct cause
      // however many calls hit it. An error of the call itself and an answer with a status other
      // than 1 get different prefixes.
      ++daemon_failures["gRPC " + std::to_string(answer.error().code) + " " +
                        answer.error().message];
    } else if (answer->status != 1) {
      // An answer that carries no status also lands here, because an empty optional differs from
      // 1; it is listed as status 0.
      ++daemon_failures["status " + std::to_string(answer->status.value_or(0))];
    } else {
      daemon_ms.push_back(daemon_time);
    }
    if (bwrap_status != 0) {
      ++bwrap_failures;
    } else {
      bwrap_ms.push_back(bwrap_time);
    }
  }
  // Failed runs are left out of the times, so the two sides can rest on different sample counts;
  // the "ok" column shows them.
  Summary daemon = summarize(daemon_ms), sandbox = summarize(bwrap_ms);
  std::printf(
      "RunSandbox %s vs bwrap --unshare-all%s %s, root %s, %d calls each interleaved (after %d "
      "warm-up)",
      program_text.c_str(),
      options.bwrap_full_mounts ? " --ro-bind ROOT / --proc /proc --dev /dev --tmpfs /tmp" : "",
      program_text.c_str(), options.rootfs.c_str(), options.calls, options.warmup);
  if (options.pause_ms > 0) std::printf(", %d ms pause before each pair", options.pause_ms);
  std::printf("\n");
  std::printf("  %-28s %10s %10s %10s %6s\n", "", "median ms", "p99 ms", "mean ms", "ok");
  std::printf("  %-28s %10.2f %10.2f %10.2f %6zu\n", "qo-sandboxd RunSandbox", daemon.median,
              daemon.p99, daemon.mean, daemon_ms.size());
  std::printf("  %-28s %10.2f %10.2f %10.2f %6zu\n", "bwrap --unshare-all", sandbox.median,
              sandbox.p99, sandbox.mean, bwrap_ms.size());
  // Without a successful bwrap run the summary is zero and the ratios could not be divided. The
  // mean needs no test of its own, since a positive median makes it positive too.
  if (sandbox.median > 0 && sandbox.p99 > 0) {
    std::printf("  %-28s %10.2f %10.2f %10.2f\n", "ratio qo-sandboxd / bwrap",
                daemon.median / sandbox.median, daemon.p99 / sandbox.p99,
                daemon.mean / sandbox.mean);
  }
  for (const auto& [what, count] : daemon_failures) {
    std::printf("  daemon calls not answered with success: %d x %s\n", count, what.c_str());
  }
  if (bwrap_failures > 0) std::printf("  bwrap runs that failed: %d\n", bwrap_failures);
  return daemon_failures.empty() && bwrap_failures == 0 ? 0 : 1;
}

// Both per_second and latency cover successful runs; failures appear only in their own count.
struct LoopFigures {
  double per_second = 0;
  long failed = 0;
  Summary latency;  // of the runs that succeeded, ms
};

// Runs `one(client)` in a loop on each client's thread for the measure's time; the runs that
// succeeded per second, their latency and the failures.
template <class Run>
LoopFigures loops_per_second(const Options& options, Run one) {
  // The number of threads follows from the number of roots; the --clients list plays no part here.
  const int clients = static_cast<int>(options.roots.size());
  std::atomic<long> done = 0, failed = 0;
  // Sized before the threads start, one vector per client, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<double>> latencies(clients);
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  // Holds the threads until start is written. The latch also orders that write before their reads,
  // so start need not be atomic.
  std::latch go(1);
  Clock::time_point start;
  {
    // Joined at the end of this block. The elapsed time and the latencies are read after it, when
    // no thread can still be writing.
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      // The client number is copied, because the loop goes on changing c while the thread runs;
      // the rest is shared by reference.
      threads.emplace_back([&, c] {
        go.wait();
        // The limit is tested between runs, not during one: a run begun just before it still
        // finishes and counts.
        for (long i = 0; Clock::now() - start < limit; ++i) {
          const auto began = Clock::now();
          if (one(c, i)) {
            latencies[c].push_back(Millis(Clock::now() - began).count());
            ++done;
          } else {
            ++failed;
          }
        }
      });
    }
    start = Clock::now();
    go.count_down();
  }
  // Measured rather than taken from the limit, since the last runs overshoot it. If 100 runs are
  // done after 2.5 s of a 2 s measure, the rate is 40 per second, not 50.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
  return {static_cast<double>(done) / elapsed, failed.load(), summarize(std::move(all))};
}

// Runs of /bin/true per second with one client per root, each on a connection of its own, against
// as many parallel bwrap loops on the same roots (bwrap given what a sandbox gets); the two
// measures alternate, twice each. Every call must be answered with success.
int parallel(const Options& options) {
  const int clients = static_cast<int>(options.roots.size());
  std::vector<qo::client::Connection> connections;
  // Client c uses connections[c] alone, and the same connections serve both rounds.
  for (int c = 0; c < clients; ++c) connections.emplace_back(options.addr);
  // Atomic because all client threads draw from it through the shared lambda. It is not reset
  // between rounds, so the second round gets fresh ids.
  std::atomic<std::int64_t> next_id = 2'000'000;
  const auto daemon_run = [&](int c, long) {
    qo::api::RunSandboxRequest request;
    request.id = next_id++;
    request.executable = "/bin/true";
    request.rootfs = options.roots[c];
    auto answer = qo::client::run_sandbox(connections[c], request, std::chrono::seconds(60));
    return answer && answer->status == 1;
  };
  const auto bwrap_run = [&](int c, long) {
    return run_program(bwrap_true(options.roots[c])) == 0;
  };
  std::printf(
      "Runs of /bin/true per second, %d clients at once against %d parallel bwrap loops, "
      "%.1f s per measure, root %s\n",
      clients, clients, options.seconds, options.roots.front().c_str());
  std::printf("  %-12s %12s %12s %8s %18s %18s\n", "", "qo-sandboxd", "bwrap", "ratio",
              "daemon med/p99 ms", "bwrap med/p99 ms");
  long failures = 0;
  // The second round repeats the first; rows that differ much point to noise or drift on the
  // machine.
  for (int round = 0; round < 2; ++round) {
    const LoopFigures daemon = loops_per_second(options, daemon_run);
    const LoopFigures bwrap = loops_per_second(options, bwrap_run);
    // This ratio is runs per second, so above 1 the daemon is ahead. In the round-trip measure it
    // is a ratio of times, where below 1 is better. Without bwrap runs it is printed as 0.
    std::printf("  %-12s %10.0f/s %10.0f/s %8.2f %8.1f /%8.1f %8.1f /%8.1f\n",
                round == 0 ? "first" : "second", daemon.per_second, bwrap.per_second,
                bwrap.per_second > 0 ? daemon.per_second / bwrap.per_second : 0.0,
                daemon.latency.median, daemon.latency.p99, bwrap.latency.median, bwrap.latency.p99);
    if (daemon.failed + bwrap.failed > 0) {
      std::printf("  failed: daemon %ld, bwrap %ld\n", daemon.failed, bwrap.failed);
    }
    failures += daemon.failed + bwrap.failed;
  }
  return failures == 0 ? 0 : 1;
}

enum class Cheap { RunWithoutExecutable, KillUnknown };

// Unlike LoopFigures, the rate and the p99 here include calls that failed, so they need to be read
// together with failures.
struct Rate {
  double per_second = 0;
  long calls = 0;
  long failures = 0;
  double p99_ms = 0;
};

Rate cheap_rate(const Options& options, Cheap kind, int clients) {
  std::atomic<long> calls = 0, failures = 0;
  std::vector<std::vector<double>> latencies(clients);
  // Integer division, with at least one call each: 200000 calls for 64 clients make 3125 apiece,
  // and a limit below the client count still lets each client make one.
  const long per_client = std::max<long>(1, options.max_calls / clients);
  const auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  // The extra count is for the main thread, which arrives itself and then waits until the clients
  // have connected.
  std::latch ready(clients + 1);
  std::latch go(1);
  Clock::time_point start;
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        qo::client::Connection connection(options.addr);
        // Connected before the clock starts.
        (void)qo::client::kill_sandbox(connection, -1, std::chrono::seconds(10));
        ready.count_down();
        go.wait();
        qo::api::RunSandboxRequest run;
        for (long i = 0; i < per_client && Clock::now() - start < limit; ++i) {
          // Kills take ids no run of the measure before took: the daemon remembers ended runs for
          // a minute, and a kill of one answers 1, not 3.
          std::int64_t id = -(static_cast<std::int64_t>(c) << 32) - i - 2 -
                            (kind == Cheap::KillUnknown ? std::int64_t{1} << 40 : 0);
          auto begin = Clock::now();
          bool ok = false;
          // The expected status depends on the call: 1 for a run without executable, 3 for a kill
          // of an unknown id. Any other answer, or none, is a failure.
          if (kind == Cheap::RunWithoutExecutable) {
            run.id = id;
            auto answer = qo::client::run_sandbox(connection, run, std::chrono::seconds(10));
            ok = answer && answer->status == 1;
          } else {
            auto answer = qo::client::kill_sandbox(connection, id, std::chrono::seconds(10));
            ok = answer && answer->status == 3;
          }
          latencies[c].push_back(Millis(Clock::now() - begin).count());
          ++calls;
          if (!ok) ++failures;
        }
      });
    }
    ready.arrive_and_wait();
    // Set once all clients are ready, so connection setup stays out of the rate, and before the
    // release, because the threads compare against it.
    start = Clock::now();
    go.count_down();
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& samples : latencies) all.insert(all.end(), samples.begin(), samples.end());
  return Rate{static_cast<double>(calls) / elapsed, calls, failures, summarize(all).p99};
}

int cheap(const Options& options) {
  std::printf(
      "Cheap calls per second, each client on a connection of its own (%.1f s or %ld "
      "calls per measure)\n",
      options.seconds, options.max_calls);
  std::printf("  %8s %28s %28s\n", "clients", "RunSandbox, no executable",
              "KillSandbox, unknown id");
  long failures = 0;
  // Each client count is measured separately with new threads and connections, runs first and then
  // kills.
  for (int clients : options.clients) {
    Rate run = cheap_rate(options, Cheap::RunWithoutExecutable, clients);
    Rate kill = cheap_rate(options, Cheap::KillUnknown, clients);
    std::printf("  %8d %14.0f/s p99 %5.2f ms %14.0f/s p99 %5.2f ms\n", clients, run.per_second,
                run.p99_ms, kill.per_second, kill.p99_ms);
    if (run.failures + kill.failures > 0) {
      std::printf("  %8s failed calls: RunSandbox %ld of %ld, KillSandbox %ld of %ld\n", "",
                  run.failures, run.calls, kill.failures, kill.calls);
    }
    failures += run.failures + kill.failures;
  }
  return failures == 0 ? 0 : 1;
}

// The round trip of /bin/true in each network mode and of bwrap, interleaved call by call.
int network_modes(const Options& options) {
  qo::client::Connection connection(options.addr);
  // One row of the table: the request fields that differ, then the results gathered for it.
  struct Variant {
    const char* name;
    // Empty means the request is sent without a mode, which measures the daemon's default.
    std::optional<std::int32_t> mode;
    std::vector<std::string> allow;
    std::vector<double> ms;
    int failures = 0;
  };
  std::vector<Variant> variants = {
      {"NETWORK_NONE", 1, {}, {}},
      {"NETWORK_OUTBOUND (default)", std::nullopt, {}, {}},
      {"NETWORK_OUTBOUND + 2 entries", 0, {"10.0.0.0/8", "192.168.1.1:3128"}, {}},
      {"NETWORK_ALLOW_LIST, 4 entries",
       2,
       {"198.51.100.0/24", "10.1.2.3:443", "pypi.org", "*.example.com"},
       {}},
  };
  std::vector<double> bwrap_ms;
  const auto bwrap = options.bwrap_full_mounts ? bwrap_full(options.rootfs, options.program)
                                               : bwrap_true(options.rootfs);
  for (int i = 0; i < options.warmup + options.calls; ++i) {
    for (auto& variant : variants) {
      qo::api::RunSandboxRequest request;
      // Steps of 8 leave room for the index of the variant, found from its address in the vector.
      // Round 3, variant 2 gets 2'000'000 + 24 + 2 = 2'000'026. With more than 8 variants the ids
      // of neighbouring rounds would collide.
      request.id = 2'000'000 + i * 8 + static_cast<int>(&variant - variants.data());
      request.executable = options.program.front();
      request.args.assign(options.program.begin() + 1, options.program.end());
      request.rootfs = options.rootfs;
      request.network_mode = variant.mode;
      request.network_allow = variant.allow;
      // Started after the request is built, so filling in the allow list is not part of the time.
      const auto start = Clock::now();
      auto answer = qo::client::run_sandbox(connection, request, std::chrono::seconds(60));
      const double ms = Millis(Clock::now() - start).count();
      if (i < options.warmup) continue;
      if (!answer || answer->status != 1)
        ++variant.failures;
      else
        variant.ms.push_back(ms);
    }
    // bwrap runs once per round after the variants, so its samples spread over the same stretch of
    // time as theirs.
    const auto start = Clock::now();
    const int status = run_program(bwrap);
    if (i >= options.warmup && status == 0)
      bwrap_ms.push_back(Millis(Clock::now() - start).count());
  }
  const Summary theirs = summarize(bwrap_ms);
  std::printf(
      "RunSandbox of /bin/true per network mode and bwrap --unshare-all%s, root %s, %d "
      "rounds interleaved (after %d warm-up)\n",
      options.bwrap_full_mounts ? " --ro-bind ROOT / --proc /proc --dev /dev --tmpfs /tmp" : "",
      options.rootfs.c_str(), options.calls, options.warmup);
  std::printf("  %-32s %10s %10s %10s %14s %6s\n", "", "median ms", "p99 ms", "mean ms",
              "median / bwrap", "failed");
  int failures = 0;
  for (const auto& variant : variants) {
    const Summary ours = summarize(variant.ms);
    std::printf("  %-32s %10.2f %10.2f %10.2f %14.2f %6d\n", variant.name, ours.median, ours.p99,
                ours.mean, theirs.median > 0 ? ours.median / theirs.median : 0.0, variant.failures);
    failures += variant.failures;
  }
  std::printf("  %-32s %10.2f %10.2f %10.2f\n", "bwrap --unshare-all", theirs.median, theirs.p99,
              theirs.mean);
  return failures == 0 ? 0 : 1;
}

// Starts after the mode word and expects a value after each flag. False means an unknown flag, a
// missing or refused value, or no address; a number that cannot be read leaves as an exception
// from std::stoi and its relatives, which main catches.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (flag == "--addr") {
      options.addr = value;
    } else if (flag == "--rootfs") {
      options.rootfs = value;
    } else if (flag == "--roots") {
      // Appends, so repeating the flag adds more roots. When no comma is left, the end of the text
      // serves as one and ends the loop.
      for (std::size_t at = 0; at < value.size();) {
        std::size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        options.roots.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (flag == "--program") {
      options.program = words(value);
      if (options.program.empty()) return false;
    } else if (flag == "--bwrap-mounts") {
      if (value != "full") return false;
      options.bwrap_full_mounts = true;
    } else if (flag == "--calls") {
      options.calls = std::stoi(value);
    } else if (flag == "--pause-ms") {
      options.pause_ms = std::stoi(value);
    } else if (flag == "--warmup") {
      options.warmup = std::stoi(value);
    } else if (flag == "--seconds") {
      options.seconds = std::stod(value);
    } else if (flag == "--max-calls") {
      options.max_calls = std::stol(value);
    } else if (flag == "--clients") {
      // Drops the default list first, so "1,8" measures exactly these two counts instead of adding
      // to 1, 8 and 64.
      options.clients.clear();
      for (std::size_t at = 0; at < value.size();) {
        std::size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        options.clients.push_back(std::stoi(value.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      return false;
    }
  }
  return !options.addr.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string mode = argc > 1 ? argv[1] : "";
  bool parsed = false;
  // An exception from a malformed number leaves parsed false, so it ends in the usage text like
  // any other bad argument.
  try {
    parsed = parse_options(argc, argv, options);
  } catch (const std::exception&) {
  }
  // The address is already checked by parse_options; this adds what each mode needs beyond it.
  // Usage errors exit with 2, which keeps them apart from the 1 of a measure with failures.
  if (!parsed || (mode == "roundtrip" && options.rootfs.empty()) ||
      (mode == "parallel" && options.roots.empty()) ||
      (mode == "modes" && options.rootfs.empty()) ||
      (mode != "roundtrip" && mode != "cheap" && mode != "parallel" && mode != "modes")) {
    std::fprintf(
        stderr,
        "usage: rpc_bench roundtrip --addr A --rootfs DIR [--calls N] [--warmup N] "
        "[--pause-ms N] [--program \"PATH ARG...\"] [--bwrap-mounts full]\n"
        "       rpc_bench cheap --addr A [--clients 1,8,64] [--seconds S] "
        "[--max-calls N]\n"
        "       rpc_bench parallel --addr A --roots DIR,DIR,... [--seconds S]\n"
        "       rpc_bench modes --addr A --rootfs DIR [--calls N] [--bwrap-mounts full]\n");
    return 2;
  }
  if (mode == "parallel") return parallel(options);
  if (mode == "modes") return network_modes(options);
  return mode == "roundtrip" ? roundtrip(options) : cheap(options);
}
