// The runner on real children: the busybox root file system, cgroups and the sandbox network, all
// inside a private test host of this process's own.
#include "sandbox/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/unique_fd.h"
#include "tests/support/fixtures.h"
#include "tests/support/private_host.h"

namespace qo::sandbox {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qo::test::BusyboxRoot;
using qo::test::read_file;
using qo::test::TempDir;
using qo::test::write_file;

// Mount points of this process that lie under `prefix`.
std::vector<std::string> mounts_under(const std::string& prefix) {
  // Keeps the kernel's order and its duplicates, so comparing two such lists also notices a second
  // mount on the same point. The prefix is compared as text: "/tmp/a" would also match "/tmp/ab".
  std::vector<std::string> found;
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, rest;
  // The first two columns are the device and the mount point. The rest of the line has to be
  // consumed, or the next round would read the file system type as a device.
  while (mounts >> device >> point && std::getline(mounts, rest))
    if (point.starts_with(prefix)) found.push_back(point);
  return found;
}

// Used to append the captured log to a failure message; an empty log gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// One run of /bin/sh, as an aggregate so that a test names only what differs from the defaults.
// Designated initializers must follow the order of declaration here, so moving a member can break
// the tests that use it. An absent option is passed on to the runner as absent.
struct Shell {
  std::string script;
  std::optional<std::uint32_t> uid = std::nullopt;
  std::optional<std::uint32_t> gid = std::nullopt;
  std::map<std::string, std::string> environment = {};
  std::optional<std::string> rw_mount = std::nullopt;
  std::optional<std::string> downloads = std::nullopt;
  std::optional<std::uint64_t> memory_limit = std::nullopt;
  std::optional<float> cpu_quota = std::nullopt;
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  // Becomes a present but default NetworkOptions when true and an absent one when false.
  bool network = false;
};

// Shares one busybox root and one runner among its tests. A test that needs to alter the root's
// entries works on a copy, because later tests start from the shared tree.
class RunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<BusyboxRoot>();
    runner();  // its host network set-up mounts too: done before any test counts mounts
  }
  // Released at the end of the suite and not during static destruction, when other globals may
  // already be gone.
  static void TearDownTestSuite() { root_.reset(); }

  const std::string& root() const { return root_->path(); }

  // Translates a Shell into the runner's option groups. It returns a handle even when the start
  // fails; the failure then comes out of wait(), which lets tests treat both kinds of run alike.
  SandboxHandle start(const Shell& shell, std::optional<std::string> rootfs = std::nullopt) {
    CommandOptions command{"/bin/sh", {"-c", shell.script}, shell.environment};
    // Positional: root, writable mount, working directory, downloads. The third stays absent, so
    // tests that need a working directory build the options themselves.
    FilesystemOptions filesystem{rootfs.value_or(root()), shell.rw_mount, std::nullopt,
                                 shell.downloads};
    UserOptions user{shell.uid, shell.gid};
    std::optional<NetworkOptions> network;
    if (shell.network) network = NetworkOptions{};
    return runner().run(command, filesystem, user, network,
                        cgroups::CgroupOptions::make(shell.memory_limit, shell.cpu_quota),
                        shell.time_limit);
  }

  // Blocks until the run has ended. Tests that kill a run or look at it while it lives use start()
  // and wait() separately.
  RunOutcome run(const Shell& shell) {
    SandboxHandle handle = start(shell);
    return runner().wait(handle);
  }

  // Built on the first call and kept for the whole process; the language makes the initialization
  // of a local static safe against concurrent first calls. Tests call kill() and wait() on it from
  // different threads.
  static const SandboxRunner& runner() {
    static SandboxRunner runner = [] {
      auto made = SandboxRunner::init();
      // Throws because a lambda that must return a runner can't use a fatal test assertion; the
      // error text travels in the exception.
      if (!made) throw std::runtime_error(made.error().text());
      return std::move(*made);
    }();
    return runner;
  }

  static std::unique_ptr<BusyboxRoot> root_;
};
// A static data member that isn't inline needs this one definition outside the class; it stays
// null until the suite is set up.
std::unique_ptr<BusyboxRoot> RunnerTest::root_;

// Yields nothing for a run that ended in an error, so comparing it with a number fails the test
// without throwing. run_error() is its counterpart: for a given outcome at most one of them holds
// a value.
std::optional<std::int32_t> exit_code(const RunOutcome& outcome) {
  if (const auto* completed = std::get_if<RunOutcome::Completed>(&outcome.value))
    return completed->exit_code;
  return std::nullopt;
}

std::optional<RunError> run_error(const RunOutcome& outcome) {
  if (const auto* error = std::get_if<RunOutcome::Error>(&outcome.value)) return error->error;
  return std::nullopt;
}

// Both kinds of outcome carry statistics. The lambda's explicit return type keeps this a reference
// into the outcome, which therefore has to outlive it.
const RunStats& stats_of(const RunOutcome& outcome) {
  return std::visit([](const auto& v) -> const RunStats& { return v.stats; }, outcome.value);
}

// Each refusal must come before the command is touched. A writable mount is supplied as well, so a
// check made too late would show up as a variable or hook left behind. "/tmp/.." names the host's
// root only once resolved, so comparing the text with "/" would not catch it. The last case passes
// the length 8 explicitly, because a plain literal would end at the NUL after "/tmp/a".
TEST(FilesystemOptionsTest, RefusesRootsThatCannotBeUsed) {
  struct Case {
    std::string rootfs;
    std::string error;
  };
  for (const Case& c : {Case{"/nonexistent/root", "/nonexistent/root doesn't exist"},
                        Case{"relative/root", "relative/root is not an absolute path"},
                        Case{"/tmp/..", "/tmp/.. is the host's root"},
                        Case{std::string("/tmp/a\0b", 8), "rootfs contains a NUL byte"}}) {
    qo::launcher::Command command("/bin/true");
    auto applied =
        FilesystemOptions{c.rootfs, "/tmp", std::nullopt, std::nullopt}.apply_to(command);
    // Fatal, since the next line reads the error, which exists only in a refused result.
    ASSERT_FALSE(applied.has_value()) << c.rootfs;
    EXPECT_EQ(applied.error().text(), c.error);
    EXPECT_TRUE(command.before_clone().empty());
    EXPECT_TRUE(command.environment().empty());
  }
}

// Applies the options to a bare command and inspects what was recorded, without starting a child.
// The first half has a root, the second has none.
TEST(FilesystemOptionsTest, RootSwitchAndVariables) {
  const TempDir root_dir(0755);
  const std::string& root = root_dir.path();
  qo::launcher::Command command("/bin/true");
  // One variable that the options must overwrite and one they must leave alone: the sandbox path
  // has to win over a value supplied by the caller.
  command.set_env("QO_RW_MOUNT", "/mine").set_env("KEEP", "1");
  ASSERT_TRUE((FilesystemOptions{root, "/tmp", "/work", "/tmp"}.apply_to(command)));
  EXPECT_EQ(command.environment().at("QO_RW_MOUNT"), "/qo");
  EXPECT_EQ(command.environment().at("QO_BROWSER_DOWNLOADS_MOUNT"), "/qo_downloads");
  EXPECT_EQ(command.environment().at("KEEP"), "1");
  ASSERT_TRUE(command.pivot_root().has_value());
  // The old root's place is derived from the new root's path, as pivot_root needs it beneath the
  // new root.
  EXPECT_EQ(command.pivot_root()->put_old, root + "/.old_root");
  // Everything is mounted by the child: nothing before the clone, nothing to undo after it.
  EXPECT_TRUE(command.before_clone().empty());
  EXPECT_TRUE(command.after_exit().empty());
  EXPECT_TRUE(command.new_root_from_hook());
  // skeleton, dev, shm, pts, tmp, qo, qo_downloads
  EXPECT_EQ(command.passed_descriptors().size(), 7u);
  EXPECT_EQ(command.hostname(), "sandbox");
  // The mount points live in the run's own skeleton: the root stays as it was.
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(command.work_dir(), "/work");

  // Without a root the host directories are ignored.
  qo::launcher::Command hosts_root("/bin/true");
  hosts_root.set_env("QO_RW_MOUNT", "/mine");
  ASSERT_TRUE((FilesystemOptions{std::nullopt, "/tmp", std::nullopt, "/tmp"}.apply_to(hosts_root)));
  // Nothing is mounted at /qo in this case, so the caller's own value survives and no downloads
  // variable appears.
  EXPECT_EQ(hosts_root.environment().at("QO_RW_MOUNT"), "/mine");
  EXPECT_FALSE(hosts_root.environment().contains("QO_BROWSER_DOWNLOADS_MOUNT"));
  EXPECT_TRUE(hosts_root.before_clone().empty());
  // With no root given there is nothing to switch to; the two descriptors fewer than above are
  // those of /qo and /qo_downloads.
  EXPECT_FALSE(hosts_root.pivot_root().has_value());
  // skeleton (for the resolver and hosts files), dev, shm, pts, tmp
  EXPECT_EQ(hosts_root.passed_descriptors().size(), 5u);
}

// Exit codes come back as signed bytes: 255 reads as -1, and 200 as 200 - 256 = -56. Clients see
// these values, so widening them would change the result.
TEST_F(RunnerTest, ExitCodes) {
  struct Case {
    std::string script;
    std::int32_t code;
  };
  for (const Case& c :
       {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", -1}, Case{"exit 200", -56}}) {
    RunOutcome outcome = run({.script = c.script});
    EXPECT_EQ(exit_code(outcome), c.code) << c.script << ": " << outcome.to_string();
    // Without a memory or CPU limit no figure is present, not even a zero.
    EXPECT_EQ(stats_of(outcome), RunStats{});
  }
  EXPECT_TRUE(mounts_under(root()).empty());
}

TEST_F(RunnerTest, SandboxSeesItsLayout) {
  const TempDir rw_dir(0777);  // the sandbox's user writes there
  const std::string& rw = rw_dir.path();
  const TempDir downloads_dir(0755);
  const std::string& downloads = downloads_dir.path();
  std::ofstream(downloads + "/file.bin") << "data";
  // Created before the run so that the child's output is captured from its first line.
  qo::base::log::CaptureLog log;
  const std::string script =
      "set -e; "
      "! touch /not-allowed; "
      "echo written > /qo/out; "
      "[ \"$QO_RW_MOUNT\" = /qo ]; [ \"$QO_BROWSER_DOWNLOADS_MOUNT\" = /qo_downloads ]; "
      "[ -f /qo_downloads/file.bin ]; "
      "for n in console tty null random urandom zero; do [ -c /dev/$n ]; done; "
      "[ \"$(cat /etc/resolv.conf)\" = 'nameserver 172.21.86.173' ]; "
      "[ \"$(id -u):$(id -g)\" = 1500:1501 ]; [ \"$GREETING\" = hello ]; "
      "echo line one; printf 'no newline'";
  // The user and group differ from each other, so a mix-up of the two would show in the script's
  // check of id.
  RunOutcome outcome = run({.script = script,
                            .uid = 1500,
                            .gid = 1501,
                            .environment = {{"GREETING", "hello"}},
                            .rw_mount = rw,
                            .downloads = downloads});
  EXPECT_EQ(exit_code(outcome), 0) << outcome.to_string() << "\n" << joined(log.lines());
  // Read from the host's side: what the script wrote to /qo/out must appear in the directory given
  // as the writable mount.
  EXPECT_EQ(read_file(rw + "/out"), "written\n");
  EXPECT_TRUE(mounts_under(root()).empty());
  // Allows up to a second (100 rounds of 10 ms) for the last piece of output to reach the log. It
  // waits for the unterminated text because the script prints that last.
  for (int i = 0; i < 100 && !log.contains_fragment("no newline"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.contains(qo::base::log::Level::Debug, "sandbox::unshare::child", "line one"));
  // Output that ends without a line break must still be logged, not held back for a newline that
  // never comes.
  EXPECT_TRUE(log.contains(qo::base::log::Level::Debug, "sandbox::unshare::child", "no newline"));
}

// Tests both sides of the boundary. The first range maps ids 0 to 999, so 999 is inside it and
// gets no entry of its own, while 1000 is the first that needs one.
TEST_F(RunnerTest, IdMapsShareTheFirstThousandIds) {
  qo::base::log::CaptureLog log;
  run({.script = "exit 0", .uid = 999, .gid = 999});
  run({.script = "exit 0", .uid = 1000, .gid = 1000});
  std::vector<std::string> commands;
  // The maps are read from the debug line the runner writes for a command, so a change to that
  // line's wording breaks this test even if the maps are right.
  for (const auto& line : log.lines())
    if (line.starts_with("DEBUG sandbox::runner Command ")) commands.push_back(line);
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(commands.size(), 2u);
  // nobody and nogroup are mapped too, for programs that drop their privileges to them.
  EXPECT_NE(commands[0].find("uid_map=[UidMap { inside_uid: 0, outside_uid: 0, count: 1000 }, "
                             "UidMap { inside_uid: 65534, outside_uid: 65534, count: 1 }]"),
            std::string::npos);
  EXPECT_NE(commands[0].find("gids=[999]"), std::string::npos);
  EXPECT_NE(commands[1].find("UidMap { inside_uid: 1000, outside_uid: 1000, count: 1 }, "
                             "UidMap { inside_uid: 65534, outside_uid: 65534, count: 1 }]"),
            std::string::npos);
  EXPECT_NE(commands[1].find("GidMap { inside_gid: 1000, outside_gid: 1000, count: 1 }, "
                             "GidMap { inside_gid: 65534, outside_gid: 65534, count: 1 }]"),
            std::string::npos);
}

TEST_F(RunnerTest, TheProgramsOwnEndIsKnownApartFromTheInits) {
  using qo::launcher::ChildStatus;
  // The program's own status is kept next to the outcome's exit code. For example, SIGSEGV is 11
  // and 128 + 11 = 139, the same number as a plain exit 139, which as a signed byte is -117.
  struct Case {
    std::string script;
    std::optional<std::chrono::milliseconds> time_limit;
    ChildStatus program;
  };
  // The init ends with 128 + n after signal n: only its report tells exit 139 from SIGSEGV.
  for (const Case& c : {Case{"exit 3", {}, ChildStatus::exited(3)},
                        Case{"exit 139", {}, ChildStatus::exited(static_cast<std::int8_t>(139))},
                        Case{"kill -SEGV $$", {}, ChildStatus::signaled(SIGSEGV, false)},
                        Case{"sleep 30", 300ms, ChildStatus::signaled(SIGTERM, false)},
                        Case{"trap '' TERM; while :; do sleep 1; done", 300ms,
                             ChildStatus::signaled(SIGKILL, false)}}) {
    // The two sleeping cases exceed their limit of 300 ms. A plain sleep dies of SIGTERM, whereas
    // the shell that ignores it has to be ended by SIGKILL, and the status must say which.
    RunOutcome outcome = run({.script = c.script, .time_limit = c.time_limit});
    ASSERT_TRUE(outcome.program.has_value()) << c.script;
    EXPECT_EQ(outcome.program->kind, c.program.kind) << c.script;
    EXPECT_EQ(outcome.program->code, c.program.code) << c.script;
    EXPECT_EQ(outcome.program->signal, c.program.signal) << c.script;
  }
  // The same must hold for a run ended by kill(). The delay makes it likely that wait() is already
  // blocking when the kill arrives from the other thread.
  SandboxHandle killed = start({.script = "sleep 30"});
  std::thread killer([&] {
    std::this_thread::sleep_for(200ms);
    runner().kill(killed);
  });
  RunOutcome outcome = runner().wait(killed);
  killer.join();
  EXPECT_EQ(outcome.program, ChildStatus::signaled(SIGKILL, false));
  SandboxHandle missing =
      runner().run({"/bin/no-such-program", {}, {}}, FilesystemOptions{root(), {}, {}, {}},
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // No program ever ran, so there is no status to report; an invented exit code would hide that.
  EXPECT_EQ(runner().wait(missing).program, std::nullopt);
}

// A sink whose room the test opens and closes; it keeps what it takes per descriptor.
class GatedSink final : public qo::launcher::OutputSink {
 public:
  // Starts with a count of zero, so the descriptor isn't readable until open() writes to it.
  GatedSink() : room_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void take(int fd, std::string_view data) override {
    // The runner delivers output while the test's own thread reads the totals, so both sides take
    // the lock.
    std::lock_guard lock(mutex_);
    (fd == 1 ? out_ : err_).append(data);
  }
  bool has_room() const override { return open_.load(); }
  int room_fd() const override { return room_.get(); }
  void open() {
    // The flag is set before the descriptor is signalled. In the other order a reader woken by the
    // descriptor could still find no room and go back to sleep with nothing left to wake it.
    open_ = true;
    const std::uint64_t one = 1;
    // An eventfd takes exactly one 64-bit value per write, hence the 8.
    ASSERT_EQ(::write(room_.get(), &one, sizeof one), 8);
  }
  std::size_t taken() const {
    std::lock_guard lock(mutex_);
    return out_.size() + err_.size();
  }
  // Returns a copy made under the lock; a reference would be read while take() may still be
  // appending.
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  base::UniqueFd room_;
  // Open from the start, so output flows until the test closes the sink.
  std::atomic<bool> open_{true};
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;

 public:
  // Only flips the flag. take() never looks at it, so data already on its way is still stored;
  // holding back is left to the caller of has_room().
  void close() { open_ = false; }
};

TEST_F(RunnerTest, OutputGoesToTheSinkAtItsPaceAndInputIsFed) {
  qo::base::log::CaptureLog log;
  std::string input;
  // More than a mebibyte, far beyond what a pipe holds by default. cat can't finish unless the
  // input is fed while its output is being drained, so handling one after the other would hang.
  for (int i = 0; input.size() < (1 << 20); ++i) input += fmt::format("input line {}\n", i);
  auto sink = std::make_shared<GatedSink>();
  SandboxHandle handle = runner().run(
      {"/bin/sh", {"-c", "cat; head -c 3000000 /dev/zero; echo program-ended >&2"}, {}},
      FilesystemOptions{root(), {}, {}, {}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
      RunStreams{input, sink});
  std::optional<RunOutcome> outcome;
  // wait() blocks until the run ends, so it gets its own thread and leaves this one free to work
  // the sink. The outcome may be read only after the join.
  std::thread waiter([&] { outcome = runner().wait(handle); });
  // Closed once the input has come back: the program then blocks on its full pipe.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The deadline keeps a broken run from hanging the test here; the checks that follow would then
  // report it.
  while (sink->out().size() < input.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  sink->close();
  // Gives the program time to go on if it wrongly could. It prints "program-ended" only after
  // 3000000 zero bytes have gone into a pipe that nobody empties, so an empty stderr shows that it
  // is blocked.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sink->err(), "") << "the program went on past a sink without room";
  // Some of the zeroes may have arrived before the sink closed, so this asks only that not all of
  // them did.
  EXPECT_LT(sink->taken(), input.size() + 3000000);
  sink->open();
  waiter.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(exit_code(*outcome), 0) << outcome->to_string();
  // Compares the full content, not just its size, so bytes lost, doubled or reordered around the
  // pause are caught.
  EXPECT_EQ(sink->out(), input + std::string(3000000, '\0'));
  EXPECT_EQ(sink->err(), "program-ended\n");
  // The log keeps a first mebibyte and counts the rest.
  EXPECT_TRUE(log.contains_fragment("input line 0"));
  EXPECT_FALSE(
      log.contains(qo::base::log::Level::Debug, "sandbox::unshare::child", "program-ended"));
  EXPECT_TRUE(log.contains_fragment("more bytes of output were not logged")) << joined(log.lines());
}

TEST_F(RunnerTest, TimeLimitTerminatesThenKills) {
  // A program without a handler for SIGTERM ends with it: the sandbox's init passes it on.
  qo::base::log::CaptureLog log;
  RunOutcome polite = run({.script = "sleep 30", .time_limit = 300ms});
  // A timeout is an error outcome without further text, so exit_code() yields nothing for such a
  // run.
  EXPECT_EQ(run_error(polite), (RunError{RunErrorKind::Timeout, {}})) << polite.to_string();
  EXPECT_TRUE(log.contains_fragment("Sending SIGTERM on timeout"));
  // The second stage must not begin when the first was enough.
  EXPECT_FALSE(log.contains_fragment("Killing pid")) << joined(log.lines());

  // The shell ignores SIGTERM and starts a new sleep whenever one ends, so only the second stage
  // can finish this run.
  SandboxHandle stubborn =
      start({.script = "trap '' TERM; while :; do sleep 1; done", .time_limit = 300ms});
  RunOutcome outcome = runner().wait(stubborn);
  EXPECT_EQ(run_error(outcome), (RunError{RunErrorKind::Timeout, {}}));
  EXPECT_TRUE(stubborn.child->reaped());
  // Signal 0 only asks whether the process exists. Failure means that the child is gone and has
  // been reaped, as a zombie would still answer.
  EXPECT_NE(::kill(*stubborn.pid, 0), 0);

  // A child that ends in time keeps its own status.
  EXPECT_EQ(exit_code(run({.script = "exit 4", .time_limit = 10s})), 4);

  // Output is read while the limit runs: a child writing more than its pipes hold ends in time,
  // and every line of it reaches the log.
  RunOutcome chatty = run({.script = "i=0; while [ $i -lt 3000 ]; do "
                                     "echo line-$i-of-a-child-that-writes-more-than-a-pipe-holds; "
                                     "echo err-$i >&2; i=$((i+1)); done; echo last-line",
                           .time_limit = 20s});
  // The 3000 longer lines alone come to about 167 kB, against a default pipe of 64 KiB on Linux.
  // If the output were read only after the end, the child would block and run into the limit of 20
  // seconds.
  EXPECT_EQ(exit_code(chatty), 0) << chatty.to_string();
  EXPECT_TRUE(log.contains(qo::base::log::Level::Debug, "sandbox::unshare::child", "last-line"));
  EXPECT_TRUE(log.contains(qo::base::log::Level::Debug, "sandbox::unshare::child", "err-2999"));
}

TEST_F(RunnerTest, KillEndsTheRunAndSparesReapedChildren) {
  qo::base::log::CaptureLog log;
  SandboxHandle handle = start({.script = "sleep 30"});
  ASSERT_TRUE(handle.pid.has_value());
  // The kill comes from a second thread while this one waits, so both work on the same handle at
  // once.
  std::thread killer([&] {
    std::this_thread::sleep_for(200ms);
    runner().kill(handle);
  });
  RunOutcome outcome = runner().wait(handle);
  killer.join();
  // The reported code is 128 + 9 = 137. It isn't narrowed to a signed byte as the codes in
  // ExitCodes are, so a killed run can't be taken for one of those.
  EXPECT_EQ(exit_code(outcome), 128 + SIGKILL);
  EXPECT_TRUE(log.contains(qo::base::log::Level::Info, "sandbox::runner",
                           fmt::format("Killing pid {}", *handle.pid)));

  runner().kill(handle);  // reaped: nothing is signalled, nothing fails
  // The pid may belong to another process once it has been reaped, so a late kill must not signal
  // it.
  EXPECT_FALSE(log.contains_fragment("Error killing pid"));
}

TEST_F(RunnerTest, FailedStartsAreDecided) {
  qo::base::log::CaptureLog log;
  // Fails before a child exists: the handle has no pid, but its outcome is settled and wait()
  // returns it. The reason goes only to the log; the error itself carries no text.
  SandboxHandle missing = start({.script = "exit 0"}, std::string("/nonexistent/root"));
  EXPECT_FALSE(missing.pid.has_value());
  EXPECT_EQ(run_error(runner().wait(missing)), (RunError{RunErrorKind::InternalError, {}}));
  EXPECT_TRUE(log.contains(qo::base::log::Level::Error, "sandbox::runner",
                           "Error creating command: /nonexistent/root doesn't exist"));
  runner().kill(missing);  // never started: harmless

  // The length 7 also counts the literal's own terminator, so the script ends in two NULs.
  // Arguments to exec are NUL-terminated and can't carry one, so the run must fail and not execute
  // a shortened script.
  SandboxHandle nul = start({.script = std::string("echo \0", 7)});
  EXPECT_EQ(run_error(runner().wait(nul)), (RunError{RunErrorKind::InternalError, {}}));

  // A root without the program: the exec fails. Nothing was mounted outside the child, so there
  // is nothing to undo.
  const TempDir bare_dir(0755);
  const std::string& bare = bare_dir.path();
  SandboxHandle no_shell = start({.script = "exit 0"}, bare);
  RunOutcome outcome = runner().wait(no_shell);
  // Differs from the cases above: the command was valid and only the start of its program failed,
  // so the kind is ExecutionError and has a text.
  EXPECT_EQ(run_error(outcome), (RunError{RunErrorKind::ExecutionError, "Error spawning child"}));
  // Waiting again gives the settled outcome once more, so a caller may ask twice.
  EXPECT_EQ(runner().wait(no_shell), outcome);
  EXPECT_TRUE(log.contains_fragment("ERROR sandbox::runner Error spawning child: "))
      << joined(log.lines());
  EXPECT_FALSE(log.contains_fragment("Error in after_exit callback"));
  EXPECT_TRUE(mounts_under(bare).empty());
  EXPECT_TRUE(fs::is_empty(bare));
}

// Every mount point in this process's namespace, in order.
std::vector<std::string> all_mounts() {
  return mounts_under("/");
}

TEST_F(RunnerTest, SandboxMountsNeverReachTheHost) {
  // A mount of the host's that a link in the caller's root points to.
  const TempDir victim(0755);
  // A separate mount for the target, so that anything mounted or written through a link would show
  // in the mount list or in this directory.
  ASSERT_EQ(::mount("tmpfs", victim.path().c_str(), "tmpfs", 0, nullptr), 0);
  write_file(victim / "kept", "host file");
  const TempDir host_dir(0777);
  struct Case {
    std::string name;
    std::string link;  // a link to the victim in place of this entry of the root
    std::string rw_mount;
    std::string script;
  };
  // The sandbox's mount points come from the daemon's skeleton, which hides the root's entries of
  // the same name: links there lead nowhere.
  const std::string mounted =
      "[ -c /dev/null ] && [ -d /proc/self ] && [ -w /tmp ] && "
      "[ ! -e /qo/kept ] && [ ! -e /qo_downloads/kept ] && "
      "[ ! -e /dev/kept ] && [ ! -e /tmp/kept ] && "
      "grep -q localhost /etc/hosts";
  // In five cases one directory of the root is replaced by a link to the victim. The last leaves
  // the root alone and binds the host's own root as the writable mount.
  for (const Case& c : {Case{"dev link", "dev", host_dir.path(), mounted},
                        Case{"qo link", "qo", host_dir.path(), mounted},
                        Case{"qo_downloads link", "qo_downloads", host_dir.path(), mounted},
                        Case{"tmp link", "tmp", host_dir.path(), mounted},
                        Case{"etc link", "etc", host_dir.path(), mounted},
                        Case{"the host's root as rw_mount", "", "/",
                             // /qo holds the host's root without its submounts: the bind is not
                             // recursive.
                             "[ -d /qo/etc ] && [ ! -e /qo/proc/self ]"}}) {
    SCOPED_TRACE(c.name);
    const TempDir root(0755);
    // The shared root is copied because its entries are about to be replaced. The method is named
    // through this because the local directory hides it.
    ASSERT_EQ(std::system(("cp -a " + this->root() + "/. " + root.path()).c_str()), 0);
    // An empty name means no link; without this check remove_all would be given the copied root
    // itself.
    if (!c.link.empty()) {
      fs::remove_all(root / c.link);
      fs::create_directory_symlink(victim.path(), root / c.link);
    }
    // Taken after the victim's mount is in place, so that mount belongs to both lists and only the
    // run's own could make them differ.
    const std::vector<std::string> before = all_mounts();
    qo::base::log::CaptureLog log;
    SandboxHandle handle = start(
        {.script = c.script, .rw_mount = c.rw_mount, .downloads = host_dir.path()}, root.path());
    RunOutcome outcome = runner().wait(handle);
    EXPECT_EQ(exit_code(outcome), 0) << outcome.to_string() << joined(log.lines());
    EXPECT_EQ(all_mounts(), before);
    EXPECT_EQ(read_file(victim / "kept"), "host file");
    // The victim held one file, and exactly one entry must remain: an empty mount point created
    // there would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(victim.path()), {}), 1);
  }
  ::umount2(victim.path().c_str(), MNT_DETACH);
}

TEST_F(RunnerTest, ASwappedRootPathNeverMovesARun) {
  // The root path flips between two roots while runs start: each run gets whichever root the
  // path named when the run was built, whole, with its device nodes.
  const BusyboxRoot other;
  // Marks each root, so the script can report which one it was given.
  write_file(root() + "/etc/which", "A");
  write_file(other.path() + "/etc/which", "B");
  const TempDir links(0755);
  const std::string link = links / "root";
  fs::create_directory_symlink(root(), link);
  std::atomic<bool> stop = false;
  std::thread flipper([&] {
    for (bool to_other = true; !stop; to_other = !to_other) {
      // The new link is made under another name and then renamed over the old one. Renaming
      // replaces it in one step, so the path always names one of the two roots and never nothing.
      fs::create_directory_symlink(to_other ? other.path() : root(), link + ".new");
      fs::rename(link + ".new", link);
      // An odd pace compared with the length of a run, so that the switches fall at different
      // points of the starts.
      std::this_thread::sleep_for(13ms);
    }
  });
  const std::vector<std::string> before = all_mounts();
  std::set<std::string> seen;
  // Only non-fatal checks may stand between here and the join. A fatal one would return with the
  // thread still joinable, and its destructor would end the whole process.
  for (int i = 0; i < 30; ++i) {
    // Exit 7 marks missing device nodes, which is what a run assembled from two different roots
    // could show.
    SandboxHandle handle = start({.script = "[ -c /dev/null ] && [ -c /dev/zero ] || exit 7; "
                                            "echo \"$(cat /etc/which)\" > /qo/which",
                                  .rw_mount = links.path()},
                                 link);
    RunOutcome outcome = runner().wait(handle);
    EXPECT_EQ(exit_code(outcome), 0) << "run " << i << ": " << outcome.to_string();
    seen.insert(read_file(links / "which"));
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(all_mounts(), before);
  // Either mark is fine and seeing just one is allowed, as timing decides. An empty or mixed value
  // would mean that a run had lost its root on the way.
  for (const std::string& which : seen) EXPECT_TRUE(which == "A\n" || which == "B\n") << which;
}

TEST_F(RunnerTest, ConcurrentRunsOnOneRootAreIndependent) {
  const std::vector<std::string> before = all_mounts();
  for (int round = 0; round < 3; ++round) {
    // Held until the end of the round, since the sandboxes use these directories for as long as
    // they run.
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<SandboxHandle> handles;
    for (int i = 0; i < 8; ++i) {
      dirs.push_back(std::make_unique<TempDir>(0777));
      // Each run writes its own number, sleeps while the others do the same, and reads it back. If
      // two shared a /qo, one would find the other's number and exit with a failure.
      handles.push_back(start({.script = fmt::format("echo {} > /qo/mine; sleep 0.2; "
                                                     "[ \"$(cat /qo/mine)\" = {} ]",
                                                     i, i),
                               .rw_mount = dirs.back()->path(),
                               .network = true}));
    }
    // The waiting starts only when all eight runs have been started; waiting in the first loop
    // would run them one by one and test nothing.
    for (int i = 0; i < 8; ++i) {
      RunOutcome outcome = runner().wait(handles[i]);
      EXPECT_EQ(exit_code(outcome), 0)
          << "round " << round << " run " << i << ": " << outcome.to_string();
    }
  }
  EXPECT_EQ(all_mounts(), before);
}

TEST_F(RunnerTest, RootStaysReadOnlyForUidZero) {
  // The system-call filter refuses every mount to the sandbox's uid 0 (and the root's read-only
  // flag was set before the sandbox got its user namespace, so it is locked anyway); what its
  // namespaces do allow, such as its own host name, still works.
  // busybox reports EPERM as "permission denied".
  const std::string script =
      "mount -o remount,bind,rw none / 2>/qo/error; echo $? > /qo/status; "
      "mount -t tmpfs tmpfs /tmp 2>/dev/null; echo $? >> /qo/status; "
      "touch /written-by-the-sandbox 2>/dev/null; hostname sandbox";
  const TempDir rw(0777);
  // Uid 0 inside the sandbox is the strongest case. The script's last command sets the host name,
  // so the exit code checked next is that command's; the two mount results go through the status
  // file.
  RunOutcome outcome = run({.script = script, .uid = 0, .gid = 0, .rw_mount = rw.path()});
  EXPECT_EQ(exit_code(outcome), 0) << outcome.to_string();
  // Both mounts must fail with status 1, the remount of the root as well as a new tmpfs over /tmp.
  EXPECT_EQ(read_file(rw / "status"), "1\n1\n");
  EXPECT_NE(read_file(rw / "error").find("permission denied"), std::string::npos)
      << read_file(rw / "error");
  // The script ignores the result of its touch, so the attempt is checked here, in the root on the
  // host's side.
  EXPECT_FALSE(fs::exists(root() + "/written-by-the-sandbox"));
}

TEST_F(RunnerTest, TheSetGroupIdBitGoesOnDirectoriesOnly) {
  // Each check runs as uid 0 and as another user in a directory the user owns; a failing one
  // leaves its name in /qo/failed. Files keep refusing both set-id bits whatever names them.
  const std::vector<std::pair<std::string, std::string>> checks = {
      {"chmod g+s on a directory", "mkdir d && chmod g+s d && [ \"$(stat -c %a d)\" = 2755 ]"},
      {"inherited by a new subdirectory, not by a file",
       "mkdir d/sub && touch d/file && [ \"$(stat -c %a d/sub)\" = 2755 ] && "
       "[ \"$(stat -c %a d/file)\" = 644 ]"},
      {"by a relative path from another working directory",
       "mkdir e && cd d/sub && chmod 2700 ../../e && [ \"$(stat -c %a /qo/e)\" = 2700 ]"},
      {"through a link to a directory",
       "ln -s d dl && chmod g-s d && chmod g+s dl && "
       "[ \"$(stat -c %a d)\" = 2755 ]"},
      {"set-group-id on a file refused",
       "touch f && ! chmod g+s f && ! chmod 2755 f && [ \"$(stat -c %a f)\" = 644 ]"},
      {"set-group-id through a link to a file refused", "ln -s f fl && ! chmod g+s fl"},
      {"set-user-id refused on both", "! chmod u+s f && ! chmod u+s d && ! chmod 6755 d"},
      {"missing target", "! chmod 2755 missing 2>/qo/error && grep -q 'No such file' /qo/error"},
      {"read-only root", "! chmod g+s /etc"},
  };
  // The checks build on each other: d comes from the first, d/sub from the second and f from the
  // fifth, so they can't be reordered freely. The expected modes assume a umask of 022:
  // directories get 755, or 2755 with the bit, and files 644.
  std::string script = "cd /qo\n";
  // The parentheses start a subshell, so a check that changes directory or exits doesn't disturb
  // the next one.
  for (const auto& [name, check] : checks)
    script += fmt::format("( {} ) || echo '{}' >> /qo/failed\n", check, name);
  for (std::uint32_t uid : {0u, 1500u}) {
    SCOPED_TRACE(uid);
    const TempDir rw(0777);
    // The directory is created by the test's user. Without the change of owner, uid 1500 could not
    // set modes on it.
    ASSERT_EQ(::chown(rw.path().c_str(), uid, uid), 0);
    // Not the owner of /tmp: the kernel's rule for the caller's ids, not the daemon's.
    const std::string others =
        uid == 0 ? "" : "! chmod g+s /tmp || echo 'not owner' >> /qo/failed\n";
    // The closing "exit 0" means that the exit code only says the shell got to its end; the
    // findings are in the failed file.
    RunOutcome outcome =
        run({.script = script + others + "exit 0", .uid = uid, .gid = uid, .rw_mount = rw.path()});
    EXPECT_EQ(exit_code(outcome), 0) << outcome.to_string();
    // The file is created only when a check fails, so an absent one has to read as empty. On
    // failure the comparison prints the names of the failed checks.
    EXPECT_EQ(read_file(rw / "failed"), "");
    // Looks at the file from the host as well, where a set-id bit would matter even if the
    // sandbox's own stat had hidden it.
    EXPECT_FALSE(fs::exists(rw / "f") &&
                 (fs::status(rw / "f").permissions() & (fs::perms::set_gid | fs::perms::set_uid)) !=
                     fs::perms::none);
  }
}

TEST_F(RunnerTest, ProgramsFindAUsualSystem) {
  // Each check runs as uid 0 and as another user; a failing one leaves its name in /qo/failed.
  struct Check {
    std::string name;
    std::string script;
    // Set for the check that uses su, which can change to another user only when started as uid 0.
    bool root_only = false;
  };
  const std::vector<Check> checks = {
      {"proc of the sandbox processes only",
       "[ -r /proc/self/status ] && [ \"$(ls -d /proc/[0-9]* | wc -l)\" -lt 10 ]"},
      {"proc nosuid nodev noexec", "grep -q ' /proc proc [^ ]*nosuid,nodev,noexec' /proc/mounts"},
      {"kcore unreadable", "! cat /proc/kcore > /qo/kcore-$(id -u)"},
      {"keys and timer_list unreadable", "! cat /proc/keys && ! cat /proc/timer_list"},
      // 'h' only prints help into the kernel log, should the mask ever be missing.
      {"sysrq-trigger unwritable", "! echo h > /proc/sysrq-trigger"},
      {"kernel hostname unwritable", "! echo elsewhere > /proc/sys/kernel/hostname"},
      {"host name", "[ \"$(hostname)\" = sandbox ] && [ \"$(uname -n)\" = sandbox ]"},
      // The sandbox's own network namespace (loopback only), and nothing of /sys writable.
      {"sys of the sandbox, read-only",
       "grep -q ' /sys sysfs ro,nosuid,nodev,noexec' /proc/mounts && "
       "[ \"$(ls /sys/class/net)\" = lo ] && ! touch /sys/kernel/new && "
       "! echo 0 > /sys/kernel/mm/ksm/run && [ -d /sys/firmware ] && [ -z \"$(ls -A "
       "/sys/firmware)\" ] && "
       "! ls /sys/devices/virtual/powercap/* 2>/dev/null"},
      {"device modes",
       "for n in null zero full random urandom tty; do "
       "[ \"$(stat -c '%a %F' /dev/$n)\" = '666 character special file' ] || exit 1; done"},
      {"devices work",
       "echo y > /dev/null && ls /missing 2>/dev/null; "
       "[ \"$(head -c 3 /dev/zero | wc -c)\" = 3 ] && ! echo x > /dev/full && "
       "[ \"$(head -c 8 /dev/urandom | wc -c)\" = 8 ]"},
      {"dev read-only", "[ \"$(stat -c %a /dev)\" = 755 ] && ! touch /dev/new && ! mkdir /dev/d"},
      {"descriptor links",
       "[ \"$(readlink /dev/fd)\" = /proc/self/fd ] && "
       "[ \"$(readlink /dev/stdin)\" = /proc/self/fd/0 ] && "
       "[ \"$(readlink /dev/stdout)\" = /proc/self/fd/1 ] && "
       "[ \"$(readlink /dev/stderr)\" = /proc/self/fd/2 ]"},
      {"tmp and shm",
       "for d in /tmp /dev/shm; do [ \"$(stat -c %a $d)\" = 1777 ] && "
       "echo x > $d/f-$(id -u) && [ \"$(cat $d/f-$(id -u))\" = x ] || exit 1; "
       "grep -q \" $d tmpfs [^ ]*nosuid,nodev\" /proc/mounts || exit 1; done"},
      {"pty through /dev/ptmx", "exec 3<>/dev/ptmx && [ -c /dev/pts/0 ]"},
      {"hosts",
       "grep -q '^127.0.0.1[[:space:]].*localhost' /etc/hosts && "
       "grep -q '^::1[[:space:]].*localhost' /etc/hosts && grep -qw sandbox /etc/hosts"},
      {"root read-only", "! touch /new && ! mkdir /tmp/../d"},
      // As apt's download step does: groups, gid, then uid of nobody.
      {"drops to nobody",
       "[ \"$(su -s /bin/sh nobody -c 'id -u; id -g; id -G' | tr '\\n' ' ')\" = "
       "'65534 65534 65534 ' ]",
       true},
  };
  for (std::uint32_t uid : {0u, 1500u}) {
    SCOPED_TRACE(uid);
    const TempDir rw(0777);
    std::string script;
    for (const Check& check : checks) {
      // Left out of the script altogether; running it as uid 1500 would record a failure that says
      // nothing about the sandbox.
      if (check.root_only && uid != 0) continue;
      script += fmt::format("( {} ) || echo '{}' >> /qo/failed\n", check.script, check.name);
    }
    RunOutcome outcome =
        run({.script = script + "exit 0", .uid = uid, .gid = uid, .rw_mount = rw.path()});
    EXPECT_EQ(exit_code(outcome), 0) << outcome.to_string();
    EXPECT_EQ(read_file(rw / "failed"), "");
    // The shell creates this file for the redirection before cat runs, so it may exist. What
    // matters is that nothing from kcore got into it.
    EXPECT_EQ(read_file(rw / fmt::format("kcore-{}", uid)), "");
  }
}

TEST_F(RunnerTest, ScratchSpaceIsBoundedAndChargedToTheRun) {
  // Sizes in KiB as df shows them: the run's memory limit, else the built-in bound.
  const std::string sizes =
      "for d in /tmp /dev/shm; do df -k $d | awk 'NR == 2 { print $2 }' >> /qo/sizes; done";
  const TempDir bounded(0777);
  // The limit of 64 << 20 bytes is 65536 KiB, the size that both scratch mounts must show. The 24
  // MiB written stay well below it, so the run isn't ended for its memory use.
  RunOutcome outcome = run({.script = sizes + " && dd if=/dev/zero of=/dev/shm/fill bs=1M "
                                              "count=24 2>/dev/null && sleep 0.1",
                            .rw_mount = bounded.path(),
                            .memory_limit = 64 << 20});
  EXPECT_EQ(exit_code(outcome), 0) << outcome.to_string();
  EXPECT_EQ(read_file(bounded / "sizes"), "65536\n65536\n");
  // The pages written to /dev/shm count against the run's memory group.
  EXPECT_GE(stats_of(outcome).max_memory_usage_bytes.value_or(0), 24u << 20) << outcome.to_string();

  const TempDir unbounded(0777);
  outcome = run({.script = sizes, .rw_mount = unbounded.path()});
  EXPECT_EQ(exit_code(outcome), 0) << outcome.to_string();
  // Shifting by 10 turns bytes into the KiB that df prints, so the test follows the constant if it
  // changes.
  const std::string built_in = std::to_string(DEFAULT_TMPFS_BYTES >> 10);
  EXPECT_EQ(read_file(unbounded / "sizes"), built_in + "\n" + built_in + "\n");
}

// Every entry below `root`, the root included, with what a run must never change: type and
// mode, owner, size, modification and change times, link targets.
std::string tree_state(const std::string& root) {
  std::string state;
  auto add = [&](const fs::path& path) {
    // lstat describes a link itself; following it could leave the tree or fail on a target that
    // exists only inside the sandbox.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
      // Recorded instead of reported, so an entry that was readable before and isn't afterwards
      // still makes the states differ.
      state += path.string() + " unreadable\n";
      return;
    }
    // Times go down to nanoseconds. The change time also reveals edits that were undone, such as a
    // mode set and restored. Access time is left out because merely running programs from the root
    // may update it.
    state += fmt::format("{} {:o} {}:{} {} {}.{} {}.{}", path.string(), info.st_mode, info.st_uid,
                         info.st_gid, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                         info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
    if (S_ISLNK(info.st_mode)) state += " -> " + fs::read_symlink(path).string();
    state += "\n";
  };
  // The iterator yields only what lies below the root. The root's own times matter too, as they
  // change when an entry is added or removed in it.
  add(root);
  // Entries aren't sorted: the comparison relies on an untouched directory being listed in the
  // same order twice. Links to directories aren't followed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  return state;
}

TEST_F(RunnerTest, CallersRootIsLeftAsItWas) {
  // Covers two independent questions: whether the usual directories exist in the root, and whether
  // the root can be written at all. A runner that created its mount points in the root would
  // change the one or fail on the other.
  struct Case {
    std::string name;
    std::vector<std::string> removed;  // entries the root lacks
    bool read_only_bind;               // the root is a read-only bind mount
  };
  for (const Case& c :
       {Case{"a full root", {}, false},
        Case{"a root without dev, proc, tmp, etc", {"dev", "proc", "tmp", "etc"}, false},
        Case{"a read-only bind mount", {}, true},
        Case{"a bare root on a read-only bind mount", {"dev", "proc", "tmp", "etc"}, true}}) {
    SCOPED_TRACE(c.name);
    const TempDir copy(0755);
    ASSERT_EQ(std::system(("cp -a " + root() + "/. " + copy.path()).c_str()), 0);
    for (const std::string& name : c.removed) fs::remove_all(copy / name);
    const TempDir bound(0755);
    std::string rootfs = copy.path();
    if (c.read_only_bind) {
      ASSERT_EQ(::mount(copy.path().c_str(), bound.path().c_str(), nullptr, MS_BIND, nullptr), 0);
      // Needs a second call because Linux ignores the read-only flag when a bind mount is first
      // made and applies it only on a remount.
      ASSERT_EQ(::mount(nullptr, bound.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                        nullptr),
                0);
      rootfs = bound.path();
    }
    // Both snapshots follow the copying, removing and binding, so that only the three runs below
    // can cause a difference.
    const std::vector<std::string> mounts = all_mounts();
    const std::string before = tree_state(copy.path());
    const TempDir rw(0777);
    qo::base::log::CaptureLog log;

    // Uses the scratch mounts, devices, /proc and the files in /etc, so the mounts are known to
    // work even where the root lacks those directories.
    SandboxHandle used = start({.script = "echo x > /tmp/x && echo y > /dev/shm/y && "
                                          "[ -c /dev/null ] && [ -r /proc/self/stat ] && "
                                          "grep -q localhost /etc/hosts && "
                                          "[ -s /etc/resolv.conf ] && echo ok > /qo/ok",
                                .rw_mount = rw.path(),
                                .downloads = rw.path()},
                               rootfs);
    RunOutcome outcome = runner().wait(used);
    EXPECT_EQ(exit_code(outcome), 0) << outcome.to_string() << joined(log.lines());
    EXPECT_EQ(read_file(rw / "ok"), "ok\n");
    // The same root under another user, in case the preparation for a different id would change
    // owners in the tree.
    SandboxHandle other_user = start({.script = "exit 3", .uid = 1500, .gid = 1500}, rootfs);
    EXPECT_EQ(exit_code(runner().wait(other_user)), 3);
    // A run whose program is missing fails at the start, after every mount was prepared.
    SandboxHandle failed = runner().run(
        CommandOptions{"/bin/missing", {}, {}},
        FilesystemOptions{rootfs, rw.path(), std::nullopt, rw.path()}, UserOptions{0, 0},
        std::nullopt, cgroups::CgroupOptions::make(64 << 20, std::nullopt), std::nullopt);
    EXPECT_EQ(run_error(runner().wait(failed)),
              (RunError{RunErrorKind::ExecutionError, "Error spawning child"}));

    // Checked on the copy behind the bind mount, where a change would land, and after the
    // successful, the nonzero and the failed run.
    EXPECT_EQ(tree_state(copy.path()), before);
    EXPECT_EQ(all_mounts(), mounts);
    // Detached here, after the comparison, because it was part of the first mount list too, and
    // before its directory goes out of scope.
    if (c.read_only_bind) ::umount2(bound.path().c_str(), MNT_DETACH);
  }
}

// The host pid of the process that has `inner` as its pid in the pid namespace of `init`; 0 when
// there is none.
pid_t host_pid_in_namespace_of(pid_t init, pid_t inner) {
  struct stat init_ns;
  // Two processes share a pid namespace when their ns/pid links lead to the same inode. If the
  // init is gone there is nothing to search for.
  if (::stat(fmt::format("/proc/{}/ns/pid", init).c_str(), &init_ns) != 0) return 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    struct stat ns;
    // Also skips the entries of /proc that aren't processes, for which this stat fails, and
    // processes that end during the search.
    if (::stat((entry.path() / "ns/pid").c_str(), &ns) != 0 || ns.st_ino != init_ns.st_ino)
      continue;
    std::istringstream status(read_file(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      // Skips the six characters of "NSpid:". The numbers run from the outermost namespace to the
      // innermost: in "4321 7" the host's pid is 4321 and the sandbox's is 7.
      std::istringstream ids(line.substr(6));
      pid_t host = 0, id = 0, last = 0;
      ids >> host;
      while (ids >> id) last = id;
      // Compares the last number only, so a host pid that happens to equal the wanted one doesn't
      // match.
      if (last == inner) return host;
    }
  }
  return 0;
}

TEST_F(RunnerTest, OrphansAreReapedWhileTheProgramRuns) {
  // The inner shell ends at once and leaves its sleep to the sandbox's init, which must reap it
  // when it ends, long before the program does.
  const TempDir rw(0777);
  // The orphan's pid is written as the sandbox sees it, so it has to be translated before the
  // host's /proc can be asked about it.
  SandboxHandle handle =
      start({.script = "sh -c 'sleep 1 & echo $! > /qo/orphan'; sleep 30", .rw_mount = rw.path()});
  ASSERT_TRUE(handle.pid.has_value());
  pid_t orphan = 0;
  // The translation must succeed within the second that the orphan lives; after that no process
  // has this pid any more.
  ASSERT_TRUE(qo::test::eventually([&] {
    const std::string inner = read_file(rw / "orphan");
    // The file may be absent or still empty at first, and stoi would throw on an empty string.
    if (!inner.empty()) orphan = host_pid_in_namespace_of(*handle.pid, std::stoi(inner));
    return orphan != 0;
  }));
  // A zombie keeps its entry in /proc, so the entry disappears only once the orphan has been
  // reaped, not merely ended.
  EXPECT_TRUE(qo::test::eventually([&] { return !fs::exists(fmt::format("/proc/{}", orphan)); }))
      << read_file(fmt::format("/proc/{}/status", orphan));
  // The program would sleep on for most of its 30 seconds; the result of the kill also shows that
  // it was still running.
  runner().kill(handle);
  EXPECT_EQ(exit_code(runner().wait(handle)), 128 + SIGKILL);
}

TEST_F(RunnerTest, CgroupStatistics) {
  // The loop gives the CPU accounting something to measure under a quota of half a processor.
  RunOutcome limited = run({.script = "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done",
                            .memory_limit = 64 << 20,
                            .cpu_quota = 0.5f});
  ASSERT_EQ(exit_code(limited), 0) << limited.to_string();
  const auto& stats = stats_of(limited);
  EXPECT_GT(stats.max_memory_usage_bytes.value_or(0), 0u);
  // Checks presence only: so short a run may well use less than a second and need not be
  // throttled.
  EXPECT_TRUE(stats.total_cpu_time_sec.has_value());
  EXPECT_TRUE(stats.total_cpu_throttled_time_nano.has_value());

  RunOutcome memory_only = run({.script = "exit 0", .memory_limit = 64 << 20});
  EXPECT_TRUE(stats_of(memory_only).max_memory_usage_bytes.has_value());
  // Figures appear only for the limits that were set; a memory limit alone brings no CPU times.
  EXPECT_FALSE(stats_of(memory_only).total_cpu_time_sec.has_value());
}

TEST_F(RunnerTest, NetworkedRunsOneAfterAnotherAndSideBySide) {
  // Builds the shell check that the sandbox's link has the given address and that the default
  // route leads to its peer. The address goes into a grep pattern, so it may itself be a pattern.
  const auto script = [](std::string_view address) {
    return fmt::format(
        "ip addr show sb_child | grep -q 'inet {} peer 172.21.86.173/32' && "
        "ip route | grep -q 'default via 172.21.86.173'",
        address);
  };
  const std::string any_address = script("172.21.86.[0-9]*");
  // One after another, each run needs a link of the same name, so whatever the previous run left
  // behind must not stand in its way.
  for (int i = 0; i < 3; ++i) {
    qo::base::log::CaptureLog log;
    RunOutcome outcome = run({.script = any_address, .network = true});
    EXPECT_EQ(exit_code(outcome), 0) << "run " << i << ": " << outcome.to_string() << "\n"
                                     << joined(log.lines());
  }

  // While one networked sandbox lives, the next gets a link and an address of its own.
  qo::base::log::CaptureLog log;
  SandboxHandle first = start({.script = "sleep 30", .network = true});
  // The message reads the settled outcome only if there is one, because a live run has none.
  ASSERT_TRUE(first.pid.has_value()) << (first.decided ? first.decided->to_string() : "") << "\n"
                                     << joined(log.lines());
  ASSERT_TRUE(first.network_slot);
  const std::string first_address = first.network_slot->address()->text();
  // In the combined script the negation covers just the first pipeline, the address check. The
  // second sandbox must therefore have an address in the range, not the first one's, and still
  // have its default route.
  SandboxHandle second =
      start({.script = any_address + " && ! " + script(first_address), .network = true});
  ASSERT_TRUE(second.network_slot);
  EXPECT_NE(second.network_slot->address(), first.network_slot->address());
  EXPECT_EQ(exit_code(runner().wait(second)), 0) << joined(log.lines());
  runner().kill(first);
  EXPECT_EQ(exit_code(runner().wait(first)), 128 + SIGKILL);
  // Waiting for the run gives up its slot, so the handle no longer holds an address that another
  // run may get.
  EXPECT_FALSE(first.network_slot);
}

// Every live run is in a network namespace of its own, with an address of its own when linked,
// however quickly runs follow each other: rounds of runs side by side, mixed linked and not.
TEST_F(RunnerTest, LiveRunsNeverShareANetworkSlot) {
  for (int round = 0; round < 4; ++round) {
    std::vector<SandboxHandle> live;
    // Runs 0, 2 and 4 are linked and the other three are not, which is where the three addresses
    // expected below come from.
    for (int i = 0; i < 6; ++i)
      live.push_back(start({.script = "sleep 30", .network = i % 2 == 0}));
    std::set<ino_t> namespaces;
    std::set<std::uint32_t> addresses;
    for (SandboxHandle& handle : live) {
      ASSERT_TRUE(handle.pid.has_value()) << handle.decided->to_string();
      // Even an unlinked run holds a slot, as it too has a network namespace of its own; it just
      // has no address.
      ASSERT_TRUE(handle.network_slot);
      struct stat ns {};
      ASSERT_EQ(::stat(fmt::format("/proc/{}/ns/net", *handle.pid).c_str(), &ns), 0);
      // insert() reports false for an inode that is already in the set, which means that two live
      // runs share a namespace.
      EXPECT_TRUE(namespaces.insert(ns.st_ino).second) << "round " << round;
      struct stat own {};
      ASSERT_EQ(::stat("/proc/self/ns/net", &own), 0);
      // Distinct from one another isn't enough: a run left in the test's own namespace would also
      // be unique in the set.
      EXPECT_NE(ns.st_ino, own.st_ino);
      if (auto address = handle.network_slot->address()) {
        EXPECT_TRUE(addresses.insert(address->host_order()).second) << address->text();
      }
    }
    EXPECT_EQ(addresses.size(), 3u);
    // All are signalled before the first wait, so the round ends quickly and several runs are torn
    // down at about the same time before the next round starts.
    for (SandboxHandle& handle : live) runner().kill(handle);
    for (SandboxHandle& handle : live) EXPECT_EQ(exit_code(runner().wait(handle)), 128 + SIGKILL);
  }
}

}  // namespace
}  // namespace qo::sandbox

int main(int argc, char** argv) {
  // Has to come first. The tests mount file systems and compare the whole mount table, and the
  // runner sets up its host network when the suite starts; all of that must happen inside the
  // private host.
  qo::test::enter_private_host();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
