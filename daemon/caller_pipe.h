// A pipe a caller on the same host hands to its run, so that the program reads the caller's input
// itself instead of through the call (no copy on the way, and what the program leaves unread stays
// in the pipe). The daemon takes the caller's own descriptor of it with pidfd_getfd, from a process
// that shows it holds the call's connection.
#pragma once

#include <cstdint>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "sandbox-grpc/codec.h"

namespace qo::daemon {

// Takes descriptor `pipe.fd` of process `pipe.pid` once its descriptor `pipe.connection_fd` has
// been seen to be the call's connection (the socket with inode `connection_inode`): a process that
// holds the caller's connection can make any call the caller can, and no other process is touched.
// Only the read end of an anonymous pipe is taken: a named pipe, a file or a socket handed to an
// untrusted program could be reopened or used beyond reading. The error's text says why, for the
// caller.
base::IoResult<base::UniqueFd> take_caller_pipe(const api::CallerPipe& pipe,
                                                std::uint64_t connection_inode);

}  // namespace qo::daemon
