// Shared set-up of the launcher tests that start real children.
#pragma once

#include <string>

namespace unshare_test {

// The busybox root file system fixture with an empty ".old_root" directory, built once and
// removed at exit.
const std::string& fixture_root();

// Entries of /proc/self/fd and /proc/self/task.
int count_open_descriptors();
int count_threads();
// True when the process has no child left, reaped or not.
bool no_children_left();

}  // namespace unshare_test
