/*
 * Helpers that let launcher tests check for leaks by counting this process's entries under
 * /proc/self.
 */
#include "tests/launcher/support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/fixtures.h"

namespace unshare_test {
namespace {

int count_entries(const char* directory) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

struct Fixture {
  qo::test::BusyboxRoot root;
  Fixture() { std::filesystem::create_directory(root.path() + "/.old_root"); }
};

}  // namespace

const std::string& fixture_root() {
  static const Fixture fixture;
  return fixture.root.path();
}

// The iterator's own open descriptor is counted too, so only compare results with each other.
int count_open_descriptors() {
  return count_entries("/proc/self/fd");
}
int count_threads() {
  return count_entries("/proc/self/task");
}

// A zombie makes this false and is reaped by the call.
bool no_children_left() {
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace unshare_test
