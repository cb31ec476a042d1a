// The endpoint in-process, with a grpc++ client. The whole binary runs in a network namespace of
// its own (see main), so its ports are its own and nothing leaves the loopback device.
#include "daemon/server.h"

#include <arpa/inet.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "daemon/byte_buffer.h"
#include "sandbox-grpc/codec.h"

using namespace std::chrono_literals;

namespace {

// A listening socket that keeps a loopback port occupied; with `share`, it lets other sockets with
// SO_REUSEPORT bind the port too.
class Occupied {
 public:
  explicit Occupied(uint16_t port, bool share = false)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // SO_REUSEADDR allows the bind while old connections on the port linger in TIME_WAIT. The
    // options are set before the bind, which is where the kernel looks at them.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (share) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening matters as much as binding: on Linux, two sockets with SO_REUSEADDR may bind the
    // same port as long as neither of them listens.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0)
      throw std::runtime_error("cannot occupy port " + std::to_string(port));
  }
  ~Occupied() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;

 private:
  int fd_;
};

uint16_t port_of(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A service whose calls each run `behaviour` on a thread of their own, joined at the end.
class FakeCalls final : public qo::daemon::SandboxCalls {
 public:
  using Behaviour = std::function<void(int64_t id, std::shared_ptr<qo::daemon::ResponseStream>)>;
  explicit FakeCalls(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}
  // The workers use behaviour_ through `this`, so they have to finish before the members are
  // destroyed.
  ~FakeCalls() override { join(); }

  void run_sandbox(qo::api::RunSandboxRequest request,
                   std::shared_ptr<qo::daemon::ResponseStream> responses) override {
    // The id is read without a check: a request that lacks one is expected to be refused by the
    // server before it gets here.
    start("run", *request.id, std::move(responses));
  }
  void kill_sandbox(qo::api::KillSandboxRequest request,
                    std::shared_ptr<qo::daemon::ResponseStream> responses) override {
    start("kill", *request.id, std::move(responses));
  }

  void join() {
    // The threads are moved out under the lock and joined outside it, so a call that arrives
    // meanwhile can still start its worker. A second join finds the list empty and returns at
    // once, which lets both a test and the destructors call it.
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
  }

  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Records the call and returns without waiting for the behaviour, so a behaviour that blocks
  // does not hold up the caller. The record is made before the worker starts, which keeps
  // received() in order of arrival.
  void start(const std::string& method, int64_t id,
             std::shared_ptr<qo::daemon::ResponseStream> responses) {
    std::lock_guard lock(mutex_);
    received_.push_back(method + " " + std::to_string(id));
    // The stream reference is moved into the worker and on into the behaviour, so this class keeps
    // none. When the behaviour returns and its parameter is destroyed, the fake's hold on the call
    // is gone.
    workers_.emplace_back([this, id, responses = std::move(responses)]() mutable {
      behaviour_(id, std::move(responses));
    });
  }

  Behaviour behaviour_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> received_;
};

// The serving task on a thread of its own, stopped at the end (after the fake's workers).
class RunningServer {
 public:
  // Starts the server, runs its serving task on a thread and waits up to 30 seconds for a client
  // channel to connect, so a test that has this object can make calls at once. A null `calls`
  // gives a server without a service.
  explicit RunningServer(std::shared_ptr<FakeCalls> calls = nullptr) : calls_(calls) {
    auto started = qo::daemon::start_server(calls);
    if (!started) throw std::runtime_error(started.error().text());
    address_ = started->address;
    serving_ = std::jthread([task = std::move(started->serving)](std::stop_token stop) mutable {
      std::move(task).run(stop);
    });
    channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + 30s))
      throw std::runtime_error("the server does not accept connections");
  }
  // This body runs before the members are destroyed, so the workers finish while the server is
  // still serving. A behaviour that waits for something must have been released by then, or the
  // destructor waits with it.
  ~RunningServer() {
    if (calls_) calls_->join();
  }
  const std::string& address() const { return address_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  std::shared_ptr<FakeCalls> calls_;
  std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
  // Declared last and so destroyed first: the jthread requests a stop, which reaches the task
  // through its stop token, and joins before the other members go.
  std::jthread serving_;
};

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  for (const auto& slice : slices)
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// One client call, driven one operation at a time.
class Call {
 public:
  // Starts the call, sends the request if there is one and closes the sending side. With
  // std::nullopt no message is sent at all, while an empty string is sent as a message of zero
  // bytes. If a step fails the constructor just returns, and finish() tells why.
  Call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
       std::optional<std::string> request) {
    // Bounds a call that the server leaves open: the blocking waits below end with an error after
    // a minute.
    context_.set_deadline(std::chrono::system_clock::now() + 60s);
    grpc::GenericStub stub(channel);
    stream_ = stub.PrepareCall(&context_, path, &queue_);
    stream_->StartCall(this);
    if (!next()) return;
    if (request) {
      auto buffer = buffer_of(*request);
      // The comma starts the write and then waits for it; the condition is the result of next()
      // alone.
      if (!(stream_->Write(buffer, this), next())) return;
    }
    stream_->WritesDone(this);
    next();
  }
  ~Call() {
    // gRPC requires a completion queue to be shut down and drained before it is destroyed.
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  // The next message, or nothing once the stream has ended. A normal end and a failure look the
  // same here; finish() tells them apart.
  std::optional<std::string> read() {
    grpc::ByteBuffer buffer;
    stream_->Read(&buffer, this);
    if (!next()) return std::nullopt;
    return bytes_of(buffer);
  }
  grpc::Status finish() {
    grpc::Status status;
    stream_->Finish(&status, this);
    next();
    return status;
  }
  // Every message, then the status.
  std::pair<std::vector<std::string>, grpc::Status> collect() {
    std::vector<std::string> messages;
    while (auto message = read()) messages.push_back(*message);
    return {messages, finish()};
  }
  void cancel() { context_.TryCancel(); }

 private:
  // Waits for the operation just started. One is outstanding at a time, so the tag need not be
  // looked at. False means the operation did not succeed, which for a read is the end of the
  // messages.
  bool next() {
    void* tag;
    bool ok = false;
    queue_.Next(&tag, &ok);
    return ok;
  }

  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  // Declared after the context and the queue it was prepared with, so that it is destroyed before
  // them.
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
};

std::string run_request(int64_t id) {
  qo::api::RunSandboxRequest request;
  request.id = id;
  request.executable = "/bin/true";
  return qo::api::encode(request);
}

std::string kill_request(int64_t id) {
  qo::api::KillSandboxRequest request;
  request.id = id;
  return qo::api::encode(request);
}

// These two stand above COMMON_CASES because its initialisers use them: within one file, such
// objects are initialised in the order of their definitions.
const std::string RUN = std::string(qo::daemon::RUN_SANDBOX_PATH);
const std::string KILL = std::string(qo::daemon::KILL_SANDBOX_PATH);

struct StatusCase {
  std::string name;
  std::string path;
  // Empty means the client closes its side without a message, which has to be answered differently
  // from an empty message.
  std::optional<std::string> request;
  grpc::StatusCode code;
  std::string message;
};

// Answers that do not depend on the service.
const std::vector<StatusCase> COMMON_CASES = {
    {"unknown method", "/qo.sandbox.Sandboxd/Other", run_request(1),
     grpc::StatusCode::UNIMPLEMENTED, ""},
    {"unknown service", "/qo.other.Service/RunSandbox", run_request(1),
     grpc::StatusCode::UNIMPLEMENTED, ""},
    {"service path only", "/qo.sandbox.Sandboxd", run_request(1), grpc::StatusCode::UNIMPLEMENTED,
     ""},
    {"trailing slash", RUN + "/", run_request(1), grpc::StatusCode::UNIMPLEMENTED, ""},
    {"other case", "/qo.sandbox.Sandboxd/runsandbox", run_request(1),
     grpc::StatusCode::UNIMPLEMENTED, ""},
    {"longer service name", "/qo.sandbox.SandboxdX/RunSandbox", run_request(1),
     grpc::StatusCode::UNIMPLEMENTED, ""},
    {"no message", RUN, std::nullopt, grpc::StatusCode::INTERNAL, "Missing request message."},
    {"no kill message", KILL, std::nullopt, grpc::StatusCode::INTERNAL, "Missing request message."},
    {"undecodable", RUN, std::string("\x08\x01\x60\x01", 4), grpc::StatusCode::INTERNAL,
     "failed to decode Protobuf message: RunSandboxRequest.cpu_quota: invalid wire type: Varint "
     "(expected ThirtyTwoBit)"},
    {"undecodable kill", KILL, std::string("\x0a\x01", 2), grpc::StatusCode::INTERNAL,
     "failed to decode Protobuf message: KillSandboxRequest.id: invalid wire type: "
     "LengthDelimited (expected Varint)"},
    {"run without id", RUN, std::string(), grpc::StatusCode::INVALID_ARGUMENT,
     "RunSandboxRequest without id: the id field is required"},
    {"kill without id", KILL, std::string(), grpc::StatusCode::INVALID_ARGUMENT,
     "KillSandboxRequest without id: the id field is required"},
};

void expect_answers(const std::shared_ptr<grpc::Channel>& channel,
                    const std::vector<StatusCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(channel, c.path, c.request);
    auto [messages, status] = call.collect();
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST(ProbeTest, TakesTheFirstPortThatIsFree) {
  auto first = qo::daemon::probe_address();
  ASSERT_TRUE(first) << first.error().text();
  const uint16_t port = port_of(*first);
  EXPECT_EQ(*first, "127.0.0.1:" + std::to_string(port));

  // The probe does not keep the port, so it can be taken here. With the first two ports occupied,
  // the next probe has to step over both, from port to port + 2.
  Occupied a(port), b(port + 1);
  auto third = qo::daemon::probe_address();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "127.0.0.1:" + std::to_string(port + 2));
}

TEST(ProbeTest, NoFreePortIsAddressNotAvailable) {
  Occupied a(60000), b(60001);
  auto probed = qo::daemon::probe_address(60000, 60001);
  ASSERT_FALSE(probed);
  // A bind to either taken port fails with EADDRINUSE; the probe as a whole reports EADDRNOTAVAIL
  // instead.
  EXPECT_EQ(probed.error().os_errno, EADDRNOTAVAIL);
}

TEST(ServerTest, LogsTheAddressItStartsOn) {
  // The capture has to exist before the start, since the line is logged by start_server itself:
  // the serving task is not run in this test.
  qo::base::log::CaptureLog capture;
  auto started = qo::daemon::start_server(nullptr);
  ASSERT_TRUE(started);
  EXPECT_TRUE(capture.contains(qo::base::log::Level::Info, "qo_sandboxd::server",
                               "GRPC server started on " + started->address));
}

TEST(ServerTest, WithoutAServiceWellFormedRequestsAreUnimplemented) {
  RunningServer server;
  // Malformed requests get the same answers with no service behind the server, so decoding is
  // checked ahead of the missing service.
  auto cases = COMMON_CASES;
  cases.push_back({"run", RUN, run_request(7), grpc::StatusCode::UNIMPLEMENTED, ""});
  cases.push_back({"kill", KILL, kill_request(7), grpc::StatusCode::UNIMPLEMENTED, ""});
  // Requests without an id: these two need none.
  cases.push_back({"list", std::string(qo::daemon::LIST_SANDBOXES_PATH), "",
                   grpc::StatusCode::UNIMPLEMENTED, ""});
  cases.push_back({"metrics", std::string(qo::daemon::GET_METRICS_PATH), "",
                   grpc::StatusCode::UNIMPLEMENTED, ""});
  expect_answers(server.channel(), cases);
}

TEST(ServerTest, RoutesDecodedRequestsToTheService) {
  auto calls =
      std::make_shared<FakeCalls>([](int64_t id, std::shared_ptr<qo::daemon::ResponseStream> out) {
        // The fake answers both methods with a kill response. The stream carries encoded bytes, so
        // the run call below can decode its answer as one too.
        qo::api::KillSandboxResponse response;
        response.id = id;
        response.status = 3;
        EXPECT_TRUE(out->offer(qo::api::encode(response)));
      });
  RunningServer server(calls);
  expect_answers(server.channel(), COMMON_CASES);

  const std::vector<std::pair<std::string, std::string>> requests = {{RUN, run_request(41)},
                                                                     {KILL, kill_request(42)}};
  for (const auto& [path, request] : requests) {
    Call call(server.channel(), path, request);
    auto [messages, status] = call.collect();
    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(messages.size(), 1u);
    auto response = qo::api::decode_kill_sandbox_response(messages[0]);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, path == RUN ? 41 : 42);
  }
  // The common cases went through the same server first. That they are absent here shows that none
  // of those requests reached the service.
  EXPECT_EQ(calls->received(), (std::vector<std::string>{"run 41", "kill 42"}));
}

TEST(ServerTest, AFailedCallEndsWithItsStatus) {
  auto calls =
      std::make_shared<FakeCalls>([](int64_t id, std::shared_ptr<qo::daemon::ResponseStream> out) {
        if (id == 1) out->fail(static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED), "no thread");
        if (id == 2) {  // an offered answer wins over a later failure
          EXPECT_TRUE(out->offer("\x08\x02"));
          out->fail(static_cast<int>(grpc::StatusCode::INTERNAL), "too late");
        }
      });
  RunningServer server(calls);
  // The temporary call is gone at the end of this statement; the messages and the status are
  // returned by value and outlive it.
  auto [none, failed] = Call(server.channel(), RUN, run_request(1)).collect();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(failed.error_message(), "no thread");
  auto [one, ok] = Call(server.channel(), RUN, run_request(2)).collect();
  EXPECT_EQ(one.size(), 1u);
  EXPECT_TRUE(ok.ok()) << ok.error_message();
}

TEST(ServerTest, TheCallEndsWhenTheLastStreamReferenceIsDropped) {
  // The behaviour refers to these locals, so they are declared before the server, whose destructor
  // joins the workers.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool offered = false;
  auto calls =
      std::make_shared<FakeCalls>([&](int64_t id, std::shared_ptr<qo::daemon::ResponseStream> out) {
        if (id == 1) return;  // No answer: the stream just ends.
        EXPECT_TRUE(out->offer("\x08\x02"));
        EXPECT_FALSE(out->offer("\x08\x03"));
        std::unique_lock lock(mutex);
        offered = true;
        changed.notify_all();
        // The worker still holds `out` while it waits, which keeps the call open after its answer
        // has been offered.
        changed.wait(lock, [&] { return release; });
      });
  RunningServer server(calls);

  {
    Call call(server.channel(), RUN, run_request(1));
    auto [messages, status] = call.collect();
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(messages.empty());
  }

  Call call(server.channel(), RUN, run_request(2));
  EXPECT_EQ(call.read(), "\x08\x02");
  {
    // Waiting for `offered` lets the worker get past both of its offers before it is released.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return offered; });
    release = true;
    changed.notify_all();
  }
  // The end can arrive now because the released worker returns and drops the last reference to the
  // stream.
  EXPECT_EQ(call.read(), std::nullopt);
  EXPECT_TRUE(call.finish().ok());
}

TEST(ServerTest, AnOfferFailsOnceTheClientHasCancelled) {
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false, cancelled = false;
  // Empty until the worker has made its offer, so an offer that was not made is not mistaken for a
  // refused one.
  std::optional<bool> offer_result;
  auto calls =
      std::make_shared<FakeCalls>([&](int64_t, std::shared_ptr<qo::daemon::ResponseStream> out) {
        {
          std::unique_lock lock(mutex);
          arrived = true;
          changed.notify_all();
          changed.wait(lock, [&] { return cancelled; });
        }
        // The cancellation reaches the server on its own time.
        for (int i = 0; i < 3000 && !out->client_gone(); ++i) std::this_thread::sleep_for(10ms);
        // The loop above gives the cancellation up to 3000 waits of 10 ms, about 30 seconds. The
        // offer is then made in either case, and its result decides the test.
        bool result = out->offer("\x08\x01");
        std::lock_guard lock(mutex);
        offer_result = result;
      });
  RunningServer server(calls);

  Call call(server.channel(), RUN, run_request(5));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return arrived; });
  }
  call.cancel();
  EXPECT_EQ(call.read(), std::nullopt);
  // The client's own cancellation ends the call on this side, whatever the server has noticed so
  // far; the worker is let go after that.
  EXPECT_EQ(call.finish().error_code(), grpc::StatusCode::CANCELLED);
  {
    std::lock_guard lock(mutex);
    cancelled = true;
    changed.notify_all();
  }
  // Joining the worker makes its write to offer_result complete and visible, so the next line
  // reads it without the lock.
  calls->join();
  EXPECT_EQ(offer_result, false);
}

// Clients that cancel at any moment while workers answer at any moment: every call ends, and
// nothing is used after it is gone (the sanitizer build checks).
TEST(ServerTest, CancellationRacesWithAnswers) {
  auto calls =
      std::make_shared<FakeCalls>([](int64_t id, std::shared_ptr<qo::daemon::ResponseStream> out) {
        // The delay runs from 0 to 1800 microseconds: id 1003 leaves 2 when divided by 7 and waits
        // 600. Ids divisible by 3 end without an answer, and those divisible by 5 hold the stream
        // a millisecond longer.
        std::this_thread::sleep_for(std::chrono::microseconds(id % 7 * 300));
        if (id % 3 != 0) out->offer("\x08\x01");
        if (id % 5 == 0) std::this_thread::sleep_for(1ms);
      });
  RunningServer server(calls);

  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      auto channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
      // Seeding with the client's number repeats the same choices in each run; the thread timing
      // still varies.
      std::mt19937 random(c);
      for (int i = 0; i < 50; ++i) {
        // Ids do not collide between clients: the fourth client uses 3000 to 3049.
        int64_t id = c * 1000 + i;
        Call call(channel, i % 2 ? RUN : KILL, i % 2 ? run_request(id) : kill_request(id));
        if (random() % 2) {
          // Up to 1999 microseconds, about the span of the workers' delays, so a cancellation can
          // land before, during or after the answer.
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
          call.cancel();
        }
        auto [messages, status] = call.collect();
        // A cancelled call may still end well if its answer got there first, so both outcomes are
        // accepted.
        EXPECT_TRUE(status.ok() || status.error_code() == grpc::StatusCode::CANCELLED)
            << status.error_code() << " " << status.error_message();
        EXPECT_LE(messages.size(), 1u);
      }
    });
  }
  for (auto& client : clients) client.join();
}

TEST(ServerTest, APortTakenSinceTheProbeIsAServingFailure) {
  auto started = qo::daemon::start_server(nullptr);
  ASSERT_TRUE(started);
  // Even a listener that would share the port with SO_REUSEPORT keeps the server out.
  Occupied thief(port_of(started->address), /*share=*/true);
  // The task runs on the test's own thread without a stop token, so the test relies on it
  // returning the failure to bind instead of serving.
  qo::base::IoError failure = std::move(started->serving).run();
  EXPECT_NE(failure.text().find(started->address), std::string::npos) << failure.text();
}

}  // namespace

// The fast way to an input message's bytes agrees with the decoder for every message, in slices
// split anywhere, and declines whatever is not a message of the bytes alone.
TEST(ByteBufferTest, OnlyFieldSlicesAgreeWithTheDecoder) {
  // Joins the pieces into one string for comparison. No value means the buffer was declined, which
  // differs from an empty string, the result for a message whose bytes field is present but empty.
  const auto only_field_bytes = [](const grpc::ByteBuffer& buffer,
                                   std::uint32_t field) -> std::optional<std::string> {
    auto pieces = qo::daemon::only_field_slices(buffer, field);
    if (!pieces) return std::nullopt;
    std::string bytes;
    for (const auto& piece : *pieces) {
      // Empty pieces are left out: the program's input takes them one by one.
      EXPECT_GT(piece.size(), 0u);
      bytes.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
    }
    return bytes;
  };
  using qo::api::RunSandboxInput;
  const std::string large(300 * 1024, 'x');
  // The flag says whether the fast way must accept the message. The lengths 1, 200 and 307200 take
  // one, two and three bytes to encode as varints.
  const std::vector<std::pair<RunSandboxInput, bool>> cases = {
      {RunSandboxInput{.stdin_data = std::string()}, true},
      {RunSandboxInput{.stdin_data = "a"}, true},
      {RunSandboxInput{.stdin_data = std::string(200, 'b')}, true},
      {RunSandboxInput{.stdin_data = large}, true},
      {RunSandboxInput{.stdin_data = "a", .stdin_eof = true}, false},
      {RunSandboxInput{.stdin_eof = true}, false},
      {RunSandboxInput{.signal = 2}, false},
      {RunSandboxInput{.resize = qo::api::TerminalSize{.rows = 2, .cols = 3}}, false},
      {[] {
         RunSandboxInput input;
         input.request.emplace().id = 1;
         return input;
       }(),
       false},
  };
  for (const auto& [message, fast] : cases) {
    const std::string bytes = qo::api::encode(message);
    // The small cuts fall inside the key and length. For the 300 KiB message the key is byte 0 and
    // the length bytes 1 to 3, so cuts at 2 and 3 split the length itself.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                            bytes.size() / 2, bytes.size()}) {
      // substr throws for a position past the end, so the cut is capped: a message with an empty
      // bytes field is two bytes long, and its cut at 3 becomes 2.
      cut = std::min(cut, bytes.size());
      // A cut at 0 or at the full size leaves one slice empty, so empty slices in the buffer are
      // covered as well.
      grpc::Slice slices[] = {grpc::Slice(bytes.substr(0, cut)), grpc::Slice(bytes.substr(cut))};
      const grpc::ByteBuffer buffer(slices, 2);
      const auto taken = only_field_bytes(buffer, 2);
      ASSERT_EQ(taken.has_value(), fast) << bytes.size() << " cut at " << cut;
      if (fast) {
        EXPECT_EQ(taken, message.stdin_data);
      }
    }
  }
  // Two messages of bytes back to back are one message with the field twice: declined.
  const std::string twice = qo::api::encode(RunSandboxInput{.stdin_data = "ab"}) +
                            qo::api::encode(RunSandboxInput{.stdin_data = "cd"});
  grpc::Slice slice(twice);
  EXPECT_FALSE(only_field_bytes(grpc::ByteBuffer(&slice, 1), 2));
  // A length past the end, and a key cut short.
  for (const std::string& broken : {std::string("\x12\x05"
                                                "ab"),
                                    std::string("\x12"), std::string("\x92")}) {
    grpc::Slice cut(broken);
    EXPECT_FALSE(only_field_bytes(grpc::ByteBuffer(&cut, 1), 2));
  }
}

int main(int argc, char** argv) {
  // This has to come before any other thread is started: unshare moves just the calling thread,
  // and threads created later inherit its namespace. It needs the privilege to create one, and
  // without it the binary exits with 1.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET)");
    return 1;
  }
  // The socket carries no traffic; the interface ioctls just need one to work on.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
      (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request)) != 0) {
    std::perror("bringing lo up");
    return 1;
  }
  ::close(fd);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
