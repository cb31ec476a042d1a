// A pipe a caller on the same host hands to its run, so that the caller's input reaches the program
// without passing through the call: the daemon takes the caller's own descriptor of it with
// pidfd_getfd, from a process that shows it holds the call's connection, and splices from it into
// the program's pipe (pages move, no byte is copied). The program never gets the caller's pipe
// itself: through /proc/self/fd it could reopen it for writing and put bytes before whatever reads
// the pipe after the run.
#pragma once

#include <cstdint>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "sandbox-grpc/codec.h"

namespace qo::daemon {

// Takes descriptor `pipe.fd` of process `pipe.pid` once its descriptor `pipe.connection_fd` has
// been seen to be the call's connection (the socket with inode `connection_inode`): a process that
// holds the caller's connection can make any call the caller can, and no other process is touched.
// Only the read end of an anonymous pipe is taken (anything else is refused before it is taken or
// looked into). The error's text says why, for the caller.
base::IoResult<base::UniqueFd> take_caller_pipe(const api::CallerPipe& pipe,
                                                std::uint64_t connection_inode);

}  // namespace qo::daemon
