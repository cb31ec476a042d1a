// What one sandbox may reach on the network, as a caller asks for it: a mode and the entries of
// its allow-list, checked before anything of the run is made.
//
// - Outbound (the default): the public internet. Private and special ranges (refused_ranges(): the
//   LAN, link-local addresses where cloud metadata services hand out credentials, loopback,
//   carrier-grade NAT, multicast, ...) are refused, except the ranges the entries open.
// - None: loopback only; entries are refused, as they could open nothing.
// - AllowList: only the entries: addresses and ranges directly, names through the DNS forwarder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "network/netlink.h"

namespace qo::network {

enum class NetworkMode { Outbound, None, AllowList };

inline constexpr std::size_t MAX_ALLOW_ENTRIES = 256;

// An IPv4 network: `address` has no bits beyond `prefix_length`.
struct AddressRange {
  netlink::Ipv4 address;
  int prefix_length = 32;
  bool contains(netlink::Ipv4 other) const;
  // The last address of the range.
  netlink::Ipv4 last() const;
  std::string text() const;
  bool operator==(const AddressRange&) const = default;
};

// A destination range, on every protocol or only on TCP and UDP to `port`.
struct AllowedRange {
  AddressRange range;
  std::optional<std::uint16_t> port;
  bool operator==(const AllowedRange&) const = default;
};

// A DNS name in lower case without a final dot; with `subdomains` ("*.example.com") it stands for
// every name below it, but not for itself.
struct AllowedName {
  std::string name;
  bool subdomains = false;
  std::optional<std::uint16_t> port;
  bool matches(std::string_view query_name) const;
  bool operator==(const AllowedName&) const = default;
};

struct NetworkPolicy {
  NetworkMode mode = NetworkMode::Outbound;
  std::vector<AllowedRange> ranges;
  std::vector<AllowedName> names;
  // The entry that allows a query for `query_name` (any case, final dot or not), if any.
  const AllowedName* allowed_name(std::string_view query_name) const;
  bool operator==(const NetworkPolicy&) const = default;
};

// One entry: "10.0.0.5", "10.1.2.0/24", "pypi.org", "*.example.com", each optionally followed by
// ":PORT" (1-65535). Octets with leading zeros are refused (some parsers read them as octal, so the
// caller and a resolver could disagree on the address), as is host part in a range
// ("10.1.2.3/24"). The error is the reason, quoting the entry.
std::expected<std::variant<AllowedRange, AllowedName>, std::string> parse_allow_entry(
    std::string_view entry);

// The policy of a run; the error is the reason the request is refused (more than
// MAX_ALLOW_ENTRIES, an entry parse_allow_entry refuses, or any entry with None).
std::expected<NetworkPolicy, std::string> make_network_policy(NetworkMode mode,
                                                              std::span<const std::string> entries);

// The destinations an Outbound sandbox may not reach unless an entry opens them: every private
// and special IPv4 range but the documentation ranges (192.0.2.0/24, 198.51.100.0/24,
// 203.0.113.0/24), which tests use to stand in for the internet.
std::span<const AddressRange> refused_ranges();
// Whether `address` lies in one of them.
bool is_refused_by_default(netlink::Ipv4 address);

}  // namespace qo::network
