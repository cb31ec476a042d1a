// qo-sandbox: runs one program in a sandbox of qo-sandboxd, kills a run, asks whether the daemon
// serves, lists the live runs or prints the daemon's metrics.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "client/cli.h"
#include "client/client.h"

namespace {

using namespace qo;

// Kill, health, ps and metrics answer at once; the bound only covers a daemon that hangs.
constexpr auto KILL_DEADLINE = std::chrono::seconds(30);

int fail(int code, const std::string& message) {
  std::cerr << "qo-sandbox: " << message << "\n";
  return code;
}

// The daemon's address, and whether its listener must be root's.
struct Daemon {
  std::string addr;
  client::PeerCheck peer_check = client::PeerCheck::RootListener;
};

int call_failed(const client::CallError& error, const std::string& addr) {
  if (error.untrusted_peer)
    return fail(cli::EXIT_UNAVAILABLE, error.message + "; nothing was sent");
  if (error.unreachable()) {
    return fail(cli::EXIT_UNAVAILABLE,
                "cannot reach qo-sandboxd at " + addr + ": " + error.message + " (is it running?)");
  }
  if (error.code == client::STATUS_OK) return fail(cli::EXIT_PROTOCOL, error.message);
  std::string text = "the daemon answered with gRPC status " + std::to_string(error.code);
  if (!error.message.empty()) text += ": " + error.message;
  return fail(cli::EXIT_PROTOCOL, text);
}

// An interrupted client would leave its run going in the daemon, so the first SIGINT, SIGTERM or
// SIGHUP kills the run (its call then ends as failed); a second one ends the client at once. The
// watcher sleeps in poll on a signalfd and an eventfd, so that it ends the moment the answer is in;
// its kill goes over a connection of its own, made only when a signal comes.
class KillOnSignal {
 public:
  KillOnSignal(const Daemon& daemon, std::int64_t id)
      : signals_(make_signalfd()), stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this, daemon, id] {
          client::Connection connection(daemon.addr, daemon.peer_check);
          watch(connection, id);
        }) {}
  KillOnSignal(const KillOnSignal&) = delete;
  KillOnSignal& operator=(const KillOnSignal&) = delete;

  ~KillOnSignal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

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

  static ::qo::base::UniqueFd make_signalfd() {
    sigset_t set = signals();
    return ::qo::base::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  }

  // True when the client is done (the answer is in) before `timeout_ms` (-1: no bound); the
  // signal taken, if one came first.
  bool wait(int timeout_ms, int& signal) {
    pollfd watched[] = {{stop_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    while (true) {
      int ready = ::poll(watched, 2, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || watched[0].revents != 0) return ready != 0;
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) == sizeof info) {
        signal = static_cast<int>(info.ssi_signo);
        return false;
      }
    }
  }

  void watch(client::Connection& connection, std::int64_t id) {
    bool killed = false;
    while (true) {
      int signal = 0;
      if (wait(-1, signal)) return;
      if (signal == 0) continue;
      if (killed) std::_Exit(128 + signal);
      killed = true;
      std::cerr << "qo-sandbox: interrupted, killing run " << id << "\n";
      if (!kill_run(connection, id)) {
        std::cerr << "qo-sandbox: the run could not be killed\n";
        std::_Exit(128 + signal);
      }
    }
  }

  // A run is registered only once its process has started, so "not found" is retried for a
  // while; the run's own answer ends the wait as well.
  bool kill_run(client::Connection& connection, std::int64_t id) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto answer = client::kill_sandbox(connection, id, KILL_DEADLINE);
      if (!answer) return false;
      if (answer->status == 1) return true;
      int signal = 0;
      if (wait(100, signal)) return true;
      if (signal != 0) std::_Exit(128 + signal);
    }
    return false;
  }

  ::qo::base::UniqueFd signals_;
  ::qo::base::UniqueFd stop_;
  std::thread thread_;
};

// The client's standard input when it is not a terminal: everything up to end of file. Nothing
// when there is none to read (a terminal, or no descriptor 0).
std::expected<std::optional<std::string>, std::string> read_input(std::size_t limit) {
  if (::isatty(STDIN_FILENO) == 1) return std::nullopt;
  std::string input;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && input.empty() && (errno == EBADF || errno == EISDIR)) return std::nullopt;
    if (n < 0) return std::unexpected("cannot read standard input: " + base::errno_message(errno));
    if (n == 0) return input;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > limit) {
      return std::unexpected("standard input is larger than the " + std::to_string(limit) +
                             " bytes a run can take (the daemon's message size limit); nothing was "
                             "run");
    }
  }
}

int run(const cli::RunArgs& args, const Daemon& daemon) {
  std::int64_t id = args.id ? *args.id : cli::random_id();
  auto request = client::make_run_request(args, id);
  request.stream_output = true;
  // Room for the rest of the request and the field's own key and length.
  const std::size_t overhead = api::encode(request).size() + 16;
  auto input =
      read_input(client::MAX_REQUEST_SIZE > overhead ? client::MAX_REQUEST_SIZE - overhead : 0);
  if (!input) return fail(cli::EXIT_USAGE, input.error());
  if (*input) request.stdin_data = std::move(**input);
  if (args.stats && !args.id) std::cerr << "qo-sandbox: run id " << id << "\n";
  client::Connection connection(daemon.addr, daemon.peer_check);
  std::expected<api::RunSandboxResponse, client::CallError> answer;
  {
    KillOnSignal kill_on_signal(daemon, id);
    answer = client::run_sandbox_streaming(
        connection, request, [](std::uint32_t fd, std::string_view data) {
          // A closed reader ends the client with SIGPIPE, as it would the program.
          (void)base::write_all(fd == 2 ? STDERR_FILENO : STDOUT_FILENO, data);
        });
  }
  if (!answer) return call_failed(answer.error(), daemon.addr);
  cli::RunResult result = client::run_result(*answer);
  int code = cli::run_exit_code(result);
  if (args.stats) std::cerr << cli::format_run_result(result) << std::flush;
  if (code == cli::EXIT_RUN_NOT_STARTED)
    std::cerr << "qo-sandbox: the run failed before the program started (see the daemon's log)\n";
  if (code == cli::EXIT_PROTOCOL)
    std::cerr << "qo-sandbox: " << cli::run_status_word(result.status) << "\n";
  return code;
}

int kill(const cli::KillArgs& args, const Daemon& daemon) {
  client::Connection connection(daemon.addr, daemon.peer_check);
  auto answer = client::kill_sandbox(connection, args.id, KILL_DEADLINE);
  if (!answer) return call_failed(answer.error(), daemon.addr);
  if (!answer->status) return fail(cli::EXIT_PROTOCOL, "the answer has no status");
  switch (*answer->status) {
    case 1:
      std::cout << "killed\n";
      return 0;
    case 3:
      std::cout << "not found\n";
      return 1;
    default:
      return fail(cli::EXIT_PROTOCOL, "unknown kill status " + std::to_string(*answer->status));
  }
}

int health(const Daemon& daemon) {
  client::Connection connection(daemon.addr, daemon.peer_check);
  auto answer = client::check_health(connection, KILL_DEADLINE);
  if (!answer) return call_failed(answer.error(), daemon.addr);
  std::cout << client::health_status_name(*answer) << "\n";
  return *answer == client::HEALTH_SERVING ? 0 : cli::EXIT_FAILED;
}

int ps(const cli::PsArgs& args, const Daemon& daemon) {
  client::Connection connection(daemon.addr, daemon.peer_check);
  auto answer = client::list_sandboxes(connection, KILL_DEADLINE);
  if (!answer) return call_failed(answer.error(), daemon.addr);
  std::vector<cli::SandboxRow> rows;
  for (const api::SandboxInfo& info : *answer) rows.push_back(client::sandbox_row(info));
  if (args.json) {
    std::cout << cli::format_sandbox_json(rows);
  } else {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::cout << cli::format_sandbox_table(rows, static_cast<std::uint64_t>(now.count()));
  }
  return 0;
}

int metrics(const Daemon& daemon) {
  client::Connection connection(daemon.addr, daemon.peer_check);
  auto answer = client::get_metrics(connection, KILL_DEADLINE);
  if (!answer) return call_failed(answer.error(), daemon.addr);
  std::cout << *answer;
  return 0;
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
  Daemon daemon;
  if (invocation->addr) {
    daemon.addr = *invocation->addr;
  } else {
    auto found = client::read_address_file();
    if (!found) return fail(cli::EXIT_UNAVAILABLE, found.error());
    daemon.addr = *found;
  }
  if (invocation->insecure_peer) daemon.peer_check = client::PeerCheck::None;
  if (auto* run_args = std::get_if<cli::RunArgs>(&invocation->command))
    return run(*run_args, daemon);
  if (std::holds_alternative<cli::HealthArgs>(invocation->command)) return health(daemon);
  if (auto* ps_args = std::get_if<cli::PsArgs>(&invocation->command)) return ps(*ps_args, daemon);
  if (std::holds_alternative<cli::MetricsArgs>(invocation->command)) return metrics(daemon);
  return kill(std::get<cli::KillArgs>(invocation->command), daemon);
}
