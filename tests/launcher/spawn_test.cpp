// Real children: namespaces, id maps, the root switch, identity, descriptors, output logging and
// every way a launch can fail. Runs as root in a private mount namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/file_io.h"
#include "base/log.h"
#include "launcher/clone.h"
#include "launcher/linux.h"
#include "mounts/mount.h"
#include "sandbox/syscall_filter.h"
#include "tests/launcher/support.h"
#include "tests/support/fixtures.h"

namespace {

using namespace qo::launcher;
using qo::base::IoError;
using qo::base::IoResult;
using namespace std::string_literals;
using qo::test::eventually;
using unshare_test::fixture_root;
using unshare_test::no_children_left;
using Kind = LaunchError::Kind;

constexpr Namespace ALL_NAMESPACES[] = {Namespace::CgroupNs, Namespace::IpcNs, Namespace::MountNs,
                                        Namespace::NetNs,    Namespace::PidNs, Namespace::UtsNs,
                                        Namespace::UserNs};

std::string normalize_spaces(const std::string& text) {
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

struct Finished {
  ChildStatus status;
  std::string output;
};

// Spawns with standard output to a pipe, reads it to the end and waits.
Finished run_capturing(Command& command) {
  command.set_child_fd(1, PipeFromChild{});
  auto child = spawn(command);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << child.error().text();
    return {};
  }
  auto output = child->stdout_reader()->read_to_end();
  EXPECT_TRUE(output);
  auto status = child->wait();
  EXPECT_TRUE(status);
  return {status.value_or(ChildStatus::exited(-1)), output.value_or("")};
}

// A before_pivot_root hook that makes the root a mount point, as the runner's hook does.
ChildHook bind_onto_itself(const char* root) {
  return
      [root] { return ::mount(root, root, nullptr, MS_BIND | MS_REC, nullptr) == 0 ? 0 : errno; };
}

bool mounted_in_test_namespace(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mount_point;
  while (mounts >> device >> mount_point) {
    if (mount_point == path) return true;
    mounts.ignore(4096, '\n');
  }
  return false;
}

TEST(Spawn, SandboxedChildInAllNamespaces) {
  const std::string& root = fixture_root();
  Command command("/bin/sh");
  command
      .add_args({"-c", "id -u; id -g; id -G; echo \"pid=$$\"; pwd; ls /.old_root | wc -l; exit 7"})
      .add_namespaces(ALL_NAMESPACES)
      .set_env("PATH", "/bin")
      .set_work_dir("/tmp")
      .set_id_mappings({{0, 0, 1000}, {1500, 1500, 1}}, {{0, 0, 1000}, {1500, 1500, 1}})
      .set_uid(1500)
      .set_gid(1500)
      .set_groups({1500, 100})
      .set_before_pivot_root(bind_onto_itself(root.c_str()));
  ASSERT_TRUE(command.set_pivot_root(root, root + "/.old_root", true));
  ASSERT_TRUE(command.close_descriptors_from(3));
  std::string uid_map, gid_map;
  command.add_before_unfreeze([&](pid_t pid) -> IoResult<> {
    const auto read = [](const std::string& path) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    uid_map = read(fmt::format("/proc/{}/uid_map", pid));
    gid_map = read(fmt::format("/proc/{}/gid_map", pid));
    return {};
  });

  auto [status, output] = run_capturing(command);
  EXPECT_EQ(status, ChildStatus::exited(7));
  // Identity, the pid variable, the working directory, and an old root that is gone.
  EXPECT_EQ(output, "1500\n1500\n1500 100\npid=2\n/tmp\n0\n");  // the init is 1
  EXPECT_EQ(normalize_spaces(uid_map), "0 0 1000 1500 1500 1");
  EXPECT_EQ(normalize_spaces(gid_map), "0 0 1000 1500 1500 1");
  EXPECT_FALSE(mounted_in_test_namespace(root));
  EXPECT_TRUE(no_children_left());
}

TEST(Spawn, OutputReachesTheLogLineByLine) {
  qo::base::log::CaptureLog log;
  Command command("/bin/sh");
  command.add_args({"-c", "printf 'one\\ntwo\\r\\n'; echo oops >&2; printf '\\377bad\\nlast'"});
  command.set_child_fd(1, PipeFromChild{}).set_child_fd(2, PipeFromChild{});
  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->wait_logging_output(), ChildStatus::exited(0));
  EXPECT_EQ(child->wait(), ChildStatus::exited(0));
  const auto target = "sandbox::unshare::child";
  EXPECT_TRUE(
      eventually([&] { return log.contains(qo::base::log::Level::Debug, target, "last"); }));
  EXPECT_TRUE(
      eventually([&] { return log.contains(qo::base::log::Level::Debug, target, "oops"); }));
  EXPECT_TRUE(log.contains(qo::base::log::Level::Debug, target, "one"));
  EXPECT_TRUE(log.contains(qo::base::log::Level::Debug, target, "two"));
  EXPECT_TRUE(log.contains(qo::base::log::Level::Debug, target,
                           "\xEF\xBF\xBD"
                           "bad"));
}

TEST(Spawn, StatusOfAKilledChild) {
  Command command("/bin/sh");
  command.add_args({"-c", "kill -SEGV $$"});
  auto child = spawn(command);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, ChildStatus::Kind::Signaled);
  EXPECT_EQ(status->signal, SIGSEGV);

  Command minus_one("/bin/sh");
  minus_one.add_args({"-c", "exit 255"});
  EXPECT_EQ(run_to_completion(minus_one), ChildStatus::exited(-1));
}

class InitTest : public ::testing::TestWithParam<bool> {};

// Both inits: the init program the child executes, and the child itself where that program cannot
// be loaded.
INSTANTIATE_TEST_SUITE_P(Spawn, InitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InChild" : "Program"; });

TEST_P(InitTest, InitOfANewPidNamespacePassesSignalsOnAndReaps) {
  // The child is PID 1 of its namespace and stays there as init; the program is PID 2. A signal
  // without a handler sent to PID 1 from outside would be dropped by the kernel: the init passes
  // it on, and ends with 128 + n when the program dies of signal n.
  detail::SpawnOptions options;
  options.init_in_child = GetParam();
  struct Case {
    const char* script;
    int signal;  // sent to the child once the program runs; 0 for none
    ChildStatus status;
    // As the init reports it; absent when the init itself was killed.
    std::optional<ChildStatus> program;
  };
  for (const Case& c : {
           Case{"echo $$; exec sleep 30", SIGTERM, ChildStatus::exited(128 + SIGTERM),
                ChildStatus::signaled(SIGTERM, false)},
           Case{"echo $$; exec sleep 30", SIGUSR1, ChildStatus::exited(128 + SIGUSR1),
                ChildStatus::signaled(SIGUSR1, false)},
           Case{"echo $$; trap 'exit 5' HUP; sleep 30 & wait", SIGHUP, ChildStatus::exited(5),
                ChildStatus::exited(5)},
           Case{"echo $$; kill -SEGV $$", 0, ChildStatus::exited(128 + SIGSEGV),
                ChildStatus::signaled(SIGSEGV, false)},
           // The same status from the init, told apart by its report.
           Case{"echo $$; exit 139", 0, ChildStatus::exited(static_cast<std::int8_t>(139)),
                ChildStatus::exited(static_cast<std::int8_t>(139))},
           Case{"echo $$; sleep 30", SIGKILL, ChildStatus::signaled(SIGKILL, false), std::nullopt},
       }) {
    SCOPED_TRACE(c.script);
    Command command("/bin/sh");
    command.add_args({"-c", c.script}).add_namespaces({Namespace::PidNs});
    command.set_child_fd(1, PipeFromChild{});
    auto child = detail::spawn_with(command, options);
    ASSERT_TRUE(child) << child.error().text();
    char line[16] = {};
    auto n = child->stdout_reader()->read(std::span(line, sizeof line - 1));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(line, *n), "2\n");
    if (c.signal != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trap is set
      ASSERT_EQ(::kill(child->pid(), c.signal), 0);
    }
    EXPECT_EQ(child->wait(), c.status);
    std::optional<ChildStatus> program = child->program_status();
    if (program) program->core_dumped = false;  // whether a core was written is the host's choice
    EXPECT_EQ(program, c.program);
  }
  EXPECT_TRUE(no_children_left());
}

struct FailureCase {
  const char* name;
  std::function<void(Command&)> setup;
  Kind kind;
  std::int32_t code;
  std::string text;  // checked when not empty
};

TEST(Spawn, EachFailureReachesTheDaemon) {
  const std::vector<FailureCase> cases = {
      {"missing work dir", [](Command& c) { c.set_work_dir("/nonexistent-unshare-test"); },
       Kind::WorkDirFailed, ENOENT,
       "error when setting working directory: No such file or directory (os error 2)"},
      {"missing program",
       [](Command& c) {
         c = Command("/nonexistent/program");
         ASSERT_TRUE(c.close_descriptors_from(3));
       },
       Kind::ExecFailed, ENOENT, "error when executing: No such file or directory (os error 2)"},
      {"missing program started by the init of a new pid namespace",
       [](Command& c) {
         c = Command("/nonexistent/program");
         c.add_namespaces({Namespace::PidNs});
         ASSERT_TRUE(c.close_descriptors_from(3));
       },
       Kind::ExecFailed, ENOENT, "error when executing: No such file or directory (os error 2)"},
      {"before_pivot_root hook", [](Command& c) { c.set_before_pivot_root([] { return EACCES; }); },
       Kind::BeforePivotRootFailed, EACCES,
       "error in before_pivot_root callback: Permission denied (os error 13)"},
      {"before_exec hook without errno",
       [](Command& c) { c.set_before_exec([] { return HOOK_ERROR_WITHOUT_ERRNO; }); },
       Kind::BeforeExecFailed, 10873289, ""},
      {"before_exec hook with a negative result",
       [](Command& c) { c.set_before_exec([] { return -1; }); }, Kind::BeforeExecFailed, 10873289,
       ""},
      {"missing new root",
       [](Command& c) {
         c.add_namespaces({Namespace::MountNs});
         ASSERT_TRUE(c.set_pivot_root("/nonexistent-root", "/nonexistent-root/old", true));
       },
       Kind::PivotRootFailed, ENOENT, ""},
      {"unmapped uid",
       [](Command& c) {
         c.set_id_mappings({{0, 0, 1}}, {{0, 0, 1}});
         c.set_uid(5);
       },
       Kind::UserSwitchFailed, EINVAL, ""},
      {"closed source descriptor", [](Command& c) { c.set_child_fd(987, Inherited{}); },
       Kind::StdioSetupFailed, EBADF,
       "error setting up stdio for child: Bad file number (os error 9)"},
      {"NUL byte in an argument", [](Command& c) { c.add_arg("a\0b"s); }, Kind::InvalidCommand, 0,
       "invalid command: argument contains a NUL byte"},
      {"descriptor 0 as a pipe from the child",
       [](Command& c) { c.set_child_fd(0, PipeFromChild{}); }, Kind::InvalidCommand, 0,
       "invalid command: descriptor 0 can only be a pipe to the child"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Command command("/bin/true");
    test.setup(command);
    auto child = spawn(command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), test.kind);
    EXPECT_EQ(child.error().code(), test.code);
    if (!test.text.empty()) {
      EXPECT_EQ(child.error().text(), test.text);
    }
    EXPECT_TRUE(no_children_left());
  }
}

TEST(Spawn, FailingBeforeCloneCreatesNoChild) {
  int later_hooks = 0;
  Command command("/bin/true");
  command.add_before_clone([]() -> IoResult<> { return std::unexpected(IoError::other("boom")); });
  command.add_before_clone([&]() -> IoResult<> {
    ++later_hooks;
    return {};
  });
  command.add_before_unfreeze([&](pid_t) -> IoResult<> {
    ++later_hooks;
    return {};
  });
  auto child = spawn(command);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "error in before_clone callback: boom");
  EXPECT_EQ(later_hooks, 0);
  EXPECT_TRUE(no_children_left());
}

TEST(Spawn, FailingBeforeUnfreezeKillsAndReaps) {
  pid_t seen = 0;
  std::vector<int> order;
  Command command("/bin/sleep");
  command.add_arg("60");
  command.add_before_unfreeze([&](pid_t pid) -> IoResult<> {
    seen = pid;
    order.push_back(1);
    return {};
  });
  command.add_before_unfreeze([&](pid_t) -> IoResult<> {
    order.push_back(2);
    return std::unexpected(IoError::with_text(ENOLINK, "no link"));
  });
  auto child = spawn(command);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "error in before_unfreeze callback: no link");
  EXPECT_EQ(child.error().os_errno, ENOLINK);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_GT(seen, 0);
  EXPECT_NE(::kill(seen, 0), 0);
  EXPECT_TRUE(no_children_left());
}

// The OOM score is one value for all the processes that share memory: set for a child that still
// shared the launcher's memory, it would be the launcher's too.
TEST(Spawn, OwnMemoryHookRunsOnceTheChildNoLongerSharesTheLaunchersMemory) {
  const auto read_own_score = [] {
    std::ifstream in("/proc/self/oom_score_adj");
    int score = 0;
    in >> score;
    return score;
  };
  // Raised, which needs no privilege (lowering needs CAP_SYS_RESOURCE, which a container may lack).
  const int score_before = read_own_score();
  ASSERT_TRUE(set_oom_score_adj(100));
  struct Case {
    const char* name;
    std::vector<Namespace> namespaces;
  };
  // With an init program the child shares the memory until the init's execve; without a pid
  // namespace there is no init, and the child gets a copy.
  const Case cases[] = {{"init", {Namespace::PidNs}}, {"no init", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command("/bin/sh");
    command.add_args({"-c", "cat /proc/self/oom_score_adj"}).add_namespaces(c.namespaces);
    int runs = 0;
    command.add_with_own_memory([&](pid_t pid) -> IoResult<> {
      ++runs;
      return set_oom_score_adj(500, pid);
    });
    auto [status, output] = run_capturing(command);
    EXPECT_EQ(status, ChildStatus::exited(0));
    EXPECT_EQ(output, "500\n");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(read_own_score(), 100);
  }
  // A failing hook fails the launch, which leaves no process behind.
  Command failing("/bin/sleep");
  failing.add_arg("60").add_namespaces({Namespace::PidNs});
  failing.add_with_own_memory(
      [](pid_t) -> IoResult<> { return std::unexpected(IoError::with_text(ENOMEM, "too small")); });
  auto child = spawn(failing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "error in before_unfreeze callback: too small");
  EXPECT_TRUE(no_children_left());
  ASSERT_TRUE(set_oom_score_adj(score_before));
}

TEST(Spawn, ChildHookPastFiveSecondsTimesOut) {
  qo::base::log::CaptureLog log;
  const int threads_before = unshare_test::count_threads();
  Command command("/bin/true");
  command.set_before_pivot_root([] {
    timespec pause{60, 0};
    ::nanosleep(&pause, nullptr);
    return 0;
  });
  auto child = spawn(command);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "timeout reading from pipe");
  EXPECT_TRUE(no_children_left());
  // The reader left behind ends once the killed child's end of the pipe is gone.
  EXPECT_TRUE(eventually([&] { return unshare_test::count_threads() == threads_before; }));
  EXPECT_TRUE(log.contains(qo::base::log::Level::Error, "sandbox::unshare::run",
                           "Error sending exit status back to main thread. sending on a closed "
                           "channel"));
}

TEST(Spawn, InheritedDescriptorOneLosesCloseOnExec) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_EQ(::dup2(ends[1], 1), 1);
  ASSERT_EQ(::fcntl(1, F_SETFD, FD_CLOEXEC), 0);
  Command command("/bin/echo");
  command.add_arg("inherited");
  auto status = run_to_completion(command);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(ends[1]);
  char buffer[64] = {};
  const ssize_t n = ::read(ends[0], buffer, sizeof buffer - 1);
  ::close(ends[0]);
  EXPECT_EQ(status, ChildStatus::exited(0));
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "inherited\n");
}

TEST(Spawn, CloseRangeKeepsRedirectionTargets) {
  // Descriptors the child must not inherit, numbered inside the range.
  std::vector<UniqueFd> leaks;
  for (int i = 0; i < 4; ++i) leaks.emplace_back(::open("/dev/null", O_RDONLY));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  {
    Command command("/bin/sh");
    command.add_args({"-c", "echo via5 >&5; ls /proc/$$/fd"});
    ASSERT_EQ(::dup2(ends[1], 5), 5);
    ::close(ends[1]);
    command.set_child_fd(5, Inherited{}).add_close_range(3, 1024);
    auto [status, output] = run_capturing(command);
    ::close(5);
    EXPECT_EQ(status, ChildStatus::exited(0));
    EXPECT_EQ(normalize_spaces(output), "0 1 2 5");
  }
  // The pipe reached the child as 5 and nowhere else: with the Command gone it is at its end.
  PipeReader reader(std::move(read_end));
  EXPECT_EQ(reader.read_to_end(), "via5\n");
}

// A range may end at the largest descriptor number; closing it must not step past that number.
TEST(Spawn, CloseRangeUpToTheLargestNumber) {
  Command command("/bin/sh");
  command.add_args({"-c", "ls /proc/$$/fd"}).add_close_range(3, std::numeric_limits<int>::max());
  auto [status, output] = run_capturing(command);
  EXPECT_EQ(status, ChildStatus::exited(0));
  EXPECT_EQ(normalize_spaces(output), "0 1 2");
}

TEST(Spawn, StandardInputPipe) {
  Command command("/bin/sh");
  command.add_args({"-c", "read line; echo \"got $line\""});
  command.set_child_fd(0, PipeToChild{}).set_child_fd(1, PipeFromChild{});
  auto child = spawn(command);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->stdin_writer()->write_all("hello\n"));
  child->stdin_writer().reset();
  EXPECT_EQ(child->stdout_reader()->read_to_end(), "got hello\n");
  EXPECT_EQ(child->wait(), ChildStatus::exited(0));
}

// A new pipe: its read end, then its write end (both invalid when none could be made).
std::pair<qo::base::UniqueFd, qo::base::UniqueFd> new_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {qo::base::UniqueFd(ends[0]), qo::base::UniqueFd(ends[1])};
}

// `script` under /bin/sh, its input spliced from `reader` and its output logged.
IoResult<ChildHandle> spawn_fed_from(const std::string& script, qo::base::UniqueFd reader) {
  Command command("/bin/sh");
  command.add_args({"-c", script});
  command.set_child_fd(0, PipeToChild{}).set_child_fd(1, PipeFromChild{});
  auto child = spawn(command);
  if (child) child->set_input_pipe(std::move(reader));
  return child;
}

// Input spliced from someone else's pipe: all of it in order, and a child that stops reading early
// ends its input without waiting for the writer.
TEST(Spawn, InputSplicedFromAPipe) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer finds the pipe's reader gone
  std::string data(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
  const std::string copy = ::testing::TempDir() + "spliced_input";
  // (script, what the child keeps of its input)
  const std::pair<std::string, std::string> cases[] = {
      {"cat > " + copy, data}, {"head -c 10 > " + copy, data.substr(0, 10)}};
  for (const auto& [script, kept] : cases) {
    SCOPED_TRACE(script);
    auto [reader, writer] = new_pipe();
    ASSERT_TRUE(reader);
    std::thread feeder([&] {
      (void)qo::base::write_all(writer.get(), data);
      writer.reset();
    });
    auto child = spawn_fed_from(script, std::move(reader));
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(child->wait_logging_output(), ChildStatus::exited(0));
    // The second child stopped early: its input ended with it, and the writer was let go.
    feeder.join();
    std::ifstream in(copy, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == kept);
  }
  ::unlink(copy.c_str());
}

// Waiting on input that cannot move (nothing comes, the child takes nothing more, or it has closed
// its input) costs no CPU, and the taken pipe is let go once the child has ended.
TEST(Spawn, InputSplicedFromAPipeWaitsWithoutSpinning) {
  ::signal(SIGPIPE, SIG_IGN);
  // (script, bytes waiting in the caller's pipe, whether its writer closes)
  const std::tuple<const char*, std::size_t, bool> cases[] = {
      {"sleep 1", 0, false},                // nothing comes
      {"sleep 1", 200 * 1024, false},       // both pipes full
      {"sleep 1", 200 * 1024, true},        // the child's pipe full, the writer gone
      {"exec 0<&-; sleep 1", 1000, false},  // the child closed its input, bytes waiting
      {"exec 0<&-; sleep 1", 0, true},      // the child closed its input, the writer gone
  };
  for (const auto& [script, waiting, writer_closes] : cases) {
    SCOPED_TRACE(::testing::Message() << script << ", " << waiting << " bytes, writer "
                                      << (writer_closes ? "gone" : "open"));
    auto [reader, writer] = new_pipe();
    ASSERT_TRUE(reader);
    ASSERT_GE(::fcntl(writer.get(), F_SETPIPE_SZ, 1024 * 1024), 1024 * 1024);
    ASSERT_TRUE(qo::base::write_all(writer.get(), std::string(waiting, 'x')));
    if (writer_closes) writer.reset();
    auto child = spawn_fed_from(script, std::move(reader));
    ASSERT_TRUE(child) << child.error().text();
    timespec before{}, after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    EXPECT_EQ(child->wait_logging_output(), ChildStatus::exited(0));
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    const double cpu_seconds = static_cast<double>(after.tv_sec - before.tv_sec) +
                               static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(cpu_seconds, 0.1);
    if (writer) {
      pollfd released{writer.get(), POLLOUT, 0};
      ASSERT_EQ(::poll(&released, 1, 0), 1);
      EXPECT_NE(released.revents & POLLERR, 0);
    }
  }
}

// A launch on another thread whose child stays held in its before_unfreeze hook until released.
class HeldLaunch {
 public:
  HeldLaunch() = default;
  HeldLaunch(const HeldLaunch&) = delete;
  HeldLaunch& operator=(const HeldLaunch&) = delete;
  ~HeldLaunch() { finish(); }

  void start() {
    thread_ = std::thread([this] {
      Command command("/bin/true");
      std::expected<ChildStatus, std::string> outcome = std::unexpected("no close range");
      if (command.close_descriptors_from(3)) {
        command.add_before_unfreeze([this](pid_t pid) -> IoResult<> {
          std::unique_lock lock(mutex_);
          pid_ = pid;
          changed_.notify_all();
          changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
          return {};
        });
        // Waited for on this thread: the child's death signal follows the thread that cloned it.
        auto child = spawn(command);
        if (!child) {
          outcome = std::unexpected(child.error().text());
        } else if (auto status = child->wait()) {
          outcome = *status;
        } else {
          outcome = std::unexpected("wait failed");
        }
      }
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
    });
  }

  // The held child's pid once it is cloned; 0 when that does not happen in time.
  pid_t wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return pid_ != 0; });
    return pid_;
  }

  // Releases the child and returns how the launch ended.
  std::expected<ChildStatus, std::string> finish() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t pid_ = 0;
  bool released_ = false;
  std::expected<ChildStatus, std::string> outcome_ = std::unexpected("not started");
  std::thread thread_;
};

// What the descriptors above 2 of a process refer to.
std::vector<std::string> descriptors_above_stdio(pid_t pid) {
  std::vector<std::string> links;
  std::error_code error;
  const std::filesystem::path dir = fmt::format("/proc/{}/fd", pid);
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (std::stoi(entry.path().filename().string()) < 3) continue;
    links.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return links;
}

std::string pipe_name(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), error).string();
}

// Another launch that clones while this one has its pipes open in the daemon copies them into
// its child. That child must let go of them before it waits to be released: held on to, this
// launch's report would see no end of file (a time-out after 5 seconds) and its output none
// either, until the other child execs.
void launch_beside_a_held_child(bool during_before_clone) {
  SCOPED_TRACE(during_before_clone ? "other launch during before_clone"
                                   : "other launch during before_unfreeze");
  HeldLaunch other;
  pid_t other_pid = 0;
  const auto launch_other = [&]() -> IoResult<> {
    other.start();
    other_pid = other.wait_until_held();
    if (other_pid == 0) return std::unexpected(IoError::other("the other child was not cloned"));
    return {};
  };
  Command command("/bin/echo");
  command.add_arg("done").set_child_fd(1, PipeFromChild{});
  ASSERT_TRUE(command.close_descriptors_from(3));
  if (during_before_clone) {
    command.add_before_clone(launch_other);
  } else {
    command.add_before_unfreeze([&](pid_t) { return launch_other(); });
  }

  auto child = spawn(command);
  ASSERT_TRUE(child) << child.error().text();
  // Still held, the other child keeps its own wakeup and report pipe ends and nothing else.
  const std::string our_output = pipe_name(child->stdout_reader()->fd());
  ASSERT_TRUE(eventually([&] { return descriptors_above_stdio(other_pid).size() == 2; }))
      << fmt::format("{}", fmt::join(descriptors_above_stdio(other_pid), " "));
  for (const auto& link : descriptors_above_stdio(other_pid)) {
    EXPECT_EQ(link.rfind("pipe:", 0), 0u) << link;
    EXPECT_NE(link, our_output);
  }
  EXPECT_EQ(child->stdout_reader()->read_to_end(), "done\n");
  EXPECT_EQ(child->wait(), ChildStatus::exited(0));

  EXPECT_EQ(other.finish(), ChildStatus::exited(0));
  EXPECT_TRUE(no_children_left());
}

TEST(Spawn, HeldChildLetsGoOfAnotherLaunchsPipes) {
  launch_beside_a_held_child(true);
  launch_beside_a_held_child(false);
}

int handler_pipe = -1;
void daemon_handler(int) {
  [[maybe_unused]] ssize_t n = ::write(handler_pipe, "h", 1);
}

// A signal that reaches the child before exec meets the default action, never the daemon's
// handler; the spawning thread gets its signal mask back.
TEST(Spawn, DaemonSignalHandlerNeverRunsInTheChild) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  handler_pipe = write_end.get();
  struct sigaction action {};
  action.sa_handler = daemon_handler;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  sigset_t mask_before, mask_after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);

  Command command("/bin/true");
  command.set_before_exec([] { return ::kill(::getpid(), SIGUSR1) == 0 ? 0 : errno; });
  auto child = spawn(command);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(child->wait(), ChildStatus::signaled(SIGUSR1, false));
  ::sigaction(SIGUSR1, &previous, nullptr);

  char byte;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), -1) << "the daemon's handler ran";
  for (int signal = 1; signal < 32; ++signal) {
    EXPECT_EQ(sigismember(&mask_before, signal), sigismember(&mask_after, signal)) << signal;
  }
}

// The child runs on a small stack of its own: measure what a launch with hooks like the runner's
// (a bind mount before the root switch; a directory, a tmpfs, a small file, a bind mount and a
// read-only remount before exec) actually uses.
TEST(Spawn, ChildStackHoldsTheRunnersHooks) {
  const std::string& root = fixture_root();
  static const std::string resolv_dir = "/tmp/tmp-qo-sandboxd";
  static const std::string resolv_file = resolv_dir + "/resolv.conf";
  auto filter = qo::sandbox::build_default_syscall_filter();
  ASSERT_TRUE(filter) << filter.error().text();
  Command command("/bin/true");
  command.add_namespaces(ALL_NAMESPACES)
      .set_id_mappings({{0, 0, 1000}}, {{0, 0, 1000}})
      .set_uid(0)
      .set_gid(0)
      .set_groups({})
      .set_syscall_filter(*filter)
      .drop_bounding_capabilities({CAP_SETFCAP})
      .set_own_session_keyring()
      .set_before_pivot_root(
          [path = root.c_str()] { return qo::mounts::bind_mount_raw(path, path); })
      .set_before_exec([] {
        if (::mkdir(resolv_dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        if (int error = qo::mounts::mount_tmpfs_raw(resolv_dir.c_str())) return error;
        int fd = ::open(resolv_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        static const char line[] = "nameserver 172.21.86.173\n";
        if (::write(fd, line, sizeof line - 1) < 0) return errno;
        ::close(fd);
        if (int error = qo::mounts::bind_mount_raw(resolv_file.c_str(), "/etc/resolv.conf")) {
          return error;
        }
        return qo::mounts::remount_read_only_raw("/");
      });
  ASSERT_TRUE(command.set_pivot_root(root, root + "/.old_root", true));
  ASSERT_TRUE(command.close_descriptors_from(3));

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  detail::SpawnOptions options;
  options.stack_report_fd = write_end.get();
  auto child = detail::spawn_with(command, options);
  ASSERT_TRUE(child) << child.error().text();
  write_end.reset();
  std::size_t used = 0;
  ASSERT_EQ(::read(read_end.get(), &used, sizeof used), static_cast<ssize_t>(sizeof used));
  EXPECT_EQ(child->wait(), ChildStatus::exited(0));
  std::cout << "child stack: " << used << " of " << detail::CHILD_STACK_SIZE << " bytes used\n";
  RecordProperty("child_stack_used", static_cast<int>(used));
  EXPECT_LE(used * 2, detail::CHILD_STACK_SIZE) << "less than half the stack should be needed";
}

// The untrusted probe's lines "NAME ERRNO" as a map.
std::map<std::string, int> probe_report(const std::string& output) {
  std::map<std::string, int> report;
  std::istringstream lines(output);
  std::string name;
  int error = 0;
  while (lines >> name >> error) report[name] = error;
  return report;
}

long find_session_key(const char* description) {
  return ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", description, 0);
}

// A key in this process's session keyring stands for the daemon's.
TEST(Spawn, OwnSessionKeyringHidesTheDaemonsKeysAndOtherLaunches) {
  const long daemon_key =
      ::syscall(SYS_add_key, "user", "qo-test-daemon-key", "secret", 6, KEY_SPEC_SESSION_KEYRING);
  ASSERT_GE(daemon_key, 0) << errno;
  auto probe = [](bool own, bool sandboxed, const char* find, const char* add) {
    Command command(QO_UNTRUSTED_PROBE);
    command.add_args({"keys", find, add}).set_own_session_keyring(own);
    if (sandboxed) {
      command.add_namespaces(ALL_NAMESPACES)
          .set_id_mappings({{0, 0, 1000}, {1500, 1500, 1}}, {{0, 0, 1000}, {1500, 1500, 1}})
          .set_uid(1500)
          .set_gid(1500);
    }
    return probe_report(run_capturing(command).output);
  };
  // Without a keyring of its own a child shares the daemon's.
  EXPECT_EQ(probe(false, false, "qo-test-daemon-key", "qo-test-shared")["search"], 0);
  for (bool sandboxed : {false, true}) {
    SCOPED_TRACE(sandboxed);
    const std::string first = fmt::format("qo-test-first-{}", sandboxed);
    auto first_report = probe(true, sandboxed, "qo-test-daemon-key", first.c_str());
    EXPECT_EQ(first_report["search"], ENOKEY);
    EXPECT_EQ(first_report["add"], 0);
    EXPECT_EQ(probe(true, sandboxed, first.c_str(), "qo-test-second")["search"], ENOKEY);
    EXPECT_LT(find_session_key(first.c_str()), 0);
  }
  for (const char* description : {"qo-test-daemon-key", "qo-test-shared"}) {
    if (long key = find_session_key(description); key >= 0) {
      ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, key);
    }
  }
  EXPECT_TRUE(no_children_left());
}

// The child installs the filter after its own set-up and drops the capability from the bounding
// set before its ids change: the program feels both, and programs of the host still run.
TEST(Spawn, FilterAndDroppedCapabilityReachTheProgram) {
  auto filter = qo::sandbox::build_default_syscall_filter();
  ASSERT_TRUE(filter) << filter.error().text();
  for (std::uint32_t uid : {0u, 1500u}) {
    SCOPED_TRACE(uid);
    auto sandboxed = [&](Command& command) -> Command& {
      return command.add_namespaces(ALL_NAMESPACES)
          .set_id_mappings({{0, 0, 1000}, {1500, 1500, 1}}, {{0, 0, 1000}, {1500, 1500, 1}})
          .set_uid(uid)
          .set_gid(uid)
          .set_syscall_filter(*filter)
          .drop_bounding_capabilities({CAP_SETFCAP});
    };
    Command probe(QO_UNTRUSTED_PROBE);
    sandboxed(probe).add_args({"calls"});
    auto report = probe_report(run_capturing(probe).output);
    EXPECT_EQ(report["fork"], 0);
    EXPECT_EQ(report["unshare"], EPERM);
    EXPECT_EQ(report["clone-newuser"], EPERM);
    EXPECT_EQ(report["clone3"], ENOSYS);
    EXPECT_EQ(report["mount"], EPERM);
    EXPECT_EQ(report["personality-query"], 0);
    EXPECT_EQ(report["personality-bsd"], EPERM);

    Command shell("/bin/sh");
    sandboxed(shell)
        .add_args({"-c", "grep CapBnd /proc/self/status"})
        .set_env("PATH", "/bin:/usr/bin");
    auto [status, output] = run_capturing(shell);
    EXPECT_EQ(status, ChildStatus::exited(0));
    const auto bounding = std::stoull(output.substr(output.find(':') + 1), nullptr, 16);
    EXPECT_EQ(bounding & (1ULL << CAP_SETFCAP), 0u) << output;
    EXPECT_NE(bounding & (1ULL << CAP_SETUID), 0u) << output;
  }
  EXPECT_TRUE(no_children_left());
}

}  // namespace
