// Whom a client talks to: the owner of the server's end of a TCP connection on this host, read
// from the kernel's socket table of this network namespace (socket diagnostics over netlink).
#pragma once

#include <sys/types.h>

#include "base/io_error.h"

namespace qo::client {

// The uid that owns the server's end of the connected TCP socket `fd`: the socket that accepted
// it, once a process has taken it, and before that the socket listening on its address (every
// socket that listens there, on the address or on the wildcard of either family: the first that
// is not root's, else root). ENOENT when no socket listens there.
base::IoResult<uid_t> server_owner(int fd);

}  // namespace qo::client
