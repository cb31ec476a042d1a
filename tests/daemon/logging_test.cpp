/*
 * Checks the daemon's log by configuring it into a temporary directory, logging through the
 * ordinary calls and reading the files back. The fixture only prepares paths; a test calls
 * configure() itself, so it can first lay out existing files, archives or obstacles for the
 * configuration to meet. The logging setup belongs to the whole process, so each configure()
 * replaces the one before. With the default delivery a record is in the file once the call
 * returns, and the tests read it without waiting; background delivery needs a flush first.
 */
#include "daemon/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"

namespace fs = std::filesystem;
namespace qlog = qo::base::log;

namespace {

// 5 MiB, the size a file may reach without being rolled; it has to agree with the daemon's own
// limit, since the roll tests count to the byte.
constexpr uint64_t ROLL_SIZE = 5242880;
// Time (23), " [" name(15) "]", " [" target(20) "]", " " level(5), " - ", and the line feed.
constexpr size_t LINE_OVERHEAD = 23 + 18 + 23 + 6 + 3 + 1;

using qo::test::read_file;
using qo::test::TempDir;
using qo::test::write_file;

// std::getline yields no empty last line for text that ends in a line feed, so the number of lines
// equals the number of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Logging configured into a temporary directory: the log folder and an old-scheme root.
class LoggingTest : public ::testing::Test {
 protected:
  // Only the old-scheme root is created here. The log directory is left out so that configuring
  // has to make it.
  void SetUp() override {
    fs::create_directories(dir_ / "root");
    paths_.directory = dir_ / "log";
    paths_.old_scheme_root = dir_ / "root";
  }
  // A failed ASSERT returns from this helper only; the test that called it continues.
  void configure() {
    auto configured = qo::daemon::configure(paths_);
    ASSERT_TRUE(configured) << configured.error().text();
  }
  std::string active() const { return paths_.directory + "/qo-sandboxd.log"; }
  // A lower index is a newer archive: a roll moves the active file to 1 and pushes the others up
  // by one.
  std::string archive(int index) const { return active() + "." + std::to_string(index); }
  std::string log_text() const { return read_file(active()); }

  TempDir dir_;
  qo::daemon::LogPaths paths_;
};

// Emits one record from a thread named `name`.
void log_from_thread(const std::string& name, std::string_view target) {
  // The thread names itself, since the name belongs to the calling thread, and is joined at once,
  // so records land in the order of the calls.
  std::thread([&] {
    qlog::set_thread_name(name);
    qlog::info(target, "from {}", name);
  }).join();
}

TEST_F(LoggingTest, LineLayoutPadsAndCutsThreadNameTargetAndLevel) {
  configure();
  struct Case {
    std::string thread;
    std::string target;
    std::string expected_thread;
    std::string expected_target;
  };
  // Short names are padded on the left, long ones lose their end: "sixteen_chars_16" drops its
  // last 6, and the target "sandbox::unshare::namespace" stops after 20 characters at "na".
  // Fifteen é take 30 bytes, more than the 15 a Linux thread name can hold, so the log cannot be
  // relying on the kernel's copy of the name.
  const std::vector<Case> cases = {
      {"worker", "qo_sandboxd::server", "         worker", " qo_sandboxd::server"},
      {"exactly15chars_", "sandbox::runner", "exactly15chars_", "     sandbox::runner"},
      {"sixteen_chars_16", "sandbox::unshare::namespace", "sixteen_chars_1",
       "sandbox::unshare::na"},
      {"run_sandbox-12345678", "exactly_twenty_chars", "run_sandbox-123", "exactly_twenty_chars"},
      // Widths count characters, not bytes.
      {"äöü-thread", "sandbox::übersicht", "     äöü-thread", "  sandbox::übersicht"},
      {"ééééééééééééééééé", "ééééééééééééééééééééééé", "ééééééééééééééé", "éééééééééééééééééééé"},
  };
  for (const auto& c : cases) log_from_thread(c.thread, c.target);

  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), cases.size());
  const std::regex time(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].thread);
    ASSERT_TRUE(std::regex_search(lines[i], time)) << lines[i];
    // Offset 24 skips the 23 characters of the time and the space after it. The message at the end
    // carries the full thread name, so only the bracketed field is cut.
    EXPECT_EQ(lines[i].substr(24), "[" + cases[i].expected_thread + "] [" +
                                       cases[i].expected_target + "] INFO  - from " +
                                       cases[i].thread);
  }
}

TEST_F(LoggingTest, TimeIsUtcAndLevelsArePaddedToFive) {
  configure();
  const auto before = std::chrono::system_clock::now();
  qlog::error("qo_sandboxd", "e");
  qlog::warn("qo_sandboxd", "w");
  qlog::info("qo_sandboxd", "i");
  qlog::debug("qo_sandboxd", "d");
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> levels = {"ERROR - e", "WARN  - w", "INFO  - i", "DEBUG - d"};
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(levels[i])) << lines[i];

  // The date and hour are those of UTC (the check fails only across a change of hour).
  std::time_t now = std::chrono::system_clock::to_time_t(before);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%d %H:", &utc);
  // Fourteen characters cover "YYYY-MM-DD HH:", the same span that the strftime format produces.
  std::string hour_prefix = lines[0].substr(0, 14);
  // If the hour turned between taking `before` and writing the record, the line matches the
  // present hour instead, so the expectation is built again from the current time.
  if (hour_prefix != expected) {
    now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ::gmtime_r(&now, &utc);
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:", &utc);
  }
  EXPECT_EQ(hour_prefix, expected);
}

TEST_F(LoggingTest, MainThreadAndUnnamedThreads) {
  configure();
  qlog::set_thread_name("main");
  qlog::info("qo_sandboxd", "on main");
  // A thread nobody named inherits its creator's kernel name; it does not pass for main.
  std::thread([] { qlog::info("qo_sandboxd", "on a plain thread"); }).join();
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[           main] [         qo_sandboxd] INFO  - on main"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[        unnamed] "), std::string::npos) << lines[1];
}

TEST_F(LoggingTest, MainThreadLogNameLeavesTheProcessName) {
  configure();
  // The kernel name of the main thread is what process listings show, so the log name must be set
  // without touching it. pthread_getname_np needs room for at least 16 bytes.
  char before[32];
  ASSERT_EQ(pthread_getname_np(pthread_self(), before, sizeof before), 0);
  qlog::set_main_thread_log_name("main");
  char after[32];
  ASSERT_EQ(pthread_getname_np(pthread_self(), after, sizeof after), 0);
  EXPECT_STREQ(after, before);
  qlog::info("qo_sandboxd", "on main");
  // A plain thread inherits the program's name from the first thread; it does not pass for it.
  std::thread([] { qlog::info("qo_sandboxd", "on a plain thread"); }).join();
  const auto lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[           main] "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[        unnamed] "), std::string::npos) << lines[1];
}

TEST_F(LoggingTest, StandardOutputGetsTheSameLines) {
  configure();
  ::testing::internal::CaptureStdout();
  // Capturing starts after configure(), so the console output must go to whatever standard output
  // is at the time of the record. Reading it back needs no flush with the default delivery.
  qlog::info("sandbox::net", "to both outputs");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, log_text());
  EXPECT_TRUE(out.ends_with("] [        sandbox::net] INFO  - to both outputs\n")) << out;
}

// Counts how often it is formatted.
struct Counted {
  // A pointer rather than a number, so that copies of the argument made on the way to the
  // formatter still count in the same place.
  int* formatted;
};

}  // namespace

// A specialization must be declared in a namespace that encloses fmt, which the unnamed one does
// not; that is why it is closed above and opened again below.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  // The method is const and so is the value, yet the count can change because it lies behind the
  // pointer.
  auto format(const Counted& value, fmt::format_context& context) const {
    ++*value.formatted;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace {

TEST_F(LoggingTest, ThresholdsPerTarget) {
  configure();
  struct Case {
    qlog::Level level;
    std::string target;
    bool written;
  };
  // The daemon's own targets, "sandbox" and "qo_sandboxd", pass from Debug up, other targets from
  // Info up, and Trace passes for none of these. A prefix matches only as a whole path segment:
  // "sandbox::cgroup" belongs to "sandbox", while "sandboxes" and "qo_sandboxd_extra" count as
  // foreign.
  const std::vector<Case> cases = {
      {qlog::Level::Debug, "sandbox::cgroup", true},
      {qlog::Level::Debug, "sandbox", true},
      {qlog::Level::Debug, "qo_sandboxd::service", true},
      {qlog::Level::Debug, "sandbox::unshare::child", true},
      {qlog::Level::Debug, "h2::proto::connection", false},
      {qlog::Level::Debug, "grpc", false},
      {qlog::Level::Debug, "sandboxes", false},
      {qlog::Level::Debug, "qo_sandboxd_extra", false},
      {qlog::Level::Info, "h2::proto::connection", true},
      {qlog::Level::Warn, "grpc", true},
      {qlog::Level::Trace, "qo_sandboxd::service", false},
      {qlog::Level::Trace, "sandbox", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    int formatted = 0;
    qlog::emit(cases[i].level, cases[i].target, "record {} {}", i, Counted{&formatted});
    // A record that is not written is not formatted either.
    EXPECT_EQ(formatted, cases[i].written ? 1 : 0) << cases[i].target;
  }
  const std::string text = log_text();
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index makes each record's line distinct, and " counted\n" after it keeps "record 1" from
    // matching "record 10" or "record 11".
    const std::string line_end =
        fmt::format("] {:<5} - record {} counted\n", qlog::level_name(cases[i].level), i);
    const bool found = text.find(line_end) != std::string::npos;
    EXPECT_EQ(found, cases[i].written) << cases[i].target;
  }
}

TEST_F(LoggingTest, RollsWhenTheFilePassesTheLimitAndShiftsArchives) {
  const std::string message = "a record that crosses the limit";
  const size_t line = LINE_OVERHEAD + message.size();
  fs::create_directories(paths_.directory);
  // The message has 31 characters, so a line is 74 + 31 = 105 bytes. The file starts 105 bytes
  // short of the limit: the first record fills it to exactly 5242880, and the second takes it to
  // 5242985.
  write_file(active(), std::string(ROLL_SIZE - line, 'x'));
  for (int i = 1; i <= 20; ++i) write_file(archive(i), "archive " + std::to_string(i));
  configure();

  // Exactly at the limit: no roll yet.
  qlog::info("qo_sandboxd", "{}", message);
  EXPECT_EQ(fs::file_size(active()), ROLL_SIZE);
  EXPECT_EQ(read_file(archive(1)), "archive 1");

  qlog::info("qo_sandboxd", "{}", message);
  // The roll follows the write that passes the limit, so the crossing record ends up in archive 1,
  // and there is no active file until the next record creates one.
  EXPECT_FALSE(fs::exists(active()));
  EXPECT_EQ(fs::file_size(archive(1)), ROLL_SIZE + line);
  EXPECT_TRUE(read_file(archive(1)).starts_with("xxxx"));
  // Each archive has moved up one place. The old archive 20 has no place left and is dropped:
  // number 20 now holds the text of 19.
  for (int i = 2; i <= 20; ++i)
    EXPECT_EQ(read_file(archive(i)), "archive " + std::to_string(i - 1));
  EXPECT_FALSE(fs::exists(archive(21)));

  qlog::info("qo_sandboxd", "after the roll");
  EXPECT_EQ(lines_of(log_text()).size(), 1u);
  EXPECT_TRUE(log_text().ends_with("after the roll\n"));
}

TEST_F(LoggingTest, FillsAMissingWindowOneArchiveAtATime) {
  configure();
  // Half the limit plus 74 bytes of layout per record: one record stays below the limit, two
  // exceed it by 148 bytes. Six records therefore give three rolls, the last of which leaves no
  // active file.
  const std::string big(ROLL_SIZE / 2, 'y');
  for (int i = 0; i < 6; ++i) qlog::info("qo_sandboxd", "{}", big);
  // Each pair of records passes the limit once.
  EXPECT_TRUE(fs::exists(archive(1)));
  EXPECT_TRUE(fs::exists(archive(2)));
  EXPECT_TRUE(fs::exists(archive(3)));
  EXPECT_FALSE(fs::exists(archive(4)));
  EXPECT_FALSE(fs::exists(active()));
}

TEST_F(LoggingTest, TheLogIsNotWorldReadable) {
  // Made by the daemon, and left world-readable by an earlier version: both end up private.
  for (bool existed : {false, true}) {
    // The second pass reuses the file and directory from the first and loosens their modes, so
    // configuring again has to tighten what already exists, not just create it with the right
    // mode.
    if (existed) {
      fs::permissions(active(), fs::perms(0644));
      fs::permissions(paths_.directory, fs::perms(0755));
    }
    configure();
    qlog::info("qo_sandboxd::server", "private");
    EXPECT_EQ(fs::status(active()).permissions(), fs::perms(0640)) << existed;
    EXPECT_EQ(fs::status(paths_.directory).permissions(), fs::perms(0750)) << existed;
  }
}

TEST_F(LoggingTest, AppendsToAnExistingFile) {
  fs::create_directories(paths_.directory);
  // 4 MiB stays below the 5 MiB limit even with the new line, so no roll can hide whether the file
  // was appended to or replaced.
  const std::string existing(4 * 1024 * 1024, 'o');
  write_file(active(), existing);
  configure();
  qlog::info("qo_sandboxd", "appended");
  const std::string text = log_text();
  // The 8 is the length of "appended".
  EXPECT_EQ(text.size(), existing.size() + LINE_OVERHEAD + 8);
  EXPECT_TRUE(text.starts_with(existing));
  EXPECT_TRUE(text.ends_with("appended\n"));
  EXPECT_FALSE(fs::exists(archive(1)));
}

TEST_F(LoggingTest, DeletesTheOlderSchemesFilesOnly) {
  fs::create_directories(paths_.directory);
  const std::string root = dir_ / "root";
  // The old scheme put the index before ".log", the current one puts it after. Indexes 0 to 20 are
  // to be deleted in both directories; 21 lies just outside and has to survive, so the deletion
  // must not take everything that looks similar.
  for (int i = 0; i <= 21; ++i) {
    write_file(root + "/qo-sandboxd." + std::to_string(i) + ".log", "old");
    write_file(paths_.directory + "/qo-sandboxd." + std::to_string(i) + ".log", "old");
  }
  for (int i = 1; i <= 3; ++i) write_file(archive(i), "current archive");
  configure();
  for (int i = 0; i <= 20; ++i) {
    EXPECT_FALSE(fs::exists(root + "/qo-sandboxd." + std::to_string(i) + ".log")) << i;
    EXPECT_FALSE(fs::exists(paths_.directory + "/qo-sandboxd." + std::to_string(i) + ".log")) << i;
  }
  EXPECT_TRUE(fs::exists(root + "/qo-sandboxd.21.log"));
  EXPECT_TRUE(fs::exists(paths_.directory + "/qo-sandboxd.21.log"));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(read_file(archive(i)), "current archive");
}

TEST_F(LoggingTest, AFailedRollIsReportedAndLoggingGoesOn) {
  fs::create_directories(paths_.directory);
  // Exactly at the limit, so configuring does not have to roll and the next record, whatever its
  // length, passes the limit.
  write_file(active(), std::string(ROLL_SIZE, 'x'));
  // Archive 19 cannot be shifted onto archive 20.
  write_file(archive(19), "archive 19");
  // A directory that is not empty cannot be replaced by renaming a file onto it. Unlike a missing
  // permission, this also stops root, so the test behaves the same for any user.
  fs::create_directories(archive(20) + "/occupied");
  configure();

  ::testing::internal::CaptureStderr();
  qlog::info("qo_sandboxd", "crosses the limit");
  std::string report = ::testing::internal::GetCapturedStderr();
  // The log cannot be relied on to report its own trouble, so the report goes to standard error
  // and names the path that was in the way.
  EXPECT_NE(report.find("rolling"), std::string::npos) << report;
  EXPECT_NE(report.find(archive(20)), std::string::npos) << report;

  // Nothing was lost: the active file is reopened and written on.
  qlog::info("qo_sandboxd", "still logging");
  const std::string text = log_text();
  // 17 and 13 are the lengths of the two messages. Both lines follow the original content, so the
  // file keeps growing past the limit while the roll is blocked.
  EXPECT_EQ(text.size(), ROLL_SIZE + 2 * LINE_OVERHEAD + 17 + 13);
  EXPECT_NE(text.find("INFO  - crosses the limit\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("INFO  - still logging\n"));
}

TEST_F(LoggingTest, ConfigurationFailsWhenTheFileCannotBeCreated) {
  // A plain file occupies the directory's path, so the directory cannot be made; the error must
  // name that path.
  write_file(dir_ / "log", "a file where the directory should be");
  auto configured = qo::daemon::configure(paths_);
  ASSERT_FALSE(configured);
  EXPECT_NE(configured.error().text().find(dir_ / "log"), std::string::npos)
      << configured.error().text();
}

TEST_F(LoggingTest, LinesNeverInterleave) {
  configure();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      qlog::set_thread_name("writer-" + std::to_string(t));
      for (int i = 0; i < 500; ++i) qlog::info("sandbox::dns", "record {} of writer {}", i, t);
    });
  for (auto& thread : threads) thread.join();
  const auto lines = lines_of(log_text());
  // Four writers with 500 records each. A lost or split line changes this count or fails the
  // pattern below.
  ASSERT_EQ(lines.size(), 2000u);
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[       writer-(\d)\] \[        sandbox::dns\] INFO  - record \d+ of writer (\d)$)");
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    // The first number comes from the thread name, the second from the message, so a line pieced
    // together from two writers shows up as a mismatch.
    EXPECT_EQ(match[1], match[2]);
  }
}

// Records handed to the log's writer thread keep each thread's order, its name and their time of
// logging; the writer thread goes once the log is idle.
TEST_F(LoggingTest, BackgroundDeliveryKeepsOrderNamesAndTimes) {
  auto configured = qo::daemon::configure(paths_, qo::daemon::Delivery::Background);
  ASSERT_TRUE(configured) << configured.error().text();
  // The directory /proc/self/task has one entry per thread. The count is taken after configuring
  // but before the first record, as the level the process must fall back to once the log is idle.
  const auto threads_before = fs::directory_iterator("/proc/self/task");
  const size_t idle_threads = std::distance(threads_before, fs::directory_iterator());
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      qlog::set_thread_name("sender-" + std::to_string(t));
      for (int i = 0; i < 500; ++i) qlog::info("sandbox::dns", "record {} of sender {}", i, t);
    });
  for (auto& thread : threads) thread.join();
  // Joining the senders only means that their records were handed over. The flush waits until they
  // are written, so it must come before the capture ends and the file is read.
  qo::daemon::flush_log();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string text = log_text();
  EXPECT_EQ(out, text);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2000u);
  const std::regex shape(
      R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[       sender-(\d)\] \[        sandbox::dns\] INFO  - record (\d+) of sender (\d)$)");
  // The next record number expected from each sender. Senders may interleave freely, but each
  // one's own numbers must run from 0 without a gap.
  int next[4] = {0, 0, 0, 0};
  // The times have a fixed width from year down to millisecond, so comparing them as strings
  // compares them in time; the empty start value sorts before any of them.
  std::string previous_time;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    ASSERT_EQ(match[2], match[4]);
    const int sender = std::stoi(match[2]);
    EXPECT_EQ(std::stoi(match[3]), next[sender]++) << line;
    // Queued in the order they were logged, so their times never go back.
    EXPECT_LE(previous_time, match[1].str()) << line;
    previous_time = match[1];
  }
  // Idle, the log has no thread of its own.
  size_t now = 0;
  // The writer thread ends some time after it runs idle, so this polls for up to 600 * 50 ms = 30
  // seconds and stops as soon as the count is back.
  for (int wait = 0; wait < 600; ++wait) {
    now = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    if (now <= idle_threads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(now, idle_threads);
  // Puts the default delivery back, since the tests that follow in this process read the file
  // right after logging.
  configure();
}

TEST(CaptureLogTest, KeepsRecordsThatPassTheThresholds) {
  // Works without the fixture, as the records are looked up in memory. They are kept with level,
  // target and formatted text, so "kept {}" is found as "kept 1".
  qlog::CaptureLog capture;
  qlog::debug("sandbox::runner", "kept {}", 1);
  qlog::debug("grpc", "dropped");
  qlog::trace("sandbox::runner", "dropped");
  EXPECT_TRUE(capture.contains(qlog::Level::Debug, "sandbox::runner", "kept 1"));
  EXPECT_FALSE(capture.contains_fragment("dropped"));
}

}  // namespace
