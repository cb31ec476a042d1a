// The Command's setters and text form, the root-switch rules, the user-namespace switch and the
// launch errors' texts: pure logic, no child is started.
#include "launcher/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "launcher/child.h"
#include "launcher/linux.h"
#include "launcher/namespace.h"
#include "tests/support/fixtures.h"

namespace {

using namespace qo::launcher;
using qo::base::IoResult;
using namespace std::string_literals;
using Kind = LaunchError::Kind;

// The command comes from a function so that a case can use several statements, including setters
// that do not return the Command.
struct TextCase {
  const char* name;
  std::function<Command()> build;
  std::string expected;
};

TEST(CommandText, MatchesTheOneLineForm) {
  const std::vector<TextCase> cases = {
      {"program alone", [] { return Command("/bin/true"); },
       R"(<Command "/bin/true"; environ: {}>)"},
      {"arguments escaped",
       [] {
         Command c("/bin/echo");
         c.add_args({"a b", "q\"uo'te\\", "tab\t\r\n", "\x1b\x7f", "\xc3\xa9", "\xff"});
         return c;
       },
       R"(<Command "/bin/echo" "a b" "q\"uo\'te\\" "tab\t\r\n" "\u{1b}\u{7f}" "é" "\xff"; environ: {}>)"},
      {"program bytes escaped", [] { return Command("/bin/\xc3\xa9\x01 '"); },
       R"(<Command "/bin/\xc3\xa9\x01 \'"; environ: {}>)"},
      {"environment in name order",
       [] {
         Command c("/bin/env");
         // Set as B, then A, but printed as A, then B: the text follows the names and not the
         // order of the calls. A comma follows each entry, the last one too.
         c.set_env("B", "2").set_env("A", "x y");
         return c;
       },
       R"(<Command "/bin/env"; environ: {"A"="x y","B"="2",}>)"},
      {"every optional piece",
       [] {
         Command c("/bin/sh");
         c.add_args({"-c", "exit 0"})
             .set_env("PATH", "/bin")
             .set_work_dir("/tmp")
             .set_id_mappings({{0, 0, 1000}, {1500, 1500, 1}}, {{0, 0, 1000}})
             .set_uid(1500)
             .set_gid(1500)
             .set_groups({1500, 100});
         // Stands outside the chain because set_pivot_root returns whether the paths were
         // accepted, not the Command. EXPECT is used since ASSERT would need a lambda that returns
         // void.
         EXPECT_TRUE(c.set_pivot_root("/srv/root", "/srv/root/.old_root", true));
         return c;
       },
       R"(<Command "/bin/sh" "-c" "exit 0"; environ: {"PATH"="/bin",})"
       R"(; pivot_root=("/srv/root";"/srv/root/.old_root";true); work-dir="/tmp")"
       R"(; uid_map=[UidMap { inside_uid: 0, outside_uid: 0, count: 1000 }, )"
       R"(UidMap { inside_uid: 1500, outside_uid: 1500, count: 1 }])"
       R"(; gid_map=[GidMap { inside_gid: 0, outside_gid: 0, count: 1000 }])"
       R"(; uid=1500; gid=1500; gids=[1500, 100]>)"},
      {"empty groups and gid alone",
       [] {
         Command c("/bin/id");
         // An empty group list is not the same as none set: it prints as gids=[], while a command
         // without the call has no gids part.
         c.set_gid(7).set_groups({});
         return c;
       },
       R"(<Command "/bin/id"; environ: {}; gid=7; gids=[]>)"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(test.build().to_string(), test.expected) << test.name;
  }
  EXPECT_EQ(fmt::format("{}", Command("/bin/true")), R"(<Command "/bin/true"; environ: {}>)");
}

TEST(Command, NamespaceFlags) {
  Command all("/bin/true");
  all.add_namespaces({Namespace::CgroupNs, Namespace::IpcNs, Namespace::MountNs, Namespace::NetNs,
                      Namespace::PidNs, Namespace::UtsNs, Namespace::UserNs});
  // The kernel's CLONE_NEW* bits together: 0x00020000 for mount, then 0x02000000 cgroup,
  // 0x04000000 UTS, 0x08000000 IPC, 0x10000000 user, 0x20000000 pid and 0x40000000 net.
  EXPECT_EQ(all.clone_flags(), 0x7E020000u);

  Command mapped("/bin/true");
  mapped.set_id_mappings({{0, 0, 1}}, {{0, 0, 1}});
  // Id mappings need a user namespace, so setting them turns on CLONE_NEWUSER without an
  // add_namespaces call.
  EXPECT_EQ(mapped.clone_flags(), 0x10000000u);
}

TEST(Command, HookSlots) {
  std::vector<int> order;
  Command command("/bin/true");
  // The set_ form has one slot, so the second hook replaces the first; the add_ form below appends
  // and keeps the order of the calls.
  command.set_before_exec([] { return 1; }).set_before_exec([] { return 2; });
  command.add_before_unfreeze([&](pid_t) -> IoResult<> {
    order.push_back(1);
    return {};
  });
  command.add_before_unfreeze([&](pid_t) -> IoResult<> {
    order.push_back(2);
    return {};
  });
  EXPECT_EQ(command.before_exec()(), 2);
  for (const auto& hook : command.before_unfreeze()) ASSERT_TRUE(hook(1));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// F_GETFD changes nothing and fails with EBADF on a closed number, which makes it a plain test for
// an open descriptor.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(Command, OwnedDescriptorsAreClosedWhenReleased) {
  // The raw numbers are kept so that they can be probed after ownership has moved. The probe holds
  // only while nothing opens a descriptor in between, as the kernel hands out the lowest free
  // number again.
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int root = ::open("/", O_PATH | O_CLOEXEC);
  Command command("/bin/true");
  std::vector<int> calls;
  EXPECT_EQ(command.pass_descriptor(UniqueFd(kept)), kept);
  command.set_new_root_mount(UniqueFd(root));
  command.add_after_exit([&](std::optional<pid_t>) -> IoResult<> {
    calls.push_back(1);
    return {};
  });
  command.add_after_exit([&](std::optional<pid_t> pid) -> IoResult<> {
    // Records 2 for an absent pid and 3 for a given one, so the expected {1, 2} shows both the
    // order of the hooks and that nullopt got through.
    calls.push_back(pid ? 3 : 2);
    return {};
  });
  // Taking the hooks uses up the Command: the descriptors it owned are closed by this call,
  // although the variable is still in scope.
  auto hooks = std::move(command).take_after_exit_hooks();
  EXPECT_FALSE(is_open(kept));
  EXPECT_FALSE(is_open(root));
  ASSERT_EQ(hooks.size(), 2u);
  for (const auto& hook : hooks) ASSERT_TRUE(hook(std::nullopt));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Command, TextWithNulByteIsRefusedWithoutAbort) {
  // The s suffix keeps all three bytes; as a plain C string the text would end after "a" and no
  // NUL would reach the setters.
  const std::string nul = "a\0b"s;
  struct Case {
    std::function<void(Command&)> apply;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[&](Command& c) { c.add_arg(nul); }, "argument contains a NUL byte"},
      {[&](Command& c) { c.set_env(nul, "v"); }, "environment variable name contains a NUL byte"},
      {[&](Command& c) { c.set_env("N", nul); }, "environment variable value contains a NUL byte"},
      {[&](Command& c) { c.set_work_dir(nul); }, "working directory contains a NUL byte"},
  };
  for (const auto& test : cases) {
    Command command("/bin/true");
    test.apply(command);
    EXPECT_EQ(command.invalid_reason(), test.reason);
    // The refused text is not stored either: the argument list still holds the program alone, and
    // the environment and working directory stay unset.
    EXPECT_EQ(command.args(), std::vector<std::string>{"/bin/true"});
    EXPECT_TRUE(command.environment().empty());
    EXPECT_FALSE(command.work_dir());
    // A later valid setter does not clear the first refusal.
    command.add_arg("fine");
    EXPECT_EQ(command.invalid_reason(), test.reason);
  }
  EXPECT_EQ(Command(nul).invalid_reason(), "program contains a NUL byte");
  Command command("/bin/true");
  // A NUL is refused here even at the very end of the path. set_pivot_root reports it through its
  // own result, so invalid_reason() stays empty, unlike with the setters above.
  EXPECT_FALSE(command.set_pivot_root("/srv/root\0"s, "/srv/root/old", true));
  EXPECT_FALSE(command.pivot_root());
  EXPECT_FALSE(command.invalid_reason());
}

TEST(RootSwitch, PathRules) {
  struct Case {
    const char* new_root;
    const char* put_old;
    const char* refusal;  // nullptr: accepted
    // Where put_old is found once new_root has become "/": "/srv/root/.old_root" without
    // "/srv/root" leaves "/.old_root". It is nullptr for refused pairs, which have no such path.
    const char* inside;
  };
  // Paths are compared by component, not by character: "/srv/rootfs/old" starts with the letters
  // of "/srv/root" but is refused. Doubled slashes and "." drop out, while ".." is kept as it
  // stands, giving "/../x". With both paths relative, the new root is the one reported.
  const Case cases[] = {
      {"/srv/root", "/srv/root/.old_root", nullptr, "/.old_root"},
      {"/srv/root", "/srv/root", nullptr, "/"},
      {"/srv//root/", "/srv/root/./old//", nullptr, "/old"},
      {"/", "/old", nullptr, "/old"},
      {"/srv/root", "/srv/root/../x", nullptr, "/../x"},
      {"srv/root", "old", "New root must be absolute", nullptr},
      {"/srv/root", "old", "The `put_old` dir must be absolute", nullptr},
      {"/srv/root", "/srv/rootfs/old", "The new_root is not a prefix of put old", nullptr},
      {"/srv/root", "/srv", "The new_root is not a prefix of put old", nullptr},
  };
  for (const auto& test : cases) {
    auto checked = check_root_switch_paths(test.new_root, test.put_old);
    Command command("/bin/true");
    // The setter has to give the same verdict and the same text as the bare check, and must store
    // nothing when it refuses.
    auto stored = command.set_pivot_root(test.new_root, test.put_old, true);
    if (test.refusal == nullptr) {
      EXPECT_TRUE(checked) << test.new_root << " " << test.put_old;
      EXPECT_TRUE(stored);
      EXPECT_EQ(unmount_path_inside(test.new_root, test.put_old), test.inside);
    } else {
      ASSERT_FALSE(checked) << test.new_root << " " << test.put_old;
      EXPECT_EQ(checked.error(), test.refusal);
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), test.refusal);
      EXPECT_FALSE(command.pivot_root());
    }
  }
}

class LimitFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) { return temp_.file("limit", text); }
  std::string read() { return qo::test::read_file(dir_ + "/limit"); }
  qo::test::TempDir temp_;
  // Must stay below temp_: members are initialized in the order they are declared, and this one
  // reads temp_.
  std::string dir_ = temp_.path();
};

TEST_F(LimitFile, ZeroIsRaised) {
  qo::base::log::CaptureLog log;
  ASSERT_TRUE(enable_user_namespaces_at(write("0\n")));
  // The new value replaces the whole "0\n" and is written without a newline.
  EXPECT_EQ(read(), "15000");
  EXPECT_TRUE(
      log.contains(qo::base::log::Level::Info, "sandbox::unshare::namespace", "Enabling user namespace"));
}

TEST_F(LimitFile, PositiveIsLeftAlone) {
  qo::base::log::CaptureLog log;
  // The spaces and the newline are ignored in parsing, and the file must keep them byte for byte,
  // which shows that it was not rewritten.
  ASSERT_TRUE(enable_user_namespaces_at(write(" 42 \n")));
  EXPECT_EQ(read(), " 42 \n");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LimitFile, TextIsAParseError) {
  auto result = enable_user_namespaces_at(write("many\n"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error parsing the limit string into int");
}

TEST_F(LimitFile, MissingFileNeedsNoChange) {
  qo::base::log::CaptureLog log;
  // A missing limit file counts as success, and it must not be created on the way.
  EXPECT_TRUE(enable_user_namespaces_at(dir_ + "/absent"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/absent"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(Command, CloseDescriptorsFromEndsAtTheSoftLimit) {
  auto limit = descriptor_limit();
  ASSERT_TRUE(limit);
  Command command("/bin/true");
  ASSERT_TRUE(command.close_descriptors_from(3));
  ASSERT_EQ(command.close_ranges().size(), 1u);
  EXPECT_EQ(command.close_ranges()[0].from, 3);
  // Compared with descriptor_limit() and not a fixed number, as the limit differs between hosts.
  EXPECT_EQ(command.close_ranges()[0].to, *limit);
}

TEST(LaunchErrorText, Table) {
  // Three shapes of error: with an errno, with nothing, and with a message from a hook or setter.
  // "Try again", "Bad file number" and "Not a typewriter" are not glibc's strerror wording, so the
  // texts cannot come from there. A code that is no errno prints as "Unknown error" with its
  // number.
  const std::pair<LaunchError, std::string> cases[] = {
      {LaunchError(Kind::WorkDirFailed, ENOENT),
       "error when setting working directory: No such file or directory (os error 2)"},
      {LaunchError(Kind::CloneFailed, EAGAIN), "error when forking: Try again (os error 11)"},
      {LaunchError(Kind::StdioSetupFailed, EBADF),
       "error setting up stdio for child: Bad file number (os error 9)"},
      {LaunchError(Kind::ExecFailed, ENOTTY),
       "error when executing: Not a typewriter (os error 25)"},
      {LaunchError(Kind::UserSwitchFailed, EPERM),
       "error setting user or groups: Operation not permitted (os error 1)"},
      {LaunchError(Kind::BeforeExecFailed, HOOK_ERROR_WITHOUT_ERRNO),
       "error in before_exec callback: Unknown error 10873289 (os error 10873289)"},
      {LaunchError(Kind::PipeReadTimeout), "timeout reading from pipe"},
      {LaunchError(Kind::UnexpectedPipeValue), "unexpected value received via signal pipe"},
      {LaunchError(Kind::BeforeCloneFailed, "boom"s), "error in before_clone callback: boom"},
      {LaunchError(Kind::BeforeUnfreezeFailed, "no link"s),
       "error in before_unfreeze callback: no link"},
      {LaunchError(Kind::InvalidCommand, "argument contains a NUL byte"s),
       "invalid command: argument contains a NUL byte"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  EXPECT_EQ(fmt::format("{}", LaunchError(Kind::PipeReadTimeout)), "timeout reading from pipe");
}

TEST(LaunchErrorText, FailureCodes) {
  // The numbers 10 to 13 are not assigned, so the table jumps from 9 to 14. A kind added to the
  // list needs its code here, and 22 below then stops being an unused one.
  const std::pair<int, Kind> codes[] = {
      {1, Kind::PipeCreationFailed},
      {2, Kind::CloneFailed},
      {3, Kind::ExecFailed},
      {4, Kind::WorkDirFailed},
      {5, Kind::DeathSignalFailed},
      {6, Kind::SignalPipeFailed},
      {7, Kind::StdioSetupFailed},
      {8, Kind::UserSwitchFailed},
      {9, Kind::RootChangeFailed},
      {14, Kind::BeforePivotRootFailed},
      {15, Kind::BeforeExecFailed},
      {16, Kind::PivotRootFailed},
      {17, Kind::MountPropagationFailed},
      {18, Kind::UnshareFailed},
      {19, Kind::CapabilityDropFailed},
      {20, Kind::SessionKeyringFailed},
      {21, Kind::SyscallFilterFailed},
  };
  for (const auto& [code, kind] : codes) {
    EXPECT_EQ(LaunchError::from_failure_code(code, 2), LaunchError(kind, 2)) << code;
  }
  // Codes without a kind, 0 included, become UnexpectedPipeValue whatever errno comes with them.
  EXPECT_EQ(LaunchError::from_failure_code(0, 2).kind(), Kind::UnexpectedPipeValue);
  for (int unused : {10, 11, 12, 13, 22}) {
    EXPECT_EQ(LaunchError::from_failure_code(unused, 2).kind(), Kind::UnexpectedPipeValue);
  }
}

TEST(ChildStatusText, Forms) {
  // Exit codes are held as signed 8-bit values, so a program that ends with 255 shows as 255 - 256
  // = -1.
  EXPECT_EQ(ChildStatus::exited(-1).to_string(), "exit status: -1");
  EXPECT_EQ(ChildStatus::signaled(11, true).to_string(), "signal: 11 (core dumped)");
}

}  // namespace
