// Who may call the daemon. A caller can start programs as any user with any host directory
// mounted, so only root and members of the system group qo-sandbox are served: membership of that
// group is as good as root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "daemon/peer_credentials.h"

namespace qo::daemon {

inline constexpr std::string_view CALLER_GROUP = "qo-sandbox";

// Whether `uid` belongs to the group named `group`, as the group database lists it: the group is
// the user's primary group, or the user's name is among its members. False when there is no such
// group or no such user; an error only when the database could not be read.
base::IoResult<bool> in_group(uid_t uid, std::string_view group);

// Why a call was refused, as the metrics label it (a fixed set, so that the labels stay bounded).
inline constexpr std::string_view REFUSED_NOT_A_MEMBER = "not_a_member";
inline constexpr std::string_view REFUSED_UNIDENTIFIED = "unidentified";
inline constexpr std::string_view REFUSED_LOOKUP_FAILED = "lookup_failed";

// How a call is ended instead of being served.
struct Refusal {
  int status;  // a gRPC status code
  std::string message;
  std::string_view reason;  // one of the REFUSED_* labels
};

// A caller the policy serves: its user, and the inode of its end of the connection.
struct Caller {
  uid_t uid = 0;
  std::uint64_t socket_inode = 0;
};

// Decides for each call from the user that owns the client's socket, looked up again for every
// call. Thread-safe; meant to run before any service sees the call, whatever its path.
class CallerPolicy {
 public:
  // `server`: the address the endpoint listens on, the server's half of every connection.
  explicit CallerPolicy(Ipv4Endpoint server) : server_(server) {}

  // The caller when the call may go on. Refusals are logged at warn with the caller's uid (or
  // its address when it has none): PERMISSION_DENIED for a caller that is neither root nor a member
  // of qo-sandbox, or whose socket has no owner any more (closed, or never found); UNAVAILABLE when
  // the socket table or the group database could not be read.
  std::expected<Caller, Refusal> check(std::string_view peer, std::string_view method);

 private:
  Ipv4Endpoint server_;
  PeerCredentials credentials_;
};

}  // namespace qo::daemon
