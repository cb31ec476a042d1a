// Provisional implementation: standard output and the test capture only. The rolling file output
// and the exact line layout replace it.
#include "src/logging.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace qo::log {

namespace detail {
std::atomic<int> max_level{0};

// Matches whole path segments: with prefix "sandbox", "sandbox::sys" passes because "::sys" is
// left over, while "sandboxed" fails on "ed".
static bool under(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool target_passes(Level level, std::string_view target) noexcept {
  if (level <= Level::Info) return true;
  if (level == Level::Trace) return false;
  return under(target, "sandbox") || under(target, "qo_sandboxd");
}
}  // namespace detail

namespace {
// Guards the two variables below, and is held whenever max_level is changed.
std::mutex capture_mutex;
// Without a value no capture is running; an empty vector means one that has recorded nothing yet.
std::optional<std::vector<std::string>> capture_lines;
bool configured = false;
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

// Filters nothing by level or target itself. Capture comes before the configured check, so tests
// see messages even when nothing is printed. The lock ends with the inner block and is not held
// during output.
void write(Level level, std::string_view target, std::string_view message) {
  {
    std::lock_guard lock(capture_mutex);
    if (capture_lines)
      capture_lines->push_back(fmt::format("{} {} {}", level_name(level), target, message));
    if (!configured) return;
  }
  // The level is padded to five characters to align the dashes, as in "[sandbox::sys] WARN  -
  // text".
  std::string line = fmt::format("[{}] {:<5} - {}\n", target, level_name(level), message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::expected<void, std::string> configure(const LogPaths&) {
  std::lock_guard lock(capture_mutex);
  configured = true;
  detail::max_level.store(static_cast<int>(Level::Debug));
  return {};
}

void init_logging() {
  if (auto result = configure(LogPaths{}); !result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    std::exit(101);
  }
}

void set_thread_name(std::string_view name) {
  // Linux allows 16 bytes with the terminating null and refuses longer names; the copy also
  // supplies that null.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

CaptureLog::CaptureLog() {
  std::lock_guard lock(capture_mutex);
  capture_lines.emplace();
  detail::max_level.store(static_cast<int>(Level::Debug));
}

CaptureLog::~CaptureLog() {
  std::lock_guard lock(capture_mutex);
  capture_lines.reset();
  // After configure has run, the level must stay up for standard output.
  if (!configured) detail::max_level.store(0);
}

// Returns a copy made under the lock, so callers can iterate while other threads write.
std::vector<std::string> CaptureLog::lines() const {
  std::lock_guard lock(capture_mutex);
  return capture_lines ? *capture_lines : std::vector<std::string>{};
}

bool CaptureLog::contains(Level level, std::string_view target, std::string_view message) const {
  // Must keep the same format as the captured line in write, since the comparison is exact.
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

}  // namespace qo::log
