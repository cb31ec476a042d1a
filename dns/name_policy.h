// What the DNS forwarder lets a sandbox under an allow-list ask, and what it learns from the
// answers: a query for a name that is not on the sandbox's list is answered REFUSED and never
// relayed, so that a program cannot tunnel data out through the upstream name server's recursion
// (the queried name itself carries the data); the IPv4 addresses in the answer to an allowed name
// join the sandbox's allowed set for the answer's TTL before the answer is passed on, so that the
// program reaches what it resolved, and nothing else. An address in a refused range is never
// added: a listed name that an attacker points at the metadata service or a LAN host (rebinding)
// stays refused unless the address itself is listed.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "network/netlink.h"

namespace qo::network {
class PolicyTable;
}

namespace qo::dns {

// The one question's name of a query or an answer, in lower case without the final dot; absent
// for a message that is not exactly one well-formed question, or whose name holds a byte a host
// name cannot (a dot inside a label among them, which would let "pypi\.org" pass as "pypi.org").
std::optional<std::string> question_name(std::span<const std::uint8_t> message);

struct AnswerAddress {
  network::netlink::Ipv4 address;
  std::uint32_t ttl = 0;
  bool operator==(const AnswerAddress&) const = default;
};
// The IN A records of an answer's answer section (compressed names included); empty for a
// malformed one.
std::vector<AnswerAddress> answer_addresses(std::span<const std::uint8_t> message);

// The REFUSED answer to `query` (as servfail_answer, with the other code); empty when `query` is
// not a query.
std::vector<std::uint8_t> refused_answer(std::span<const std::uint8_t> query);

// The forwarder's side of the policy table.
class NamePolicy {
 public:
  explicit NamePolicy(std::shared_ptr<network::PolicyTable> table);

  // False when the query must be refused: its client is an allow-list sandbox and the name is
  // not on its list (or the query is not one plain question). Clients in other modes are relayed.
  bool may_relay(const sockaddr_storage& client, std::span<const std::uint8_t> query) const;
  // Adds what the answer to an allowed name resolved to the client's allowed set; nothing for
  // other clients. Failures are logged.
  void learn(const sockaddr_storage& client, std::span<const std::uint8_t> answer) const;

 private:
  std::shared_ptr<network::PolicyTable> table_;
};

}  // namespace qo::dns
