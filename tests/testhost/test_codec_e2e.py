"""A request the codec refuses, sent through the real endpoint: the client gets status 13 with the
decoding error's text."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402


def _key(field, wire_type):
    return bytes([field << 3 | wire_type])


class CodecEndToEnd(unittest.TestCase):
    def test_malformed_request_gets_status_13_with_the_decoding_error(self):
        import grpc
        with testhost.TestHost() as host, host.channel() as channel:
            run_sandbox = channel.unary_stream(
                "/qo.sandbox.Sandboxd/RunSandbox",
                request_serializer=lambda raw: raw,
                response_deserializer=lambda raw: raw)
            # id 1, then cpu_quota sent as a varint instead of four bytes.
            request = _key(1, 0) + b"\x01" + _key(12, 0) + b"\x01"
            with self.assertRaises(grpc.RpcError) as raised:
                list(run_sandbox(request, timeout=30))
            self.assertEqual(raised.exception.code(), grpc.StatusCode.INTERNAL)
            self.assertEqual(
                raised.exception.details(),
                "failed to decode Protobuf message: RunSandboxRequest.cpu_quota: "
                "invalid wire type: Varint (expected ThirtyTwoBit)")
            # The daemon goes on serving.
            self.assertIsNone(host.daemon.process.poll())


if __name__ == "__main__":
    testhost.main()
