// The client's side of the wire: the request built from the command line, the answer read back,
// and the address file.
#include "client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qo-client-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(MakeRunRequest, AbsentFlagsAreAbsentOnTheWire) {
  qo::cli::RunArgs run;
  run.program = "/bin/true";
  qo::api::RunSandboxRequest expected;
  expected.id = 9;
  expected.executable = "/bin/true";
  EXPECT_EQ(qo::client::make_run_request(run, 9), expected);
}

TEST(MakeRunRequest, CarriesEveryFieldAndAnchorsHostPaths) {
  qo::cli::RunArgs run;
  run.program = "bin/sh";
  run.args = {"-c", "exit 0"};
  run.rootfs = "relative/root/../root";
  run.workdir = "sub/dir";
  run.uid = 0;
  run.gid = 1000;
  run.timeout = 0;
  run.memory_limit = 1 << 20;
  run.cpu_quota = 1.5f;
  run.rw_mount = "/abs/rw";
  run.downloads_mount = "dl";
  run.outside_ip = "a";
  run.inside_ip = "b";
  run.env = {{"PATH", "/bin"}, {"EMPTY", ""}};
  auto request = qo::client::make_run_request(run, -3);
  fs::path cwd = fs::current_path();
  qo::api::RunSandboxRequest expected;
  expected.id = -3;
  expected.executable = "bin/sh";
  expected.args = {"-c", "exit 0"};
  expected.rootfs = (cwd / "relative/root").string();
  expected.workdir = "sub/dir";
  expected.uid = 0;
  expected.gid = 1000;
  expected.timeout = 0;
  expected.memory_limit = 1 << 20;
  expected.cpu_quota = 1.5f;
  expected.rw_mount = "/abs/rw";
  expected.browser_downloads_mount = (cwd / "dl").string();
  expected.outside_ip = "a";
  expected.inside_ip = "b";
  expected.environment_variables = {{"PATH", "/bin"}, {"EMPTY", ""}};
  EXPECT_EQ(request, expected);
}

TEST(RunResult, KeepsOnlyPresentStatistics) {
  qo::api::RunSandboxResponse response;
  response.id = 1;
  response.status = 2;
  response.stats = qo::api::RunStats{};
  response.stats->total_cpu_time_sec = 0;
  auto result = qo::client::run_result(response);
  EXPECT_EQ(result.status, 2);
  EXPECT_FALSE(result.max_memory_usage_bytes.has_value());
  EXPECT_EQ(result.total_cpu_time_sec, 0u);
  EXPECT_FALSE(result.total_cpu_throttled_time_nano.has_value());
  EXPECT_FALSE(result.oom_killed);
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_FALSE(result.signal.has_value());
  response.stats->oom_killed = true;
  response.signal = 9;
  EXPECT_TRUE(qo::client::run_result(response).oom_killed);
  EXPECT_EQ(qo::client::run_result(response).signal, 9);
  response.exit_code = 0;
  EXPECT_EQ(qo::client::run_result(response).exit_code, 0);
  EXPECT_FALSE(qo::client::run_result(qo::api::RunSandboxResponse()).status.has_value());
}

TEST(ReadAddressFile, ReadsTheAddressAndNamesTheFileOnError) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  EXPECT_EQ(qo::client::read_address_file(write("good", "127.0.0.1:50002")), "127.0.0.1:50002");
  EXPECT_EQ(qo::client::read_address_file(write("newline", "127.0.0.1:50003\n")),
            "127.0.0.1:50003");

  std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(qo::client::read_address_file(missing).error(),
            "cannot read " + missing + ": No such file or directory (is qo-sandboxd running?)");
  EXPECT_EQ(qo::client::read_address_file(dir.path().string()).error(),
            "cannot read " + dir.path().string() + ": Is a directory (is qo-sandboxd running?)");
  std::string empty = write("empty", "");
  EXPECT_EQ(qo::client::read_address_file(empty).error(),
            empty + ": bad address '' (expected HOST:PORT)");
  std::string junk = write("junk", std::string(10000, 'x'));
  EXPECT_FALSE(qo::client::read_address_file(junk).has_value());
}

TEST(Calls, UnreachableDaemonIsReportedAsUnavailable) {
  // A socket bound to a loopback port but not listening: connections to it are refused, and the
  // port stays taken for the whole test.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  qo::client::Connection connection(addr);
  auto kill = qo::client::kill_sandbox(connection, 1, std::chrono::seconds(20));
  ASSERT_FALSE(kill.has_value());
  EXPECT_TRUE(kill.error().unreachable()) << kill.error().message;
  EXPECT_EQ(kill.error().message.find('\n'), std::string::npos);
  ::close(probe);
}

}  // namespace
