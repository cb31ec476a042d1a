// Reading and writing whole files and descriptors, the one place that loops over short reads and
// writes and retries what a signal interrupted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace qo::base {

// Writes all of `size` bytes at `data` to `fd`; 0 or the errno (EIO when the kernel takes
// nothing). One system call at a time and no allocation: async-signal-safe, for a cloned child
// before exec too.
int write_all_raw(int fd, const void* data, std::size_t size) noexcept;
// The same with the errno as an error.
IoResult<> write_all(int fd, std::string_view data);
// Everything `fd` still has to read, up to end of file.
IoResult<std::string> read_all(int fd);

// The whole content of the file at `path`.
IoResult<std::string> read_file(std::string_view path);
// Opens `path` for writing (created with mode 0666 less the umask if missing, truncated) and
// writes all of `contents`.
IoResult<> write_file(std::string_view path, std::string_view contents);

// Whether `path` names a directory, links followed.
bool is_directory(std::string_view path);

}  // namespace qo::base
