// HPACK, the header compression of HTTP/2, as far as the client's own transport needs it: a full
// decoder (static and dynamic table, size updates, Huffman-coded strings) for what the daemon
// sends, and an encoder that writes every field as a plain literal (no indexing, no Huffman), so
// that the daemon's decoder state never depends on ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qo::client::hpack {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// The table size both sides start with (SETTINGS_HEADER_TABLE_SIZE's default).
inline constexpr std::size_t DEFAULT_TABLE_SIZE = 4096;

// Decodes the header blocks of one connection, in order: the dynamic table carries over from one
// block to the next. A malformed block (a bad index, a truncated integer or string, bad Huffman
// padding, a size update above `max_table_size`, a header list above `max_list_size`) is an error
// with a one-line reason; the connection must then be given up, as its table is out of step.
class Decoder {
 public:
  explicit Decoder(std::size_t max_table_size = DEFAULT_TABLE_SIZE,
                   std::size_t max_list_size = 1 << 20)
      : max_table_size_(max_table_size), capacity_(max_table_size), max_list_size_(max_list_size) {}

  std::expected<std::vector<Header>, std::string> decode(std::string_view block);

  // The dynamic table's size as HPACK counts it (each entry: name, value and 32).
  std::size_t table_size() const { return size_; }
  std::size_t entries() const { return table_.size(); }

 private:
  std::expected<Header, std::string> field(std::uint64_t index) const;
  void insert(Header header);
  void evict_to(std::size_t capacity);

  std::size_t max_table_size_;
  std::size_t capacity_;
  std::size_t max_list_size_;
  std::size_t size_ = 0;
  std::deque<Header> table_;  // newest first
};

// Appends `name: value` as a literal field without indexing, name and value as plain strings.
void encode_literal(std::string& block, std::string_view name, std::string_view value);

// The Huffman code of HPACK decoded; an error for a code of EOS, padding longer than 7 bits or
// padding that is not all ones.
std::expected<std::string, std::string> huffman_decode(std::string_view coded);

}  // namespace qo::client::hpack
