#include "daemon/startup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

namespace {

using qo::test::read_file;
using qo::test::TempDir;
using qo::test::write_file;

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    paths_.pid_file = dir_ / "state/sandboxd.pid";
    paths_.address_file = dir_ / "state/SandboxdAddr";
  }
  TempDir dir_;
  qo::daemon::StartupPaths paths_;
};

TEST_F(StartupTest, PidFileLockAdmitsOneHolderAtATimeAndHoldsItsPid) {
  paths_.pid_file = dir_ / "missing/parents/sandboxd.pid";
  const std::string pid = std::to_string(::getpid());
  auto first = qo::daemon::lock_pid_file(paths_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(read_file(paths_.pid_file), pid);

  // Another open of the file is refused the lock, in this process as in any other, and leaves the
  // holder's pid in place.
  auto second = qo::daemon::lock_pid_file(paths_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(read_file(paths_.pid_file), pid);

  // Released, the file is taken again and a longer stale content replaced whole.
  first->reset();
  write_file(paths_.pid_file, "12345678901234567890\n");
  auto third = qo::daemon::lock_pid_file(paths_);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(third->has_value());
  EXPECT_EQ(read_file(paths_.pid_file), pid);
}

TEST_F(StartupTest, PidFileLockGoesWithItsLastHolderHoweverItEnds) {
  auto held = qo::daemon::lock_pid_file(paths_);
  ASSERT_TRUE(held && held->has_value());
  // A child shares the locked file; it stays locked after this process lets go, until the child
  // is killed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  held->reset();
  auto refused = qo::daemon::lock_pid_file(paths_);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto taken = qo::daemon::lock_pid_file(paths_);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(taken->has_value());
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
  auto pid_locked = qo::daemon::lock_pid_file(paths_);
  ASSERT_FALSE(pid_locked);
  EXPECT_NE(pid_locked.error().os_errno, 0);

  // A pid file that cannot be opened for writing (a directory) says so.
  fs::remove(dir_ / "state");
  fs::create_directories(paths_.pid_file);
  pid_locked = qo::daemon::lock_pid_file(paths_);
  ASSERT_FALSE(pid_locked);
  EXPECT_EQ(pid_locked.error().os_errno, EISDIR);
  EXPECT_NE(pid_locked.error().text().find(paths_.pid_file), std::string::npos);
}

}  // namespace
