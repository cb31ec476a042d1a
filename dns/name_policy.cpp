/*
 * Reads DNS messages and applies a sandbox's allow-list to them, on the way out and on the way
 * back. A query's source address selects a policy from the shared table, and its question name is
 * checked against that policy before relaying. When the answer returns, the same name is looked up
 * again and the IPv4 addresses in the answer are opened for that sandbox. The parsers bound every
 * read by the message size and give nothing for a message they cannot follow.
 */
#include "dns/name_policy.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "network/policy.h"
#include "network/policy_table.h"

namespace qo::dns {
namespace {

constexpr std::string_view LOG_TARGET = "sandbox::dns";
constexpr std::size_t HEADER_SIZE = 12;
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t CLASS_IN = 1;

// Big-endian, as DNS sends it. It does no bounds check, so the caller must know that `at + 1` lies
// inside the message.
std::uint16_t u16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

// The offset just past the (possibly compressed) name at `at`, or nothing.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> m, std::size_t at) {
  // A compression pointer ends the name and is not followed, so `at` only grows and a pointer loop
  // cannot hang this. A label running past the end is caught by the next round's size check. The
  // result may equal the message size.
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    const std::uint8_t length = m[at];
    if ((length & 0xc0) == 0xc0) return at + 2 <= m.size() ? std::optional(at + 2) : std::nullopt;
    if (length > 63) return std::nullopt;
    at += 1 + length;
    if (length == 0) return at;
  }
}

// A dot inside a label is refused too, since the joined text could not tell it from a separator.
bool is_host_name_byte(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::optional<network::netlink::Ipv4> ipv4_of(const sockaddr_storage& client) {
  if (client.ss_family != AF_INET) return std::nullopt;
  return network::netlink::Ipv4{reinterpret_cast<const sockaddr_in&>(client).sin_addr.s_addr};
}

}  // namespace

std::optional<std::string> question_name(std::span<const std::uint8_t> message) {
  if (message.size() < HEADER_SIZE || u16(message, 4) != 1) return std::nullopt;
  std::string name;
  std::size_t at = HEADER_SIZE;
  for (;;) {
    if (at >= message.size()) return std::nullopt;
    const std::uint8_t length = message[at];
    // Compression in the question of a query is no resolver's doing.
    if (length > 63) return std::nullopt;
    if (length == 0) break;
    if (at + 1 + length > message.size()) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = at + 1; i <= at + length; ++i) {
      if (!is_host_name_byte(message[i])) return std::nullopt;
      const char c = static_cast<char>(message[i]);
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    at += 1 + length;
  }
  // `at` still stands on the closing zero byte: one byte for it, four for type and class.
  if (at + 1 + 4 > message.size() || name.empty()) return std::nullopt;
  return name;
}

// All or nothing: a record that overruns the message also discards the addresses already
// collected. Record owner names are not compared with the question, so addresses behind a CNAME
// count too.
std::vector<AnswerAddress> answer_addresses(std::span<const std::uint8_t> message) {
  std::vector<AnswerAddress> addresses;
  if (message.size() < HEADER_SIZE || (message[2] & 0x80) == 0) return addresses;
  std::size_t at = HEADER_SIZE;
  for (std::uint16_t i = 0, questions = u16(message, 4); i < questions; ++i) {
    auto end = skip_name(message, at);
    if (!end || *end + 4 > message.size()) return {};
    at = *end + 4;
  }
  for (std::uint16_t i = 0, answers = u16(message, 6); i < answers; ++i) {
    auto end = skip_name(message, at);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
    if (!end || *end + 10 > message.size()) return {};
    const std::size_t fixed = *end;
    const std::uint16_t type = u16(message, fixed);
    const std::uint16_t klass = u16(message, fixed + 2);
    const std::uint32_t ttl =
        std::uint32_t{u16(message, fixed + 4)} << 16 | u16(message, fixed + 6);
    const std::uint16_t length = u16(message, fixed + 8);
    const std::size_t data = fixed + 10;
    if (data + length > message.size()) return {};
    if (type == TYPE_A && klass == CLASS_IN && length == 4) {
      // Copied without swapping, to match the network order `ipv4_of` takes from the socket
      // address.
      std::uint32_t network_order = 0;
      std::memcpy(&network_order, message.data() + data, 4);
      addresses.push_back({network::netlink::Ipv4{network_order}, ttl});
    }
    at = data + length;
  }
  return addresses;
}

std::vector<std::uint8_t> refused_answer(std::span<const std::uint8_t> query) {
  if (query.size() < HEADER_SIZE || (query[2] & 0x80) != 0) return {};
  std::vector<std::uint8_t> answer(query.begin(), query.end());
  // Only the header and the question go back: a query is small, and nothing of what follows the
  // question (an OPT record) needs answering.
  std::size_t end = HEADER_SIZE;
  if (u16(query, 4) == 1) {
    if (auto name = skip_name(query, HEADER_SIZE); name && *name + 4 <= query.size())
      end = *name + 4;
  }
  answer.resize(end);
  // 0x79 keeps the opcode and recursion-desired bits and clears the rest; 0x80 marks a response,
  // so 0x01 becomes 0x81.
  answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));
  answer[3] = 0x80 | 0x05;
  // The counts must match what was kept: no question here, and no records below.
  if (end == HEADER_SIZE) answer[4] = answer[5] = 0;
  std::fill(answer.begin() + 6, answer.begin() + HEADER_SIZE, 0);
  return answer;
}

// The table must not be null: both methods below dereference it for any IPv4 client.
NamePolicy::NamePolicy(std::shared_ptr<network::PolicyTable> table) : table_(std::move(table)) {}

bool NamePolicy::may_relay(const sockaddr_storage& client,
                           std::span<const std::uint8_t> query) const {
  const auto address = ipv4_of(client);
  if (!address) return true;
  const auto policy = table_->policy_of(*address);
  if (!policy || policy->mode != network::NetworkMode::AllowList) return true;
  const auto name = question_name(query);
  // Under an allow-list, a query whose name cannot be read is refused as well.
  const bool allowed = name && policy->allowed_name(*name) != nullptr;
  if (!allowed)
    base::log::debug(LOG_TARGET, "Refused a query of {} for {}: not on its allow-list",
                     address->text(), name ? *name : std::string("(no plain question)"));
  return allowed;
}

void NamePolicy::learn(const sockaddr_storage& client, std::span<const std::uint8_t> answer) const {
  const auto address = ipv4_of(client);
  if (!address) return;
  const auto policy = table_->policy_of(*address);
  if (!policy || policy->mode != network::NetworkMode::AllowList) return;
  const auto name = question_name(answer);
  if (!name) return;
  const auto* entry = policy->allowed_name(*name);
  if (entry == nullptr) return;
  for (const auto& [resolved, ttl] : answer_addresses(answer)) {
    // Keeps a listed name from opening a refused range; the answer's other addresses are still
    // considered.
    if (network::is_refused_by_default(resolved)) {
      base::log::debug(LOG_TARGET, "{} resolved {} to {}, a refused range: not allowed",
                       address->text(), *name, resolved.text());
      continue;
    }
    if (auto added =
            table_->allow_resolved(*address, resolved, entry->port, std::chrono::seconds(ttl));
        !added)
      base::log::error(LOG_TARGET, "Could not allow {} ({}) for {}: {}", resolved.text(), *name,
                       address->text(), added.error().text());
  }
}

}  // namespace qo::dns
