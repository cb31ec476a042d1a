/*
 * Checks the mount-table parser, the command search, whole-file reads and writes, and the mount
 * calls against real files and kernel mounts. The parser and search tests work without mounting,
 * while the MountTest cases enter a private mount namespace first. State that belongs to the whole
 * process, such as the umask, PATH, the working directory and mounts, is changed through Scoped
 * guards whose destructors put it back. Guards are declared after the TempDir they refer to, so
 * reverse destruction order undoes them before the directory object goes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file_io.h"
#include "base/log.h"
#include "launcher/process.h"
#include "mounts/mount.h"
#include "tests/support/fixtures.h"

using namespace std::string_literals;

namespace {

using qo::test::TempDir;

// The umask in force is taken off the mode. A failed assertion returns from this helper only, so
// the calling test carries on.
void touch(const std::string& path, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// A mount made by a test, undone however the test ends.
class ScopedMount {
 public:
  explicit ScopedMount(std::string target) : target_(std::move(target)) {}
  ~ScopedMount() {
    // MNT_DETACH takes the mount away even while something still uses it, together with mounts
    // below it. The result is ignored because a destructor has nobody to report to.
    if (target_) ::umount2(target_->c_str(), MNT_DETACH);
  }
  // A copy would unmount the same target a second time, and could hit another mount stacked there.
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  // For tests that have already unmounted the target themselves; the destructor then does nothing.
  void release() { target_.reset(); }

 private:
  std::optional<std::string> target_;
};

// Keeps the last match, because a mount stacked on the same point comes later in the table. The
// comparison uses the table's raw text, where a space stands as \040, so a path containing one
// would not be found.
std::optional<qo::mounts::MountInfo> mount_at(const std::string& mount_point) {
  auto mounts = qo::mounts::read_mounts();
  EXPECT_TRUE(mounts.has_value());
  std::optional<qo::mounts::MountInfo> found;
  for (auto& info : *mounts) {
    if (info.mount_point == mount_point) found = info;
  }
  return found;
}

class ScopedUmask {
 public:
  // umask() returns the previous mask, so one call both sets the new mask and saves the old one.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A null value unsets the variable. The name is kept as a bare pointer and must outlive the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned. An
    // empty old_ means the variable was unset, which is not the same as set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // old_ is initialised before the body runs, so it holds the directory from before the change.
  explicit ScopedCwd(const std::string& directory) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

struct MountLineCase {
  std::string line;
  std::string device, mount_point, fs_type;
  // A set, so the order of options and repeated options make no difference.
  std::set<std::string> options;
};

TEST(ParseMountLine, TakesTheFirstFourFields) {
  // Runs of blanks count as one separator and Unicode spaces separate as well: "  a\t\tb   c \t
  // d,d,e  " gives a, b, c and the options d and e. Octal escapes stay undecoded, the two trailing
  // numbers may be absent, and a lone "," splits into empty strings that collapse into one.
  const MountLineCase cases[] = {
      {"tmpfs /run tmpfs rw,nosuid,nodev 0 0", "tmpfs", "/run", "tmpfs", {"rw", "nosuid", "nodev"}},
      {"cgroup /sys/fs/cgroup/cpu cgroup rw,relatime,cpu",
       "cgroup",
       "/sys/fs/cgroup/cpu",
       "cgroup",
       {"rw", "relatime", "cpu"}},
      {"  a\t\tb   c \t d,d,e  ", "a", "b", "c", {"d", "e"}},
      {"a\u3000b\u00a0c\u2003d", "a", "b", "c", {"d"}},
      {"/dev/sda1 /mnt/my\\040disk ext4 ro 0 0", "/dev/sda1", "/mnt/my\\040disk", "ext4", {"ro"}},
      {"x y z ,", "x", "y", "z", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto info = qo::mounts::parse_mount_line(c.line);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->device, c.device);
    EXPECT_EQ(info->mount_point, c.mount_point);
    EXPECT_EQ(info->fs_type, c.fs_type);
    EXPECT_EQ(info->options, c.options);
  }
}

TEST(ParseMountLine, FewerThanFourFieldsIsAnError) {
  // Three fields are one too few, whichever spaces separate them. The last line is not valid
  // UTF-8, yet its bytes must come back unchanged in the message; for the empty line the message
  // ends in a blank.
  for (const std::string& line : std::initializer_list<std::string>{
           "tmpfs /run tmpfs", "", "   ", "a\u3000b\u3000c", "\xff \xfe x"}) {
    auto info = qo::mounts::parse_mount_line(line);
    ASSERT_FALSE(info.has_value()) << line;
    EXPECT_EQ(info.error().text(), "Missing mount info fields. " + line);
  }
}

TEST(ParseMounts, SkipsAndWarnsAboutBadLinesAndIgnoresTheFinalNewline) {
  qo::base::log::CaptureLog log;
  auto mounts = qo::mounts::parse_mounts(
      "proc /proc proc rw 0 0\n"
      "tmpfs /run tmpfs\n"
      "sysfs /sys sysfs ro,nosuid 0 0\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mount_point, "/proc");
  EXPECT_EQ(mounts[1].mount_point, "/sys");
  EXPECT_EQ(mounts[1].options, (std::set<std::string>{"ro", "nosuid"}));
  // Comparing the whole log shows that the final newline adds no empty fourth line, which would
  // have brought a second warning.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN sandbox::fsutil Error parsing mount info: Missing mount info "
                             "fields. tmpfs /run tmpfs"});
}

TEST(ParseMounts, EmptyTextAndBlankLines) {
  qo::base::log::CaptureLog log;
  EXPECT_TRUE(qo::mounts::parse_mounts("").empty());
  EXPECT_TRUE(log.lines().empty());
  // Only a blank line between others counts as a bad line: it is skipped with a warning that
  // quotes nothing, whereas empty text gave no warning at all.
  EXPECT_EQ(qo::mounts::parse_mounts("a b c d\n\na b c d\n").size(), 2u);
  EXPECT_TRUE(log.contains(qo::base::log::Level::Warn, "sandbox::fsutil",
                           "Error parsing mount info: Missing mount info fields. "));
}

TEST(ReadMounts, ReadsTheKernelTable) {
  auto mounts = qo::mounts::read_mounts();
  ASSERT_TRUE(mounts.has_value()) << mounts.error().text();
  bool proc_seen = false;
  for (const auto& info : *mounts) proc_seen |= info.mount_point == "/proc";
  EXPECT_TRUE(proc_seen);
}

TEST(FindCommand, TakesTheFirstDirectoryThatHasTheName) {
  TempDir first, second, third;
  touch(second / "prog", 0600);  // the executable bit is not looked at
  touch(third / "prog", 0755);
  std::filesystem::create_directory(third / "dir");
  // The first directory is empty, so the search has to pass it and then stop at the second, before
  // reaching the executable in the third.
  const std::string search = first.path() + ":" + second.path() + ":" + third.path();

  auto found = qo::launcher::find_command_in("prog", search);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(*found, second / "prog");
  // Any kind of file will do.
  EXPECT_EQ(qo::launcher::find_command_in("dir", search).value_or(""), third / "dir");
  // Trailing slashes on a piece are not doubled.
  EXPECT_EQ(qo::launcher::find_command_in("prog", third.path() + "/").value_or(""), third / "prog");
}

TEST(FindCommand, EmptyPieceIsTheBareNameInTheWorkingDirectory) {
  TempDir work, other;
  touch(work / "prog");
  ScopedCwd cwd(work.path());
  // The text after the colon is an empty piece. It yields the relative name "prog", which exists
  // in the working directory, and not a path with a leading slash.
  EXPECT_EQ(qo::launcher::find_command_in("prog", "/nonexistent-qo-dir:").value_or("?"), "prog");
  EXPECT_EQ(qo::launcher::find_command_in("prog", other.path() + "::").value_or("?"), "prog");
  touch(other / "prog");
  // Both places now hold the file, so order decides: a leading empty piece beats the other
  // directory, and a trailing one loses to it.
  EXPECT_EQ(qo::launcher::find_command_in("prog", ":" + other.path()).value_or("?"), "prog");
  EXPECT_EQ(qo::launcher::find_command_in("prog", other.path() + ":").value_or("?"),
            other / "prog");
}

TEST(FindCommand, AbsoluteNameIsTakenAsItIs) {
  TempDir dir;
  touch(dir / "prog");
  // The search string names a different directory, so the hit can only come from the name itself.
  EXPECT_EQ(qo::launcher::find_command_in(dir / "prog", "/usr/bin").value_or("?"), dir / "prog");
}

TEST(FindCommand, NotFound) {
  TempDir empty;
  // An existing but empty directory, an empty search string and a missing directory all end in the
  // same ENOENT error.
  for (const std::string& search : {empty.path(), ""s, empty.path() + ":/nonexistent-qo-dir"}) {
    auto found = qo::launcher::find_command_in("qo-no-such-program", search);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().os_errno, ENOENT);
    EXPECT_EQ(found.error().text(), "qo-no-such-program command not found");
  }
}

TEST(FindCommand, UsesPathOrTheDefaultPath) {
  TempDir dir;
  touch(dir / "qo-test-prog");
  {
    ScopedEnv path("PATH", dir.path().c_str());
    EXPECT_EQ(qo::launcher::find_command("qo-test-prog").value_or("?"), dir / "qo-test-prog");
  }
  // PATH is unset in the first round and not valid UTF-8 in the second; both must fall back to
  // DEFAULT_PATH. The cast gives both list elements one type, which the braced list needs.
  for (const char* value : {static_cast<const char*>(nullptr), "\xff\xfe"}) {
    ScopedEnv path("PATH", value);
    for (const char* name : {"sh", "ls", "qo-test-prog"}) {
      // The expected path is looked up, not written out, because systems keep these programs in
      // different places. A name missing from the default path must be missing from both results.
      auto expected = qo::launcher::find_command_in(name, qo::launcher::DEFAULT_PATH);
      auto found = qo::launcher::find_command(name);
      EXPECT_EQ(found.value_or("none"), expected.value_or("none")) << name;
    }
  }
  EXPECT_FALSE(
      qo::launcher::find_command_in("qo-test-prog", qo::launcher::DEFAULT_PATH).has_value());
}

TEST(Fsutil, NulBytesAreRefusedNotCut) {
  TempDir dir;
  // The s suffix keeps the NUL inside the string. Cut at that byte, the path would be the existing
  // directory, and the calls below would act on it.
  const std::string bad = dir.path() + "\0/x"s;
  const auto refused = [](const qo::base::IoResult<>& result) {
    return !result.has_value() && result.error().os_errno == EINVAL;
  };
  EXPECT_TRUE(refused(qo::mounts::mount_tmpfs(bad)));
  EXPECT_TRUE(refused(qo::mounts::mount_cgroup(bad, "memory")));
  EXPECT_TRUE(refused(qo::mounts::mount_cgroup(dir.path(), "memory\0cpu"s)));
  EXPECT_TRUE(refused(qo::mounts::bind_mount(bad, dir.path())));
  EXPECT_TRUE(refused(qo::mounts::bind_mount(dir.path(), bad)));
  EXPECT_TRUE(refused(qo::mounts::remount_read_only(bad)));
  EXPECT_TRUE(refused(qo::mounts::unmount(bad)));
  EXPECT_TRUE(refused(qo::mounts::make_device_nodes(bad)));
  EXPECT_TRUE(refused(qo::base::write_file(bad, "x")));
  EXPECT_EQ(qo::base::read_file(bad).error().os_errno, EINVAL);
  EXPECT_EQ(qo::launcher::find_command_in("sh\0x"s, "/bin").error().os_errno, EINVAL);
  // A piece with a NUL byte names nothing that can exist.
  touch(dir / "prog");
  // Unlike a NUL in the name, which is EINVAL, one in a search piece only makes that piece miss,
  // and the next piece is still tried.
  EXPECT_EQ(qo::launcher::find_command_in("prog", "/x\0y:"s + dir.path()).value_or("?"),
            dir / "prog");
  // With a cut path, make_device_nodes could have put its first node right here.
  EXPECT_FALSE(std::filesystem::exists(dir / "console"));
}

TEST(Fsutil, ReadAndWriteWholeFiles) {
  TempDir dir;
  const std::string path = dir / "file";
  ASSERT_TRUE(qo::base::write_file(path, "first text").has_value());
  // The second text is shorter on purpose: without truncation the file would read "secondtext".
  ASSERT_TRUE(qo::base::write_file(path, "second").has_value());
  EXPECT_EQ(qo::base::read_file(path).value_or("?"), "second");
  EXPECT_EQ(qo::base::read_file(dir / "missing").error().os_errno, ENOENT);
  // A missing parent directory is an error; it is not created.
  EXPECT_EQ(qo::base::write_file(dir / "missing/file", "x").error().os_errno, ENOENT);
}

class MountTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test mounts anything
  // unless the namespace call succeeded.
  void SetUp() override {
    ASSERT_TRUE(qo::test::enter_private_mount_namespace())
        << "cannot make a private mount namespace";
  }
};

TEST_F(MountTest, DeviceNodesWithTheirModesAndNumbers) {
  TempDir dir;
  ASSERT_TRUE(qo::mounts::mount_tmpfs(dir.path()).has_value());
  ScopedMount tmpfs(dir.path());
  // With a zero mask no permission bits can be lost, so this test checks the table alone; the next
  // one covers the umask.
  ScopedUmask mask(0);
  auto made = qo::mounts::make_device_nodes(dir.path());
  ASSERT_TRUE(made.has_value()) << made.error().text();

  struct Expected {
    const char* name;
    mode_t mode;
    unsigned major, minor;
  };
  const Expected nodes[] = {{"console", 0620, 136, 0}, {"tty", 0666, 5, 0},
                            {"null", 0666, 1, 3},      {"full", 0666, 1, 7},
                            {"random", 0666, 1, 8},    {"urandom", 0666, 1, 9},
                            {"zero", 0666, 1, 5}};
  for (const auto& node : nodes) {
    struct stat status;
    // lstat does not follow links, so a symlink to a device would fail the check below.
    ASSERT_EQ(::lstat((dir / node.name).c_str(), &status), 0) << node.name;
    EXPECT_TRUE(S_ISCHR(status.st_mode)) << node.name;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, node.mode) << node.name;
    EXPECT_EQ(major(status.st_rdev), node.major) << node.name;
    EXPECT_EQ(minor(status.st_rdev), node.minor) << node.name;
  }
  // Together with the table above this shows that nothing else was created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 7);
}

TEST_F(MountTest, DeviceNodeModesIgnoreTheUmask) {
  // A daemon's usual umask would leave /dev/null closed to every program that is not root.
  TempDir dir;
  ASSERT_TRUE(qo::mounts::mount_tmpfs(dir.path()).has_value());
  ScopedMount tmpfs(dir.path());
  // Under this mask a plain creation with 0666 or 0620 would end up as 0600. The path passed next
  // also ends in a slash, which must be accepted.
  ScopedUmask mask(077);
  ASSERT_TRUE(qo::mounts::make_device_nodes(dir.path() + "/").has_value());
  struct stat status;
  ASSERT_EQ(::stat((dir / "console").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0620u);
  ASSERT_EQ(::stat((dir / "null").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666u);
}

TEST_F(MountTest, DeviceNodesStopAtTheFirstFailure) {
  TempDir dir;
  ASSERT_TRUE(qo::mounts::mount_tmpfs(dir.path()).has_value());
  ScopedMount tmpfs(dir.path());
  // A regular file takes the second name. The console node made before it stays, as nothing is
  // rolled back, the file is not replaced, and the five later names are never reached. Changing
  // the creation order would break this test.
  touch(dir / "tty");
  auto made = qo::mounts::make_device_nodes(dir.path());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().os_errno, EEXIST);
  EXPECT_TRUE(std::filesystem::exists(dir / "console"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "tty"));
  for (const char* name : {"null", "full", "random", "urandom", "zero"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
  EXPECT_EQ(qo::mounts::make_device_nodes(dir / "missing").error().os_errno, ENOENT);
}

TEST_F(MountTest, BindRemountReadOnlyAndUnmount) {
  TempDir source, target;
  std::filesystem::create_directory(source / "inner");
  ASSERT_TRUE(qo::mounts::mount_tmpfs(source / "inner").has_value());
  // Guards are destroyed in reverse, so the bind mount declared below goes before this tmpfs.
  ScopedMount inner(source / "inner");
  touch(source / "inner/file");

  ASSERT_TRUE(qo::mounts::bind_mount(source.path(), target.path()).has_value());
  ScopedMount bound(target.path());
  // Recursive: the tmpfs below the source comes along.
  EXPECT_TRUE(std::filesystem::exists(target / "inner/file"));

  ASSERT_TRUE(qo::mounts::remount_read_only(target.path()).has_value());
  EXPECT_TRUE(mount_at(target.path())->options.contains("ro"));
  const int fd = ::open((target / "new").c_str(), O_WRONLY | O_CREAT, 0644);
  // Saved at once, since the assertion code may make calls that change errno.
  const int open_errno = errno;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(open_errno, EROFS);
  // The source itself stays writable.
  touch(source / "new");

  // The recursive bind made the inner tmpfs a separate mount below the target, so it is taken off
  // before the target itself.
  ASSERT_TRUE(qo::mounts::unmount(target / "inner").has_value());
  ASSERT_TRUE(qo::mounts::unmount(target.path()).has_value());
  // The target is already unmounted, so the guard must not try again.
  bound.release();
  EXPECT_FALSE(mount_at(target.path()).has_value());
  // The directory still exists but is no longer a mount point, which the kernel reports as EINVAL
  // and not ENOENT.
  EXPECT_EQ(qo::mounts::unmount(target.path()).error().os_errno, EINVAL);
}

TEST_F(MountTest, RawFormsReturnTheErrno) {
  TempDir dir;
  // The raw forms take C strings and return the errno itself, with 0 for success, in place of a
  // result object.
  EXPECT_EQ(qo::mounts::mount_tmpfs_raw((dir / "missing").c_str()), ENOENT);
  EXPECT_EQ(qo::mounts::bind_mount_raw((dir / "missing").c_str(), dir.path().c_str()), ENOENT);
  // The directory is not a mount point yet, so there is nothing to remount. The same call succeeds
  // further down, once a tmpfs is mounted there.
  EXPECT_EQ(qo::mounts::remount_read_only_raw(dir.path().c_str()), EINVAL);
  ASSERT_EQ(qo::mounts::mount_tmpfs_raw(dir.path().c_str()), 0);
  ScopedMount tmpfs(dir.path());
  EXPECT_EQ(mount_at(dir.path())->fs_type, "tmpfs");
  EXPECT_EQ(qo::mounts::remount_read_only_raw(dir.path().c_str()), 0);
  EXPECT_TRUE(mount_at(dir.path())->options.contains("ro"));
}

TEST_F(MountTest, CgroupMountCarriesItsFlagsAndOptions) {
  TempDir dir;
  auto mounted = qo::mounts::mount_cgroup(dir.path(), "memory");
  ASSERT_TRUE(mounted.has_value()) << mounted.error().text();
  ScopedMount cgroup(dir.path());
  auto info = mount_at(dir.path());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->device, "cgroup");
  EXPECT_EQ(info->fs_type, "cgroup");
  // The table lists mount flags and the controller name in one options field, so a single set
  // holds both.
  for (const char* option : {"nosuid", "nodev", "noexec", "memory"}) {
    EXPECT_TRUE(info->options.contains(option)) << option;
  }
  // This file belongs to the version 1 memory controller, so its presence shows that the
  // controller is really attached. The test needs a kernel where that hierarchy can be mounted.
  EXPECT_TRUE(std::filesystem::exists(dir / "memory.limit_in_bytes"));
}

}  // namespace
