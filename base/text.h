// UTF-8 checking and decoding for text that comes from files, the environment and the wire. Only
// well-formed UTF-8 counts: overlong forms, surrogates and values past U+10FFFF are malformed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace sandbox::text {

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

}  // namespace sandbox::text
