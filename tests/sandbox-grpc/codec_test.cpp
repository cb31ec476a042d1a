// The daemon's codec on hand-made wire bytes: every decoding error with its exact text, and the
// encoding and decoding rules that clients rely on.
#include "sandbox-grpc/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qo::api {
namespace {

// Checks the codec in both directions against protobuf wire bytes built by hand. The builders
// stack: a key is a varint, and a length-delimited field is a key, a length and a payload, so a
// nested message is one builder's result passed as another's payload. Malformed input comes from
// joining these pieces with a wrong length, type or ending. The error table runs through one
// dispatcher that turns a decoder's result into text; the other tests compare whole records or
// exact bytes. Since the builders don't call the codec, a mistake shared by its encoder and
// decoder still shows.
std::string varint(uint64_t value) {
  std::string out;
  // Low seven bits go first, with the top bit marking that more follow. 300 is 0x12c: the first
  // byte is 0xac, the shift leaves 2, and the loop ends.
  while (value >= 0x80) {
    // The cast keeps the low eight bits of the value, so higher bits need no masking before the
    // shift.
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  // Runs for zero too, so a value of 0 still takes one byte.
  out.push_back(static_cast<char>(value));
  return out;
}

// The wire type fills the low three bits: field 12 with type 5 gives 12 * 8 + 5 = 101. The type
// must stay within 0 to 7 or it would change the field number; 6 and 7 are accepted here because
// the error table needs such keys.
std::string key(uint64_t field, int wire_type) {
  return varint(field << 3 | wire_type);
}

// The length is taken from the payload and so is right by construction. Rows that need a wrong one
// join key, varint and data themselves, such as a length of 5 before "ab".
std::string length_delimited(uint64_t field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}

// Takes ints because a value like 0xff would be a narrowing error in a braced list where char is
// signed. Unlike a plain string literal turned into a std::string, the result keeps its zero
// bytes.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Names the decoder a table row is meant for; the four decoders return different types, so a row
// can't simply hold a pointer to one.
enum class Kind { RunRequest, KillRequest, RunResponse, KillResponse };

// Reduces the four result types to one string, so that a table row can compare them alike.
std::string decode_error(Kind kind, const std::string& input) {
  // Generic because each decoder has its own result type. Input that decodes against expectation
  // yields "<decoded>", which no row expects, so the comparison fails and shows what happened.
  auto text = [](const auto& result) {
    return result ? std::string("<decoded>") : result.error().text();
  };
  switch (kind) {
    case Kind::RunRequest:
      return text(decode_run_sandbox_request(input));
    case Kind::KillRequest:
      return text(decode_kill_sandbox_request(input));
    case Kind::RunResponse:
      return text(decode_run_sandbox_response(input));
    case Kind::KillResponse:
      return text(decode_kill_sandbox_response(input));
  }
  // Reached only for a value outside the enumerators; the switch returns for each named kind.
  return {};
}

// One malformed message with the text it must produce. The name appears only in the failure
// output.
struct ErrorCase {
  const char* name;
  Kind kind;
  // Raw wire bytes, which may hold zeroes; the length comes from the string and not from a
  // terminator.
  std::string input;
  std::string error;
};

// The prefix tells how far decoding got. A fault in a known field is reported as message.field,
// while a bad key, or a fault in a field the message doesn't know, such as 26, has no prefix of
// its own. Inside a map entry or nested message the outer field is still named: a bad key in an
// entry of field 14 carries only the outer context, a bad value carries both.
TEST(Codec, DecodingErrorsCarryTheirExactText) {
  // Shared by the rows with a stray byte, an overlong form (c0 80), a surrogate (ed a0 80 is
  // U+D800), a code point past the end (f4 90 80 80 is U+110000) and a sequence cut short.
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";
  // Some rows fix the order of the checks. The key 2^32 + 8 would read as field 1, varint, if cut
  // to 32 bits, so it must be refused for its size. 2^35 | 7 is both too large and of wire type 7,
  // and the size is what gets reported. The bytes 02 00 are a key with field 0 and wire type 2,
  // refused before the length is read.
  const ErrorCase cases[] = {
      {"float sent as varint", Kind::RunRequest, key(12, 0) + varint(1),
       "RunSandboxRequest.cpu_quota: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"int64 sent length-delimited", Kind::RunRequest, length_delimited(1, ""),
       "RunSandboxRequest.id: invalid wire type: LengthDelimited (expected Varint)"},
      {"string sent as fixed64", Kind::RunRequest, key(2, 1) + std::string(8, '\0'),
       "RunSandboxRequest.executable: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"uint32 sent as group", Kind::RunRequest, key(8, 3) + key(8, 4),
       "RunSandboxRequest.uid: invalid wire type: StartGroup (expected Varint)"},
      {"end group on a known field", Kind::RunRequest, key(9, 4),
       "RunSandboxRequest.gid: invalid wire type: EndGroup (expected Varint)"},
      {"uint64 sent as fixed32", Kind::RunRequest, key(10, 5) + std::string(4, '\0'),
       "RunSandboxRequest.timeout: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"map entry sent as varint", Kind::RunRequest, key(14, 0) + varint(0),
       "RunSandboxRequest.environment_variables: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"field number 0", Kind::RunRequest, varint(0), "invalid tag value: 0"},
      {"field number 0 with a wire type", Kind::RunRequest, bytes({0x02, 0x00}),
       "invalid tag value: 0"},
      {"wire type 6", Kind::RunRequest, key(1, 6), "invalid wire type value: 6"},
      {"wire type 7", Kind::KillRequest, key(3, 7), "invalid wire type value: 7"},
      {"key above 32 bits", Kind::RunRequest, varint((uint64_t{1} << 32) + 8),
       "invalid key value: 4294967304"},
      {"key above 32 bits with a bad wire type", Kind::RunRequest, varint(uint64_t{1} << 35 | 7),
       "invalid key value: 34359738375"},
      {"varint of eleven bytes", Kind::RunRequest, key(1, 0) + std::string(10, '\x80') + '\x01',
       "RunSandboxRequest.id: invalid varint"},
      {"varint cut off", Kind::RunRequest, key(1, 0) + '\x80',
       "RunSandboxRequest.id: invalid varint"},
      {"varint missing", Kind::KillRequest, key(1, 0), "KillSandboxRequest.id: invalid varint"},
      {"key cut off", Kind::RunRequest, bytes({0x80}), "invalid varint"},
      {"string longer than the message", Kind::RunRequest, key(2, 2) + varint(5) + "ab",
       "RunSandboxRequest.executable: buffer underflow"},
      {"last string field longer than the message", Kind::RunRequest,
       key(1, 0) + varint(7) + length_delimited(2, "/bin/true") + key(15, 2) + varint(100) + "/x",
       "RunSandboxRequest.browser_downloads_mount: buffer underflow"},
      {"length cut off", Kind::RunRequest, key(4, 2), "RunSandboxRequest.rootfs: invalid varint"},
      {"float cut off", Kind::RunRequest, key(12, 5) + std::string(3, '\0'),
       "RunSandboxRequest.cpu_quota: buffer underflow"},
      {"invalid byte", Kind::RunRequest, length_delimited(2, "\xff"),
       "RunSandboxRequest.executable: " + not_utf8},
      {"overlong encoding", Kind::RunRequest, length_delimited(3, "\xc0\x80"),
       "RunSandboxRequest.args: " + not_utf8},
      {"surrogate", Kind::RunRequest, length_delimited(5, "\xed\xa0\x80"),
       "RunSandboxRequest.workdir: " + not_utf8},
      {"above U+10FFFF", Kind::RunRequest, length_delimited(13, "\xf4\x90\x80\x80"),
       "RunSandboxRequest.rw_mount: " + not_utf8},
      {"truncated sequence", Kind::RunRequest, length_delimited(6, "ok\xe2\x82"),
       "RunSandboxRequest.outside_ip: " + not_utf8},
      {"map value not UTF-8", Kind::RunRequest,
       length_delimited(14, length_delimited(1, "K") + length_delimited(2, "\x80")),
       "EnvironmentVariablesEntry.value: RunSandboxRequest.environment_variables: " + not_utf8},
      {"map key of the wrong wire type", Kind::RunRequest,
       length_delimited(14, key(1, 0) + varint(1)),
       "EnvironmentVariablesEntry.key: RunSandboxRequest.environment_variables: invalid wire type: "
       "Varint (expected LengthDelimited)"},
      {"map entry longer than the message", Kind::RunRequest, key(14, 2) + varint(5) + key(1, 2),
       "RunSandboxRequest.environment_variables: buffer underflow"},
      {"bad key inside a map entry", Kind::RunRequest, length_delimited(14, key(1, 6)),
       "RunSandboxRequest.environment_variables: invalid wire type value: 6"},
      {"unknown field longer than the message", Kind::RunRequest, key(26, 2) + varint(5) + "a",
       "buffer underflow"},
      {"unknown fixed64 cut off", Kind::KillRequest, key(3, 1) + "1234", "buffer underflow"},
      {"unknown group never closed", Kind::RunRequest, key(26, 3) + key(27, 0) + varint(1),
       "buffer underflow"},
      {"stray end group", Kind::RunRequest, key(26, 4), "unexpected end group tag"},
      {"end group of another field", Kind::RunRequest, key(26, 3) + key(27, 4),
       "unexpected end group tag"},
      {"bad key inside a group", Kind::RunRequest, key(26, 3) + varint(0), "invalid tag value: 0"},
      {"kill id as fixed32", Kind::KillRequest, key(1, 5) + std::string(4, '\0'),
       "KillSandboxRequest.id: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"nested statistics", Kind::RunResponse,
       length_delimited(3, key(1, 5) + std::string(4, '\0')),
       "RunStats.max_memory_usage_bytes: RunSandboxResponse.stats: invalid wire type: "
       "ThirtyTwoBit (expected Varint)"},
      {"statistics longer than the message", Kind::RunResponse, key(3, 2) + varint(2) + key(2, 0),
       "RunSandboxResponse.stats: buffer underflow"},
      {"kill status length-delimited", Kind::KillResponse, length_delimited(2, ""),
       "KillSandboxResponse.status: invalid wire type: LengthDelimited (expected Varint)"},
  };
  // A non-fatal check, so that one wrong text doesn't hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.kind, c.input), c.error) << c.name;
  }
}

// Contexts are listed from the inside out, the order in which an error gathers them on its way up
// through nested messages. With no context the message stands alone, without a leading separator.
TEST(Codec, ErrorContextIsInnermostFirst) {
  DecodeError error{"buffer underflow", {{"Inner", "b"}, {"Outer", "a"}}};
  EXPECT_EQ(error.text(), "Inner.b: Outer.a: buffer underflow");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((DecodeError{"invalid varint", {}}.text()), "invalid varint");
}

// An empty message is valid and sets nothing. This differs from fields that are present with the
// value zero, which the encoding tests below cover.
TEST(Codec, EmptyInputDecodesToAllAbsent) {
  EXPECT_EQ(decode_run_sandbox_request(""), RunSandboxRequest{});
  EXPECT_EQ(decode_kill_sandbox_request(""), KillSandboxRequest{});
  EXPECT_EQ(decode_run_sandbox_response(""), RunSandboxResponse{});
}

// Oversized varints in 32-bit fields are cut, not refused: 2^32 + 7 becomes 7, and 64 one bits
// become 0xffffffff.
TEST(Codec, UidAndGidKeepTheLow32Bits) {
  auto request = decode_run_sandbox_request(key(8, 0) + varint((uint64_t{1} << 32) + 7) +
                                            key(9, 0) + varint(~uint64_t{0}));
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->uid, 7u);
  EXPECT_EQ(request->gid, 0xffffffffu);
}

// The fields are interleaved to show that repeats needn't be adjacent: id goes from 1 to 2, while
// both args survive in the order sent. The two floats are little-endian, 0x3f800000 (1.0) and then
// 0x3f000000 (0.5).
TEST(Codec, LastValueWinsAndRepeatedFieldsAppend) {
  auto request = decode_run_sandbox_request(
      key(1, 0) + varint(1) + length_delimited(3, "a") + length_delimited(2, "/bin/false") +
      key(1, 0) + varint(2) + length_delimited(3, "b") + length_delimited(2, "/bin/true") +
      key(12, 5) + bytes({0, 0, 0x80, 0x3f}) + key(12, 5) + bytes({0, 0, 0, 0x3f}));
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->id, 2);
  EXPECT_EQ(request->executable, "/bin/true");
  EXPECT_EQ(request->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(request->cpu_quota, 0.5f);
}

// Six entries leave five keys, because K is sent twice and its later value replaces the first.
// That second K has its value ahead of its key, so an entry can be stored only once it has been
// read to its end. An absent key or value counts as an empty string.
TEST(Codec, MapEntriesInsertOrReplace) {
  auto entry = [](const std::string& fields) { return length_delimited(14, fields); };
  auto request = decode_run_sandbox_request(
      entry(length_delimited(1, "PATH") + length_delimited(2, "/bin")) +
      entry(length_delimited(1, "K") + length_delimited(2, "1")) +
      entry(length_delimited(2, "no key")) + entry(length_delimited(1, "NO_VALUE")) +
      entry(length_delimited(2, "2") + length_delimited(1, "K")) +
      // Unknown fields inside an entry are skipped; the last key and value of an entry win.
      entry(length_delimited(1, "X") + key(3, 0) + varint(9) + length_delimited(1, "Y") +
            length_delimited(2, "y")));
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->environment_variables,
            (std::map<std::string, std::string>{
                {"PATH", "/bin"}, {"K", "2"}, {"", "no key"}, {"NO_VALUE", ""}, {"Y", "y"}}));
}

TEST(Codec, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // Group 30 holds a field 1, and group 31 nested in it a field 2. A decoder that skipped only the
  // group's start key would take them for the request's id and executable, which the whole-record
  // comparison below would reveal.
  std::string groups = key(30, 3) + key(1, 0) + varint(5) + key(31, 3) + length_delimited(2, "x") +
                       key(31, 4) + key(32, 5) + "abcd" + key(30, 4);
  // The highest field number, 2^29 - 1, gives a key of 4294967288, which just fits into 32 bits
  // and so must be skipped, not refused. Known fields stand between the unknown ones to prove that
  // each skip ends at the right byte.
  auto request = decode_run_sandbox_request(
      key(26, 0) + varint(300) + key(1, 0) + varint(42) + key(27, 1) + "12345678" +
      length_delimited(28, "\xff not UTF-8, not looked at") + groups + key(29, 5) + "abcd" +
      key((uint64_t{1} << 29) - 1, 0) + varint(1) + length_delimited(2, "/bin/true"));
  ASSERT_TRUE(request) << request.error().text();
  RunSandboxRequest expected;
  expected.id = 42;
  expected.executable = "/bin/true";
  EXPECT_EQ(*request, expected);

  auto kill = decode_kill_sandbox_request(length_delimited(3, "x") + key(1, 0) + varint(3));
  ASSERT_TRUE(kill);
  EXPECT_EQ(kill->id, 3);
}

TEST(Codec, TenByteVarintsDropBitsBeyond64) {
  // Nine bytes of 0xff supply 63 one bits. The tenth has room for a single bit, so the other six
  // of 0x7f are dropped, and 64 ones read as a signed number are -1.
  auto kill = decode_kill_sandbox_request(key(1, 0) + std::string(9, '\xff') + '\x7f');
  ASSERT_TRUE(kill) << kill.error().text();
  EXPECT_EQ(kill->id, -1);
}

TEST(Codec, EncodesInFieldOrderWithPresentZeroes) {
  // Members are set from the highest field number down, and the map is given B before A, so the
  // expected bytes show that neither order of assignment matters.
  RunSandboxRequest request;
  request.browser_downloads_mount = "/d";
  request.environment_variables = {{"B", ""}, {"A", "1"}};
  request.cpu_quota = 0.5f;
  // A present zero is written, and so is an empty string; only absent members are left out, as the
  // empty encoding of a default request confirms.
  request.uid = 0;
  request.args = {"x", ""};
  request.executable = "";
  request.id = 0;
  EXPECT_EQ(encode(request),
            key(1, 0) + varint(0) + length_delimited(2, "") + length_delimited(3, "x") +
                length_delimited(3, "") + key(8, 0) + varint(0) + key(12, 5) +
                bytes({0, 0, 0, 0x3f}) +
                length_delimited(14, length_delimited(1, "A") + length_delimited(2, "1")) +
                length_delimited(14, length_delimited(1, "B") + length_delimited(2, "")) +
                length_delimited(15, "/d"));
  EXPECT_EQ(encode(RunSandboxRequest{}), "");
  // Field 1 as a varint has the key 0x08, and 300 becomes ac 02. The absent signal leaves no
  // bytes; in the next line it adds its key 0x10 and a value.
  EXPECT_EQ(encode(KillSandboxRequest{.id = 300}), bytes({0x08, 0xac, 0x02}));
  EXPECT_EQ(encode(KillSandboxRequest{.id = 1, .signal = 2}), bytes({0x08, 0x01, 0x10, 0x02}));
}

// Present but empty statistics become 1a 00, the key of field 3 and a length of zero, so that a
// reader can tell them from absent ones.
TEST(Codec, EmptyStatisticsAreStillWritten) {
  RunSandboxResponse response{.id = 1, .status = 1, .stats = RunStats{}};
  EXPECT_EQ(encode(response), bytes({0x08, 0x01, 0x10, 0x01, 0x1a, 0x00}));
  EXPECT_EQ(decode_run_sandbox_response(encode(response)), response);

  response.stats->total_cpu_time_sec = 3;
  // 128 is the smallest value that needs two varint bytes, which makes the nested length 5: two
  // bytes for the seconds and three for the throttled time.
  response.stats->total_cpu_throttled_time_nano = 128;
  EXPECT_EQ(encode(response),
            bytes({0x08, 0x01, 0x10, 0x01, 0x1a, 0x05, 0x10, 0x03, 0x18, 0x80, 0x01}));

  response.stats->oom_killed = true;
  EXPECT_EQ(encode(response),
            bytes({0x08, 0x01, 0x10, 0x01, 0x1a, 0x07, 0x10, 0x03, 0x18, 0x80, 0x01, 0x20, 0x01}));
  EXPECT_EQ(decode_run_sandbox_response(encode(response)), response);
}

// A second occurrence of the nested message adds to the first. Were it decoded into a fresh
// record, the memory figure of 5 would be lost.
TEST(Codec, StatisticsSentTwiceMerge) {
  auto response = decode_run_sandbox_response(length_delimited(3, key(1, 0) + varint(5)) +
                                              length_delimited(3, key(2, 0) + varint(6)));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->stats, (RunStats{.max_memory_usage_bytes = 5,
                                       .total_cpu_time_sec = 6,
                                       .total_cpu_throttled_time_nano = std::nullopt,
                                       .oom_killed = std::nullopt}));
}

// Leaves the status absent, as it sets only the id and an output chunk for descriptor 2.
RunSandboxResponse chunk_of(std::string data) {
  RunSandboxResponse response;
  response.id = 1;
  response.output = OutputChunk{.fd = 2, .data = std::move(data)};
  return response;
}

TEST(Codec, OutputChunksAndStdinAreBytesNotText) {
  // Output and input are whatever the program and caller send: no UTF-8 check, unlike strings.
  const std::string binary = bytes({0xff, 0x00, 0xc3});
  auto request = decode_run_sandbox_request(key(16, 0) + varint(1) + length_delimited(17, binary));
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->stream_output, true);
  EXPECT_EQ(request->stdin_data, binary);
  // The same bytes in a string field are refused, which proves that the acceptance above belongs
  // to the field and not to the data.
  EXPECT_EQ(decode_error(Kind::RunRequest, length_delimited(2, binary)),
            "RunSandboxRequest.executable: invalid string value: data is not UTF-8 encoded");

  RunSandboxResponse chunk = chunk_of(binary);
  // The chunk is field 4 (0x22) with length 7: two bytes for the descriptor, then a key, a length
  // of 3 and the three raw bytes.
  EXPECT_EQ(encode(chunk),
            bytes({0x08, 0x01, 0x22, 0x07, 0x08, 0x02, 0x12, 0x03, 0xff, 0x00, 0xc3}));
  EXPECT_EQ(decode_run_sandbox_response(encode(chunk)), chunk);
  // The final answer: the exit code and the signal after the statistics.
  RunSandboxResponse last{.id = 1, .status = 2, .stats = {}, .exit_code = 7, .signal = 9};
  EXPECT_EQ(encode(last), bytes({0x08, 0x01, 0x10, 0x02, 0x28, 0x07, 0x30, 0x09}));
  // A run the daemon ended says why, last.
  RunSandboxResponse refused{.id = 1, .status = 2, .stats = {}, .error = "no"};
  EXPECT_EQ(encode(refused), bytes({0x08, 0x01, 0x10, 0x02, 0x3a, 0x02, 'n', 'o'}));
  EXPECT_EQ(decode_run_sandbox_response(encode(refused)), refused);
  EXPECT_EQ(decode_error(Kind::RunResponse, length_delimited(4, key(1, 2) + varint(0))),
            "OutputChunk.fd: RunSandboxResponse.output: invalid wire type: LengthDelimited "
            "(expected Varint)");
}

// Negative values are widened to 64 bits before encoding. So -1 becomes nine bytes of ff and a 01,
// and -2 differs only in its first byte, fe. Decoding must narrow them back to the same numbers.
TEST(Codec, NegativeInt32TakesTenBytes) {
  KillSandboxResponse response{.id = -1, .status = -2};
  std::string expected = bytes({0x08}) + std::string(9, '\xff') + '\x01' + bytes({0x10, 0xfe}) +
                         std::string(8, '\xff') + '\x01';
  EXPECT_EQ(encode(response), expected);
  EXPECT_EQ(decode_kill_sandbox_response(expected), response);
}

// Absent members print as None and empty lists as [], so a field can't vanish from the text
// unnoticed. Strings are quoted, with quotes and line breaks escaped.
TEST(Codec, TextFormShowsEveryFieldInNumberOrder) {
  RunSandboxRequest request;
  request.id = 7;
  request.executable = "/bin/echo";
  request.args = {"say \"hi\"", "a\nb"};
  request.uid = 1000;
  request.cpu_quota = 0.5f;
  request.environment_variables = {{"A", "1"}};
  EXPECT_EQ(to_text(request),
            "RunSandboxRequest { id: Some(7), executable: Some(\"/bin/echo\"), "
            "args: [\"say \\\"hi\\\"\", \"a\\nb\"], rootfs: None, workdir: None, outside_ip: None, "
            "inside_ip: None, uid: Some(1000), gid: None, timeout: None, memory_limit: None, "
            "cpu_quota: Some(0.5), rw_mount: None, environment_variables: {\"A\": \"1\"}, "
            "browser_downloads_mount: None, stream_output: None, stdin: None, network_mode: None, "
            "network_allow: [], tty: None, terminal_size: None, end_with_call: None, "
            "stdin_pipe: None }");
  request.stream_output = true;
  // Only the size of stdin may appear in the text, never its content; the same goes for output
  // data, which the last check covers.
  request.stdin_data = std::string(1000, 'x');
  request.network_mode = NETWORK_ALLOW_LIST;
  request.network_allow = {"10.0.0.5:3128"};
  request.terminal_size = TerminalSize{.rows = 24, .cols = std::nullopt};
  request.stdin_pipe = CallerPipe{.pid = 42, .fd = 0, .connection_fd = std::nullopt};
  // Compares just the tail, since the fields before it are the ones already checked above. The
  // network mode is shown as its number.
  EXPECT_TRUE(to_text(request).ends_with(
      "stream_output: Some(true), stdin: Some(1000 bytes), network_mode: Some(2), "
      "network_allow: [\"10.0.0.5:3128\"], tty: None, terminal_size: "
      "Some(TerminalSize { rows: Some(24), cols: None }), end_with_call: None, "
      "stdin_pipe: Some(CallerPipe { pid: Some(42), fd: Some(0), connection_fd: None }) }"));
  EXPECT_EQ(to_text(RunSandboxInput{.request = std::nullopt, .stdin_data = "secret"}),
            "RunSandboxInput { request: None, stdin: Some(6 bytes), stdin_eof: None, signal: None, "
            "resize: None }");
  EXPECT_EQ(to_text(KillSandboxRequest{}), "KillSandboxRequest { id: None, signal: None }");
  EXPECT_EQ(to_text(RunSandboxResponse{.id = 1, .status = 2, .stats = RunStats{}}),
            "RunSandboxResponse { id: Some(1), status: Some(2), stats: Some(RunStats { "
            "max_memory_usage_bytes: None, total_cpu_time_sec: None, "
            "total_cpu_throttled_time_nano: None, oom_killed: None }), output: None, "
            "exit_code: None, signal: None, error: None }");
  EXPECT_EQ(to_text(chunk_of("secret")),
            "RunSandboxResponse { id: Some(1), status: None, stats: None, output: "
            "Some(OutputChunk { fd: Some(2), data: Some(6 bytes) }), exit_code: None, signal: "
            "None, error: None }");
}

}  // namespace
}  // namespace qo::api
