// The HPACK decoder of the client's transport: the header blocks of RFC 7541's examples decoded in
// sequence (the dynamic table carried over, evictions in a small table), and malformed blocks
// refused with an error, never a crash.
#include "client/hpack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qo::client::hpack::Decoder;
using qo::client::hpack::Header;
using Headers = std::vector<Header>;

// Each pair of hex digits becomes one byte, so "8286" gives the two bytes 0x82 and 0x86. The bound
// i + 1 < size drops a lone last digit, and std::stoi throws on a pair that does not start like a
// hex number.
std::string bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct Step {
  std::string_view hex;
  Headers headers;
  std::size_t table_size;
};

// The decoder comes in by reference because the blocks build on each other: a later block refers
// by index to entries that an earlier one added. A failed ASSERT leaves only this helper, so the
// calling test goes on after it.
void decode_in_sequence(Decoder& decoder, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    auto headers = decoder.decode(bytes(step.hex));
    ASSERT_TRUE(headers.has_value()) << step.hex << ": " << headers.error();
    EXPECT_EQ(*headers, step.headers) << step.hex;
    EXPECT_EQ(decoder.table_size(), step.table_size) << step.hex;
  }
}

const Header GET{":method", "GET"};
const Header AUTHORITY{":authority", "www.example.com"};

TEST(HpackDecoder, RequestsWithHuffmanShareTheDynamicTable) {
  Decoder decoder;
  decode_in_sequence(
      decoder,
      {{"828684418cf1e3c2e5f23a6ba0ab90f4ff",
        {GET, {":scheme", "http"}, {":path", "/"}, AUTHORITY},
        57},
       {"828684be5886a8eb10649cbf",
        {GET, {":scheme", "http"}, {":path", "/"}, AUTHORITY, {"cache-control", "no-cache"}},
        110},
       {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf",
        {GET,
         {":scheme", "https"},
         {":path", "/index.html"},
         AUTHORITY,
         {"custom-key", "custom-value"}},
        164}});
  // One entry per block: 57 for the authority, then 13 + 8 + 32 = 53 for cache-control, then 10 +
  // 12 + 32 = 54 for custom-key, which makes the 164 above.
  EXPECT_EQ(decoder.entries(), 3u);
}

TEST(HpackDecoder, ResponsesEvictOldEntriesFromASmallTable) {
  // With 256 bytes the oldest entries have to go. The first block fills 42 + 52 + 65 + 63 = 222;
  // the second adds another 42-byte status, and 264 is too much, so the first status leaves and
  // 222 remain. After the third block only the new date, content-encoding and set-cookie are left:
  // 65 + 52 + 98 = 215.
  Decoder decoder(256);
  const Header PRIVATE{"cache-control", "private"};
  const Header LOCATION{"location", "https://www.example.com"};
  decode_in_sequence(
      decoder,
      {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c7"
        "8f0b97c8e9ae82ae43d3",
        {{":status", "302"}, PRIVATE, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"}, LOCATION},
        222},
       {"4883640effc1c0bf",
        {{":status", "307"}, PRIVATE, {"date", "Mon, 21 Oct 2013 20:13:21 GMT"}, LOCATION},
        222},
       {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335"
        "dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
        {{":status", "200"},
         PRIVATE,
         {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
         LOCATION,
         {"content-encoding", "gzip"},
         {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}},
        215}});
  // A size update to 0 empties the table; one back up to the limit is allowed, then a field.
  decode_in_sequence(decoder, {{"203fe101", {}, 0}});
  // 0x88 is index 8 of the static table, which emptying the dynamic table does not touch. An
  // indexed field adds no entry, so the size stays 0.
  decode_in_sequence(decoder, {{"88", {{":status", "200"}}, 0}});
}

TEST(HpackDecoder, LiteralsAndTheEncoderRoundTrip) {
  std::string block;
  // A value of 300 bytes does not fit the 7-bit length prefix, so its length runs into
  // continuation bytes; the empty value below covers the other end.
  qo::client::hpack::encode_literal(block, "grpc-message", std::string(300, 'x'));
  qo::client::hpack::encode_literal(block, "te", "");
  Decoder decoder;
  EXPECT_EQ(decoder.decode(block), (Headers{{"grpc-message", std::string(300, 'x')}, {"te", ""}}));
  // Without indexing and never indexed: nothing enters the table.
  EXPECT_EQ(decoder.decode(bytes("0f2b0161") + bytes("1f2b0162")),
            (Headers{{"user-agent", "a"}, {"user-agent", "b"}}));
  // Both blocks name the field by index: the 4-bit prefix is full at 15, and 0x2b adds 43, giving
  // static entry 58, "user-agent". 0x0f and 0x1f differ only in the never-indexed bit.
  EXPECT_EQ(decoder.entries(), 0u);
  // 'a' (00011) and a valid padding of ones.
  EXPECT_EQ(decoder.decode(bytes("00811f00")), (Headers{{"a", ""}}));
}

TEST(HpackDecoder, MalformedBlocksAreErrors) {
  struct Case {
    std::string_view what;
    std::string_view hex;
    std::string_view error;
  };
  // Worked examples: 7f0a is 63 + 10 = index 73, and 3fe21f is 31 + 98 + 31 * 128 = 4097, one
  // above the default limit. In 1fff the code of 'a' takes 5 bits and leaves 11 ones, too many for
  // padding; fffffffc starts with the 30 ones of EOS.
  const Case cases[] = {
      {"index 0", "80", "index 0"},
      {"index beyond the empty dynamic table", "be", "index 62 beyond the table's 61 entries"},
      {"name index beyond the table", "7f0a0161", "index 73 beyond the table's 61 entries"},
      {"integer without its continuation", "ff", "truncated integer"},
      {"integer ending inside continuation bytes", "ff80", "truncated integer"},
      {"integer above 32 bits", "ffffffffffff0f", "integer too large"},
      {"endless continuation bytes", "ff808080808080808080", "integer too large"},
      {"string longer than the block", "00056162", "truncated string"},
      {"value missing", "000161", "truncated string"},
      {"Huffman padding of zeros", "00811800", "Huffman padding is not all ones"},
      {"Huffman padding longer than 7 bits", "00821fff00", "Huffman padding longer than 7 bits"},
      {"EOS inside a Huffman string", "0084fffffffc00", "Huffman string holds EOS"},
      {"size update above the limit", "3fe21f",
       "table size update to 4097 above the limit of 4096"},
      {"size update after a field", "8220", "table size update after a header field"},
  };
  for (const Case& c : cases) {
    // Each case gets a new decoder, so nothing a refused block left behind can change the next
    // result.
    Decoder decoder;
    auto decoded = decoder.decode(bytes(c.hex));
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error(), c.error) << c.what;
  }
}

TEST(HpackDecoder, HeaderListAboveItsLimitIsRefused) {
  // The second argument limits the decoded header list, not the table. Names and values come to
  // only 2 * 41 = 82 bytes, so the refusal depends on counting 32 more per field, as HTTP/2 does:
  // 73 for the first field passes, 146 for both does not.
  Decoder decoder(4096, 100);
  std::string block;
  qo::client::hpack::encode_literal(block, "a", std::string(40, 'x'));
  qo::client::hpack::encode_literal(block, "b", std::string(40, 'x'));
  auto decoded = decoder.decode(block);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "header list larger than 100 bytes");
}

}  // namespace
