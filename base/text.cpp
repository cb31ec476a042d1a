/*
 * Decodes UTF-8 one scalar at a time and builds text helpers on that. Validation, white-space
 * splitting and trimming, lossy repair and quoting step through their input with decode_utf8;
 * where it gives nothing, the caller decides what a malformed byte means: a failure, part of a
 * field, a replacement character or an escape. Split and trimmed results are views into the
 * caller's text, which must outlive them.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace qo::base::text {

std::optional<Scalar> decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return Scalar{lead, 1};
  std::size_t length;
  char32_t value;
  char32_t minimum;
  // The lead byte's high bits give the length, its low bits the first part of value; minimum is
  // the smallest value that needs that length. For E2 82 AC, length is 3 and value goes from 2 to
  // 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Since at lies inside text, the subtraction cannot wrap.
  if (length > text.size() - at) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // C0 80 decodes to 0, below its minimum of 0x80, and is refused as overlong.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Scalar{value, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = decode_utf8(text, at);
    if (!scalar) return false;
    at += scalar->length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  // npos means that no field is open, so a run of white space yields no empty fields.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = decode_utf8(text, i);
    if (scalar && is_white_space(scalar->value)) {
      if (start != std::string_view::npos) fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += scalar ? scalar->length : 1;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto scalar = decode_utf8(text, 0);
    if (!scalar || !is_white_space(scalar->value)) break;
    text.remove_prefix(scalar->length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto scalar = decode_utf8(text, start);
    // The scalar must end exactly where text ends. For a space followed by a stray byte 80, start
    // lands on the space, whose length 1 falls short of 2, so both bytes stay.
    if (!scalar || start + scalar->length != text.size() || !is_white_space(scalar->value)) break;
    text.remove_suffix(scalar->length);
  }
  return text;
}

template <class Integer>
std::optional<Integer> parse_integer(std::string_view text, bool plus_allowed) {
  text = trim_white_space(text);
  if (plus_allowed && text.starts_with('+')) text.remove_prefix(1);
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" stops before the end and 2147483648 overflows int32_t; both give nothing.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The template's body is in this source file, not the header, so other files can link only against
// the types instantiated here; a new type needs its own line.
template std::optional<std::int32_t> parse_integer(std::string_view, bool);
template std::optional<std::uint64_t> parse_integer(std::string_view, bool);
template std::optional<std::int64_t> parse_integer(std::string_view, bool);

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const auto scalar = decode_utf8(bytes, i)) {
      out.append(bytes.substr(i, scalar->length));
      i += scalar->length;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so E2 82 41 becomes two U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

namespace {

bool escape_always(char32_t c, const QuoteStyle& style, std::string& out) {
  switch (c) {
    case U'"':
      out += "\\\"";
      return true;
    case U'\\':
      out += "\\\\";
      return true;
    case U'\t':
      out += "\\t";
      return true;
    case U'\r':
      out += "\\r";
      return true;
    case U'\n':
      out += "\\n";
      return true;
    case U'\'':
      if (!style.escape_single_quote) return false;
      out += "\\'";
      return true;
    case U'\0':
      if (!style.nul_as_zero) return false;
      out += "\\0";
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quote(std::string_view text, const QuoteStyle& style) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Without utf8 each byte counts as a scalar of length 1, so scalar is empty only for malformed
    // UTF-8.
    const auto scalar = style.utf8 ? decode_utf8(text, i) : Scalar{byte, 1};
    const std::size_t length = scalar ? scalar->length : 1;
    const char32_t c = scalar ? scalar->value : byte;
    // C1 controls exist only as decoded characters; taken byte by byte they are parts of others.
    const bool control = c < 0x20 || c == 0x7F || (style.utf8 && c >= 0x80 && c < 0xA0);
    if (scalar && escape_always(c, style, out)) {
      // escaped
    } else if (!scalar || (style.hex_bytes && (control || c >= 0x80))) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (control) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace qo::base::text
