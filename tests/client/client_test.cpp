// The client's side of the wire: the request built from the command line, the answer read back,
// the address file, and the client's own HTTP/2 transport against a real grpc++ server on the
// loopback address, started by the test.
#include "client/client.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/unique_fd.h"
#include "client/listener_owner.h"
#include "grpc/health/v1/health.pb.h"

namespace {

namespace fs = std::filesystem;

// A TCP socket bound to a free loopback port (not yet listening), and its "127.0.0.1:PORT".
struct LoopbackSocket {
  // Holding this open keeps the port taken, so no other process can bind the address while a test
  // uses it.
  qo::base::UniqueFd fd;
  std::string addr;
};

// Binds to port 0, which makes the kernel choose a free port, and reads the chosen port back with
// getsockname. Any failure throws, so a returned socket is bound and its text names a real port.
LoopbackSocket bind_loopback() {
  qo::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback socket");
  }
  return {std::move(fd), "127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
}

// A fresh directory for one test, removed with its contents at the end of the scope. If it cannot
// be made the path is empty, which the test must check before it writes files there.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string and holds the
    // real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "qo-client-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here rather than by an exception, which
    // would end the program if it left the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The whole request is compared, so a flag the user did not give must leave its field exactly as a
// default-built request has it.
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
  // Zero is a value the user gave, not a missing flag: this uid and the timeout of 0 below must
  // arrive as present fields.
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
  run.network_mode = 2;
  run.allow = {"pypi.org", "10.0.0.0/8:53"};
  auto request = qo::client::make_run_request(run, -3);
  // Relative host paths are resolved against this directory. The root "relative/root/../root" must
  // come out as cwd + "/relative/root", with the ".." folded away, while "/abs/rw" stays as it is.
  // The executable and the workdir are not host paths to anchor and keep their relative text.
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
  expected.network_mode = 2;
  expected.network_allow = {"pypi.org", "10.0.0.0/8:53"};
  EXPECT_EQ(request, expected);
}

TEST(StdinInputHead, IsTheCodecsEncodingWithoutTheBytes) {
  // The lengths sit on both sides of the points where a protobuf length prefix grows: 127 fits in
  // one byte and 128 takes two, 16383 takes two and 16384 three, and 5000000 takes four. Head plus
  // data must equal the codec's output byte for byte, so nothing may follow the data either.
  for (std::size_t length : {0u, 1u, 127u, 128u, 16383u, 16384u, 262144u, 5000000u}) {
    std::string data(length, 'x');
    qo::api::RunSandboxInput input;
    input.stdin_data = data;
    EXPECT_EQ(qo::client::stdin_input_head(length) + data, qo::api::encode(input)) << length;
  }
}

TEST(RunResult, KeepsOnlyPresentStatistics) {
  qo::api::RunSandboxResponse response;
  response.id = 1;
  response.status = 2;
  response.stats = qo::api::RunStats{};
  // A reported 0 must stay distinct from no report: this field comes back as 0, while the memory
  // and throttling figures that were never set come back empty. The oom_killed flag has no empty
  // state and falls back to false.
  response.stats->total_cpu_time_sec = 0;
  auto result = qo::client::run_result(response);
  EXPECT_EQ(result.status, 2);
  EXPECT_FALSE(result.max_memory_usage_bytes.has_value());
  EXPECT_EQ(result.total_cpu_time_sec, 0u);
  EXPECT_FALSE(result.total_cpu_throttled_time_nano.has_value());
  EXPECT_FALSE(result.oom_killed);
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_FALSE(result.signal.has_value());
  // The same response is changed and converted again, so each later expectation builds on the
  // fields set before it.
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
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the path is returned and read.
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  EXPECT_EQ(qo::client::read_address_file(write("good", "127.0.0.1:50002")), "127.0.0.1:50002");
  EXPECT_EQ(qo::client::read_address_file(write("newline", "127.0.0.1:50003\n")),
            "127.0.0.1:50003");

  std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(qo::client::read_address_file(missing).error(),
            "cannot read " + missing + ": No such file or directory (is qo-sandboxd running?)");
  // On Linux a directory can be opened for reading and only the read fails, so this covers an
  // error that comes after a successful open.
  EXPECT_EQ(qo::client::read_address_file(dir.path().string()).error(),
            "cannot read " + dir.path().string() + ": Is a directory (is qo-sandboxd running?)");
  std::string empty = write("empty", "");
  EXPECT_EQ(qo::client::read_address_file(empty).error(),
            empty + ": bad address '' (expected HOST:PORT)");
  // Long text without a colon cannot be HOST:PORT. Only the refusal is checked here, not its
  // wording.
  std::string junk = write("junk", std::string(10000, 'x'));
  EXPECT_FALSE(qo::client::read_address_file(junk).has_value());
}

TEST(Calls, UnreachableDaemonIsReportedAsUnavailable) {
  // A socket bound to a loopback port but not listening: connections to it are refused, and the
  // port stays taken for the whole test.
  LoopbackSocket probe = bind_loopback();

  qo::client::Connection connection(probe.addr);
  auto kill = qo::client::kill_sandbox(connection, 1, std::chrono::seconds(20));
  ASSERT_FALSE(kill.has_value());
  EXPECT_TRUE(kill.error().unreachable()) << kill.error().message;
  // The message has to stay on one line, whatever the system's own error text looks like.
  EXPECT_EQ(kill.error().message.find('\n'), std::string::npos);
}

// What the test server does, by path: `Size` answers the request's size; `Stream` answers the
// number of 64 KiB messages the request asks for (byte i of message m is (m + i) % 251), `Big` one
// message of the size asked for; `Fail` ends with the status code and message in the request
// ("CODE MESSAGE"), without any message (trailers only); `Hang` answers nothing until the call is
// cancelled; `Each` answers every request message with its size as it comes, until the client
// ends its side. The health check answers SERVING, encoded by libprotobuf.
constexpr std::size_t CHUNK = 64 * 1024;

// Joins the slices of a message, which gRPC may deliver in several pieces. A buffer that cannot be
// dumped gives an empty text, the same as an empty message.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string text;
  if (!buffer.Dump(&slices).ok()) return text;
  for (const grpc::Slice& slice : slices) {
    text.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return text;
}

grpc::ByteBuffer to_buffer(const std::string& text) {
  grpc::Slice slice(text);
  return grpc::ByteBuffer(&slice, 1);
}

// The pattern starts one value later in each message: message 0 begins 0, 1, 2 and message 1
// begins 1, 2, 3. Neighbouring messages therefore differ in content, and a swapped, lost or
// repeated one is noticed. The pattern comes round again after 251 messages.
std::string stream_chunk(std::size_t m) {
  std::string chunk(CHUNK, '\0');
  for (std::size_t i = 0; i < CHUNK; ++i) chunk[i] = static_cast<char>((m + i) % 251);
  return chunk;
}

// Serves one call and owns itself: it lives on the heap until gRPC calls OnDone. At most one read
// and one write are under way at a time, which is why one request buffer and one response buffer
// are enough.
class TestReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // The first read starts here, so every path begins in OnReadDone. gRPC holds back operations
  // started before the reactor is attached to its call.
  explicit TestReactor(std::string path) : path_(std::move(path)) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    // A failed read means that no further message comes. For Each that is the normal end, after
    // the client has finished sending; the other paths read only once, so for them the request
    // itself is missing.
    if (!ok) {
      Finish(path_ == "/test.Echo/Each" ? grpc::Status::OK
                                        : grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    std::string request = to_string(request_);
    if (path_ == "/test.Echo/Each") {
      // The buffer is a member because gRPC uses it until the write is done; a local one would be
      // gone when this callback returns.
      response_ = to_buffer(std::to_string(request.size()));
      StartWrite(&response_);
    } else if (path_ == "/test.Echo/Size") {
      answer(std::to_string(request.size()));
    } else if (path_ == "/test.Echo/Big") {
      answer(std::string(std::stoul(request), 'b'));
    } else if (path_ == "/test.Echo/Stream") {
      remaining_ = std::stoul(request);
      // Enters the write loop as if a message had just gone out. A request for "0" then finishes
      // at once with OK, without a message.
      OnWriteDone(true);
    } else if (path_ == "/test.Echo/Fail") {
      // Splits at the first space only, so the message may contain spaces itself: "9 50% done"
      // gives code 9 and "50% done", and "5 " gives code 5 with an empty message.
      auto space = request.find(' ');
      Finish(grpc::Status(static_cast<grpc::StatusCode>(std::stoi(request.substr(0, space))),
                          request.substr(space + 1)));
    } else if (path_ == "/grpc.health.v1.Health/Check") {
      grpc::health::v1::HealthCheckResponse response;
      response.set_status(grpc::health::v1::HealthCheckResponse::SERVING);
      answer(response.SerializeAsString());
    } else if (path_ != "/test.Echo/Hang") {
      // Hang matches no branch and so starts nothing: its call stays open until OnCancel finishes
      // it.
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }
  }
  // Drives both kinds of streaming. Each goes back to reading once its answer is out. Stream sends
  // the next chunk or ends: a request for "2" writes chunk 0 with one remaining, then chunk 1 with
  // none remaining, and the third entry finishes with OK.
  void OnWriteDone(bool ok) override {
    if (ok && path_ == "/test.Echo/Each") {
      StartRead(&request_);
      return;
    }
    if (!ok || remaining_ == 0) {
      Finish(ok ? grpc::Status::OK : grpc::Status::CANCELLED);
      return;
    }
    // Replacing the buffer is allowed here because the write that used it has completed.
    response_ = to_buffer(stream_chunk(sent_++));
    --remaining_;
    StartWrite(&response_);
  }
  void OnCancel() override {
    // A call may be finished only once. The other paths reach Finish through their own reads and
    // writes, so finishing them here too would break that rule.
    if (path_ == "/test.Echo/Hang") Finish(grpc::Status::CANCELLED);
  }
  // This is the last callback of a call, so the reactor can delete itself; the unique_ptr takes it
  // back from the release in CreateReactor.
  void OnDone() override { std::unique_ptr<TestReactor> self(this); }

 private:
  // Sends a single message together with the OK status that ends the call.
  void answer(const std::string& bytes) {
    response_ = to_buffer(bytes);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  std::string path_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  // Chunks that Stream still has to send, while sent_ is the number of the next one. Other paths
  // leave both at 0.
  std::size_t remaining_ = 0;
  std::size_t sent_ = 0;
};

// A generic service receives calls for any path, so the tests need no service definition and an
// unknown path still reaches the reactor.
class TestService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    // Ownership passes to the reactor itself, which frees itself in OnDone. The method is the full
    // path of the call, such as "/test.Echo/Size".
    return std::make_unique<TestReactor>(context->method()).release();
  }
};

// Starts a server of its own for each test, on a port the kernel picks, and stops it afterwards.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // gRPC stores the chosen port through this pointer when the server starts, so port_ is usable
    // only after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The server may be null when SetUp failed. The deadline cancels calls still open after five
    // seconds, so that a hanging one cannot block the shutdown for good.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The messages of one call, or its error.
  static std::expected<std::vector<std::string>, qo::client::CallError> call(
      qo::client::Connection& connection, std::string_view path, std::string_view request,
      std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60)) {
    // Messages are copied into owned strings as they come. If the call fails, those already
    // received are dropped and only the error is returned.
    std::vector<std::string> messages;
    auto called = connection.call(
        path, request, timeout,
        [&messages](std::string_view message) -> std::expected<void, qo::client::CallError> {
          messages.emplace_back(message);
          return {};
        });
    if (!called) return std::unexpected(called.error());
    return messages;
  }

  // Declared before the server so that it is destroyed after it: the server uses the service but
  // does not own it.
  TestService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(Transport, RequestsAsLargeAsTheDaemonTakesGoOutUnderFlowControl) {
  // Far beyond the initial 64 KiB windows, so the sender must wait for window updates.
  qo::client::Connection connection(addr());
  // The empty request matters too: it must still go out as a message, since the server answers
  // INTERNAL when a call ends without one and "0" only when an empty one arrives.
  for (std::size_t size : {std::size_t{0}, std::size_t{70000}, qo::client::MAX_REQUEST_SIZE - 16}) {
    auto answer = call(connection, "/test.Echo/Size", std::string(size, 'r'));
    ASSERT_TRUE(answer.has_value()) << size << ": " << answer.error().message;
    EXPECT_EQ(*answer, std::vector<std::string>{std::to_string(size)});
  }
}

TEST_F(Transport, LargeStreamedAnswersArriveWholeAndInOrder) {
  // 48 MiB: three times the receive window, so it flows only if window updates go back.
  constexpr std::size_t MESSAGES = 768;
  qo::client::Connection connection(addr());
  std::size_t count = 0;
  std::size_t wrong = 0;
  auto called =
      connection.call("/test.Echo/Stream", std::to_string(MESSAGES), std::chrono::seconds(120),
                      [&](std::string_view message) -> std::expected<void, qo::client::CallError> {
                        // Each message is compared with the chunk expected at its position as it
                        // arrives, which checks order as well as content without keeping 48 MiB.
                        if (message != stream_chunk(count)) ++wrong;
                        ++count;
                        return {};
                      });
  ASSERT_TRUE(called.has_value()) << called.error().message;
  EXPECT_EQ(count, MESSAGES);
  EXPECT_EQ(wrong, 0u);
  // The connection serves the next call.
  EXPECT_EQ(call(connection, "/test.Echo/Size", "abc"), (std::vector<std::string>{"3"}));
}

TEST_F(Transport, FailedCallsGiveTheirStatusAndLeaveTheConnectionUsable) {
  struct Case {
    std::string_view what;
    std::string_view path;
    std::string request;
    // Applies to the failing call only; the check that follows each case uses the default of 60
    // seconds.
    std::optional<std::chrono::milliseconds> timeout;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"status with a percent-encoded message", "/test.Echo/Fail",
       "9 50% done: na\xc3\xafve\nsecond line", std::chrono::seconds(60), 9,
       "50% done: na\xc3\xafve second line"},
      {"status without a message", "/test.Echo/Fail", "5 ", std::chrono::seconds(60), 5, ""},
      {"unknown path", "/test.Echo/Nothing", "", std::chrono::seconds(60),
       qo::client::STATUS_UNIMPLEMENTED, ""},
      {"message above the receive limit", "/test.Echo/Big",
       std::to_string(qo::client::MAX_ANSWER_SIZE + 1), std::chrono::seconds(60),
       qo::client::STATUS_RESOURCE_EXHAUSTED,
       "the daemon's message of 4194305 bytes is larger than the limit of 4194304"},
      {"deadline that passes", "/test.Echo/Hang", "", std::chrono::milliseconds(300),
       qo::client::STATUS_DEADLINE_EXCEEDED, "Deadline Exceeded"},
  };
  // One connection serves all cases, so a failure that damaged it would show in the Size call
  // right after.
  qo::client::Connection connection(addr());
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto answer = call(connection, c.path, c.request, c.timeout);
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error().code, c.code) << c.what;
    EXPECT_EQ(answer.error().message, c.message) << c.what;
    // Well below the 60 seconds that most cases allow, so the error must come from the server's
    // status or the size limit and not from a deadline running out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
    EXPECT_EQ(call(connection, "/test.Echo/Size", "ok"), (std::vector<std::string>{"2"})) << c.what;
  }
}

TEST_F(Transport, ACallStreamsBothWays) {
  // Each request message goes out only once the answer to the one before is in, as an interactive
  // client's input follows the program's output: the call must carry both at once.
  qo::client::Connection connection(addr());
  // Lets the message callback wake the waiting loop: the callback adds 1 to the counter, which
  // makes the descriptor readable, and wait then returns Woken.
  qo::base::UniqueFd answered(::eventfd(0, EFD_CLOEXEC));
  std::vector<std::string> answers;
  auto each =
      connection.start("/test.Echo/Each", std::chrono::seconds(60),
                       [&](std::string_view message) -> std::expected<void, qo::client::CallError> {
                         answers.emplace_back(message);
                         const std::uint64_t one = 1;
                         // An eventfd is written and read in units of exactly eight bytes.
                         EXPECT_EQ(::write(answered.get(), &one, sizeof one), 8);
                         return {};
                       });
  ASSERT_TRUE(each.has_value()) << each.error().message;
  // Includes an empty message, which must still get its answer "0", and one of 200000 bytes, more
  // than the initial 64 KiB window, so window updates are needed while the call is open both ways.
  const std::vector<std::string> requests = {"a", "", std::string(200000, 'x'), "bcd"};
  for (const std::string& request : requests) {
    const std::size_t before = answers.size();
    each->send(request);
    // Loops on the number of answers rather than on the wake-up itself, so a wake-up without a new
    // answer just waits again.
    while (answers.size() == before) {
      auto woken = each->wait(answered.get());
      ASSERT_TRUE(woken.has_value()) << woken.error().message;
      ASSERT_EQ(*woken, qo::client::Connection::Call::Progress::Woken);
      std::uint64_t count = 0;
      // Reading sets the counter back to 0. Without it the descriptor would stay readable and the
      // next wait would return at once.
      ASSERT_EQ(::read(answered.get(), &count, sizeof count), 8);
    }
    EXPECT_EQ(answers.back(), std::to_string(request.size()));
  }
  // Ends the client's side, which makes the server's pending read fail and Each finish with OK.
  // Until then the server does not end the call, so an earlier Ended would be an error.
  each->finish_sending();
  auto ended = each->wait();
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_EQ(*ended, qo::client::Connection::Call::Progress::Ended);
  EXPECT_EQ(answers.size(), requests.size());
  // The connection serves the next call.
  EXPECT_EQ(call(connection, "/test.Echo/Size", "ok"), (std::vector<std::string>{"2"}));
}

TEST_F(Transport, HealthAndAddressForms) {
  // The host may be a numeric address or a name that has to be resolved.
  for (const std::string& form : {addr(), "localhost:" + std::to_string(port_)}) {
    qo::client::Connection connection(form);
    auto health = qo::client::check_health(connection, std::chrono::seconds(30));
    ASSERT_TRUE(health.has_value()) << form << ": " << health.error().message;
    EXPECT_EQ(qo::client::health_status_name(*health), "SERVING");
  }
  EXPECT_EQ(qo::client::health_status_name(3), "SERVICE_UNKNOWN");
  // Protobuf leaves out a field that holds its default, so an empty message is a valid answer with
  // status 0.
  EXPECT_EQ(qo::client::decode_health_response(""), 0);
  // Unknown fields of every wire type are skipped.
  EXPECT_EQ(qo::client::decode_health_response(std::string("\x10\x05\x1a\x01x\x08\x02", 7)), 2);
  // A message cut off inside a field is an error and must not pass for status 0.
  EXPECT_FALSE(qo::client::decode_health_response("\x08").has_value());
  EXPECT_FALSE(qo::client::decode_health_response("\x1a\x05x").has_value());
}

TEST_F(Transport, CallsOnTheirOwnConnectionsRunAtOnce) {
  // As the client's Ctrl-C watcher does: a second connection calls while the first streams.
  qo::client::Connection streaming(addr());
  // Written by the other thread while the first call still streams, and read only after the join.
  std::atomic<bool> other_done = false;
  std::thread other;
  auto called = streaming.call("/test.Echo/Stream", "64", std::chrono::seconds(60),
                               [&](std::string_view) -> std::expected<void, qo::client::CallError> {
                                 // Only the first message starts the thread. It stays joinable
                                 // from then on, so later messages skip this; assigning to a
                                 // joinable thread would end the program.
                                 if (!other.joinable()) {
                                   other = std::thread([&] {
                                     qo::client::Connection own(addr());
                                     // True only if the call succeeded and gave exactly this one
                                     // message; an error compares unequal.
                                     other_done = call(own, "/test.Echo/Size", "xy") ==
                                                  std::vector<std::string>{"2"};
                                   });
                                 }
                                 return {};
                               });
  other.join();
  EXPECT_TRUE(called.has_value());
  EXPECT_TRUE(other_done);
}

// A peer on a loopback socket that answers the client's first bytes with its SETTINGS and
// `reply`, and closes: the transport's errors for what no real server sends. A protocol error is
// worded by the HTTP/2 library, after the transport's own prefix.
TEST(BrokenPeer, BadFramesResetsAndLostConnectionsEndTheCallWithAnError) {
  struct Case {
    std::string_view what;
    std::string reply;
    int code;
    std::string message;  // the whole message, or its start ending in ": "
  };
  // The length is given because the bytes contain zeros: built from the literal alone, the string
  // would end at the first one. The replies below give theirs for the same reason.
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  const std::string broken = "broken HTTP/2 answer from the daemon: ";
  const Case cases[] = {
      {"no SETTINGS first", std::string("\0\0\0\x04\x01\0\0\0\0", 9), qo::client::STATUS_INTERNAL,
       broken},
      {"frame above the size asked for", settings + std::string("\xff\xff\xff\0\0\0\0\0\x01", 9),
       qo::client::STATUS_INTERNAL, broken},
      {"DATA on stream 0", settings + std::string("\0\0\x01\0\0\0\0\0\0x", 10),
       qo::client::STATUS_INTERNAL, broken},
      {"header block the decoder refuses",
       settings + std::string("\0\0\x01\x01\x04\0\0\0\x01\x80", 10), qo::client::STATUS_INTERNAL,
       broken},
      {"call reset as refused", settings + std::string("\0\0\x04\x03\0\0\0\0\x01\0\0\0\x07", 13),
       qo::client::STATUS_UNAVAILABLE, "the daemon reset the call (HTTP/2 error 7)"},
      {"call reset as cancelled", settings + std::string("\0\0\x04\x03\0\0\0\0\x01\0\0\0\x08", 13),
       qo::client::STATUS_CANCELLED, "the daemon reset the call (HTTP/2 error 8)"},
      {"GOAWAY before the call",
       settings + std::string("\0\0\x0b\x07\0\0\0\0\0\0\0\0\0\0\0\0\0bye", 20),
       qo::client::STATUS_UNAVAILABLE,
       "the daemon is closing the connection (HTTP/2 error 0): bye"},
      {"connection closed before an answer", settings, qo::client::STATUS_UNAVAILABLE,
       "the daemon closed the connection"},
  };
  for (const Case& c : cases) {
    LoopbackSocket socket = bind_loopback();
    ASSERT_EQ(::listen(socket.fd.get(), 1), 0);
    // The thread borrows the listening descriptor and the case, so it must be joined before either
    // goes out of scope.
    std::thread peer([listener = socket.fd.get(), &c] {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char buffer[4096];
      // Waits until the client has sent something, so the reply never comes before the client's
      // first bytes.
      [[maybe_unused]] ssize_t got = ::read(connection, buffer, sizeof buffer);
      [[maybe_unused]] ssize_t sent = ::write(connection, c.reply.data(), c.reply.size());
      ::shutdown(connection, SHUT_WR);
      // Only the sending side is shut so far. Closing with unread input would make the kernel
      // reset the connection, and the client could lose the reply before reading it.
      while (::read(connection, buffer, sizeof buffer) > 0) {
      }
      ::close(connection);
    });
    // Declared outside the block so that the answer outlives the connection.
    std::expected<qo::api::KillSandboxResponse, qo::client::CallError> answer;
    {
      // A call's own error leaves the connection open: the peer reads until it closes.
      qo::client::Connection connection(socket.addr);
      answer = qo::client::kill_sandbox(connection, 1, std::chrono::seconds(20));
    }
    // Has to come after the block: the peer reads until the client's connection is closed, so
    // joining while it is open could wait forever.
    peer.join();
    ASSERT_FALSE(answer.has_value()) << c.what;
    EXPECT_EQ(answer.error().code, c.code) << c.what << ": " << answer.error().message;
    const std::string& message = answer.error().message;
    // An expected text ending in ": " is only a prefix, and some wording from the library must
    // follow it. Any other text has to match in full.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size())
          << c.what << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.what;
  }
}

// A TCP socket owned by `uid`, as another user's process would make it: the kernel records the
// file-system uid of the thread that makes (or accepts) a socket as its owner.
qo::base::UniqueFd socket_as(uid_t uid, int family) {
  ::setfsuid(uid);
  // setfsuid changes the calling thread only, and it is set back to 0 straight after. It reports
  // no error, so without root rights the socket keeps the caller's uid and the ownership tests
  // fail.
  qo::base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setfsuid(0);
  return fd;
}

// A socket of `uid` listening on `address` (an IPv4 or IPv6 text) at a free port; the port.
std::uint16_t listen_as(uid_t uid, const std::string& address, qo::base::UniqueFd& fd) {
  // Large and aligned enough for both address families. Being zeroed, it leaves the port at 0,
  // which asks the kernel for a free one.
  sockaddr_storage storage{};
  socklen_t length;
  // A colon occurs in every IPv6 text and in no IPv4 one, so it decides the family.
  if (address.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
    length = sizeof v6;
  }
  fd = socket_as(uid, storage.ss_family);
  auto* bound = reinterpret_cast<sockaddr*>(&storage);
  // The steps depend on each other and stop at the first failure. getsockname comes last and
  // overwrites the address with the port the kernel chose.
  if (!fd || ::bind(fd.get(), bound, length) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), bound, &length) != 0) {
    throw std::runtime_error("cannot listen on " + address);
  }
  return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
}

// Returns as soon as the kernel completes the handshake, without the listener accepting, so a test
// can look at a connection that still waits in the queue.
qo::base::UniqueFd connect_loopback(std::uint16_t port) {
  qo::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

TEST(ServerOwner, IsTheListenersOwnerUntilAProcessAcceptsTheConnection) {
  struct Case {
    std::string_view what;
    std::string listen_on;
    uid_t listener;
    // Empty means that nobody accepts and the connection stays in the listener's queue.
    std::optional<uid_t> accepted_by;
    uid_t owner;
  };
  // A connection waiting to be accepted has no file, and the kernel reports it as root's: the
  // listener must answer for it then.
  const Case cases[] = {
      {"root's listener on the address", "127.0.0.1", 0, std::nullopt, 0},
      {"another user's listener on the address", "127.0.0.1", 1234, std::nullopt, 1234},
      {"another user's listener on the IPv4 wildcard", "0.0.0.0", 1234, std::nullopt, 1234},
      {"another user's listener on the IPv6 wildcard", "::", 1234, std::nullopt, 1234},
      {"another user's connection once accepted", "127.0.0.1", 1234, 1234, 1234},
      {"root's connection once accepted", "127.0.0.1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    qo::base::UniqueFd listener;
    std::uint16_t port = listen_as(c.listener, c.listen_on, listener);
    qo::base::UniqueFd client = connect_loopback(port);
    qo::base::UniqueFd accepted;
    if (c.accepted_by) {
      ::setfsuid(*c.accepted_by);
      // The accepted socket belongs to the accepting thread's file-system uid, not to whoever made
      // the listener, so the uid is switched around this call.
      accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ::setfsuid(0);
      // Checked only after the uid is back at 0, because a failing assertion leaves the test at
      // once and would carry the other uid into later tests.
      ASSERT_TRUE(accepted) << c.what;
    }
    // Asked about the client's end of the connection; the expected answer is the uid at the other
    // end.
    auto owner = qo::client::server_owner(client.get());
    ASSERT_TRUE(owner.has_value()) << c.what << ": " << owner.error().text();
    EXPECT_EQ(*owner, c.owner) << c.what;
  }
}

TEST(UntrustedPeer, GetsNothingUnlessTheConnectionIsMadeWithoutTheCheck) {
  qo::base::UniqueFd listener;
  std::uint16_t port = listen_as(1234, "127.0.0.1", listener);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // What the listener receives on one connection, read until the client closes it.
  auto received = [&listener] {
    // Blocks until a connection is there and then until the client closes it, so it must be called
    // only when both are sure to happen.
    qo::base::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(connection.get(), buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  };

  qo::client::Connection checked(addr);
  auto refused = qo::client::kill_sandbox(checked, 1, std::chrono::seconds(20));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().untrusted_peer);
  // A refused peer also counts as unreachable, so a caller that checks only for that still sees
  // the failure.
  EXPECT_TRUE(refused.error().unreachable());
  EXPECT_EQ(refused.error().message,
            "the socket listening on " + addr + " belongs to uid 1234, not root");
  // The Connection object is still alive here, so the read ends only because the refused socket
  // was already closed. Nothing at all may have been sent, not even the HTTP/2 preface.
  EXPECT_EQ(received(), "");

  // Without the check the request goes out; the peer's silence ends the call at its deadline.
  qo::client::Connection unchecked(addr, qo::client::PeerCheck::None);
  // Runs on its own thread because it reads until the connection closes, which happens only after
  // the call below has ended.
  std::thread peer([&] { EXPECT_NE(received(), ""); });
  auto sent = qo::client::kill_sandbox(unchecked, 1, std::chrono::milliseconds(500));
  // Replacing the object closes the old connection, which ends the peer's read. Without this the
  // join would wait forever.
  unchecked = qo::client::Connection(addr, qo::client::PeerCheck::None);
  peer.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_FALSE(sent.error().untrusted_peer);
}

}  // namespace
