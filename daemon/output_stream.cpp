/*
 * Queues a program's output and feeds it to the call as a chain of single writes. Taking data
 * starts a write only when none is under way; each completion then starts the next, and the final
 * message goes out once the queue is empty. The mutex guards the queue and flags shared by the
 * producing side and the completion callback. Messages are picked under the lock but handed to the
 * call after it is released, because a refused write re-enters `written`, which locks again.
 */
#include "daemon/output_stream.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "sandbox-grpc/codec.h"

namespace qo::daemon {

std::shared_ptr<OutputStream> OutputStream::create(std::int64_t id,
                                                   std::shared_ptr<ResponseStream> responses) {
  // The count starts at 1 to agree with `room_signalled_`, which starts true.
  base::UniqueFd room(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!room) return nullptr;
  return std::make_shared<OutputStream>(Token{}, id, std::move(responses), std::move(room));
}

OutputStream::OutputStream(Token, std::int64_t id, std::shared_ptr<ResponseStream> responses,
                           base::UniqueFd room)
    : id_(id), responses_(std::move(responses)), room_(std::move(room)) {}

void OutputStream::take(int fd, std::string_view data) {
  std::optional<std::string> message;
  {
    std::lock_guard lock(mutex_);
    if (gone_ || responses_->client_gone()) {
      gone_ = true;
      chunks_.clear();
      queued_ = 0;
      update_room();
      return;
    }
    // All of `data` is queued even if that passes LIMIT; the bound relies on the producer checking
    // for room first. With nothing waiting, 100,000 bytes become chunks of 65,536 and 34,464, and
    // `queued_` grows by 100,128.
    while (!data.empty()) {
      // Small writes join the last chunk still waiting, as long as it is of the same descriptor.
      if (chunks_.empty() || chunks_.back().fd != fd || chunks_.back().data.size() >= MAX_CHUNK) {
        chunks_.push_back({fd, {}});
        queued_ += CHUNK_COST;
      }
      std::string& last = chunks_.back().data;
      const std::size_t taken = std::min(data.size(), MAX_CHUNK - last.size());
      last.append(data.substr(0, taken));
      data.remove_prefix(taken);
      queued_ += taken;
    }
    message = next_message();
    update_room();
  }
  if (message) start(std::move(*message));
}

bool OutputStream::has_room() const {
  std::lock_guard lock(mutex_);
  return gone_ || queued_ < LIMIT;
}

bool OutputStream::finish(std::string encoded_final) {
  {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    // Checked under the lock `written` takes, so a completion either sees `final_` or has already
    // left the queue idle.
    if (writing_ || !chunks_.empty()) {
      final_ = std::move(encoded_final);
      return true;
    }
  }
  return responses_->offer(std::move(encoded_final));
}

std::optional<std::string> OutputStream::next_message() {
  if (writing_ || chunks_.empty()) return std::nullopt;
  Chunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  // A message being written no longer counts towards LIMIT.
  queued_ -= chunk.data.size() + CHUNK_COST;
  writing_ = true;
  api::RunSandboxResponse response;
  response.id = id_;
  response.output = api::OutputChunk{static_cast<uint32_t>(chunk.fd), std::move(chunk.data)};
  return api::encode(response);
}

void OutputStream::start(std::string encoded) {
  // The callback keeps this stream, and with it the call, until the write is done.
  if (!responses_->write(std::move(encoded),
                         [self = shared_from_this()](bool ok) { self->written(ok); }))
    written(false);
}

void OutputStream::written(bool ok) {
  std::optional<std::string> message;
  std::optional<std::string> last;
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (!ok) {
      // The caller is gone: what waits and what comes is dropped.
      gone_ = true;
      chunks_.clear();
      queued_ = 0;
      final_.reset();
    }
    // After a failure the queue is empty, so this yields nothing and the recursion through `start`
    // ends.
    message = next_message();
    if (!message && !writing_ && final_) last = std::exchange(final_, std::nullopt);
    update_room();
  }
  if (message) start(std::move(*message));
  if (last) responses_->offer(std::move(*last));
}

// The eventfd's count is non-zero exactly while there is room, so that a poll on it sees a level.
void OutputStream::update_room() {
  // A departed caller counts as room, so the pipes keep being drained.
  const bool room = gone_ || queued_ < LIMIT;
  if (room == room_signalled_) return;
  if (room) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(room_.get(), &one, sizeof one);
  } else {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(room_.get(), &count, sizeof count);
  }
  room_signalled_ = room;
}

}  // namespace qo::daemon
