// Which groups a sandbox's /sys/fs/cgroup shows, from the hierarchies the run has groups on.
#include "sandbox/sys_view.h"

#include <gtest/gtest.h>

namespace qo::sandbox {
namespace {

// Gives every version 1 controller the same path "/" and sets the unified path only when the
// unified list is not empty, so groups({}, {}) stays a default-constructed Cgroup.
cgroups::Cgroup groups(std::vector<std::string> version1, std::vector<std::string> unified) {
  cgroups::Cgroup cgroup;
  for (auto& controller : version1) cgroup.controllers[controller] = "/";
  if (!unified.empty()) {
    cgroup.unified = "/sys/fs/cgroup";
    cgroup.unified_controllers = std::move(unified);
  }
  return cgroup;
}

TEST(SysViewTest, ShowsTheHierarchiesOfTheRunsGroupsOnly) {
  struct Case {
    std::string name;
    cgroups::Cgroup cgroup;
    std::string proc_cgroup;
    SysView expected;
  };
  // Besides the run's three controllers this lists systemd, blkio, cpuacct and the unified line,
  // which the view must leave out. Its order is pids, memory, cpu, while the expected view follows
  // the run's memory, cpu, pids.
  const std::string separate =
      "9:name=systemd:/\n8:pids:/a\n7:blkio:/\n4:memory:/a\n2:cpuacct:/\n1:cpu:/a\n0::/\n";
  const std::string shared = "5:cpu,cpuacct:/a\n4:memory:/a\n3:pids:/a\n2:net_cls,net_prio:/\n";
  // The leading flag of an expected view is true only where the unified hierarchy stands alone.
  // Beside version 1 hierarchies it stays false and the unified one becomes an entry named
  // "unified" without controllers.
  const std::vector<Case> cases = {
      {"one hierarchy each, in the order of the run's controllers",
       groups({"memory", "cpu", "pids"}, {}),
       separate,
       {false, {{"memory", {"memory"}}, {"cpu", {"cpu"}}, {"pids", {"pids"}}}}},
      {"a shared hierarchy once, with its controllers",
       groups({"memory", "cpu", "pids"}, {}),
       shared,
       {false, {{"memory", {"memory"}}, {"cpu,cpuacct", {"cpu", "cpuacct"}}, {"pids", {"pids"}}}}},
      {"the unified hierarchy alone at the top",
       groups({}, {"memory", "cpu", "pids"}),
       "0::/a\n",
       {true, {}}},
      {"the unified hierarchy beside version 1 ones",
       groups({"memory", "cpu"}, {"pids"}),
       "4:memory:/a\n1:cpu:/a\n0::/a\n",
       {false, {{"memory", {"memory"}}, {"cpu", {"cpu"}}, {"unified", {}}}}},
      {"no groups, nothing", groups({}, {}), "0::/\n", {false, {}}},
      // A named hierarchy would need its name to mount and holds no run group.
      {"never a named hierarchy", groups({"pids"}, {}), "1:pids,name=odd:/a\n", {false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_sys_view(c.cgroup, c.proc_cgroup), c.expected);
  }
}

}  // namespace
}  // namespace qo::sandbox
