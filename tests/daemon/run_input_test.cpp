#include "daemon/run_input.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

using qo::api::RunSandboxInput;
using qo::daemon::RunInput;

// Everything waiting, taken as a pipe would take it: half of what is offered at a time.
std::string drain(RunInput& input) {
  std::string taken;
  while (true) {
    const std::string_view waiting = input.available();
    if (waiting.empty()) return taken;
    const std::size_t part = std::max<std::size_t>(1, waiting.size() / 2);
    taken.append(waiting.substr(0, part));
    input.consume(part);
  }
}

bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

std::vector<grpc::Slice> pieces(std::initializer_list<std::string> texts) {
  std::vector<grpc::Slice> slices;
  for (const auto& text : texts) slices.emplace_back(text);
  return slices;
}

TEST(RunInputTest, BytesComeOutInOrderAndTheEndAfterThem) {
  auto input = RunInput::create();
  ASSERT_TRUE(input);
  EXPECT_FALSE(readable(input->ready_fd()));
  EXPECT_TRUE(input->take(RunSandboxInput{.stdin_data = "ab"}, {}));
  EXPECT_TRUE(input->take_stdin(pieces({"cd", "", std::string(100, 'e')}), {}));
  EXPECT_TRUE(readable(input->ready_fd()));
  input->end_of_call();
  EXPECT_FALSE(input->finished());
  EXPECT_EQ(drain(*input), "abcd" + std::string(100, 'e'));
  EXPECT_TRUE(input->finished());
  EXPECT_TRUE(readable(input->ready_fd()));
  // Input after its end goes nowhere.
  EXPECT_TRUE(input->take_stdin(pieces({"late"}), {}));
  EXPECT_TRUE(input->available().empty());
}

// The bound is on memory, not bytes alone: a caller sending a byte per message fills the input
// long before a megabyte of them waits.
TEST(RunInputTest, OneByteMessagesFillItByTheMemoryTheyHold) {
  auto input = RunInput::create();
  int resumed = 0;
  std::size_t taken = 1;
  while (input->take_stdin(pieces({"x"}), [&] { ++resumed; })) ++taken;
  EXPECT_LT(taken, RunInput::LIMIT / 32);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(drain(*input).size(), taken);
  EXPECT_EQ(resumed, 1);
}

TEST(RunInputTest, LargeInputWaitsUpToTheLimitAndClosingResumesTheCall) {
  auto input = RunInput::create();
  int resumed = 0;
  const std::string block(64 << 10, 'b');
  std::size_t held = block.size();
  while (input->take(RunSandboxInput{.stdin_data = block}, [&] { ++resumed; }))
    held += block.size();
  EXPECT_GE(held, RunInput::LIMIT - block.size());
  EXPECT_LE(held, RunInput::LIMIT + block.size());
  // The program takes no more input: what waits is dropped and the call reads on.
  input->close();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(input->available().empty());
  EXPECT_TRUE(input->finished());
  EXPECT_TRUE(input->take_stdin(pieces({"more"}), [&] { ++resumed; }));
  EXPECT_TRUE(input->available().empty());
}

// Pieces that are views of gRPC's read buffers count as the buffers they keep alive: many small
// views of them would otherwise hold far more memory than the bound says.
TEST(RunInputTest, SharedPiecesCountAsTheBuffersTheyKeep) {
  auto input = RunInput::create();
  const grpc::Slice read_buffer(std::string(RunInput::READ_BUFFER_COST, 'r'));
  std::size_t taken = 1;
  while (input->take_stdin({read_buffer.sub(0, RunInput::COPY_BELOW)}, [] {})) ++taken;
  EXPECT_LE(taken, RunInput::LIMIT / RunInput::READ_BUFFER_COST + 1);
  EXPECT_EQ(drain(*input).size(), taken * RunInput::COPY_BELOW);
}

// Signals sent before the run exists wait for it in order, up to a bound; one beyond it, or an
// undeliverable one, is logged once however often it comes.
TEST(RunInputTest, SignalsBeforeTheRunWaitInOrderUpToABound) {
  qo::base::log::CaptureLog log;
  auto input = RunInput::create();
  const std::vector<int> sent{SIGTSTP, SIGCONT, SIGTSTP};
  for (int signal_number : sent) input->take(RunSandboxInput{.signal = signal_number}, {});
  for (int i = 0; i < 1000; ++i) {
    input->take(RunSandboxInput{.signal = SIGSTOP}, {});
    input->take(RunSandboxInput{.signal = SIGUSR1}, {});
  }
  std::vector<int> delivered;
  input->attach({.signal = [&](int signal_number) { delivered.push_back(signal_number); },
                 .resize = [](const qo::api::TerminalSize&) {}});
  ASSERT_EQ(delivered.size(), RunInput::MAX_PENDING_SIGNALS);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), delivered.begin()));
  // Once the run exists, each is passed on as it comes.
  for (int i = 0; i < 100; ++i) input->take(RunSandboxInput{.signal = SIGUSR2}, {});
  EXPECT_EQ(delivered.size(), RunInput::MAX_PENDING_SIGNALS + 100);
  EXPECT_EQ(std::ranges::count_if(log.lines(),
                                  [](const std::string& line) {
                                    return line.find("Input with signal") != std::string::npos;
                                  }),
            1);
}

}  // namespace
