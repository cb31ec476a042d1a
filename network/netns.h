// Network namespaces from the daemon's side: joining one on the calling thread for a moment,
// opening a socket or writing a sysctl there, and named namespaces under /run/netns that tools such
// as `ip netns` see.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace qo::network::netns {

inline constexpr std::string_view NAMED_DIRECTORY = "/run/netns";

// The network namespace at `path`, such as /proc/{pid}/ns/net or /run/netns/{name}.
base::IoResult<base::UniqueFd> open(std::string_view path);
// The calling thread's own network namespace.
base::IoResult<base::UniqueFd> current();

// Runs `body` with the calling thread in the namespace `netns_fd` refers to and brings the thread
// back before returning; other threads are not affected. Sockets made in `body` stay in that
// namespace.
base::IoResult<> within(int netns_fd, const std::function<base::IoResult<>()>& body);

// Writes `value` to the sysctl file `path` (under /proc/sys/net) of the namespace `netns_fd`.
base::IoResult<> write_sysctl(int netns_fd, std::string_view path, std::string_view value);

// A new network namespace, alive for as long as the result (or a process in it) is; the calling
// thread is back in its own namespace when this returns.
base::IoResult<base::UniqueFd> create();

// A new, empty network namespace kept alive under NAMED_DIRECTORY/{name}; an existing one of that
// name is an error (EEXIST).
base::IoResult<base::UniqueFd> create_named(std::string_view name);
// Unmounts and removes NAMED_DIRECTORY/{name}; false when there was none. The namespace itself ends
// with its last process and descriptor, and its links with it.
base::IoResult<bool> remove_named(std::string_view name);

}  // namespace qo::network::netns
