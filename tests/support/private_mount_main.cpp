// The main of test programs that mount and unmount as they go: the tests run in a mount namespace
// of the process's own whose mounts do not propagate, so that nothing they do reaches the host.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/support/fixtures.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qo::test::enter_private_mount_namespace()) {
    std::cerr << "cannot make a private mount namespace\n";
    return 1;
  }
  return RUN_ALL_TESTS();
}
