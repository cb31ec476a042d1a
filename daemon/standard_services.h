// The standard gRPC services served on the daemon's endpoint beside qo.sandbox.Sandboxd, so that
// generic tools can use it: health checking (grpc.health.v1.Health) and server reflection
// (grpc.reflection.v1alpha.ServerReflection), which lists the services and hands out the schema
// files that describe them.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace qo::daemon {

inline constexpr std::string_view HEALTH_CHECK_PATH = "/grpc.health.v1.Health/Check";
inline constexpr std::string_view HEALTH_WATCH_PATH = "/grpc.health.v1.Health/Watch";
inline constexpr std::string_view REFLECTION_PATH =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

// What reflection lists.
inline constexpr std::array<std::string_view, 3> SERVED_SERVICES = {
    "qo.sandbox.Sandboxd", "grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection"};

struct CallFailure {
  int code;
  std::string message;
};

// The encoded HealthCheckResponse to one encoded HealthCheckRequest: SERVING for the server as a
// whole (an empty name) and for each served service (the endpoint answers only once it is up),
// NOT_FOUND for any other name.
std::expected<std::string, CallFailure> answer_health_check(std::string_view request);

// The encoded ServerReflectionResponse to one encoded ServerReflectionRequest. A symbol or file
// that is not known is answered inside the response (error_response), as the protocol wants.
std::expected<std::string, CallFailure> answer_reflection(std::string_view request);

// A reactor for a call on one of the paths above, owned by gRPC until done; nullptr for any other
// path.
grpc::ServerGenericBidiReactor* create_standard_service_reactor(std::string_view path);

}  // namespace qo::daemon
