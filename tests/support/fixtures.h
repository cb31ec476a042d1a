// Small helpers the test folders share: temporary directories and whole files, the busybox root
// file system fixture, a private mount namespace, and bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace qo::test {

// A new directory "{temporary folder}/{test binary}-XXXXXX" with the given mode, removed with all
// it holds when the owner goes. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(mode_t mode = 0700);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `content` to the file `name` in the directory; the file's path.
  std::string file(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's content, creating the file when it is missing.
void write_file(const std::string& path, std::string_view content);

// The busybox root file system (tests/support/make-rootfs.sh) in a temporary directory of mode
// 0755. Throws std::runtime_error when it cannot be built.
class BusyboxRoot {
 public:
  BusyboxRoot();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Moves the whole test process into a mount namespace of its own, cut off from the host's (then
// made shared within itself, as / is on a systemd host), so that nothing a test mounts is seen by
// the host and everything goes away with the process. Only
// the first call acts; every call returns whether that one succeeded. Call it before threads
// start where a test depends on all of them sharing the namespace.
bool enter_private_mount_namespace();

// Asks `predicate` until it holds, pausing `interval` between tries, for about `limit`; its last
// answer.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += interval) {
    if (predicate()) return true;
    std::this_thread::sleep_for(interval);
  }
  return predicate();
}

}  // namespace qo::test
