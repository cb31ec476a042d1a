/*
 * Turns HPACK header blocks into name and value pairs, and writes pairs as plain literals.
 * Decoder::decode picks a field's form from its leading bits, then takes indexes and lengths
 * through read_integer, strings through read_string and table entries through field. Huffman
 * strings are decoded with tables computed at compile time from the code lengths. Literals marked
 * for indexing enter the dynamic table, which outlives the block, so blocks must be decoded in the
 * order they arrived, with none skipped. The encoding side keeps no state.
 */
#include "client/hpack.h"

#include <array>
#include <utility>

namespace qo::client::hpack {
namespace {

// Added per entry to the lengths of name and value, both for the dynamic table and for the header
// list limit. The table's count must match the peer's, or the two sides evict at different moments
// and later indexes name different entries.
constexpr std::size_t ENTRY_OVERHEAD = 32;

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

// An entry's position is its wire index less one, so the order must not change: index 2 is
// ":method: GET", and the dynamic table starts at 62.
constexpr std::array<StaticEntry, 61> STATIC_TABLE = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

// The length in bits of each symbol's code (256 is EOS). The code is canonical: codes of one
// length are consecutive in symbol order and follow the last code of the length before, so the
// lengths alone give the codes.
constexpr std::array<std::uint8_t, 257> CODE_LENGTHS = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28,
    28, 28, 28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,
    7,  7,  7,  15, 11, 14, 13, 28, 20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21,
    23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25, 19, 21, 26, 27, 27, 26, 27, 24,
    21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26, 30};

constexpr int MAX_CODE_LENGTH = 30;
constexpr int EOS = 256;

// Canonical decoding tables: for each length, the first code, the number of codes and where the
// symbols of that length start in `symbols`.
struct Canonical {
  std::array<std::uint32_t, MAX_CODE_LENGTH + 1> first{};
  std::array<std::uint32_t, MAX_CODE_LENGTH + 1> count{};
  std::array<std::uint32_t, MAX_CODE_LENGTH + 1> offset{};
  // Sorted by code length, then by symbol: the ten 5-bit symbols come first, beginning with '0',
  // '1', '2' and 'a'.
  std::array<std::uint16_t, 257> symbols{};
};

// Runs at compile time, so a length outside the tables would fail the build instead of reading out
// of bounds.
constexpr Canonical make_canonical() {
  Canonical table;
  for (std::uint8_t length : CODE_LENGTHS) ++table.count[length];
  std::uint32_t code = 0, offset = 0;
  for (int length = 1; length <= MAX_CODE_LENGTH; ++length) {
    table.first[length] = code;
    table.offset[length] = offset;
    // Steps past this length's codes and appends a zero bit. The ten 5-bit codes are 0 to 9, so
    // the 6-bit codes start at 10 << 1 = 20.
    code = (code + table.count[length]) << 1;
    offset += table.count[length];
  }
  std::array<std::uint32_t, MAX_CODE_LENGTH + 1> placed{};
  for (int symbol = 0; symbol <= EOS; ++symbol) {
    int length = CODE_LENGTHS[symbol];
    // Visiting symbols in ascending order gives them the same order as their codes within a
    // length, which the rank lookup in huffman_decode relies on.
    table.symbols[table.offset[length] + placed[length]++] = static_cast<std::uint16_t>(symbol);
  }
  return table;
}

constexpr Canonical CANONICAL = make_canonical();

// The integer with an `prefix_bits` prefix at `block[at]`, advancing `at`. Values past 2^32 are
// refused: no field of a sane peer is that long.
std::expected<std::uint64_t, std::string> read_integer(std::string_view block, std::size_t& at,
                                                       int prefix_bits) {
  if (at >= block.size()) return std::unexpected("truncated integer");
  const std::uint64_t max_prefix = (1u << prefix_bits) - 1;
  std::uint64_t value = static_cast<std::uint8_t>(block[at++]) & max_prefix;
  // A prefix of all ones means that more bytes follow, so only a smaller value is complete here.
  if (value < max_prefix) return value;
  for (int shift = 0;; shift += 7) {
    // At most five bytes may follow the prefix. This also stops a run of continuation bytes that
    // add nothing to the value.
    if (shift > 28) return std::unexpected("integer too large");
    if (at >= block.size()) return std::unexpected("truncated integer");
    std::uint8_t byte = static_cast<std::uint8_t>(block[at++]);
    // Seven bits per byte, lowest first. With a 7-bit prefix, 7f ad 01 gives 127 + 45 + (1 << 7) =
    // 300.
    value += static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (value > 0xffffffffu) return std::unexpected("integer too large");
    if ((byte & 0x80) == 0) return value;
  }
}

std::expected<std::string, std::string> read_string(std::string_view block, std::size_t& at) {
  if (at >= block.size()) return std::unexpected("truncated string");
  // The flag shares its byte with the length, so it is read before read_integer moves `at` past
  // it.
  const bool huffman = (static_cast<std::uint8_t>(block[at]) & 0x80) != 0;
  auto length = read_integer(block, at, 7);
  if (!length) return std::unexpected(length.error());
  // Compared with what is left, not as `at + length`, so the sum cannot overflow. The length
  // counts coded bytes, before Huffman decoding.
  if (*length > block.size() - at) return std::unexpected("truncated string");
  std::string_view bytes = block.substr(at, *length);
  at += *length;
  if (huffman) return huffman_decode(bytes);
  return std::string(bytes);
}

// The inverse of read_integer. `first_bits` holds the flags above the prefix and must leave the
// prefix bits zero, since the value is ORed into them.
void write_integer(std::string& out, std::uint8_t first_bits, int prefix_bits, std::size_t value) {
  const std::size_t max_prefix = (1u << prefix_bits) - 1;
  // A value equal to the full prefix takes the long form, as the reader would expect more bytes:
  // 127 with a 7-bit prefix becomes 7f 00.
  if (value < max_prefix) {
    out.push_back(static_cast<char>(first_bits | value));
    return;
  }
  out.push_back(static_cast<char>(first_bits | max_prefix));
  value -= max_prefix;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void write_string(std::string& out, std::string_view text) {
  write_integer(out, 0, 7, text.size());
  out.append(text);
}

}  // namespace

std::expected<std::string, std::string> huffman_decode(std::string_view coded) {
  std::string text;
  // The shortest code has 5 bits, so this is the most characters the input can yield.
  text.reserve(coded.size() * 8 / 5);
  std::uint32_t code = 0;
  int length = 0;
  for (char c : coded) {
    // Codes run across byte boundaries, highest bit first, so `code` and `length` carry over from
    // one byte to the next. The byte 1f gives 00011, which is 'a', and leaves 111 as padding.
    for (int bit = 7; bit >= 0; --bit) {
      code = (code << 1) | ((static_cast<std::uint8_t>(c) >> bit) & 1);
      ++length;
      // Wraps around when the code is below the first of its length; the comparison below rules
      // that case out before the rank is used.
      const std::uint32_t rank = code - CANONICAL.first[length];
      if (code >= CANONICAL.first[length] && rank < CANONICAL.count[length]) {
        int symbol = CANONICAL.symbols[CANONICAL.offset[length] + rank];
        if (symbol == EOS) return std::unexpected("Huffman string holds EOS");
        text.push_back(static_cast<char>(symbol));
        code = 0;
        length = 0;
      } else if (length >= MAX_CODE_LENGTH) {
        // Stopping here keeps `length` within the tables and `code` within 32 bits.
        return std::unexpected("bad Huffman code");
      }
    }
  }
  // What is left must be the start of EOS (all ones), shorter than a byte.
  if (length > 7) return std::unexpected("Huffman padding longer than 7 bits");
  // With no bits left over, both sides are 0 and the string passes.
  if (code != (1u << length) - 1) return std::unexpected("Huffman padding is not all ones");
  return text;
}

void encode_literal(std::string& block, std::string_view name, std::string_view value) {
  // The zero byte is also name index 0, which tells the reader that the name follows as a string.
  // "te: trailers" becomes 00, 02, "te", 08, "trailers".
  block.push_back(0);  // literal without indexing, new name
  write_string(block, name);
  write_string(block, value);
}

// Returns a copy, so the result stays valid when a later insert evicts the entry it came from.
std::expected<Header, std::string> Decoder::field(std::uint64_t index) const {
  if (index == 0) return std::unexpected("index 0");
  if (index <= STATIC_TABLE.size()) {
    const StaticEntry& entry = STATIC_TABLE[index - 1];
    return Header{std::string(entry.name), std::string(entry.value)};
  }
  // Index 62 gives 0, the newest entry; each insert moves the older ones up by one.
  std::uint64_t dynamic = index - STATIC_TABLE.size() - 1;
  if (dynamic >= table_.size()) {
    return std::unexpected("index " + std::to_string(index) + " beyond the table's " +
                           std::to_string(STATIC_TABLE.size() + table_.size()) + " entries");
  }
  return table_[dynamic];
}

// Drops the oldest entries until the rest fit. `size_` is the sum over the entries held, so the
// table cannot be empty while the loop runs.
void Decoder::evict_to(std::size_t capacity) {
  while (size_ > capacity) {
    size_ -= table_.back().name.size() + table_.back().value.size() + ENTRY_OVERHEAD;
    table_.pop_back();
  }
}

void Decoder::insert(Header header) {
  const std::size_t size = header.name.size() + header.value.size() + ENTRY_OVERHEAD;
  // An entry larger than the table empties it and is not kept.
  if (size > capacity_) {
    evict_to(0);
    return;
  }
  // Room is made first, so `size_` never passes `capacity_`. The check above keeps the subtraction
  // from going below zero; an entry of exactly `capacity_` evicts all others and is kept.
  evict_to(capacity_ - size);
  size_ += size;
  table_.push_front(std::move(header));
}

std::expected<std::vector<Header>, std::string> Decoder::decode(std::string_view block) {
  std::vector<Header> headers;
  std::size_t list_size = 0;
  std::size_t at = 0;
  while (at < block.size()) {
    const std::uint8_t first = static_cast<std::uint8_t>(block[at]);
    if ((first & 0xe0) == 0x20) {
      // A size update belongs before the block's first field.
      if (!headers.empty()) return std::unexpected("table size update after a header field");
      auto size = read_integer(block, at, 5);
      if (!size) return std::unexpected(size.error());
      // The bound is the fixed limit, not the current capacity, so the peer may shrink the table
      // and later grow it again. An update to 0 empties it.
      if (*size > max_table_size_) {
        return std::unexpected("table size update to " + std::to_string(*size) +
                               " above the limit of " + std::to_string(max_table_size_));
      }
      capacity_ = *size;
      evict_to(capacity_);
      continue;
    }
    Header header;
    if (first & 0x80) {
      auto index = read_integer(block, at, 7);
      if (!index) return std::unexpected(index.error());
      auto found = field(*index);
      if (!found) return std::unexpected(found.error());
      header = std::move(*found);
    } else {
      // 01 leads a literal to be indexed, with a 6-bit name index. What remains starts with 000
      // and has a 4-bit one; its fourth bit is not looked at, so both kinds of unindexed literal
      // decode alike.
      const bool indexed = (first & 0xc0) == 0x40;
      auto index = read_integer(block, at, indexed ? 6 : 4);
      if (!index) return std::unexpected(index.error());
      if (*index != 0) {
        auto found = field(*index);
        if (!found) return std::unexpected(found.error());
        header.name = std::move(found->name);
      } else {
        auto name = read_string(block, at);
        if (!name) return std::unexpected(name.error());
        header.name = std::move(*name);
      }
      auto value = read_string(block, at);
      if (!value) return std::unexpected(value.error());
      header.value = std::move(*value);
      // Inserts a copy, as the header itself is still to be returned. Later fields of this same
      // block may already refer to the new entry.
      if (indexed) insert(header);
    }
    // Counts decoded sizes, since a one-byte index can stand for a long table entry and a small
    // block can expand into a large list.
    list_size += header.name.size() + header.value.size() + ENTRY_OVERHEAD;
    if (list_size > max_list_size_) {
      return std::unexpected("header list larger than " + std::to_string(max_list_size_) +
                             " bytes");
    }
    headers.push_back(std::move(header));
  }
  return headers;
}

}  // namespace qo::client::hpack
