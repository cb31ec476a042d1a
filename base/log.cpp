/*
 * Passes log records to the installed back end and, while a CaptureLog lives, to an in-memory list
 * as well. The filter has two parts, a process-wide maximum level and a rule per target;
 * installing a back end or creating a CaptureLog raises the maximum from 0. Each thread's name for
 * log lines is kept apart from the shorter one the kernel holds.
 */
#include "base/log.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

namespace qo::base::log {

namespace detail {
std::atomic<int> max_level{0};

static bool under(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  // "sandbox::runner" is under "sandbox", but "sandboxed" is not: what follows the prefix must be
  // nothing or start with "::".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The project's own targets are the verbose ones; a library linked in stays at info.
bool target_passes(Level level, std::string_view target) noexcept {
  if (level <= Level::Info) return true;
  if (level == Level::Trace) return false;
  return under(target, "sandbox") || under(target, "qo_sandboxd");
}
}  // namespace detail

namespace {

std::atomic<std::shared_ptr<Backend>> installed;

std::mutex capture_mutex;
std::optional<std::vector<std::string>> capture_lines;

// The name given through set_thread_name, whole: the kernel keeps only 15 bytes of it.
thread_local std::string given_thread_name;
// Written once by the first thread before any other starts.
std::string main_thread_kernel_name;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

void install_backend(std::shared_ptr<Backend> backend) {
  // The back end goes in before the level opens; the other way round, records could pass the
  // filter and find no back end.
  installed.store(std::move(backend));
  detail::max_level.store(static_cast<int>(Level::Debug));
}

bool backend_installed() {
  return installed.load() != nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
  {
    std::lock_guard lock(capture_mutex);
    if (capture_lines)
      capture_lines->push_back(fmt::format("{} {} {}", level_name(level), target, message));
  }
  // The capture lock is already released, so a slow back end does not hold up other threads on it.
  // The local shared_ptr keeps this back end alive through the call even if install_backend
  // replaces it meanwhile.
  if (std::shared_ptr<Backend> backend = installed.load()) backend->write(level, target, message);
}

void set_thread_name(std::string_view name) {
  given_thread_name = name;
  // The kernel keeps 15 bytes; the cut never splits a character.
  std::string cut(name.substr(0, 15));
  if (name.size() > 15) {
    // Looks at name[end], the first byte dropped. With 14 ASCII letters and then a two-byte
    // character, name[15] is a continuation byte, so end becomes 14 and the whole character goes.
    size_t end = 15;
    while (end > 0 && !starts_scalar(name[end])) --end;
    cut.resize(end);
  }
  pthread_setname_np(pthread_self(), cut.c_str());
}

ThreadNameForLog::ThreadNameForLog(std::string name)
    : previous_(std::exchange(given_thread_name, std::move(name))) {}

// Must run on the thread that constructed the object, as given_thread_name is thread-local.
ThreadNameForLog::~ThreadNameForLog() {
  given_thread_name = std::move(previous_);
}

void set_main_thread_log_name(std::string_view name) {
  given_thread_name = name;
  char kernel_name[32];
  if (pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name) == 0)
    main_thread_kernel_name = kernel_name;
}

// A thread made without a name carries its creator's; only the process's first thread really has
// that name.
std::string_view current_thread_name(char (&buffer)[32]) {
  // This view points into the thread's own string, so it holds only until that name next changes.
  if (!given_thread_name.empty()) return given_thread_name;
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0 || buffer[0] == '\0')
    return "unnamed";
  std::string_view name(buffer);
  if ((name == "main" || name == main_thread_kernel_name) && ::gettid() != ::getpid())
    return "unnamed";
  return name;
}

CaptureLog::CaptureLog() {
  std::lock_guard lock(capture_mutex);
  capture_lines.emplace();
  detail::max_level.store(static_cast<int>(Level::Debug));
}

CaptureLog::~CaptureLog() {
  std::lock_guard lock(capture_mutex);
  capture_lines.reset();
  // An installed back end still needs the level open; without one it returns to 0 and records are
  // dropped before formatting.
  if (!installed.load()) detail::max_level.store(0);
}

std::vector<std::string> CaptureLog::lines() const {
  std::lock_guard lock(capture_mutex);
  return capture_lines ? *capture_lines : std::vector<std::string>{};
}

bool CaptureLog::contains(Level level, std::string_view target, std::string_view message) const {
  std::string wanted = fmt::format("{} {} {}", level_name(level), target, message);
  for (const auto& line : lines())
    if (line == wanted) return true;
  return false;
}

bool CaptureLog::contains_fragment(std::string_view fragment) const {
  for (const auto& line : lines())
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace qo::base::log
