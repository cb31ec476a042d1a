/*
 * Decides from the user owning the client's socket whether a gRPC call may go on. The check pairs
 * the peer's address with the server's, asks for the owner of that connection, lets uid 0 through
 * and looks other users up in the group database. A failed lookup and a negative answer take
 * separate paths, so that the caller can tell a fault in the daemon from a denial. Refusals are
 * logged and carry a status, a text and a metrics label.
 */
#include "daemon/caller_policy.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/log.h"

namespace qo::daemon {

namespace {

constexpr std::string_view LOG_TARGET = "qo_sandboxd::server";
constexpr int STATUS_PERMISSION_DENIED = 7;
constexpr int STATUS_UNAVAILABLE = 14;
constexpr std::size_t LARGEST_DATABASE_ENTRY = 1 << 20;

// Calls a reentrant database lookup with a buffer that grows while the entry does not fit.
// Nothing when there is no such entry.
template <class Entry, class Lookup>
base::IoResult<bool> look_up(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles from 1024 bytes, ten times at most,
    // to 1 MiB; if that is still too small, ERANGE is returned as an error.
    if (error == ERANGE && buffer.size() < LARGEST_DATABASE_ENTRY) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == 0 || error == ENOENT) return found != nullptr;
    return base::os_error(error);
  }
}

std::string rule_text() {
  return fmt::format("only root and members of the group {} may call qo-sandboxd", CALLER_GROUP);
}

}  // namespace

base::IoResult<bool> in_group(uid_t uid, std::string_view group) {
  std::string name(group);
  struct group group_entry {};
  // The entry's strings and member list point into this buffer, so it has to live until the
  // comparisons below; the user's entry gets a buffer of its own for the same reason.
  std::vector<char> group_buffer;
  auto group_found = look_up(group_entry, group_buffer,
                             [&](auto... args) { return ::getgrnam_r(name.c_str(), args...); });
  if (!group_found || !*group_found) return group_found;
  passwd user{};
  std::vector<char> user_buffer;
  auto user_found =
      look_up(user, user_buffer, [&](auto... args) { return ::getpwuid_r(uid, args...); });
  if (!user_found || !*user_found) return user_found;
  // The primary group is named in the user's entry and need not appear in the group's member list,
  // so both are checked.
  if (user.pw_gid == group_entry.gr_gid) return true;
  for (char** member = group_entry.gr_mem; member != nullptr && *member != nullptr; ++member)
    if (std::strcmp(*member, user.pw_name) == 0) return true;
  return false;
}

std::expected<Caller, Refusal> CallerPolicy::check(std::string_view peer, std::string_view method) {
  std::optional<Ipv4Endpoint> client = parse_ipv4_endpoint(peer);
  // An address that does not parse is given ENOENT, the same error as a socket without an owner,
  // and so ends as PERMISSION_DENIED below.
  base::IoResult<SocketOwner> owner =
      client ? credentials_.owner(TcpConnection{*client, server_}) : base::os_error(ENOENT);
  if (!owner) {
    base::log::warn(LOG_TARGET, "Refused {} from {}: the calling user could not be identified ({})",
                    method, peer, owner.error().text());
    if (owner.error().os_errno == ENOENT)
      return std::unexpected(
          Refusal{STATUS_PERMISSION_DENIED,
                  fmt::format("permission denied: the calling user could not be identified, "
                              "and {}",
                              rule_text()),
                  REFUSED_UNIDENTIFIED});
    return std::unexpected(
        Refusal{STATUS_UNAVAILABLE,
                fmt::format("the daemon could not identify the calling user ({}); {}",
                            owner.error().text(), rule_text()),
                REFUSED_LOOKUP_FAILED});
  }
  const uid_t uid = owner->uid;
  const Caller caller{uid, owner->inode};
  // Root passes before the group lookup, so an unreadable group database does not lock it out.
  if (uid == 0) return caller;
  auto member = in_group(uid, CALLER_GROUP);
  if (!member) {
    base::log::warn(LOG_TARGET, "Refused {} from uid {}: the group database could not be read ({})",
                    method, uid, member.error().text());
    return std::unexpected(
        Refusal{STATUS_UNAVAILABLE,
                fmt::format("the daemon could not read the group database ({}); {}",
                            member.error().text(), rule_text()),
                REFUSED_LOOKUP_FAILED});
  }
  if (*member) return caller;
  base::log::warn(LOG_TARGET, "Refused {} from uid {}: not root and not a member of the group {}",
                  method, uid, CALLER_GROUP);
  return std::unexpected(Refusal{STATUS_PERMISSION_DENIED,
                                 fmt::format("permission denied for uid {}: {}", uid, rule_text()),
                                 REFUSED_NOT_A_MEMBER});
}

}  // namespace qo::daemon
