/*
 * Turns the text of allow-list entries into a checked policy and answers whether an address or a
 * queried name falls under it. make_network_policy passes each entry to parse_allow_entry, which
 * cuts off the port, then tries a CIDR range, a bare address and a DNS name in that order, and the
 * first refusal ends the whole request. Addresses are compared in host order, because the prefix
 * masks are built that way. Names are stored in the normal form that matching relies on: lower
 * case, without a final dot or "*.".
 */
#include "network/policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace qo::network {
namespace {

using netlink::Ipv4;

// Host-order mask for a prefix length of 0 to 32. Length 0 is handled apart because shifting a
// 32-bit value by 32 is undefined; 12 shifts by 20 and gives 0xfff00000.
std::uint32_t mask_of(int prefix_length) {
  return prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
}

// The first two octets are enough for the table below; the other two are zero, so 172, 16 becomes
// 0xac100000.
AddressRange range(std::uint32_t a, std::uint32_t b, int prefix_length) {
  return AddressRange{Ipv4::from_host_order(a << 24 | b << 16), prefix_length};
}

// Each range with the attack or the mistake it stops.
const std::array<AddressRange, 11> REFUSED = {
    range(0, 0, 8),       // "this network": 0.0.0.0 reaches the host's own services on Linux
    range(10, 0, 8),      // the LAN (RFC 1918)
    range(100, 64, 10),   // carrier-grade NAT: the provider's side of the LAN
    range(127, 0, 8),     // loopback: the host's services, should routing ever pass it
    range(169, 254, 16),  // link-local: cloud metadata services and their credentials
    range(172, 16, 12),   // the LAN (RFC 1918), and the sandboxes' own range
    range(192, 0, 24),    // IETF protocol assignments
    range(192, 168, 16),  // the LAN (RFC 1918)
    range(198, 18, 15),   // benchmarking networks, used inside data centres
    range(224, 0, 4),     // multicast: service discovery on the LAN
    range(240, 0, 4),     // reserved, and the limited broadcast address
};

// Digits only, no sign, no leading zero unless the number is 0; at most `max`.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
  // Five digits hold the largest limit in use, 65535, and keep the value at 99999 or less, so the
  // conversion below cannot overflow.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > max) return std::nullopt;
  return value;
}

std::optional<Ipv4> parse_address(std::string_view text) {
  std::uint32_t value = 0;
  for (int octet = 0; octet < 4; ++octet) {
    const auto dot = text.find('.');
    // A dot must follow each of the first three octets and none the fourth, which refuses both
    // "10.1.2" and "10.1.2.3.4".
    if ((dot == std::string_view::npos) != (octet == 3)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot), 255);
    if (!number) return std::nullopt;
    value = value << 8 | *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return Ipv4::from_host_order(value);
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Letters, digits, hyphens (not at either end of a label) and underscores (service names), labels
// of 1 to 63 bytes, at most 253 in all; the last label not all digits, so that no mistyped
// address passes as a name.
bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = name; !rest.empty();) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), is_label_char)) {
      return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
    // A final dot would otherwise just end the loop; callers strip the one they permit beforehand.
    if (rest.empty()) return false;
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps an entry printable on one line of an error message: control characters, quotes and
// backslashes become \xNN, and only the first 300 bytes are shown.
std::string quoted(std::string_view entry) {
  std::string out = "\"";
  for (unsigned char c : entry.substr(0, 300)) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\')
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out + (entry.size() > 300 ? "...\"" : "\"");
}

}  // namespace

bool AddressRange::contains(Ipv4 other) const {
  return (other.host_order() & mask_of(prefix_length)) == address.host_order();
}

Ipv4 AddressRange::last() const {
  return Ipv4::from_host_order(address.host_order() | ~mask_of(prefix_length));
}

std::string AddressRange::text() const {
  return fmt::format("{}/{}", address.text(), prefix_length);
}

bool AllowedName::matches(std::string_view query_name) const {
  std::string query = lower_case(query_name);
  if (query.ends_with('.')) query.pop_back();
  if (!subdomains) return query == name;
  // The size test demands at least one character before the dot and keeps the index below from
  // wrapping. For "example.com", "a.example.com" matches, while "badexample.com" fails on the
  // character before the suffix.
  return query.size() > name.size() + 1 && query.ends_with(name) &&
         query[query.size() - name.size() - 1] == '.';
}

// The result points into `names`, so it must not outlive the policy or a change to that vector.
const AllowedName* NetworkPolicy::allowed_name(std::string_view query_name) const {
  for (const auto& entry : names)
    if (entry.matches(query_name)) return &entry;
  return nullptr;
}

std::expected<std::variant<AllowedRange, AllowedName>, std::string> parse_allow_entry(
    std::string_view entry) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("network_allow entry {}: {}", quoted(entry), why));
  };
  std::string_view destination = entry;
  std::optional<std::uint16_t> port;
  if (const auto colon = entry.rfind(':'); colon != std::string_view::npos) {
    // The first and last colon differ when there is more than one, which no IPv4 address or DNS
    // name with a port has.
    if (entry.find(':') != colon || entry.starts_with('['))
      return refuse("IPv6 destinations are not supported: sandboxes have no IPv6 route");
    auto number = parse_number(entry.substr(colon + 1), 65535);
    if (!number || *number == 0) return refuse("the port is not a number from 1 to 65535");
    port = static_cast<std::uint16_t>(*number);
    destination = entry.substr(0, colon);
  }
  if (const auto slash = destination.find('/'); slash != std::string_view::npos) {
    auto address = parse_address(destination.substr(0, slash));
    auto length = parse_number(destination.substr(slash + 1), 32);
    if (!address || !length)
      return refuse("not a CIDR range (an IPv4 address, \"/\" and a prefix length of 0 to 32)");
    const AddressRange range{*address, static_cast<int>(*length)};
    if ((address->host_order() & ~mask_of(range.prefix_length)) != 0)
      return refuse(fmt::format(
          "the address has bits beyond the prefix length (the range is {})",
          AddressRange{Ipv4::from_host_order(address->host_order() & mask_of(range.prefix_length)),
                       range.prefix_length}
              .text()));
    return AllowedRange{range, port};
  }
  if (auto address = parse_address(destination)) return AllowedRange{{*address, 32}, port};
  std::string name = lower_case(destination);
  // The final dot goes before the wildcard is looked for, so a lone "*." shrinks to "*" and is
  // refused as a name rather than standing for every name.
  if (name.ends_with('.')) name.pop_back();
  const bool subdomains = name.starts_with("*.");
  if (subdomains) name.erase(0, 2);
  if (!is_valid_name(name))
    return refuse(
        "not an IPv4 address, a CIDR range or a DNS name (\"example.com\", \"*.example.com\")");
  return AllowedName{std::move(name), subdomains, port};
}

std::expected<NetworkPolicy, std::string> make_network_policy(
    NetworkMode mode, std::span<const std::string> entries) {
  if (mode == NetworkMode::None && !entries.empty())
    return std::unexpected(
        "network_allow entries are refused with NETWORK_NONE: such a run reaches nothing");
  if (entries.size() > MAX_ALLOW_ENTRIES)
    return std::unexpected(fmt::format("network_allow has {} entries; at most {} are allowed",
                                       entries.size(), MAX_ALLOW_ENTRIES));
  // Repeated entries are kept as they come; the policy table drops duplicate elements itself.
  NetworkPolicy policy{mode, {}, {}};
  for (const auto& entry : entries) {
    auto parsed = parse_allow_entry(entry);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (auto* range = std::get_if<AllowedRange>(&*parsed))
      policy.ranges.push_back(*range);
    else
      policy.names.push_back(std::get<AllowedName>(std::move(*parsed)));
  }
  return policy;
}

std::span<const AddressRange> refused_ranges() {
  return REFUSED;
}

bool is_refused_by_default(Ipv4 address) {
  return std::any_of(REFUSED.begin(), REFUSED.end(),
                     [&](const AddressRange& range) { return range.contains(address); });
}

}  // namespace qo::network
