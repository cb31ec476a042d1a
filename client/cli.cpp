/*
 * Turns the client's command line into an Invocation and renders what comes back as text.
 * parse_command_line walks the arguments through one Tokens cursor: parse_tokens reads the flags
 * before the command, then hands the cursor and the half-filled Invocation to that command's
 * parser, which reads the remainder. Failures travel up as message strings in std::expected, and
 * the first one ends the parse. The table from run_flags drives both the parsing of run's valued
 * flags and the help text. The later functions map signals to actions, run results to exit codes,
 * and sandbox rows to a table or JSON.
 */
#include "client/cli.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <utility>

namespace qo::cli {
namespace {

using Error = std::unexpected<std::string>;
using Setter = std::function<std::expected<void, std::string>(RunArgs&, std::string_view)>;

std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// Prefixes a value error with the flag it belongs to.
template <typename T>
std::expected<T, std::string> for_flag(std::string_view flag, std::expected<T, std::string> value) {
  // Value parsers don't know which flag they serve, so their message is "bad number 'x'" until the
  // flag's name is put in front here. A good value passes through unchanged.
  if (!value) return Error(std::string(flag) + ": " + value.error());
  return value;
}

// Builds a table entry's setter from a field of RunArgs and a parser. The parser must already have
// limited the value to what T can hold, because the cast into the field checks nothing. On a parse
// error the field keeps its earlier content; when a flag is repeated, the last value wins.
template <typename T, typename Parse>
Setter set(std::optional<T> RunArgs::*field, Parse parse) {
  return [field, parse](RunArgs& run, std::string_view value) -> std::expected<void, std::string> {
    auto parsed = parse(value);
    if (!parsed) return Error(parsed.error());
    run.*field = static_cast<T>(*parsed);
    return {};
  };
}

// For flags whose text is taken as it stands, an empty value included. The text is copied because
// the argument is only a view.
Setter set_text(std::optional<std::string> RunArgs::*field) {
  return [field](RunArgs& run, std::string_view value) -> std::expected<void, std::string> {
    run.*field = std::string(value);
    return {};
  };
}

std::expected<void, std::string> parse_env(RunArgs& run, std::string_view value) {
  // The first '=' splits, so "A=b=c" sets A to "b=c" and "A=" sets A to the empty string. "A"
  // alone and "=x" are refused.
  auto equals = value.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return Error("expected NAME=VALUE, got " + quoted(value));
  }
  // A name given twice keeps the later value.
  run.env.insert_or_assign(std::string(value.substr(0, equals)),
                           std::string(value.substr(equals + 1)));
  return {};
}

// The words of sandbox.proto's NetworkMode values.
std::expected<void, std::string> parse_network(RunArgs& run, std::string_view value) {
  if (value == "outbound")
    run.network_mode = 0;
  else if (value == "none")
    run.network_mode = 1;
  else if (value == "allow")
    run.network_mode = 2;
  else
    return Error("expected none, outbound or allow, got " + quoted(value));
  return {};
}

// Entries add up in the order given, unlike flags that overwrite one field. Their form is not
// checked here.
std::expected<void, std::string> parse_allow(RunArgs& run, std::string_view value) {
  run.allow.emplace_back(value);
  return {};
}

// One flag of run that takes a value. Switches without a value, such as --stats, are handled in
// parse_run instead, because an entry here makes the parser consume a value. The error from
// `apply` lacks the flag's name, which parse_run adds.
struct RunFlag {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  Setter apply;
};

// Built on first use and kept for the life of the process, so the pointer parse_run holds to an
// entry stays valid. An entry added here is accepted by the parser and shown by usage(), in this
// order, with no further change.
const std::vector<RunFlag>& run_flags() {
  static const std::vector<RunFlag> flags = {
      {"--id", "ID", "id of the run, used by kill (default: a random positive id)",
       set(&RunArgs::id, parse_signed)},
      {"--rootfs", "DIR", "host directory that becomes the sandbox's root",
       set_text(&RunArgs::rootfs)},
      {"--workdir", "DIR", "working directory inside the sandbox", set_text(&RunArgs::workdir)},
      {"--uid", "UID", "user id the program runs as",
       set(&RunArgs::uid,
           [](std::string_view t) {
             // The bound must match the 32-bit target: without it 4294967296 would wrap to 0 in
             // the cast made by `set`.
             return parse_unsigned(t, std::numeric_limits<uint32_t>::max());
           })},
      {"--gid", "GID", "group id the program runs as",
       set(&RunArgs::gid,
           [](std::string_view t) {
             return parse_unsigned(t, std::numeric_limits<uint32_t>::max());
           })},
      {"--timeout", "SECONDS", "wall-clock limit in whole seconds (default: none)",
       set(&RunArgs::timeout,
           [](std::string_view t) {
             return parse_unsigned(t, std::numeric_limits<uint64_t>::max());
           })},
      {"--memory-limit", "SIZE", "memory limit: bytes, or 512K, 256M, 1G (default: none)",
       set(&RunArgs::memory_limit, parse_memory_size)},
      {"--cpu-quota", "CPUS", "CPU allowance in CPUs, such as 0.5 or 2 (default: none)",
       set(&RunArgs::cpu_quota, parse_cpu_quota)},
      {"--rw-mount", "DIR", "host directory mounted read-write at /qo",
       set_text(&RunArgs::rw_mount)},
      {"--downloads-mount", "DIR", "host directory mounted at /qo_downloads",
       set_text(&RunArgs::downloads_mount)},
      {"--env", "NAME=VALUE", "variable for the program; repeatable", parse_env},
      {"--outside-ip", "ADDR", "host-side address of the sandbox's link",
       set_text(&RunArgs::outside_ip)},
      {"--inside-ip", "ADDR", "sandbox-side address of the sandbox's link",
       set_text(&RunArgs::inside_ip)},
      {"--network", "MODE",
       "none (loopback only), outbound (the public internet; the default) or allow (only what "
       "--allow names)",
       parse_network},
      {"--allow", "ENTRY",
       "destination to allow: 10.0.0.5, 10.1.2.0/24, example.com or *.example.com, optionally "
       "with :PORT; repeatable",
       parse_allow},
  };
  return flags;
}

// Splits "--name=value"; `value` is absent for "--name".
std::pair<std::string_view, std::optional<std::string_view>> split_flag(std::string_view token) {
  // Only the first '=' counts, so "--env=A=B" gives the name "--env" and the value "A=B".
  // "--workdir=" gives an empty value, which differs from no value at all.
  auto equals = token.find('=');
  if (equals == std::string_view::npos) return {token, std::nullopt};
  return {token.substr(0, equals), token.substr(equals + 1)};
}

bool is_help(std::string_view token) {
  return token == "--help" || token == "-h";
}

// A forward-only cursor over the arguments. It holds views, so the caller's strings must outlive
// it. The parsers share one by reference, which is how a command's parser goes on exactly where
// parse_tokens stopped.
class Tokens {
 public:
  explicit Tokens(std::span<const std::string_view> args) : args_(args) {}
  bool done() const { return next_ == args_.size(); }
  // Neither this nor take() checks the end: call them only while done() is false.
  std::string_view peek() const { return args_[next_]; }
  std::string_view take() { return args_[next_++]; }
  // The value of `flag`: the inline "=value" or the next argument.
  std::expected<std::string_view, std::string> value(std::string_view flag,
                                                     std::optional<std::string_view> inline_value) {
    // An inline value wins even when empty. Otherwise the next argument is consumed whatever it
    // looks like, so "--id -5" yields "-5" and is not read as another flag.
    if (inline_value) return *inline_value;
    if (done()) return Error(std::string(flag) + " needs a value");
    return take();
  }
  std::span<const std::string_view> rest() const { return args_.subspan(next_); }

 private:
  std::span<const std::string_view> args_;
  std::size_t next_ = 0;
};

std::expected<void, std::string> take_addr(Tokens& tokens, Invocation& invocation,
                                           std::optional<std::string_view> inline_value) {
  // The two errors below differ in form: a missing value already names the flag, while a malformed
  // address gets the name from for_flag.
  auto value = tokens.value("--addr", inline_value);
  if (!value) return Error(value.error());
  auto addr = for_flag("--addr", parse_address(*value));
  if (!addr) return Error(addr.error());
  // A later --addr replaces an earlier one, also across the command word: in "--addr A ps --addr
  // B" B is used.
  invocation.addr = *addr;
  return {};
}

// What a token was among the flags every position takes.
enum class CommonFlag { None, Help, Addr };

// --help, or --addr with its value or --insecure-peer taken into `invocation` (both Addr); None
// for any other token.
std::expected<CommonFlag, std::string> take_common_flag(Tokens& tokens, Invocation& invocation,
                                                        std::string_view token) {
  // Expects a token the caller has already taken from the cursor, since the value of --addr is
  // read from what follows it. Help and --insecure-peer match only as whole tokens;
  // "--insecure-peer=1" comes out as None and the caller reports it as unknown.
  if (is_help(token)) return CommonFlag::Help;
  if (token == "--insecure-peer") {
    invocation.insecure_peer = true;
    return CommonFlag::Addr;
  }
  auto [name, inline_value] = split_flag(token);
  if (name != "--addr") return CommonFlag::None;
  auto done = take_addr(tokens, invocation, inline_value);
  if (!done) return Error(done.error());
  return CommonFlag::Addr;
}

// Reads run's flags up to the program, then takes everything after it verbatim. Flags are
// recognised only before the program: in "run -i ls --help" the --help belongs to ls. `invocation`
// arrives with what was given before the command word and is returned with the command filled in.
std::expected<Invocation, std::string> parse_run(Tokens& tokens, Invocation invocation) {
  RunArgs run;
  bool program_follows = false;
  while (!tokens.done()) {
    // Peeks first, because a token that turns out to be the program must stay in the cursor for
    // the code after the loop.
    std::string_view token = tokens.peek();
    if (token == "--") {
      tokens.take();
      // Remembered only to choose the message when nothing follows.
      program_follows = true;
      break;
    }
    // The first token that is not a flag is the program, so "--" is needed only for a program
    // whose name starts with a dash. A lone "-" counts as a program name, which also means the
    // switch loop below gets at least one letter.
    if (!token.starts_with("-") || token == "-") break;
    tokens.take();
    auto common = take_common_flag(tokens, invocation, token);
    if (!common) return Error(common.error());
    // Help wins over whatever else was read and needs no program. An error in an earlier token has
    // already been returned, though, since tokens are handled from left to right.
    if (*common == CommonFlag::Help) return Invocation{invocation.addr, HelpArgs{}};
    if (*common == CommonFlag::Addr) continue;
    if (token == "--stats") {
      run.stats = true;
      continue;
    }
    if (token == "--interactive") {
      run.interactive = true;
      continue;
    }
    if (token == "--tty") {
      run.tty = true;
      continue;
    }
    // Short switches, alone or together as docker takes them: -i, -t, -it, -ti.
    if (!token.starts_with("--")) {
      // Each letter must be a known switch, or the whole token is refused: "-ix" fails rather than
      // setting -i alone.
      for (char letter : token.substr(1)) {
        if (letter == 'i')
          run.interactive = true;
        else if (letter == 't')
          run.tty = true;
        else
          return Error("unknown flag " + quoted(token));
      }
      continue;
    }
    // What is left must be a flag from the table. A switch with a value, such as "--stats=1",
    // missed the exact comparisons above and is reported here as an unknown flag.
    auto [name, inline_value] = split_flag(token);
    const RunFlag* flag = nullptr;
    for (const RunFlag& candidate : run_flags()) {
      if (candidate.name == name) flag = &candidate;
    }
    if (flag == nullptr) return Error("unknown flag " + quoted(name));
    auto value = tokens.value(name, inline_value);
    if (!value) return Error(value.error());
    auto applied = flag->apply(run, *value);
    if (!applied) return Error(std::string(name) + ": " + applied.error());
  }
  if (tokens.done()) {
    return Error(program_follows ? "no program after '--'"
                                 : "run needs a program: run [FLAGS] -- PROGRAM [ARGS...]");
  }
  run.program = std::string(tokens.take());
  if (run.program.empty()) return Error("the program name is empty");
  // Copied without looking at them, a further "--" included.
  for (std::string_view arg : tokens.rest()) run.args.emplace_back(arg);
  invocation.command = std::move(run);
  return invocation;
}

// The operands of a command that takes no flags of its own, with --addr and --help taken care of:
// nothing when --help was given (the invocation then asks for help).
std::expected<std::optional<std::vector<std::string_view>>, std::string> take_operands(
    Tokens& tokens, Invocation& invocation) {
  std::vector<std::string_view> operands;
  while (!tokens.done()) {
    std::string_view token = tokens.take();
    auto common = take_common_flag(tokens, invocation, token);
    if (!common) return Error(common.error());
    if (*common == CommonFlag::Help) {
      invocation.command = HelpArgs{};
      return std::nullopt;
    }
    if (*common == CommonFlag::Addr) continue;
    // Only a double dash marks a flag here. A token such as "-5" stays an operand, so that "kill
    // -5" can name a run with a negative id.
    if (token.starts_with("--")) return Error("unknown flag " + quoted(split_flag(token).first));
    operands.push_back(token);
  }
  return operands;
}

std::expected<Invocation, std::string> parse_kill(Tokens& tokens, Invocation invocation) {
  auto operands = take_operands(tokens, invocation);
  if (!operands) return Error(operands.error());
  // The outer level of `operands` is the error and the inner one tells help apart: an empty inner
  // optional means --help was given, while an empty list means that no ID was.
  if (!*operands) return invocation;
  if ((*operands)->empty()) return Error("kill needs the ID of a run");
  // The ID is parsed before the operands are counted, so "kill x 5" complains about x and not
  // about the extra operand.
  auto id = parse_signed((*operands)->front());
  if (!id) return Error("ID: " + id.error());
  if ((*operands)->size() > 1)
    return Error("kill takes one ID, got another: " + quoted((**operands)[1]));
  invocation.command = KillArgs{*id};
  return invocation;
}

std::expected<Invocation, std::string> parse_ps(Tokens& tokens, Invocation invocation) {
  PsArgs ps;
  while (!tokens.done()) {
    std::string_view token = tokens.take();
    auto common = take_common_flag(tokens, invocation, token);
    if (!common) return Error(common.error());
    if (*common == CommonFlag::Help) return Invocation{invocation.addr, HelpArgs{}};
    if (*common == CommonFlag::Addr) continue;
    if (token == "--json") {
      ps.json = true;
      continue;
    }
    // ps has no operands, so unlike in take_operands any leading dash is reported as a flag.
    if (token.starts_with("-")) return Error("unknown flag " + quoted(split_flag(token).first));
    return Error("ps takes no arguments, got " + quoted(token));
  }
  invocation.command = ps;
  return invocation;
}

// A command without arguments of its own, such as `health` and `metrics`.
template <class Args>
std::expected<Invocation, std::string> parse_bare(Tokens& tokens, Invocation invocation,
                                                  std::string_view name) {
  auto operands = take_operands(tokens, invocation);
  if (!operands) return Error(operands.error());
  // With help asked for, `invocation` already holds HelpArgs and must not be overwritten with
  // Args.
  if (!*operands) return invocation;
  if (!(*operands)->empty())
    return Error(std::string(name) + " takes no arguments, got " + quoted((*operands)->front()));
  invocation.command = Args{};
  return invocation;
}

}  // namespace

// Accepts plain decimal digits only: from_chars takes no leading space, no "+", and no "-" for an
// unsigned type. The whole text must be used up, so "12x" is a bad number rather than 12. `max` is
// inclusive.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked before the range: from_chars moves `end` past all digits even on overflow, so a number
  // too long followed by a letter is reported as malformed, and a purely numeric one as out of
  // range.
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    return Error("bad number " + quoted(text));
  }
  if (error == std::errc::result_out_of_range || value > max) {
    return Error("number out of range " + quoted(text) + " (at most " + std::to_string(max) + ")");
  }
  return value;
}

// Like parse_unsigned but with an optional leading "-" and the full 64-bit range; "+5" is refused.
std::expected<std::int64_t, std::string> parse_signed(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    return Error("bad number " + quoted(text));
  }
  if (error == std::errc::result_out_of_range) {
    return Error("number out of range " + quoted(text));
  }
  return value;
}

// Digits, then an optional unit letter in either case, then an optional "B" or "iB". Units are
// powers of 1024 whichever way they are written: "512K", "512kB" and "512KiB" all give 512 << 10 =
// 524288. Fractions such as "1.5G" fail, because ".5G" is read as the unit.
std::expected<std::uint64_t, std::string> parse_memory_size(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0)
    return Error("bad size " + quoted(text) + " (bytes, or a number with K, M or G)");
  auto number = parse_unsigned(text.substr(0, digits), std::numeric_limits<std::uint64_t>::max());
  if (!number) return Error(number.error());
  std::string_view unit = text.substr(digits);
  int shift = 0;
  if (!unit.empty()) {
    switch (unit[0]) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      case 'T':
      case 't':
        shift = 40;
        break;
      default:
        // Marks an unknown letter, a lone "B" among them. The check below returns before this
        // value could be used as a shift count, which would be undefined.
        shift = -1;
    }
    std::string_view tail = unit.substr(1);
    if (shift < 0 || !(tail.empty() || tail == "B" || tail == "iB")) {
      return Error("bad unit " + quoted(unit) + " in " + quoted(text) +
                   " (use K, M, G, T or plain bytes)");
    }
  }
  // Compares before shifting, since the shift would silently drop high bits. For T the largest
  // number allowed is 2^64-1 >> 40 = 16777215; 16777216T is refused.
  if (*number > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return Error("size out of range " + quoted(text));
  }
  std::uint64_t bytes = *number << shift;
  if (bytes == 0) return Error("the memory limit must be above 0");
  return bytes;
}

std::expected<float, std::string> parse_cpu_quota(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return Error("bad number " + quoted(text));
  }
  // from_chars also reads "inf" and "nan", so being a number is not enough. The upper bound keeps
  // the narrowing to float within its range; a double above it has no defined result.
  if (!std::isfinite(value) || value <= 0 || value > std::numeric_limits<float>::max()) {
    return Error("the CPU quota must be a number of CPUs above 0, got " + quoted(text));
  }
  return static_cast<float>(value);
}

// Checks the form only; nothing is resolved here. Surrounding blanks and line ends are trimmed,
// and the trimmed text is returned, not a split host and port.
std::expected<std::string, std::string> parse_address(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // The last colon separates the port, so a host that itself holds colons, such as "[::1]:8080",
  // keeps them.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error("bad address " + quoted(text) + " (expected HOST:PORT)");
  }
  // Port 0 passes parse_unsigned, hence the separate test for it.
  auto port = parse_unsigned(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return Error("bad port in address " + quoted(text));
  return std::string(text);
}

std::string usage() {
  std::string text =
      "Usage:\n"
      "  qo-sandbox [--addr HOST:PORT] run [FLAGS] -- PROGRAM [ARGS...]\n"
      "  qo-sandbox [--addr HOST:PORT] kill ID\n"
      "  qo-sandbox [--addr HOST:PORT] health\n"
      "  qo-sandbox [--addr HOST:PORT] ps [--json]\n"
      "  qo-sandbox [--addr HOST:PORT] metrics\n"
      "\n"
      "Runs PROGRAM once in a sandbox of qo-sandboxd as if it ran here: its output on standard\n"
      "output and error, its exit status as qo-sandbox's own, the signals qo-sandbox gets\n"
      "(INT, TERM, HUP, QUIT, USR1, USR2) passed on to it (a second Ctrl-C within a second\n"
      "kills it); the run ends when qo-sandbox does. Kill ends the run with that id; health\n"
      "prints the daemon's health status (SERVING when it serves); ps lists the live runs\n"
      "(--json: as JSON); metrics prints the daemon's metrics in Prometheus's text format.\n"
      "\n"
      "Flags:\n"
      "  --addr HOST:PORT          daemon address (default: /var/lib/qo-sandboxd/SandboxdAddr)\n"
      "  --insecure-peer           with --addr: talk to it even when its listening socket is not\n"
      "                            root's (a test server; otherwise refused, exit 69)\n"
      "  --help, -h                show this text\n"
      "Flags of run:\n"
      "  --stats                   the run id, outcome and statistics on standard error\n"
      "  -i, --interactive         pass standard input on as it comes (without it, the\n"
      "                            program's input is empty and qo-sandbox reads none)\n"
      "  -t, --tty                 run the program on a terminal of its own, sized as this one\n"
      "                            (with -i: standard input must be a terminal, which is put in\n"
      "                            raw mode while the run lasts)\n";
  for (const RunFlag& flag : run_flags()) {
    std::string left = "  " + std::string(flag.name) + " " + std::string(flag.value_name);
    // Pads to column 28, where the descriptions in the fixed text above start. "  --id ID" is 9
    // characters and gets 19 spaces; a longer left part still gets one space.
    left.resize(std::max<std::size_t>(left.size() + 1, 28), ' ');
    text += left + std::string(flag.help) + "\n";
  }
  text +=
      "\n"
      "Exit status of run: the program's, 128+N after signal N, 124 timed out, 125 the run\n"
      "failed before the program started. Kill and health: 0 done, 1 not found or not\n"
      "serving. Ps and metrics: 0. All: 2 usage error, 69 daemon unreachable, 70 unexpected\n"
      "answer.\n";
  return text;
}

namespace {

// Handles the flags before the command word, then returns whatever the command's parser makes of
// the rest. The command must therefore come before its own flags: "--json ps" fails with an
// unknown flag.
std::expected<Invocation, std::string> parse_tokens(std::span<const std::string_view> args) {
  Tokens tokens(args);
  Invocation invocation;
  while (!tokens.done()) {
    std::string_view token = tokens.take();
    auto common = take_common_flag(tokens, invocation, token);
    if (!common) return Error(common.error());
    if (*common == CommonFlag::Help) return Invocation{invocation.addr, HelpArgs{}};
    if (*common == CommonFlag::Addr) continue;
    if (token == "run") return parse_run(tokens, std::move(invocation));
    if (token == "kill") return parse_kill(tokens, std::move(invocation));
    if (token == "health") return parse_bare<HealthArgs>(tokens, std::move(invocation), "health");
    if (token == "ps") return parse_ps(tokens, std::move(invocation));
    if (token == "metrics")
      return parse_bare<MetricsArgs>(tokens, std::move(invocation), "metrics");
    if (token.starts_with("-")) return Error("unknown flag " + quoted(split_flag(token).first));
    return Error("unknown command " + quoted(token) + " (run, kill, health, ps or metrics)");
  }
  return Error("no command given (run, kill, health, ps or metrics)");
}

}  // namespace

std::expected<Invocation, std::string> parse_command_line(std::span<const std::string_view> args) {
  // The pairing of --insecure-peer with --addr can be judged only after the full parse, as --addr
  // may come later, even after the command. Help is exempt because it contacts no daemon.
  auto invocation = parse_tokens(args);
  // The address file names the daemon, which runs as root: a listener there that is not root's
  // is the attack the check stops, never a test set-up.
  if (invocation && invocation->insecure_peer && !invocation->addr &&
      !std::holds_alternative<HelpArgs>(invocation->command)) {
    return Error("--insecure-peer needs --addr");
  }
  return invocation;
}

// Draws from 1 to the largest signed 64-bit value, so an id chosen here is neither 0 nor negative.
std::int64_t random_id() {
  std::random_device device;
  std::uniform_int_distribution<std::int64_t> ids(1, std::numeric_limits<std::int64_t>::max());
  return ids(device);
}

SignalAction InterruptRule::on_signal(int signal_number, Clock::time_point now) {
  // SIGINT; the number is the same on every Linux architecture.
  if (signal_number != 2) return SignalAction::Forward;
  // Tested before the time window: once the kill has been asked for, any further interrupt gives
  // up, however late it comes.
  if (killed_) return SignalAction::GiveUp;
  // Measured from the latest interrupt, not the first. With a window of one second, interrupts at
  // 0 s, 1.5 s and 2.2 s are forwarded twice, and the third kills the run since only 0.7 s have
  // passed.
  bool again = last_interrupt_ && now - *last_interrupt_ < INTERRUPT_WINDOW;
  last_interrupt_ = now;
  if (!again) return SignalAction::Forward;
  killed_ = true;
  return SignalAction::KillRun;
}

std::string run_status_word(std::optional<std::int32_t> status) {
  if (!status) return "no status";
  switch (*status) {
    case 1:
      return "success";
    case 2:
      return "failed";
    case 3:
      return "timed out";
    default:
      return "unknown status " + std::to_string(*status);
  }
}

int run_exit_code(const RunResult& result) {
  // An absent or unknown status comes first, so that no exit code from such an answer is passed
  // off as the program's.
  if (!result.status || *result.status < 1 || *result.status > 3) return EXIT_PROTOCOL;
  // Before the exit code and signal, so a timed-out run reports the timeout even when the result
  // also carries the signal that ended it.
  if (*result.status == 3) return EXIT_TIMED_OUT;
  // An exit status has 8 bits: -1 becomes 255. A signal follows the shell's convention, so signal
  // 9 gives 137.
  if (result.exit_code) return *result.exit_code & 0xFF;
  if (result.signal) return 128 + (*result.signal & 0x7F);
  // A run without an executable succeeds without a program.
  return *result.status == 1 ? EXIT_SUCCESS_RUN : EXIT_RUN_NOT_STARTED;
}

// The status word comes first, then one "name: value" line per statistic. An absent statistic gets
// no line, so a missing value can be told from a measured 0.
std::string format_run_result(const RunResult& result) {
  std::string text = run_status_word(result.status) + "\n";
  auto line = [&text](std::string_view name, std::optional<std::uint64_t> value) {
    if (value) text += std::string(name) + ": " + std::to_string(*value) + "\n";
  };
  line("max_memory_usage_bytes", result.max_memory_usage_bytes);
  line("total_cpu_time_sec", result.total_cpu_time_sec);
  line("total_cpu_throttled_time_nano", result.total_cpu_throttled_time_nano);
  if (result.oom_killed) text += "oom_killed: true\n";
  if (result.exit_code) text += "exit_code: " + std::to_string(*result.exit_code) + "\n";
  if (result.signal) text += "signal: " + std::to_string(*result.signal) + "\n";
  return text;
}

namespace {

// Control characters (a name may hold any UTF-8) would move a terminal's cursor or break the JSON.
std::string escaped(std::string_view text, bool json) {
  std::string out;
  for (char c : text) {
    // As unsigned, the bytes of multi-byte UTF-8 characters are 0x80 and above and pass through
    // whole. A signed char would make them negative and send them to the control-character branch.
    const auto byte = static_cast<unsigned char>(c);
    if (json && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, json ? "\\u%04x" : "\\x%02x", byte);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

// Rounds to the nearest tenth in integer arithmetic by adding half a unit. For 1900 bytes in KiB:
// (19000 + 512) / 1024 = 19 tenths, shown as "1.9".
std::string one_decimal(std::uint64_t value, std::uint64_t unit) {
  const std::uint64_t tenths = (value * 10 + unit / 2) / unit;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 5> units = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + "B";
  std::uint64_t unit = 1024;
  std::size_t index = 0;
  // Climbs to the largest unit that does not exceed the value and stops at PiB, so larger sizes
  // show as many PiB. 1536 stays in KiB and prints "1.5KiB".
  while (index + 1 < units.size() && bytes >= unit * 1024) {
    unit *= 1024;
    ++index;
  }
  return one_decimal(bytes, unit) + std::string(units[index]);
}

// Shows at most two units and drops the rest: 3725 s is "1h2m" and 93784 s is "1d2h". From ten
// seconds on, fractions are cut off rather than rounded.
std::string human_duration(std::uint64_t milliseconds) {
  if (milliseconds < 10'000) {
    // Two decimals below ten seconds: a short run's CPU time means something.
    const std::uint64_t hundredths = (milliseconds + 5) / 10;
    std::string fraction = std::to_string(hundredths % 100);
    // Without the zero 50 ms, which is 5 hundredths, would read "0.5s" instead of "0.05s".
    if (fraction.size() < 2) fraction.insert(0, "0");
    return std::to_string(hundredths / 100) + "." + fraction + "s";
  }
  const std::uint64_t seconds = milliseconds / 1000;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600)
    return std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s";
  if (seconds < 86400)
    return std::to_string(seconds / 3600) + "h" + std::to_string(seconds % 3600 / 60) + "m";
  return std::to_string(seconds / 86400) + "d" + std::to_string(seconds % 86400 / 3600) + "h";
}

// Works in two passes, because a column's width is known only once all its cells are made. The
// header is the first line of `cells` and so counts towards the widths. Absent values show as "-",
// and with no rows the header alone is printed.
std::string format_sandbox_table(const std::vector<SandboxRow>& rows, std::uint64_t now_unix_ms) {
  auto or_dash = [](const auto& value, auto show) -> std::string {
    return value ? show(*value) : std::string("-");
  };
  auto number = [](auto value) { return std::to_string(value); };
  std::vector<std::array<std::string, 8>> cells;
  cells.push_back({"ID", "CALLER", "UID", "NETWORK", "RUNNING", "MEMORY", "CPU", "EXECUTABLE"});
  for (const SandboxRow& row : rows) {
    cells.push_back({
        or_dash(row.id, number),
        or_dash(row.caller_uid, number),
        or_dash(row.uid, number),
        row.network.value_or("-"),
        or_dash(row.started_unix_ms,
                [now_unix_ms](std::uint64_t started) {
                  // The start time and `now_unix_ms` may come from different clock readings. A
                  // start in the future shows as 0; the unsigned subtraction would otherwise wrap
                  // to an enormous duration.
                  return human_duration(now_unix_ms > started ? now_unix_ms - started : 0);
                }),
        or_dash(row.memory_bytes, human_bytes),
        or_dash(row.cpu_time_ns, [](std::uint64_t ns) { return human_duration(ns / 1'000'000); }),
        or_dash(row.executable, [](const std::string& name) { return escaped(name, false); }),
    });
  }
  std::array<std::size_t, 8> widths{};
  for (const auto& line : cells)
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  std::string text;
  for (const auto& line : cells) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      // The last column is not padded, so that no line ends in spaces.
      if (i + 1 < line.size()) out += std::string(widths[i] - line[i].size() + 2, ' ');
    }
    text += out + "\n";
  }
  return text;
}

// Writes one array on a single line, with absent fields left out rather than set to null. The
// 64-bit values are strings, as in Protobuf's JSON mapping, because readers that keep numbers as
// doubles lose digits above 2^53.
std::string format_sandbox_json(const std::vector<SandboxRow>& rows) {
  std::string text = "[";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const SandboxRow& row = rows[r];
    std::string object;
    auto add = [&object](std::string_view name, const std::string& value) {
      // `value` must already be valid JSON, quotes included. An empty `object` marks the first
      // member, which takes no comma.
      object += (object.empty() ? "\"" : ",\"") + std::string(name) + "\":" + value;
    };
    auto text_value = [](const std::string& value) { return "\"" + escaped(value, true) + "\""; };
    if (row.id) add("id", text_value(std::to_string(*row.id)));
    if (row.caller_uid) add("caller_uid", std::to_string(*row.caller_uid));
    if (row.uid) add("uid", std::to_string(*row.uid));
    if (row.executable) add("executable", text_value(*row.executable));
    if (row.started_unix_ms)
      add("started_unix_ms", text_value(std::to_string(*row.started_unix_ms)));
    if (row.memory_bytes) add("memory_bytes", text_value(std::to_string(*row.memory_bytes)));
    if (row.cpu_time_ns) add("cpu_time_ns", text_value(std::to_string(*row.cpu_time_ns)));
    if (row.network) {
      std::string name = *row.network;
      // Turns the daemon's word into the form of an enum name: "outbound" becomes
      // "NETWORK_OUTBOUND", and a "-" becomes "_".
      for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
      add("network_mode", text_value("NETWORK_" + name));
    }
    text += (r > 0 ? "," : "") + std::string("{") + object + "}";
  }
  return text + "]\n";
}

}  // namespace qo::cli
