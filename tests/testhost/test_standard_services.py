"""End-to-end tests of the standard gRPC services on the daemon's endpoint, through grpcio with the
messages generated from the standard schemas: health checking answers SERVING, and reflection lists
qo.sandbox.Sandboxd and describes it well enough for a client that knows nothing else to call it."""

import unittest

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import testhost  # first: it puts the generated modules on the path

import health_pb2
import reflection_pb2

HEALTH = "/grpc.health.v1.Health/"
REFLECTION = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"
SERVING = health_pb2.HealthCheckResponse.SERVING


class StandardServicesTest(unittest.TestCase):
    def setUp(self):
        self.host = testhost.TestHost()
        self.host.start()
        self.addCleanup(self.host.stop)
        self.channel = self.host.channel()
        self.addCleanup(self.channel.close)

    def check(self, service):
        stub = self.channel.unary_unary(
            HEALTH + "Check", request_serializer=health_pb2.HealthCheckRequest.SerializeToString,
            response_deserializer=health_pb2.HealthCheckResponse.FromString)
        return stub(health_pb2.HealthCheckRequest(service=service), timeout=30)

    def reflect(self, *requests):
        stub = self.channel.stream_stream(
            REFLECTION, request_serializer=reflection_pb2.ServerReflectionRequest.SerializeToString,
            response_deserializer=reflection_pb2.ServerReflectionResponse.FromString)
        return list(stub(iter(requests), timeout=30))

    def test_health_check_is_serving_for_the_server_and_its_services(self):
        for service in ("", "qo.sandbox.Sandboxd", "grpc.health.v1.Health"):
            with self.subTest(service=service):
                self.assertEqual(self.check(service).status, SERVING)
        with self.assertRaises(grpc.RpcError) as raised:
            self.check("qo.sandbox.Other")
        self.assertEqual(raised.exception.code(), grpc.StatusCode.NOT_FOUND)

    def test_health_watch_sends_the_status_and_stays_open(self):
        stub = self.channel.unary_stream(
            HEALTH + "Watch", request_serializer=health_pb2.HealthCheckRequest.SerializeToString,
            response_deserializer=health_pb2.HealthCheckResponse.FromString)
        for service, status in (("", SERVING),
                                ("qo.sandbox.Other", health_pb2.HealthCheckResponse.SERVICE_UNKNOWN)):
            with self.subTest(service=service):
                call = stub(health_pb2.HealthCheckRequest(service=service), timeout=30)
                self.assertEqual(next(call).status, status)
                call.cancel()
                with self.assertRaises(grpc.RpcError) as raised:
                    next(call)
                self.assertEqual(raised.exception.code(), grpc.StatusCode.CANCELLED)

    def test_reflection_lists_the_services_in_one_stream(self):
        answers = self.reflect(reflection_pb2.ServerReflectionRequest(host="h", list_services=""),
                               reflection_pb2.ServerReflectionRequest(list_services="*"))
        self.assertEqual(len(answers), 2)
        for answer in answers:
            names = [s.name for s in answer.list_services_response.service]
            self.assertEqual(sorted(names), ["grpc.health.v1.Health",
                                             "grpc.reflection.v1alpha.ServerReflection",
                                             "qo.sandbox.Sandboxd"])
        self.assertEqual(answers[0].valid_host, "h")
        self.assertEqual(answers[0].original_request.host, "h")

    def test_a_client_knowing_only_reflection_can_call_the_service(self):
        (answer,) = self.reflect(
            reflection_pb2.ServerReflectionRequest(file_containing_symbol="qo.sandbox.Sandboxd"))
        pool = descriptor_pool.DescriptorPool()
        for blob in answer.file_descriptor_response.file_descriptor_proto:
            pool.Add(descriptor_pb2.FileDescriptorProto.FromString(blob))
        service = pool.FindServiceByName("qo.sandbox.Sandboxd")
        self.assertEqual([m.name for m in service.methods],
                         ["RunSandbox", "KillSandbox", "ListSandboxes", "GetMetrics",
                          "RunSandboxInteractive"])
        kill = service.FindMethodByName("KillSandbox")
        factory = message_factory.MessageFactory(pool)
        request_class = factory.GetPrototype(kill.input_type)
        response_class = factory.GetPrototype(kill.output_type)
        stub = self.channel.unary_stream("/qo.sandbox.Sandboxd/KillSandbox",
                                         request_serializer=request_class.SerializeToString,
                                         response_deserializer=response_class.FromString)
        (response,) = list(stub(request_class(id=424242), timeout=30))
        # 3: no run with that id.
        self.assertEqual(response.status, 3)

    def test_reflection_finds_files_by_name_and_symbol_and_refuses_unknown_ones(self):
        R = reflection_pb2.ServerReflectionRequest
        by_symbol, by_method, by_name, unknown, no_file, extensions = self.reflect(
            R(file_containing_symbol="grpc.health.v1.Health"),
            R(file_containing_symbol="qo.sandbox.Sandboxd.RunSandbox"),
            R(file_by_filename="grpc/reflection/v1alpha/reflection.proto"),
            R(file_containing_symbol="qo.sandbox.Nothing"),
            R(file_by_filename="nothing.proto"),
            R(all_extension_numbers_of_type="qo.sandbox.RunSandboxRequest"))
        names = lambda answer: [descriptor_pb2.FileDescriptorProto.FromString(b).name
                                for b in answer.file_descriptor_response.file_descriptor_proto]
        self.assertEqual(names(by_symbol), ["grpc/health/v1/health.proto"])
        self.assertEqual(names(by_method), ["sandbox-grpc/sandbox.proto"])
        self.assertEqual(names(by_name), ["grpc/reflection/v1alpha/reflection.proto"])
        for answer in (unknown, no_file):
            self.assertEqual(answer.error_response.error_code, grpc.StatusCode.NOT_FOUND.value[0])
        self.assertEqual(extensions.all_extension_numbers_response.base_type_name,
                         "qo.sandbox.RunSandboxRequest")
        self.assertEqual(list(extensions.all_extension_numbers_response.extension_number), [])

    def test_other_paths_of_these_services_stay_unknown(self):
        for path in (HEALTH + "List", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                     "/grpc.health.v1.Health", REFLECTION + "/"):
            with self.subTest(path=path):
                stub = self.channel.unary_unary(path, request_serializer=None,
                                                response_deserializer=None)
                with self.assertRaises(grpc.RpcError) as raised:
                    stub(b"", timeout=30)
                self.assertEqual(raised.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
                self.assertEqual(raised.exception.details() or "", "")


if __name__ == "__main__":
    testhost.main()
