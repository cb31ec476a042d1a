// Shared set-up of the launcher tests that start real children.
#pragma once

#include <string>

namespace unshare_test {

// Moves the test process into a mount namespace of its own with private propagation. Called from
// main before any thread starts, so that nothing a test mounts is seen by the host.
bool enter_private_mount_namespace();

// The busybox root file system fixture, built once into a temporary directory (mode 0755, with an
// empty ".old_root" directory) and removed at exit.
const std::string& fixture_root();

// Entries of /proc/self/fd and /proc/self/task.
int count_open_descriptors();
int count_threads();
// True when the process has no child left, reaped or not.
bool no_children_left();

}  // namespace unshare_test
