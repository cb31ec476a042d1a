// Command line of the qo-sandbox client: parsing, validation and the words and exit codes it
// prints. Pure functions, no daemon contact, so that every rule here is testable on its own.
#pragma once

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
  std::string program;
  std::vector<std::string> args;
  bool stats = false;  // --stats: the outcome and statistics on stderr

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

// `--help` anywhere before the program.
struct HelpArgs {
  bool operator==(const HelpArgs&) const = default;
};

struct Invocation {
  std::optional<std::string> addr;  // --addr HOST:PORT; absent: the daemon's address file
  std::variant<HelpArgs, RunArgs, KillArgs, HealthArgs> command;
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

}  // namespace qo::cli
