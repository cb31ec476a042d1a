// qo-sandbox: runs one program in a sandbox of qo-sandboxd, kills a run, asks whether the daemon
// serves, lists the live runs or prints the daemon's metrics.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The signals the client passes on to its program (SIGWINCH: the terminal's new size). Blocked in
// every thread from the start and taken from a signalfd, so that none of them ends the client
// before its run has ended.
constexpr int PASSED_ON[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : PASSED_ON) sigaddset(&set, signal_number);
  sigaddset(&set, SIGWINCH);
  return set;
}

// Must run before any other thread exists so that every thread inherits the blocked set.
void block_watched_signals() {
  sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<api::TerminalSize> terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
    return std::nullopt;
  return api::TerminalSize{size.ws_row, size.ws_col};
}

// The client's terminal in raw mode while a run on a terminal takes its keys: each key goes to the
// program's terminal as typed (Ctrl-C and Ctrl-Z included, which that terminal turns into signals
// for the program, not for the client), and the program's terminal echoes and ends lines. A run on
// a terminal that takes no keys only has the output processing turned off, since the program's
// terminal already ended its lines (keys then stay the client's: Ctrl-C signals it, and it passes
// that on). The settings come back when this ends, and before any signal that would otherwise end
// or stop the client with its terminal still changed (its shell would be left unusable).
class RawTerminal {
 public:
  enum class Mode { Keys, OutputOnly };
  static std::expected<std::unique_ptr<RawTerminal>, std::string> enter(int fd, Mode mode) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0)
      return std::unexpected("cannot read the terminal's settings: " + base::errno_message(errno));
    termios raw = saved;
    if (mode == Mode::Keys)
      ::cfmakeraw(&raw);
    else
      raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    fd_ = fd;
    saved_ = saved;
    raw_ = raw;
    install_handlers();
    if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) {
      int error = errno;
      fd_ = -1;
      return std::unexpected("cannot put the terminal in raw mode: " + base::errno_message(error));
    }
    return std::make_unique<RawTerminal>(Token{});
  }
  struct Token {};
  explicit RawTerminal(Token) {}
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal() {
    restore();
    fd_ = -1;
  }

 private:
  // Async-signal-safe.
  static void restore() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSADRAIN, &saved_);
  }

  static void on_fatal(int signal_number) {
    int saved_errno = errno;
    restore();
    // SA_RESETHAND put the default action back, and SA_NODEFER lets it act at once.
    ::raise(signal_number);
    errno = saved_errno;
  }

  // A stop (kill -TSTP; the keyboard's Ctrl-Z goes to the program) hands the terminal back as it
  // was, and the continue takes it again.
  static void on_stop(int) {
    int saved_errno = errno;
    restore();
    ::raise(SIGSTOP);
    if (fd_ >= 0) ::tcsetattr(fd_, TCSADRAIN, &raw_);
    errno = saved_errno;
  }

  static void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    sigset_t passed_on = watched_signals();
    struct sigaction fatal {};
    fatal.sa_handler = on_fatal;
    fatal.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&fatal.sa_mask);
    // Every signal whose default action ends the process, but those taken from the signalfd.
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
      if (signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGCHLD ||
          signal_number == SIGCONT || signal_number == SIGURG || signal_number == SIGWINCH ||
          signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU ||
          sigismember(&passed_on, signal_number) == 1)
        continue;
      // The C library keeps a few real-time signals for itself and refuses them.
      if (signal_number > SIGSYS && signal_number < SIGRTMIN) continue;
      struct sigaction current {};
      if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
        continue;
      ::sigaction(signal_number, &fatal, nullptr);
    }
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, nullptr);
  }

  static inline volatile int fd_ = -1;
  static inline termios saved_{};
  static inline termios raw_{};
};

// Standard input, passed on as it comes. A descriptor that cannot be polled (a regular file,
// /dev/null) is always ready: an eventfd that stays readable stands in for it in the epoll set.
class InputReader {
 public:
  // At most this much input waits in the client for the daemon, so that piping a large file into
  // a program that reads slowly costs no more memory than that.
  static constexpr std::size_t QUEUED_LIMIT = 1 << 20;
  static constexpr std::size_t CHUNK = 256 << 10;
  // A pipe as input is made at least this large (what anyone may ask for by default; a failure
  // changes nothing): its writer then runs ahead of the client by that much instead of 64 KiB, so
  // both wake each other far less often and each read makes a larger message for the daemon.
  static constexpr int PIPE_SIZE = 1 << 20;

  enum class Result { Data, End, Again };

  explicit InputReader(int epoll) : epoll_(epoll), buffer_(CHUNK) {
    struct stat input {};
    if (::fstat(STDIN_FILENO, &input) == 0 && S_ISFIFO(input.st_mode) &&
        ::fcntl(STDIN_FILENO, F_GETPIPE_SZ) < PIPE_SIZE)
      (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, PIPE_SIZE);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = STDIN_FILENO;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, STDIN_FILENO, &event) == 0) {
      watched_ = STDIN_FILENO;
      return;
    }
    if (errno == EBADF) {
      ended_ = true;
      return;
    }
    always_ready_ = base::UniqueFd(::eventfd(1, EFD_CLOEXEC));
    event.data.fd = STDIN_FILENO;
    if (always_ready_ && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, always_ready_.get(), &event) == 0) {
      watched_ = always_ready_.get();
    } else {
      ended_ = true;
    }
  }

  bool ended() const { return ended_; }
  // The input ended right after the bytes of the last read: the next read says so.
  bool end_pending() const { return end_pending_; }

  // Whether epoll reports the input: off while the daemon has enough of it waiting. Off, the input
  // leaves epoll altogether, as epoll reports a hang-up (the writer gone while bytes still wait)
  // whatever events it was asked for.
  void watch(bool on) {
    if (ended_ || on == on_) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = STDIN_FILENO;
    ::epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, watched_, &event);
    on_ = on;
  }

  // One message's worth: the bytes in data(), the end of input (an error ends it too: nothing
  // more can be read), or nothing yet. Reads go on while more is ready at once, so that a fast
  // pipe (whose reads end at its buffer's size) makes fewer, larger messages for the daemon.
  Result read() {
    if (end_pending_) return end();
    size_ = 0;
    while (size_ < buffer_.size()) {
      ssize_t n = ::read(STDIN_FILENO, buffer_.data() + size_, buffer_.size() - size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        if (size_ == 0) return end();
        end_pending_ = true;
        break;
      }
      size_ += static_cast<std::size_t>(n);
      pollfd more{STDIN_FILENO, POLLIN, 0};
      if (::poll(&more, 1, 0) != 1) break;
    }
    return size_ > 0 ? Result::Data : Result::Again;
  }
  std::string_view data() const { return {buffer_.data(), size_}; }

 private:
  int epoll_;
  int watched_ = -1;
  base::UniqueFd always_ready_;
  bool on_ = true;
  bool ended_ = false;
  std::vector<char> buffer_;
  std::size_t size_ = 0;
  bool end_pending_ = false;

  Result end() {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watched_, nullptr);
    ended_ = true;
    return Result::End;
  }
};

// An input message with one field set.
template <class Field, class Value>
api::RunSandboxInput input_with(std::optional<Field> api::RunSandboxInput::*field, Value value) {
  api::RunSandboxInput message;
  message.*field = std::move(value);
  return message;
}

// The daemon's final answer, or how the call ended without it.
struct RunEnd {
  std::expected<api::RunSandboxResponse, client::CallError> answer;
  // The client gave the run up (a further Ctrl-C after killing it): exit with 128 + this.
  std::optional<int> gave_up;
  std::optional<std::string> complaint;  // one line for standard error
};

// One run over RunSandboxInteractive in one thread: output as it comes, standard input (with -i)
// under a bound, the client's signals passed on as input, and a terminal's size when it changes.
// The request asks for end_with_call, so the run never outlives the client, whatever ends it.
class RunSession {
 public:
  RunSession(const Daemon& daemon, std::int64_t id, bool interactive, int terminal_fd)
      : daemon_(daemon), id_(id), interactive_(interactive), terminal_fd_(terminal_fd) {}

  RunEnd run(api::RunSandboxRequest request, client::Connection& connection) {
    if (interactive_ && !request.tty.value_or(false) && input_is_anonymous_pipe()) {
      if (auto socket = connection.socket()) {
        request.stdin_pipe = api::CallerPipe{.pid = static_cast<std::uint32_t>(::getpid()),
                                             .fd = STDIN_FILENO,
                                             .connection_fd = *socket};
        RunEnd end = attempt(request, connection, false);
        // Refused before anything started (the daemon cannot take descriptors of this process,
        // in another pid namespace, say): the input goes through the call instead, unless the
        // client was told to stop in the meantime.
        if (end.answer || end.gave_up ||
            end.answer.error().code != client::STATUS_FAILED_PRECONDITION)
          return end;
        if (forwarded_) return {std::unexpected(client::CallError{}), forwarded_, complaint_};
        request.stdin_pipe.reset();
      }
    }
    return attempt(request, connection, interactive_);
  }

 private:
  // Standard input is the read end of an anonymous pipe: the program can read it itself, with no
  // copy through the client and the daemon. Anything else (a file, a named pipe, a socket, a
  // terminal) is read here and sent, as it could be reopened or used beyond reading.
  static bool input_is_anonymous_pipe() {
    struct stat input {};
    struct statfs file_system {};
    const int mode = ::fcntl(STDIN_FILENO, F_GETFL);
    return mode >= 0 && (mode & O_ACCMODE) == O_RDONLY && ::fstat(STDIN_FILENO, &input) == 0 &&
           S_ISFIFO(input.st_mode) && ::fstatfs(STDIN_FILENO, &file_system) == 0 &&
           file_system.f_type == PIPEFS_MAGIC;
  }

  // One call; with `send_input`, standard input is read and sent as messages.
  RunEnd attempt(const api::RunSandboxRequest& request, client::Connection& connection,
                 bool send_input) {
    base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    sigset_t set = watched_signals();
    base::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!epoll || !signals)
      return {std::unexpected(client::CallError{
                  client::STATUS_OK, "cannot watch signals: " + base::errno_message(errno)}),
              std::nullopt, std::nullopt};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = signals.get();
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, signals.get(), &event);
    std::optional<InputReader> input;
    if (send_input) input.emplace(epoll.get());

    api::RunSandboxInput first = input_with(&api::RunSandboxInput::request, request);
    // Without input to pass on, the program's input ends at once.
    if (!input || input->ended()) first.stdin_eof = true;
    auto started = client::InteractiveRun::start(
        connection, first, [](std::uint32_t fd, std::string_view data) {
          // A closed reader ends the client with SIGPIPE, as it would the program.
          (void)base::write_all(fd == 2 ? STDERR_FILENO : STDOUT_FILENO, data);
        });
    if (!started) return {std::unexpected(started.error()), std::nullopt, std::nullopt};
    call_.emplace(std::move(*started));

    while (true) {
      const bool full = call_->queued() >= InputReader::QUEUED_LIMIT;
      if (input && !input->ended()) input->watch(!full);
      auto progress = call_->wait(epoll.get(), full ? InputReader::QUEUED_LIMIT : 0);
      if (!progress) return {std::unexpected(progress.error()), std::nullopt, complaint_};
      if (*progress == client::Connection::Call::Progress::Ended)
        return {call_->answer(), std::nullopt, complaint_};
      if (*progress == client::Connection::Call::Progress::Drained) continue;
      epoll_event ready[4];
      int count = ::epoll_wait(epoll.get(), ready, 4, 0);
      for (int i = 0; i < count; ++i) {
        if (ready[i].data.fd == signals.get()) {
          if (auto gave_up = take_signals(signals.get())) {
            call_.reset();  // cancelled: the daemon ends the run with its call
            return {std::unexpected(client::CallError{}), gave_up, complaint_};
          }
        } else if (input && !input->ended()) {
          take_input(*input);
        }
      }
    }
  }

  // The signals that came; a signal number when the client gives the run up.
  std::optional<int> take_signals(int fd) {
    signalfd_siginfo info[8];
    while (true) {
      ssize_t n = ::read(fd, info, sizeof info);
      if (n <= 0) return std::nullopt;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i) {
        int signal_number = static_cast<int>(info[i].ssi_signo);
        if (signal_number == SIGWINCH) {
          if (terminal_fd_ < 0) continue;
          if (auto size = terminal_size(terminal_fd_))
            call_->send(input_with(&api::RunSandboxInput::resize, *size));
          continue;
        }
        switch (rule_.on_signal(signal_number, cli::InterruptRule::Clock::now())) {
          case cli::SignalAction::Forward:
            forward(signal_number);
            forwarded_ = signal_number;
            break;
          case cli::SignalAction::KillRun:
            if (!kill_run()) return signal_number;
            break;
          case cli::SignalAction::GiveUp:
            return signal_number;
        }
      }
    }
  }

  // Behind input the daemon has not taken yet, a signal in the input would wait for the program
  // to read that input; it goes around it, as a KillSandbox with the signal.
  void forward(int signal_number) {
    if (call_->queued() == 0) {
      call_->send(input_with(&api::RunSandboxInput::signal, signal_number));
      return;
    }
    if (!side_) side_.emplace(daemon_.addr, daemon_.peer_check);
    auto answer = client::kill_sandbox(*side_, id_, KILL_DEADLINE, signal_number);
    if (!answer || answer->status != 1)
      call_->send(input_with(&api::RunSandboxInput::signal, signal_number));
  }

  // SIGKILL to every process of the run, over a connection of its own; the run's answer then says
  // how it ended. False when the kill could not be sent.
  bool kill_run() {
    if (!side_) side_.emplace(daemon_.addr, daemon_.peer_check);
    auto answer = client::kill_sandbox(*side_, id_, KILL_DEADLINE);
    if (answer && answer->status == 1) {
      complaint_ = "interrupted twice, killed run " + std::to_string(id_);
      return true;
    }
    complaint_ = "interrupted twice; the run could not be killed, so the client gave it up";
    return false;
  }

  void take_input(InputReader& input) {
    // A few reads at once, up to the bound, so that a fast pipe fills whole messages.
    while (call_->queued() < InputReader::QUEUED_LIMIT) {
      switch (input.read()) {
        case InputReader::Result::Data:
          call_->send_stdin(input.data());
          if (input.data().size() < InputReader::CHUNK && !input.end_pending()) return;
          break;
        case InputReader::Result::End:
          call_->send(input_with(&api::RunSandboxInput::stdin_eof, true));
          return;
        case InputReader::Result::Again:
          return;
      }
    }
  }

  const Daemon& daemon_;
  std::int64_t id_;
  bool interactive_;
  int terminal_fd_;
  std::optional<client::InteractiveRun> call_;
  std::optional<client::Connection> side_;
  cli::InterruptRule rule_;
  std::optional<std::string> complaint_;
  std::optional<int> forwarded_;  // the last signal passed on to the run
};

int run(const cli::RunArgs& args, const Daemon& daemon) {
  std::int64_t id = args.id ? *args.id : cli::random_id();
  const bool input_is_terminal = ::isatty(STDIN_FILENO) == 1;
  if (args.tty && args.interactive && !input_is_terminal) {
    return fail(cli::EXIT_USAGE,
                "-t with -i needs a terminal as standard input, and it is not one (drop -t to pass "
                "a pipe or a file on)");
  }
  auto request = client::make_run_request(args, id);
  request.stream_output = true;
  request.end_with_call = true;
  int terminal_fd = -1;
  if (args.tty) {
    request.tty = true;
    terminal_fd = input_is_terminal              ? STDIN_FILENO
                  : ::isatty(STDOUT_FILENO) == 1 ? STDOUT_FILENO
                                                 : -1;
    if (terminal_fd >= 0) request.terminal_size = terminal_size(terminal_fd);
  }
  if (args.stats && !args.id) std::cerr << "qo-sandbox: run id " << id << "\n";
  client::Connection connection(daemon.addr, daemon.peer_check);
  RunEnd end;
  {
    std::unique_ptr<RawTerminal> raw;
    if (args.tty && args.interactive) {
      auto entered = RawTerminal::enter(STDIN_FILENO, RawTerminal::Mode::Keys);
      if (!entered) return fail(cli::EXIT_FAILED, entered.error());
      raw = std::move(*entered);
    } else if (args.tty && ::isatty(STDOUT_FILENO) == 1) {
      auto entered = RawTerminal::enter(STDOUT_FILENO, RawTerminal::Mode::OutputOnly);
      if (!entered) return fail(cli::EXIT_FAILED, entered.error());
      raw = std::move(*entered);
    }
    end = RunSession(daemon, id, args.interactive, terminal_fd).run(request, connection);
  }
  if (end.complaint) std::cerr << "qo-sandbox: " << *end.complaint << "\n";
  if (end.gave_up) return 128 + *end.gave_up;
  if (!end.answer) return call_failed(end.answer.error(), daemon.addr);
  cli::RunResult result = client::run_result(*end.answer);
  int code = cli::run_exit_code(result);
  if (args.stats) std::cerr << cli::format_run_result(result) << std::flush;
  if (result.error)
    std::cerr << "qo-sandbox: " << *result.error << "\n";
  else if (code == cli::EXIT_RUN_NOT_STARTED)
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
  block_watched_signals();
  // A closed standard descriptor would be taken by the next descriptor opened (the daemon's
  // socket would then pass for standard input): /dev/null stands in for it.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      [[maybe_unused]] int opened = ::open("/dev/null", O_RDWR);
    }
  }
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
