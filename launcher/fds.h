// Descriptor ownership for the launcher: the move-only owner, pipe ends, and the soft limit that
// bounds an open-ended range of descriptors to close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace qo::launcher {

// The launcher's name for the shared descriptor owner.
using UniqueFd = base::UniqueFd;

struct PipeEnds {
  base::UniqueFd read;
  base::UniqueFd write;
};

// A new pipe with both ends close-on-exec.
base::IoResult<PipeEnds> make_pipe();

// The daemon's reading end of a pipe from a child.
class PipeReader {
 public:
  explicit PipeReader(base::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  int fd() const noexcept { return fd_.get(); }
  // One read; 0 at end of file. Interrupted reads are repeated.
  base::IoResult<std::size_t> read(std::span<char> buffer);
  // Everything up to end of file.
  base::IoResult<std::string> read_to_end();

 private:
  base::UniqueFd fd_;
};

// The daemon's writing end of a pipe to a child.
class PipeWriter {
 public:
  explicit PipeWriter(base::UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  int fd() const noexcept { return fd_.get(); }
  base::IoResult<> write_all(std::string_view data);

 private:
  base::UniqueFd fd_;
};

// The soft limit on open descriptors (RLIMIT_NOFILE), clamped to the largest descriptor number;
// the errno of getrlimit on failure.
std::expected<std::int32_t, int> descriptor_limit();

}  // namespace qo::launcher
