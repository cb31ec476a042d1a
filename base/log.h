// The one logging interface of every layer: records with a level and a target (the emitting
// module's path, such as "sandbox::cgroup"), handed to the back end the program installs at
// start-up (the daemon's writes to standard output and a size-rolled file). No back end, no output.
//
// Records of targets "sandbox" and "qo_sandboxd" (and below, "sandbox::runner", ...) pass from
// debug upward, all others from info upward; trace is never written. A record that does not pass
// costs only the threshold check: the message is not formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qo::base::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

namespace detail {
// The process-wide level filter: 0 until logging is configured, so that records are dropped.
extern std::atomic<int> max_level;
bool target_passes(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed) &&
         detail::target_passes(level, target);
}

// Where records go. Called on the logging thread, from many threads at once.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs `backend` process-wide (replacing the one before) and opens the thresholds.
void install_backend(std::shared_ptr<Backend> backend);
bool backend_installed();

// Writes one record that has passed `enabled`.
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

// Names the calling thread. Log lines show the name given here (cut to 15 characters); the kernel
// keeps its first 15 bytes.
void set_thread_name(std::string_view name);

// While alive, the calling thread's records carry `name` instead of the thread's own (the kernel's
// name of the thread stays): for a thread that logs on behalf of something else.
class ThreadNameForLog {
 public:
  explicit ThreadNameForLog(std::string name);
  ~ThreadNameForLog();
  ThreadNameForLog(const ThreadNameForLog&) = delete;
  ThreadNameForLog& operator=(const ThreadNameForLog&) = delete;

 private:
  std::string previous_;
};

// Names the process's first thread `name` in log lines only: its kernel name stays the
// program's, which is what ps, top and the service manager show as the process's name. Call it
// before other threads start.
void set_main_thread_log_name(std::string_view name);

// The calling thread's name as log lines show it: the one given to set_thread_name, else the
// kernel's ("unnamed" for a thread that only inherited the first thread's). `buffer` may hold the
// result.
std::string_view current_thread_name(char (&buffer)[32]);

// True when `byte` begins a Unicode scalar value in UTF-8 (it is no continuation byte).
inline bool starts_scalar(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// For tests: while alive, every record that passes the thresholds is also kept here, formatted as
// "{LEVEL} {target} {message}". Enables the thresholds even when logging is not configured.
class CaptureLog {
 public:
  CaptureLog();
  ~CaptureLog();
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<std::string> lines() const;
  // True when some line equals "{level} {target} {message}".
  bool contains(Level level, std::string_view target, std::string_view message) const;
  // True when some line contains `fragment`.
  bool contains_fragment(std::string_view fragment) const;
};

}  // namespace qo::base::log
