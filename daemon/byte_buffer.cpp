/*
 * Copies gRPC message buffers to and from strings, and reads the payload of a one-field protobuf
 * message without decoding it. For the latter, the leading bytes are gathered into a flat array,
 * the key and length are parsed there, and the slices are returned with that header cut off.
 */
#include "daemon/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qo::daemon {

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const auto& slice : slices)
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

std::optional<std::vector<grpc::Slice>> only_field_slices(const grpc::ByteBuffer& buffer,
                                                          std::uint32_t field) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return std::nullopt;
  // The key and the length: at most 5 + 10 bytes, which may straddle slices.
  unsigned char head[15];
  std::size_t head_size = 0;
  for (const auto& slice : slices) {
    const std::size_t taken = std::min(sizeof head - head_size, slice.size());
    std::memcpy(head + head_size, slice.begin(), taken);
    head_size += taken;
    if (head_size == sizeof head) break;
  }
  std::size_t at = 0;
  auto varint = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && at < head_size; shift += 7) {
      const unsigned char byte = head[at++];
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  };
  constexpr std::uint64_t LENGTH_DELIMITED = 2;
  const auto key = varint();
  if (!key || *key != ((static_cast<std::uint64_t>(field) << 3) | LENGTH_DELIMITED))
    return std::nullopt;
  const auto length = varint();
  // The field must end exactly where the message ends. For field 1 with five bytes the header is
  // 0a 05, so `at` is 2 and the length must equal 7 - 2; a further field or a cut-off one fails
  // here.
  if (!length || *length != buffer.Length() - at) return std::nullopt;
  std::vector<grpc::Slice> pieces;
  pieces.reserve(slices.size());
  std::size_t skip = at;
  for (auto& slice : slices) {
    const std::size_t skipped = std::min(skip, slice.size());
    skip -= skipped;
    // Drops slices used up by the header, and empty ones too, since 0 == 0.
    if (skipped == slice.size()) continue;
    pieces.push_back(skipped == 0 ? std::move(slice) : slice.sub(skipped, slice.size()));
  }
  return pieces;
}

grpc::ByteBuffer to_byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace qo::daemon
