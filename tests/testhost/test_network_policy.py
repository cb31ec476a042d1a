"""The network policy of runs through the daemon: what a sandbox reaches in each mode, how a
refusal looks to its program, names in an allow-list through the forwarder, requests refused
before anything starts, and no policy outliving its run. The world outside is one namespace
behind the test host holding the stand-ins: a LAN peer (10.77.0.2), a metadata service
(169.254.169.254) and a public server (192.0.2.10, a documentation address); the fake name server
answers every name with the public server."""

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

WORLD_NS = "qo_world"
LAN_PEER = "10.77.0.2"
METADATA = "169.254.169.254"
PUBLIC = "192.0.2.10"
PORT = 8080
CLONE_NEWNET = 0x40000000

# Counts the elements of the per-run sets of the daemon's table, over netfilter netlink (the test
# host has no nft program); run in the routing namespace.
COUNT_ELEMENTS = r"""
import socket, struct, sys
def attr(kind, data):
    size = 4 + len(data)
    return struct.pack("=HH", size, kind) + data + b"\0" * ((4 - size % 4) % 4)
total = 0
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)
for seq, name in enumerate(sys.argv[1:], 1):
    payload = struct.pack("=BBH", 1, 0, 0) + attr(1, b"qo_sandboxd\0") + attr(2, name.encode() + b"\0")
    s.send(struct.pack("=IHHII", 16 + len(payload), (10 << 8) | 13, 1 | 0x300, seq, 0) + payload)
    done = False
    while not done:
        data, at = s.recv(65536), 0
        while at + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, at)
            if kind == 3:
                done = True
            elif kind == 2:
                error = struct.unpack_from("=i", data, at + 16)[0]
                if error:
                    sys.exit("error %d listing %s" % (error, name))
                done = True
            else:
                a = at + 20
                while a + 4 <= at + length:
                    size, t = struct.unpack_from("=HH", data, a)
                    if t & 0x7fff == 3:
                        b = a + 4
                        while b + 4 <= a + size:
                            total += 1
                            b += (struct.unpack_from("=H", data, b)[0] + 3) & ~3
                    a += (size + 3) & ~3
            at += (length + 3) & ~3
print(total)
"""


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def router_state_of(address):
    """What the routing namespace holds for `address`: its connection tracking entries and its
    IPv4 neighbour entries."""
    tracked = subprocess.run(["ip", "netns", "exec", "sb_br_ns", "cat", "/proc/net/nf_conntrack"],
                             check=True, capture_output=True, text=True).stdout
    flows = [line for line in tracked.splitlines() if "={} ".format(address) in line]
    neighbours = subprocess.run(["ip", "-n", "sb_br_ns", "-4", "neigh", "show", "to", address],
                                check=True, capture_output=True, text=True).stdout.strip()
    return flows, neighbours


def wait_for_file(path, deadline):
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("{} never appeared".format(path))
        time.sleep(0.02)
    with open(path) as f:
        return f.read()


def policy_elements():
    out = subprocess.run(["ip", "netns", "exec", "sb_br_ns", sys.executable, "-c", COUNT_ELEMENTS,
                          "outbound", "ranges", "ranges_ports", "hosts", "hosts_ports"],
                         check=True, capture_output=True, text=True).stdout
    return int(out)


class World:
    """Every stand-in address in one namespace, each serving TCP on PORT: a connection is answered
    with "hello" and closed."""

    def __init__(self):
        sh("ip", "netns", "add", WORLD_NS)
        sh("ip", "link", "add", "qo_world", "type", "veth", "peer", "name", "qo_world_in",
           "netns", WORLD_NS)
        for address in ("10.77.0.1/24", "169.254.0.1/16", "192.0.2.1/24"):
            sh("ip", "addr", "add", address, "dev", "qo_world")
        sh("ip", "link", "set", "qo_world", "up")
        for address in (LAN_PEER + "/24", METADATA + "/16", PUBLIC + "/24"):
            sh("ip", "-n", WORLD_NS, "addr", "add", address, "dev", "qo_world_in")
        sh("ip", "-n", WORLD_NS, "link", "set", "qo_world_in", "up")
        sh("ip", "-n", WORLD_NS, "link", "set", "lo", "up")
        ready = threading.Event()
        self._thread = threading.Thread(target=self._serve, args=(ready,), daemon=True)
        self._thread.start()
        ready.wait(10)

    def _serve(self, ready):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        with open("/run/netns/" + WORLD_NS) as ns:
            if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("0.0.0.0", PORT))
        self.listener.listen(128)
        ready.set()
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                connection.sendall(b"hello\n")

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self._thread.join(5)


class NetworkPolicyTest(unittest.TestCase):
    def setUp(self):
        import sandbox_pb2
        self.pb = sandbox_pb2
        self.world = World()
        self.addCleanup(self.world.stop)
        self.host = testhost.TestHost(dns_answer=PUBLIC)
        self.host.start()
        self.addCleanup(self.host.stop)
        self.channel = self.host.channel()
        self.addCleanup(self.channel.close)
        self._run, _ = sandbox_calls(self.channel, self.pb)
        self.root = make_root("/tmp/root")

    def run_shell(self, script, id, mode=None, allow=()):
        request = self.pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", script],
                                            rootfs=self.root, network_allow=list(allow))
        if mode is not None:
            request.network_mode = mode
        responses = list(self._run(request, timeout=120))
        self.assertEqual(len(responses), 1)
        return responses[0]

    def output_of(self, script, id, mode=None, allow=()):
        """The script's output, which it writes to /tmp/out: the daemon logs a run's output."""
        qo = "/tmp/qo-{}".format(id)
        os.makedirs(qo, exist_ok=True)
        request = self.pb.RunSandboxRequest(id=id, executable="/bin/sh", rootfs=self.root,
                                            rw_mount=qo, args=["-c", "(" + script + ") > /qo/out 2>&1"],
                                            network_allow=list(allow))
        if mode is not None:
            request.network_mode = mode
        responses = list(self._run(request, timeout=120))
        self.assertEqual(len(responses), 1)
        with open(os.path.join(qo, "out")) as f:
            return f.read()

    def test_each_mode_reaches_what_it_may_and_a_refusal_is_an_error_at_once(self):
        pb = self.pb
        # busybox nc says why a connection failed; -w bounds a silent one, which would show as a
        # time-out rather than a refusal.
        probe = "; ".join("echo {0} $(nc -w 5 {0} {1} </dev/null 2>&1)".format(address, PORT)
                          for address in (PUBLIC, LAN_PEER, METADATA, "172.21.86.1"))
        cases = [
            (None, (), {PUBLIC: "hello", LAN_PEER: "Connection refused",
                        METADATA: "Connection refused", "172.21.86.1": "Connection refused"}),
            (pb.NETWORK_OUTBOUND, ("10.77.0.0/24",),
             {PUBLIC: "hello", LAN_PEER: "hello", METADATA: "Connection refused"}),
            (pb.NETWORK_ALLOW_LIST, (LAN_PEER + ":" + str(PORT),),
             {PUBLIC: "Connection refused", LAN_PEER: "hello", METADATA: "Connection refused"}),
            (pb.NETWORK_NONE, (), {PUBLIC: "Network is unreachable",
                                   LAN_PEER: "Network is unreachable"}),
        ]
        for id, (mode, allow, expected) in enumerate(cases, 1):
            out = self.output_of(probe, id, mode, allow)
            lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
            for address, word in expected.items():
                self.assertIn(word, lines.get(address, ""),
                              "mode {} allow {}: {}".format(mode, allow, out))

    def test_none_has_loopback_only(self):
        out = self.output_of("ip -o link show; ip route show; ip -6 route show", 1,
                             self.pb.NETWORK_NONE)
        self.assertEqual(re.findall(r"^\d+: (\S+):", out, re.M), ["lo"], out)
        self.assertNotIn("default", out)
        self.assertNotIn("sb_child", out)

    def test_allow_list_names_go_through_the_forwarder(self):
        script = "; ".join([
            "nslookup allowed.test 172.21.86.173",
            "echo connect $(nc -w 5 {} {} </dev/null 2>&1)".format(PUBLIC, PORT),
            "nslookup evil.test 172.21.86.173 && echo LEAKED",
            "nslookup a.wild.test 172.21.86.173 >/dev/null && echo wild ok",
        ])
        out = self.output_of(script, 1, self.pb.NETWORK_ALLOW_LIST,
                             ("allowed.test", "*.wild.test"))
        self.assertIn("connect hello", out)
        self.assertIn("wild ok", out)
        self.assertNotIn("LEAKED", out)
        names = [name for name, _ in self.host.name_server.query_log()]
        self.assertIn("allowed.test", names)
        self.assertNotIn("evil.test", names)
        # Without the look-up, the same address is refused.
        out = self.output_of("nc -w 5 {} {} </dev/null".format(PUBLIC, PORT), 2,
                             self.pb.NETWORK_ALLOW_LIST, ("allowed.test",))
        self.assertIn("Connection refused", out)

    def test_bad_requests_fail_before_anything_starts(self):
        pb = self.pb
        cases = [
            (pb.NETWORK_ALLOW_LIST, ["10.1.2.3/24"], "bits beyond the prefix length"),
            (pb.NETWORK_ALLOW_LIST, ["no such name!"], "not an IPv4 address"),
            (pb.NETWORK_ALLOW_LIST, ["10.0.0.1:70000"], "the port is not a number from 1 to 65535"),
            (pb.NETWORK_ALLOW_LIST, ["10.0.0.1"] * 257, "at most 256 are allowed"),
            (pb.NETWORK_NONE, ["10.0.0.1"], "refused with NETWORK_NONE"),
        ]
        for id, (mode, allow, reason) in enumerate(cases, 1):
            response = self.run_shell("true", id, mode, allow)
            self.assertEqual(response.status, 2)
            self.assertFalse(response.HasField("exit_code"))
            self.assertRegex(response.error, r"^RunSandbox {} refused: .*{}".format(id, re.escape(reason)))
            logged = r"WARN  - RunSandbox {} refused: .*{}".format(id, re.escape(reason))
            testhost.wait_until(lambda: re.search(logged, self.host.log_text()), logged)
        # An unknown mode: libprotobuf will not encode it, so the field goes in raw (18, varint 7).
        request = self.pb.RunSandboxRequest(id=99, executable="/bin/true", rootfs=self.root)
        raw = request.SerializeToString() + bytes([0x90, 0x01, 0x07])
        call = self.channel.unary_stream("/qo.sandbox.Sandboxd/RunSandbox",
                                         request_serializer=lambda b: b,
                                         response_deserializer=pb.RunSandboxResponse.FromString)
        responses = list(call(raw, timeout=60))
        self.assertEqual([r.status for r in responses], [2])
        self.assertIn("RunSandbox 99 refused: unknown network_mode 7", responses[0].error)
        self.assertIn("RunSandbox 99 refused: unknown network_mode 7", self.host.log_text())
        self.assertEqual(policy_elements(), 0)

    def test_no_policy_outlives_its_run(self):
        pb = self.pb
        kinds = [(None, ()), (pb.NETWORK_OUTBOUND, ("10.0.0.0/8", "192.168.1.1:80")),
                 (pb.NETWORK_ALLOW_LIST, ("allowed.test", LAN_PEER + "/32:8080")),
                 (pb.NETWORK_NONE, ())]
        script = "nslookup allowed.test 172.21.86.173 >/dev/null 2>&1; true"
        statuses = []
        lock = threading.Lock()

        def worker(first):
            for id in range(first, 100, 4):
                mode, allow = kinds[id % len(kinds)]
                status = self.run_shell(script, 1000 + id, mode, allow).status
                with lock:
                    statuses.append(status)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(300)
        self.assertEqual(statuses, [1] * 100)
        # Each policy goes right after its run, off the run's path.
        deadline = time.monotonic() + 30
        while policy_elements() != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(policy_elements(), 0)

    def test_nothing_of_a_run_reaches_the_next_run_of_its_address(self):
        pb = self.pb
        # The first run leaves what it can: flows through NAT and to the name server, a listening
        # socket, neighbour entries, and an allow-list that lets it reach the LAN peer.
        first = self.output_of("; ".join([
            "ip -o -4 addr show sb_child | grep -o '172[.]21[.]86[.][0-9]*'",
            "nslookup allowed.test 172.21.86.173 >/dev/null 2>&1",
            "echo first $(nc -w 5 {} {} </dev/null 2>&1)".format(LAN_PEER, PORT),
            "nc -l -p 80 </dev/null >/dev/null 2>&1 & sleep 0.2",
            # busybox's nc listens on IPv6, for both families.
            "grep -q ':0050 [0-9A-F]*:0000 0A' /proc/net/tcp6 && echo listening",
        ]), 1, pb.NETWORK_ALLOW_LIST, (LAN_PEER + ":" + str(PORT), "allowed.test"))
        self.assertIn("first hello", first)
        self.assertIn("listening", first)
        address = first.split()[0]
        # Later runs (without that policy) until one has the same address again: each waits for
        # the word to go on, so that the routing namespace can be read before it sends anything.
        next_run = "; ".join([
            "ip -o -4 addr show sb_child | grep -o '172[.]21[.]86[.][0-9]*' | head -n 1 > /qo/address",
            "i=0; while [ ! -e /qo/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done",
            "cat /proc/net/tcp /proc/net/tcp6 | grep -c ' 0A ' > /qo/listeners",
            "nc -l -p 80 </dev/null >/dev/null 2>&1 & sleep 0.2",
            "grep -q ':0050 [0-9A-F]*:0000 0A' /proc/net/tcp6 && echo listening > /qo/own",
            "echo $(nc -w 5 {} {} </dev/null 2>&1) > /qo/reach".format(LAN_PEER, PORT),
        ])
        for id in range(2, 30):
            qo = "/tmp/qo-{}".format(id)
            os.makedirs(qo)
            request = pb.RunSandboxRequest(id=id, executable="/bin/sh", rootfs=self.root,
                                           rw_mount=qo, args=["-c", next_run],
                                           network_mode=pb.NETWORK_OUTBOUND)
            responses = []
            call = threading.Thread(
                target=lambda: responses.extend(self._run(request, timeout=120)))
            call.start()
            try:
                deadline = time.monotonic() + 60
                reused = wait_for_file(os.path.join(qo, "address"), deadline).strip() == address
                if reused:
                    flows, neighbours = router_state_of(address)
                    self.assertEqual(flows, [])
                    self.assertEqual(neighbours, "")
                    # The later run's policy alone (Outbound without exceptions is one element),
                    # once those of the runs before it, which go off their path, are gone.
                    while policy_elements() != 1 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(policy_elements(), 1)
            finally:
                open(os.path.join(qo, "go"), "w").close()
                call.join(120)
            self.assertEqual([r.status for r in responses], [1])
            if reused:
                break
        else:
            self.fail("no later run had the address {} again".format(address))
        read = lambda name: open(os.path.join(qo, name)).read().strip()
        self.assertEqual(read("listeners"), "0")
        self.assertEqual(read("own"), "listening")
        # The first run's allow-list is gone with it.
        self.assertIn("Connection refused", read("reach"))


if __name__ == "__main__":
    testhost.main()
