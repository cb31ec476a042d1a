// Conversions between gRPC's message buffers and the plain bytes the daemon's codecs work on.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qo::daemon {

// All bytes of `buffer` in one string; empty when the buffer cannot be read.
std::string to_bytes(const grpc::ByteBuffer& buffer);

// When `buffer` holds a protobuf message made of one length-delimited field `field` and nothing
// else, that field's bytes as pieces of the buffer's own slices, shared and not copied (empty
// pieces left out); nothing otherwise (the caller then decodes the whole message). An interactive
// run's input is mostly such messages, at the speed of the caller's pipe: decoding them would
// copy each byte once more on its way to the program, and allocate and free a buffer per message.
std::optional<std::vector<grpc::Slice>> only_field_slices(const grpc::ByteBuffer& buffer,
                                                          std::uint32_t field);

// A buffer holding a copy of `bytes`.
grpc::ByteBuffer to_byte_buffer(const std::string& bytes);

}  // namespace qo::daemon
