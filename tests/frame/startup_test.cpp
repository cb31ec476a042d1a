/*
 * Checks the daemon's start-up steps against real files: the guard that decides from a pid file
 * whether another instance runs, and the writers of the pid and address files. The fixture points
 * both paths into a temporary directory; a test then creates the state it needs, calls a function
 * and looks at the result or the file left behind. The guard is tried on a made-up process table
 * and on the real one, where a FakeDaemon supplies a live process with the right name. Its result
 * has two layers: whether the check itself worked and, inside, whether a daemon is running.
 */
#include "daemon/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

using qo::test::read_file;
using qo::test::TempDir;
using qo::test::write_file;

// A process running a copy of sleep under the daemon's executable name; killed and reaped at the
// end of the test.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& directory) : executable_(directory + "/qo-sandboxd") {
    fs::create_directories(directory);
    // A copy, since /proc/PID/exe names the file really executed: through a symlink to /bin/sleep
    // it would show sleep's own path.
    fs::copy_file("/bin/sleep", executable_);
    fs::permissions(executable_, fs::perms::owner_all);
    std::vector<char*> argv = {executable_.data(), const_cast<char*>("60"), nullptr};
    if (::posix_spawn(&pid_, executable_.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("posix_spawn failed");
  }
  // Runs only once the constructor has finished, so pid_ is a real child here; kill with the
  // initial -1 would signal every process it may reach.
  ~FakeDaemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  pid_t pid() const { return pid_; }
  const std::string& executable() const { return executable_; }

 private:
  std::string executable_;
  pid_t pid_ = -1;
};

class StartupTest : public ::testing::Test {
 protected:
  // Sets names only. The "state" directory is left to the tests, and FileErrorsCarryTheirErrno
  // depends on it being absent.
  StartupTest() {
    paths_.pid_file = dir_ / "state/sandboxd.pid";
    paths_.address_file = dir_ / "state/SandboxdAddr";
  }
  TempDir dir_;
  qo::daemon::StartupPaths paths_;
};

TEST_F(StartupTest, GuardLooksUpTheRecordedPidInTheProcessTable) {
  // A process table of our own: "{root}/{pid}/exe" links to the executable.
  const std::string proc = dir_ / "proc";
  paths_.proc_root = proc;
  fs::create_directories(dir_ / "state");
  struct Case {
    std::string name;
    std::optional<std::string> pid_file;
    std::optional<std::string> exe;
    bool running;
  };
  // The "no pid file", "empty" and "white space only" cases keep a matching executable behind
  // 4711, so their false can only come from the pid file. The link targets need not exist on the
  // host.
  const std::vector<Case> cases = {
      {"no pid file", std::nullopt, "/usr/sbin/qo-sandboxd", false},
      {"live daemon", "4711", "/usr/local/bin/qo-sandboxd", true},
      {"white space around the pid", " \t4711\n\n", "/usr/local/bin/qo-sandboxd", true},
      {"Unicode white space", "\u00a04711\u3000", "/usr/local/bin/qo-sandboxd", true},
      {"stale pid", "4711", std::nullopt, false},
      {"another executable", "4711", "/usr/bin/python3", false},
      {"name only ends like the daemon's", "4711", "/usr/bin/my-qo-sandboxd", false},
      {"deleted executable", "4711", "/usr/bin/qo-sandboxd (deleted)", false},
      {"empty", "", "/usr/local/bin/qo-sandboxd", false},
      {"white space only", " \n", "/usr/local/bin/qo-sandboxd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty table: create_symlink fails on an existing link, and one left by the
    // case before would make the stale pid look alive.
    fs::remove_all(proc);
    fs::create_directories(proc + "/4711");
    if (c.exe) fs::create_symlink(*c.exe, proc + "/4711/exe");
    fs::remove(paths_.pid_file);
    if (c.pid_file) write_file(paths_.pid_file, *c.pid_file);

    auto running = qo::daemon::check_running_instance(paths_);
    ASSERT_TRUE(running) << running.error().text();
    EXPECT_EQ(*running, c.running);
  }
}

TEST_F(StartupTest, GuardOnRealProcesses) {
  fs::create_directories(dir_ / "state");
  FakeDaemon daemon(dir_ / "bin");
  write_file(paths_.pid_file, std::to_string(daemon.pid()) + "\n");
  auto running = qo::daemon::check_running_instance(paths_);
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);

  // The kernel now reports the executable with its deleted-file suffix.
  fs::remove(daemon.executable());
  running = qo::daemon::check_running_instance(paths_);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  // This test's own process runs another executable.
  write_file(paths_.pid_file, std::to_string(::getpid()));
  running = qo::daemon::check_running_instance(paths_);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
}

TEST_F(StartupTest, GuardFailsOnAPidFileThatCannotBeRead) {
  fs::create_directories(dir_ / "state");
  // A directory opens but cannot be read.
  fs::create_directories(paths_.pid_file);
  auto running = qo::daemon::check_running_instance(paths_);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().os_errno, EISDIR);

  fs::remove(paths_.pid_file);
  // The literal is split because a hex escape takes in all the hex digits that follow, so "\xff11"
  // would be one oversized escape. The byte 0xff occurs nowhere in valid UTF-8.
  write_file(paths_.pid_file,
             "47\xff"
             "11");
  running = qo::daemon::check_running_instance(paths_);
  ASSERT_FALSE(running);
  EXPECT_NE(running.error().text().find("UTF-8"), std::string::npos) << running.error().text();
}

TEST_F(StartupTest, PidFileHoldsExactlyTheDecimalPid) {
  paths_.pid_file = dir_ / "missing/parents/sandboxd.pid";
  ASSERT_TRUE(qo::daemon::write_pid_file(paths_));
  EXPECT_EQ(read_file(paths_.pid_file), std::to_string(::getpid()));

  // Longer than the pid that replaces it, so leftover digits would show if the old content were
  // not cut off.
  write_file(paths_.pid_file, "12345678901234567890\n");
  ASSERT_TRUE(qo::daemon::write_pid_file(paths_));
  EXPECT_EQ(read_file(paths_.pid_file), std::to_string(::getpid()));
}

TEST_F(StartupTest, AddressFileHoldsExactlyTheAddress) {
  fs::create_directories(dir_ / "state");
  write_file(paths_.address_file, "127.0.0.1:65535 and more\n");
  ASSERT_TRUE(qo::daemon::write_address_file("127.0.0.1:50002", paths_));
  EXPECT_EQ(read_file(paths_.address_file), "127.0.0.1:50002");
}

TEST_F(StartupTest, FileErrorsCarryTheirErrno) {
  // The address file's directory is not created.
  auto written = qo::daemon::write_address_file("127.0.0.1:50000", paths_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_errno, ENOENT);
  EXPECT_NE(written.error().text().find(paths_.address_file), std::string::npos);

  write_file(dir_ / "state", "a file where the directory should be");
  auto pid_written = qo::daemon::write_pid_file(paths_);
  ASSERT_FALSE(pid_written);
  EXPECT_NE(pid_written.error().os_errno, 0);
}

}  // namespace
