"""Many sandboxes at once, each with a network link of its own: name look-ups through the
forwarder, TCP through NAT to a stand-in for the outside world, the host's own addresses closed,
runs back to back, and nothing left behind for a restart. The test host starts with IPv4
forwarding off, as a default Debian host: the daemon turns it on."""

import ctypes
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import make_root, sandbox_calls  # noqa: E402

OUTSIDE_NS = "qo_outside"
OUTSIDE_IP = "198.51.100.1"
OUTSIDE_GATEWAY = "198.51.100.254"
OUTSIDE_PORT = 8080
HOST_PORT = 18080
CLONE_NEWNET = 0x40000000
# The daemon keeps at most this many linked network slots ready ahead of runs.
READY_SLOTS_AT_MOST = 4


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def router_links():
    out = subprocess.run(["ip", "-n", "sb_br_ns", "-o", "link", "show"], check=True,
                         capture_output=True, text=True).stdout
    return re.findall(r"sb_child_br\d+", out)


class Outside:
    """198.51.100.1 in a namespace of its own behind a veth pair, serving TCP: each connection is
    answered with "hello {peer address}" and closed."""

    def __init__(self):
        sh("ip", "netns", "add", OUTSIDE_NS)
        sh("ip", "link", "add", "qo_world", "type", "veth", "peer", "name", "qo_world_in",
           "netns", OUTSIDE_NS)
        sh("ip", "addr", "add", OUTSIDE_GATEWAY + "/24", "dev", "qo_world")
        sh("ip", "link", "set", "qo_world", "up")
        sh("ip", "-n", OUTSIDE_NS, "addr", "add", OUTSIDE_IP + "/24", "dev", "qo_world_in")
        sh("ip", "-n", OUTSIDE_NS, "link", "set", "qo_world_in", "up")
        sh("ip", "-n", OUTSIDE_NS, "link", "set", "lo", "up")
        self.peers = []
        self._lock = threading.Lock()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(ready,), daemon=True)
        self._thread.start()
        ready.wait(10)

    def _serve(self, ready):
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/run/netns/" + OUTSIDE_NS) as ns:
            if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((OUTSIDE_IP, OUTSIDE_PORT))
        self.listener.listen(128)
        ready.set()
        while True:
            try:
                connection, peer = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self.peers.append(peer[0])
            with connection:
                connection.sendall("hello {}\n".format(peer[0]).encode())

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self._thread.join(5)


class NetworkTest(unittest.TestCase):
    def setUp(self):
        import sandbox_pb2
        self.pb = sandbox_pb2
        self.host = testhost.TestHost(dns_answer=OUTSIDE_IP)
        self.root = make_root("/tmp/root")
        self.channel = None
        self.start_daemon()

    def start_daemon(self):
        if self.channel is not None:
            self.channel.close()
        self.host.address = None
        self.host.start()
        self.channel = self.host.channel()
        self._run, _ = sandbox_calls(self.channel, self.pb)

    def tearDown(self):
        self.channel.close()
        self.host.stop()

    def shell(self, script, id, root=None):
        request = self.pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", script],
                                            rootfs=root or self.root)
        responses = list(self._run(request, timeout=120))
        self.assertEqual(len(responses), 1)
        return responses[0]

    def wait_for_ready_links_only(self):
        """Once every run has ended, the only links left are those of the slots made ready for
        the next runs."""
        deadline = time.monotonic() + 20
        while len(router_links()) > READY_SLOTS_AT_MOST and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(len(router_links()), READY_SLOTS_AT_MOST, router_links())

    def test_fifty_at_once_each_resolve_and_reach_the_outside_through_nat(self):
        outside = Outside()
        self.addCleanup(outside.stop)
        host_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        host_listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        host_listener.bind(("0.0.0.0", HOST_PORT))
        host_listener.listen(16)
        self.addCleanup(host_listener.close)

        count = 50
        script = "; ".join([
            "set -e",
            "ip -o -4 addr show sb_child | grep -o 'inet 172[.]21[.]86[.][0-9]*'",
            "nslookup outside.test 172.21.86.173 | grep -q {}".format(OUTSIDE_IP),
            "nc {} {} | grep -q 'hello {}'".format(OUTSIDE_IP, OUTSIDE_PORT, OUTSIDE_GATEWAY),
            # The host's own addresses are closed to sandboxes.
            "! nc -w 2 172.21.86.1 {} </dev/null".format(HOST_PORT),
            "! nc -w 2 {} {} </dev/null".format(OUTSIDE_GATEWAY, HOST_PORT),
            "sleep 2",
        ])
        statuses = {}

        # All on one root: each sandbox's mounts live in its own mount namespace.
        def one(id):
            statuses[id] = self.shell(script, id, self.root).status

        threads = [threading.Thread(target=one, args=(100 + i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(180)
        self.assertEqual(sorted(statuses.values()), [1] * count,
                         "\n".join(l for l in self.host.log_text().splitlines()
                                   if "rror" in l or "exited with" in l))
        addresses = set(re.findall(r"inet (172\.21\.86\.\d+)", self.host.log_text()))
        self.assertEqual(len(addresses), count)
        self.assertEqual(len(outside.peers), count)
        names = [name for name, qtype in self.host.name_server.query_log() if qtype == 1]
        self.assertGreaterEqual(names.count("outside.test"), count)
        host_listener.settimeout(0.1)
        with self.assertRaises(socket.timeout):
            host_listener.accept()

        # Once every run has ended, its link is gone, and a restarted daemon starts clean (with
        # its own ready slots alone) and works.
        self.wait_for_ready_links_only()
        rules = subprocess.run(["iptables-save"], check=True, capture_output=True,
                               text=True).stdout
        self.host.stop()
        self.start_daemon()
        self.assertLessEqual(len(router_links()), READY_SLOTS_AT_MOST)
        again = subprocess.run(["iptables-save"], check=True, capture_output=True,
                               text=True).stdout
        strip = lambda text: [l for l in text.splitlines() if not l.startswith(("#", ":"))]
        self.assertEqual(strip(again), strip(rules))
        self.assertEqual(self.shell("ip -o -4 addr show sb_child | grep -q 'inet 172.21.86.174 '",
                                    id=1).status, 1)

    def test_forwarding_turned_on_behind_a_drop_policy_and_servfail_from_a_silent_upstream(self):
        # Each test host is a fresh network namespace, where forwarding starts off. Start-up lines
        # may be written after the daemon answers (the log has a writer thread).
        log = testhost.wait_until(
            lambda: "IPv4 forwarding turned on" in self.host.log_text() and self.host.log_text(),
            "the forwarding lines")
        self.assertRegex(log, r"INFO  - IPv4 forwarding was off: FORWARD policy set to DROP")
        self.assertRegex(log, r"INFO  - IPv4 forwarding turned on \(/proc/sys/net/ipv4/ip_forward")
        # The network's set-up warns of nothing (the daemon's other start-up lines may, such as
        # an OOM score it may not lower where it lacks CAP_SYS_RESOURCE).
        self.assertNotRegex(log, r"\[ *sandbox::net\] WARN")
        with open("/proc/sys/net/ipv4/ip_forward") as f:
            self.assertEqual(f.read(), "1\n")
        rules = subprocess.run(["iptables", "-S", "FORWARD"], check=True, capture_output=True,
                               text=True).stdout
        self.assertEqual(rules.splitlines()[0], "-P FORWARD DROP")

        outside = Outside()
        self.addCleanup(outside.stop)
        qo = "/tmp/qo"
        os.makedirs(qo)
        request = self.pb.RunSandboxRequest(
            id=1, executable="/bin/sh", rootfs=self.root, rw_mount=qo,
            args=["-c", "nc {} {} > /qo/reply".format(OUTSIDE_IP, OUTSIDE_PORT)])
        self.assertEqual([r.status for r in self._run(request, timeout=120)], [1],
                         self.host.log_text()[-3000:])
        with open(os.path.join(qo, "reply")) as f:
            self.assertEqual(f.read(), "hello {}\n".format(OUTSIDE_GATEWAY))
        self.assertEqual(outside.peers, [OUTSIDE_GATEWAY])

        # A silent upstream: the forwarder answers each query with SERVFAIL itself, and busybox's
        # nslookup, which asks again at once on SERVFAIL, gives up with it (a resolver left without
        # an answer says it timed out instead). The upstream sees each question more than once.
        # How soon is for the benchmarks: no wall-clock assertion here.
        self.host.name_server.silent = True
        request = self.pb.RunSandboxRequest(
            id=2, executable="/bin/sh", rootfs=self.root, rw_mount=qo,
            args=["-c", "nslookup quiet.test 172.21.86.173 > /qo/lookup 2>&1; true"])
        self.assertEqual([r.status for r in self._run(request, timeout=120)], [1],
                         self.host.log_text()[-3000:])
        with open(os.path.join(qo, "lookup")) as f:
            self.assertIn("SERVFAIL", f.read())
        arrivals = {}
        for at, name, qtype in self.host.name_server.arrivals:
            if name == "quiet.test":
                arrivals.setdefault(qtype, []).append(at)
        self.assertTrue(arrivals)
        for qtype, times in arrivals.items():
            self.assertGreaterEqual(len(times), 2, qtype)

    def test_three_hundred_back_to_back(self):
        responses = [self.shell("exit 0", id=1000 + i) for i in range(300)]
        self.assertEqual([r.status for r in responses], [1] * 300,
                         [r.error for r in responses if r.status != 1])
        self.wait_for_ready_links_only()


if __name__ == "__main__":
    testhost.main()
