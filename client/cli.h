// Command line of the qo-sandbox client: parsing, validation and the words and exit codes it
// prints. Pure functions, no daemon contact, so that every rule here is testable on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qo::cli {

inline constexpr int EXIT_SUCCESS_RUN = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_TIMED_OUT = 124;        // the time limit ended the run, as timeout(1)
inline constexpr int EXIT_RUN_NOT_STARTED = 125;  // the daemon failed the run before it started
inline constexpr int EXIT_UNAVAILABLE = 69;       // the daemon cannot be reached
inline constexpr int EXIT_PROTOCOL = 70;          // the daemon answered outside its protocol

// `qo-sandbox run`: one field per request field; absent flags stay absent on the wire.
struct RunArgs {
  std::optional<std::int64_t> id;
  std::optional<std::string> rootfs;
  std::optional<std::string> workdir;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> memory_limit;
  std::optional<float> cpu_quota;
  std::optional<std::string> rw_mount;
  std::optional<std::string> downloads_mount;
  std::optional<std::string> outside_ip;
  std::optional<std::string> inside_ip;
  std::map<std::string, std::string> env;  // a later --env of the same name wins
  // --network none|outbound|allow: the wire value of NetworkMode (0 outbound, 1 none, 2 allow).
  std::optional<std::int32_t> network_mode;
  std::vector<std::string> allow;  // --allow ENTRY, repeatable, in order; checked by the daemon
  std::string program;
  std::vector<std::string> args;
  bool stats = false;  // --stats: the outcome and statistics on stderr
  // -i/--interactive: standard input goes to the program as it comes; without it, it is not read.
  bool interactive = false;
  // -t/--tty: the program runs on a terminal of its own, sized as the client's.
  bool tty = false;

  bool operator==(const RunArgs&) const = default;
};

// `qo-sandbox kill ID`.
struct KillArgs {
  std::int64_t id = 0;
  bool operator==(const KillArgs&) const = default;
};

// `qo-sandbox health`: asks the daemon's health service about the server as a whole.
struct HealthArgs {
  bool operator==(const HealthArgs&) const = default;
};

// `qo-sandbox ps [--json]`: the live runs.
struct PsArgs {
  bool json = false;
  bool operator==(const PsArgs&) const = default;
};

// `qo-sandbox metrics`: the daemon's metrics in Prometheus's text format.
struct MetricsArgs {
  bool operator==(const MetricsArgs&) const = default;
};

// `--help` anywhere before the program.
struct HelpArgs {
  bool operator==(const HelpArgs&) const = default;
};

struct Invocation {
  std::optional<std::string> addr;  // --addr HOST:PORT; absent: the daemon's address file
  std::variant<HelpArgs, RunArgs, KillArgs, HealthArgs, PsArgs, MetricsArgs> command;
  // --insecure-peer (only with --addr): talk to a listener that is not root's, such as a test
  // server.
  bool insecure_peer = false;
};

// Parses the arguments after argv[0]. Flags take their value as the next argument or after "=".
// The error is one line without the program name, e.g. "unknown flag '--foo'".
std::expected<Invocation, std::string> parse_command_line(std::span<const std::string_view> args);

// Decimal numbers, the whole text, no sign for unsigned ones.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);
std::expected<std::int64_t, std::string> parse_signed(std::string_view text);
// Plain bytes or a number with K, M, G or T (powers of 1024, either case, an optional "B" or
// "iB" after it): 512K, 256M, 1G, 1GiB.
std::expected<std::uint64_t, std::string> parse_memory_size(std::string_view text);
// A finite number of CPUs above 0, such as 0.5 or 2.
std::expected<float, std::string> parse_cpu_quota(std::string_view text);
// HOST:PORT with a port from 1 to 65535; surrounding white space (a newline in the address file)
// is dropped.
std::expected<std::string, std::string> parse_address(std::string_view text);

std::string usage();

// A random id from 1 to the largest int64.
std::int64_t random_id();

// What the client does with a signal it was sent while a run goes on: the program gets it, except
// a SIGINT that comes within INTERRUPT_WINDOW of the one before, which kills the run (a second
// Ctrl-C for a program that does not end on the first). After a kill, a further SIGINT gives up
// the run (the client ends; the daemon ends the run with the call).
enum class SignalAction { Forward, KillRun, GiveUp };
class InterruptRule {
 public:
  static constexpr std::chrono::milliseconds INTERRUPT_WINDOW{1000};
  using Clock = std::chrono::steady_clock;
  SignalAction on_signal(int signal_number, Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_interrupt_;
  bool killed_ = false;
};

// What a RunSandbox answer says, in the client's words and exit code.
struct RunResult {
  std::optional<std::int32_t> status;
  std::optional<std::uint64_t> max_memory_usage_bytes;
  std::optional<std::uint64_t> total_cpu_time_sec;
  std::optional<std::uint64_t> total_cpu_throttled_time_nano;
  bool oom_killed = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  // Why the daemon ended the run, when it did (one line).
  std::optional<std::string> error;
};
// "success", "failed", "timed out"; anything else is "unknown status N".
std::string run_status_word(std::optional<std::int32_t> status);
// The exit code of `qo-sandbox run`, as the program's own would be: its exit code, 128 + n after
// signal n, EXIT_TIMED_OUT when the time limit ended it, EXIT_RUN_NOT_STARTED when the daemon
// failed the run before the program ran; EXIT_PROTOCOL for a status the daemon never sends.
int run_exit_code(const RunResult& result);
// The status word, then one "name: value" line per statistic present.
std::string format_run_result(const RunResult& result);

// One live run as `ps` shows it (the fields of the schema's SandboxInfo).
struct SandboxRow {
  std::optional<std::int64_t> id;
  std::optional<std::uint32_t> caller_uid;
  std::optional<std::uint32_t> uid;
  std::optional<std::string> executable;
  std::optional<std::uint64_t> started_unix_ms;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> cpu_time_ns;
  // "outbound", "none", "allow-list"; absent when not given.
  std::optional<std::string> network;
};
// A table with a header line and one line per run, columns padded to their widest cell:
// ID, CALLER, UID, NETWORK, RUNNING (since the start, as of `now_unix_ms`), MEMORY, CPU and
// EXECUTABLE. A missing value is "-"; a name is shown with its control characters escaped.
std::string format_sandbox_table(const std::vector<SandboxRow>& rows, std::uint64_t now_unix_ms);
// A JSON array with one object per run: the fields that are present, named as in the schema, as
// protobuf's JSON mapping writes them (64-bit numbers as strings, so that no reader rounds them),
// network_mode as the enum's name. One line, then a newline.
std::string format_sandbox_json(const std::vector<SandboxRow>& rows);
// 1536 -> "1.5KiB"; 0.25 s -> "0.25s", 90 s -> "1m30s", 2 days -> "2d0h".
std::string human_bytes(std::uint64_t bytes);
std::string human_duration(std::uint64_t milliseconds);

}  // namespace qo::cli
