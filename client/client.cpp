#include "client/client.h"

#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "base/unique_fd.h"

namespace qo::client {
namespace {

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Reads the one answer of a server-streaming call and its final status.
template <typename Response>
std::expected<Response, CallError> finish(grpc::ClientReaderInterface<Response>& reader) {
  Response response;
  bool answered = reader.Read(&response);
  if (answered) {
    // The daemon sends one message; anything after it is read off and ignored.
    Response extra;
    while (reader.Read(&extra)) {
    }
  }
  grpc::Status status = reader.Finish();
  if (!status.ok()) {
    return std::unexpected(CallError{status.error_code(), one_line(status.error_message())});
  }
  if (!answered) {
    return std::unexpected(
        CallError{grpc::StatusCode::OK, "the daemon ended the call without an answer"});
  }
  return response;
}

void set_deadline(grpc::ClientContext& context, std::optional<std::chrono::milliseconds> deadline) {
  if (deadline) context.set_deadline(std::chrono::system_clock::now() + *deadline);
}

std::string host_path(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

std::expected<grpc::health::v1::HealthCheckResponse, CallError> check_health(
    const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds deadline) {
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  grpc::TemplatedGenericStub<HealthCheckRequest, HealthCheckResponse> stub(channel);
  grpc::ClientContext context;
  set_deadline(context, deadline);
  HealthCheckRequest request;
  HealthCheckResponse response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  if (!status.ok())
    return std::unexpected(CallError{status.error_code(), one_line(status.error_message())});
  return response;
}

std::expected<std::string, std::string> read_address_file(const std::string& path) {
  auto failed = [&path](int error) {
    return std::unexpected("cannot read " + path + ": " + std::strerror(error) +
                           " (is qo-sandboxd running?)");
  };
  ::qo::base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return failed(errno);
  std::string text;
  char buffer[256];
  // An address is short; anything much longer is not an address file.
  while (text.size() < 4096) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  auto addr = cli::parse_address(text);
  if (!addr) return std::unexpected(path + ": " + addr.error());
  return *addr;
}

std::shared_ptr<grpc::Channel> connect(const std::string& addr, bool own_connection) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  if (own_connection) arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), arguments);
}

std::expected<sandbox::RunSandboxResponse, CallError> run_sandbox(
    sandbox::Sandboxd::Stub& stub, const sandbox::RunSandboxRequest& request,
    std::optional<std::chrono::milliseconds> deadline) {
  grpc::ClientContext context;
  set_deadline(context, deadline);
  auto reader = stub.RunSandbox(&context, request);
  return finish(*reader);
}

std::expected<sandbox::RunSandboxResponse, CallError> run_sandbox_streaming(
    sandbox::Sandboxd::Stub& stub, const sandbox::RunSandboxRequest& request,
    const OutputHandler& output) {
  grpc::ClientContext context;
  auto reader = stub.RunSandbox(&context, request);
  sandbox::RunSandboxResponse message;
  std::optional<sandbox::RunSandboxResponse> answer;
  while (reader->Read(&message)) {
    if (answer) continue;  // nothing follows the final message; anything that does is ignored
    if (message.has_status()) {
      answer = std::move(message);
    } else if (message.has_output()) {
      output(message.output().fd(), message.output().data());
    }
    message.Clear();
  }
  grpc::Status status = reader->Finish();
  if (!status.ok()) {
    return std::unexpected(CallError{status.error_code(), one_line(status.error_message())});
  }
  if (!answer) {
    return std::unexpected(
        CallError{grpc::StatusCode::OK, "the daemon ended the call without an answer"});
  }
  return std::move(*answer);
}

std::expected<sandbox::KillSandboxResponse, CallError> kill_sandbox(
    sandbox::Sandboxd::Stub& stub, std::int64_t id,
    std::optional<std::chrono::milliseconds> deadline) {
  grpc::ClientContext context;
  set_deadline(context, deadline);
  sandbox::KillSandboxRequest request;
  request.set_id(id);
  auto reader = stub.KillSandbox(&context, request);
  return finish(*reader);
}

sandbox::RunSandboxRequest make_run_request(const cli::RunArgs& run, std::int64_t id) {
  sandbox::RunSandboxRequest request;
  request.set_id(id);
  request.set_executable(run.program);
  for (const std::string& arg : run.args) request.add_args(arg);
  if (run.rootfs) request.set_rootfs(host_path(*run.rootfs));
  if (run.workdir) request.set_workdir(*run.workdir);
  if (run.outside_ip) request.set_outside_ip(*run.outside_ip);
  if (run.inside_ip) request.set_inside_ip(*run.inside_ip);
  if (run.uid) request.set_uid(*run.uid);
  if (run.gid) request.set_gid(*run.gid);
  if (run.timeout) request.set_timeout(*run.timeout);
  if (run.memory_limit) request.set_memory_limit(*run.memory_limit);
  if (run.cpu_quota) request.set_cpu_quota(*run.cpu_quota);
  if (run.rw_mount) request.set_rw_mount(host_path(*run.rw_mount));
  if (run.downloads_mount) request.set_browser_downloads_mount(host_path(*run.downloads_mount));
  for (const auto& [name, value] : run.env) {
    (*request.mutable_environment_variables())[name] = value;
  }
  return request;
}

cli::RunResult run_result(const sandbox::RunSandboxResponse& response) {
  cli::RunResult result;
  if (response.has_status()) result.status = response.status();
  if (response.has_stats()) {
    const auto& stats = response.stats();
    if (stats.has_max_memory_usage_bytes()) {
      result.max_memory_usage_bytes = stats.max_memory_usage_bytes();
    }
    if (stats.has_total_cpu_time_sec()) result.total_cpu_time_sec = stats.total_cpu_time_sec();
    if (stats.has_total_cpu_throttled_time_nano()) {
      result.total_cpu_throttled_time_nano = stats.total_cpu_throttled_time_nano();
    }
    result.oom_killed = stats.has_oom_killed() && stats.oom_killed();
  }
  if (response.has_exit_code()) result.exit_code = response.exit_code();
  if (response.has_signal()) result.signal = response.signal();
  return result;
}

}  // namespace qo::client
