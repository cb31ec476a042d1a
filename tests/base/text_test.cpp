/*
 * Checks the text helpers and the wording of IoError against literal inputs and expected results.
 * The inputs sit mostly on boundaries: the first and last value of a UTF-8 length, the neighbours
 * of a white space range, the number just past an integer's maximum. The tests share no state and
 * can run in any order. Table loops print the failing input with the failure, because one test
 * covers many rows.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace {

using namespace std::string_view_literals;
using qo::base::errno_text;
using qo::base::IoError;

// Each row is a single sequence, so decoding it and validating it as a whole text must agree. The
// good rows include both edges of the surrogate gap, 0xD7FF and 0xE000.
TEST(DecodeUtf8, WellFormedAndMalformedSequences) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> value;  // nothing: malformed
  };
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
    // Prints the bytes escaped, since malformed ones would garble the test output.
    const std::string shown = ::testing::PrintToString(std::string(c.bytes));
    const auto scalar = qo::base::text::decode_utf8(c.bytes);
    // Fatal, because the code below reads the expected value whenever decoding succeeded.
    ASSERT_EQ(scalar.has_value(), c.value.has_value()) << shown;
    EXPECT_EQ(qo::base::text::is_valid_utf8(c.bytes), c.value.has_value()) << shown;
    if (!scalar) continue;
    EXPECT_EQ(scalar->value, *c.value) << shown;
    EXPECT_EQ(scalar->length, c.bytes.size()) << shown;
  }
}

TEST(DecodeUtf8, StartsAtTheGivenOffsetAndStopsAtItsSequence) {
  // Offsets: "a" is at 0, the euro sign at 1 to 3, the face at 4 to 7 and "z" at 8.
  constexpr std::string_view bytes = "a\xE2\x82\xAC\xF0\x9F\x98\x80z";
  const auto euro = qo::base::text::decode_utf8(bytes, 1);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->value, 0x20AC);
  EXPECT_EQ(euro->length, 3u);
  const auto face = qo::base::text::decode_utf8(bytes, 4);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->value, 0x1F600);
  EXPECT_EQ(face->length, 4u);
  EXPECT_FALSE(qo::base::text::decode_utf8(bytes, 2));  // inside a sequence
  // A sequence is never read past the end of the view, even when the bytes behind it would fit.
  EXPECT_FALSE(qo::base::text::decode_utf8(bytes.substr(0, 3), 1));
}

TEST(IsValidUtf8, WholeTexts) {
  EXPECT_TRUE(qo::base::text::is_valid_utf8(""));
  EXPECT_TRUE(qo::base::text::is_valid_utf8("plain /usr/bin:/bin"));
  EXPECT_TRUE(qo::base::text::is_valid_utf8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"));
  // The lead byte C3 announces a second byte that the text does not have.
  EXPECT_FALSE(qo::base::text::is_valid_utf8("good, then \xC3"));
  EXPECT_FALSE(qo::base::text::is_valid_utf8("\xC3\xBC\xFF\xC3\xBC"));
}

TEST(SplitWhiteSpace, UnicodeWhiteSpaceSeparatesAndOtherBytesBelongToFields) {
  struct Case {
    std::string_view line;
    std::vector<std::string_view> fields;
  };
  // The literals are split after some hex escapes because a following b, c or d would be read as
  // another hex digit. In the last row C2 is followed by a plain space: the broken byte stays in
  // its field and the space still separates.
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
    EXPECT_EQ(qo::base::text::split_white_space(c.line), c.fields)
        << ::testing::PrintToString(std::string(c.line));
  }
}

TEST(IsWhiteSpace, TheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                     char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(qo::base::text::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // 0x08 and 0x0E enclose the range 0x09 to 0x0D, and 0x200B follows 0x200A. The last four values
  // can look blank in print but do not have the property.
  for (char32_t c : {U'\0', U'\b', char32_t{0x0E}, U'a', char32_t{0x180E}, char32_t{0x200B},
                     char32_t{0x2060}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(qo::base::text::is_white_space(c)) << static_cast<unsigned>(c);
  }
}

// Unlike a trim that needs valid UTF-8, this one must cope with broken ends: " " E2 80 loses its
// leading space and keeps the two bytes of the unfinished sequence.
TEST(TrimWhiteSpace, BothEndsOnlyAndNeverInsideBrokenBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t42\n", "42"}, {"\u00a0a b\u3000", "a b"}, {"", ""},
      {" \n ", ""},      {"\xff ", "\xff"},          {" \xe2\x80", "\xe2\x80"},
  };
  for (const auto& [input, trimmed] : cases) {
    EXPECT_EQ(qo::base::text::trim_white_space(input), trimmed)
        << ::testing::PrintToString(std::string(input));
  }
}

// White space around the number is accepted, inside it is not. A leading plus needs the caller's
// consent, and 2147483648 is refused as one more than a 32-bit signed integer holds.
TEST(ParseInteger, WholeTextWithOptionalSign) {
  EXPECT_EQ(qo::base::text::parse_integer<std::uint64_t>(" 18446744073709551615\n"), 18446744073709551615u);
  EXPECT_EQ(qo::base::text::parse_integer<std::int32_t>("+15000", /*plus_allowed=*/true), 15000);
  EXPECT_EQ(qo::base::text::parse_integer<std::int32_t>("+15000"), std::nullopt);
  EXPECT_EQ(qo::base::text::parse_integer<std::int32_t>("-1\n"), -1);
  for (std::string_view bad : {"", " ", "+", "12a", "1 2", "0x10", "++1", "2147483648"}) {
    EXPECT_EQ(qo::base::text::parse_integer<std::int32_t>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(qo::base::text::parse_integer<std::uint64_t>("-1"), std::nullopt);
}

TEST(LossyUtf8, OneReplacementPerByteThatStartsNoSequence) {
  // E2 82 lacks its third byte because "z" is no continuation. E2 is replaced, then 82 is found
  // alone and replaced too, which makes two marks.
  EXPECT_EQ(qo::base::text::lossy_utf8("a\xe2\x82z\xc3\xa9"), "a\ufffd\ufffdz\u00e9");
  EXPECT_EQ(qo::base::text::lossy_utf8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");
}

TEST(Quote, EveryStyle) {
  // The sv suffix keeps the NUL inside the input; a plain literal would end there.
  const std::string_view input = "'\"\\\t\0\x01\x7f\u0085\u00e9\xff"sv;
  const qo::base::text::QuoteStyle bytes_hex{.utf8 = false, .hex_bytes = true, .escape_single_quote = true};
  const qo::base::text::QuoteStyle bytes_plain{.utf8 = false};
  const qo::base::text::QuoteStyle scalars{.escape_single_quote = true};
  const qo::base::text::QuoteStyle scalars_nul{.nul_as_zero = true};
  // With hex bytes, a two-byte character such as U+00E9 comes out as its separate bytes, c3 and
  // a9.
  EXPECT_EQ(qo::base::text::quote(input, bytes_hex), R"("\'\"\\\t\x00\x01\x7f\xc2\x85\xc3\xa9\xff")");
  EXPECT_EQ(qo::base::text::quote(input, bytes_plain), "\"'\\\"\\\\\\t\\u{0}\\u{1}\\u{7f}\u0085\u00e9\xff\"");
  EXPECT_EQ(qo::base::text::quote(input, scalars), R"("\'\"\\\t\u{0}\u{1}\u{7f}\u{85})"
                                         "\u00e9"
                                         R"(\xff")");
  EXPECT_EQ(qo::base::text::quote(input, scalars_nul), R"("'\"\\\t\0\u{1}\u{7f}\u{85})"
                                             "\u00e9"
                                             R"(\xff")");
  EXPECT_EQ(qo::base::text::quote("", scalars), "\"\"");
}

TEST(IoErrorText, WhatErrnoAndContext) {
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::with_text(EINVAL, "bad input").text(), "bad input");
  // A text of its own replaces the errno wording, but the number stays available to callers.
  EXPECT_EQ(IoError::with_text(EINVAL, "bad input").os_errno, EINVAL);
  EXPECT_EQ(IoError::other("gone").text(), "gone");
  EXPECT_EQ(IoError::failed("opening /x", EACCES).text(),
            "opening /x: Permission denied (os error 13)");
  // An inner detail takes the place of the errno wording after the colon; with errno 0 and no
  // detail, the context stands alone.
  EXPECT_EQ((IoError{"mounting /a", EPERM, "inner detail"}).text(), "mounting /a: inner detail");
  EXPECT_EQ((IoError{"stopped", 0, {}}).text(), "stopped");
  EXPECT_EQ(errno_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
}

}  // namespace
