// A run's output on its way to the caller: the chunks the run's thread reads, coalesced per
// descriptor into messages of at most MAX_CHUNK bytes and written one at a time to the call, then
// the final message after the last of them. What waits to be written is bounded by LIMIT: above
// it the sink has no room and the run's pipes are left unread, so that a slow reader slows the
// program instead of growing the daemon's memory. Once the caller is gone, output is dropped as it
// comes and the run goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "daemon/server.h"
#include "launcher/child.h"

namespace qo::daemon {

class OutputStream final : public launcher::OutputSink,
                           public std::enable_shared_from_this<OutputStream> {
 public:
  static constexpr std::size_t MAX_CHUNK = 64 * 1024;
  static constexpr std::size_t LIMIT = 1024 * 1024;
  // What each waiting chunk costs beyond its bytes: a program alternating one-byte writes to its
  // two descriptors must not queue a million chunks for its 1 MiB.
  static constexpr std::size_t CHUNK_COST = 64;

  // Nothing when no eventfd can be made.
  static std::shared_ptr<OutputStream> create(std::int64_t id,
                                              std::shared_ptr<ResponseStream> responses);

  void take(int fd, std::string_view data) override;
  bool has_room() const override;
  int room_fd() const override { return room_.get(); }

  // Offers the final message once every chunk before it has been written (at once when none
  // waits). False when the caller is already known to be gone.
  bool finish(std::string encoded_final);

  struct Token {};
  OutputStream(Token, std::int64_t id, std::shared_ptr<ResponseStream> responses,
               base::UniqueFd room);

 private:
  struct Chunk {
    int fd;
    std::string data;
  };

  // With the lock held: the next message to write, if one waits and none is under way.
  std::optional<std::string> next_message();
  void start(std::string encoded);
  void written(bool ok);
  void update_room();

  const std::int64_t id_;
  const std::shared_ptr<ResponseStream> responses_;
  base::UniqueFd room_;  // eventfd: readable while there is room
  mutable std::mutex mutex_;
  std::deque<Chunk> chunks_;
  std::size_t queued_ = 0;  // bytes waiting, plus CHUNK_COST for each chunk of them
  bool writing_ = false;
  bool gone_ = false;
  bool room_signalled_ = true;
  std::optional<std::string> final_;
};

}  // namespace qo::daemon
