"""End-to-end tests of the daemon frame: start-up files, the single-instance guard, the port probe,
the log outputs and the endpoint's answers, through a real grpcio client."""

import os
import re
import signal
import socket
import subprocess
import time
import unittest

import grpc

import testhost

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(.{15})\] \[(.{20})\] (.{5}) - (.*)$")


def call(channel, path, request):
    """One raw-bytes call; (messages, status code, details)."""
    stub = channel.unary_stream(path, request_serializer=None, response_deserializer=None)
    try:
        messages = list(stub(request, timeout=30))
        return messages, grpc.StatusCode.OK, ""
    except grpc.RpcError as error:
        return [], error.code(), error.details()


def call_without_message(channel, path):
    stub = channel.stream_stream(path, request_serializer=None, response_deserializer=None)
    try:
        return list(stub(iter([]), timeout=30)), grpc.StatusCode.OK, ""
    except grpc.RpcError as error:
        return [], error.code(), error.details()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class FrameTest(unittest.TestCase):
    def test_start_writes_the_pid_and_address_files(self):
        with testhost.TestHost() as host:
            self.assertEqual(read_bytes(testhost.PID_FILE), str(host.pid).encode())
            # A fresh network namespace: the first port of the range is free.
            self.assertEqual(read_bytes(testhost.ADDRESS_FILE), b"127.0.0.1:50000")
            self.assertEqual(host.address, "127.0.0.1:50000")

    def test_started_line_on_both_outputs(self):
        with testhost.TestHost() as host:
            wanted = ("           main", " qo_sandboxd::server", "INFO ",
                      "GRPC server started on 127.0.0.1:50000")
            # The line is logged before the address file is written, but written by the log's
            # own thread: maybe after it.
            for read in (host.log_text, host.log_file_text):
                text = testhost.wait_until(lambda: wanted[3] in read() and read(),
                                           "the started line")
                lines = [LOG_LINE.match(line) for line in text.splitlines()]
                self.assertTrue(all(lines), text)
                self.assertIn(wanted, [m.groups() for m in lines], text)

    def test_a_second_daemon_refuses_to_start(self):
        with testhost.TestHost() as host:
            second = host.spawn_daemon()
            self.assertEqual(second.wait(), 101)
            self.assertIn("sandboxd is already running", second.stderr())
            self.assertEqual(second.stdout(), "")
            self.assertEqual(read_bytes(testhost.PID_FILE), str(host.pid).encode())
            # The first one still serves.
            _, code, _ = call(host.channel(), "/qo.sandbox.Sandboxd/Unknown", b"")
            self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)

    def test_two_daemons_started_together_leave_exactly_one_running(self):
        host = testhost.TestHost()
        host.name_server = testhost.FakeNameServer(host.dns_answer)
        daemons = [host.spawn_daemon(), host.spawn_daemon()]
        try:
            deadline = time.monotonic() + 60
            while all(daemon.process.poll() is None for daemon in daemons):
                self.assertLess(time.monotonic(), deadline, "neither daemon refused to start")
                time.sleep(0.02)
            [loser] = [daemon for daemon in daemons if daemon.process.poll() is not None]
            [winner] = [daemon for daemon in daemons if daemon is not loser]
            self.assertEqual(loser.wait(), 101)
            self.assertIn("sandboxd is already running", loser.stderr())
            # The other one goes on to serve, and the pid file is its own.
            while not os.path.exists(testhost.ADDRESS_FILE) or not read_bytes(testhost.ADDRESS_FILE):
                self.assertIsNone(winner.process.poll(), winner.stderr())
                self.assertLess(time.monotonic(), deadline, "the other daemon did not start")
                time.sleep(0.02)
            self.assertEqual(read_bytes(testhost.PID_FILE), str(winner.pid).encode())
            host.address = read_bytes(testhost.ADDRESS_FILE).decode()
            _, code, _ = call(host.channel(), "/qo.sandbox.Sandboxd/Unknown", b"")
            self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)
        finally:
            for daemon in daemons:
                daemon.kill()
            host.stop()

    def test_a_stale_pid_file_is_replaced(self):
        os.makedirs(testhost.STATE_DIR, exist_ok=True)
        with open(testhost.PID_FILE, "w") as f:
            f.write("{}\n".format(os.getpid()))  # a live process, but not the daemon
        with testhost.TestHost() as host:
            self.assertEqual(read_bytes(testhost.PID_FILE), str(host.pid).encode())

    def test_start_up_failures_exit_with_101(self):
        cases = [
            # The pid file exists but cannot be read.
            ("unreadable pid file", testhost.PID_FILE, "Is a directory"),
            # The log file cannot be opened.
            ("log file", testhost.LOG_FILE, testhost.LOG_FILE),
        ]
        host = testhost.TestHost()
        for name, directory, text in cases:
            with self.subTest(name):
                os.makedirs(directory)
                daemon = host.spawn_daemon()
                self.assertEqual(daemon.wait(), 101)
                self.assertIn(text, daemon.stderr())
                self.assertFalse(os.path.exists(testhost.ADDRESS_FILE))
                os.rmdir(directory)

    def test_two_occupied_ports_are_skipped(self):
        occupied = []
        for port in (50000, 50001):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen()
            occupied.append(s)
        with testhost.TestHost() as host:
            self.assertEqual(read_bytes(testhost.ADDRESS_FILE), b"127.0.0.1:50002")
            _, code, _ = call(host.channel(), "/qo.sandbox.Sandboxd/Unknown", b"")
            self.assertEqual(code, grpc.StatusCode.UNIMPLEMENTED)
        for s in occupied:
            s.close()

    def test_answers_that_need_no_service(self):
        cases = [
            ("/qo.sandbox.Sandboxd/StartSandbox", b"\x08\x01", grpc.StatusCode.UNIMPLEMENTED, ""),
            ("/qo.other.Service/RunSandbox", b"\x08\x01", grpc.StatusCode.UNIMPLEMENTED, ""),
            ("/qo.sandbox.Sandboxd/RunSandbox", b"\x08\x01\x60\x01", grpc.StatusCode.INTERNAL,
             "failed to decode Protobuf message: RunSandboxRequest.cpu_quota: invalid wire type: "
             "Varint (expected ThirtyTwoBit)"),
            ("/qo.sandbox.Sandboxd/RunSandbox", b"\x08\x01\x12\x09/bin", grpc.StatusCode.INTERNAL,
             "failed to decode Protobuf message: RunSandboxRequest.executable: buffer underflow"),
            ("/qo.sandbox.Sandboxd/KillSandbox", b"", grpc.StatusCode.INVALID_ARGUMENT,
             "KillSandboxRequest without id: the id field is required"),
        ]
        with testhost.TestHost() as host:
            channel = host.channel()
            for path, request, code, details in cases:
                with self.subTest(path=path, request=request):
                    messages, got_code, got_details = call(channel, path, request)
                    self.assertEqual(messages, [])
                    self.assertEqual(got_code, code)
                    self.assertEqual(got_details, details)
            for path in ("/qo.sandbox.Sandboxd/RunSandbox", "/qo.sandbox.Sandboxd/KillSandbox"):
                with self.subTest(path=path, request=None):
                    self.assertEqual(call_without_message(channel, path),
                                     ([], grpc.StatusCode.INTERNAL, "Missing request message."))

    def test_unknown_path_answer_on_the_wire(self):
        import h2.config
        import h2.connection
        import h2.events

        with testhost.TestHost() as host:
            connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            sock = socket.create_connection(("127.0.0.1", host.port), timeout=30)
            connection.initiate_connection()
            connection.send_headers(1, [(":method", "POST"), (":scheme", "http"),
                                        (":path", "/qo.sandbox.Sandboxd/Unknown"),
                                        (":authority", host.address),
                                        ("content-type", "application/grpc"), ("te", "trailers")])
            connection.send_data(1, b"\x00\x00\x00\x00\x02\x08\x01", end_stream=True)
            sock.sendall(connection.data_to_send())
            headers, body, ended = [], b"", False
            for _ in range(100):
                data = sock.recv(65536)
                if not data:
                    break
                for event in connection.receive_data(data):
                    if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                        headers.append(dict((k.decode(), v.decode()) for k, v in event.headers))
                    elif isinstance(event, h2.events.DataReceived):
                        body += event.data
                    elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                        ended = isinstance(event, h2.events.StreamEnded)
                sock.sendall(connection.data_to_send())
                if ended:
                    break
            sock.close()
            self.assertTrue(ended)
            # One header block that ends the stream: HTTP 200 with grpc-status 12 and no message.
            self.assertEqual(len(headers), 1, headers)
            self.assertEqual(headers[0][":status"], "200")
            self.assertEqual(headers[0]["grpc-status"], "12")
            self.assertNotIn("grpc-message", headers[0])
            self.assertEqual(body, b"")

    def test_older_scheme_log_files_are_deleted_and_the_log_appended(self):
        os.makedirs(testhost.LOG_DIR, exist_ok=True)
        for name in ("qo-sandboxd.0.log", "qo-sandboxd.20.log", "qo-sandboxd.21.log",
                     "qo-sandboxd.log.1"):
            with open(os.path.join(testhost.LOG_DIR, name), "w") as f:
                f.write("old\n")
        with open(testhost.LOG_FILE, "w") as f:
            f.write("kept\n")
        with testhost.TestHost() as host:
            left = sorted(os.listdir(testhost.LOG_DIR))
            self.assertEqual(left, ["qo-sandboxd.21.log", "qo-sandboxd.log", "qo-sandboxd.log.1"])
            text = testhost.wait_until(
                lambda: "GRPC server started on" in host.log_file_text() and host.log_file_text(),
                "the started line in the file")
            self.assertTrue(text.startswith("kept\n"), text)

    def test_a_signal_ends_the_daemon_and_the_files_stay(self):
        with testhost.TestHost() as host:
            os.kill(host.pid, signal.SIGTERM)
            self.assertEqual(host.daemon.wait(), -signal.SIGTERM)
            self.assertEqual(read_bytes(testhost.PID_FILE), str(host.pid).encode())
            self.assertEqual(read_bytes(testhost.ADDRESS_FILE), b"127.0.0.1:50000")

    def test_the_host_is_private(self):
        with testhost.TestHost() as host:
            with open("/etc/resolv.conf") as f:
                self.assertEqual(f.read(), "nameserver 127.0.0.1\n")
            # This network namespace is not the host's, and holds only loopback and the daemon's
            # own end of the sandbox link.
            outer_net = os.environ["QO_TESTHOST_OUTER_NAMESPACES"].split(":")[0]
            self.assertNotEqual(str(os.stat("/proc/self/ns/net").st_ino), outer_net)
            links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                                   text=True).stdout.splitlines()
            names = [line.split(":")[1].strip().split("@")[0] for line in links]
            self.assertEqual(sorted(names), ["lo", "sb_parent"])
            # The fake name server answers.
            resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            resolver.settimeout(10)
            resolver.sendto(b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                            b"\x07example\x03org\x00\x00\x01\x00\x01", ("127.0.0.1", 53))
            answer = resolver.recv(512)
            resolver.close()
            self.assertEqual(answer[:2], b"\x12\x34")
            self.assertEqual(answer[-4:], socket.inet_aton("127.0.0.1"))
            self.assertEqual(host.name_server.query_log(), [("example.org", 1)])


if __name__ == "__main__":
    testhost.main()
