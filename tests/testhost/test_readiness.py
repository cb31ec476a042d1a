"""End-to-end tests of the readiness notification that a service manager of Type=notify waits for:
one "READY=1" datagram on the socket named by NOTIFY_SOCKET, sent only once the address file is
written, and nothing at all without the variable."""

import contextlib
import os
import re
import signal
import socket
import unittest

import testhost

NOTIFY_PATH = testhost.SCRATCH_DIR + "/notify"


def environment(**changes):
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    env.update(changes)
    return env


def receiver(address):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(address)
    return sock



class ReadinessTest(unittest.TestCase):
    def test_ready_is_sent_once_to_a_path_or_an_abstract_socket(self):
        cases = [
            ("path", NOTIFY_PATH, NOTIFY_PATH),
            ("abstract", "@qo-testhost-notify", "\0qo-testhost-notify"),
        ]
        for name, variable, bind_address in cases:
            with self.subTest(name), receiver(bind_address) as sock:
                # Starting waits until the port accepts; the datagram stays queued until read.
                with testhost.TestHost(env=environment(NOTIFY_SOCKET=variable)) as host:
                    sock.settimeout(60)
                    self.assertEqual(sock.recv(4096), b"READY=1")
                    sock.settimeout(1)
                    with self.assertRaises(socket.timeout):
                        sock.recv(4096)
                    with open(testhost.ADDRESS_FILE) as f:
                        self.assertEqual(f.read(), host.address)
                if name == "path":
                    os.unlink(NOTIFY_PATH)

    def test_ready_waits_for_the_address_file(self):
        # A FIFO in place of the address file holds the daemon in its open() until the test reads.
        host = testhost.TestHost(env=environment(NOTIFY_SOCKET=NOTIFY_PATH))
        with receiver(NOTIFY_PATH) as sock:
            try:
                host.name_server = testhost.FakeNameServer()
                os.mkfifo(testhost.ADDRESS_FILE)
                host.daemon = host.spawn_daemon()
                testhost.wait_until(lambda: "GRPC server started on" in host.daemon.stdout(),
                         "the started line")
                sock.settimeout(2)
                with self.assertRaises(socket.timeout):
                    sock.recv(4096)
                with open(testhost.ADDRESS_FILE) as fifo:
                    self.assertEqual(fifo.read(), "127.0.0.1:50000")
                sock.settimeout(60)
                self.assertEqual(sock.recv(4096), b"READY=1")
            finally:
                host.stop()

    def test_nothing_is_sent_without_the_variable(self):
        # Traced both ways, so that the check without the variable is known to see a notification.
        datagram = re.compile(r"^\d+ +(sendto|sendmsg)\(.*sa_family=AF_UNIX", re.M)
        for variable, expected in ((None, []), (NOTIFY_PATH, ["READY=1"])):
            with self.subTest(variable=variable):
                trace = testhost.SCRATCH_DIR + "/trace"
                tracer = ["strace", "-f", "-qq", "-s", "64", "-e", "trace=sendto,sendmsg", "-o",
                          trace]
                env = environment(NOTIFY_SOCKET=variable) if variable else environment()
                with contextlib.ExitStack() as stack:
                    if variable:
                        stack.enter_context(receiver(NOTIFY_PATH))
                    with testhost.TestHost(env=env, prefix=tracer) as host:
                        # The tracer, not the daemon, is the host's child: end the daemon itself,
                        # then let the tracer finish its output and leave.
                        with open(testhost.PID_FILE) as f:
                            os.kill(int(f.read()), signal.SIGKILL)
                        host.daemon.wait(timeout=60)
                with open(trace) as f:
                    calls = f.read()
                sent = [m.group(0) for m in datagram.finditer(calls)]
                self.assertEqual(["READY=1" for line in sent if '"READY=1"' in line], expected,
                                 "traced datagrams: {}; trace ends with: {}".format(sent, calls[-400:]))
                self.assertEqual(len(sent), len(expected), "\n".join(sent))
                if variable:
                    os.unlink(NOTIFY_PATH)

if __name__ == "__main__":
    testhost.main()
