"""Who may call the daemon, and an endpoint that a flood of idle connections cannot starve: real
grpcio clients, forked under other user ids, against the daemon in its test host."""

import errno
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402

MAKE_ROOTFS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                           "make-rootfs.sh")
RUN = "/qo.sandbox.Sandboxd/RunSandbox"
KILL = "/qo.sandbox.Sandboxd/KillSandbox"
NOBODY = 65534
PERMISSION_DENIED = 7

# A client of its own, so that its socket belongs to the user it runs as. Prints the status code
# and either the answers (hex) or the status message.
CLIENT = r"""
import sys, grpc
address, method, request = sys.argv[1:4]
channel = grpc.insecure_channel(address, options=[("grpc.enable_http_proxy", 0)])
call = channel.unary_stream(method, request_serializer=lambda b: b,
                            response_deserializer=lambda b: b)
try:
    answers = list(call(bytes.fromhex(request), timeout=60))
    print(0)
    print(" ".join(answer.hex() for answer in answers))
except grpc.RpcError as error:
    print(error.code().value[0])
    print(error.details())
"""


def mount_bind(source, target):
    subprocess.run(["mount", "--bind", source, target], check=True)


class AccessTest(unittest.TestCase):
    def setUp(self):
        import sandbox_pb2
        self.pb = sandbox_pb2
        self.host = None

    def tearDown(self):
        if self.host is not None:
            self.host.stop()

    def start(self, **options):
        self.host = testhost.TestHost(**options)
        self.host.start()

    def call(self, method, request, uid=None, gid=None):
        """Calls as `uid`/`gid` (no supplementary groups) from a forked client; (code, answers or
        message)."""
        user = {} if uid is None else {"user": uid, "group": gid if gid is not None else uid,
                                       "extra_groups": []}
        done = subprocess.run([sys.executable, "-c", CLIENT, self.host.address, method,
                               request.SerializeToString().hex()],
                              capture_output=True, text=True, timeout=120, cwd="/", **user)
        self.assertEqual(done.returncode, 0, done.stderr)
        code, rest = done.stdout.split("\n", 1)
        rest = rest.rstrip("\n")
        if code != "0":
            return int(code), rest
        return 0, [bytes.fromhex(answer) for answer in rest.split()]

    def run_status(self, request, **user):
        code, answers = self.call(RUN, request, **user)
        self.assertEqual(code, 0, answers)
        return self.pb.RunSandboxResponse.FromString(answers[0]).status

    def kill_status(self, id, **user):
        code, answers = self.call(KILL, self.pb.KillSandboxRequest(id=id), **user)
        self.assertEqual(code, 0, answers)
        return self.pb.KillSandboxResponse.FromString(answers[0]).status

    def wait_for_log(self, fragment, seconds=20):
        deadline = time.monotonic() + seconds
        while fragment not in self.host.log_text():
            if time.monotonic() > deadline:
                self.fail("not in the log: " + fragment)
            time.sleep(0.05)

    def test_only_root_and_members_of_qo_sandbox_are_served(self):
        self.start()
        root = "/tmp/root"
        subprocess.run([MAKE_ROOTFS, root], check=True)
        os.chmod(root, 0o755)
        rw = "/tmp/rw"
        os.makedirs(rw)
        os.chmod(rw, 0o777)

        def writer(id, name):
            return self.pb.RunSandboxRequest(id=id, executable="/bin/sh", rootfs=root, rw_mount=rw,
                                             args=["-c", "echo ran > /qo/" + name])

        self.assertEqual(self.run_status(writer(1, "by-root")), 1)
        self.assertTrue(os.path.exists(rw + "/by-root"))
        # Its start's line may be written after its answer (the log has a writer thread).
        started = testhost.wait_until(lambda: self.host.log_text().count("Child pid"),
                                      "the first run's start in the log")

        # Root's live run, which an unprivileged caller must neither replace nor kill.
        live = {}
        sleeper = self.pb.RunSandboxRequest(id=3, executable="/bin/sleep", args=["60"],
                                            rootfs=root)
        runner = threading.Thread(target=lambda: live.update(status=self.run_status(sleeper)))
        runner.start()
        deadline = time.monotonic() + 20
        while self.host.log_text().count("Child pid") == started:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        started += 1

        for method, request in [(RUN, writer(2, "by-nobody")), (KILL, self.pb.KillSandboxRequest(id=3)),
                                ("/qo.sandbox.Sandboxd/Other", self.pb.KillSandboxRequest(id=3))]:
            code, message = self.call(method, request, uid=NOBODY)
            self.assertEqual(code, PERMISSION_DENIED, method)
            self.assertIn("only root and members of the group qo-sandbox", message)
            self.assertIn("uid 65534", message)
            self.wait_for_log("Refused {} from uid 65534: not root and not a member of the group "
                              "qo-sandbox".format(method))
        self.assertFalse(os.path.exists(rw + "/by-nobody"))
        self.assertEqual(self.host.log_text().count("Child pid"), started)  # nothing else ran
        self.assertTrue(runner.is_alive())
        self.assertEqual(self.kill_status(3), 1)
        runner.join(60)
        self.assertEqual(live["status"], 2)

        # A temporary qo-sandbox group, in this test's own mount namespace: nobody is listed as a
        # member, qo-tester has it as primary group, uid 4244 has no user entry.
        scratch = testhost.SCRATCH_DIR
        shutil.copy("/etc/group", scratch + "/group")
        shutil.copy("/etc/passwd", scratch + "/passwd")
        with open(scratch + "/group", "a") as f:
            f.write("qo-sandbox:x:4242:daemon,nobody\n")
        with open(scratch + "/passwd", "a") as f:
            f.write("qo-tester:x:4243:4242::/nonexistent:/usr/sbin/nologin\n")
        mount_bind(scratch + "/passwd", "/etc/passwd")
        mount_bind(scratch + "/group", "/etc/group")
        cases = [  # uid, gid, served
            (NOBODY, NOBODY, True),   # a listed member
            (4243, 4243, True),       # the group is the user's primary group (by the database)
            (4244, 4242, False),      # no user entry: the process's own gid does not count
            (1, 1, True),             # daemon, listed before nobody
            (2, 2, False),            # bin: not a member
        ]
        for uid, gid, served in cases:
            code, _ = self.call(KILL, self.pb.KillSandboxRequest(id=99), uid=uid, gid=gid)
            self.assertEqual(code, 0 if served else PERMISSION_DENIED, "uid {}".format(uid))
        self.assertEqual(self.run_status(writer(4, "by-member"), uid=NOBODY), 1)
        self.assertTrue(os.path.exists(rw + "/by-member"))
        self.assertEqual(self.kill_status(4, uid=NOBODY), 1)

        # The group is looked up for every call: without it the member is refused again.
        subprocess.run(["umount", "/etc/group"], check=True)
        code, _ = self.call(KILL, self.pb.KillSandboxRequest(id=99), uid=NOBODY)
        self.assertEqual(code, PERMISSION_DENIED)
        self.assertEqual(self.kill_status(99), 3)  # root needs no group

    def test_a_closed_client_is_not_taken_for_root(self):
        # A request whose client socket is gone before the call is looked at: the kernel keeps
        # the connection only as a socket no process holds, and reports uid 0 for it.
        self.start()
        import h2.connection
        import h2.config
        request = self.pb.KillSandboxRequest(id=5).SerializeToString()
        body = b"\0" + len(request).to_bytes(4, "big") + request
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                try:
                    os.setgroups([])
                    os.setgid(NOBODY)
                    os.setuid(NOBODY)
                    connection = h2.connection.H2Connection(h2.config.H2Configuration())
                    connection.initiate_connection()
                    connection.send_headers(1, [(":method", "POST"), (":scheme", "http"),
                                                (":path", KILL), (":authority", "localhost"),
                                                ("content-type", "application/grpc"),
                                                ("te", "trailers")])
                    connection.send_data(1, body, end_stream=True)
                    with socket.create_connection(("127.0.0.1", self.host.port)) as s:
                        s.sendall(connection.data_to_send())
                finally:
                    os._exit(0)
            os.waitpid(pid, 0)
        self.wait_for_log("Refused " + KILL)
        time.sleep(0.5)
        log = self.host.log_text()
        self.assertNotIn("kill_sandbox-5", log)
        for line in re.findall(r"Refused .*", log):
            self.assertTrue("uid 65534" in line or "could not be identified" in line, line)

    def test_a_descriptor_storm_ends_and_calls_are_served_again(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        self.start(open_files=(64, 256))
        with open("/proc/{}/limits".format(self.host.pid)) as f:
            self.assertRegex(f.read(), r"Max open files\s+256\s+256\s")
        self.wait_for_log("Open file limit 256 (raised from 64)")

        # Far more idle connections than the daemon may hold descriptors, none of which ever says
        # a word of HTTP/2.
        storm = []
        for _ in range(400):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            self.assertIn(s.connect_ex(("127.0.0.1", self.host.port)), (0, errno.EINPROGRESS))
            storm.append(s)
        self.wait_for_log("Accepting connections paused: Too many open files")
        # The handshake time-out closes idle connections a few seconds after they were accepted,
        # so the waiting ones get their turn: more are closed than the daemon could hold at once
        # (256 descriptors). How many more, and how soon, depends on the machine's load and on
        # TCP's retries of the connections the full backlog dropped.
        closed = set()
        deadline = time.monotonic() + 150
        while len(closed) <= 256 and time.monotonic() < deadline:
            for s in storm:
                if s in closed:
                    continue
                try:
                    if s.recv(1) == b"":
                        closed.add(s)
                except BlockingIOError:
                    pass
                except OSError:
                    closed.add(s)
            time.sleep(0.2)
        self.assertGreater(len(closed), 256)
        self.wait_for_log("Accepting connections again after")
        for s in storm:
            s.close()
        self.assertEqual(self.kill_status(1), 3)
        self.assertNotIn("Failed accept4", self.host.log_text())
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    testhost.main()
