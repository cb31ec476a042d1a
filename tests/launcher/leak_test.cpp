// A thousand launches leave the process with the descriptors and threads it had, and no child.
#include <gtest/gtest.h>

#include <thread>

#include "launcher/clone.h"
#include "launcher/init/sandbox_init.h"
#include "tests/launcher/support.h"
#include "tests/support/fixtures.h"

namespace {

using namespace qo::launcher;
using qo::test::eventually;
using qo::base::IoError;
using qo::base::IoResult;
using unshare_test::count_open_descriptors;
using unshare_test::count_threads;

TEST(Leaks, ManySpawnsLeaveNothingBehind) {
  sandbox_init_program();  // the init's image stays loaded for the process's life
  // ThreadSanitizer starts a thread of its own when the program starts its first thread, and keeps
  // it: starting one first puts that thread into the count taken before.
  std::thread([] {}).join();
  const int descriptors = count_open_descriptors();
  const int threads = count_threads();

  for (int i = 0; i < 1000; ++i) {
    Command command("/bin/true");
    ASSERT_TRUE(command.close_descriptors_from(3));
    ASSERT_EQ(run_to_completion(command), ChildStatus::exited(0)) << i;
  }
  for (int i = 0; i < 20; ++i) {
    Command logged("/bin/echo");
    logged.add_arg("line");
    logged.set_child_fd(1, PipeFromChild{}).set_child_fd(2, PipeFromChild{});
    logged.set_child_fd(0, PipeToChild{});
    auto child = spawn(logged);
    ASSERT_TRUE(child);
    ASSERT_EQ(child->wait_logging_output(), ChildStatus::exited(0));

    Command namespaced("/bin/true");
    namespaced.add_namespaces(
        {Namespace::MountNs, Namespace::PidNs, Namespace::UtsNs, Namespace::IpcNs});
    namespaced.set_id_mappings({{0, 0, 1}}, {{0, 0, 1}});
    ASSERT_EQ(run_to_completion(namespaced), ChildStatus::exited(0));
  }
  for (int i = 0; i < 50; ++i) {
    Command work_dir("/bin/true");
    work_dir.set_work_dir("/nonexistent-unshare-test").set_child_fd(1, PipeFromChild{});
    ASSERT_FALSE(spawn(work_dir));

    Command exec("/nonexistent/program");
    ASSERT_TRUE(exec.close_descriptors_from(3));
    ASSERT_FALSE(spawn(exec));

    Command unfreeze("/bin/true");
    unfreeze.set_child_fd(2, PipeFromChild{});
    unfreeze.add_before_unfreeze(
        [](pid_t) -> IoResult<> { return std::unexpected(IoError::other("no")); });
    ASSERT_FALSE(spawn(unfreeze));

    Command clone_hook("/bin/true");
    clone_hook.set_child_fd(1, PipeFromChild{});
    clone_hook.add_before_clone(
        []() -> IoResult<> { return std::unexpected(IoError::other("no")); });
    ASSERT_FALSE(spawn(clone_hook));
  }

  EXPECT_EQ(count_open_descriptors(), descriptors);
  // Launches and waits start no thread of their own; a thread the kernel still winds down may
  // take a moment to leave the count.
  EXPECT_TRUE(eventually([&] { return count_threads() == threads; }))
      << count_threads() << " threads, " << threads << " before";
  EXPECT_TRUE(unshare_test::no_children_left());
}

}  // namespace
