#include "daemon/output_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using qo::daemon::OutputStream;

// A caller that has stopped reading: the first write never completes until `complete` is called.
class StalledCaller final : public qo::daemon::ResponseStream {
 public:
  bool offer(std::string) override { return true; }
  void fail(int, std::string) override {}
  bool write(std::string encoded, std::function<void(bool)> written) override {
    messages.push_back(std::move(encoded));
    pending = std::move(written);
    return true;
  }
  void complete() { std::exchange(pending, nullptr)(true); }

  std::vector<std::string> messages;
  std::function<void(bool)> pending;
};

// The bound counts what the chunks hold, not their bytes alone: a program alternating one-byte
// writes to its standard output and error runs out of room long before a megabyte of them waits.
TEST(OutputStreamTest, OneByteChunksRunOutOfRoomByTheMemoryTheyHold) {
  auto caller = std::make_shared<StalledCaller>();
  auto stream = OutputStream::create(7, caller);
  ASSERT_TRUE(stream);
  std::size_t taken = 0;
  while (stream->has_room()) stream->take(1 + taken++ % 2, "x");
  EXPECT_LT(taken, OutputStream::LIMIT / 32);
  // The first chunk went out at once; once the caller reads again, room comes back.
  ASSERT_EQ(caller->messages.size(), 1u);
  while (caller->pending && !stream->has_room()) caller->complete();
  EXPECT_TRUE(stream->has_room());
  // A write under way holds the stream: the rest goes out, as gRPC would take it.
  while (caller->pending) caller->complete();
}

}  // namespace
