// The endpoint's listening socket and the loop that accepts its connections. Accepting never gives
// up because descriptors or memory run short: it pauses and takes the waiting connections once
// there is room again.
#pragma once

#include <functional>
#include <stop_token>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "daemon/peer_credentials.h"

namespace qo::daemon {

inline constexpr int LISTEN_BACKLOG = 128;

// A TCP socket bound to `address` and listening (SO_REUSEADDR, backlog 128), close-on-exec and
// non-blocking.
base::IoResult<base::UniqueFd> listen_on(const Ipv4Endpoint& address);

// Accepts connections on `listener` until `stop` is requested, and hands each one (non-blocking,
// close-on-exec, TCP_NODELAY) to `take`. While the process is out of descriptors or memory it
// retries every 100 ms; waiting clients stay in the listen backlog. Returns only on a stop
// request (an error with the text "stopped") or an error of the listening socket itself.
base::IoError accept_connections(int listener,
                                    const std::function<void(base::UniqueFd)>& take,
                                    std::stop_token stop);

}  // namespace qo::daemon
