#include "daemon/server.h"

#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <netinet/in.h>
#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/log.h"
#include "base/unique_fd.h"
#include "daemon/byte_buffer.h"
#include "daemon/caller_pipe.h"
#include "daemon/caller_policy.h"
#include "daemon/listener.h"
#include "daemon/run_input.h"
#include "daemon/standard_services.h"

namespace qo::daemon {

namespace {

using base::IoError;
using base::IoResult;

constexpr std::string_view LOG_TARGET = "qo_sandboxd::server";
// A connection that has not finished the HTTP/2 handshake by then is closed, so that idle
// connections cannot hold the daemon's descriptors.
constexpr int HANDSHAKE_TIMEOUT_MS = 5000;
// More than a message of streamed standard input (the client sends 256 KiB in one).
constexpr int MAX_FRAME_BYTES = 1 << 20;

enum class Method { RunSandbox, KillSandbox, ListSandboxes, GetMetrics, RunSandboxInteractive };

constexpr int STATUS_UNIMPLEMENTED = 12;

// gRPC runs a reactor's callbacks on its own threads, each after the call that started its
// operation and OnDone after all of them, ordered by locks inside libraries that ThreadSanitizer
// cannot see. These marks tell it that order (and compile to nothing without it), so that what it
// still reports is a race between our own threads.
#ifdef __SANITIZE_THREAD__
void hand_to_grpc(void* reactor) {
  __tsan_release(reactor);
}
void called_by_grpc(void* reactor) {
  __tsan_acquire(reactor);
}
#else
void hand_to_grpc(void*) {}
void called_by_grpc(void*) {}
#endif

// Marks a callback: ordered after what started it, and before the callbacks that follow it.
class GrpcCallback {
 public:
  explicit GrpcCallback(void* reactor) : reactor_(reactor) { called_by_grpc(reactor_); }
  GrpcCallback(const GrpcCallback&) = delete;
  GrpcCallback& operator=(const GrpcCallback&) = delete;
  ~GrpcCallback() { hand_to_grpc(reactor_); }

 private:
  void* reactor_;
};

// Calls that are answered with a status alone, the request left unread: unknown paths (status 12,
// no message) and refused callers.
class StatusReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // gRPC holds back what a reactor starts in its constructor until the constructor has returned.
  explicit StatusReactor(grpc::Status status) {
    Finish(status);
    hand_to_grpc(this);
  }
  void OnDone() override {
    called_by_grpc(this);
    std::unique_ptr<StatusReactor> self(this);
  }
};

// One call on a method path. gRPC owns it until OnDone. It reads the one request message, and if
// that is well-formed hands a CallStream to the service. The call is finished only when the last
// reference to that stream is gone, so the reactor outlives every stream that points at it, however
// early the client cancels.
class MethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  MethodReactor(Method method, std::shared_ptr<SandboxCalls> calls, Caller caller)
      : method_(method), calls_(std::move(calls)), caller_(caller) {
    StartRead(&request_);
    hand_to_grpc(this);
  }

  void OnReadDone(bool ok) override {
    GrpcCallback callback(this);
    if (input_) return take_input(ok);
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    std::string bytes = to_bytes(request_);
    request_.Clear();
    if (method_ == Method::RunSandboxInteractive) return dispatch_interactive(bytes);
    switch (method_) {
      case Method::RunSandbox:
        dispatch(api::decode_run_sandbox_request(bytes), "RunSandboxRequest",
                 &SandboxCalls::run_sandbox);
        break;
      case Method::KillSandbox:
        dispatch(api::decode_kill_sandbox_request(bytes), "KillSandboxRequest",
                 &SandboxCalls::kill_sandbox);
        break;
      case Method::ListSandboxes:
        dispatch(api::decode_list_sandboxes_request(bytes), "ListSandboxesRequest",
                 &SandboxCalls::list_sandboxes);
        break;
      case Method::RunSandboxInteractive:
        break;
      case Method::GetMetrics:
        dispatch(api::decode_get_metrics_request(bytes), "GetMetricsRequest",
                 &SandboxCalls::get_metrics);
        break;
    }
  }

  void OnWriteDone(bool ok) override {
    GrpcCallback callback(this);
    bool finish;
    std::function<void(bool)> written;
    {
      std::lock_guard lock(mutex_);
      write_pending_ = false;
      finish = finish_wanted_;
      written = std::exchange(written_, nullptr);
    }
    // It may start the next write, and dropping it may drop the last stream reference.
    if (written) {
      written(ok);
      written = nullptr;
    }
    if (finish) Finish(grpc::Status::OK);
  }

  void OnCancel() override {
    GrpcCallback callback(this);
    std::function<void()> gone;
    {
      std::lock_guard lock(mutex_);
      cancelled_.store(true);
      gone = std::exchange(gone_, nullptr);
    }
    if (gone) gone();
  }

  void when_client_gone(std::function<void()> gone) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_.load()) {
        gone_ = std::move(gone);
        return;
      }
    }
    gone();
  }

  void OnDone() override {
    called_by_grpc(this);
    std::unique_ptr<MethodReactor> self(this);
  }

  bool offer(std::string encoded) {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_.load() || offered_ || write_pending_) return false;
      offered_ = true;
      write_pending_ = true;
      response_ = to_byte_buffer(encoded);
    }
    // gRPC may run OnWriteDone on this thread before StartWrite returns: no lock held here.
    hand_to_grpc(this);
    StartWrite(&response_);
    // The stream this call came through keeps the reactor alive until it is released.
    hand_to_grpc(this);
    return true;
  }

  bool write(std::string encoded, std::function<void(bool)> written) {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_.load() || offered_ || write_pending_) return false;
      write_pending_ = true;
      written_ = std::move(written);
      response_ = to_byte_buffer(encoded);
    }
    hand_to_grpc(this);
    StartWrite(&response_);
    hand_to_grpc(this);
    return true;
  }

  void fail(int code, std::string message) {
    std::lock_guard lock(mutex_);
    if (!offered_) failure_ = grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message));
  }

  // The last stream reference is gone. The status follows the offered message's write, if any.
  void release() {
    grpc::Status status = grpc::Status::OK;
    {
      std::lock_guard lock(mutex_);
      if (write_pending_) {
        finish_wanted_ = true;
        return;
      }
      if (failure_) status = *failure_;
    }
    hand_to_grpc(this);
    Finish(status);
  }

 private:
  template <class Request, class Decoded>
  void dispatch(Decoded decoded, std::string_view message_name,
                void (SandboxCalls::*handler)(Request, std::shared_ptr<ResponseStream>)) {
    if (!decoded) {
      if (calls_) calls_->call_refused(REFUSED_BAD_REQUEST);
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "failed to decode Protobuf message: " + decoded.error().text()));
      return;
    }
    if constexpr (requires { decoded->id; }) {
      if (!decoded->id) {
        if (calls_) calls_->call_refused(REFUSED_BAD_REQUEST);
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            fmt::format("{} without id: the id field is required", message_name)));
        return;
      }
    }
    if (!calls_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    ((*calls_).*handler)(std::move(*decoded), std::make_shared<CallStream>(this));
  }

  // The first message of an interactive call: its request starts the run, the rest of it is the
  // first input; then the call reads on as long as the input has room.
  void dispatch_interactive(std::string_view bytes) {
    auto decoded = api::decode_run_sandbox_input(bytes);
    if (!decoded || !decoded->request || !decoded->request->id) {
      if (calls_) calls_->call_refused(REFUSED_BAD_REQUEST);
    }
    if (!decoded) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "failed to decode Protobuf message: " + decoded.error().text()));
      return;
    }
    if (!decoded->request || !decoded->request->id) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "RunSandboxInput without request or id: the first message carries the "
                          "request, and its id field is required"));
      return;
    }
    if (!calls_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    std::shared_ptr<RunInput> input = RunInput::create();
    if (!input) {
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "the daemon could not take the run's input"));
      return;
    }
    api::RunSandboxRequest request = std::move(*decoded->request);
    decoded->request.reset();
    base::UniqueFd stdin_pipe;
    if (request.stdin_pipe) {
      const char* conflict = request.tty.value_or(false) ? "tty: a terminal's input comes as "
                                                           "stdin messages"
                             : request.stdin_data || decoded->stdin_data
                                 ? "stdin bytes: the program's input is the pipe alone"
                                 : nullptr;
      if (conflict) {
        calls_->call_refused(REFUSED_BAD_REQUEST);
        Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            fmt::format("stdin_pipe with {}", conflict)));
        return;
      }
      auto taken = take_caller_pipe(*request.stdin_pipe, caller_.socket_inode);
      if (!taken) {
        calls_->call_refused(REFUSED_PIPE_NOT_TAKEN);
        base::log::debug("qo_sandboxd::server", "RunSandbox {}: the caller's pipe not taken: {}",
                         *request.id, taken.error().text());
        Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "the caller's pipe could not be taken: " + taken.error().text()));
        return;
      }
      stdin_pipe = std::move(*taken);
      request.stdin_pipe.reset();
    }
    // Bytes in the request come first, as they would in RunSandbox.
    if (request.stdin_data) {
      decoded->stdin_data = std::move(*request.stdin_data) + decoded->stdin_data.value_or("");
      request.stdin_data.reset();
    }
    // Before the call is handed on: the stream may be released at once, and with it the call.
    input_ = input;
    auto stream = std::make_shared<CallStream>(this);
    if (input_->take(std::move(*decoded), [this] { read_next(); })) read_next();
    calls_->run_sandbox_interactive(std::move(request), std::move(stream), std::move(input),
                                    std::move(stdin_pipe));
  }

  void read_next() {
    hand_to_grpc(this);
    StartRead(&request_);
  }

  void take_input(bool ok) {
    if (!ok) {
      // The caller half-closed its side or the call ended: no input comes any more.
      input_->end_of_call();
      return;
    }
    // Input at the speed of the caller's pipe comes as messages of its bytes alone.
    constexpr std::uint32_t STDIN_FIELD = 2;
    if (auto pieces = only_field_slices(request_, STDIN_FIELD)) {
      request_.Clear();
      if (input_->take_stdin(std::move(*pieces), [this] { read_next(); })) read_next();
      return;
    }
    auto decoded = api::decode_run_sandbox_input(to_bytes(request_));
    request_.Clear();
    if (!decoded) {
      base::log::warn("qo_sandboxd::server", "Input of an interactive call refused: {}",
                      decoded.error().text());
      input_->end_of_call();
      return;
    }
    if (input_->take(std::move(*decoded), [this] { read_next(); })) read_next();
  }

  class CallStream final : public ResponseStream {
   public:
    explicit CallStream(MethodReactor* reactor) : reactor_(reactor) {}
    CallStream(const CallStream&) = delete;
    CallStream& operator=(const CallStream&) = delete;
    ~CallStream() override { reactor_->release(); }
    bool offer(std::string encoded_message) override {
      return reactor_->offer(std::move(encoded_message));
    }
    bool client_gone() const override { return reactor_->cancelled_.load(); }
    std::optional<std::uint32_t> caller_uid() const override { return reactor_->caller_.uid; }
    std::chrono::steady_clock::time_point arrival() const override { return reactor_->arrival_; }
    void when_client_gone(std::function<void()> gone) override {
      reactor_->when_client_gone(std::move(gone));
    }
    bool write(std::string encoded_message, std::function<void(bool)> written) override {
      return reactor_->write(std::move(encoded_message), std::move(written));
    }
    void fail(int code, std::string message) override { reactor_->fail(code, std::move(message)); }

   private:
    MethodReactor* reactor_;
  };

  const Method method_;
  const std::shared_ptr<SandboxCalls> calls_;
  const Caller caller_;
  const std::chrono::steady_clock::time_point arrival_ = std::chrono::steady_clock::now();
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  bool offered_ = false;
  bool write_pending_ = false;
  bool finish_wanted_ = false;
  std::function<void(bool)> written_;  // of the streamed write under way
  std::function<void()> gone_;         // runs on cancellation
  std::shared_ptr<RunInput> input_;    // an interactive call's, from its first message on
  std::optional<grpc::Status> failure_;
};

class Endpoint final : public grpc::CallbackGenericService {
 public:
  Endpoint(std::shared_ptr<SandboxCalls> calls, Ipv4Endpoint listening)
      : calls_(std::move(calls)), callers_(listening) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    const std::string& path = context->method();
    // Every path, known or not, is for authorised callers only.
    auto caller = callers_.check(context->peer(), path);
    if (!caller) {
      if (calls_) calls_->call_refused(caller.error().reason);
      return std::make_unique<StatusReactor>(
                 grpc::Status(static_cast<grpc::StatusCode>(caller.error().status),
                              caller.error().message))
          .release();
    }
    for (auto [method_path, method] :
         {std::pair{RUN_SANDBOX_PATH, Method::RunSandbox},
          std::pair{KILL_SANDBOX_PATH, Method::KillSandbox},
          std::pair{LIST_SANDBOXES_PATH, Method::ListSandboxes},
          std::pair{GET_METRICS_PATH, Method::GetMetrics},
          std::pair{RUN_SANDBOX_INTERACTIVE_PATH, Method::RunSandboxInteractive}})
      if (path == method_path)
        return std::make_unique<MethodReactor>(method, calls_, *caller).release();
    if (auto* reactor = create_standard_service_reactor(path)) return reactor;
    return std::make_unique<StatusReactor>(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""))
        .release();
  }

 private:
  std::shared_ptr<SandboxCalls> calls_;
  CallerPolicy callers_;
};

void log_from_grpc(gpr_log_func_args* args) {
  base::log::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? base::log::Level::Error
                           : args->severity == GPR_LOG_SEVERITY_INFO ? base::log::Level::Info
                                                                     : base::log::Level::Debug;
  base::log::emit(level, "grpc", "{}", args->message);
}

}  // namespace

void SandboxCalls::list_sandboxes(api::ListSandboxesRequest,
                                  std::shared_ptr<ResponseStream> responses) {
  responses->fail(STATUS_UNIMPLEMENTED, "");
}

void SandboxCalls::get_metrics(api::GetMetricsRequest, std::shared_ptr<ResponseStream> responses) {
  responses->fail(STATUS_UNIMPLEMENTED, "");
}

struct ServingTask::State {
  std::string address;
  std::shared_ptr<SandboxCalls> calls;
};

ServingTask::ServingTask(std::unique_ptr<State> state) : state_(std::move(state)) {}
ServingTask::ServingTask(ServingTask&&) noexcept = default;
ServingTask& ServingTask::operator=(ServingTask&&) noexcept = default;
ServingTask::~ServingTask() = default;

base::IoError ServingTask::run(std::stop_token stop) && {
  std::optional<Ipv4Endpoint> address = parse_ipv4_endpoint(state_->address);
  if (!address) return base::IoError::other(fmt::format("not an address: {}", state_->address));
  // Our own listener rather than gRPC's, which stops accepting for good after one EMFILE.
  auto listener = listen_on(*address);
  if (!listener)
    return base::IoError::with_text(
        listener.error().os_errno,
        fmt::format("cannot listen on {}: {}", state_->address, listener.error().text()));
  Endpoint endpoint(state_->calls, *address);
  grpc::ServerBuilder builder;
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&endpoint);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, HANDSHAKE_TIMEOUT_MS);
  // Callers may send large frames: fewer to parse per byte of streamed input.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, MAX_FRAME_BYTES);
  // Compressed requests are refused.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server)
    return base::IoError::other(fmt::format("gRPC server could not start on {}", state_->address));
  base::IoError failure = accept_connections(
      listener->get(),
      [&](base::UniqueFd connection) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters taken;
        taken.listener_fd = listener->get();
        taken.fd = connection.release();  // gRPC owns and closes it from here
        acceptor->HandleNewConnection(&taken);
      },
      stop);
  server->Shutdown();
  if (stop.stop_requested()) return base::IoError::other("gRPC server stopped");
  return failure;
}

base::IoResult<std::string> probe_address(uint16_t first, uint16_t last) {
  for (uint32_t port = first; port <= last; ++port) {
    auto socket = listen_on(Ipv4Endpoint{htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port)});
    if (!socket) continue;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
      return base::last_os_error();
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(bound.sin_port));
  }
  return base::os_error(EADDRNOTAVAIL);
}

base::IoResult<StartedServer> start_server(std::shared_ptr<SandboxCalls> calls) {
  static std::once_flag route_grpc_logs;
  std::call_once(route_grpc_logs, [] {
    gpr_set_log_function(log_from_grpc);
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  });

  auto address = probe_address();
  if (!address) return std::unexpected(address.error());
  base::log::info(LOG_TARGET, "GRPC server started on {}", *address);
  auto state = std::make_unique<ServingTask::State>(*address, std::move(calls));
  return StartedServer{std::move(*address), ServingTask(std::move(state))};
}

}  // namespace qo::daemon
