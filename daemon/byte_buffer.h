// Conversions between gRPC's message buffers and the plain bytes the daemon's codecs work on.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <string>

namespace qo::daemon {

// All bytes of `buffer` in one string; empty when the buffer cannot be read.
std::string to_bytes(const grpc::ByteBuffer& buffer);

// A buffer holding a copy of `bytes`.
grpc::ByteBuffer to_byte_buffer(const std::string& bytes);

}  // namespace qo::daemon
