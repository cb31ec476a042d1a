// An interactive run's input on its way from the caller to the program: standard input as it
// arrives, held up to LIMIT bytes of memory (above it the call reads no further message until the
// program has taken some, so a caller that sends faster than the program reads is slowed by gRPC's
// own flow control instead of growing the daemon's memory), and the caller's signals and terminal
// sizes, held until the run exists and then passed to it at once.
#pragma once

#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "launcher/child.h"
#include "sandbox-grpc/codec.h"

namespace qo::daemon {

// Whether a KillSandbox or an interactive input may carry this signal.
bool deliverable_signal(std::int32_t signal_number);

class RunInput final : public launcher::InputSource {
 public:
  static constexpr std::size_t LIMIT = 1024 * 1024;
  // What each piece of input costs beyond its bytes while it waits: a caller sending one byte per
  // message must not hold a million entries of the queue for its 1 MiB.
  static constexpr std::size_t PIECE_COST = 64;
  // A piece taken from gRPC is a view of one of its socket reads, whose buffer (at most this
  // large) lives as long as any piece of it: such a piece counts as the whole buffer.
  static constexpr std::size_t READ_BUFFER_COST = 64 * 1024;
  // Smaller pieces are copied out instead (cheap, and exact), so that input sent a little at a
  // time does not count as whole read buffers.
  static constexpr std::size_t COPY_BELOW = 4 * 1024;
  // Signals that wait for the run to exist, in order; later ones are dropped.
  static constexpr std::size_t MAX_PENDING_SIGNALS = 64;

  // Nothing when no eventfd can be made.
  static std::shared_ptr<RunInput> create();

  // How the run takes the caller's controls.
  struct Controls {
    std::function<void(int signal_number)> signal;
    std::function<void(const api::TerminalSize& size)> resize;
  };

  // One message of the caller's (its request aside). True when the call may read the next message
  // at once; false when the input is full: `resume` is called once there is room again (on the
  // thread that made it), and the call reads on then.
  bool take(api::RunSandboxInput&& message, std::function<void()> resume);
  // A message of standard input's bytes alone, as pieces of gRPC's own buffers: large pieces are
  // written to the program from there, so at full speed the daemon copies no byte itself. As
  // `take`.
  bool take_stdin(std::vector<grpc::Slice> pieces, std::function<void()> resume);
  // The caller sends no more (its input half-closed, or the call ended): the end of stdin.
  void end_of_call();

  // The run starts taking controls: those that came before it are delivered now. `detach` drops
  // them again (the run has ended; later controls are dropped).
  void attach(Controls controls);
  void detach();

  std::string_view available() override;
  void consume(std::size_t count) override;
  bool finished() const override;
  int ready_fd() const override { return ready_.get(); }
  void close() override;

  struct Token {};
  RunInput(Token, base::UniqueFd ready) : ready_(std::move(ready)) {}

 private:
  // With the lock held: the eventfd readable exactly while bytes wait or the input has finished.
  void update_ready();
  // With the lock held: the bytes go behind those waiting (nowhere after the input's end, or once
  // the program takes none), counted with `overhead` more until they have all been taken.
  void queue(grpc::Slice bytes, std::size_t overhead);
  // With the lock held: whether the call may read on; if not, `resume` is kept for when it may.
  bool has_room(std::function<void()>& resume);

  base::UniqueFd ready_;
  mutable std::mutex mutex_;
  struct Piece {
    grpc::Slice bytes;
    std::size_t overhead;
  };
  std::deque<Piece> chunks_;
  std::size_t front_taken_ = 0;  // of chunks_.front()
  std::size_t queued_ = 0;       // bytes waiting, plus each piece's overhead
  bool ended_ = false;
  bool closed_ = false;
  bool ready_signalled_ = false;
  std::function<void()> resume_;
  std::optional<Controls> controls_;
  std::vector<int> pending_signals_;
  bool ignored_signal_logged_ = false;
  std::optional<api::TerminalSize> pending_size_;
};

}  // namespace qo::daemon
