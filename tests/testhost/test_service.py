"""RunSandbox and KillSandbox end to end: a real grpcio client, the daemon in its test host and
sandboxes on the busybox root file system."""

import os
import re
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


def make_root(path):
    subprocess.run([MAKE_ROOTFS, path], check=True)
    os.chmod(path, 0o755)
    return path


def sandbox_calls(channel, pb):
    """The two calls of the service on `channel`: RunSandbox and KillSandbox, each returning an
    iterator of responses."""
    run = channel.unary_stream(RUN, request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=pb.RunSandboxResponse.FromString)
    kill = channel.unary_stream(KILL, request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=pb.KillSandboxResponse.FromString)
    return run, kill


def cgroup_base(pid, controller):
    with open("/proc/{}/cgroup".format(pid)) as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controller in controllers.split(","):
                full = "/sys/fs/cgroup/{}{}".format(controller, path)
                return full if os.path.isdir(full) else "/sys/fs/cgroup/" + controller
    return None


def run_groups(path):
    """The groups named by a pid below `path`: what runs make (other tests may add groups of their
    own meanwhile)."""
    return sorted(e for e in os.listdir(path)
                  if e.isdigit() and os.path.isdir(os.path.join(path, e)))


class ServiceCase(unittest.TestCase):
    """A daemon in its test host, the busybox root at /tmp/root and the service's two calls."""

    def setUp(self):
        import sandbox_pb2
        self.pb = sandbox_pb2
        self.host = testhost.TestHost()
        self.host.start()
        self.root = make_root("/tmp/root")
        self.channel = self.host.channel()
        self._run, self._kill = sandbox_calls(self.channel, self.pb)

    def tearDown(self):
        self.channel.close()
        self.host.stop()

    def wait_for_log(self, fragment, seconds=10):
        deadline = time.monotonic() + seconds
        while fragment not in self.host.log_text():
            if time.monotonic() > deadline:
                self.fail("not in the log: " + fragment)
            time.sleep(0.05)


class ServiceTest(ServiceCase):

    def run_request(self, **fields):
        request = self.pb.RunSandboxRequest(**fields)
        responses = list(self._run(request, timeout=120))
        self.assertEqual(len(responses), 1)
        self.assertEqual(responses[0].id, request.id)
        self.assertTrue(responses[0].HasField("stats"))
        return responses[0]

    def shell(self, script, id=1, **fields):
        fields.setdefault("rootfs", self.root)
        return self.run_request(id=id, executable="/bin/sh", args=["-c", script], **fields)

    def kill(self, id):
        responses = list(self._kill(self.pb.KillSandboxRequest(id=id), timeout=30))
        self.assertEqual(len(responses), 1)
        self.assertEqual(responses[0].id, id)
        return responses[0].status

    def test_statuses(self):
        self.assertEqual(self.shell("exit 0").status, 1)
        # The program's own failure and the time limit need no reason from the daemon.
        failed = self.shell("exit 3")
        self.assertEqual(failed.status, 2)
        self.assertFalse(failed.HasField("error"))
        timed_out = self.shell("sleep 30", timeout=1)
        self.assertEqual(timed_out.status, 3)
        self.assertFalse(timed_out.HasField("error"))
        # A program that can't be executed: the daemon ended the run and says why.
        missing_program = self.run_request(id=4, executable="/bin/no-such-program",
                                           rootfs=self.root)
        self.assertEqual(missing_program.status, 2)
        self.assertTrue(missing_program.error.startswith("Error spawning child: error when "
                                                         "executing"), missing_program.error)
        # Without a program nothing runs and the statistics are empty.
        empty = self.run_request(id=5)
        self.assertEqual(empty.status, 1)
        self.assertEqual(empty.stats.ListFields(), [])
        self.assertEqual(self.kill(5), 1)  # ended, and remembered for a while like any run
        self.assertEqual(self.kill(424242), 3)
        # A missing root file system is a failed run, registered like any other.
        missing = self.run_request(id=6, executable="/bin/true", rootfs="/nonexistent/root")
        self.assertEqual(missing.status, 2)
        self.assertEqual(missing.stats.ListFields(), [])
        self.wait_for_log("Error creating command: /nonexistent/root doesn't exist")
        self.assertEqual(missing.error, "Error creating command: /nonexistent/root doesn't exist")
        self.assertEqual(self.kill(6), 1)

    def test_host_root_hides_the_daemons_directories(self):
        # Without a root the sandbox reads the host as its uid may; the daemon's log (every run's
        # output) and state are covered by empty read-only directories.
        for directory in ("/var/lib/qo-sandboxd", "/var/log/qo-sandboxd"):
            self.assertNotEqual(os.listdir(directory), [], directory)
        script = ('for d in /var/lib/qo-sandboxd /var/log/qo-sandboxd; do '
                  '[ -z "$(ls -A $d)" ] || exit 3; touch $d/x 2>/dev/null && exit 4; done; '
                  '[ -r /etc/passwd ] || exit 5')
        for id, uid in ((20, 0), (21, 1500)):
            response = self.run_request(id=id, executable="/bin/sh", args=["-c", script],
                                        uid=uid, gid=uid)
            self.assertEqual(response.status, 1, (uid, response))
        self.assertNotIn("x", os.listdir("/var/lib/qo-sandboxd"))

    def test_sigterm_ignoring_run_is_killed_after_the_grace(self):
        started = time.monotonic()
        response = self.shell("trap '' TERM; while :; do sleep 1; done", id=-7, timeout=1)
        self.assertEqual(response.status, 3)
        self.assertLess(time.monotonic() - started, 30)
        # Logged before the answer, but written by the log's own thread: maybe after it.
        pid = int(testhost.wait_until(
            lambda: re.search(r"Sending SIGTERM on timeout to pid (\d+)", self.host.log_text()),
            "the time limit's line")[1])
        self.assertFalse(os.path.exists("/proc/{}".format(pid)))
        testhost.wait_until(lambda: "[ run_sandbox--7]" in self.host.log_file_text(),
                            "the run's lines in the log file")

    def test_kill_ends_a_running_sandbox(self):
        result = {}
        runner = threading.Thread(target=lambda: result.update(r=self.shell("sleep 60", id=9)))
        runner.start()
        self.wait_for_log("Child pid")
        self.assertEqual(self.kill(9), 1)
        runner.join(60)
        self.assertEqual(result["r"].status, 2)
        self.assertEqual(self.kill(9), 1)  # a finished run stays registered; nothing is signalled

    def test_an_id_in_use_is_refused_and_the_kill_reaches_the_live_run(self):
        import grpc
        result = {}
        runner = threading.Thread(target=lambda: result.update(r=self.shell("sleep 60", id=660)))
        runner.start()
        self.wait_for_log("Child pid")
        for script in ["sleep 60", "exit 0"]:
            with self.assertRaises(grpc.RpcError) as raised:
                self.shell(script, id=660)
            self.assertEqual(raised.exception.code(), grpc.StatusCode.ALREADY_EXISTS)
            self.assertIn("660", raised.exception.details())
        self.wait_for_log("RunSandbox 660 refused: a run with this id is still live")
        self.assertEqual(self.host.log_text().count("Child pid"), 1)  # nothing else started
        started = time.monotonic()
        self.assertEqual(self.kill(660), 1)
        runner.join(60)
        self.assertEqual(result["r"].status, 2)
        self.assertLess(time.monotonic() - started, 30)
        # Once the run has ended its id serves again, one run after another.
        self.assertEqual(self.shell("exit 0", id=660).status, 1)
        self.assertEqual(self.shell("exit 3", id=660).status, 2)

    def test_a_cancelled_call_still_runs_its_sandbox(self):
        import grpc
        request = self.pb.RunSandboxRequest(id=11, executable="/bin/sh", rootfs=self.root,
                                            args=["-c", "sleep 1; echo finished-anyway"])
        with self.assertRaises(grpc.RpcError) as raised:
            list(self._run(request, timeout=0.3))
        self.assertEqual(raised.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.wait_for_log("finished-anyway")
        self.wait_for_log("Failed to send run response back. Request likely canceled")

    def test_statistics_come_from_the_limits(self):
        limited = self.shell("i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done",
                             memory_limit=64 << 20, cpu_quota=0.5)
        self.assertEqual(limited.status, 1)
        self.assertGreater(limited.stats.max_memory_usage_bytes, 0)
        self.assertTrue(limited.stats.HasField("total_cpu_time_sec"))
        self.assertTrue(limited.stats.HasField("total_cpu_throttled_time_nano"))
        plain = self.shell("exit 0")
        self.assertEqual(plain.stats.ListFields(), [])

    def test_what_the_program_sees(self):
        rw, downloads = "/tmp/rw", "/tmp/downloads"
        os.makedirs(rw, mode=0o777)
        os.chmod(rw, 0o777)
        os.makedirs(downloads)
        with open(downloads + "/file.bin", "w") as f:
            f.write("data")
        script = "; ".join([
            "set -e",
            "! touch /not-allowed",
            "echo written > /qo/out",
            "[ -f /qo_downloads/file.bin ]",
            "for n in console tty null random urandom zero; do [ -c /dev/$n ]; done",
            "[ \"$(cat /etc/resolv.conf)\" = 'nameserver 172.21.86.173' ]",
            "[ \"$QO_RW_MOUNT\" = /qo ] && [ \"$QO_BROWSER_DOWNLOADS_MOUNT\" = /qo_downloads ]",
            "[ \"$GREETING\" = hello ]",
            "[ \"$(id -u):$(id -g)\" = 1500:1600 ]",
            "nslookup sandbox.test 172.21.86.173",
            "echo from-the-sandbox",
        ])
        response = self.shell(script, uid=1500, gid=1600, rw_mount=rw,
                              browser_downloads_mount=downloads,
                              environment_variables={"GREETING": "hello",
                                                     "QO_RW_MOUNT": "/replaced"})
        self.assertEqual(response.status, 1, self.host.log_text())
        with open(rw + "/out") as f:
            self.assertEqual(f.read(), "written\n")
        self.wait_for_log("from-the-sandbox")
        self.assertIn(("sandbox.test", 1), self.host.name_server.query_log())
        with open("/proc/{}/mounts".format(self.host.pid)) as f:
            self.assertNotIn(self.root + "/", f.read())

    def descriptors_beside_the_pool(self, pid):
        """The daemon's open descriptors but those of its ready network slots (a namespace and its
        sysfs each; their number follows recent demand), once no slot is in use or being
        removed."""
        metrics = self.channel.unary_unary(
            "/qo.sandbox.Sandboxd/GetMetrics", request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=self.pb.GetMetricsResponse.FromString)
        deadline = time.monotonic() + 60
        while True:
            text = metrics(self.pb.GetMetricsRequest(), timeout=30).text
            slots = {state: int(float(value)) for state, value in re.findall(
                r'^qo_sandboxd_pool_slots\{state="(\w+)"\} (\S+)$', text, re.M)}
            if slots.get("in_use", 0) == 0 and slots.get("cleaning", 0) == 0:
                return len(os.listdir("/proc/{}/fd".format(pid))) - 2 * slots.get("ready", 0)
            self.assertLess(time.monotonic(), deadline, text)
            time.sleep(0.05)

    def test_runs_one_after_another_leave_nothing_behind(self):
        daemon = self.host.pid
        memory = cgroup_base(daemon, "memory")
        groups_before = run_groups(memory)
        self.assertEqual(self.shell("exit 0").status, 1)  # warm up: threads of the first call
        time.sleep(0.5)
        fds = self.descriptors_beside_the_pool(daemon)
        threads = len(os.listdir("/proc/{}/task".format(daemon)))
        for i in range(150):
            response = self.shell("exit 0", id=1000 + i, memory_limit=64 << 20, cpu_quota=1.0)
            self.assertEqual(response.status, 1, "run {}: {}".format(i, self.host.log_text()[-3000:]))
        time.sleep(1)
        self.assertEqual(run_groups(memory), groups_before, self.host.log_text()[-3000:])
        # The pool's thread may still be making or removing a slot: a leak stays, that passes.
        deadline = time.monotonic() + 60
        while self.descriptors_beside_the_pool(daemon) != fds and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.descriptors_beside_the_pool(daemon), fds)
        self.assertLessEqual(len(os.listdir("/proc/{}/task".format(daemon))), threads)
        with open("/proc/{}/mounts".format(daemon)) as f:
            self.assertNotIn(self.root + "/", f.read())
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(daemon)],
                                  capture_output=True, text=True).stdout.split()
        self.assertEqual(children, [])

    def test_a_time_limit_ends_a_program_with_its_sigterm(self):
        # The program is not PID 1 of its sandbox: the init there passes SIGTERM on, so no
        # SIGKILL after the grace is needed.
        self.assertEqual(self.shell("sleep 30", id=12, timeout=1).status, 3)
        self.wait_for_log("Sending SIGTERM on timeout")
        self.assertNotIn("Killing pid", self.host.log_text())

    def test_a_killed_daemon_leaves_no_sandbox_mount(self):
        rw = "/tmp/rw"
        os.makedirs(rw, mode=0o777)
        with open("/proc/self/mounts") as f:
            before = f.read()
        # A sandbox running as another user ends with the daemon too.
        for user in ({}, {"uid": 1500, "gid": 1500}):
            with self.subTest(**user):
                if self.host.daemon.process.poll() is not None:
                    self.host.start()
                request = self.pb.RunSandboxRequest(id=13, executable="/bin/sh",
                                                    rootfs=self.root, rw_mount=rw,
                                                    browser_downloads_mount=rw,
                                                    args=["-c", "sleep 60"], **user)

                def call_until_the_daemon_dies():
                    try:
                        list(self._run(request, timeout=60))
                    except Exception:
                        pass
                call = threading.Thread(target=call_until_the_daemon_dies)
                call.start()
                self.wait_for_log("Child pid")
                sandbox = int(re.findall(r"Child pid (\d+)", self.host.log_text())[-1])
                self.host.daemon.kill()
                call.join(60)
                deadline = time.monotonic() + 10
                while os.path.exists("/proc/{}".format(sandbox)) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(os.path.exists("/proc/{}".format(sandbox)))
                with open("/proc/self/mounts") as f:
                    self.assertEqual(f.read(), before)

    def test_bad_requests_fail_cleanly(self):
        import grpc
        def run(args, **fields):
            return self.run_request(id=2, executable="/bin/sh", args=args, rootfs=self.root,
                                    **fields).status
        self.assertEqual(run(["-c", "exit 0", "a\0b"]), 2)
        self.assertEqual(run(["-c", "exit 0"], environment_variables={"A\0": "b"}), 2)
        self.assertEqual(self.run_request(id=2, executable="/bin/true", rootfs="tmp/root").status, 2)
        self.assertEqual(run(["-c", "exit 0"], uid=5000, gid=5000), 1)
        self.assertEqual(run(["-c", "exit 0"] + ["x" * 1000] * 3000), 2)  # past what execve takes
        with self.assertRaises(grpc.RpcError) as raised:  # past what the endpoint takes
            run(["-c", "exit 0"] + ["x" * 1000] * 5000)
        self.assertEqual(raised.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
        with self.assertRaises(grpc.RpcError) as raised:
            list(self._run(self.pb.RunSandboxRequest(executable="/bin/true"), timeout=30))
        self.assertEqual(raised.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(self.shell("exit 0").status, 1)
        self.assertIsNone(self.host.daemon.process.poll())


if __name__ == "__main__":
    testhost.main()
