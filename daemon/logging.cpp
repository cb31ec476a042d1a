/*
 * Formats log records into UTC text lines and writes them to standard output and to a size-limited
 * file with numbered archives. Configuring builds the two sinks, installs a backend and then
 * deletes files named by the former scheme. With background delivery a record is copied into a
 * shared queue, and a detached writer thread takes batches from it and passes them to the sinks;
 * otherwise the logging thread calls the sinks itself. Draining and the writer thread share one
 * routine that admits one writer at a time, which keeps the queue's order. Failures of the outputs
 * go to standard error.
 */
#include "daemon/logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/io_error.h"
#include "base/unique_fd.h"

namespace qo::daemon {

namespace {

using base::errno_text;
using base::UniqueFd;
using base::log::Backend;
using base::log::backend_installed;
using base::log::current_thread_name;
using base::log::install_backend;
using base::log::Level;
using base::log::level_name;
using base::log::starts_scalar;

// 5 MiB (5 * 1024 * 1024). With archives .1, the newest, to .20 and the active file, the log takes
// up about 105 MiB at most.
constexpr uint64_t ROLL_SIZE = 5242880;
constexpr unsigned ARCHIVE_BASE = 1;
constexpr unsigned ARCHIVE_COUNT = 20;
constexpr unsigned OLD_SCHEME_LAST_INDEX = 20;

// "{step}: {description} (os error {code})", the errno kept.
std::unexpected<base::IoError> failed(std::string step, int code) {
  return std::unexpected(base::IoError::failed(std::move(step), code));
}

// Failures of an output cannot be logged through the outputs themselves.
void report(std::string_view text) {
  std::string line = fmt::format("qo-sandboxd: logging: {}\n", text);
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// The log holds every sandbox's output: readable by the daemon's group (operators), not by
// every local user.
constexpr mode_t LOG_FILE_MODE = 0640;
constexpr mode_t LOG_FOLDER_MODE = 0750;

base::IoResult<base::UniqueFd> open_for_append(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_FILE_MODE);
  if (fd < 0) return base::last_os_error();
  base::UniqueFd file(fd);
  // A file left by an earlier version may be readable by everyone.
  struct stat st {};
  // Takes away permission bits outside 0640 and adds none: 0644 becomes 0640, while 0600 is left
  // as it is. The mode given to open counts just when the file is created.
  if (::fstat(fd, &st) == 0 && (st.st_mode & ~LOG_FILE_MODE & 0777) != 0 &&
      ::fchmod(fd, st.st_mode & LOG_FILE_MODE & 0777) != 0)
    return base::last_os_error();
  return file;
}

// Widths in the line layout count Unicode scalar values.
size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for (char byte : text) count += starts_scalar(byte);
  return count;
}

std::string_view first_scalars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Cuts before the scalar that follows the first `count`: with count 2, "abc" stops at index 2
    // and gives "ab". Cutting at the start of a scalar never splits a multi-byte character.
    if (starts_scalar(text[i]) && seen++ == count) return text.substr(0, i);
  }
  return text;
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

void append_right_aligned(spdlog::memory_buf_t& dest, std::string_view text, size_t width) {
  size_t count = scalar_count(text);
  // A text that is too long loses its end, so the column keeps its width. "qo_sandboxd::server"
  // has 19 scalars and gets one space before it in a column of 20.
  if (count > width) {
    append(dest, first_scalars(text, width));
    return;
  }
  for (size_t i = count; i < width; ++i) dest.push_back(' ');
  append(dest, text);
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::debug:
      return Level::Debug;
    default:
      return Level::Trace;
  }
}

// "2020-03-01 07:05:09.042 [           main] [ qo_sandboxd::server] INFO  - message". The target
// travels in the record's logger name.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since_epoch = msg.time.time_since_epoch();
    std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
    auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                   utc.tm_sec, millis);
    // The name is asked for on the thread that formats, so a record formatted on another thread
    // needs its own thread's name set first, as the background writer does.
    char name_buffer[32];
    append_right_aligned(dest, current_thread_name(name_buffer), 15);
    append(dest, "] [");
    append_right_aligned(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                         20);
    fmt::format_to(std::back_inserter(dest), "] {:<5} - ", level_name(from_spdlog(msg.level)));
    append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// base_sink holds its mutex around sink_it_, so lines from several threads do not mix. The line
// goes straight to the descriptor without a stdio buffer, which leaves flush_ nothing to do.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink() : base_sink(std::make_unique<LineFormatter>()) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (base::write_all_raw(STDOUT_FILENO, line.data(), line.size()) != 0)
      report(fmt::format("writing to stdout failed: {}", base::errno_text(errno)));
  }
  void flush_() override {}
};

// Archives "{pattern with the index}" from `base` (newest) to `base + count - 1` (oldest).
class FixedWindowRoller {
 public:
  static base::IoResult<FixedWindowRoller> create(std::string pattern, unsigned base,
                                                  unsigned count) {
    size_t slot = pattern.find("{}");
    // Exactly one {} is accepted, because `archive` replaces just the one at `slot_`; a log path
    // that itself contains {} is therefore refused.
    if (count == 0 || slot == std::string::npos || pattern.find("{}", slot + 2) != pattern.npos)
      return std::unexpected(base::IoError::other("FixedWindowRoller init failed"));
    return FixedWindowRoller(std::move(pattern), slot, base, count);
  }

  std::string archive(unsigned index) const {
    return fmt::format("{}{}{}", pattern_.substr(0, slot_), index, pattern_.substr(slot_ + 2));
  }

  // Shifts every archive one place older (the oldest is replaced) and makes `active` the newest.
  base::IoResult<> roll(const std::string& active) const {
    // Goes from old to new so that no archive is overwritten before it has moved. With base 1 and
    // count 20 the test sees 20 and the body 19: .19 replaces .20, and so on down to .1 becoming
    // .2. A number not yet in use gives ENOENT and is passed over.
    for (unsigned i = base_ + count_ - 1; i-- > base_;) {
      std::string from = archive(i), to = archive(i + 1);
      if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
        return failed(fmt::format("renaming {} to {}", from, to), errno);
    }
    std::string newest = archive(base_);
    if (::rename(active.c_str(), newest.c_str()) != 0)
      return failed(fmt::format("renaming {} to {}", active, newest), errno);
    return {};
  }

 private:
  FixedWindowRoller(std::string pattern, size_t slot, unsigned base, unsigned count)
      : pattern_(std::move(pattern)), slot_(slot), base_(base), count_(count) {}

  std::string pattern_;
  size_t slot_;
  unsigned base_;
  unsigned count_;
};

// Keeps the open file and a running count of its bytes. An empty `file_` means that the next
// record must open the path again, which is how logging carries on after both a failed write and a
// roll.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RollingFileSink(std::string path, base::UniqueFd file, uint64_t size, FixedWindowRoller roller)
      : base_sink(std::make_unique<LineFormatter>()),
        path_(std::move(path)),
        file_(std::move(file)),
        size_(size),
        roller_(std::move(roller)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!file_ && !reopen()) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (base::write_all_raw(file_.get(), line.data(), line.size()) != 0) {
      report(fmt::format("writing to {} failed: {}", path_, base::errno_text(errno)));
      // Reopened, and its size taken afresh, at the next record.
      file_.reset();
      return;
    }
    size_ += line.size();
    // Checked after the write, so the line that crosses the limit stays whole in the old file. The
    // next record then creates a new file; if the roll failed, it reopens the same one, finds the
    // size over the limit and tries the roll again.
    if (size_ > ROLL_SIZE) {
      file_.reset();
      if (auto rolled = roller_.roll(path_); !rolled)
        report(fmt::format("rolling {} failed: {}", path_, rolled.error().text()));
    }
  }
  void flush_() override {}

 private:
  bool reopen() {
    auto opened = open_for_append(path_);
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0) {
      report(fmt::format("opening {} failed: {}", path_,
                         opened ? base::errno_text(errno) : opened.error().text()));
      return false;
    }
    file_ = std::move(*opened);
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }

  std::string path_;
  base::UniqueFd file_;
  uint64_t size_;
  FixedWindowRoller roller_;
};

class SpdlogBackend final : public Backend {
 public:
  void write(Level level, std::string_view target, std::string_view message) override {
    deliver(spdlog::log_clock::now(), level, target, message);
  }

  void deliver(spdlog::log_clock::time_point time, Level level, std::string_view target,
               std::string_view message) {
    spdlog::details::log_msg record(time, spdlog::source_loc{}, target, to_spdlog(level), message);
    for (const auto& sink : sinks) {
      // An exception from one sink is reported, and the next sink still gets the record.
      try {
        sink->log(record);
      } catch (const std::exception& error) {
        report(error.what());
      }
    }
  }

  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

// Hands each record to a writer thread, so that a thread that logs (a run's, between its request
// and its clone) never waits for the two outputs: a write to standard output can block for as long
// as whatever reads it (a service manager's journal) takes. The record keeps its time and its
// thread's name from the moment it was logged. The writer thread starts with the first record and
// ends after a second without one, so an idle daemon has no thread for it. Past a bound of queued
// bytes, a thread that logs waits for the writer: the queue never outgrows the outputs by much.
class BackgroundBackend final : public Backend {
 public:
  explicit BackgroundBackend(std::shared_ptr<SpdlogBackend> outputs)
      : shared_(std::make_shared<Shared>()) {
    shared_->outputs = std::move(outputs);
  }
  ~BackgroundBackend() override { drain(); }

  void write(Level level, std::string_view target, std::string_view message) override {
    char name_buffer[32];
    // The views and the thread's name are copied before the lock is taken; the caller's text may
    // be gone by the time the writer gets to it.
    Record record{{},
                  level,
                  std::string(target),
                  std::string(message),
                  std::string(current_thread_name(name_buffer))};
    std::unique_lock lock(shared_->mutex);
    // The bound is tested before this record is added, so the queue can pass 16 MiB by one message
    // at most. Message bytes alone are counted.
    shared_->room.wait(lock, [&] { return shared_->queued_bytes < MAX_QUEUED_BYTES; });
    // Taken in the queue's order, so that the lines' times never go back.
    record.time = spdlog::log_clock::now();
    shared_->queued_bytes += record.message.size();
    shared_->records.push_back(std::move(record));
    if (!shared_->writer_running) {
      // Set under the lock before the thread exists, so that two callers cannot both start one.
      // The thread captures the shared state and not `this`, because it may outlive the backend.
      shared_->writer_running = true;
      try {
        std::thread([shared = shared_] { shared->run_writer(); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: this caller writes what is queued itself.
        shared_->writer_running = false;
        // `drain` locks the same mutex, which is not recursive.
        lock.unlock();
        drain();
        return;
      }
    }
    shared_->work.notify_one();
  }

  // Writes every queued record on the calling thread, in order.
  void drain() {
    std::unique_lock lock(shared_->mutex);
    shared_->write_queued(lock);
  }

 private:
  static constexpr std::size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;
  static constexpr auto WRITER_IDLE_END = std::chrono::seconds(1);

  struct Record {
    spdlog::log_clock::time_point time;
    Level level;
    std::string target;
    std::string message;
    std::string thread_name;
  };

  struct Shared {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable room;
    std::deque<Record> records;
    std::size_t queued_bytes = 0;
    bool writer_running = false;
    // One writer at a time, so that records reach the outputs in the order they were queued.
    bool writing = false;
    std::shared_ptr<SpdlogBackend> outputs;

    // Takes the lock in and gives it back held.
    void write_queued(std::unique_lock<std::mutex>& lock) {
      // `room` has two kinds of waiters, loggers short of space and would-be writers, so it is
      // signalled with notify_all: a single wakeup could go to one whose condition does not hold.
      room.wait(lock, [&] { return !writing; });
      writing = true;
      while (!records.empty()) {
        // Swapping the whole queue out lets other threads log while the outputs are slow. The
        // batch's bytes are subtracted after it is written: with 10 MiB in the batch, loggers can
        // add about 6 MiB before they wait.
        std::deque<Record> batch;
        batch.swap(records);
        lock.unlock();
        std::size_t written_bytes = 0;
        for (const Record& record : batch) {
          base::log::ThreadNameForLog name(record.thread_name);
          outputs->deliver(record.time, record.level, record.target, record.message);
          written_bytes += record.message.size();
        }
        lock.lock();
        queued_bytes -= written_bytes;
        room.notify_all();
      }
      writing = false;
      room.notify_all();
    }

    void run_writer() {
      base::log::set_thread_name("log-writer");
      std::unique_lock lock(mutex);
      while (true) {
        // The idle end is decided with the lock held and the queue empty. A record logged
        // afterwards finds `writer_running` false and starts a new thread, so none is left behind.
        if (records.empty() &&
            !work.wait_for(lock, WRITER_IDLE_END, [&] { return !records.empty(); })) {
          writer_running = false;
          return;
        }
        write_queued(lock);
      }
    }
  };

  std::shared_ptr<Shared> shared_;
};

// Lets `flush_log` reach the background backend without keeping it alive; empty when records are
// delivered directly.
std::weak_ptr<BackgroundBackend> background_outputs;

base::IoResult<std::shared_ptr<SpdlogBackend>> build_outputs(const LogPaths& paths) {
  std::string active = paths.directory + "/" + paths.file_name;
  auto roller = FixedWindowRoller::create(active + ".{}", ARCHIVE_BASE, ARCHIVE_COUNT);
  if (!roller) return std::unexpected(roller.error());

  std::error_code error;
  std::filesystem::create_directories(paths.directory, error);
  if (error) return failed(fmt::format("creating {}", paths.directory), error.value());
  // Applied to an existing folder as well, whose mode create_directories leaves as it is.
  if (::chmod(paths.directory.c_str(), LOG_FOLDER_MODE) != 0)
    return failed(fmt::format("restricting {}", paths.directory), errno);
  auto file = open_for_append(active);
  if (!file) return failed(fmt::format("opening {}", active), file.error().os_errno);
  // A file continued from an earlier run starts with its present size, so restarts do not put off
  // the roll.
  struct stat st {};
  if (::fstat(file->get(), &st) != 0)
    return failed(fmt::format("reading the size of {}", active), errno);

  auto outputs = std::make_shared<SpdlogBackend>();
  outputs->sinks.push_back(std::make_shared<ConsoleSink>());
  outputs->sinks.push_back(std::make_shared<RollingFileSink>(
      active, std::move(*file), static_cast<uint64_t>(st.st_size), std::move(*roller)));
  return outputs;
}

void remove_old_scheme_files(const LogPaths& paths) {
  std::string stem = std::filesystem::path(paths.file_name).stem().string();
  std::string extension = std::filesystem::path(paths.file_name).extension().string();
  std::string root = paths.old_scheme_root;
  if (root.ends_with('/')) root.pop_back();
  for (unsigned i = 0; i <= OLD_SCHEME_LAST_INDEX; ++i) {
    // For the file name x.log this gives x.0.log to x.20.log, 21 names tried in both folders,
    // while the present archives are x.log.1 and so on. A name that does not exist is simply
    // passed over.
    std::string name = fmt::format("/{}.{}{}", stem, i, extension);
    ::unlink((root + name).c_str());
    ::unlink((paths.directory + name).c_str());
  }
}

}  // namespace

// The outputs are built first, so a failure returns with the installed backend and the old
// scheme's files untouched.
base::IoResult<> configure(const LogPaths& paths, Delivery delivery) {
  auto outputs = build_outputs(paths);
  if (!outputs) return std::unexpected(outputs.error());
  if (delivery == Delivery::Background) {
    auto background = std::make_shared<BackgroundBackend>(std::move(*outputs));
    background_outputs = background;
    install_backend(std::move(background));
  } else {
    background_outputs.reset();
    install_backend(std::move(*outputs));
  }
  remove_old_scheme_files(paths);
  return {};
}

void flush_log() {
  if (auto background = background_outputs.lock()) background->drain();
}

void init_logging() {
  if (backend_installed()) {
    std::fprintf(stderr, "fatal: logging is already configured\n");
    std::exit(101);
  }
  // On failure there is no log to write to yet, so the reason goes to standard error and the
  // process ends.
  if (auto result = configure(LogPaths{}, Delivery::Background); !result) {
    std::fprintf(stderr, "fatal: %s\n", result.error().text().c_str());
    std::exit(101);
  }
}

}  // namespace qo::daemon
