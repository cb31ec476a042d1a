// The qo-sandbox command line: what each argument list parses to, and the exact one-line errors.
#include "client/cli.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using qo::cli::HealthArgs;
using qo::cli::HelpArgs;
using qo::cli::Invocation;
using qo::cli::KillArgs;
using qo::cli::MetricsArgs;
using qo::cli::PsArgs;
using qo::cli::RunArgs;
using qo::cli::SandboxRow;

// The list holds what follows the program's own name, so its first element is already a command or
// a flag. The elements are views of string literals, which outlive the call. The answer is either
// an Invocation, whose command variant says which command was parsed, or the error text.
std::expected<Invocation, std::string> parse(std::vector<std::string_view> args) {
  return qo::cli::parse_command_line(args);
}

// Unwraps a run command for tests that look only at its fields. It uses EXPECT rather than ASSERT
// because a fatal assertion returns without a value and would not compile in a function that
// returns RunArgs. On failure the caller gets a default RunArgs, so its own comparisons go on
// without touching a missing value.
RunArgs parse_run(std::vector<std::string_view> args) {
  auto invocation = parse(args);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on an
  // invocation that holds a value.
  EXPECT_TRUE(invocation.has_value()) << invocation.error();
  if (!invocation) return {};
  auto* run = std::get_if<RunArgs>(&invocation->command);
  EXPECT_NE(run, nullptr);
  return run ? *run : RunArgs{};
}

TEST(ParseRun, EveryFlagFillsItsField) {
  // Both spellings, "--flag value" and "--flag=value", are mixed on purpose. "-7" starts with a
  // dash but is taken as the value of --id. The first "--" ends the flags, so the later "--uid"
  // and "--" reach the program as plain arguments.
  RunArgs run = parse_run({"run",
                           "--id",
                           "-7",
                           "--rootfs",
                           "/srv/root",
                           "--workdir=/tmp",
                           "--uid",
                           "1000",
                           "--gid",
                           "4294967295",
                           "--timeout",
                           "30",
                           "--memory-limit",
                           "256M",
                           "--cpu-quota",
                           "0.5",
                           "--rw-mount",
                           "/rw",
                           "--downloads-mount",
                           "/dl",
                           "--env",
                           "A=1",
                           "--env",
                           "B=x=y",
                           "--outside-ip",
                           "10.0.0.1",
                           "--inside-ip",
                           "10.0.0.2",
                           "--network",
                           "allow",
                           "--allow",
                           "10.0.0.5:3128",
                           "--allow=*.example.com",
                           "--stats",
                           "--",
                           "/bin/echo",
                           "hello",
                           "--uid",
                           "--"});
  RunArgs expected;
  expected.id = -7;
  expected.rootfs = "/srv/root";
  expected.workdir = "/tmp";
  expected.uid = 1000;
  // The largest value of 32 unsigned bits; one more is refused in the table of errors below.
  expected.gid = 4294967295u;
  expected.timeout = 30;
  expected.memory_limit = 256ull << 20;
  // One half is exact in binary, so comparing floats for equality holds here.
  expected.cpu_quota = 0.5f;
  expected.rw_mount = "/rw";
  expected.stats = true;
  expected.downloads_mount = "/dl";
  // Only the first '=' splits name from value: "B=x=y" gives the name B and the value "x=y".
  expected.env = {{"A", "1"}, {"B", "x=y"}};
  expected.outside_ip = "10.0.0.1";
  expected.inside_ip = "10.0.0.2";
  expected.network_mode = 2;
  expected.allow = {"10.0.0.5:3128", "*.example.com"};
  expected.program = "/bin/echo";
  expected.args = {"hello", "--uid", "--"};
  // Comparing the whole struct also catches a flag that lands in a field where it does not belong.
  EXPECT_EQ(run, expected);
}

TEST(ParseRun, AbsentFlagsStayAbsent) {
  // Only the program is set, so the parser must leave the other fields exactly as a default
  // RunArgs has them.
  RunArgs expected;
  expected.program = "/bin/true";
  EXPECT_EQ(parse_run({"run", "--", "/bin/true"}), expected);
  // Without "--" the first argument that is not a flag is the program.
  EXPECT_EQ(parse_run({"run", "/bin/true"}), expected);
}

TEST(ParseRun, LaterValuesWin) {
  // The two spellings of a flag share one field, so "--uid=2" replaces the 1 given before it.
  // Variables are keyed by name: the second A replaces the first, while "EMPTY=" is a valid pair
  // with an empty value.
  RunArgs run = parse_run({"run", "--uid", "1", "--uid=2", "--env", "A=1", "--env", "A=2", "--env",
                           "EMPTY=", "--", "p"});
  EXPECT_EQ(run.uid, 2u);
  EXPECT_EQ(run.env, (std::map<std::string, std::string>{{"A", "2"}, {"EMPTY", ""}}));
}

TEST(ParseRun, NetworkModes) {
  // The numbers do not follow the order of the words in the error message: none is 1, outbound is
  // 0 and allow, checked above, is 2.
  EXPECT_EQ(parse_run({"run", "--network", "none", "p"}).network_mode, 1);
  EXPECT_EQ(parse_run({"run", "--network=outbound", "p"}).network_mode, 0);
  auto bad = parse({"run", "--network", "off", "p"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "--network: expected none, outbound or allow, got 'off'");
}

TEST(ParseRun, InteractiveAndTerminalSwitches) {
  struct Case {
    std::vector<std::string_view> args;
    bool interactive;
    bool tty;
  };
  // Short switches may be bundled in either order, so "-it" and "-ti" both set the two fields. The
  // row with "--id 3" shows that ordinary flags still parse after a bundle.
  const std::vector<Case> cases = {
      {{"run", "p"}, false, false},
      {{"run", "-i", "p"}, true, false},
      {{"run", "--interactive", "p"}, true, false},
      {{"run", "-t", "p"}, false, true},
      {{"run", "--tty", "--", "p"}, false, true},
      {{"run", "-it", "p"}, true, true},
      {{"run", "-ti", "--id", "3", "p"}, true, true},
      {{"run", "-i", "--tty", "p"}, true, true},
      // After the program they are the program's.
      {{"run", "p", "-it"}, false, false},
  };
  for (const Case& c : cases) {
    RunArgs run = parse_run(c.args);
    EXPECT_EQ(std::pair(run.interactive, run.tty), std::pair(c.interactive, c.tty))
        << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(parse_run({"run", "p", "-it"}).args, std::vector<std::string>{"-it"});
  // One unknown letter spoils the whole bundle, letter case matters, and a switch refuses a value
  // even in the "=" form.
  for (std::string_view bad : {"-itx", "-I", "-i=1", "--interactive=yes"}) {
    auto result = parse({"run", bad, "p"});
    ASSERT_FALSE(result.has_value()) << bad;
    // 13 is the length of "unknown flag " with its trailing space; the rest of the message differs
    // with each argument.
    EXPECT_EQ(result.error().substr(0, 13), "unknown flag ") << result.error();
  }
}

// The rule is handed the time of each signal instead of reading a clock, so the limits can be
// tested to the millisecond without sleeping.
TEST(InterruptRule, ASecondCtrlCWithinASecondKillsTheRun) {
  using qo::cli::InterruptRule;
  using qo::cli::SignalAction;
  using std::chrono::milliseconds;
  struct Step {
    int signal_number;
    int at_ms;
    SignalAction action;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const int INT = 2, TERM = 15, USR1 = 10;
  // The window is strictly shorter than 1000 ms and is measured from the previous Ctrl-C, not the
  // first. In the third case the gaps are 1000, 1000 and 500 ms, so only the last one kills. After
  // a kill the next Ctrl-C gives up however late it comes, here 4001 ms later. Other signals
  // neither open nor reset the window: INT at 2 and 4 ms still kills with USR1 between them.
  const std::vector<Case> cases = {
      {"one Ctrl-C is passed on", {{INT, 0, SignalAction::Forward}}},
      {"a second one within the second kills, a third gives up",
       {{INT, 0, SignalAction::Forward},
        {INT, 999, SignalAction::KillRun},
        {INT, 5000, SignalAction::GiveUp}}},
      {"a second one a second later is passed on, as is the next a second after that",
       {{INT, 0, SignalAction::Forward},
        {INT, 1000, SignalAction::Forward},
        {INT, 2000, SignalAction::Forward},
        {INT, 2500, SignalAction::KillRun}}},
      {"other signals are always passed on and do not count as Ctrl-C",
       {{TERM, 0, SignalAction::Forward},
        {TERM, 1, SignalAction::Forward},
        {INT, 2, SignalAction::Forward},
        {USR1, 3, SignalAction::Forward},
        {INT, 4, SignalAction::KillRun},
        {TERM, 5, SignalAction::Forward}}},
  };
  // An hour past the clock's epoch, so that a default time_point, which is the epoch itself, lies
  // far outside the one-second window of the first step.
  const auto start = InterruptRule::Clock::time_point() + std::chrono::hours(1);
  for (const Case& c : cases) {
    // The rule remembers earlier signals, so each case needs a fresh one and its steps must run in
    // order of time.
    InterruptRule rule;
    for (const Step& step : c.steps) {
      EXPECT_EQ(rule.on_signal(step.signal_number, start + milliseconds(step.at_ms)), step.action)
          << c.name << ", signal " << step.signal_number << " at " << step.at_ms << " ms";
    }
  }
}

TEST(ParseCommandLine, AddressHelpAndKill) {
  // "-42" is read as a negative ID and not as an unknown flag, although "--force" in the same
  // place is refused as one.
  auto kill = parse({"--addr", "127.0.0.1:50001", "kill", "-42"});
  ASSERT_TRUE(kill.has_value()) << kill.error();
  EXPECT_EQ(kill->addr, "127.0.0.1:50001");
  EXPECT_EQ(std::get<KillArgs>(kill->command).id, -42);

  EXPECT_FALSE(kill->insecure_peer);

  // Both connection flags are also accepted after the command, as long as they come before the
  // program.
  auto late_addr = parse({"run", "--addr=localhost:50000", "--insecure-peer", "/bin/true"});
  ASSERT_TRUE(late_addr.has_value()) << late_addr.error();
  EXPECT_EQ(late_addr->addr, "localhost:50000");
  EXPECT_TRUE(late_addr->insecure_peer);

  for (auto args : std::vector<std::vector<std::string_view>>{
           {"health"}, {"health", "--addr", "[::1]:50001"}, {"--addr=[::1]:50001", "health"}}) {
    auto health = parse(args);
    ASSERT_TRUE(health.has_value()) << health.error();
    EXPECT_TRUE(std::holds_alternative<HealthArgs>(health->command));
    // The one-word list is the only one without an address, so its length tells which result to
    // expect. The brackets around the IPv6 host are kept.
    EXPECT_EQ(health->addr,
              args.size() == 1 ? std::nullopt : std::optional<std::string>("[::1]:50001"));
  }

  // Help wins over checks for completeness: the run here has no program and the kill has no ID,
  // yet both yield HelpArgs rather than an error.
  for (auto args : std::vector<std::vector<std::string_view>>{{"--help"},
                                                              {"-h"},
                                                              {"run", "--uid", "1", "--help"},
                                                              {"kill", "--help"},
                                                              {"health", "--help"}}) {
    auto help = parse(args);
    ASSERT_TRUE(help.has_value()) << help.error();
    EXPECT_TRUE(std::holds_alternative<HelpArgs>(help->command));
  }
}

TEST(ParseCommandLine, ErrorsAreClearOneLiners) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // The texts are compared exactly, so rewording a message means changing its row. Text that is no
  // whole number is "bad", while digits that do not fit are "out of range": 4294967296 is one
  // above the 32-bit maximum. "--gid=" counts as a given but empty value, unlike a bare "--uid" at
  // the end. "256X" has digits and so blames the unit, whereas "M" has none and blames the whole
  // size.
  const std::vector<Case> cases = {
      {{}, "no command given (run, kill, health, ps or metrics)"},
      {{"start"}, "unknown command 'start' (run, kill, health, ps or metrics)"},
      {{"--verbose", "run"}, "unknown flag '--verbose'"},
      {{"run", "--frob", "1", "--", "p"}, "unknown flag '--frob'"},
      {{"run", "-x", "p"}, "unknown flag '-x'"},
      {{"run"}, "run needs a program: run [FLAGS] -- PROGRAM [ARGS...]"},
      {{"run", "--uid", "1"}, "run needs a program: run [FLAGS] -- PROGRAM [ARGS...]"},
      {{"run", "--"}, "no program after '--'"},
      {{"run", "--", ""}, "the program name is empty"},
      {{"run", "--uid"}, "--uid needs a value"},
      {{"run", "--uid", "abc", "p"}, "--uid: bad number 'abc'"},
      {{"run", "--uid", "-1", "p"}, "--uid: bad number '-1'"},
      {{"run", "--uid", "4294967296", "p"},
       "--uid: number out of range '4294967296' (at most 4294967295)"},
      {{"run", "--gid=", "p"}, "--gid: bad number ''"},
      {{"run", "--timeout", "1.5", "p"}, "--timeout: bad number '1.5'"},
      {{"run", "--id", "99999999999999999999", "p"},
       "--id: number out of range '99999999999999999999'"},
      {{"run", "--memory-limit", "256X", "p"},
       "--memory-limit: bad unit 'X' in '256X' (use K, M, G, T or plain bytes)"},
      {{"run", "--memory-limit", "M", "p"},
       "--memory-limit: bad size 'M' (bytes, or a number with K, M or G)"},
      {{"run", "--memory-limit", "0", "p"}, "--memory-limit: the memory limit must be above 0"},
      {{"run", "--cpu-quota", "half", "p"}, "--cpu-quota: bad number 'half'"},
      {{"run", "--cpu-quota", "0", "p"},
       "--cpu-quota: the CPU quota must be a number of CPUs above 0, got '0'"},
      {{"run", "--env", "NOVALUE", "p"}, "--env: expected NAME=VALUE, got 'NOVALUE'"},
      {{"run", "--env", "=x", "p"}, "--env: expected NAME=VALUE, got '=x'"},
      {{"--addr", "127.0.0.1", "kill", "1"},
       "--addr: bad address '127.0.0.1' (expected HOST:PORT)"},
      {{"--addr", "127.0.0.1:70000", "kill", "1"}, "--addr: bad port in address '127.0.0.1:70000'"},
      {{"--addr"}, "--addr needs a value"},
      // The address file names the root daemon: a listener there that is not root's is refused.
      {{"--insecure-peer", "health"}, "--insecure-peer needs --addr"},
      {{"run", "--insecure-peer", "--", "p"}, "--insecure-peer needs --addr"},
      {{"kill"}, "kill needs the ID of a run"},
      {{"kill", "x1"}, "ID: bad number 'x1'"},
      {{"kill", "1", "2"}, "kill takes one ID, got another: '2'"},
      {{"kill", "--force", "1"}, "unknown flag '--force'"},
      {{"health", "qo.sandbox.Sandboxd"}, "health takes no arguments, got 'qo.sandbox.Sandboxd'"},
      {{"health", "--watch"}, "unknown flag '--watch'"},
      {{"ps", "-a"}, "unknown flag '-a'"},
      {{"ps", "7"}, "ps takes no arguments, got '7'"},
      {{"metrics", "--json"}, "unknown flag '--json'"},
      {{"metrics", "runs"}, "metrics takes no arguments, got 'runs'"},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    // Fatal, because the next lines read error(), which must not be called on a result that holds
    // a value. A wrong text is not fatal, so the remaining rows are still checked.
    ASSERT_FALSE(result.has_value()) << "accepted: " << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.error(), c.error);
    // Also catches a line break that was written into the expected text itself, which the
    // comparison above would let pass.
    EXPECT_EQ(result.error().find('\n'), std::string::npos);
  }
}

TEST(ParseMemorySize, UnitsArePowersOf1024) {
  struct Case {
    std::string_view text;
    std::uint64_t bytes;
  };
  // "MB" and "GiB" mean the same powers of 1024 as the bare letters, and case does not matter for
  // "k". 16777215T is the largest whole number of T that fits: 16777216 is 2^24, and 2^24 times
  // 2^40 is 2^64, one more than 64 bits can hold.
  const std::vector<Case> cases = {
      {"1", 1},
      {"4096", 4096},
      {"512K", 512ull << 10},
      {"512k", 512ull << 10},
      {"256M", 256ull << 20},
      {"256MB", 256ull << 20},
      {"1G", 1ull << 30},
      {"1GiB", 1ull << 30},
      {"2T", 2ull << 40},
      {"16777215T", 16777215ull << 40},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    auto bytes = qo::cli::parse_memory_size(c.text);
    ASSERT_TRUE(bytes.has_value()) << c.text << ": " << bytes.error();
    EXPECT_EQ(*bytes, c.bytes) << c.text;
  }
  // Both overflow paths are covered: 16777216T overflows in the multiplication,
  // 18446744073709551616 already in its digits. "1Gi" is refused although "1GiB" is accepted, and
  // zero stays refused when it carries a unit.
  for (std::string_view bad :
       {"", "-1", "1.5G", "1 G", "1GB2", "1Gi", "16777216T", "18446744073709551616", "0K"}) {
    EXPECT_FALSE(qo::cli::parse_memory_size(bad).has_value()) << bad;
  }
}

TEST(ParseCpuQuota, AcceptsPositiveFiniteNumbers) {
  EXPECT_EQ(qo::cli::parse_cpu_quota("2"), 2.0f);
  EXPECT_EQ(qo::cli::parse_cpu_quota("0.25"), 0.25f);
  EXPECT_EQ(qo::cli::parse_cpu_quota("1e-1"), 0.1f);
  // "1e39" is a valid number but lies above the largest float, about 3.4e38. "nan" needs care
  // because every ordered comparison with it is false, so a test for "zero or less" alone would
  // let it through. Trailing characters are refused too, even a space.
  for (std::string_view bad : {"", "-1", "0.0", "inf", "nan", "1e39", "1,5", "2 "}) {
    EXPECT_FALSE(qo::cli::parse_cpu_quota(bad).has_value()) << bad;
  }
}

TEST(ParseAddress, TrimsWhiteSpaceOfTheAddressFile) {
  EXPECT_EQ(qo::cli::parse_address("127.0.0.1:50000\n"), "127.0.0.1:50000");
  // White space is trimmed at both ends, the brackets stay, and 65535 is the highest port. Port 0
  // is refused below.
  EXPECT_EQ(qo::cli::parse_address("  [::1]:65535 "), "[::1]:65535");
  for (std::string_view bad :
       {"", "\n", "127.0.0.1", ":50000", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:x"}) {
    EXPECT_FALSE(qo::cli::parse_address(bad).has_value()) << bad;
  }
}

TEST(Usage, NamesEveryFlag) {
  std::string text = qo::cli::usage();
  for (std::string_view flag :
       {"--addr", "--insecure-peer", "--help", "--id", "--rootfs", "--workdir", "--uid", "--gid",
        "--timeout", "--memory-limit", "--cpu-quota", "--rw-mount", "--downloads-mount", "--env",
        "--outside-ip", "--inside-ip", "--network", "--allow"}) {
    // The line break and two spaces demand that the flag starts an indented line of its own; a
    // mention inside another flag's description does not count.
    EXPECT_NE(text.find("\n  " + std::string(flag)), std::string::npos) << flag;
    // Every flag named in the help text is one the parser knows.
    if (flag != "--help" && flag != "--addr" && flag != "--insecure-peer") {
      // The flag comes last, so a parser that knows it must ask for its value. One that does not
      // would answer "unknown flag" instead.
      auto result = parse({"run", flag});
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), std::string(flag) + " needs a value");
    }
  }
}

TEST(RandomId, IsPositiveAndVaries) {
  std::set<std::int64_t> ids;
  for (int i = 0; i < 16; ++i) {
    std::int64_t id = qo::cli::random_id();
    EXPECT_GT(id, 0);
    ids.insert(id);
  }
  // Random draws may repeat, so the test does not ask for 16 different IDs, only that they are not
  // all the same.
  EXPECT_GT(ids.size(), 1u);
}

TEST(RunResult, WordsExitCodesAndStatistics) {
  struct Case {
    std::optional<std::int32_t> status;
    std::string word;
    // No row sets both an exit code and a signal; a row with neither stands for a run that left no
    // result of a process.
    std::optional<std::int32_t> exit_code;
    std::optional<std::int32_t> signal;
    int client_exit;
  };
  // A failed run passes on its exit code, or 128 plus the signal: 11 gives 139 and 9 gives 137.
  // With neither it is 125. A timeout is 124 whichever signal ended the run. A status that is
  // absent or unknown gives 70 even when an exit code is present, so the 0 in the last row cannot
  // pass for success.
  const std::vector<Case> cases = {
      {1, "success", 0, {}, 0},
      {1, "success", {}, {}, 0},  // no executable: nothing ran
      {2, "failed", 7, {}, 7},
      {2, "failed", 255, {}, 255},
      {2, "failed", {}, 11, 139},
      {2, "failed", {}, 9, 137},
      {2, "failed", {}, {}, 125},  // the run never started
      {3, "timed out", {}, 9, 124},
      {3, "timed out", {}, 15, 124},
      {0, "unknown status 0", {}, {}, 70},
      {-1, "unknown status -1", 3, {}, 70},
      {std::nullopt, "no status", 0, {}, 70},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qo::cli::run_status_word(c.status), c.word);
    qo::cli::RunResult answer;
    answer.status = c.status;
    answer.exit_code = c.exit_code;
    answer.signal = c.signal;
    EXPECT_EQ(qo::cli::run_exit_code(answer), c.client_exit) << c.word;
  }
  // One result is built up step by step, so each expected text also contains the fields set before
  // it. Unset statistics are left out, but one that is set to 0 is printed.
  qo::cli::RunResult result;
  result.status = 1;
  EXPECT_EQ(qo::cli::format_run_result(result), "success\n");
  result.status = 3;
  result.max_memory_usage_bytes = 0;
  result.total_cpu_throttled_time_nano = 12;
  EXPECT_EQ(qo::cli::format_run_result(result),
            "timed out\nmax_memory_usage_bytes: 0\ntotal_cpu_throttled_time_nano: 12\n");
  result.status = 2;
  result.oom_killed = true;
  EXPECT_EQ(
      qo::cli::format_run_result(result),
      "failed\nmax_memory_usage_bytes: 0\ntotal_cpu_throttled_time_nano: 12\noom_killed: true\n");
}

TEST(ParseCommandLine, PsAndMetrics) {
  struct Case {
    std::vector<std::string_view> args;
    // Taking the variant's own type lets a row hold any command, and one comparison then checks
    // both which command it is and its fields.
    decltype(Invocation::command) command;
  };
  const std::vector<Case> cases = {
      {{"ps"}, PsArgs{false}},
      {{"ps", "--json"}, PsArgs{true}},
      {{"ps", "--addr", "127.0.0.1:50000", "--json"}, PsArgs{true}},
      {{"metrics"}, MetricsArgs{}},
      {{"ps", "--help"}, HelpArgs{}},
      {{"metrics", "-h"}, HelpArgs{}},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->command, c.command) << ::testing::PrintToString(c.args);
  }
}

TEST(SandboxListing, TableAndJson) {
  // A fixed present, handed to the table, keeps the running times the same on every run.
  const std::uint64_t now = 1'800'000'000'000;
  // The first row started 12,345 ms ago and uses 3 MiB plus 512 KiB, which is 3,670,016 bytes or
  // 3.5MiB; 20,000,000 ns is 0.02s. The second ID is the lowest 64-bit value, written as a
  // subtraction because its digits without the sign do not fit a signed 64-bit literal.
  const std::vector<SandboxRow> rows = {
      {7, 0, 0, "/bin/sleep", now - 12'345, 3 * 1024 * 1024 + 512 * 1024, 20'000'000, "outbound"},
      // Just accepted: nothing of its processes yet; a name with a newline and a quote.
      {-9223372036854775807 - 1, 1000, 65534, "/usr/bin/odd\n\"name", now + 5, std::nullopt,
       std::nullopt, "allow-list"},
  };
  // The second row starts 5 ms after "now", and the table shows 0.00s rather than a wrapped
  // unsigned difference. Missing figures become "-". Columns are as wide as their longest cell,
  // and the newline in the name is escaped so that one run stays on one line.
  EXPECT_EQ(qo::cli::format_sandbox_table(rows, now),
            "ID                    CALLER  UID    NETWORK     RUNNING  MEMORY  CPU    EXECUTABLE\n"
            "7                     0       0      outbound    12s      3.5MiB  0.02s  /bin/sleep\n"
            "-9223372036854775808  1000    65534  allow-list  0.00s    -       -      "
            "/usr/bin/odd\\x0a\"name\n");
  // The 64-bit figures are strings, since many JSON readers keep numbers as doubles, which are
  // exact only up to 2^53; the user IDs are plain numbers. Missing figures are left out
  // altogether, and here the quote has to be escaped as well as the newline.
  EXPECT_EQ(qo::cli::format_sandbox_json(rows),
            "[{\"id\":\"7\",\"caller_uid\":0,\"uid\":0,\"executable\":\"/bin/sleep\","
            "\"started_unix_ms\":\"1799999987655\",\"memory_bytes\":\"3670016\","
            "\"cpu_time_ns\":\"20000000\",\"network_mode\":\"NETWORK_OUTBOUND\"},"
            "{\"id\":\"-9223372036854775808\",\"caller_uid\":1000,\"uid\":65534,"
            "\"executable\":\"/usr/bin/odd\\u000a\\\"name\",\"started_unix_ms\":\"1800000000005\","
            "\"network_mode\":\"NETWORK_ALLOW_LIST\"}]\n");
  // Without rows the header remains, with each column shrunk to its title.
  EXPECT_EQ(qo::cli::format_sandbox_table({}, now),
            "ID  CALLER  UID  NETWORK  RUNNING  MEMORY  CPU  EXECUTABLE\n");
  EXPECT_EQ(qo::cli::format_sandbox_json({}), "[]\n");
}

TEST(SandboxListing, HumanFigures) {
  // The unit is chosen before rounding: one byte below 1 MiB is still counted in KiB, and 1023.999
  // rounds to "1024.0KiB".
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {{0, "0B"},
                                                                    {1023, "1023B"},
                                                                    {1024, "1.0KiB"},
                                                                    {1536, "1.5KiB"},
                                                                    {1024 * 1024 - 1, "1024.0KiB"},
                                                                    {5ULL << 30, "5.0GiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(qo::cli::human_bytes(bytes), text);
  // Below ten seconds there are two decimals, from 10,000 ms on whole seconds. Longer times show
  // two units and keep a zero in the second, so two days and 1 ms become "2d0h".
  const std::vector<std::pair<std::uint64_t, std::string>> times = {
      {0, "0.00s"},    {4, "0.00s"},      {250, "0.25s"},      {9'994, "9.99s"},
      {10'000, "10s"}, {90'000, "1m30s"}, {3'600'000, "1h0m"}, {2 * 86'400'000 + 1, "2d0h"}};
  for (const auto& [milliseconds, text] : times)
    EXPECT_EQ(qo::cli::human_duration(milliseconds), text);
}

}  // namespace
