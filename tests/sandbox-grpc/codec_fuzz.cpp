// libFuzzer target for the codec's decoders (built by scripts/fuzz-codec.sh). Whatever decodes
// must encode to bytes that decode to the same record again; nothing may crash or leak.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sandbox-grpc/codec.h"

namespace {

template <class Decode>
void check(std::string_view input, Decode decode) {
  auto first = decode(input);
  if (!first) {
    if (first.error().text().empty()) std::abort();
    return;
  }
  auto bytes = qo::api::encode(*first);
  auto second = decode(bytes);
  // Compared through the encoding, so that a NaN cpu_quota equals itself.
  if (!second || qo::api::encode(*second) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input, qo::api::decode_run_sandbox_request);
  check(input, qo::api::decode_kill_sandbox_request);
  check(input, qo::api::decode_run_sandbox_response);
  check(input, qo::api::decode_kill_sandbox_response);
  if (auto request = qo::api::decode_run_sandbox_request(input)) {
    if (qo::api::to_text(*request).empty()) std::abort();
  }
  return 0;
}
