// The qo.sandbox messages (schema: sandbox.proto) as plain records with presence per field, and the
// daemon's own wire codec for them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo::api {

// The wire values of sandbox.proto's NetworkMode, as a request carries them: the request keeps a
// value outside the enum so that the daemon can refuse it with a reason (`NetworkMode` below is
// the decoded enum of the answers).
inline constexpr int32_t NETWORK_OUTBOUND = 0;
inline constexpr int32_t NETWORK_NONE = 1;
inline constexpr int32_t NETWORK_ALLOW_LIST = 2;
struct TerminalSize {
  std::optional<uint32_t> rows;
  std::optional<uint32_t> cols;
  bool operator==(const TerminalSize&) const = default;
};

struct CallerPipe {
  std::optional<uint32_t> pid;
  std::optional<int32_t> fd;
  std::optional<int32_t> connection_fd;
  bool operator==(const CallerPipe&) const = default;
};

struct RunSandboxRequest {
  std::optional<int64_t> id;
  std::optional<std::string> executable;
  std::vector<std::string> args;
  std::optional<std::string> rootfs;
  std::optional<std::string> workdir;
  std::optional<std::string> outside_ip;
  std::optional<std::string> inside_ip;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint64_t> timeout;
  std::optional<uint64_t> memory_limit;
  std::optional<float> cpu_quota;
  std::optional<std::string> rw_mount;
  std::map<std::string, std::string> environment_variables;
  std::optional<std::string> browser_downloads_mount;
  std::optional<bool> stream_output = {};
  // Bytes, not text: no UTF-8 check.
  std::optional<std::string> stdin_data = {};
  // The raw wire value, an unknown one included, so that the daemon can refuse it with a reason
  // (libprotobuf would move it to the unknown fields, as if the field were absent).
  std::optional<int32_t> network_mode = {};
  std::vector<std::string> network_allow = {};
  std::optional<bool> tty = {};
  std::optional<TerminalSize> terminal_size = {};
  std::optional<bool> end_with_call = {};
  std::optional<CallerPipe> stdin_pipe = {};
  bool operator==(const RunSandboxRequest&) const = default;
};

struct RunSandboxInput {
  std::optional<RunSandboxRequest> request = {};
  std::optional<std::string> stdin_data = {};
  std::optional<bool> stdin_eof = {};
  std::optional<int32_t> signal = {};
  std::optional<TerminalSize> resize = {};
  bool operator==(const RunSandboxInput&) const = default;
};

struct KillSandboxRequest {
  std::optional<int64_t> id;
  std::optional<int32_t> signal = {};
  bool operator==(const KillSandboxRequest&) const = default;
};

struct RunStats {
  std::optional<uint64_t> max_memory_usage_bytes;
  std::optional<uint64_t> total_cpu_time_sec;
  std::optional<uint64_t> total_cpu_throttled_time_nano;
  // Present (and true) only when the kernel's OOM killer killed a process of the run.
  std::optional<bool> oom_killed;
  bool operator==(const RunStats&) const = default;
};

// Bytes the program wrote on descriptor `fd` (1 stdout, 2 stderr).
struct OutputChunk {
  std::optional<uint32_t> fd = {};
  std::optional<std::string> data = {};
  bool operator==(const OutputChunk&) const = default;
};

struct RunSandboxResponse {
  std::optional<int64_t> id;
  std::optional<int32_t> status;
  std::optional<RunStats> stats;
  // Fields added later, given defaults so that records written without them still build.
  std::optional<OutputChunk> output = {};
  std::optional<int32_t> exit_code = {};
  std::optional<int32_t> signal = {};
  // Why the daemon ended the run (one line, as logged), when it did rather than the program.
  std::optional<std::string> error = {};
  bool operator==(const RunSandboxResponse&) const = default;
};

struct KillSandboxResponse {
  std::optional<int64_t> id;
  std::optional<int32_t> status;
  bool operator==(const KillSandboxResponse&) const = default;
};

// How a run reaches the network. Proto2 enums are closed: a decoder keeps only these values.
enum class NetworkMode : int32_t { Outbound = 0, None = 1, AllowList = 2 };

struct ListSandboxesRequest {
  bool operator==(const ListSandboxesRequest&) const = default;
};

// One live run, as ListSandboxes reports it.
struct SandboxInfo {
  std::optional<int64_t> id = {};
  std::optional<uint32_t> caller_uid = {};
  std::optional<uint32_t> uid = {};
  std::optional<std::string> executable = {};
  std::optional<uint64_t> started_unix_ms = {};
  std::optional<uint64_t> memory_bytes = {};
  std::optional<uint64_t> cpu_time_ns = {};
  std::optional<NetworkMode> network_mode = {};
  bool operator==(const SandboxInfo&) const = default;
};

struct ListSandboxesResponse {
  std::vector<SandboxInfo> sandboxes;
  bool operator==(const ListSandboxesResponse&) const = default;
};

struct GetMetricsRequest {
  bool operator==(const GetMetricsRequest&) const = default;
};

struct GetMetricsResponse {
  std::optional<std::string> text;
  bool operator==(const GetMetricsResponse&) const = default;
};

// A decoding failure: the error's description with the context of each enclosing field. text()
// renders every (message, field) pair innermost first, then the description, as in
// "RunSandboxRequest.cpu_quota: invalid wire type: Varint (expected ThirtyTwoBit)" or
// "EnvironmentVariablesEntry.value: RunSandboxRequest.environment_variables: invalid string value:
// data is not UTF-8 encoded". Errors outside any known field (a bad key, a broken unknown field)
// carry no context.
struct DecodeError {
  std::string description;
  // (message name, field name) pairs, innermost first.
  std::vector<std::pair<std::string, std::string>> context;
  std::string text() const;
};

// Decoders: a singular field's last value wins (a nested RunStats merges), `args` appends, a map
// entry inserts or replaces (a missing key or value is the empty string), `uid` and `gid` keep
// the low 32 bits, unknown fields of every wire type are skipped. Unknown groups must close with
// the matching end tag, or the error is "unexpected end group tag" (or "buffer underflow" when the
// message ends inside one).
std::expected<RunSandboxRequest, DecodeError> decode_run_sandbox_request(std::string_view bytes);
std::expected<KillSandboxRequest, DecodeError> decode_kill_sandbox_request(std::string_view bytes);
// Both have no fields: every field is unknown and skipped, but the bytes must still be well-formed.
std::expected<ListSandboxesRequest, DecodeError> decode_list_sandboxes_request(
    std::string_view bytes);
std::expected<GetMetricsRequest, DecodeError> decode_get_metrics_request(std::string_view bytes);
// Responses are decoded too, for clients and tests. A `network_mode` outside the enum is dropped,
// as proto2 drops an unknown value of a closed enum (an earlier valid value stays).
// A nested request, like a nested RunStats, merges into what came before.
std::expected<RunSandboxInput, DecodeError> decode_run_sandbox_input(std::string_view bytes);
// Responses are decoded too, for clients and tests.
std::expected<RunSandboxResponse, DecodeError> decode_run_sandbox_response(std::string_view bytes);
std::expected<KillSandboxResponse, DecodeError> decode_kill_sandbox_response(
    std::string_view bytes);
std::expected<ListSandboxesResponse, DecodeError> decode_list_sandboxes_response(
    std::string_view bytes);
std::expected<GetMetricsResponse, DecodeError> decode_get_metrics_response(std::string_view bytes);

// Encoders: fields in ascending number, absent ones left out, map entries in key order with both
// key and value written, a present `stats` or `output` written even when empty.
std::string encode(const RunSandboxRequest& message);
std::string encode(const KillSandboxRequest& message);
std::string encode(const RunSandboxInput& message);
std::string encode(const RunSandboxResponse& message);
std::string encode(const KillSandboxResponse& message);
std::string encode(const ListSandboxesRequest& message);
std::string encode(const GetMetricsRequest& message);
std::string encode(const SandboxInfo& message);
std::string encode(const ListSandboxesResponse& message);
std::string encode(const GetMetricsResponse& message);

// One-line text form for the debug log: the record name, then every field in field-number order,
// as in `RunSandboxRequest { id: Some(7), executable: None, args: ["-c"], ...,
// environment_variables:
// {"A": "1"}, ... }`. Byte fields (stdin, output data) show only their length, as `Some(5 bytes)`,
// so that a run's input or output never lands in the log through them.
std::string to_text(const RunSandboxRequest& message);
std::string to_text(const KillSandboxRequest& message);
std::string to_text(const TerminalSize& message);
std::string to_text(const CallerPipe& message);
std::string to_text(const RunSandboxInput& message);
std::string to_text(const RunStats& message);
std::string to_text(const OutputChunk& message);
std::string to_text(const RunSandboxResponse& message);
std::string to_text(const KillSandboxResponse& message);

}  // namespace qo::api
