// Descriptor ownership for the launcher: a move-only owner, pipe ends, and the soft limit that
// bounds an open-ended range of descriptors to close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sandbox/src/io_error.h"

namespace sandbox::unshare {

// Owns one descriptor and closes it when released. -1 means "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe with both ends close-on-exec.
IoResult<PipeEnds> make_pipe();

// The daemon's reading end of a pipe from a child.
class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  int fd() const noexcept { return fd_.get(); }
  // One read; 0 at end of file. Interrupted reads are repeated.
  IoResult<std::size_t> read(std::span<char> buffer);
  // Everything up to end of file.
  IoResult<std::string> read_to_end();

 private:
  UniqueFd fd_;
};

// The daemon's writing end of a pipe to a child.
class PipeWriter {
 public:
  explicit PipeWriter(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  int fd() const noexcept { return fd_.get(); }
  IoResult<> write_all(std::string_view data);

 private:
  UniqueFd fd_;
};

// The soft limit on open descriptors (RLIMIT_NOFILE), clamped to the largest descriptor number;
// the errno of getrlimit on failure.
std::expected<std::int32_t, int> descriptor_limit();

}  // namespace sandbox::unshare
