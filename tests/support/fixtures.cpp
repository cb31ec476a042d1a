/*
 * Creates and cleans up what tests need on disk and detaches the process's mounts from the host.
 * The constructors throw on failure, the file helpers report nothing, and the namespace switch
 * returns its result. BusyboxRoot keeps its tree in a TempDir, so its clean-up is the TempDir's.
 */
#include "tests/support/fixtures.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qo::test {

TempDir::TempDir(mode_t mode) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / program_invocation_short_name).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // mkdtemp makes the directory with mode 0700; chmod sets the wanted mode exactly, as the umask
  // does not apply to it.
  if (::chmod(path_.c_str(), mode) != 0) {
    // No destructor runs for an object whose constructor throws, so the directory is removed here.
    std::filesystem::remove(path_);
    throw std::runtime_error("chmod of a temporary directory failed");
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name, std::string_view content) const {
  const std::string path = *this / name;
  write_file(path, content);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

BusyboxRoot::BusyboxRoot() : dir_(0755) {
  const std::string command = std::string(QO_MAKE_ROOTFS) + " '" + dir_.path() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make-rootfs.sh failed");
}

// The && chain stops at the first failure: without a new namespace the mount calls would change
// the propagation of the host's own mounts.
bool enter_private_mount_namespace() {
  // Shared in the end, as / is on a systemd host; private first, so that the peer groups are this
  // namespace's alone and nothing reaches the real host.
  static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) == 0;
  return entered;
}

}  // namespace qo::test
