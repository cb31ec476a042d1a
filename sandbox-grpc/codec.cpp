/*
 * Converts the sandbox service's messages between Protocol Buffers wire bytes, C++ structs and a
 * one-line text form. Decoding runs a Reader over the bytes: merge_message reads each key, skips
 * fields its MessageInfo table does not name, and passes the others to the merge_field overload
 * for the message type, which recurses for nested messages. Encoding first computes sizes, because
 * a nested message's length goes before its content, and then appends through a Writer. The size
 * functions, the writing code, the tables and the merge_field switches must therefore agree on
 * field numbers, types and presence. The code keeps no mutable state between calls.
 */
#include "sandbox-grpc/codec.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace qo::api {
namespace {

// The values are the low three bits of a field key. Three bits can also hold 6 and 7, which
// Reader::key refuses before it casts to this type.
enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// Used for the error text of expect. The switch names each enumerator, so the final return serves
// only a value outside the enum.
std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

template <class T>
using Result = std::expected<T, DecodeError>;

// Starts an error with an empty context. merge_message adds a message and field name at each level
// the error passes on its way out.
std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError{std::move(description), {}});
}

// A decoded field key. Reader::key is what makes these from input, and it guarantees a field
// number of at least 1 and a wire type from 0 to 5.
struct Key {
  uint32_t field;
  WireType wire_type;
};

// A cursor over bytes it does not own: each successful read cuts what it consumed off the front of
// rest_. Views returned by take and length_delimited point into the original input, so that input
// must outlive them.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }

  // Decodes a base-128 number, least significant seven bits first. The bytes AC 02 give 0x2C | (2
  // << 7) = 44 + 256 = 300. The input is consumed only on success.
  Result<uint64_t> varint() {
    uint64_t value = 0;
    // Ten bytes are enough for 64 bits. The tenth is shifted by 63, so only its lowest bit is
    // kept.
    for (size_t i = 0; i < 10; ++i) {
      // Checked before each byte is read, so both empty input and a number cut off in the middle
      // end here.
      if (i == rest_.size()) return fail("invalid varint");
      auto byte = static_cast<unsigned char>(rest_[i]);
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      // A clear top bit marks the last byte; i + 1 bytes have been used by then.
      if (byte < 0x80) {
        rest_.remove_prefix(i + 1);
        return value;
      }
    }
    // Ten bytes were read and the tenth still announced another one.
    return fail("invalid varint");
  }

  Result<std::string_view> take(uint64_t length) {
    // The length comes from the input and can be as large as 2^64 - 1. Comparing it directly with
    // what is left avoids any addition that could wrap, and makes the two calls below stay within
    // the view.
    if (length > rest_.size()) return fail("buffer underflow");
    auto bytes = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return bytes;
  }

  // Reads a varint length and then that many bytes. A length of zero gives an empty view, which is
  // a valid value; a length beyond the remaining input fails in take.
  Result<std::string_view> length_delimited() {
    auto length = varint();
    if (!length) return std::unexpected(std::move(length.error()));
    return take(*length);
  }

  // Reads an unsigned integer stored with its lowest byte first. It is assembled by shifts, so the
  // host's own byte order does not matter: 00 00 80 3F gives 0x3F800000.
  template <class T>
  Result<T> fixed() {
    auto bytes = take(sizeof(T));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      // The cast to unsigned char comes first because a byte of 0x80 or more may be a negative
      // char, whose sign extension would set all the higher bits.
      value |= static_cast<T>(static_cast<unsigned char>((*bytes)[i])) << (8 * i);
    }
    return value;
  }

  // Splits a key into field number and wire type. For example 0x72 is 114: 114 >> 3 is field 14
  // and 114 & 7 is 2, LengthDelimited.
  Result<Key> key() {
    auto key = varint();
    if (!key) return std::unexpected(std::move(key.error()));
    // Keeps the field number within 29 bits, so the narrowing cast at the end loses nothing.
    if (*key > 0xffffffffu) return fail(fmt::format("invalid key value: {}", *key));
    uint64_t wire_type = *key & 7;
    // Must come before the cast to WireType, as the switches over that type have no case for 6 or
    // 7.
    if (wire_type > 5) return fail(fmt::format("invalid wire type value: {}", wire_type));
    // A key below 8 has field number 0, which is not a legal number. Refusing it here also keeps 0
    // away from the field tables, which start at 1.
    if (*key < 8) return fail("invalid tag value: 0");
    return Key{static_cast<uint32_t>(*key >> 3), static_cast<WireType>(wire_type)};
  }

  // Skips the value of a field nobody asked for. Groups may nest; they are walked with an explicit
  // stack so that hostile input cannot exhaust the call stack.
  Result<void> skip(Key key) {
    // The field numbers of the groups still open, innermost last. The value being skipped is
    // complete when this is empty after a step.
    std::vector<uint32_t> groups;
    for (;;) {
      switch (key.wire_type) {
        case WireType::Varint:
          if (auto v = varint(); !v) return std::unexpected(std::move(v.error()));
          break;
        case WireType::SixtyFourBit:
          if (auto v = take(8); !v) return std::unexpected(std::move(v.error()));
          break;
        case WireType::ThirtyTwoBit:
          if (auto v = take(4); !v) return std::unexpected(std::move(v.error()));
          break;
        case WireType::LengthDelimited:
          if (auto v = length_delimited(); !v) return std::unexpected(std::move(v.error()));
          break;
        case WireType::StartGroup:
          // Opens a level and consumes nothing more; the loop then reads the group's content key
          // by key.
          groups.push_back(key.field);
          break;
        case WireType::EndGroup:
          // An end tag must close the innermost open group. One that arrives with no group open,
          // such as an end tag as the first key of a message, is refused here too.
          if (groups.empty() || groups.back() != key.field) {
            return fail("unexpected end group tag");
          }
          groups.pop_back();
          break;
      }
      // A plain value returns after one pass. For the keys start 5, start 6, end 6, end 5 the
      // stack grows to two entries and the fourth pass returns.
      if (groups.empty()) return {};
      // The input ended with a group still open.
      if (empty()) return fail("buffer underflow");
      auto next = this->key();
      if (!next) return std::unexpected(std::move(next.error()));
      key = *next;
    }
  }

 private:
  std::string_view rest_;
};

// A known field with the wrong wire type is an error; it is not skipped in the way an unknown
// field is. The readers below call this before they consume anything of the value.
Result<void> expect(WireType found, WireType expected) {
  if (found == expected) return {};
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(found),
                          wire_type_name(expected)));
}

Result<uint64_t> read_varint(Reader& reader, WireType wire_type) {
  if (auto ok = expect(wire_type, WireType::Varint); !ok) return std::unexpected(ok.error());
  return reader.varint();
}

// Reads a length-delimited value and copies it out of the input. The UTF-8 check runs on the view,
// so invalid data is refused before the copy is made.
Result<std::string> read_string(Reader& reader, WireType wire_type) {
  if (auto ok = expect(wire_type, WireType::LengthDelimited); !ok) {
    return std::unexpected(ok.error());
  }
  auto bytes = reader.length_delimited();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!base::text::is_valid_utf8(*bytes))
    return fail("invalid string value: data is not UTF-8 encoded");
  return std::string(*bytes);
}

// Returns the bytes of a nested message as a view without copying. The caller runs merge_message
// on exactly this view, so a nested message cannot read past its own end into the fields of its
// parent.
Result<std::string_view> read_nested(Reader& reader, WireType wire_type) {
  if (auto ok = expect(wire_type, WireType::LengthDelimited); !ok) {
    return std::unexpected(ok.error());
  }
  return reader.length_delimited();
}

// Like read_string but with no UTF-8 check: stdin and output data may hold arbitrary bytes.
Result<std::string> read_bytes(Reader& reader, WireType wire_type) {
  if (auto ok = expect(wire_type, WireType::LengthDelimited); !ok) {
    return std::unexpected(ok.error());
  }
  auto bytes = reader.length_delimited();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(*bytes);
}

// The four bytes are the float's bit pattern and are reinterpreted, not converted: 0x3F800000
// becomes 1.0.
Result<float> read_float(Reader& reader, WireType wire_type) {
  if (auto ok = expect(wire_type, WireType::ThirtyTwoBit); !ok) return std::unexpected(ok.error());
  auto bits = reader.fixed<uint32_t>();
  if (!bits) return std::unexpected(std::move(bits.error()));
  return std::bit_cast<float>(*bits);
}

// Assigns a decoded value to a field, converting it to the field's type.
template <class Field, class Value, class Convert>
Result<void> set(Field& field, Result<Value> value, Convert convert) {
  // A failed read leaves the field as it was. On success the new value replaces the old one, so
  // the last occurrence of a repeated scalar field wins.
  if (!value) return std::unexpected(std::move(value.error()));
  field = convert(std::move(*value));
  return {};
}

// Negative numbers travel as their 64-bit two's complement, so 2^64 - 1 becomes -1. int64_bits is
// the inverse.
auto as_int64 = [](uint64_t v) { return static_cast<int64_t>(v); };
// Narrow integer fields keep the low 32 bits of the varint.
auto as_int32 = [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
// Reduces modulo 2^32 without an error: 4294967297 becomes 1.
auto as_uint32 = [](uint64_t v) { return static_cast<uint32_t>(v); };
// The conversion for fields whose type already matches what the reader returns; set still moves
// the value through it.
auto same = []<class T>(T v) { return v; };
// Any nonzero varint counts as true, not only 1.
auto as_bool = [](uint64_t v) { return v != 0; };

// The field names of one message type, by field number starting at 1.
struct MessageInfo {
  std::string_view name;
  // The position gives the number: entry i names field i + 1. The list therefore cannot have gaps,
  // and reordering it would change which names are reported and which numbers count as known.
  std::vector<std::string_view> fields;

  // An empty result means that the number is unknown, and merge_message then skips the field. A
  // number past the end of the list gives this, and so would 0.
  std::string_view field_name(uint32_t number) const {
    return number >= 1 && number <= fields.size() ? fields[number - 1] : std::string_view();
  }
};

// A field added to this message needs an entry here, a case in its merge_field, and matching lines
// in encoded_size, write_request and to_text. Without the entry here the decoder would skip it
// even if merge_field had a case for it.
const MessageInfo run_sandbox_request_info{"RunSandboxRequest",
                                           {"id",
                                            "executable",
                                            "args",
                                            "rootfs",
                                            "workdir",
                                            "outside_ip",
                                            "inside_ip",
                                            "uid",
                                            "gid",
                                            "timeout",
                                            "memory_limit",
                                            "cpu_quota",
                                            "rw_mount",
                                            "environment_variables",
                                            "browser_downloads_mount",
                                            "stream_output",
                                            "stdin",
                                            "network_mode",
                                            "network_allow",
                                            "tty",
                                            "terminal_size",
                                            "end_with_call",
                                            "stdin_pipe"}};
const MessageInfo terminal_size_info{"TerminalSize", {"rows", "cols"}};
const MessageInfo caller_pipe_info{"CallerPipe", {"pid", "fd", "connection_fd"}};
const MessageInfo run_sandbox_input_info{"RunSandboxInput",
                                         {"request", "stdin", "stdin_eof", "signal", "resize"}};
// On the wire a map is a repeated nested message with the key as field 1 and the value as field 2;
// this table describes one such entry.
const MessageInfo environment_entry_info{"EnvironmentVariablesEntry", {"key", "value"}};
const MessageInfo kill_sandbox_request_info{"KillSandboxRequest", {"id", "signal"}};
const MessageInfo run_stats_info{"RunStats",
                                 {"max_memory_usage_bytes", "total_cpu_time_sec",
                                  "total_cpu_throttled_time_nano", "oom_killed"}};
const MessageInfo output_chunk_info{"OutputChunk", {"fd", "data"}};
const MessageInfo run_sandbox_response_info{
    "RunSandboxResponse", {"id", "status", "stats", "output", "exit_code", "signal", "error"}};
const MessageInfo kill_sandbox_response_info{"KillSandboxResponse", {"id", "status"}};
// With no names in the table, whatever field arrives is unknown and is skipped.
const MessageInfo list_sandboxes_request_info{"ListSandboxesRequest", {}};
const MessageInfo get_metrics_request_info{"GetMetricsRequest", {}};
const MessageInfo sandbox_info_info{"SandboxInfo",
                                    {"id", "caller_uid", "uid", "executable", "started_unix_ms",
                                     "memory_bytes", "cpu_time_ns", "network_mode"}};
const MessageInfo list_sandboxes_response_info{"ListSandboxesResponse", {"sandboxes"}};
const MessageInfo get_metrics_response_info{"GetMetricsResponse", {"text"}};

// Reads every field of one message into `message`; `merge(message, field, wire_type, reader)`
// decodes the value of a known field. Errors inside a known field get that field's context.
template <class Message, class Merge>
Result<void> merge_message(Message& message, std::string_view bytes, const MessageInfo& info,
                           Merge merge) {
  // This reader covers only this message's bytes, so its end is the end of the message.
  Reader reader(bytes);
  while (!reader.empty()) {
    auto key = reader.key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto name = info.field_name(key->field);
    if (name.empty()) {
      // Unknown fields are dropped, so messages with newer fields still decode, but their bytes
      // must be well formed: a truncated unknown field fails the whole message.
      if (auto skipped = reader.skip(*key); !skipped) return skipped;
      continue;
    }
    if (auto merged = merge(message, key->field, key->wire_type, reader); !merged) {
      // Each level appends its own name as the error travels outward, so the innermost field comes
      // first in the context. Errors in keys and in skipped fields return above without an entry
      // for this level.
      merged.error().context.emplace_back(std::string(info.name), std::string(name));
      return merged;
    }
  }
  return {};
}

Result<void> merge_environment_entry(std::map<std::string, std::string>& map,
                                     std::string_view bytes) {
  // Both halves start empty, so an entry that omits its key or its value counts as having an empty
  // string there.
  std::pair<std::string, std::string> entry;
  auto merged = merge_message(entry, bytes, environment_entry_info,
                              [](std::pair<std::string, std::string>& e, uint32_t field,
                                 WireType wire_type, Reader& reader) -> Result<void> {
                                // The table has two names, so field is 1 or 2 here.
                                auto& target = field == 1 ? e.first : e.second;
                                return set(target, read_string(reader, wire_type), same);
                              });
  if (!merged) return merged;
  // When a key occurs twice the later entry replaces the earlier one. The map is touched only
  // after the entry has decoded completely.
  map.insert_or_assign(std::move(entry.first), std::move(entry.second));
  return {};
}

// Only fields 1 and 2 are in the table, so whatever is not rows is cols. The other two-way choices
// in the merge_field overloads below rest on the same rule.
Result<void> merge_field(TerminalSize& m, uint32_t field, WireType wire_type, Reader& r) {
  return set(field == 1 ? m.rows : m.cols, read_varint(r, wire_type), as_uint32);
}

Result<void> merge_terminal_size(std::optional<TerminalSize>& m, WireType wire_type, Reader& r) {
  auto bytes = read_nested(r, wire_type);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // An existing value is kept, so a second occurrence changes only the fields it carries. An empty
  // nested message leaves an object that is present with no field set.
  if (!m) m.emplace();
  return merge_message(
      *m, *bytes, terminal_size_info,
      [](TerminalSize& t, uint32_t f, WireType w, Reader& rr) { return merge_field(t, f, w, rr); });
}

Result<void> merge_caller_pipe(std::optional<CallerPipe>& m, WireType wire_type, Reader& r) {
  auto bytes = read_nested(r, wire_type);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!m) m.emplace();
  return merge_message(*m, *bytes, caller_pipe_info,
                       [](CallerPipe& p, uint32_t f, WireType w, Reader& rr) -> Result<void> {
                         // The pid is unsigned, while both descriptors are read as int32, so a
                         // negative descriptor keeps its sign.
                         if (f == 1) return set(p.pid, read_varint(rr, w), as_uint32);
                         return set(f == 2 ? p.fd : p.connection_fd, read_varint(rr, w), as_int32);
                       });
}

// Decodes one known field of the request. The cases cover 1 to 23, the same numbers the table
// names, so the final return is not reached through merge_message. Scalars overwrite, lists
// append, and nested messages merge.
Result<void> merge_field(RunSandboxRequest& m, uint32_t field, WireType wire_type, Reader& r) {
  switch (field) {
    case 1:
      return set(m.id, read_varint(r, wire_type), as_int64);
    case 2:
      return set(m.executable, read_string(r, wire_type), same);
    case 3: {
      auto value = read_string(r, wire_type);
      if (!value) return std::unexpected(std::move(value.error()));
      // Each occurrence of the field is one argument, and the order on the wire is the order of
      // the arguments.
      m.args.push_back(std::move(*value));
      return {};
    }
    case 4:
      return set(m.rootfs, read_string(r, wire_type), same);
    case 5:
      return set(m.workdir, read_string(r, wire_type), same);
    case 6:
      return set(m.outside_ip, read_string(r, wire_type), same);
    case 7:
      return set(m.inside_ip, read_string(r, wire_type), same);
    case 8:
      return set(m.uid, read_varint(r, wire_type), as_uint32);
    case 9:
      return set(m.gid, read_varint(r, wire_type), as_uint32);
    case 10:
      return set(m.timeout, read_varint(r, wire_type), same);
    case 11:
      return set(m.memory_limit, read_varint(r, wire_type), same);
    case 12:
      // The one field here with a fixed four-byte value; a varint in its place is refused by
      // expect.
      return set(m.cpu_quota, read_float(r, wire_type), same);
    case 13:
      return set(m.rw_mount, read_string(r, wire_type), same);
    case 14: {
      // One occurrence carries one key and value pair, so a map of three variables arrives as
      // three of these fields.
      auto bytes = read_nested(r, wire_type);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return merge_environment_entry(m.environment_variables, *bytes);
    }
    case 15:
      return set(m.browser_downloads_mount, read_string(r, wire_type), same);
    case 16:
      return set(m.stream_output, read_varint(r, wire_type), as_bool);
    case 17:
      return set(m.stdin_data, read_bytes(r, wire_type), same);
    case 18:
      // Kept as a plain number with no range check at this point, unlike the network mode of
      // SandboxInfo.
      return set(m.network_mode, read_varint(r, wire_type), as_int32);
    case 19: {
      auto value = read_string(r, wire_type);
      if (!value) return std::unexpected(std::move(value.error()));
      m.network_allow.push_back(std::move(*value));
      return {};
    }
    case 20:
      return set(m.tty, read_varint(r, wire_type), as_bool);
    case 21:
      return merge_terminal_size(m.terminal_size, wire_type, r);
    case 22:
      return set(m.end_with_call, read_varint(r, wire_type), as_bool);
    case 23:
      return merge_caller_pipe(m.stdin_pipe, wire_type, r);
  }
  return {};
}

Result<void> merge_field(RunSandboxInput& m, uint32_t field, WireType wire_type, Reader& r) {
  switch (field) {
    case 1: {
      auto bytes = read_nested(r, wire_type);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // Repeated request fields build up one request: scalars are overwritten by the later one,
      // while args and network_allow grow.
      if (!m.request) m.request.emplace();
      return merge_message(*m.request, *bytes, run_sandbox_request_info,
                           [](RunSandboxRequest& q, uint32_t f, WireType w, Reader& rr) {
                             return merge_field(q, f, w, rr);
                           });
    }
    case 2:
      return set(m.stdin_data, read_bytes(r, wire_type), same);
    case 3:
      return set(m.stdin_eof, read_varint(r, wire_type), as_bool);
    case 4:
      return set(m.signal, read_varint(r, wire_type), as_int32);
    case 5:
      return merge_terminal_size(m.resize, wire_type, r);
  }
  return {};
}

Result<void> merge_field(KillSandboxRequest& m, uint32_t field, WireType wire_type, Reader& r) {
  // The signal is read as int32, so a negative number survives; the id keeps all 64 bits.
  if (field == 2) return set(m.signal, read_varint(r, wire_type), as_int32);
  return set(m.id, read_varint(r, wire_type), as_int64);
}

Result<void> merge_field(RunStats& m, uint32_t field, WireType wire_type, Reader& r) {
  if (field == 4) return set(m.oom_killed, read_varint(r, wire_type), as_bool);
  // The three counters share one type, so choosing the target by reference lets a single read
  // serve them all. Field 4 is handled above because it needs as_bool.
  auto& target = field == 1   ? m.max_memory_usage_bytes
                 : field == 2 ? m.total_cpu_time_sec
                              : m.total_cpu_throttled_time_nano;
  return set(target, read_varint(r, wire_type), same);
}

Result<void> merge_field(OutputChunk& m, uint32_t field, WireType wire_type, Reader& r) {
  if (field == 1) return set(m.fd, read_varint(r, wire_type), as_uint32);
  // Output is read as raw bytes, since a chunk of a program's output need not be valid UTF-8.
  return set(m.data, read_bytes(r, wire_type), same);
}

Result<void> merge_field(RunSandboxResponse& m, uint32_t field, WireType wire_type, Reader& r) {
  switch (field) {
    case 1:
      return set(m.id, read_varint(r, wire_type), as_int64);
    case 2:
      return set(m.status, read_varint(r, wire_type), as_int32);
    case 3: {
      auto bytes = read_nested(r, wire_type);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // A repeated message field merges into what came before, as usual for Protocol Buffers.
      if (!m.stats) m.stats.emplace();
      return merge_message(
          *m.stats, *bytes, run_stats_info,
          [](RunStats& s, uint32_t f, WireType w, Reader& rr) { return merge_field(s, f, w, rr); });
    }
    case 4: {
      auto bytes = read_nested(r, wire_type);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // A chunk with neither descriptor nor data still makes output present, which tells it apart
      // from a response without output.
      if (!m.output) m.output.emplace();
      return merge_message(*m.output, *bytes, output_chunk_info,
                           [](OutputChunk& c, uint32_t f, WireType w, Reader& rr) {
                             return merge_field(c, f, w, rr);
                           });
    }
    case 5:
      return set(m.exit_code, read_varint(r, wire_type), as_int32);
    case 6:
      return set(m.signal, read_varint(r, wire_type), as_int32);
    case 7:
      return set(m.error, read_string(r, wire_type), same);
  }
  return {};
}

Result<void> merge_field(KillSandboxResponse& m, uint32_t field, WireType wire_type, Reader& r) {
  if (field == 1) return set(m.id, read_varint(r, wire_type), as_int64);
  return set(m.status, read_varint(r, wire_type), as_int32);
}

// Messages without fields: merge_message never calls this.
Result<void> merge_field(ListSandboxesRequest&, uint32_t, WireType, Reader&) {
  return {};
}
Result<void> merge_field(GetMetricsRequest&, uint32_t, WireType, Reader&) {
  return {};
}

// Decodes one entry of the sandbox list. Integer fields differ in width: the ids of users keep 32
// bits, while the time, memory and CPU counters keep all 64.
Result<void> merge_field(SandboxInfo& m, uint32_t field, WireType wire_type, Reader& r) {
  switch (field) {
    case 1:
      return set(m.id, read_varint(r, wire_type), as_int64);
    case 2:
      return set(m.caller_uid, read_varint(r, wire_type), as_uint32);
    case 3:
      return set(m.uid, read_varint(r, wire_type), as_uint32);
    case 4:
      return set(m.executable, read_string(r, wire_type), same);
    case 5:
      return set(m.started_unix_ms, read_varint(r, wire_type), same);
    case 6:
      return set(m.memory_bytes, read_varint(r, wire_type), same);
    case 7:
      return set(m.cpu_time_ns, read_varint(r, wire_type), same);
    case 8: {
      auto value = read_varint(r, wire_type);
      if (!value) return std::unexpected(std::move(value.error()));
      // An enum value is an int32 on the wire: the low 32 bits, sign included.
      const int32_t number = as_int32(*value);
      // A number outside 0 to AllowList leaves network_mode as it was and is not an error, so one
      // unknown mode does not make the whole list undecodable. The bound relies on AllowList being
      // the highest enumerator; a mode added after it needs this line changed.
      if (number >= 0 && number <= static_cast<int32_t>(NetworkMode::AllowList))
        m.network_mode = static_cast<NetworkMode>(number);
      return {};
    }
  }
  return {};
}

Result<void> merge_field(ListSandboxesResponse& m, uint32_t, WireType wire_type, Reader& r) {
  auto bytes = read_nested(r, wire_type);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A fresh object for each occurrence: entries of a repeated message are appended, not merged
  // into each other. An entry that fails to decode is not added.
  SandboxInfo info;
  auto merged = merge_message(
      info, *bytes, sandbox_info_info,
      [](SandboxInfo& s, uint32_t f, WireType w, Reader& rr) { return merge_field(s, f, w, rr); });
  if (!merged) return merged;
  m.sandboxes.push_back(std::move(info));
  return {};
}

Result<void> merge_field(GetMetricsResponse& m, uint32_t, WireType wire_type, Reader& r) {
  return set(m.text, read_string(r, wire_type), same);
}

// The common path of the decode functions below. Empty input is valid and gives a default message.
// On failure the partly filled message is dropped and only the error is returned.
template <class Message>
Result<Message> decode(std::string_view bytes, const MessageInfo& info) {
  Message message;
  auto merged = merge_message(
      message, bytes, info,
      [](Message& m, uint32_t f, WireType w, Reader& r) { return merge_field(m, f, w, r); });
  if (!merged) return std::unexpected(std::move(merged.error()));
  return message;
}

// Encoding.

size_t varint_size(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The wire type fills the three low bits left by the shift and cannot change the length. Fields 1
// to 15 take one byte; field 16 gives 128 and takes two.
size_t key_size(uint32_t field) {
  return varint_size(uint64_t{field} << 3);
}

// Appends encoded fields to one string. The size passed in only reserves memory, but the lengths
// that callers write before nested messages must be exact, since the writer does not go back to
// correct them.
class Writer {
 public:
  explicit Writer(size_t size) { out_.reserve(size); }

  void varint(uint64_t value) {
    while (value >= 0x80) {
      // The cast keeps the low eight bits: seven bits of the value and the set top bit that
      // announces another byte. 300 is written as AC 02, which Reader::varint turns back into 300.
      out_.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  void key(uint32_t field, WireType wire_type) {
    // The inverse of Reader::key. Field 23 with LengthDelimited is 23 * 8 + 2 = 186 and is written
    // as BA 01.
    varint(uint64_t{field} << 3 | static_cast<uint64_t>(wire_type));
  }
  void varint_field(uint32_t field, uint64_t value) {
    key(field, WireType::Varint);
    varint(value);
  }
  // Also serves the bytes fields, since both kinds have the same layout of key, length and
  // content. The content is not checked, so text that is not UTF-8 would be written as it is and
  // refused by read_string.
  void string_field(uint32_t field, std::string_view value) {
    key(field, WireType::LengthDelimited);
    varint(value.size());
    out_.append(value);
  }
  void float_field(uint32_t field, float value) {
    key(field, WireType::ThirtyTwoBit);
    auto bits = std::bit_cast<uint32_t>(value);
    // Lowest byte first, as Reader::fixed expects it, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(bits >> (8 * i)));
  }
  // Moves the buffer out, so it is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Sign extension to 64 bits is what makes a negative int32 ten bytes long.
uint64_t int32_bits(int32_t value) {
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}
// The conversion keeps the bit pattern, so -1 becomes 2^64 - 1 and takes ten bytes as a varint.
uint64_t int64_bits(int64_t value) {
  return static_cast<uint64_t>(value);
}

size_t varint_field_size(uint32_t field, uint64_t value) {
  return key_size(field) + varint_size(value);
}
// The whole size of a length-delimited field. Five bytes in field 2 take 1 for the key, 1 for the
// length and 5 for the content, 7 in total.
size_t bytes_field_size(uint32_t field, size_t length) {
  return key_size(field) + varint_size(length) + length;
}

// Counts both halves even when they are empty, as write_request writes both without a condition.
size_t entry_size(const std::string& key, const std::string& value) {
  return bytes_field_size(1, key.size()) + bytes_field_size(2, value.size());
}

// Gives the length written before the nested statistics, so each line must match the writing code
// in encode(RunSandboxResponse). A difference would make the reader cut the nested message at the
// wrong byte and misread what follows.
size_t stats_size(const RunStats& s) {
  size_t size = 0;
  if (s.max_memory_usage_bytes) size += varint_field_size(1, *s.max_memory_usage_bytes);
  if (s.total_cpu_time_sec) size += varint_field_size(2, *s.total_cpu_time_sec);
  if (s.total_cpu_throttled_time_nano) {
    size += varint_field_size(3, *s.total_cpu_throttled_time_nano);
  }
  if (s.oom_killed) size += varint_field_size(4, *s.oom_killed ? 1 : 0);
  return size;
}

// Presence decides, not the value: rows set to 0 takes two bytes, absent rows take none. A
// terminal of 24 by 80 takes 2 + 2 = 4 bytes.
size_t terminal_size_size(const TerminalSize& t) {
  size_t size = 0;
  if (t.rows) size += varint_field_size(1, *t.rows);
  if (t.cols) size += varint_field_size(2, *t.cols);
  return size;
}

size_t caller_pipe_size(const CallerPipe& p) {
  size_t size = 0;
  if (p.pid) size += varint_field_size(1, *p.pid);
  // Measured after sign extension, as it is written: a descriptor of -1 takes ten bytes plus the
  // key.
  if (p.fd) size += varint_field_size(2, int32_bits(*p.fd));
  if (p.connection_fd) size += varint_field_size(3, int32_bits(*p.connection_fd));
  return size;
}

// Used to reserve memory for a request sent alone and as the length prefix of a request inside
// RunSandboxInput. The second use needs the exact size, so this must follow write_request field by
// field.
size_t encoded_size(const RunSandboxRequest& m) {
  size_t size = 0;
  auto string_size = [&](uint32_t field, const std::optional<std::string>& v) {
    if (v) size += bytes_field_size(field, v->size());
  };
  if (m.id) size += varint_field_size(1, int64_bits(*m.id));
  string_size(2, m.executable);
  for (const auto& arg : m.args) size += bytes_field_size(3, arg.size());
  string_size(4, m.rootfs);
  string_size(5, m.workdir);
  string_size(6, m.outside_ip);
  string_size(7, m.inside_ip);
  if (m.uid) size += varint_field_size(8, *m.uid);
  if (m.gid) size += varint_field_size(9, *m.gid);
  if (m.timeout) size += varint_field_size(10, *m.timeout);
  if (m.memory_limit) size += varint_field_size(11, *m.memory_limit);
  // A float takes four bytes whatever its value.
  if (m.cpu_quota) size += key_size(12) + 4;
  string_size(13, m.rw_mount);
  for (const auto& [key, value] : m.environment_variables) {
    // Each entry has its own key and length around the pair, in addition to the two fields inside
    // it.
    size += bytes_field_size(14, entry_size(key, value));
  }
  string_size(15, m.browser_downloads_mount);
  if (m.stream_output) size += varint_field_size(16, *m.stream_output ? 1 : 0);
  string_size(17, m.stdin_data);
  if (m.network_mode) size += varint_field_size(18, int32_bits(*m.network_mode));
  for (const auto& entry : m.network_allow) size += bytes_field_size(19, entry.size());
  if (m.tty) size += varint_field_size(20, *m.tty ? 1 : 0);
  if (m.terminal_size) size += bytes_field_size(21, terminal_size_size(*m.terminal_size));
  if (m.end_with_call) size += varint_field_size(22, *m.end_with_call ? 1 : 0);
  if (m.stdin_pipe) size += bytes_field_size(23, caller_pipe_size(*m.stdin_pipe));
  return size;
}

// Only used to reserve memory, as this message is not nested in another one here. The sizes of its
// nested parts are exact all the same, because encode writes those again as prefixes.
size_t encoded_size(const RunSandboxInput& m) {
  size_t size = 0;
  if (m.request) size += bytes_field_size(1, encoded_size(*m.request));
  if (m.stdin_data) size += bytes_field_size(2, m.stdin_data->size());
  if (m.stdin_eof) size += varint_field_size(3, *m.stdin_eof ? 1 : 0);
  if (m.signal) size += varint_field_size(4, int32_bits(*m.signal));
  if (m.resize) size += bytes_field_size(5, terminal_size_size(*m.resize));
  return size;
}

// The length prefix of a nested output chunk; it must match the two fields that
// encode(RunSandboxResponse) writes after it.
size_t chunk_size(const OutputChunk& c) {
  size_t size = 0;
  if (c.fd) size += varint_field_size(1, *c.fd);
  if (c.data) size += bytes_field_size(2, c.data->size());
  return size;
}

size_t encoded_size(const RunSandboxResponse& m) {
  size_t size = 0;
  if (m.id) size += varint_field_size(1, int64_bits(*m.id));
  if (m.status) size += varint_field_size(2, int32_bits(*m.status));
  if (m.stats) size += bytes_field_size(3, stats_size(*m.stats));
  if (m.output) size += bytes_field_size(4, chunk_size(*m.output));
  if (m.exit_code) size += varint_field_size(5, int32_bits(*m.exit_code));
  if (m.signal) size += varint_field_size(6, int32_bits(*m.signal));
  if (m.error) size += bytes_field_size(7, m.error->size());
  return size;
}

size_t encoded_size(const KillSandboxResponse& m) {
  size_t size = 0;
  if (m.id) size += varint_field_size(1, int64_bits(*m.id));
  if (m.status) size += varint_field_size(2, int32_bits(*m.status));
  return size;
}

// The length prefix of each entry in ListSandboxesResponse, so it must cover exactly what
// write_fields writes.
size_t encoded_size(const SandboxInfo& m) {
  size_t size = 0;
  if (m.id) size += varint_field_size(1, int64_bits(*m.id));
  if (m.caller_uid) size += varint_field_size(2, *m.caller_uid);
  if (m.uid) size += varint_field_size(3, *m.uid);
  if (m.executable) size += bytes_field_size(4, m.executable->size());
  if (m.started_unix_ms) size += varint_field_size(5, *m.started_unix_ms);
  if (m.memory_bytes) size += varint_field_size(6, *m.memory_bytes);
  if (m.cpu_time_ns) size += varint_field_size(7, *m.cpu_time_ns);
  if (m.network_mode)
    size += varint_field_size(8, int32_bits(static_cast<int32_t>(*m.network_mode)));
  return size;
}

// Shared by the encoder of a single SandboxInfo and by that of the list. It writes the fields
// alone; the list adds key and length before the call.
void write_fields(Writer& w, const SandboxInfo& m) {
  if (m.id) w.varint_field(1, int64_bits(*m.id));
  if (m.caller_uid) w.varint_field(2, *m.caller_uid);
  if (m.uid) w.varint_field(3, *m.uid);
  if (m.executable) w.string_field(4, *m.executable);
  if (m.started_unix_ms) w.varint_field(5, *m.started_unix_ms);
  if (m.memory_bytes) w.varint_field(6, *m.memory_bytes);
  if (m.cpu_time_ns) w.varint_field(7, *m.cpu_time_ns);
  if (m.network_mode) w.varint_field(8, int32_bits(static_cast<int32_t>(*m.network_mode)));
}

// Text form.

void append_quoted(std::string& out, std::string_view text) {
  out += base::text::quote(text, {.utf8 = false});
}

// Builds text such as TerminalSize { rows: Some(24), cols: None } through chained calls. Each
// field call returns the writer itself, and finish closes the brace and gives the string away.
class TextWriter {
 public:
  explicit TextWriter(std::string_view name) : out_(name) { out_.append(" {"); }

  // An absent field is printed as None instead of being left out, so a log line tells a missing
  // value from one set to zero or to an empty string.
  template <class T>
  TextWriter& field(std::string_view name, const std::optional<T>& value) {
    begin(name);
    if (!value) {
      out_.append("None");
    } else {
      out_.append("Some(");
      append(*value);
      out_.push_back(')');
    }
    return *this;
  }

  // A list has no absent state: an empty one prints as [].
  TextWriter& field(std::string_view name, const std::vector<std::string>& list) {
    begin(name);
    out_.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_.append(", ");
      append_quoted(out_, list[i]);
    }
    out_.push_back(']');
    return *this;
  }

  // Entries come out in the map's key order, so equal maps give equal text.
  TextWriter& field(std::string_view name, const std::map<std::string, std::string>& map) {
    begin(name);
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, value] : map) {
      if (!first) out_.append(", ");
      first = false;
      append_quoted(out_, key);
      out_.append(": ");
      append_quoted(out_, value);
    }
    out_.push_back('}');
    return *this;
  }

  // Only the length: bytes of a run's input or output stay out of the log.
  TextWriter& byte_count(std::string_view name, const std::optional<std::string>& bytes) {
    begin(name);
    out_.append(bytes ? fmt::format("Some({} bytes)", bytes->size()) : std::string("None"));
    return *this;
  }

  // Moves the text out, so the writer is not to be used afterwards.
  std::string finish() {
    out_.append(" }");
    return std::move(out_);
  }

 private:
  void begin(std::string_view name) {
    // The first field follows the opening brace after a space, and each later one follows a comma.
    out_.append(first_ ? " " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
  }
  // Strings need this overload to be quoted; the general template below would print them bare. The
  // nested messages have overloads of their own because they are rendered by to_text.
  void append(const std::string& value) { append_quoted(out_, value); }
  void append(const RunStats& value) { out_.append(to_text(value)); }
  void append(const OutputChunk& value) { out_.append(to_text(value)); }
  void append(const TerminalSize& value) { out_.append(to_text(value)); }
  void append(const CallerPipe& value) { out_.append(to_text(value)); }
  void append(const RunSandboxRequest& value) { out_.append(to_text(value)); }
  // Takes what has no overload above, such as integers, floats and booleans, and prints it in
  // fmt's default form.
  template <class T>
  void append(const T& value) {
    out_.append(fmt::format("{}", value));
  }

  std::string out_;
  bool first_ = true;
};

}  // namespace

// Joins the context in stored order, innermost field first. An invalid id inside the request of a
// RunSandboxInput reads "RunSandboxRequest.id: RunSandboxInput.request: invalid varint".
std::string DecodeError::text() const {
  std::string text;
  for (const auto& [message, field] : context) {
    text.append(message);
    text.push_back('.');
    text.append(field);
    text.append(": ");
  }
  text.append(description);
  return text;
}

std::expected<RunSandboxRequest, DecodeError> decode_run_sandbox_request(std::string_view bytes) {
  return decode<RunSandboxRequest>(bytes, run_sandbox_request_info);
}

std::expected<KillSandboxRequest, DecodeError> decode_kill_sandbox_request(std::string_view bytes) {
  return decode<KillSandboxRequest>(bytes, kill_sandbox_request_info);
}

std::expected<RunSandboxInput, DecodeError> decode_run_sandbox_input(std::string_view bytes) {
  return decode<RunSandboxInput>(bytes, run_sandbox_input_info);
}

std::expected<RunSandboxResponse, DecodeError> decode_run_sandbox_response(std::string_view bytes) {
  return decode<RunSandboxResponse>(bytes, run_sandbox_response_info);
}

std::expected<KillSandboxResponse, DecodeError> decode_kill_sandbox_response(
    std::string_view bytes) {
  return decode<KillSandboxResponse>(bytes, kill_sandbox_response_info);
}

// Writes a complete nested field: key, length, then content. The length comes from
// terminal_size_size, which tests the same two fields for presence.
static void write_terminal_size(Writer& w, uint32_t field, const TerminalSize& t) {
  w.key(field, WireType::LengthDelimited);
  w.varint(terminal_size_size(t));
  if (t.rows) w.varint_field(1, *t.rows);
  if (t.cols) w.varint_field(2, *t.cols);
}

// Writes the request's fields without any key or length around them, so that it serves both the
// request on its own and the one nested in RunSandboxInput. Absent fields are left out; fields
// present with a default value are written.
static void write_request(Writer& w, const RunSandboxRequest& m) {
  auto string_field = [&](uint32_t field, const std::optional<std::string>& v) {
    if (v) w.string_field(field, *v);
  };
  if (m.id) w.varint_field(1, int64_bits(*m.id));
  string_field(2, m.executable);
  for (const auto& arg : m.args) w.string_field(3, arg);
  string_field(4, m.rootfs);
  string_field(5, m.workdir);
  string_field(6, m.outside_ip);
  string_field(7, m.inside_ip);
  if (m.uid) w.varint_field(8, *m.uid);
  if (m.gid) w.varint_field(9, *m.gid);
  if (m.timeout) w.varint_field(10, *m.timeout);
  if (m.memory_limit) w.varint_field(11, *m.memory_limit);
  if (m.cpu_quota) w.float_field(12, *m.cpu_quota);
  string_field(13, m.rw_mount);
  for (const auto& [key, value] : m.environment_variables) {
    w.key(14, WireType::LengthDelimited);
    // The prefix counts both strings, so both are written below even when one is empty.
    w.varint(entry_size(key, value));
    w.string_field(1, key);
    w.string_field(2, value);
  }
  string_field(15, m.browser_downloads_mount);
  if (m.stream_output) w.varint_field(16, *m.stream_output ? 1 : 0);
  string_field(17, m.stdin_data);
  // Sign extended here and in encoded_size alike; using the plain 32-bit value in one of them
  // would make the sizes differ for negative numbers.
  if (m.network_mode) w.varint_field(18, int32_bits(*m.network_mode));
  for (const auto& entry : m.network_allow) w.string_field(19, entry);
  if (m.tty) w.varint_field(20, *m.tty ? 1 : 0);
  if (m.terminal_size) write_terminal_size(w, 21, *m.terminal_size);
  if (m.end_with_call) w.varint_field(22, *m.end_with_call ? 1 : 0);
  if (m.stdin_pipe) {
    w.key(23, WireType::LengthDelimited);
    // Must equal the bytes of the three conditional writes that follow.
    w.varint(caller_pipe_size(*m.stdin_pipe));
    if (m.stdin_pipe->pid) w.varint_field(1, *m.stdin_pipe->pid);
    if (m.stdin_pipe->fd) w.varint_field(2, int32_bits(*m.stdin_pipe->fd));
    if (m.stdin_pipe->connection_fd) w.varint_field(3, int32_bits(*m.stdin_pipe->connection_fd));
  }
}

std::string encode(const RunSandboxRequest& m) {
  Writer w(encoded_size(m));
  write_request(w, m);
  return w.take();
}

std::string encode(const RunSandboxInput& m) {
  Writer w(encoded_size(m));
  if (m.request) {
    w.key(1, WireType::LengthDelimited);
    // This length and the bytes write_request appends next come from the same unchanged object,
    // which is what keeps them equal.
    w.varint(encoded_size(*m.request));
    write_request(w, *m.request);
  }
  if (m.stdin_data) w.string_field(2, *m.stdin_data);
  if (m.stdin_eof) w.varint_field(3, *m.stdin_eof ? 1 : 0);
  if (m.signal) w.varint_field(4, int32_bits(*m.signal));
  if (m.resize) write_terminal_size(w, 5, *m.resize);
  return w.take();
}

std::string encode(const KillSandboxRequest& m) {
  // Sums the two optional fields in place, as this message has no encoded_size of its own.
  Writer w((m.id ? varint_field_size(1, int64_bits(*m.id)) : 0) +
           (m.signal ? varint_field_size(2, int32_bits(*m.signal)) : 0));
  if (m.id) w.varint_field(1, int64_bits(*m.id));
  if (m.signal) w.varint_field(2, int32_bits(*m.signal));
  return w.take();
}

std::string encode(const RunSandboxResponse& m) {
  Writer w(encoded_size(m));
  if (m.id) w.varint_field(1, int64_bits(*m.id));
  if (m.status) w.varint_field(2, int32_bits(*m.status));
  if (m.stats) {
    const RunStats& s = *m.stats;
    // Written even with no field of its own present: the field says that statistics were taken.
    w.key(3, WireType::LengthDelimited);
    w.varint(stats_size(s));
    if (s.max_memory_usage_bytes) w.varint_field(1, *s.max_memory_usage_bytes);
    if (s.total_cpu_time_sec) w.varint_field(2, *s.total_cpu_time_sec);
    if (s.total_cpu_throttled_time_nano) w.varint_field(3, *s.total_cpu_throttled_time_nano);
    if (s.oom_killed) w.varint_field(4, *s.oom_killed ? 1 : 0);
  }
  if (m.output) {
    const OutputChunk& c = *m.output;
    w.key(4, WireType::LengthDelimited);
    // A chunk with no field set is written with length 0, so the receiver still sees output as
    // present.
    w.varint(chunk_size(c));
    if (c.fd) w.varint_field(1, *c.fd);
    if (c.data) w.string_field(2, *c.data);
  }
  if (m.exit_code) w.varint_field(5, int32_bits(*m.exit_code));
  if (m.signal) w.varint_field(6, int32_bits(*m.signal));
  if (m.error) w.string_field(7, *m.error);
  return w.take();
}

std::string encode(const KillSandboxResponse& m) {
  Writer w(encoded_size(m));
  if (m.id) w.varint_field(1, int64_bits(*m.id));
  if (m.status) w.varint_field(2, int32_bits(*m.status));
  return w.take();
}

// Accepts empty input, and unknown fields too as long as they are well formed; malformed bytes
// still give an error although the message has no fields.
std::expected<ListSandboxesRequest, DecodeError> decode_list_sandboxes_request(
    std::string_view bytes) {
  return decode<ListSandboxesRequest>(bytes, list_sandboxes_request_info);
}

std::expected<GetMetricsRequest, DecodeError> decode_get_metrics_request(std::string_view bytes) {
  return decode<GetMetricsRequest>(bytes, get_metrics_request_info);
}

std::expected<ListSandboxesResponse, DecodeError> decode_list_sandboxes_response(
    std::string_view bytes) {
  return decode<ListSandboxesResponse>(bytes, list_sandboxes_response_info);
}

std::expected<GetMetricsResponse, DecodeError> decode_get_metrics_response(std::string_view bytes) {
  return decode<GetMetricsResponse>(bytes, get_metrics_response_info);
}

// A message without fields encodes to zero bytes, which its decoder accepts.
std::string encode(const ListSandboxesRequest&) {
  return {};
}

std::string encode(const GetMetricsRequest&) {
  return {};
}

std::string encode(const SandboxInfo& m) {
  Writer w(encoded_size(m));
  write_fields(w, m);
  return w.take();
}

// Each entry is measured twice: once to reserve the whole buffer and once as its length prefix. An
// empty list gives zero bytes.
std::string encode(const ListSandboxesResponse& m) {
  size_t size = 0;
  for (const auto& info : m.sandboxes) size += bytes_field_size(1, encoded_size(info));
  Writer w(size);
  for (const auto& info : m.sandboxes) {
    w.key(1, WireType::LengthDelimited);
    // Written even when it is 0, so an entry without any field set still counts as one sandbox in
    // the decoded list.
    w.varint(encoded_size(info));
    write_fields(w, info);
  }
  return w.take();
}

std::string encode(const GetMetricsResponse& m) {
  Writer w(m.text ? bytes_field_size(1, m.text->size()) : 0);
  // Text that is present but empty is written as a field of length 0, so decoding gives an empty
  // string and not an absent one.
  if (m.text) w.string_field(1, *m.text);
  return w.take();
}

// The fields follow the order of their numbers. The standard input is shown by its length alone,
// under the name the field table uses.
std::string to_text(const RunSandboxRequest& m) {
  return TextWriter("RunSandboxRequest")
      .field("id", m.id)
      .field("executable", m.executable)
      .field("args", m.args)
      .field("rootfs", m.rootfs)
      .field("workdir", m.workdir)
      .field("outside_ip", m.outside_ip)
      .field("inside_ip", m.inside_ip)
      .field("uid", m.uid)
      .field("gid", m.gid)
      .field("timeout", m.timeout)
      .field("memory_limit", m.memory_limit)
      .field("cpu_quota", m.cpu_quota)
      .field("rw_mount", m.rw_mount)
      .field("environment_variables", m.environment_variables)
      .field("browser_downloads_mount", m.browser_downloads_mount)
      .field("stream_output", m.stream_output)
      .byte_count("stdin", m.stdin_data)
      .field("network_mode", m.network_mode)
      .field("network_allow", m.network_allow)
      .field("tty", m.tty)
      .field("terminal_size", m.terminal_size)
      .field("end_with_call", m.end_with_call)
      .field("stdin_pipe", m.stdin_pipe)
      .finish();
}

std::string to_text(const CallerPipe& m) {
  return TextWriter("CallerPipe")
      .field("pid", m.pid)
      .field("fd", m.fd)
      .field("connection_fd", m.connection_fd)
      .finish();
}

std::string to_text(const TerminalSize& m) {
  return TextWriter("TerminalSize").field("rows", m.rows).field("cols", m.cols).finish();
}

// A nested request is rendered through the matching append overload, so it appears within Some( )
// in the same form as on its own, with its own stdin reduced to a length.
std::string to_text(const RunSandboxInput& m) {
  return TextWriter("RunSandboxInput")
      .field("request", m.request)
      .byte_count("stdin", m.stdin_data)
      .field("stdin_eof", m.stdin_eof)
      .field("signal", m.signal)
      .field("resize", m.resize)
      .finish();
}

std::string to_text(const KillSandboxRequest& m) {
  return TextWriter("KillSandboxRequest").field("id", m.id).field("signal", m.signal).finish();
}

std::string to_text(const RunStats& m) {
  return TextWriter("RunStats")
      .field("max_memory_usage_bytes", m.max_memory_usage_bytes)
      .field("total_cpu_time_sec", m.total_cpu_time_sec)
      .field("total_cpu_throttled_time_nano", m.total_cpu_throttled_time_nano)
      .field("oom_killed", m.oom_killed)
      .finish();
}

// The statistics and the output chunk are rendered by their own to_text, so the chunk's data shows
// up as a byte count here too.
std::string to_text(const RunSandboxResponse& m) {
  return TextWriter("RunSandboxResponse")
      .field("id", m.id)
      .field("status", m.status)
      .field("stats", m.stats)
      .field("output", m.output)
      .field("exit_code", m.exit_code)
      .field("signal", m.signal)
      .field("error", m.error)
      .finish();
}

std::string to_text(const OutputChunk& m) {
  return TextWriter("OutputChunk").field("fd", m.fd).byte_count("data", m.data).finish();
}

std::string to_text(const KillSandboxResponse& m) {
  return TextWriter("KillSandboxResponse").field("id", m.id).field("status", m.status).finish();
}

}  // namespace qo::api
