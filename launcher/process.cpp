/*
 * Locates a host program on a search path and runs it to completion under a deadline, turning
 * anything but exit status 0 into an error. The run spawns the program with its standard error on
 * a pipe, then polls that pipe together with a pidfd, so output is collected while the program
 * runs and its end is noticed without reaping it. Once the pidfd reports the end, the pipe is
 * emptied a last time, the child is reaped and its wait status is judged by the caller. Searching
 * and running are separate steps: the run takes its program as a path and does not consult PATH.
 */
#include "launcher/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "base/unique_fd.h"
#include "launcher/child_reaper.h"

namespace qo::launcher {
namespace {

// An absolute name ignores the directory, and an empty directory leaves the name relative to the
// current directory. Exactly one slash is ensured between the two: "/sbin" and "ip" give
// "/sbin/ip", as "/sbin/" does.
std::string join(std::string_view directory, std::string_view name) {
  if (directory.empty() || name.starts_with('/')) return std::string(name);
  std::string joined(directory);
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

// Ties the init and destroy calls to a scope so that every early return releases the actions.
// Copying is deleted because two copies would destroy the same object twice.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

enum class Stderr { Capture, Discard };

struct Finished {
  int status;
  std::string error_output;
};

// An Ok result means only that the program ran and was reaped; its raw wait status may still tell
// of a failure or a signal.
base::IoResult<Finished> run_program(std::string_view program, const std::vector<std::string>& args,
                                     Stderr stderr_mode, std::chrono::milliseconds time_limit) {
  // All strings are in place before any pointer is taken, since a later reallocation would leave
  // argv dangling.
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.emplace_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(base::IoError::with_text(
          EINVAL, fmt::format("argument of {} contains a NUL byte", program)));
    }
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  // With Discard both ends stay -1, and the tests of read_end below then skip all pipe handling.
  int pipe_ends[2] = {-1, -1};
  if (stderr_mode == Stderr::Capture && ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return base::last_os_error();
  }
  base::UniqueFd read_end(pipe_ends[0]);
  base::UniqueFd write_end(pipe_ends[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (stderr_mode == Stderr::Capture) {
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The daemon's threads may block or ignore signals; the program starts with the defaults.
  SpawnAttributes attributes;
  // One set serves twice: empty as the signal mask, then full as the signals to reset. SIGKILL and
  // SIGSTOP are taken out because their disposition cannot be changed.
  sigset_t signals;
  ::sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(attributes.get(), &signals);
  ::sigfillset(&signals);
  ::sigdelset(&signals, SIGKILL);
  ::sigdelset(&signals, SIGSTOP);
  ::posix_spawnattr_setsigdefault(attributes.get(), &signals);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence os_error and not
  // last_os_error.
  const int spawn_error =
      ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
  if (spawn_error != 0) return base::os_error(spawn_error);
  ChildReaper child(pid);
  // While the daemon held its own write end, the pipe would never reach end of file.
  write_end.reset();

  // The child is not reaped before this, so its pid cannot have been reused.
  base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) return base::last_os_error();
  // Lets drain stop with EAGAIN once the pipe is empty, where a blocking read would wait past the
  // deadline.
  if (read_end && ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return base::last_os_error();
  }

  std::string error_output;
  // False at end of file, or when nothing more is waiting.
  const auto drain = [&]() -> base::IoResult<bool> {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        error_output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // Closing the end here takes the pipe out of the next poll, which would otherwise return at
      // once with a hang-up each time and spin until the program ended.
      if (n == 0) {
        read_end.reset();
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return base::last_os_error();
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The guard kills and reaps it.
      return std::unexpected(base::IoError::with_text(
          ETIMEDOUT, fmt::format("{} did not finish within {} and was killed", program,
                                 time_limit.count() % 1000 == 0
                                     ? fmt::format("{} seconds", time_limit.count() / 1000)
                                     : fmt::format("{} ms", time_limit.count()))));
    }
    pollfd watched[2] = {{exited.get(), POLLIN, 0}, {read_end.get(), POLLIN, 0}};
    // The cap keeps the value within an int. A longer limit just takes more rounds: with 90 s
    // left, poll waits 60 s, returns 0, and the loop computes the remaining 30 s.
    const int ready = ::poll(watched, read_end ? 2 : 1,
                             static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::last_os_error();
    }
    // Any event counts, because end of file can arrive as POLLHUP without POLLIN. Reading during
    // the run also keeps a program with much to say from blocking on a full pipe.
    if (read_end && watched[1].revents != 0) {
      if (auto more = drain(); !more) return std::unexpected(more.error());
    }
    if (watched[0].revents != 0) break;
  }
  // Whatever the program wrote before it ended is in the pipe now. A descendant that kept the
  // pipe open is not waited for.
  if (read_end) {
    if (auto more = drain(); !more) return std::unexpected(more.error());
  }
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  return Finished{*status, std::move(error_output)};
}

std::string describe_status(std::string_view program, int status) {
  if (WIFSIGNALED(status)) {
    return fmt::format("{} was killed by signal {}", program, WTERMSIG(status));
  }
  return fmt::format("{} exited with status {}", program, WEXITSTATUS(status));
}

}  // namespace

base::IoResult<> run_command(std::string_view program, const std::vector<std::string>& args,
                             std::chrono::milliseconds time_limit) {
  auto finished = run_program(program, args, Stderr::Capture, time_limit);
  if (!finished) return std::unexpected(finished.error());
  if (WIFEXITED(finished->status) && WEXITSTATUS(finished->status) == 0) return {};
  if (finished->error_output.empty()) {
    return std::unexpected(base::IoError::other(describe_status(program, finished->status)));
  }
  return std::unexpected(base::IoError::other(base::text::lossy_utf8(finished->error_output)));
}

base::IoResult<std::string> find_command(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view search_path = DEFAULT_PATH;
  if (path != nullptr && base::text::is_valid_utf8(path)) search_path = path;
  return find_command_in(name, search_path);
}

// An absolute name yields the same candidate for each entry, so the search path does not affect
// it.
base::IoResult<std::string> find_command_in(std::string_view name, std::string_view search_path) {
  // A NUL byte would silently cut the name the kernel sees.
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(base::IoError::with_text(EINVAL, "command name contains a NUL byte"));
  }
  for (;;) {
    // On the last entry colon is npos and substr takes the whole rest, so that entry is tried
    // before the loop ends. For "/a:/b" the candidates lie in "/a", then "/b".
    const std::size_t colon = search_path.find(':');
    const std::string candidate = join(search_path.substr(0, colon), name);
    struct stat status;
    // An entry with a NUL byte is skipped, as stat would see only the part before it.
    if (candidate.find('\0') == std::string::npos && ::stat(candidate.c_str(), &status) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return std::unexpected(
      base::IoError::with_text(ENOENT, fmt::format("{} command not found", name)));
}

}  // namespace qo::launcher
