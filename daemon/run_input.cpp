#include "daemon/run_input.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "base/log.h"

namespace qo::daemon {

namespace {
constexpr std::string_view LOG_TARGET = "qo_sandboxd::service";
}  // namespace

bool deliverable_signal(std::int32_t signal_number) {
  // SIGSTOP would stop the sandbox's init, which cannot pass it on, and not the program.
  return signal_number >= 1 && signal_number <= SIGRTMAX && signal_number != SIGSTOP;
}

std::shared_ptr<RunInput> RunInput::create() {
  base::UniqueFd ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ready) return nullptr;
  return std::make_shared<RunInput>(Token{}, std::move(ready));
}

bool RunInput::take(api::RunSandboxInput&& message, std::function<void()> resume) {
  std::optional<Controls> controls;
  std::vector<int> signals;
  std::optional<api::TerminalSize> size;
  bool room = true;
  {
    std::lock_guard lock(mutex_);
    if (message.signal) {
      const bool deliverable = deliverable_signal(*message.signal);
      if (deliverable && controls_) {
        signals.push_back(*message.signal);
      } else if (deliverable && pending_signals_.size() < MAX_PENDING_SIGNALS) {
        pending_signals_.push_back(*message.signal);
      } else if (!ignored_signal_logged_) {
        // Once per run: a caller repeating it must not fill the daemon's log.
        ignored_signal_logged_ = true;
        if (deliverable)
          base::log::warn(LOG_TARGET,
                          "Input with signal {} ignored: {} signals already wait for the run",
                          *message.signal, MAX_PENDING_SIGNALS);
        else
          base::log::warn(LOG_TARGET, "Input with signal {} ignored: it cannot be delivered",
                          *message.signal);
      }
    }
    if (message.resize) {
      if (controls_)
        size = message.resize;
      else
        pending_size_ = message.resize;
    }
    if (controls_ && (!signals.empty() || size)) controls = controls_;
    // Rare: the usual message of bytes alone comes through take_stdin, without this copy.
    if (message.stdin_data) queue(grpc::Slice(*message.stdin_data), PIECE_COST);
    if (message.stdin_eof.value_or(false)) ended_ = true;
    update_ready();
    room = has_room(resume);
  }
  // Outside the lock: a signal goes through the runner, which takes locks of its own.
  if (controls) {
    for (int signal_number : signals) controls->signal(signal_number);
    if (size) controls->resize(*size);
  }
  return room;
}

bool RunInput::take_stdin(std::vector<grpc::Slice> pieces, std::function<void()> resume) {
  std::lock_guard lock(mutex_);
  for (auto& piece : pieces) {
    if (piece.size() < COPY_BELOW)
      queue(grpc::Slice(piece.begin(), piece.size()), PIECE_COST);
    else
      queue(std::move(piece),
            PIECE_COST + (READ_BUFFER_COST - std::min(READ_BUFFER_COST, piece.size())));
  }
  update_ready();
  return has_room(resume);
}

void RunInput::queue(grpc::Slice bytes, std::size_t overhead) {
  // Input after its end, or once the program takes none, goes nowhere.
  if (bytes.size() == 0 || ended_ || closed_) return;
  queued_ += bytes.size() + overhead;
  chunks_.push_back({std::move(bytes), overhead});
}

bool RunInput::has_room(std::function<void()>& resume) {
  if (queued_ < LIMIT || closed_) return true;
  resume_ = std::move(resume);
  return false;
}

void RunInput::end_of_call() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  update_ready();
}

void RunInput::attach(Controls controls) {
  std::vector<int> signals;
  std::optional<api::TerminalSize> size;
  {
    std::lock_guard lock(mutex_);
    controls_ = controls;
    signals.swap(pending_signals_);
    size = std::exchange(pending_size_, std::nullopt);
  }
  for (int signal_number : signals) controls.signal(signal_number);
  if (size) controls.resize(*size);
}

void RunInput::detach() {
  std::optional<Controls> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(controls_);
}

std::string_view RunInput::available() {
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) return {};
  // The front chunk stays where it is until consumed: later chunks go behind it, and a deque's
  // elements do not move when it grows at the back (a small slice's bytes are inside it).
  const grpc::Slice& front = chunks_.front().bytes;
  return std::string_view(reinterpret_cast<const char*>(front.begin()) + front_taken_,
                          front.size() - front_taken_);
}

void RunInput::consume(std::size_t count) {
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    while (count > 0 && !chunks_.empty()) {
      const std::size_t left = chunks_.front().bytes.size() - front_taken_;
      const std::size_t taken = std::min(left, count);
      front_taken_ += taken;
      queued_ -= taken;
      count -= taken;
      if (front_taken_ == chunks_.front().bytes.size()) {
        queued_ -= chunks_.front().overhead;
        chunks_.pop_front();
        front_taken_ = 0;
      }
    }
    update_ready();
    if (queued_ < LIMIT) resume = std::exchange(resume_, nullptr);
  }
  if (resume) resume();
}

bool RunInput::finished() const {
  std::lock_guard lock(mutex_);
  return closed_ || (ended_ && chunks_.empty());
}

void RunInput::close() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    chunks_.clear();
    front_taken_ = 0;
    queued_ = 0;
    update_ready();
    // The call reads on, so that the caller is never left waiting on a full input.
    resume = std::exchange(resume_, nullptr);
  }
  if (resume) resume();
}

void RunInput::update_ready() {
  const bool ready = closed_ || ended_ || !chunks_.empty();
  if (ready == ready_signalled_) return;
  if (ready) {
    const std::uint64_t one = 1;
    (void)!::write(ready_.get(), &one, sizeof one);
  } else {
    std::uint64_t drained = 0;
    (void)!::read(ready_.get(), &drained, sizeof drained);
  }
  ready_signalled_ = ready;
}

}  // namespace qo::daemon
