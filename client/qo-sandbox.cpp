// qo-sandbox: runs one program in a sandbox of qo-sandboxd, kills a run, or asks whether the
// daemon serves.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/cli.h"
#include "client/client.h"

namespace {

using namespace qo;

// Kill and health answer at once; the bound only covers a daemon that hangs.
constexpr auto KILL_DEADLINE = std::chrono::seconds(30);

int fail(int code, const std::string& message) {
  std::cerr << "qo-sandbox: " << message << "\n";
  return code;
}

int call_failed(const client::CallError& error, const std::string& addr) {
  if (error.unreachable()) {
    return fail(cli::EXIT_UNAVAILABLE,
                "cannot reach qo-sandboxd at " + addr + ": " + error.message + " (is it running?)");
  }
  if (error.code == grpc::StatusCode::OK) return fail(cli::EXIT_PROTOCOL, error.message);
  std::string text =
      "the daemon answered with gRPC status " + std::to_string(static_cast<int>(error.code));
  if (!error.message.empty()) text += ": " + error.message;
  return fail(cli::EXIT_PROTOCOL, text);
}

// An interrupted client would leave its run going in the daemon, so the first SIGINT, SIGTERM or
// SIGHUP kills the run (its call then ends as failed); a second one ends the client at once.
class KillOnSignal {
 public:
  KillOnSignal(sandbox::Sandboxd::Stub& stub, std::int64_t id)
      : thread_([&stub, id](std::stop_token stop) { watch(stop, stub, id); }) {}

  // Must run before any other thread exists so that every thread inherits the blocked set.
  static void block_signals() {
    sigset_t set = signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
  }

  static void watch(std::stop_token stop, sandbox::Sandboxd::Stub& stub, std::int64_t id) {
    sigset_t set = signals();
    const timespec tick{0, 100'000'000};
    bool killed = false;
    while (!stop.stop_requested()) {
      int signal = sigtimedwait(&set, nullptr, &tick);
      if (signal < 0) continue;
      if (killed) std::_Exit(128 + signal);
      killed = true;
      std::cerr << "qo-sandbox: interrupted, killing run " << id << "\n";
      if (!kill_run(stop, stub, id)) {
        std::cerr << "qo-sandbox: the run could not be killed\n";
        std::_Exit(128 + signal);
      }
    }
  }

  // A run is registered only once its process has started, so "not found" is retried for a
  // while; the run's own answer ends the wait as well.
  static bool kill_run(std::stop_token stop, sandbox::Sandboxd::Stub& stub, std::int64_t id) {
    for (int attempt = 0; attempt < 50 && !stop.stop_requested(); ++attempt) {
      auto answer = client::kill_sandbox(stub, id, KILL_DEADLINE);
      if (!answer) return false;
      if (answer->status() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return stop.stop_requested();
  }

  std::jthread thread_;
};

int run(const cli::RunArgs& args, const std::string& addr) {
  std::int64_t id = args.id ? *args.id : cli::random_id();
  if (!args.id) std::cerr << "qo-sandbox: run id " << id << "\n";
  auto channel = client::connect(addr);
  auto stub = sandbox::Sandboxd::NewStub(channel);
  auto request = client::make_run_request(args, id);
  std::expected<sandbox::RunSandboxResponse, client::CallError> answer;
  {
    KillOnSignal kill_on_signal(*stub, id);
    answer = client::run_sandbox(*stub, request);
  }
  if (!answer) return call_failed(answer.error(), addr);
  cli::RunResult result = client::run_result(*answer);
  std::cout << cli::format_run_result(result) << std::flush;
  return cli::run_exit_code(result.status);
}

int kill(const cli::KillArgs& args, const std::string& addr) {
  auto stub = sandbox::Sandboxd::NewStub(client::connect(addr));
  auto answer = client::kill_sandbox(*stub, args.id, KILL_DEADLINE);
  if (!answer) return call_failed(answer.error(), addr);
  if (!answer->has_status()) return fail(cli::EXIT_PROTOCOL, "the answer has no status");
  switch (answer->status()) {
    case 1:
      std::cout << "killed\n";
      return 0;
    case 3:
      std::cout << "not found\n";
      return 1;
    default:
      return fail(cli::EXIT_PROTOCOL, "unknown kill status " + std::to_string(answer->status()));
  }
}

int health(const std::string& addr) {
  auto answer = client::check_health(client::connect(addr), KILL_DEADLINE);
  if (!answer) return call_failed(answer.error(), addr);
  std::cout << grpc::health::v1::HealthCheckResponse::ServingStatus_Name(answer->status()) << "\n";
  return answer->status() == grpc::health::v1::HealthCheckResponse::SERVING ? 0 : cli::EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  KillOnSignal::block_signals();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto invocation = cli::parse_command_line(args);
  if (!invocation) return fail(cli::EXIT_USAGE, invocation.error() + " (see qo-sandbox --help)");
  if (std::holds_alternative<cli::HelpArgs>(invocation->command)) {
    std::cout << cli::usage();
    return 0;
  }
  std::string addr;
  if (invocation->addr) {
    addr = *invocation->addr;
  } else {
    auto found = client::read_address_file();
    if (!found) return fail(cli::EXIT_UNAVAILABLE, found.error());
    addr = *found;
  }
  if (auto* run_args = std::get_if<cli::RunArgs>(&invocation->command)) return run(*run_args, addr);
  if (std::holds_alternative<cli::HealthArgs>(invocation->command)) return health(addr);
  return kill(std::get<cli::KillArgs>(invocation->command), addr);
}
