/*
 * Answers the gRPC health and reflection calls as raw bytes, outside any generated service class.
 * create_standard_service_reactor picks a reactor by call path; the reactor reads a request, has
 * it turned into serialized response bytes and writes them back. Check and reflection leave the
 * decoding to answer_health_check and answer_reflection, whose CallFailure becomes the status that
 * ends the call, while Watch decodes for itself. Each reactor owns itself from creation until
 * OnDone deletes it, and keeps its buffers as members because gRPC uses them after the starting
 * call has returned.
 */
#include "daemon/standard_services.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "grpc/health/v1/health.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"
// Linked for its descriptor: reflection describes the service from it. Calls never decode with it.
#include "daemon/byte_buffer.h"
#include "sandbox-grpc/sandbox.pb.h"

namespace qo::daemon {

namespace {

namespace health = grpc::health::v1;
namespace reflection = grpc::reflection::v1alpha;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// gRPC status codes as plain numbers: they go both into a CallFailure and into the error_code
// field of a reflection response.
constexpr int NOT_FOUND = 5;
constexpr int INTERNAL = 13;
constexpr int UNIMPLEMENTED = 12;

// The code is cast unchecked, so a CallFailure must carry the number of a real grpc::StatusCode.
grpc::Status to_status(const CallFailure& failure) {
  return grpc::Status(static_cast<grpc::StatusCode>(failure.code), failure.message);
}

CallFailure undecodable(std::string_view message_name) {
  return CallFailure{INTERNAL, "failed to decode Protobuf message: " + std::string(message_name)};
}

// Exact match on the full service name. The empty name, which asks about the server as a whole, is
// tested by the callers.
bool is_served(std::string_view service) {
  return std::ranges::find(SERVED_SERVICES, service) != SERVED_SERVICES.end();
}

// The static's initializer runs once, even when several calls arrive together. The returned pool
// belongs to protobuf and lives as long as the process.
const DescriptorPool& schema_pool() {
  // The generated descriptors register themselves when first touched; touch each served file.
  static const bool registered = [] {
    (void)sandbox::RunSandboxRequest::descriptor();
    (void)health::HealthCheckRequest::descriptor();
    (void)reflection::ServerReflectionRequest::descriptor();
    return true;
  }();
  (void)registered;
  return *DescriptorPool::generated_pool();
}

// The file and every file it depends on, each once, the file first.
void add_file_with_dependencies(const FileDescriptor* file, std::set<std::string>& seen,
                                reflection::FileDescriptorResponse& out) {
  // Marked as seen before the recursion, so a shared import is added once: if A imports B and C
  // and both import D, the output is A, B, D, C.
  if (!seen.insert(file->name()).second) return;
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(out.add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i)
    add_file_with_dependencies(file->dependency(i), seen, out);
}

// A null file becomes an error inside the response, not a failed call, so the reflection stream
// stays open for the next request.
void answer_file(const FileDescriptor* file, std::string_view asked,
                 reflection::ServerReflectionResponse& response) {
  if (file == nullptr) {
    auto* error = response.mutable_error_response();
    error->set_error_code(NOT_FOUND);
    error->set_error_message(std::string(asked) + " not found");
    return;
  }
  // Starts empty for each answer: a response carries the whole dependency set, even files sent
  // earlier on the same stream.
  std::set<std::string> seen;
  add_file_with_dependencies(file, seen, *response.mutable_file_descriptor_response());
}

// Check: one request, one response.
class HealthCheckReactor final : public grpc::ServerGenericBidiReactor {
 public:
  HealthCheckReactor() { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    // A failed read here means that the client closed its side, or the call broke, before a
    // message came.
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    auto answer = answer_health_check(to_bytes(request_));
    if (!answer) {
      Finish(to_status(answer.error()));
      return;
    }
    response_ = to_byte_buffer(*answer);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }
  // OnDone is the last callback gRPC makes on a reactor, so the object can delete itself here and
  // nowhere earlier.
  void OnDone() override { std::unique_ptr<HealthCheckReactor> self(this); }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

// Watch: the status once, then the stream stays open (the status never changes while the endpoint
// serves) until the client leaves or the server shuts down.
class HealthWatchReactor final : public grpc::ServerGenericBidiReactor {
 public:
  HealthWatchReactor() { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    health::HealthCheckRequest request;
    if (!request.ParseFromString(to_bytes(request_))) {
      Finish(to_status(undecodable("HealthCheckRequest")));
      return;
    }
    health::HealthCheckResponse response;
    // Unlike Check, an unknown service is no failure here: the client gets SERVICE_UNKNOWN as a
    // normal message and the stream stays open.
    response.set_status(request.service().empty() || is_served(request.service())
                            ? health::HealthCheckResponse::SERVING
                            : health::HealthCheckResponse::SERVICE_UNKNOWN);
    response_ = to_byte_buffer(response.SerializeAsString());
    StartWrite(&response_);
  }
  // The result is ignored: even after a failed write the call is finished only once the
  // cancellation has been seen too.
  void OnWriteDone(bool) override { finish_once(Step::Written); }
  void OnCancel() override { finish_once(Step::Cancelled); }
  void OnDone() override { std::unique_ptr<HealthWatchReactor> self(this); }

 private:
  enum class Step { Written, Cancelled };
  // Finish must wait for the outstanding write; the call ends when the client cancels.
  void finish_once(Step step) {
    {
      // OnWriteDone and OnCancel can run at the same time on different threads; the lock lets
      // exactly one of them see both flags set and go on to Finish.
      std::lock_guard lock(mutex_);
      (step == Step::Written ? written_ : cancelled_) = true;
      // Either order works: a cancel during the write only sets cancelled_, and OnWriteDone then
      // finishes. Where OnReadDone finishes the call itself, no write was started, so written_
      // stays false and a later cancel cannot finish it twice.
      if (!written_ || !cancelled_ || finished_) return;
      finished_ = true;
    }
    // Called after the lock is released, since Finish can lead to OnDone, which destroys this
    // object and its mutex.
    Finish(grpc::Status::CANCELLED);
  }

  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::mutex mutex_;
  bool written_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

// ServerReflectionInfo: one response to each request, in order, until the client half-closes.
class ReflectionReactor final : public grpc::ServerGenericBidiReactor {
 public:
  ReflectionReactor() { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client's half-close is the normal end of the stream, hence OK.
      Finish(grpc::Status::OK);
      return;
    }
    auto answer = answer_reflection(to_bytes(request_));
    if (!answer) {
      // Only an undecodable request ends the stream; a failed lookup is answered within the
      // response.
      Finish(to_status(answer.error()));
      return;
    }
    response_ = to_byte_buffer(*answer);
    // The next read starts only in OnWriteDone, so one request is in hand at a time and the two
    // buffers are never reused while in use.
    StartWrite(&response_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    request_.Clear();
    StartRead(&request_);
  }
  void OnDone() override { std::unique_ptr<ReflectionReactor> self(this); }

 private:
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

std::expected<std::string, CallFailure> answer_health_check(std::string_view bytes) {
  health::HealthCheckRequest request;
  // Zero bytes are a valid message with every field at its default, so an empty request asks about
  // the whole server and gets SERVING.
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(undecodable("HealthCheckRequest"));
  if (!request.service().empty() && !is_served(request.service()))
    return std::unexpected(CallFailure{NOT_FOUND, "unknown service " + request.service()});
  health::HealthCheckResponse response;
  response.set_status(health::HealthCheckResponse::SERVING);
  return response.SerializeAsString();
}

std::expected<std::string, CallFailure> answer_reflection(std::string_view bytes) {
  reflection::ServerReflectionRequest request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(undecodable("ServerReflectionRequest"));
  const DescriptorPool& pool = schema_pool();
  reflection::ServerReflectionResponse response;
  // The host and the request are echoed in every response, errors included, so that the client can
  // match an answer to its question.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  using Request = reflection::ServerReflectionRequest;
  switch (request.message_request_case()) {
    case Request::kListServices:
      for (std::string_view name : SERVED_SERVICES)
        response.mutable_list_services_response()->add_service()->set_name(std::string(name));
      break;
    case Request::kFileByFilename:
      answer_file(pool.FindFileByName(request.file_by_filename()), request.file_by_filename(),
                  response);
      break;
    case Request::kFileContainingSymbol:
      answer_file(pool.FindFileContainingSymbol(request.file_containing_symbol()),
                  request.file_containing_symbol(), response);
      break;
    case Request::kFileContainingExtension: {
      const auto& asked = request.file_containing_extension();
      const auto* type = pool.FindMessageTypeByName(asked.containing_type());
      // The pool needs a message type to search by number; an unknown type skips the search and
      // ends in the same not-found answer as an unknown number.
      const auto* extension =
          type ? pool.FindExtensionByNumber(type, asked.extension_number()) : nullptr;
      answer_file(
          extension ? extension->file() : nullptr,
          asked.containing_type() + " extension " + std::to_string(asked.extension_number()),
          response);
      break;
    }
    case Request::kAllExtensionNumbersOfType: {
      const auto* type = pool.FindMessageTypeByName(request.all_extension_numbers_of_type());
      // An unknown type is an error, whereas a known type without extensions gets its name and an
      // empty list of numbers.
      if (type == nullptr) {
        answer_file(nullptr, request.all_extension_numbers_of_type(), response);
        break;
      }
      std::vector<const google::protobuf::FieldDescriptor*> extensions;
      pool.FindAllExtensions(type, &extensions);
      auto* numbers = response.mutable_all_extension_numbers_response();
      numbers->set_base_type_name(type->full_name());
      for (const auto* extension : extensions) numbers->add_extension_number(extension->number());
      break;
    }
    case Request::MESSAGE_REQUEST_NOT_SET: {
      // Also reached when the client sets a request kind that this schema does not know, since
      // protobuf parses it as an unknown field.
      auto* error = response.mutable_error_response();
      error->set_error_code(UNIMPLEMENTED);
      error->set_error_message("no request");
      break;
    }
  }
  return response.SerializeAsString();
}

// Returns null for any other path. A reactor starts its read on construction and is released to
// itself, so create one only for a call that will be handed to gRPC; otherwise OnDone never comes
// to free it.
grpc::ServerGenericBidiReactor* create_standard_service_reactor(std::string_view path) {
  if (path == HEALTH_CHECK_PATH) return std::make_unique<HealthCheckReactor>().release();
  if (path == HEALTH_WATCH_PATH) return std::make_unique<HealthWatchReactor>().release();
  if (path == REFLECTION_PATH) return std::make_unique<ReflectionReactor>().release();
  return nullptr;
}

}  // namespace qo::daemon
