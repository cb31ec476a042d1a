// UTF-8 checking and decoding for text that comes from files, the environment and the wire. Only
// well-formed UTF-8 counts: overlong forms, surrogates and values past U+10FFFF are malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo::base::text {

struct Scalar {
  char32_t value;
  std::size_t length;  // in bytes, 1 to 4
};

// The scalar value whose UTF-8 sequence starts at `text[at]` (`at` must lie inside `text`), or
// nothing when the bytes there are not a well-formed sequence.
std::optional<Scalar> decode_utf8(std::string_view text, std::size_t at = 0);

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Fields separated by runs of white space; bytes that are not well-formed UTF-8 belong to fields.
std::vector<std::string_view> split_white_space(std::string_view text);

// `text` with white space (as above) cut from both ends; bytes that are not well-formed UTF-8 are
// no white space.
std::string_view trim_white_space(std::string_view text);

// The whole of `text`, white space around it aside, as a decimal integer ('-' for a signed type, a
// leading '+' only where `plus_allowed`); nothing when anything else is there or it does not fit.
template <class Integer>
std::optional<Integer> parse_integer(std::string_view text, bool plus_allowed = false);

// One U+FFFD for every byte that starts no well-formed sequence; the rest unchanged.
std::string lossy_utf8(std::string_view bytes);

// How `quote` shows the characters of a text between double quotes. '"', '\\', tab, CR and LF are
// always escaped as \" \\ \t \r \n.
struct QuoteStyle {
  // Decodes UTF-8: control characters (C0, DEL and C1) become \u{hex}, bytes that start no
  // well-formed sequence \xhh. Otherwise the text is taken byte by byte.
  bool utf8 = true;
  // Byte by byte only: control and non-ASCII bytes become \xhh. Otherwise control bytes become
  // \u{hex} and the others pass unchanged.
  bool hex_bytes = false;
  bool escape_single_quote = false;
  // NUL as \0 rather than \u{0}.
  bool nul_as_zero = false;
};
std::string quote(std::string_view text, const QuoteStyle& style);

}  // namespace qo::base::text
