/*
 * Pins down UTF-8 decoding, validation, white space classification and field splitting in
 * sandbox::text with fixed inputs. Tables of cases drive the decoder and the splitter, and the
 * validator must agree with the decoder on every row of the decoder's table. Separate tests cover
 * decoding from an offset and validating longer texts.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;
namespace text = sandbox::text;

TEST(DecodeUtf8, WellFormedAndMalformedSequences) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> value;  // nothing: malformed
  };
  // The first row needs the sv suffix, as a view made from a plain literal ends at the first NUL
  // and would be empty. Accepted rows include the points where the encoded length changes: 0x7F is
  // the last value in one byte, 0x80 the first in two, 0x800 the first in three and 0x10000 the
  // first in four.
  const Case cases[] = {
      {"\0"sv, U'\0'},
      {"A", U'A'},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"\x80", std::nullopt},              // a continuation byte alone
      {"\xC0\x80", std::nullopt},          // overlong NUL
      {"\xC1\xBF", std::nullopt},          // overlong
      {"\xE0\x9F\xBF", std::nullopt},      // overlong
      {"\xF0\x8F\xBF\xBF", std::nullopt},  // overlong
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xED\xBF\xBF", std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt},
      {"\xF8\x88\x80\x80", std::nullopt},
      {"\xFF", std::nullopt},
      {"\xE2\x82", std::nullopt},      // cut short
      {"\xE2\x28\xA1", std::nullopt},  // not a continuation
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(std::string(c.bytes));
    const auto scalar = text::decode_utf8(c.bytes);
    // Must be an ASSERT: if only the decoder had a value, *c.value below would read an empty
    // optional.
    ASSERT_EQ(scalar.has_value(), c.value.has_value()) << shown;
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.value.has_value()) << shown;
    if (!scalar) continue;
    EXPECT_EQ(scalar->value, *c.value) << shown;
    EXPECT_EQ(scalar->length, c.bytes.size()) << shown;
  }
}

TEST(DecodeUtf8, StartsAtTheGivenOffsetAndStopsAtItsSequence) {
  // The multibyte sequences start at offsets 1 and 4. E2 82 AC gives 0x2000 + 0x80 + 0x2C =
  // 0x20AC.
  constexpr std::string_view bytes = "a\xE2\x82\xAC\xF0\x9F\x98\x80z";
  const auto euro = text::decode_utf8(bytes, 1);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->value, 0x20AC);
  EXPECT_EQ(euro->length, 3u);
  const auto face = text::decode_utf8(bytes, 4);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->value, 0x1F600);
  EXPECT_EQ(face->length, 4u);
  EXPECT_FALSE(text::decode_utf8(bytes, 2));  // inside a sequence
  // A sequence is never read past the end of the view, even when the bytes behind it would fit.
  EXPECT_FALSE(text::decode_utf8(bytes.substr(0, 3), 1));
}

TEST(IsValidUtf8, WholeTexts) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("plain /usr/bin:/bin"));
  EXPECT_TRUE(text::is_valid_utf8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(text::is_valid_utf8("good, then \xC3"));
  // The bad byte sits between two valid sequences, so checking only the start or the end would
  // miss it.
  EXPECT_FALSE(text::is_valid_utf8("\xC3\xBC\xFF\xC3\xBC"));
}

TEST(SplitWhiteSpace, UnicodeWhiteSpaceSeparatesAndOtherBytesBelongToFields) {
  struct Case {
    std::string_view line;
    std::vector<std::string_view> fields;
  };
  // Some literals are split because a hex escape takes every hex digit that follows, so \xA0 and b
  // would merge. In the last row, E3 80 is only the start of IDEOGRAPHIC SPACE and stays in its
  // field, while the space after the lone C2 still separates.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"nameserver 10.0.0.1", {"nameserver", "10.0.0.1"}},
      {"  a\t\tb \r\n", {"a", "b"}},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE and NEXT LINE separate; ZERO WIDTH SPACE does not.
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xC2\x85"
       "d",
       {"a", "b", "c", "d"}},
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},
      {"\xFF\xC2 x\xE3\x80", {"\xFF\xC2", "x\xE3\x80"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::split_white_space(c.line), c.fields)
        << ::testing::PrintToString(std::string(c.line));
  }
}

TEST(IsWhiteSpace, TheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                     char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Includes near misses: 0x0E comes right after U'\r', and 0x200B right after 0x200A.
  for (char32_t c : {U'\0', U'\b', char32_t{0x0E}, U'a', char32_t{0x180E}, char32_t{0x200B},
                     char32_t{0x2060}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(text::is_white_space(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
