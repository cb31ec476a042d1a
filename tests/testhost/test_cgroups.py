"""Limits, statistics, the task limit and the clean-up of run groups end to end, on whichever cgroup
hierarchy the host has (version 1 here, the unified one in the qemu guest).

The daemon runs in a guard group of the test: its own pids group with a pids.max above the
sandbox's task limit, and a memory limit, so that a fork bomb or a memory hog that escaped its
sandbox would still be held there."""

import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import make_root, sandbox_calls  # noqa: E402

CGROUP = "/sys/fs/cgroup"
UNIFIED = os.path.exists(CGROUP + "/cgroup.controllers")
TASK_LIMIT = 4096
GUARD_TASKS = 6000
GUARD_MEMORY = 2 << 30
DAEMON_LEAF = "qo-sandboxd"


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def own_group(controller):
    """This process's group directory of `controller` (version 1)."""
    for line in read("/proc/self/cgroup").splitlines():
        _, controllers, path = line.split(":", 2)
        if controller in controllers.split(","):
            full = "{}/{}{}".format(CGROUP, controller, path.rstrip("/"))
            return full if os.path.isdir(full) else "{}/{}".format(CGROUP, controller)
    raise RuntimeError("no {} group".format(controller))


def running(pid):
    """True while `pid` is a process that has not exited (a zombie has)."""
    try:
        stat = read("/proc/{}/stat".format(pid))
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def pid_groups(directory):
    return sorted(e for e in os.listdir(directory)
                  if e.isdigit() and os.path.isdir(os.path.join(directory, e)))


def kill_group(directory):
    for _ in range(200):
        pids = [int(p) for p in read(directory + "/cgroup.procs").split()]
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)


class Guard:
    """The test's guard groups; the daemon is placed in them before its program starts."""

    def __init__(self):
        name = "qo-guard-{}".format(os.getpid())
        if UNIFIED:
            write(CGROUP + "/cgroup.subtree_control", "+memory +cpu +pids")
            self.directories = [CGROUP + "/" + name]
        else:
            self.directories = [own_group(c) + "/" + name for c in ("pids", "memory", "cpu")]
        for directory in self.directories:
            os.mkdir(directory)
        if UNIFIED:
            write(self.directories[0] + "/pids.max", str(GUARD_TASKS))
            write(self.directories[0] + "/memory.max", str(GUARD_MEMORY))
        else:
            write(self.directories[0] + "/pids.max", str(GUARD_TASKS))
            write(self.directories[1] + "/memory.limit_in_bytes", str(GUARD_MEMORY))

    def enter(self):
        """In the daemon's process, before exec: only system calls, no threads. On the unified
        hierarchy a restarted daemon goes where the last one left off, its leaf: the guard hands
        its controllers down by then and can hold no process itself."""
        for directory in self.directories:
            if UNIFIED and os.path.isdir(directory + "/" + DAEMON_LEAF):
                directory += "/" + DAEMON_LEAF
            fd = os.open(directory + "/cgroup.procs", os.O_WRONLY)
            os.write(fd, b"0")
            os.close(fd)

    def run_groups(self):
        """Every pid-named group below the guard, as paths."""
        found = []
        for directory in self.directories:
            found += [directory + "/" + g for g in pid_groups(directory)]
        return found

    def remove(self):
        for directory in self.directories:
            for group in pid_groups(directory):
                kill_group(directory + "/" + group)
                os.rmdir(directory + "/" + group)
            if UNIFIED and os.path.isdir(directory + "/" + DAEMON_LEAF):
                kill_group(directory + "/" + DAEMON_LEAF)
                os.rmdir(directory + "/" + DAEMON_LEAF)
            kill_group(directory)
            os.rmdir(directory)


class CgroupTest(unittest.TestCase):
    def setUp(self):
        import sandbox_pb2
        self.pb = sandbox_pb2
        self.guard = Guard()
        self.addCleanup(self.guard.remove)
        self.host = testhost.TestHost(prepare_daemon=self.guard.enter)
        self.host.start()
        self.addCleanup(self.host.stop)
        self.root = make_root("/tmp/root")
        self.connect()

    def connect(self):
        self.channel = self.host.channel()
        self.addCleanup(self.channel.close)
        self._run, self._kill = sandbox_calls(self.channel, self.pb)

    def shell(self, script, id=1, **fields):
        request = self.pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", script],
                                            rootfs=self.root, **fields)
        responses = list(self._run(request, timeout=300))
        self.assertEqual(len(responses), 1)
        return responses[0]

    def kill(self, id):
        responses = list(self._kill(self.pb.KillSandboxRequest(id=id), timeout=60))
        self.assertEqual(len(responses), 1)
        return responses[0].status

    def start_shell(self, script, id, **fields):
        """Runs `script` on a thread; the response is in the returned list once joined."""
        result = []
        thread = threading.Thread(target=lambda: result.append(self.shell(script, id, **fields)))
        thread.start()
        return thread, result

    def wait_for_run_groups(self, count, seconds=60):
        deadline = time.monotonic() + seconds
        while len(self.guard.run_groups()) < count:
            self.assertLess(time.monotonic(), deadline, "no run group appeared")
            time.sleep(0.05)
        return self.guard.run_groups()

    @staticmethod
    def forks_refused(group):
        """How often the group's pids.max refused a fork."""
        for line in read(group + "/pids.events").splitlines():
            key, value = line.split()
            if key == "max":
                return int(value)
        return 0

    def test_limits_give_all_three_statistics(self):
        # dd holds its whole block in memory; the busy loop is held to a fifth of a CPU.
        response = self.shell("dd if=/dev/zero of=/dev/null bs=56M count=1 2>/dev/null && "
                              "timeout 3 sh -c 'while :; do :; done'; exit 0",
                              memory_limit=64 << 20, cpu_quota=0.2)
        self.assertEqual(response.status, 1)
        stats = response.stats
        self.assertGreaterEqual(stats.max_memory_usage_bytes, 56 << 20)
        self.assertLessEqual(stats.max_memory_usage_bytes, 64 << 20)
        self.assertGreaterEqual(stats.total_cpu_time_sec, 2)
        self.assertGreater(stats.total_cpu_throttled_time_nano, 0)
        self.assertFalse(stats.HasField("oom_killed"))
        self.assertEqual(self.guard.run_groups(), [])

    def test_memory_hog_is_told_apart(self):
        response = self.shell("dd if=/dev/zero of=/dev/null bs=200M count=1",
                              memory_limit=32 << 20)
        self.assertEqual(response.status, 2)
        self.assertTrue(response.stats.oom_killed)
        self.assertLessEqual(response.stats.max_memory_usage_bytes, 32 << 20)
        # A run that fails on its own is not reported as killed.
        failed = self.shell("exit 3", id=2, memory_limit=32 << 20)
        self.assertEqual(failed.status, 2)
        self.assertFalse(failed.stats.HasField("oom_killed"))
        self.assertEqual(self.guard.run_groups(), [])

    def test_fork_bomb_stays_in_its_sandbox(self):
        # The bomb's own shell waits without ever needing a fork to go on.
        bomb, result = self.start_shell(
            "exec 2>/dev/null; b(){ b|b& }; b; while :; do sleep 1; done", id=7, timeout=600)
        groups = self.wait_for_run_groups(1)
        pids_group = [g for g in groups if "/pids/" in g or UNIFIED][0]
        # The group is made before its limit is written.
        deadline = time.monotonic() + 60
        while read(pids_group + "/pids.max").strip() != str(TASK_LIMIT):
            self.assertLess(time.monotonic(), deadline, read(pids_group + "/pids.max"))
            time.sleep(0.05)
        deadline = time.monotonic() + 300
        while self.forks_refused(pids_group) == 0:
            self.assertLess(time.monotonic(), deadline, "the bomb did not reach the limit")
            time.sleep(0.2)
        # The daemon still starts a thread for every call, another sandbox runs beside the bomb,
        # and a kill ends the bomb.
        for _ in range(5):
            self.assertEqual(self.kill(404), 3)
        beside = self.shell("echo beside; exit 0", id=6)
        self.assertEqual(beside.status, 1, beside)
        self.assertEqual(self.kill(7), 1)
        bomb.join(120)
        self.assertFalse(bomb.is_alive())
        self.assertEqual(result[0].status, 2)
        self.assertEqual(self.guard.run_groups(), [])
        self.assertEqual(self.shell("exit 0", id=8).status, 1)

    def test_groups_of_a_killed_daemon_are_swept_at_start(self):
        runner, result = self.start_shell("sleep 300", id=9, timeout=300,
                                          memory_limit=64 << 20, cpu_quota=1.0)
        groups = self.wait_for_run_groups(3 if not UNIFIED else 1)
        sandbox_pid = int(os.path.basename(groups[0]))
        os.kill(self.host.pid, signal.SIGKILL)
        self.host.daemon.process.wait()
        runner.join(60)
        self.assertEqual(self.guard.run_groups(), groups)
        self.host.stop()
        self.host.start()
        self.assertEqual(self.guard.run_groups(), [], "{}\n{}".format(
            [read(g + "/cgroup.procs") for g in self.guard.run_groups()], self.host.log_text()))
        # Out of its groups, a killed process may still be on its way to being a zombie.
        deadline = time.monotonic() + 30
        while running(sandbox_pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(running(sandbox_pid))
        log = self.host.log_text()
        for group in groups:
            self.assertEqual(log.count("Removed the cgroup {} of an earlier instance".format(group)),
                             1, log)
        # The restarted daemon works as before.
        self.connect()
        self.assertEqual(self.shell("exit 0", id=10, memory_limit=64 << 20).status, 1)
        self.assertEqual(self.guard.run_groups(), [])


if __name__ == "__main__":
    testhost.main()
