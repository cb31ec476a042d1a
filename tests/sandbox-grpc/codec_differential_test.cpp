// The daemon's codec against the libprotobuf classes generated from the same schema: encodings
// agree byte for byte, each side decodes what the other encodes, and random or damaged input is
// accepted or refused alike, apart from the known places where the two differ by design.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

#include "sandbox-grpc/codec.h"
#include "sandbox-grpc/sandbox.pb.h"

namespace qo::api {
namespace {

namespace pb = ::qo::sandbox;

// Conversions between the two representations.

template <class T>
std::optional<T> opt(bool has, T value) {
  // Generated getters return a default for an absent field, so the has flag alone tells "not sent"
  // from "sent as zero". An absent uid gives nullopt, and a uid sent as 0 gives an optional
  // holding 0. T is deduced from the getter, and a string is copied out of the message.
  return has ? std::optional<T>(std::move(value)) : std::nullopt;
}

TerminalSize from_proto(const pb::TerminalSize& p) {
  return {.rows = opt(p.has_rows(), p.rows()), .cols = opt(p.has_cols(), p.cols())};
}

// Each to_proto calls a setter only for a field that holds a value. Calling it for an absent one
// would mark the field as present and put extra bytes into the encoding that round_trip compares.
pb::TerminalSize to_proto(const TerminalSize& m) {
  pb::TerminalSize p;
  if (m.rows) p.set_rows(*m.rows);
  if (m.cols) p.set_cols(*m.cols);
  return p;
}

CallerPipe from_proto(const pb::CallerPipe& p) {
  return {.pid = opt(p.has_pid(), p.pid()),
          .fd = opt(p.has_fd(), p.fd()),
          .connection_fd = opt(p.has_connection_fd(), p.connection_fd())};
}

pb::CallerPipe to_proto(const CallerPipe& m) {
  pb::CallerPipe p;
  if (m.pid) p.set_pid(*m.pid);
  if (m.fd) p.set_fd(*m.fd);
  if (m.connection_fd) p.set_connection_fd(*m.connection_fd);
  return p;
}

RunSandboxRequest from_proto(const pb::RunSandboxRequest& p) {
  RunSandboxRequest m;
  m.id = opt(p.has_id(), p.id());
  m.executable = opt(p.has_executable(), p.executable());
  m.args.assign(p.args().begin(), p.args().end());
  m.rootfs = opt(p.has_rootfs(), p.rootfs());
  m.workdir = opt(p.has_workdir(), p.workdir());
  m.outside_ip = opt(p.has_outside_ip(), p.outside_ip());
  m.inside_ip = opt(p.has_inside_ip(), p.inside_ip());
  m.uid = opt(p.has_uid(), p.uid());
  m.gid = opt(p.has_gid(), p.gid());
  m.timeout = opt(p.has_timeout(), p.timeout());
  m.memory_limit = opt(p.has_memory_limit(), p.memory_limit());
  m.cpu_quota = opt(p.has_cpu_quota(), p.cpu_quota());
  m.rw_mount = opt(p.has_rw_mount(), p.rw_mount());
  // The record is fresh, so insert meets no earlier key and copies every entry. The order in which
  // libprotobuf iterates its map does not matter here.
  m.environment_variables.insert(p.environment_variables().begin(),
                                 p.environment_variables().end());
  m.browser_downloads_mount = opt(p.has_browser_downloads_mount(), p.browser_downloads_mount());
  m.stream_output = opt(p.has_stream_output(), p.stream_output());
  m.stdin_data = opt(p.has_stdin(), p.stdin());
  // The record holds the mode as a plain number, so that it can also carry one that the schema
  // does not declare. The list entries further down use the NetworkMode enum instead.
  m.network_mode = opt(p.has_network_mode(), static_cast<int32_t>(p.network_mode()));
  m.network_allow.assign(p.network_allow().begin(), p.network_allow().end());
  m.tty = opt(p.has_tty(), p.tty());
  // Presence of a nested message is copied on its own: one that was sent empty becomes a
  // TerminalSize with both members absent, which is not the same as no terminal size at all.
  if (p.has_terminal_size()) m.terminal_size = from_proto(p.terminal_size());
  m.end_with_call = opt(p.has_end_with_call(), p.end_with_call());
  if (p.has_stdin_pipe()) m.stdin_pipe = from_proto(p.stdin_pipe());
  return m;
}

pb::RunSandboxRequest to_proto(const RunSandboxRequest& m) {
  pb::RunSandboxRequest p;
  if (m.id) p.set_id(*m.id);
  if (m.executable) p.set_executable(*m.executable);
  for (const auto& arg : m.args) p.add_args(arg);
  if (m.rootfs) p.set_rootfs(*m.rootfs);
  if (m.workdir) p.set_workdir(*m.workdir);
  if (m.outside_ip) p.set_outside_ip(*m.outside_ip);
  if (m.inside_ip) p.set_inside_ip(*m.inside_ip);
  if (m.uid) p.set_uid(*m.uid);
  if (m.gid) p.set_gid(*m.gid);
  if (m.timeout) p.set_timeout(*m.timeout);
  if (m.memory_limit) p.set_memory_limit(*m.memory_limit);
  if (m.cpu_quota) p.set_cpu_quota(*m.cpu_quota);
  if (m.rw_mount) p.set_rw_mount(*m.rw_mount);
  for (const auto& [key, value] : m.environment_variables) {
    (*p.mutable_environment_variables())[key] = value;
  }
  if (m.browser_downloads_mount) p.set_browser_downloads_mount(*m.browser_downloads_mount);
  if (m.stream_output) p.set_stream_output(*m.stream_output);
  if (m.stdin_data) p.set_stdin(*m.stdin_data);
  // The generated setter expects a declared enum value. The records converted in this direction
  // come from random_run_request, which draws only 0, 1 or 2.
  if (m.network_mode) p.set_network_mode(static_cast<pb::NetworkMode>(*m.network_mode));
  for (const auto& entry : m.network_allow) p.add_network_allow(entry);
  if (m.tty) p.set_tty(*m.tty);
  // mutable_terminal_size marks the field as present even if the converted message is empty. The
  // empty record is then written as a key with length zero instead of disappearing.
  if (m.terminal_size) *p.mutable_terminal_size() = to_proto(*m.terminal_size);
  if (m.end_with_call) p.set_end_with_call(*m.end_with_call);
  if (m.stdin_pipe) *p.mutable_stdin_pipe() = to_proto(*m.stdin_pipe);
  return p;
}

RunSandboxInput from_proto(const pb::RunSandboxInput& p) {
  RunSandboxInput m{.request = std::nullopt};
  if (p.has_request()) m.request = from_proto(p.request());
  m.stdin_data = opt(p.has_stdin(), p.stdin());
  m.stdin_eof = opt(p.has_stdin_eof(), p.stdin_eof());
  m.signal = opt(p.has_signal(), p.signal());
  if (p.has_resize()) m.resize = from_proto(p.resize());
  return m;
}

pb::RunSandboxInput to_proto(const RunSandboxInput& m) {
  pb::RunSandboxInput p;
  if (m.request) *p.mutable_request() = to_proto(*m.request);
  if (m.stdin_data) p.set_stdin(*m.stdin_data);
  if (m.stdin_eof) p.set_stdin_eof(*m.stdin_eof);
  if (m.signal) p.set_signal(*m.signal);
  if (m.resize) *p.mutable_resize() = to_proto(*m.resize);
  return p;
}

KillSandboxRequest from_proto(const pb::KillSandboxRequest& p) {
  return {.id = opt(p.has_id(), p.id()), .signal = opt(p.has_signal(), p.signal())};
}

pb::KillSandboxRequest to_proto(const KillSandboxRequest& m) {
  pb::KillSandboxRequest p;
  if (m.id) p.set_id(*m.id);
  if (m.signal) p.set_signal(*m.signal);
  return p;
}

RunSandboxResponse from_proto(const pb::RunSandboxResponse& p) {
  RunSandboxResponse m{.id = opt(p.has_id(), p.id()),
                       .status = opt(p.has_status(), p.status()),
                       .stats = std::nullopt};
  if (p.has_stats()) {
    const auto& s = p.stats();
    m.stats = RunStats{
        .max_memory_usage_bytes = opt(s.has_max_memory_usage_bytes(), s.max_memory_usage_bytes()),
        .total_cpu_time_sec = opt(s.has_total_cpu_time_sec(), s.total_cpu_time_sec()),
        .total_cpu_throttled_time_nano =
            opt(s.has_total_cpu_throttled_time_nano(), s.total_cpu_throttled_time_nano()),
        .oom_killed = opt(s.has_oom_killed(), s.oom_killed())};
  }
  if (p.has_output()) {
    m.output = OutputChunk{.fd = opt(p.output().has_fd(), p.output().fd()),
                           .data = opt(p.output().has_data(), p.output().data())};
  }
  m.exit_code = opt(p.has_exit_code(), p.exit_code());
  m.signal = opt(p.has_signal(), p.signal());
  m.error = opt(p.has_error(), p.error());
  return m;
}

pb::RunSandboxResponse to_proto(const RunSandboxResponse& m) {
  pb::RunSandboxResponse p;
  if (m.id) p.set_id(*m.id);
  if (m.status) p.set_status(*m.status);
  if (m.stats) {
    // Taking the mutable pointer before looking at the members makes stats present even when all
    // of them are absent. The output chunk below works the same way.
    auto* s = p.mutable_stats();
    if (m.stats->max_memory_usage_bytes) {
      s->set_max_memory_usage_bytes(*m.stats->max_memory_usage_bytes);
    }
    if (m.stats->total_cpu_time_sec) s->set_total_cpu_time_sec(*m.stats->total_cpu_time_sec);
    if (m.stats->total_cpu_throttled_time_nano) {
      s->set_total_cpu_throttled_time_nano(*m.stats->total_cpu_throttled_time_nano);
    }
    if (m.stats->oom_killed) s->set_oom_killed(*m.stats->oom_killed);
  }
  if (m.output) {
    auto* c = p.mutable_output();
    if (m.output->fd) c->set_fd(*m.output->fd);
    if (m.output->data) c->set_data(*m.output->data);
  }
  if (m.exit_code) p.set_exit_code(*m.exit_code);
  if (m.signal) p.set_signal(*m.signal);
  if (m.error) p.set_error(*m.error);
  return p;
}

KillSandboxResponse from_proto(const pb::KillSandboxResponse& p) {
  return {.id = opt(p.has_id(), p.id()), .status = opt(p.has_status(), p.status())};
}

pb::KillSandboxResponse to_proto(const KillSandboxResponse& m) {
  pb::KillSandboxResponse p;
  if (m.id) p.set_id(*m.id);
  if (m.status) p.set_status(*m.status);
  return p;
}

// There are no fields to carry over. Whatever unknown fields libprotobuf collected are dropped
// here, so any input that both sides accept compares as equal.
ListSandboxesRequest from_proto(const pb::ListSandboxesRequest&) {
  return {};
}
pb::ListSandboxesRequest to_proto(const ListSandboxesRequest&) {
  return {};
}
GetMetricsRequest from_proto(const pb::GetMetricsRequest&) {
  return {};
}
pb::GetMetricsRequest to_proto(const GetMetricsRequest&) {
  return {};
}

ListSandboxesResponse from_proto(const pb::ListSandboxesResponse& p) {
  ListSandboxesResponse m;
  for (const pb::SandboxInfo& info : p.sandboxes()) {
    m.sandboxes.push_back(SandboxInfo{
        .id = opt(info.has_id(), info.id()),
        .caller_uid = opt(info.has_caller_uid(), info.caller_uid()),
        .uid = opt(info.has_uid(), info.uid()),
        .executable = opt(info.has_executable(), info.executable()),
        .started_unix_ms = opt(info.has_started_unix_ms(), info.started_unix_ms()),
        .memory_bytes = opt(info.has_memory_bytes(), info.memory_bytes()),
        .cpu_time_ns = opt(info.has_cpu_time_ns(), info.cpu_time_ns()),
        .network_mode = opt(info.has_network_mode(), static_cast<NetworkMode>(info.network_mode())),
    });
  }
  return m;
}

pb::ListSandboxesResponse to_proto(const ListSandboxesResponse& m) {
  pb::ListSandboxesResponse p;
  for (const SandboxInfo& info : m.sandboxes) {
    pb::SandboxInfo* out = p.add_sandboxes();
    if (info.id) out->set_id(*info.id);
    if (info.caller_uid) out->set_caller_uid(*info.caller_uid);
    if (info.uid) out->set_uid(*info.uid);
    if (info.executable) out->set_executable(*info.executable);
    if (info.started_unix_ms) out->set_started_unix_ms(*info.started_unix_ms);
    if (info.memory_bytes) out->set_memory_bytes(*info.memory_bytes);
    if (info.cpu_time_ns) out->set_cpu_time_ns(*info.cpu_time_ns);
    // The cast carries the number across unchanged, so the two enums must give the same number to
    // the same mode.
    if (info.network_mode) out->set_network_mode(static_cast<pb::NetworkMode>(*info.network_mode));
  }
  return p;
}

GetMetricsResponse from_proto(const pb::GetMetricsResponse& p) {
  return {.text = opt(p.has_text(), p.text())};
}

pb::GetMetricsResponse to_proto(const GetMetricsResponse& m) {
  pb::GetMetricsResponse p;
  if (m.text) p.set_text(*m.text);
  return p;
}

// Map entries come out sorted by key, as the daemon writes them.
std::string serialize(const google::protobuf::MessageLite& message) {
  // The coded stream writes through a buffer and is still alive when the result is built. Trim
  // flushes that buffer into the string and gives back the unused room; without it the last bytes
  // could be missing. The byte count then sets the exact length of the copy.
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
  coded.Trim();
  return std::string(out.data(), coded.ByteCount());
}

// Records compared with floats by their bits, so that NaN equals itself.
template <class M>
bool same(const M& a, const M& b) {
  // A plain == would call two equal NaN quotas different and fail a correct round trip. The bits
  // are compared first, then the quota is cleared in copies of both records so that == can judge
  // the rest. Comparing bits also tells 0.0 from -0.0, which == would not.
  if constexpr (std::is_same_v<M, RunSandboxRequest>) {
    auto bits = [](const std::optional<float>& f) {
      return f ? std::optional<uint32_t>(std::bit_cast<uint32_t>(*f)) : std::nullopt;
    };
    if (bits(a.cpu_quota) != bits(b.cpu_quota)) return false;
    auto a2 = a, b2 = b;
    a2.cpu_quota = b2.cpu_quota = std::nullopt;
    return a2 == b2;
  } else if constexpr (std::is_same_v<M, RunSandboxInput>) {
    // Once presence is known to agree, testing a.request is enough before both are dereferenced.
    // The nested request goes through same again because it holds the float; it is then cleared in
    // the copies, as == on the whole input would compare that float directly.
    if (a.request.has_value() != b.request.has_value()) return false;
    if (a.request && !same(*a.request, *b.request)) return false;
    auto a2 = a, b2 = b;
    a2.request = b2.request = std::nullopt;
    return a2 == b2;
  } else {
    return a == b;
  }
}

// These overloads give round_trip and compare_on one name to call for their failure messages,
// whichever record they were instantiated with.
std::string describe(const RunSandboxRequest& m) {
  return to_text(m);
}
std::string describe(const RunSandboxInput& m) {
  return to_text(m);
}
std::string describe(const KillSandboxRequest& m) {
  return to_text(m);
}
std::string describe(const RunSandboxResponse& m) {
  return to_text(m);
}
std::string describe(const KillSandboxResponse& m) {
  return to_text(m);
}

// Declared ahead because ordinary lookup inside a template sees only the names declared before it,
// and the describe template below calls hex.
std::string hex(std::string_view bytes);
// The records without a text form of their own: their encoding.
template <class M>
requires std::is_same_v<M, ListSandboxesRequest> || std::is_same_v<M, GetMetricsRequest> ||
    std::is_same_v<M, ListSandboxesResponse> || std::is_same_v<M, GetMetricsResponse>
        std::string describe(const M& m) {
  return hex(encode(m));
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, a byte from 0x80 up would be negative
  // and index outside digits. Byte 0xc3 gives digits[12] and digits[3], so "c3".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Random values, biased toward the edges.

class Random {
 public:
  // The seed fixes the whole sequence, so a failing case comes back on the next run of the same
  // build. Adding, removing or reordering a draw changes everything drawn after it.
  explicit Random(uint64_t seed) : engine_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, since n - 1 wraps around for 0; mutate checks
  // for an empty string before it calls this.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(engine_); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  uint64_t bits() { return engine_(); }

  // A third of the values are edges, a third are below 1000 and a third have a random width.
  // Several edges sit where a varint grows by a byte: 127 takes one byte and 128 two, 16383 takes
  // two and 16384 three. Others sit where a cast to 32 bits changes sign or drops the high bits.
  uint64_t u64() {
    static constexpr uint64_t edges[] = {0,          1,          127,        128,
                                         16383,      16384,      0x7fffffff, 0x80000000,
                                         0xffffffff, 1ull << 32, 1ull << 63, ~0ull};
    switch (below(3)) {
      case 0:
        return edges[below(std::size(edges))];
      case 1:
        return below(1000);
      default:
        // The shift is 0 to 63, which stays within the defined range for 64 bits, and it spreads
        // the values over all bit lengths. Unshifted, nearly all of them would need nine or ten
        // varint bytes.
        return bits() >> below(64);
    }
  }

  // Joins 0 to 11 pieces. Each piece is a complete UTF-8 sequence, so any combination is valid
  // UTF-8; the daemon's decoder refuses anything else, and the round trips need strings it
  // accepts.
  std::string text() {
    using namespace std::literals;
    // The sv suffix takes the length from the literal. Built from a plain pointer, the "\0" piece
    // would be empty and no string would ever contain a zero byte.
    static constexpr std::string_view pieces[] = {"a"sv,
                                                  "Z"sv,
                                                  "/"sv,
                                                  " "sv,
                                                  "="sv,
                                                  "\""sv,
                                                  "\\"sv,
                                                  "\n"sv,
                                                  "\0"sv,
                                                  "\x7f"sv,
                                                  "\xc3\xa9"sv,
                                                  "\xe2\x82\xac"sv,
                                                  "\xf0\x9f\x98\x80"sv};
    std::string out;
    for (uint64_t n = below(12); n > 0; --n) out.append(pieces[below(std::size(pieces))]);
    return out;
  }

  // Keeps the low eight bits of each draw, so every byte value can occur. Unlike text, the result
  // is often not valid UTF-8.
  std::string exactly(size_t size) {
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(bits());
    return out;
  }

  // The length runs from 0 up to and including max, hence the + 1.
  std::string raw(size_t max) { return exactly(below(max + 1)); }

  // The value is an argument, so it has been drawn before the coin is tossed. A field that ends up
  // absent still uses up its draws.
  template <class T>
  std::optional<T> maybe(T value) {
    return chance(50) ? std::optional<T>(std::move(value)) : std::nullopt;
  }

 private:
  // The only state. The generators take Random by reference so that they all advance this one
  // engine; a copy would replay the same numbers.
  std::mt19937_64 engine_;
};

// The casts keep the low 32 bits, so the edge 1 << 32 becomes 0. Members of a braced initializer
// are evaluated in order, which keeps the draws in a fixed sequence.
TerminalSize random_terminal_size(Random& r) {
  return {.rows = r.maybe(static_cast<uint32_t>(r.u64())),
          .cols = r.maybe(static_cast<uint32_t>(r.u64()))};
}

RunSandboxRequest random_run_request(Random& r) {
  RunSandboxRequest m;
  m.id = r.maybe(static_cast<int64_t>(r.u64()));
  m.executable = r.maybe(r.text());
  for (uint64_t n = r.below(4); n > 0; --n) m.args.push_back(r.text());
  m.rootfs = r.maybe(r.text());
  m.workdir = r.maybe(r.text());
  m.outside_ip = r.maybe(r.text());
  m.inside_ip = r.maybe(r.text());
  m.uid = r.maybe(static_cast<uint32_t>(r.u64()));
  m.gid = r.maybe(static_cast<uint32_t>(r.u64()));
  m.timeout = r.maybe(r.u64());
  m.memory_limit = r.maybe(r.u64());
  // Half of the drawn quotas are arbitrary 32-bit patterns, NaN and the infinities included, which
  // is why same compares bits. The other half are eighths from 0 to 7.875, which a float holds
  // exactly.
  m.cpu_quota = r.maybe(r.chance(50) ? std::bit_cast<float>(static_cast<uint32_t>(r.bits()))
                                     : static_cast<float>(r.below(64)) / 8);
  m.rw_mount = r.maybe(r.text());
  // A key drawn twice overwrites the earlier value, so the map can end up with fewer than n
  // entries. The key may also be the empty string.
  for (uint64_t n = r.below(4); n > 0; --n) m.environment_variables[r.text()] = r.text();
  m.browser_downloads_mount = r.maybe(r.text());
  m.stream_output = r.maybe(r.chance(50));
  m.stdin_data = r.maybe(r.text());
  // Only declared modes: libprotobuf would not give back any other value as the field, and the
  // round trip would fail. Undeclared ones are left to the damaged input and to the test of known
  // differences.
  m.network_mode = r.maybe(static_cast<int32_t>(r.below(3)));
  for (uint64_t n = r.below(3); n > 0; --n) m.network_allow.push_back(r.text());
  m.tty = r.maybe(r.chance(50));
  // Both members inside are optional too, so a terminal size that is present but empty turns up as
  // well.
  if (r.chance(30)) m.terminal_size = random_terminal_size(r);
  m.end_with_call = r.maybe(r.chance(50));
  if (r.chance(30))
    m.stdin_pipe = CallerPipe{.pid = r.maybe(static_cast<uint32_t>(r.u64())),
                              .fd = r.maybe(static_cast<int32_t>(r.u64())),
                              .connection_fd = r.maybe(static_cast<int32_t>(r.u64()))};
  return m;
}

RunSandboxInput random_input(Random& r) {
  RunSandboxInput m{.request = std::nullopt};
  if (r.chance(30)) m.request = random_run_request(r);
  m.stdin_data = r.maybe(r.text());
  m.stdin_eof = r.maybe(r.chance(50));
  m.signal = r.maybe(static_cast<int32_t>(r.u64()));
  if (r.chance(30)) m.resize = random_terminal_size(r);
  return m;
}

KillSandboxRequest random_kill_request(Random& r) {
  return {.id = r.maybe(static_cast<int64_t>(r.u64())),
          .signal = r.maybe(static_cast<int32_t>(r.u64()))};
}

RunSandboxResponse random_run_response(Random& r) {
  RunSandboxResponse m{.id = r.maybe(static_cast<int64_t>(r.u64())),
                       .status = r.maybe(static_cast<int32_t>(r.u64())),
                       .stats = std::nullopt};
  if (r.chance(70)) {
    m.stats = RunStats{.max_memory_usage_bytes = r.maybe(r.u64()),
                       .total_cpu_time_sec = r.maybe(r.u64()),
                       .total_cpu_throttled_time_nano = r.maybe(r.u64()),
                       .oom_killed = r.maybe(r.chance(50))};
  }
  if (r.chance(50)) {
    m.output =
        OutputChunk{.fd = r.maybe(static_cast<uint32_t>(r.u64())), .data = r.maybe(r.text())};
  }
  m.exit_code = r.maybe(static_cast<int32_t>(r.u64()));
  m.signal = r.maybe(static_cast<int32_t>(r.u64()));
  m.error = r.maybe(r.text());
  return m;
}

KillSandboxResponse random_kill_response(Random& r) {
  return {.id = r.maybe(static_cast<int64_t>(r.u64())),
          .status = r.maybe(static_cast<int32_t>(r.u64()))};
}

ListSandboxesResponse random_list_response(Random& r) {
  ListSandboxesResponse m;
  for (uint64_t n = r.below(4); n > 0; --n) {
    m.sandboxes.push_back(SandboxInfo{
        .id = r.maybe(static_cast<int64_t>(r.u64())),
        .caller_uid = r.maybe(static_cast<uint32_t>(r.u64())),
        .uid = r.maybe(static_cast<uint32_t>(r.u64())),
        .executable = r.maybe(r.text()),
        .started_unix_ms = r.maybe(r.u64()),
        .memory_bytes = r.maybe(r.u64()),
        .cpu_time_ns = r.maybe(r.u64()),
        .network_mode = r.maybe(static_cast<NetworkMode>(r.below(3))),
    });
  }
  return m;
}

GetMetricsResponse random_metrics_response(Random& r) {
  return {.text = r.maybe(r.text())};
}

// Random wire bytes: a sequence of fields with canonical keys, any field number and wire type, and
// payloads that are sometimes well-formed and sometimes not.
void random_fields(Random& r, std::string& out, int depth) {
  // Seven bits to a byte, lowest first, with the top bit set on all but the last. 300 gives ac 02:
  // its low seven bits are 0x2c, marked as 0xac, and 300 >> 7 leaves 2.
  auto varint = [&](uint64_t value) {
    while (value >= 0x80) {
      out.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<char>(value));
  };
  for (uint64_t n = r.below(6); n > 0; --n) {
    // Mostly 1 to 19, to hit fields the schemas know. About one in seven is drawn from the whole
    // range of 29-bit field numbers, and about one in seventy is 0, which the format does not
    // allow.
    uint64_t field = r.chance(85) ? 1 + r.below(19) : r.chance(90) ? r.below(1u << 29) : 0;
    // Types 0 to 5 are the ones the format defines; 6 and 7 do not exist and make up the remaining
    // three percent.
    uint64_t wire_type = r.chance(97) ? r.below(6) : 6 + r.below(2);
    varint(field << 3 | wire_type);
    switch (wire_type) {
      case 0:
        if (r.chance(95)) {
          varint(r.u64());
        } else {
          // Between 1 and 11 continuation bytes with no final byte. A decoder takes the following
          // bytes as the rest of the number, or runs out of input.
          out.append(std::string(1 + r.below(11), '\x80'));
        }
        break;
      case 1:
        // One byte short in five percent of cases: the decoder then takes the eighth byte from the
        // next field, or finds the input at its end. The four-byte case below does the same.
        out.append(r.exactly(r.chance(95) ? 8 : 7));
        break;
      case 5:
        out.append(r.exactly(r.chance(95) ? 4 : 3));
        break;
      case 2: {
        std::string payload;
        switch (r.below(3)) {
          case 0:
            payload = r.text();
            break;
          case 1:
            payload = r.raw(8);
            break;
          default:
            // The limit ends the recursion: a call at depth 3 adds no further level and leaves the
            // payload empty. Nested fields let a payload pass as a submessage such as stats or a
            // terminal size.
            if (depth < 3) random_fields(r, payload, depth + 1);
        }
        // Now and then the length claims up to three bytes more than the payload has, so that it
        // swallows the start of the next field or points past the end.
        varint(r.chance(95) ? payload.size() : payload.size() + r.below(4));
        out.append(payload);
        break;
      }
      // A group has no length. Its fields follow directly in the same output until an end key with
      // wire type 4 and the same field number: field 3 opens with 1b and closes with 1c. One in
      // ten is left open, and a few of the closing keys name the wrong field.
      case 3:
        if (depth < 3) random_fields(r, out, depth + 1);
        if (r.chance(90)) varint((r.chance(95) ? field : field + 1) << 3 | 4);
        break;
      // Types 4, 6 and 7 get no payload: an end key without its group, and the two undefined
      // types.
      default:
        break;
    }
  }
}

// Makes one to three edits on its own copy of the bytes. An edit may change nothing, for instance
// an insertion of zero bytes.
std::string mutate(Random& r, std::string bytes, const std::string& other) {
  for (uint64_t n = 1 + r.below(3); n > 0; --n) {
    // The position is recomputed for every edit, since the one before may have changed the length.
    // For an empty string it is 0, which insert and resize accept, while the cases that touch an
    // existing byte check for emptiness themselves.
    size_t at = bytes.empty() ? 0 : r.below(bytes.size());
    switch (r.below(7)) {
      case 0:
        if (!bytes.empty()) bytes[at] ^= static_cast<char>(1 << r.below(8));
        break;
      case 1:
        if (!bytes.empty()) bytes[at] = static_cast<char>(r.bits());
        break;
      case 2:
        bytes.insert(at, r.raw(3));
        break;
      case 3:
        if (!bytes.empty()) bytes.erase(at, 1 + r.below(4));
        break;
      case 4:
        // The position is below the length, so a string that is not empty loses at least its last
        // byte.
        bytes.resize(at);
        break;
      case 5:
        // Repeats up to seven bytes in place. substr returns a separate string, so the insertion
        // does not read from the buffer it is changing.
        bytes.insert(at, bytes.substr(at, r.below(8)));
        break;
      default:
        // Two encodings in a row read as one message in which later single values replace earlier
        // ones and repeated fields grow. Where the other bytes come from a different record, the
        // same field numbers may arrive with other wire types.
        bytes.append(other);
    }
  }
  return bytes;
}

// libprotobuf reads keys and lengths with at most five bytes, where the daemon reads any varint of
// up to ten; only input with such a long varint may be refused by libprotobuf alone.
bool has_six_byte_varint(std::string_view bytes) {
  // Five bytes in a row with the top bit set mean that a varint there has at least six bytes: in
  // 88 80 80 80 80 00 the run reaches five at the last 80. The bytes are scanned without parsing,
  // so five high bytes inside a string count too.
  int run = 0;
  for (unsigned char c : bytes) {
    run = c >= 0x80 ? run + 1 : 0;
    if (run >= 5) return true;
  }
  return false;
}

// The daemon is stricter than libprotobuf: it checks UTF-8, refuses a known field sent with the
// wrong wire type (libprotobuf keeps it as an unknown field) and refuses keys beyond 32 bits
// (libprotobuf truncates them).
bool stricter_by_design(const DecodeError& error) {
  // The reasons are recognised by the decoder's message text, so a change of wording there has to
  // be repeated here. The last two are matched by their beginning only.
  return error.description == "invalid string value: data is not UTF-8 encoded" ||
         error.description.starts_with("invalid wire type: ") ||
         error.description.starts_with("invalid key value: ");
}

// Every call of compare_on raises exactly one of these counters, so their sum is the number of
// comparisons made.
struct Tally {
  int both_accept = 0;
  int both_refuse = 0;
  int daemon_stricter = 0;
  int libprotobuf_stricter = 0;
};

// An unknown network mode: the daemon keeps the value (to refuse the run with a reason), where
// libprotobuf moves it to the unknown fields and keeps any earlier known value.
template <class M>
void forget_unknown_mode(M& ours, M& theirs) {
  if constexpr (std::is_same_v<M, RunSandboxRequest>) {
    // Both sides are cleared, because libprotobuf may still hold an earlier known mode. With 1 and
    // then 7 on the wire, ours is 7 and theirs is 1, and neither takes part in the comparison. For
    // other record types the function does nothing.
    if (ours.network_mode && (*ours.network_mode < 0 || *ours.network_mode > 2))
      ours.network_mode = theirs.network_mode = std::nullopt;
  }
}

// Gives the same bytes to both decoders and sorts the outcome into four cases. If both accept, the
// records must be equal; if only one refuses, the refusal must be one of the known differences, or
// the test fails with the input in hex.
template <class Proto, class Decode>
void compare_on(std::string_view input, Decode decode, Tally& tally) {
  auto ours = decode(input);
  Proto theirs;
  bool theirs_ok = theirs.ParseFromArray(input.data(), static_cast<int>(input.size()));
  if (ours && theirs_ok) {
    ++tally.both_accept;
    // The converted record is kept in a variable because forget_unknown_mode may change it. The
    // failure message converts theirs afresh and so shows the mode libprotobuf really held.
    auto converted = from_proto(theirs);
    forget_unknown_mode(*ours, converted);
    EXPECT_TRUE(same(*ours, converted)) << hex(input) << "\n"
                                        << describe(*ours) << "\n"
                                        << describe(from_proto(theirs));
  } else if (!ours && !theirs_ok) {
    ++tally.both_refuse;
  } else if (!ours) {
    ++tally.daemon_stricter;
    EXPECT_TRUE(stricter_by_design(ours.error())) << hex(input) << ": " << ours.error().text();
  } else {
    ++tally.libprotobuf_stricter;
    EXPECT_TRUE(has_six_byte_varint(input)) << hex(input) << ": " << describe(*ours);
  }
}

// Every input goes through all nine decoders, whichever record it was made from. Bytes of one
// record read as another bring mismatched wire types and nested messages at no extra cost.
void compare_all(std::string_view input, Tally& tally) {
  compare_on<pb::RunSandboxRequest>(input, decode_run_sandbox_request, tally);
  compare_on<pb::KillSandboxRequest>(input, decode_kill_sandbox_request, tally);
  compare_on<pb::RunSandboxInput>(input, decode_run_sandbox_input, tally);
  compare_on<pb::RunSandboxResponse>(input, decode_run_sandbox_response, tally);
  compare_on<pb::KillSandboxResponse>(input, decode_kill_sandbox_response, tally);
  compare_on<pb::ListSandboxesRequest>(input, decode_list_sandboxes_request, tally);
  compare_on<pb::GetMetricsRequest>(input, decode_get_metrics_request, tally);
  compare_on<pb::ListSandboxesResponse>(input, decode_list_sandboxes_response, tally);
  compare_on<pb::GetMetricsResponse>(input, decode_get_metrics_response, tally);
}

class CodecDifferential : public ::testing::Test {
 protected:
  // libprotobuf logs invalid UTF-8 in debug builds; the daemon's refusal is what is under test.
  void SetUp() override { previous_ = google::protobuf::SetLogHandler(nullptr); }
  // The log handler belongs to the whole process, so the previous one is put back for whatever
  // runs after this test.
  void TearDown() override { google::protobuf::SetLogHandler(previous_); }

 private:
  google::protobuf::LogHandler* previous_ = nullptr;
};

// Checks one record in both directions: equal encodings, then each side reading the other's bytes.
// The ASSERT lines return only from this function, so the calling loop has to look at HasFailure
// itself.
template <class M, class Decode>
void round_trip(const M& m, Decode decode) {
  using Proto = decltype(to_proto(m));
  std::string ours = encode(m);
  std::string theirs = serialize(to_proto(m));
  // Compared as hex so that a failure prints readable bytes even when the encoding contains zeros
  // or control characters.
  EXPECT_EQ(hex(ours), hex(theirs)) << describe(m);

  auto decoded = decode(theirs);
  ASSERT_TRUE(decoded) << decoded.error().text() << "\n" << describe(m);
  EXPECT_TRUE(same(*decoded, m)) << describe(*decoded) << "\n" << describe(m);

  Proto parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours)) << describe(m);
  EXPECT_TRUE(same(from_proto(parsed), m)) << describe(from_proto(parsed)) << "\n" << describe(m);
}

TEST_F(CodecDifferential, RandomRecordsRoundTripThroughEitherSide) {
  Random r(0x5eed0001);
  for (int i = 0; i < 2000; ++i) {
    round_trip(random_run_request(r), decode_run_sandbox_request);
    round_trip(random_kill_request(r), decode_kill_sandbox_request);
    round_trip(random_input(r), decode_run_sandbox_input);
    round_trip(random_run_response(r), decode_run_sandbox_response);
    round_trip(random_kill_response(r), decode_kill_sandbox_response);
    round_trip(ListSandboxesRequest{}, decode_list_sandboxes_request);
    round_trip(GetMetricsRequest{}, decode_get_metrics_request);
    round_trip(random_list_response(r), decode_list_sandboxes_response);
    round_trip(random_metrics_response(r), decode_get_metrics_response);
    // Stops after the first round with a failure; otherwise one fault could print thousands of
    // long records.
    if (HasFailure()) break;
  }
}

TEST_F(CodecDifferential, RandomAndDamagedBytesAreAcceptedOrRefusedAlike) {
  Random r(0x5eed0002);
  Tally tally;
  for (int i = 0; i < 20000 && !HasFailure(); ++i) {
    std::string input;
    // Each of the five kinds of input gets 4000 of the 20000 rounds: plain noise, random fields,
    // and damaged encodings of a request, a response and a list.
    switch (i % 5) {
      case 0:
        input = r.raw(40);
        break;
      case 1:
        random_fields(r, input, 0);
        break;
      case 2:
        // The arguments all draw from r, and the language does not fix the order in which they are
        // evaluated, so another compiler may produce other inputs from the same seed. The appended
        // response reuses field numbers that mean something else in a request.
        input = mutate(r, encode(random_run_request(r)), encode(random_run_response(r)));
        break;
      case 3: {
        std::string fields;
        random_fields(r, fields, 0);
        input = mutate(r, encode(random_run_response(r)), fields);
        break;
      }
      default:
        input = mutate(r, encode(random_list_response(r)), encode(random_list_response(r)));
    }
    compare_all(input, tally);
  }
  std::printf("both accept %d, both refuse %d, only the daemon refuses %d, only libprotobuf %d\n",
              tally.both_accept, tally.both_refuse, tally.daemon_stricter,
              tally.libprotobuf_stricter);
  // Both outcomes must be well represented, or the comparison says little.
  EXPECT_GT(tally.both_accept, 5000);
  // Nine comparisons for each of 20000 inputs make 180000 in all, so either threshold asks for
  // under three percent of them.
  EXPECT_GT(tally.both_refuse, 5000);
}

TEST_F(CodecDifferential, KnownDifferencesFromLibprotobuf) {
  Tally tally;
  // A six-byte key for field 1: a valid varint for the daemon, too long for libprotobuf.
  compare_all(std::string("\x88\x80\x80\x80\x80\x00\x05", 7), tally);
  // cpu_quota as a varint: libprotobuf keeps it as an unknown field.
  compare_all(std::string("\x60\x01"), tally);
  // Invalid UTF-8 in a string: libprotobuf does not check proto2 strings.
  compare_all(std::string("\x12\x01\xff"), tally);
  // A network mode outside the enum is dropped by both (an earlier valid one stays).
  for (std::string info : {std::string("\x40\x07", 2), std::string("\x40\x02\x40\x09", 4),
                           std::string("\x40\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)}) {
    // Wraps the entry as field 1 of the list: key 0a, the length, then the bytes. The entries are
    // 2, 4 and 11 bytes long, all below 128, so one byte holds the length.
    const std::string list = "\x0a" + std::string(1, static_cast<char>(info.size())) + info;
    compare_all(list, tally);
    auto decoded = decode_list_sandboxes_response(list);
    ASSERT_TRUE(decoded);
    // The four-byte entry sends mode 2 and then 9; the 9 is dropped and 2 stays. The other two
    // send only 7 and only -1, the latter as a ten-byte varint, so no mode is left.
    EXPECT_EQ(decoded->sandboxes.at(0).network_mode,
              info.size() == 4 ? std::optional(NetworkMode::AllowList) : std::nullopt);
  }
  // An unknown network mode after a known one: the daemon keeps the last value, 7, to refuse it.
  const std::string modes("\x90\x01\x01\x90\x01\x07", 6);
  // The bytes 90 01 are the key of field 18 with wire type 0, so this input sends mode 1 and then
  // mode 7.
  auto ours = decode_run_sandbox_request(modes);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->network_mode, 7);
  pb::RunSandboxRequest theirs;
  ASSERT_TRUE(theirs.ParseFromString(modes));
  EXPECT_EQ(theirs.network_mode(), pb::NETWORK_NONE);
  // compare_all has already checked the reason for each difference. These two lines make sure that
  // the differences still occur: if both sides came to agree on these inputs, the counters would
  // stay at 0 and the test would fail.
  EXPECT_GT(tally.libprotobuf_stricter, 0);
  EXPECT_GT(tally.daemon_stricter, 0);
}

}  // namespace
}  // namespace qo::api
