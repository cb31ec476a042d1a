/*
 * Isolates the test process's mounts, builds a root file system on first use, and reads process
 * state through /proc and waitpid.
 */
#include "tests/unshare/support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace unshare_test {
namespace {

int count_entries(const char* directory) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

struct Fixture {
  std::string root;
  Fixture() {
    // mkdtemp writes the chosen name over the X's in place, so root is copied from pattern only
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "unshare-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    ::chmod(root.c_str(), 0755);
    const std::string command = std::string(QO_MAKE_ROOTFS) + " '" + root + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make-rootfs.sh failed");
    std::filesystem::create_directory(root + "/.old_root");
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

}  // namespace

bool enter_private_mount_namespace() {
  // Unsharing comes first, since making / private before it would change propagation in the
  // namespace being left.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const std::string& fixture_root() {
  static Fixture fixture;
  return fixture.root;
}

// The descriptor that reads the directory is counted too, so the result suits comparing two
// counts.
int count_open_descriptors() {
  return count_entries("/proc/self/fd");
}
int count_threads() {
  return count_entries("/proc/self/task");
}

bool no_children_left() {
  // A running child makes waitpid return 0, and an exited one its pid, which also reaps it.
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace unshare_test
