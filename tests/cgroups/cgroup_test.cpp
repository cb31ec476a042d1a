/*
 * Tests cgroup handling in two layers. Table tests feed texts, mount records and temporary
 * directories to the parsers and planners. The LiveCgroupTest cases make real groups under
 * /sys/fs/cgroup: they fork a process, call the hooks around it in launch order (before_clone,
 * after_clone, before_unfreeze, with_own_memory, after_exit, or a part of that row) and compare
 * the group files, the statistics and what is left on disk. They need the right to unshare mounts
 * and to write those hierarchies. Cleanup depends on declaration order: a GroupDirs stands before
 * the Child it covers, so that the process is dead before its groups are removed.
 */
#include "cgroups/cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "base/file_io.h"
#include "base/log.h"
#include "cgroups/cgroup_host.h"
#include "launcher/command.h"
#include "mounts/mount.h"
#include "tests/support/fixtures.h"

using qo::cgroups::Cgroup;
using qo::cgroups::CgroupOptions;
using qo::cgroups::CpuSlot;
using qo::cgroups::CpuStats;
using qo::cgroups::MemorySlot;
using qo::cgroups::RunStatsCell;

namespace {

using qo::test::TempDir;

// A failed read gives the error text in angle brackets, so a comparison fails with the reason in
// view and the test goes on.
std::string read_text(const std::string& path) {
  auto text = qo::base::read_file(path);
  return text ? *text : "<" + text.error().text() + ">";
}

// A forked child that blocks until released, then touches `touch_bytes` of fresh memory and
// burns `cpu` of processor time before it exits. Killed and reaped if the test ends early.
class Child {
 public:
  explicit Child(std::size_t touch_bytes = 0,
                 std::chrono::milliseconds cpu = std::chrono::milliseconds(0)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Worked out before the fork, so that the child has nothing left to do but plain arithmetic
    // and system calls.
    const long cpu_ns = std::chrono::nanoseconds(cpu).count();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only system calls from here on: the parent may hold locks this copy will never see freed.
      ::close(fds[1]);
      char byte;
      // The release signal is end of file: read returns 0 once the parent closes its write end,
      // and no byte is ever sent. The child had to close its own copy of that end first, or this
      // read would wait for itself.
      while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (touch_bytes > 0) {
        void* memory = ::mmap(nullptr, touch_bytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) ::_exit(2);
        // A mapping alone is not charged to a memory group; writing to its pages is. This is
        // therefore where a child whose group limit is below `touch_bytes` can be killed.
        std::memset(memory, 1, touch_bytes);
      }
      for (;;) {
        // This clock counts the process's own processor time, so time spent blocked or throttled
        // does not bring the end nearer. With `cpu` at zero the first pass already leaves the
        // loop.
        timespec now;
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        if (now.tv_sec * 1000000000L + now.tv_nsec >= cpu_ns) break;
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_fd_ = fds[1];
  }
  // A copy would close the same descriptor and kill and reap the same pid a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (release_fd_ >= 0) ::close(release_fd_);
    // After finish() the pid is -1, and kill(-1) would signal every process this one is allowed to
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The number lasts until finish() has reaped the child; from then on this returns -1. A test
  // that needs the pid later has to copy it first.
  pid_t pid() const { return pid_; }
  // Lets the child run to its end and reaps it; its wait status.
  int finish() {
    ::close(release_fd_);
    // Tells the destructor that the descriptor is closed; its number may by then belong to another
    // file.
    release_fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A reaped pid can be given to a new process, so the destructor must not kill by it any more.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// Group directories a test may have made, removed however the test ends (after the child, which
// must therefore be declared later).
class GroupDirs {
 public:
  GroupDirs() = default;
  GroupDirs(const GroupDirs&) = delete;
  GroupDirs& operator=(const GroupDirs&) = delete;
  ~GroupDirs() {
    // Nested groups go before their parents.
    for (auto path = paths_.rbegin(); path != paths_.rend(); ++path) ::rmdir(path->c_str());
  }
  // Paths can be added before their directories exist, since rmdir on a missing one fails and the
  // result is ignored. Add a parent before the groups nested in it, because removal runs
  // backwards.
  void add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// ---------------------------------------------------------------------------------------------
// /proc/self/cgroup

TEST(ProcCgroup, ControllersAndTheirBasePaths) {
  // The temporary root stands for the cgroup mount directory. A base path is looked up as root,
  // controller, path, so x.service is found under cpu and "a" under memory.
  TempDir root;
  std::filesystem::create_directories(root.path() + "/cpu/system.slice/x.service");
  std::filesystem::create_directories(root.path() + "/memory/a");
  std::filesystem::create_directories(root.path() + "/memory/y");

  struct Case {
    std::string text;
    std::map<std::string, std::string> controllers;
  };
  // A path that is not found falls back to "/": y.service was never made, so its row ends at "/".
  // A path stops at the next colon, so "/a:b" gives "/a". When a controller appears twice the
  // later line decides, even if its own path is missing. Controllers such as cpuset and cpuacct
  // are left out of the result.
  const Case cases[] = {
      {"4:cpu,cpuacct:/system.slice/x.service\n", {{"cpu", "/system.slice/x.service"}}},
      {"4:cpu,cpuacct:/system.slice/y.service\n", {{"cpu", "/"}}},
      {"9:memory:/\n", {{"memory", "/"}}},
      {"0::/\n", {}},
      {"0::/", {}},
      {"", {}},
      {"5:cpuacct,cpu:/system.slice/x.service\n4:memory:/a:b\n",
       {{"cpu", "/system.slice/x.service"}, {"memory", "/a"}}},
      {"4:memory:/a\n3:memory:/y\n", {{"memory", "/y"}}},
      {"4:memory:/a\n3:memory:/gone\n", {{"memory", "/"}}},
      {"1:name=systemd:/a\n2:cpuset:/a\n3:memory,cpu:\n", {{"memory", ""}, {"cpu", ""}}},
      {"8:pids:/\n", {{"pids", "/"}}},
  };
  qo::base::log::CaptureLog log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Cgroup::from_proc_text(c.text, root.path()).controllers, c.controllers);
  }
  // The unified line "0::/", an empty text and controllers that are not used are all normal input
  // and must not cause warnings.
  EXPECT_TRUE(log.lines().empty());
}

TEST(ProcCgroup, MalformedLinesAreWarnedAndSkipped) {
  qo::base::log::CaptureLog log;
  // Three lines lack a field, the blank one among them, and each gives one warning. The final
  // newline does not count as a further blank line, and the good memory line is still taken.
  const Cgroup cgroup =
      Cgroup::from_proc_text("garbage\n\n1:cpu\n9:memory:/\n0::/\n", "/nonexistent-qo-root");
  EXPECT_EQ(cgroup.controllers, (std::map<std::string, std::string>{{"memory", "/"}}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARN sandbox::cgroup Invalid cgroup line garbage",
                                      "WARN sandbox::cgroup Invalid cgroup line ",
                                      "WARN sandbox::cgroup Invalid cgroup line 1:cpu"}));
}

TEST(ProcCgroup, ControllerPath) {
  Cgroup cgroup = Cgroup::from_proc_text("9:memory:/\n", "/nonexistent-qo-root");
  // Without a group name there is no path, so an unnamed Cgroup cannot point at the base group
  // that the process itself lives in.
  EXPECT_FALSE(cgroup.controller_path("memory").has_value());
  cgroup.group_name = "4242";
  // The base "/" is joined as it stands, hence the double slash, which path lookup treats as one.
  EXPECT_EQ(cgroup.controller_path("memory"), "/sys/fs/cgroup/memory//4242");
  // A name alone is not enough: the controller needs a base path too, and cpu gets one in the next
  // step.
  EXPECT_FALSE(cgroup.controller_path("cpu").has_value());
  cgroup.controllers["cpu"] = "/system.slice/x.service";
  EXPECT_EQ(cgroup.controller_path("cpu"), "/sys/fs/cgroup/cpu/system.slice/x.service/4242");
}

TEST(ProcCgroup, ThisProcess) {
  auto cgroup = Cgroup::make();
  ASSERT_TRUE(cgroup.has_value()) << cgroup.error().text();
  ASSERT_TRUE(cgroup->controllers.contains("memory"));
  ASSERT_TRUE(cgroup->controllers.contains("cpu"));
  // Each base path found must be a real directory, because run groups are created directly below
  // it.
  for (const auto& [controller, base] : cgroup->controllers) {
    EXPECT_TRUE(std::filesystem::is_directory("/sys/fs/cgroup/" + controller + base)) << base;
  }
  // make() finds out where the process is and nothing more: name, members and limits are still
  // unset.
  EXPECT_FALSE(cgroup->group_name.has_value());
  EXPECT_TRUE(cgroup->pids.empty());
  EXPECT_FALSE(cgroup->memory_limit.has_value());
  EXPECT_FALSE(cgroup->cpu_quota.has_value());
}

// ---------------------------------------------------------------------------------------------
// cpu.stat and the hierarchy plan

TEST(CpuStat, Parsing) {
  struct Case {
    std::string text;
    CpuStats stats;
  };
  // A line counts if it holds just a key and one plain unsigned number, so "1 2", "+5" and "-1"
  // are ignored and 18446744073709551616, one past the 64-bit maximum, is too. The last good line
  // wins: 1, 2, bad gives 2. Microseconds are multiplied by 1000, so 1500 becomes 1500000, and a
  // product too large stays at the maximum.
  const Case cases[] = {
      {"nr_periods 12\nnr_throttled 3\nthrottled_time 456789\n", {12, 456789}},
      {"nr_periods 12\nthrottled_time 7", {12, 7}},
      {"", {}},
      {"nr_periods\nthrottled_time 1 2\n", {}},
      {"nr_periods x\nthrottled_time -1\n", {}},
      {"nr_periods +5\nthrottled_time 18446744073709551616\n", {}},
      {"  nr_periods \t 5  \nthrottled_time 18446744073709551615\n", {5, 18446744073709551615u}},
      {"nr_periods 1\nnr_periods 2\nnr_periods bad\n", {2, std::nullopt}},
      {"other 1\nthrottled_time 9\n", {std::nullopt, 9}},
      // The unified hierarchy counts the throttled time in microseconds.
      {"usage_usec 100\nnr_periods 4\nnr_throttled 2\nthrottled_usec 1500\n", {4, 1500000}},
      {"throttled_usec 18446744073709551615\n", {std::nullopt, 18446744073709551615u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qo::cgroups::parse_cpu_stat(c.text), c.stats);
  }
}

TEST(OomKill, Parsing) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> count;
  };
  // The key must match as a whole word: "oom_kill_disable 0" is not a count. A missing or
  // unreadable counter gives nothing, which differs from a counter that reads 0.
  const Case cases[] = {
      {"low 0\nhigh 0\nmax 12\noom 2\noom_kill 1\noom_group_kill 0\n", 1},
      {"oom_kill_disable 0\nunder_oom 0\noom_kill 0\n", 0},
      {"oom_kill_disable 0\nunder_oom 0\n", std::nullopt},
      {"oom_kill x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qo::cgroups::parse_oom_kill(c.text), c.count);
  }
}

// ---------------------------------------------------------------------------------------------
// The unified hierarchy, against a fake tree

TEST(UnifiedHierarchy, FindsTheOwnGroupAndItsControllers) {
  TempDir root;
  const std::string mount = root.path() + "/unified";
  std::filesystem::create_directories(mount + "/system.slice/d.service");
  ASSERT_TRUE(qo::base::write_file(mount + "/cgroup.controllers",
                                   "cpuset cpu io memory hugetlb pids rdma misc\n"));
  ASSERT_TRUE(
      qo::base::write_file(mount + "/system.slice/d.service/cgroup.controllers", "memory pids\n"));
  // The first record is a version 1 mount and is passed over by its type; of the two cgroup2
  // mounts the earlier one is used.
  const std::vector<qo::mounts::MountInfo> mounts = {
      {"cgroup", root.path() + "/memory", "cgroup", {"memory"}},
      {"cgroup2", mount, "cgroup2", {"rw"}},
      {"cgroup2", "/elsewhere", "cgroup2", {"rw"}},
  };
  struct Case {
    std::string proc;
    std::string directory;
    std::vector<std::string> controllers;
  };
  // A path that ends in the qo-sandboxd leaf leads to the leaf's parent, because run groups belong
  // beside the leaf and not in it. The controllers come from the directory that was chosen and
  // keep the order memory, cpu, pids; others, such as io and rdma, are dropped.
  const Case cases[] = {
      {"0::/system.slice/d.service\n", mount + "/system.slice/d.service", {"memory", "pids"}},
      {"0::/system.slice/d.service/qo-sandboxd\n",
       mount + "/system.slice/d.service",
       {"memory", "pids"}},
      {"0::/qo-sandboxd\n", mount, {"memory", "cpu", "pids"}},
      {"4:memory:/x\n0::/\n", mount, {"memory", "cpu", "pids"}},
      // Not visible from here (another cgroup namespace): the mount's root stands for it.
      {"0::/gone\n", mount, {"memory", "cpu", "pids"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proc);
    const auto found = qo::cgroups::find_unified_group(c.proc, mounts, root.path());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->directory, c.directory);
    EXPECT_EQ(found->controllers, c.controllers);
  }
  // With the version 1 mount alone there is no unified group to find.
  EXPECT_FALSE(qo::cgroups::find_unified_group("0::/\n", std::span(mounts).first(1), root.path()));
}

TEST(UnifiedHierarchy, DelegationMovesIntoTheLeafAndEnablesTheControllers) {
  TempDir root;
  // The group offers cpu as well, but it is not in the wanted list and so must not be enabled.
  const qo::cgroups::UnifiedGroup group{root.path(), {"memory", "cpu", "pids"}};
  const std::vector<std::string> wanted = {"memory", "pids"};
  ASSERT_TRUE(qo::cgroups::delegate_unified_controllers(group, wanted).has_value());
  // The directory is a plain one, so the writes land in ordinary files and can be read back
  // exactly. On a real hierarchy the move is needed because the kernel refuses to enable such
  // controllers for the children of a non-root group that has processes itself.
  EXPECT_EQ(read_text(root.path() + "/qo-sandboxd/cgroup.procs"), std::to_string(::getpid()));
  EXPECT_EQ(read_text(root.path() + "/cgroup.subtree_control"), "+memory +pids");
  // Again, with the leaf in place already.
  ASSERT_TRUE(qo::cgroups::delegate_unified_controllers(group, wanted).has_value());
}

TEST(UnifiedHierarchy, RunGroupsSitBesideTheLeaf) {
  Cgroup cgroup;
  cgroup.controllers["cpu"] = "/";
  cgroup.unified = "/sys/fs/cgroup/system.slice/d.service";
  cgroup.unified_controllers = {"memory", "cpu", "pids"};
  cgroup.group_name = "4242";
  // memory is known to the unified group alone, cpu to both hierarchies, and version 1 then wins.
  // io is in neither.
  EXPECT_EQ(cgroup.hierarchy_of("memory"), qo::cgroups::Hierarchy::Unified);
  EXPECT_EQ(cgroup.hierarchy_of("cpu"), qo::cgroups::Hierarchy::V1);
  EXPECT_EQ(cgroup.hierarchy_of("io"), qo::cgroups::Hierarchy::None);
  // On the unified hierarchy one directory serves all controllers, so memory and pids share a path
  // with no controller name in it.
  EXPECT_EQ(cgroup.controller_path("memory"), "/sys/fs/cgroup/system.slice/d.service/4242");
  EXPECT_EQ(cgroup.controller_path("pids"), "/sys/fs/cgroup/system.slice/d.service/4242");
  EXPECT_EQ(cgroup.controller_path("cpu"), "/sys/fs/cgroup/cpu//4242");
}

// Builds the record of a version 1 mount. Its options carry the controller names beside ro or rw,
// and the plan reads both from there.
qo::mounts::MountInfo cgroup_mount(std::string mount_point, std::set<std::string> options) {
  return {"cgroup", std::move(mount_point), "cgroup", std::move(options)};
}

TEST(HierarchyPlan, MountsMissingAndRemountsReadOnlyHierarchies) {
  const qo::mounts::MountInfo mounts[] = {
      {"tmpfs", "/sys/fs/cgroup", "tmpfs", {"ro"}},
      cgroup_mount("/sys/fs/cgroup/memory", {"ro", "memory"}),
      cgroup_mount("/sys/fs/cgroup/cpu,cpuacct", {"rw", "cpu", "cpuacct"}),
      cgroup_mount("/sys/fs/cgroup/blkio", {"ro", "blkio"}),
      cgroup_mount("/sys/fs/cgroup/systemd", {"ro", "name=systemd"}),
      cgroup_mount("/sys/fs/cgroup/pids", {"ro"}),
      cgroup_mount("/sys/fs/cgroup/pids", {"rw"}),
  };
  // The flag marks entries to be passed over: cpu and cpuacct have no mount point of their own
  // here, yet neither appears in the plan. The hierarchy that holds them is the entry
  // "cpu,cpuacct".
  const qo::cgroups::HierarchyEntry entries[] = {
      {"blkio", false},       {"cpu", true},      {"cpu,cpuacct", false},
      {"cpuacct", true},      {"memory", false},  {"pids", false},
      {"net_cls,cpu", false}, {"systemd", false}, {"cpuset", false},
  };
  // The last field is true where a read-only mount exists and false where nothing is mounted.
  // blkio is read-only and cpuset is missing, but neither carries a controller that runs need.
  // pids is listed twice and its later record is writable, so nothing is left to do.
  const std::vector<qo::cgroups::HierarchyMount> expected = {
      {"/sys/fs/cgroup/memory", "memory", true},
      {"/sys/fs/cgroup/net_cls,cpu", "net_cls,cpu", false},
  };
  EXPECT_EQ(qo::cgroups::plan_hierarchy_mounts(mounts, entries), expected);
}

TEST(HierarchyPlan, LaterMountRecordWinsAndSystemdIsNeverTouched) {
  // Mounts can be stacked on one mount point and the later record is the one in effect: memory
  // ends read-only and is planned, cpu ends writable and is not. systemd has no mount here and is
  // still left alone.
  const qo::mounts::MountInfo mounts[] = {
      cgroup_mount("/sys/fs/cgroup/memory", {"rw"}),
      cgroup_mount("/sys/fs/cgroup/memory", {"ro"}),
      cgroup_mount("/sys/fs/cgroup/cpu", {"ro"}),
      cgroup_mount("/sys/fs/cgroup/cpu", {"rw"}),
  };
  const qo::cgroups::HierarchyEntry entries[] = {
      {"memory", false}, {"cpu", false}, {"systemd", false}};
  const std::vector<qo::cgroups::HierarchyMount> expected = {
      {"/sys/fs/cgroup/memory", "memory", true}};
  EXPECT_EQ(qo::cgroups::plan_hierarchy_mounts(mounts, entries), expected);
  EXPECT_TRUE(qo::cgroups::plan_hierarchy_mounts({}, {}).empty());
}

// ---------------------------------------------------------------------------------------------
// Live groups on this machine's hierarchies

class LiveCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the hierarchy repair mounts stays invisible to the host.
    ASSERT_TRUE(qo::test::enter_private_mount_namespace())
        << "cannot make a private mount namespace";
    // Taken inside the new mount namespace, and checked at once for the three controllers that the
    // tests use, so that a host without them fails here with a clear cause.
    auto cgroup = Cgroup::make();
    ASSERT_TRUE(cgroup.has_value()) << cgroup.error().text();
    base_ = std::move(*cgroup);
    ASSERT_TRUE(base_.controllers.contains("memory"));
    ASSERT_TRUE(base_.controllers.contains("cpu"));
    ASSERT_TRUE(base_.controllers.contains("pids"));
  }

  // Names a copy after the pid, as the hooks name a run's groups, and leaves base_ unnamed. The
  // path is dereferenced unchecked, so the controller has to be one that SetUp has confirmed.
  std::string group_dir(std::string_view controller, pid_t pid) const {
    Cgroup named = base_;
    named.group_name = std::to_string(pid);
    return *named.controller_path(controller);
  }
  // Called before the hooks make anything, so that the groups are removed even when an assertion
  // ends the test early.
  void guard(GroupDirs& dirs, pid_t pid) const {
    dirs.add(group_dir("memory", pid));
    dirs.add(group_dir("cpu", pid));
    dirs.add(group_dir("pids", pid));
  }

  // The template for the tests: they copy it or hand it to the hooks, and it never gets a name or
  // a limit itself.
  Cgroup base_;
};

TEST_F(LiveCgroupTest, LimitsStatisticsAndRemoval) {
  struct Case {
    std::optional<std::uint64_t> memory_limit;
    float cpu_quota;
    std::string quota_text;
  };
  // The period is 1000000 microseconds, so a quota of 0.5 CPUs is written as 500000 and 2.0 as
  // 2000000. The second row has no memory limit and checks that nothing is written or reported for
  // it.
  const Case cases[] = {{64u << 20, 0.5f, "500000"}, {std::nullopt, 2.0f, "2000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quota_text);
    const auto options = CgroupOptions::make(c.memory_limit, c.cpu_quota);
    auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
    GroupDirs dirs;
    Child child(8u << 20);
    guard(dirs, child.pid());
    const std::string memory = group_dir("memory", child.pid());
    const std::string cpu = group_dir("cpu", child.pid());

    // Makes the groups and moves the waiting child into them. The child has touched no memory of
    // its own yet, so what it uses later is charged to its group.
    auto placed = hooks.before_unfreeze(child.pid());
    ASSERT_TRUE(placed.has_value()) << placed.error().text();
    const std::string procs = fmt::format("{}\n", child.pid());
    EXPECT_EQ(read_text(cpu + "/cgroup.procs"), procs);
    EXPECT_EQ(read_text(cpu + "/cpu.cfs_period_us"), "1000000\n");
    EXPECT_EQ(read_text(cpu + "/cpu.cfs_quota_us"), c.quota_text + "\n");
    // The memory group holds the child from the start; its limit comes with own memory.
    EXPECT_EQ(read_text(memory + "/cgroup.procs"), procs);
    // What the kernel shows for no limit, read before the next hook runs; the row without a limit
    // must still show it afterwards.
    const std::string unlimited = read_text(memory + "/memory.limit_in_bytes");
    auto limited = hooks.with_own_memory(child.pid());
    ASSERT_TRUE(limited.has_value()) << limited.error().text();
    EXPECT_EQ(read_text(memory + "/memory.limit_in_bytes"),
              c.memory_limit ? fmt::format("{}\n", *c.memory_limit) : unlimited);
    // The statistics are filled in by after_exit, so up to then the shared cell is in its initial
    // state.
    EXPECT_EQ(options.stats->snapshot(), RunStatsCell::Values{});

    ASSERT_EQ(child.finish(), 0);
    // No pid is passed, so the hook must still know from before_unfreeze which groups to read and
    // remove.
    auto collected = hooks.after_exit(std::nullopt);
    ASSERT_TRUE(collected.has_value()) << collected.error().text();
    const auto stats = options.stats->snapshot();
    if (c.memory_limit) {
      ASSERT_TRUE(stats.max_memory_usage.touched());
      ASSERT_TRUE(stats.max_memory_usage.value().has_value());
      // The child wrote 8 MiB, so the peak cannot be lower, and the 64 MiB limit bounds it from
      // above.
      EXPECT_GE(*stats.max_memory_usage.value(), 8u << 20);
      EXPECT_LE(*stats.max_memory_usage.value(), *c.memory_limit);
    } else {
      // An untouched slot says the figure was not asked for, which is different from a touched
      // slot without a value.
      EXPECT_FALSE(stats.max_memory_usage.touched());
    }
    ASSERT_TRUE(stats.cpu_stats.touched());
    EXPECT_TRUE(stats.cpu_stats.value().nr_periods.has_value());
    EXPECT_TRUE(stats.cpu_stats.value().throttled_time.has_value());
    EXPECT_FALSE(stats.oom_killed.value_or(false));
    EXPECT_FALSE(exists(memory));
    EXPECT_FALSE(exists(cpu));
    EXPECT_FALSE(exists(group_dir("pids", child.pid())));
  }
}

// The line of /proc/PID/cgroup for a version 1 controller: its group's path.
std::string group_of(const std::string& proc_cgroup, std::string_view controller) {
  for (const auto line : qo::cgroups::cgroup_text::lines(proc_cgroup)) {
    const auto first = line.find(':');
    // If the first colon is missing, `first + 1` wraps round to 0 and the search starts again from
    // the beginning; the next line then skips the entry.
    const auto second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view names = line.substr(first + 1, second - first - 1);
    // For "4:memory:/a/b" the names are "memory" and the result is "/a/b". The list of names must
    // match as a whole, so asking for "cpu" does not find a hierarchy listed as "cpu,cpuacct".
    if (names == controller) return std::string(line.substr(second + 1));
  }
  return {};
}

// Version 1: the thread that clones joins the run's groups alone, so that the child is born in
// them and runs no instruction elsewhere; the thread is back in the daemon's groups right after,
// the groups take the child's pid for a name, and the CPU quota is written only once the thread
// has left.
TEST_F(LiveCgroupTest, ChildIsBornInItsVersion1Groups) {
  const auto options = CgroupOptions::make(64u << 20, 0.5f);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  // No child pid exists before the clone, so the launch groups are named after the calling thread.
  // Hooks and fork must therefore run on this same thread.
  const std::string launch_name = fmt::format("qo-launch-{}", ::gettid());
  Cgroup launching = base_;
  launching.group_name = launch_name;
  const auto launch_dir = [&](std::string_view controller) {
    return *launching.controller_path(controller);
  };
  GroupDirs dirs;
  for (const char* controller : {"memory", "cpu", "pids"}) dirs.add(launch_dir(controller));
  // Version 1 membership belongs to a thread, hence thread-self; this is compared again once the
  // thread is back.
  const std::string own = read_text("/proc/thread-self/cgroup");

  // `report` carries the child's own view of its groups to the test, and `hold` keeps the child
  // alive while its groups are inspected.
  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  auto entered = hooks.before_clone();
  ASSERT_TRUE(entered.has_value()) << entered.error().text();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's first act: where it is.
    char text[4096];
    // The file is read before anything else and through system calls alone, so the text shows
    // where the child was at birth and not where it was moved later.
    const int file = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    const ssize_t size = file < 0 ? 0 : ::read(file, text, sizeof text);
    ::close(hold[1]);
    if (size > 0) [[maybe_unused]]
      ssize_t sent = ::write(report[1], text, size);
    ::close(report[1]);
    char byte;
    // Returns when the parent closes its end of `hold`; the child closed its own copy above, or it
    // would wait for itself. If it exited sooner, the checks of cgroup.procs would find empty
    // groups.
    [[maybe_unused]] ssize_t got = ::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  // Called before the pid is checked, so that the thread leaves the launch groups even if the fork
  // failed.
  hooks.after_clone();
  ASSERT_GT(pid, 0);
  guard(dirs, pid);
  ::close(report[1]);
  ::close(hold[0]);
  std::string born;
  char buffer[4096];
  // Reads to end of file, which can come only because the parent has closed its own write end
  // above.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) born.append(buffer, n);
  ::close(report[0]);

  EXPECT_EQ(read_text("/proc/thread-self/cgroup"), own);
  for (const char* controller : {"memory", "cpu", "pids"}) {
    SCOPED_TRACE(controller);
    EXPECT_TRUE(group_of(born, controller).ends_with("/" + launch_name)) << born;
    // The child's pid is the sole entry: the thread that cloned has already left the group.
    EXPECT_EQ(read_text(launch_dir(controller) + "/cgroup.procs"), fmt::format("{}\n", pid));
  }
  const std::string cpu = group_dir("cpu", pid);
  // -1 means no quota yet, so the launching thread could not be throttled while it was in the
  // group. The task limit, by contrast, is there from the start.
  EXPECT_EQ(read_text(launch_dir("cpu") + "/cpu.cfs_quota_us"), "-1\n");
  EXPECT_EQ(read_text(launch_dir("pids") + "/pids.max"), "4096\n");

  // The groups take their final names here, so the old paths must be gone and the new ones must
  // still hold the child.
  auto placed = hooks.before_unfreeze(pid);
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  for (const char* controller : {"memory", "cpu", "pids"}) {
    SCOPED_TRACE(controller);
    EXPECT_EQ(read_text(group_dir(controller, pid) + "/cgroup.procs"), fmt::format("{}\n", pid));
    EXPECT_FALSE(exists(launch_dir(controller)));
  }
  EXPECT_EQ(read_text(cpu + "/cpu.cfs_quota_us"), "500000\n");

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  // Must follow the waitpid, since a group that still has a process cannot be removed.
  ASSERT_TRUE(hooks.after_exit(pid).has_value());
  for (const char* controller : {"memory", "cpu", "pids"})
    EXPECT_FALSE(exists(group_dir(controller, pid)));
}

// A launch whose groups cannot all be made leaves the thread where it was and nothing behind.
TEST_F(LiveCgroupTest, FailedEntryIntoVersion1GroupsIsUndone) {
  const auto options = CgroupOptions::make(std::nullopt, std::nullopt);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  Cgroup named = base_;
  named.group_name = fmt::format("qo-launch-{}", ::gettid());
  GroupDirs dirs;
  for (const char* controller : {"memory", "cpu", "pids"})
    dirs.add(*named.controller_path(controller));
  // The directory is made in advance so that before_clone fails with EEXIST at pids, while memory
  // and cpu are free to be made and then have to be undone.
  ASSERT_EQ(::mkdir(named.controller_path("pids")->c_str(), 0755), 0);
  const std::string own = read_text("/proc/thread-self/cgroup");

  auto entered = hooks.before_clone();
  ASSERT_FALSE(entered.has_value());
  EXPECT_EQ(entered.error().os_errno, EEXIST);
  // after_clone may follow a failed before_clone as well; the thread must then simply be where it
  // started.
  hooks.after_clone();
  EXPECT_EQ(read_text("/proc/thread-self/cgroup"), own);
  EXPECT_FALSE(exists(*named.controller_path("memory")));
  EXPECT_FALSE(exists(*named.controller_path("cpu")));
  // With nothing launched and no pid to give, the last hook still has to succeed.
  ASSERT_TRUE(hooks.after_exit(std::nullopt).has_value());
}

TEST_F(LiveCgroupTest, ThrottlingIsCounted) {
  // 20 ms a second cannot hold 50 ms of work: the child is throttled at least once.
  const auto options = CgroupOptions::make(std::nullopt, 0.02f);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  GroupDirs dirs;
  // At 20 ms in each one-second period, 50 ms of work spreads over about three periods, so this
  // test takes seconds and not milliseconds.
  Child child(0, std::chrono::milliseconds(50));
  guard(dirs, child.pid());
  auto placed = hooks.before_unfreeze(child.pid());
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  // 0.02 CPUs of the 1000000 microsecond period are 20000.
  EXPECT_EQ(read_text(group_dir("cpu", child.pid()) + "/cpu.cfs_quota_us"), "20000\n");
  ASSERT_EQ(child.finish(), 0);
  ASSERT_TRUE(hooks.after_exit(child.pid()).has_value());
  const auto cpu = options.stats->snapshot().cpu_stats;
  ASSERT_TRUE(cpu.touched());
  EXPECT_GE(cpu.value().nr_periods.value_or(0), 1u);
  EXPECT_GT(cpu.value().throttled_time.value_or(0), 0u);
}

TEST_F(LiveCgroupTest, AttachedHooksRunFromTheCommand) {
  const auto options = CgroupOptions::make(32u << 20, 1.0f);
  // The command is never started: it only collects the hooks, and the test calls them by hand with
  // the pid of its own child.
  qo::launcher::Command command("/bin/true");
  auto attached = qo::cgroups::attach_cgroup(options, command);
  ASSERT_TRUE(attached.has_value()) << attached.error().text();
  // One hook for each stage. The sizes are checked fatally because the code below indexes element
  // 0.
  ASSERT_EQ(command.at_clone().size(), 1u);
  ASSERT_EQ(command.with_own_memory().size(), 1u);
  ASSERT_EQ(command.after_exit().size(), 1u);

  GroupDirs dirs;
  Child child;
  guard(dirs, child.pid());
  ASSERT_TRUE(command.at_clone()[0](child.pid()).has_value());
  ASSERT_TRUE(command.with_own_memory()[0](child.pid()).has_value());
  EXPECT_EQ(read_text(group_dir("memory", child.pid()) + "/memory.limit_in_bytes"),
            fmt::format("{}\n", 32u << 20));
  EXPECT_EQ(read_text(group_dir("cpu", child.pid()) + "/cpu.cfs_quota_us"), "1000000\n");
  ASSERT_EQ(child.finish(), 0);
  // Taking the hooks consumes the command, so it is not used after this line.
  auto after_exit = std::move(command).take_after_exit_hooks();
  ASSERT_EQ(after_exit.size(), 1u);
  ASSERT_TRUE(after_exit[0](child.pid()).has_value());
  const auto stats = options.stats->snapshot();
  EXPECT_TRUE(stats.max_memory_usage.touched());
  EXPECT_TRUE(stats.cpu_stats.touched());
  EXPECT_FALSE(exists(group_dir("memory", child.pid())));
  EXPECT_FALSE(exists(group_dir("cpu", child.pid())));
}

TEST_F(LiveCgroupTest, OnlyMemoryLimit) {
  const auto options = CgroupOptions::make(32u << 20, std::nullopt);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  GroupDirs dirs;
  Child child;
  guard(dirs, child.pid());
  ASSERT_TRUE(hooks.before_unfreeze(child.pid()).has_value());
  ASSERT_TRUE(hooks.with_own_memory(child.pid()).has_value());
  EXPECT_TRUE(exists(group_dir("memory", child.pid())));
  // A group of its own without a quota: the kernel's default weight, no bandwidth limit.
  EXPECT_EQ(read_text(group_dir("cpu", child.pid()) + "/cpu.cfs_quota_us"), "-1\n");
  ASSERT_EQ(child.finish(), 0);
  ASSERT_TRUE(hooks.after_exit(std::nullopt).has_value());
  const auto stats = options.stats->snapshot();
  // The slot for memory is filled because a limit was set, whatever the peak turned out to be.
  EXPECT_TRUE(stats.max_memory_usage.touched());
  // Statistics only for what was asked.
  EXPECT_FALSE(stats.cpu_stats.touched());
  EXPECT_FALSE(exists(group_dir("memory", child.pid())));
  EXPECT_FALSE(exists(group_dir("cpu", child.pid())));
}

TEST_F(LiveCgroupTest, NeitherLimitStillMakesEveryGroup) {
  const auto options = CgroupOptions::make(std::nullopt, std::nullopt);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  GroupDirs dirs;
  Child child;
  guard(dirs, child.pid());
  ASSERT_TRUE(hooks.before_unfreeze(child.pid()).has_value());
  ASSERT_TRUE(hooks.with_own_memory(child.pid()).has_value());
  const std::string procs = fmt::format("{}\n", child.pid());
  for (const char* controller : {"memory", "cpu", "pids"}) {
    SCOPED_TRACE(controller);
    EXPECT_EQ(read_text(group_dir(controller, child.pid()) + "/cgroup.procs"), procs);
  }
  // The task limit of 4096 does not come from the options; it is set although the caller asked for
  // nothing.
  EXPECT_EQ(read_text(group_dir("pids", child.pid()) + "/pids.max"), "4096\n");
  ASSERT_EQ(child.finish(), 0);
  ASSERT_TRUE(hooks.after_exit(child.pid()).has_value());
  // The caller asked for no limit and sees no statistics.
  EXPECT_EQ(options.stats->snapshot(), RunStatsCell::Values{});
  for (const char* controller : {"memory", "cpu", "pids"}) {
    EXPECT_FALSE(exists(group_dir(controller, child.pid()))) << controller;
  }
}

TEST_F(LiveCgroupTest, OutOfMemoryIsToldApart) {
  // The child is in its 16 MiB group before it is released to touch 64 MiB.
  const auto options = CgroupOptions::make(16u << 20, std::nullopt);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  GroupDirs dirs;
  Child child(64u << 20);
  guard(dirs, child.pid());
  ASSERT_TRUE(hooks.before_unfreeze(child.pid()).has_value());
  ASSERT_TRUE(hooks.with_own_memory(child.pid()).has_value());
  const int status = child.finish();
  // Fatal, since WTERMSIG means something only for a process that was ended by a signal.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_TRUE(hooks.after_exit(std::nullopt).has_value());
  const auto stats = options.stats->snapshot();
  // The wait status shows just SIGKILL, which any sender could cause. This slot is what tells a
  // run killed for its memory from one killed on purpose.
  EXPECT_EQ(stats.oom_killed, qo::cgroups::OomSlot::of(true));
  // The peak cannot pass the limit of 16777216 bytes, because the kernel refuses the charge that
  // would do so.
  EXPECT_LE(stats.max_memory_usage.value().value_or(0), 16u << 20);
}

TEST_F(LiveCgroupTest, RemoveTriesEveryControllerAndReportsTheFirstError) {
  const auto options = CgroupOptions::make(16u << 20, 1.0f);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  GroupDirs dirs;
  Child child;
  // Copied because finish() resets the child's own pid, while the group names are needed until the
  // end of the test.
  const pid_t pid = child.pid();
  guard(dirs, pid);
  ASSERT_TRUE(hooks.before_unfreeze(pid).has_value());
  ASSERT_EQ(child.finish(), 0);
  // A nested group keeps the memory group from being removed; the others go all the same.
  const std::string nested = group_dir("memory", pid) + "/nested";
  ASSERT_EQ(::mkdir(nested.c_str(), 0755), 0);
  // Added after its parent, so the backward removal in GroupDirs reaches the nested group first.
  dirs.add(nested);
  // rmdir on a group that has a child group fails with EBUSY. memory must be the one error
  // reported, while cpu and pids are still removed.
  auto removed = hooks.after_exit(std::nullopt);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(), "Device or resource busy (os error 16)");
  EXPECT_EQ(removed.error().os_errno, EBUSY);
  EXPECT_FALSE(exists(group_dir("cpu", pid)));
  EXPECT_FALSE(exists(group_dir("pids", pid)));
  ASSERT_EQ(::rmdir(nested.c_str()), 0);
  Cgroup again = base_;
  // A fresh copy with the same name is enough, because remove() goes by paths and does not need to
  // have made the groups itself.
  again.group_name = std::to_string(pid);
  // Groups that are already gone count as removed.
  EXPECT_TRUE(again.remove().has_value());
  EXPECT_FALSE(exists(group_dir("memory", pid)));
}

TEST_F(LiveCgroupTest, KillAndRemoveEmptiesAGroupWithProcesses) {
  GroupDirs dirs;
  Child child;
  guard(dirs, child.pid());
  const std::string group = group_dir("pids", child.pid());
  // Made by hand and filled through cgroup.procs, so the function is tested without the hooks.
  ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
  ASSERT_TRUE(qo::base::write_file(group + "/cgroup.procs", std::to_string(child.pid())));
  EXPECT_EQ(qo::cgroups::group_processes(group), std::vector<pid_t>{child.pid()});
  // The kernel does not remove a group with live members, so the kill has to take effect before
  // the removal can succeed. The test reaps the child only afterwards, so success must not depend
  // on that.
  ASSERT_TRUE(qo::cgroups::kill_and_remove_group(group).has_value());
  EXPECT_FALSE(exists(group));
  // The child is already dead here; closing the pipe changes nothing and the wait status still
  // shows the kill.
  const int status = child.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The group is gone by now, and a second call must treat that as done.
  EXPECT_TRUE(qo::cgroups::kill_and_remove_group(group).has_value());
}

// A child that, once placed and released, forks children that wait forever, and goes on forking
// at the group's task limit: a fork bomb.
pid_t start_fork_bomb(int& release) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char byte;
    // As in Child, closing the write end is the release. Until then the process forks nothing and
    // can be placed in its group.
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // At the limit fork returns -1, which is neither a child nor an end, so the loop tries again.
    // Killing single processes would only free room for new ones, which is why the whole group has
    // to be killed.
    for (;;) {
      if (::fork() == 0) {
        for (;;) ::pause();
      }
    }
  }
  ::close(fds[0]);
  // The caller owns this descriptor, and closing it sets the process off.
  release = fds[1];
  return pid;
}

TEST_F(LiveCgroupTest, GroupKillEndsAForkBombAtItsTaskLimit) {
  const auto options = CgroupOptions::make(std::nullopt, std::nullopt);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  int release = -1;
  GroupDirs dirs;
  const pid_t bomb = start_fork_bomb(release);
  ASSERT_GT(bomb, 0);
  guard(dirs, bomb);
  // If this fails, the assertion below ends the test before the pipe is closed, so the bomb is
  // never set off outside its task limit.
  auto placed = hooks.before_unfreeze(bomb);
  ASSERT_TRUE(placed.has_value()) << placed.error().text();
  ::close(release);
  const std::string pids = group_dir("pids", bomb);
  // The counter in pids.events stays at 0 until the first fork is refused. The long wait leaves a
  // slow machine time to start thousands of processes.
  ASSERT_TRUE(qo::test::eventually([&] { return read_text(pids + "/pids.events") != "max 0\n"; },
                                   std::chrono::seconds(120)))
      << "the bomb never reached its limit";

  hooks.kill();
  EXPECT_TRUE(qo::test::eventually([&] { return qo::cgroups::group_processes(pids).empty(); }));
  int status = 0;
  // The bomb itself is the one process here that is the test's own child; those it forked pass to
  // another parent when it dies and cannot be waited for here.
  ASSERT_EQ(::waitpid(bomb, &status, 0), bomb);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(hooks.after_exit(bomb).has_value());
  EXPECT_FALSE(exists(pids));
  // Once the groups are gone their name may be a later run's: a late kill touches nothing.
  ASSERT_EQ(::mkdir(pids.c_str(), 0755), 0);
  hooks.kill();
  // "max" is what a new group starts with, so the late kill has changed nothing in it.
  EXPECT_EQ(read_text(pids + "/pids.max"), "max\n");
  EXPECT_EQ(::rmdir(pids.c_str()), 0);
}

TEST_F(LiveCgroupTest, AfterExitWithoutBeforeUnfreezeDoesNothing) {
  const auto options = CgroupOptions::make(32u << 20, 1.0f);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  // A launch can fail before any group is made, and the hook must then succeed without filling a
  // slot, although both limits were requested.
  ASSERT_TRUE(hooks.after_exit(std::nullopt).has_value());
  EXPECT_EQ(options.stats->snapshot(), RunStatsCell::Values{});
}

TEST_F(LiveCgroupTest, LeftoverDirectoryFailsCreate) {
  GroupDirs dirs;
  Child child;
  guard(dirs, child.pid());
  const std::string leftover = group_dir("cpu", child.pid());
  // Stands for a directory left behind under the same pid; creating the cpu group then fails with
  // EEXIST.
  ASSERT_EQ(::mkdir(leftover.c_str(), 0755), 0);

  // Memory is made and holds the child; cpu then fails.
  const auto options = CgroupOptions::make(32u << 20, 1.0f);
  auto hooks = qo::cgroups::make_cgroup_hooks(base_, options);
  auto placed = hooks.before_unfreeze(child.pid());
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().text(), "File exists (os error 17)");
  EXPECT_EQ(placed.error().os_errno, EEXIST);
  EXPECT_EQ(read_text(group_dir("memory", child.pid()) + "/cgroup.procs"),
            fmt::format("{}\n", child.pid()));

  // What the failed launch left is cleaned by the after_exit hook once the child is gone.
  child.finish();
  ASSERT_TRUE(hooks.after_exit(std::nullopt).has_value());
  EXPECT_FALSE(exists(group_dir("memory", child.pid())));
  // The directory that stood there beforehand is removed too: cleanup goes by the group's name,
  // not by who made it.
  EXPECT_FALSE(exists(leftover));
}

TEST_F(LiveCgroupTest, InvalidQuotasAreRefusedBeforeAnythingIsMade) {
  // Zero, negative zero and negative values are not positive, and NaN and the infinities are not
  // finite. 1e14 is both positive and finite, but 1e14 times the period of 1000000 is 1e20
  // microseconds, more than 64 bits can hold.
  const float quotas[] = {0.0f,
                          -0.0f,
                          -1.0f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          1e14f,
                          std::numeric_limits<float>::max()};
  const std::string name = fmt::format("qo-test-{}-quota", ::getpid());
  Cgroup cgroup = base_;
  cgroup.group_name = name;
  // Set so that a quota checked too late would show: the memory directory would then exist after
  // the failure.
  cgroup.memory_limit = 32u << 20;
  GroupDirs dirs;
  dirs.add(*cgroup.controller_path("memory"));
  dirs.add(*cgroup.controller_path("cpu"));
  for (const float quota : quotas) {
    SCOPED_TRACE(quota);
    cgroup.cpu_quota = quota;
    auto created = cgroup.create();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().os_errno, EINVAL);
    EXPECT_EQ(
        created.error().text(),
        fmt::format("Invalid CPU quota {}: it must be a positive, finite number of CPUs", quota));
    EXPECT_FALSE(exists(*cgroup.controller_path("memory")));
    EXPECT_FALSE(exists(*cgroup.controller_path("cpu")));
  }
}

TEST_F(LiveCgroupTest, QuotaBelowTheKernelMinimumFailsAtTheWrite) {
  const std::string name = fmt::format("qo-test-{}-small", ::getpid());
  Cgroup cgroup = base_;
  cgroup.group_name = name;
  // 0.0005 of the 1000000 microsecond period is 500, below the 1000 that the kernel accepts. The
  // value is positive and finite, so create() lets it through and the error comes from the kernel.
  cgroup.cpu_quota = 0.0005f;  // 500 us
  GroupDirs dirs;
  dirs.add(*cgroup.controller_path("cpu"));
  auto created = cgroup.create();
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().os_errno, EINVAL);
  // A failed create() can leave directories behind, and the caller has to remove them.
  EXPECT_TRUE(cgroup.remove().has_value());
  EXPECT_FALSE(exists(*cgroup.controller_path("cpu")));
}

TEST_F(LiveCgroupTest, ControllerWithoutBasePath) {
  Cgroup cgroup = base_;
  // Models a host without the memory controller. cpu is still available, and its group must not be
  // made: the missing controller is found before the first directory.
  cgroup.controllers.erase("memory");
  cgroup.group_name = fmt::format("qo-test-{}-nobase", ::getpid());
  cgroup.memory_limit = 32u << 20;
  cgroup.cpu_quota = 1.0f;
  GroupDirs dirs;
  dirs.add(*cgroup.controller_path("cpu"));
  qo::base::log::CaptureLog log;
  auto created = cgroup.create();
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(log.contains(qo::base::log::Level::Error, "sandbox::cgroup",
                           "A run needs the memory cgroup controller, which is on neither cgroup "
                           "hierarchy of this host"));
  EXPECT_EQ(created.error().os_errno, ENOENT);
  EXPECT_EQ(created.error().text(), "The memory cgroup controller is on neither cgroup hierarchy");
  EXPECT_FALSE(exists(*cgroup.controller_path("cpu")));
  // A limit was set, so the slot is touched, but there is no group to read and it holds no value.
  EXPECT_EQ(cgroup.max_memory_usage(), MemorySlot::of(std::nullopt));
  EXPECT_TRUE(cgroup.remove().has_value());
}

TEST_F(LiveCgroupTest, UnreadableStatisticsAreAbsent) {
  Cgroup cgroup = base_;
  // No group of this name exists, so the reads below fail. Failed statistics become empty values
  // and not errors, and removing what was never made succeeds.
  cgroup.group_name = fmt::format("qo-test-{}-never-made", ::getpid());
  cgroup.memory_limit = 1;
  cgroup.cpu_quota = 1.0f;
  EXPECT_EQ(cgroup.max_memory_usage(), MemorySlot::of(std::nullopt));
  EXPECT_EQ(cgroup.cpu_stats(), CpuSlot::of(CpuStats{}));
  EXPECT_TRUE(cgroup.remove().has_value());
  // Without a name there is nothing to make, so create() succeeds even though both limits are set.
  cgroup.group_name.reset();
  EXPECT_TRUE(cgroup.create().has_value());
}

TEST_F(LiveCgroupTest, ReadOnlyHierarchyIsMountedAgain) {
  // Only this process's mount namespace sees the read-only mount and its repair.
  ASSERT_TRUE(qo::mounts::remount_read_only("/sys/fs/cgroup/memory").has_value());
  const auto options_of = [](const std::string& mount_point) {
    std::set<std::string> options;
    const auto mounts = qo::mounts::read_mounts();
    for (const auto& info : mounts.value()) {
      // There is no break on purpose: a later record for the same mount point covers the earlier
      // ones, so the last match is the mount in effect.
      if (info.mount_point == mount_point) options = info.options;
    }
    return options;
  };
  ASSERT_TRUE(options_of("/sys/fs/cgroup/memory").contains("ro"));
  // Kept for comparison, because the repair must leave the systemd hierarchy exactly as it was.
  const auto systemd_before = options_of("/sys/fs/cgroup/systemd");

  auto repaired = qo::cgroups::ensure_hierarchies_writable();
  ASSERT_TRUE(repaired.has_value()) << repaired.error().text();
  // The new options must name the memory controller, which shows that the right hierarchy is
  // mounted there and not just something writable.
  const auto after = options_of("/sys/fs/cgroup/memory");
  EXPECT_FALSE(after.contains("ro"));
  EXPECT_TRUE(after.contains("memory"));
  EXPECT_TRUE(after.contains("noexec"));
  EXPECT_EQ(options_of("/sys/fs/cgroup/systemd"), systemd_before);
  // The process's own base directory is visible again through the repaired mount, so run groups
  // can still be made below it.
  EXPECT_TRUE(exists("/sys/fs/cgroup/memory" + base_.controllers.at("memory")));
}

}  // namespace

namespace {

// A process whose parent has exited, blocked until killed: what a run's child becomes when the
// daemon dies under it.
pid_t start_orphan() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The double fork gives the orphan a parent that exits at once. Its pid has to travel through
    // the pipe, because the test only learns the pid of the middle process.
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::close(fds[1]);
      ::close(fds[0]);
      for (;;) ::pause();
    }
    (void)!::write(fds[1], &orphan, sizeof orphan);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t orphan = -1;
  // A short read, for instance end of file because the middle process died early, gives -1 and the
  // caller's assertion stops the test.
  if (::read(fds[0], &orphan, sizeof orphan) != sizeof orphan) orphan = -1;
  ::close(fds[0]);
  ::waitpid(middle, nullptr, 0);
  // The middle process has been reaped by now, so the orphan belongs to another parent. The test
  // cannot wait for it and has to watch it through running().
  return orphan;
}

bool running(pid_t pid) {
  const auto stat = qo::base::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // The program name in brackets may itself contain brackets or spaces, so the last ")" is sought.
  // In "12 (a) b) S 1" the state "S" stands two characters after it. A zombie, state Z, counts as
  // ended.
  const auto end = stat->rfind(')');
  return end != std::string::npos && stat->size() > end + 2 && (*stat)[end + 2] != 'Z';
}

}  // namespace

TEST_F(LiveCgroupTest, SweepRemovesGroupsWhoseOwnerIsGone) {
  // A parent group of its own stands for the daemon's, so that only this test's groups are seen.
  Cgroup base;
  base.controllers["pids"] =
      base_.controllers.at("pids") + fmt::format("/qo-test-{}-sweep", ::getpid());
  const std::string parent = fmt::format("/sys/fs/cgroup/pids{}", base.controllers["pids"]);
  ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0) << parent;
  GroupDirs dirs;
  dirs.add(parent);
  // Uses EXPECT because ASSERT returns without a value, which a lambda that returns the path does
  // not allow.
  auto make_group = [&](const std::string& name, std::optional<pid_t> member) {
    const std::string group = parent + "/" + name;
    EXPECT_EQ(::mkdir(group.c_str(), 0755), 0) << group;
    if (member) {
      EXPECT_TRUE(qo::base::write_file(group + "/cgroup.procs", std::to_string(*member)));
    }
    return group;
  };

  const pid_t orphan = start_orphan();
  ASSERT_GT(orphan, 0);
  // A scope guard in the form of a smart pointer: it frees nothing, and its deleter kills the
  // orphan when the test ends, even if the sweep did not.
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> kill_orphan(
      &orphan, [](const pid_t* pid) { ::kill(*pid, SIGKILL); });
  Child live;
  // Forked and reaped at once, so its pid is a plausible group name that belongs to no process any
  // more.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string orphaned = make_group(std::to_string(orphan), orphan);
  // Its process is a child of this test, which marks the group as one of a run still under way.
  // The orphan is alive too, but its parent is gone, and so its group must go.
  const std::string owned = make_group(std::to_string(live.pid()), live.pid());
  const std::string empty = make_group(std::to_string(gone), std::nullopt);
  // The name is not a pid, so the sweep must leave the group alone even though it is empty.
  const std::string other = make_group("not-a-run", std::nullopt);
  dirs.add(orphaned);
  dirs.add(empty);
  dirs.add(other);

  qo::base::log::CaptureLog log;
  qo::cgroups::sweep_stale_run_groups(base);
  EXPECT_FALSE(exists(orphaned));
  EXPECT_FALSE(exists(empty));
  EXPECT_TRUE(exists(owned));
  EXPECT_TRUE(exists(other));
  // One warning for each group removed; the count also catches a group that is reported twice.
  for (const auto& group : {orphaned, empty}) {
    EXPECT_EQ(std::ranges::count(log.lines(),
                                 fmt::format("WARN sandbox::cgroup Removed the cgroup {} of an "
                                             "earlier instance",
                                             group)),
              1);
  }
  // Waits up to five seconds, 500 times 10 ms, because the orphan's end cannot be awaited with
  // waitpid.
  for (int i = 0; i < 500 && running(orphan); ++i) ::usleep(10000);
  EXPECT_FALSE(running(orphan));

  // The live child's group is the caller's to remove.
  ASSERT_EQ(live.finish(), 0);
  EXPECT_TRUE(qo::cgroups::kill_and_remove_group(owned).has_value());
}
