"""Limits, statistics, the task limit and the clean-up of run groups end to end, on whichever cgroup
hierarchy the host has (version 1 here, the unified one in the qemu guest).

The daemon runs in a guard group of the test: its own pids group with a pids.max above the
sandbox's task limit, and a memory limit, so that a fork bomb or a memory hog that escaped its
sandbox would still be held there."""

import os
import signal
import subprocess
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


def can_lower_oom_score():
    """Whether this process (and so the daemon) holds CAP_SYS_RESOURCE, which lowering an OOM
    score needs; a container may withhold it."""
    for line in read("/proc/self/status").splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) >> 24 & 1)
    return False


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

    def output_of(self, script, id, **fields):
        """The final answer and what `script` wrote on its standard output."""
        request = self.pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", script],
                                            rootfs=self.root, stream_output=True, **fields)
        responses = list(self._run(request, timeout=300))
        output = b"".join(r.output.data for r in responses[:-1] if r.output.fd == 1)
        return responses[-1], output.decode()

    def assert_daemon_serves(self, id):
        """The daemon lives, keeps its lowered OOM score, and runs the next sandbox."""
        self.assertTrue(running(self.host.pid), self.host.log_text())
        self.assertEqual(read("/proc/{}/oom_score_adj".format(self.host.pid)).strip(),
                         "-999" if can_lower_oom_score() else "0")
        self.assertEqual(self.shell("exit 0", id=id).status, 1)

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
        # The bomb has no CPU quota but a CPU group of its own, beside the daemon's threads.
        self.assertTrue(UNIFIED or any("/cpu/" in g for g in self.guard.run_groups()))
        # Another caller's run is killed and answered while the bomb goes on.
        other, other_result = self.start_shell("sleep 300", id=5)
        self.wait_for_run_groups(2 if UNIFIED else 6)
        self.assertEqual(self.kill(5), 1)
        other.join(120)
        self.assertFalse(other.is_alive())
        self.assertEqual(other_result[0].status, 2)
        self.assertEqual(self.kill(7), 1)
        bomb.join(120)
        self.assertFalse(bomb.is_alive())
        self.assertEqual(result[0].status, 2)
        self.assertEqual(self.guard.run_groups(), [])
        self.assertEqual(self.shell("exit 0", id=8).status, 1)

    def test_limits_at_their_edges_fail_with_a_reason(self):
        # The sandbox shares the daemon's memory until its init runs: a limit that cut in before
        # would have the OOM killer take the daemon along with the sandbox.
        memory_limits = [1, 4096, 64 << 10, 128 << 10, 256 << 10, 1 << 20, 8 << 20]
        cpu_quotas = [0.0, -1.0, float("nan"), float("inf"), 1e-9, 0.001, 1e30, 64.0]
        cases = [dict(memory_limit=m) for m in memory_limits]
        cases += [dict(cpu_quota=q) for q in cpu_quotas]
        cases += [dict(memory_limit=1, cpu_quota=0.0)]
        id = 100
        for uid in (0, 1500):
            for fields in cases:
                id += 1
                case = "uid {} {}".format(uid, fields)
                response = self.shell("exit 0", id=id, uid=uid, gid=uid, **fields)
                self.assertIn(response.status, (1, 2), case)
                if response.status == 2:
                    self.assertTrue(response.error, case)
                    self.assertNotIn("\n", response.error, case)
                else:
                    self.assertFalse(response.HasField("error"), case)
                self.assertEqual(self.guard.run_groups(), [], case)
                self.assertTrue(running(self.host.pid), case + "\n" + self.host.log_text())
            # Far too small to start under, and refused outright: both say why.
            tiny = self.shell("exit 0", id=id + 1, uid=uid, gid=uid, memory_limit=1)
            self.assertEqual(tiny.status, 2)
            self.assertIn("memory limit of 1 bytes is too small", tiny.error)
            zero = self.shell("exit 0", id=id + 2, uid=uid, gid=uid, cpu_quota=0.0)
            self.assertEqual(zero.status, 2)
            self.assertIn("Invalid CPU quota 0", zero.error)
            id += 2
        self.assert_daemon_serves(id + 1)
        self.assertEqual(self.guard.run_groups(), [])

    def test_a_program_beyond_its_memory_limit_is_told_so(self):
        response = self.shell("dd if=/dev/zero of=/dev/null bs=64M count=1", id=30,
                              memory_limit=16 << 20)
        self.assertEqual(response.status, 2)
        self.assertTrue(response.stats.oom_killed)
        self.assertIn("OOM killer", response.error)
        self.assert_daemon_serves(31)

    def test_every_run_has_groups_of_its_own_and_the_default_oom_score(self):
        # No limit asked: groups of every controller all the same, the sandbox's processes at the
        # default OOM score, each group the root of the sandbox's cgroup namespace.
        runner, result = self.start_shell("sleep 300", id=11)
        groups = self.wait_for_run_groups(1 if UNIFIED else 3)
        if UNIFIED:
            self.assertEqual(len(groups), 1)
            controllers = read(groups[0] + "/cgroup.controllers").split()
            self.assertTrue({"memory", "cpu", "pids"} <= set(controllers), controllers)
        else:
            self.assertEqual(sorted(g.split("/")[4] for g in groups), ["cpu", "memory", "pids"])
        # The groups exist before the sandbox joins them, and its program starts after that.
        deadline = time.monotonic() + 60
        while True:
            members = [sorted(read(g + "/cgroup.procs").split()) for g in groups]
            if all(m == members[0] and len(m) >= 2 for m in members):
                break
            self.assertLess(time.monotonic(), deadline, members)
            time.sleep(0.05)
        for pid in members[0]:
            self.assertEqual(read("/proc/{}/oom_score_adj".format(pid)).strip(), "0")
        self.assertEqual(self.kill(11), 1)
        runner.join(60)
        self.assertEqual(result[0].status, 2)
        self.assertFalse(result[0].HasField("error"))  # the caller's kill, not the daemon's doing
        # What the caller asked for no limit of, it sees no statistics of.
        self.assertEqual(result[0].stats.ListFields(), [])
        self.assertEqual(self.guard.run_groups(), [])
        response, output = self.output_of("cat /proc/self/cgroup /proc/self/oom_score_adj", id=12,
                                          uid=1500, gid=1500)
        self.assertEqual(response.status, 1, response)
        lines = output.splitlines()
        self.assertEqual(lines[-1], "0")
        for line in lines[:-1]:
            _, controllers, path = line.split(":", 2)
            if UNIFIED or {"memory", "cpu", "pids"} & set(controllers.split(",")):
                self.assertEqual(path, "/", output)

    # What a sandbox reads of its own limits, per hierarchy: (file below /sys/fs/cgroup, value).
    LIMIT_FILES = ([("memory.max", "67108864"), ("cpu.max", "500000 1000000"),
                    ("pids.max", str(TASK_LIMIT))]
                   if UNIFIED else
                   [("memory/memory.limit_in_bytes", "67108864"),
                    ("cpu/cpu.cfs_quota_us", "500000"), ("cpu/cpu.cfs_period_us", "1000000"),
                    ("pids/pids.max", str(TASK_LIMIT))])

    def test_a_sandbox_reads_its_own_limits_and_can_change_nothing(self):
        # Read as root and as a user; written as both, and as root also by every other way in:
        # a new group, a file of /sys, a file beside the groups.
        files = [name for name, _ in self.LIMIT_FILES]
        reads = " ".join("/sys/fs/cgroup/" + name for name in files)
        writes = "".join("echo 1 > /sys/fs/cgroup/{0} && echo wrote {0}; ".format(name)
                         for name in files)
        script = ("cat {} && {}".format(reads, writes) +
                  "mkdir /sys/fs/cgroup/{}new && echo wrote a group; ".format(
                      "" if UNIFIED else "memory/") +
                  "echo x > /sys/fs/cgroup/new && echo wrote beside the groups; "
                  "echo 0 > /sys/kernel/mm/ksm/run && echo wrote /sys; "
                  "grep -E ' /sys[ /]' /proc/mounts; exit 0")
        for id, uid in ((41, 0), (42, 1500)):
            with self.subTest(uid=uid):
                response, output = self.output_of(script, id=id, uid=uid, gid=uid,
                                                  memory_limit=64 << 20, cpu_quota=0.5)
                self.assertEqual(response.status, 1, response)
                lines = output.splitlines()
                self.assertEqual(lines[:len(files)], [value for _, value in self.LIMIT_FILES],
                                 output)
                self.assertNotIn("wrote", output)
                mounts = [line.split() for line in lines[len(files):]]
                self.assertGreaterEqual(len(mounts), 2, output)
                for device, mount_point, kind, options, *_ in mounts:
                    self.assertEqual(options.split(",")[:4], ["ro", "nosuid", "nodev", "noexec"],
                                     output)
                self.assertIn(["/sys/fs/cgroup", "cgroup2" if UNIFIED else "tmpfs"],
                              [m[1:3] for m in mounts])

    def test_a_sandbox_sees_no_group_but_its_own(self):
        # Another run lives meanwhile: neither its group nor any of the host's (the guard, the
        # daemon's leaf, the test's own) shows, only the roots of the run's own hierarchies, and
        # in them only the sandbox's own processes.
        runner, result = self.start_shell("sleep 300", id=51)
        self.wait_for_run_groups(1 if UNIFIED else 3)
        script = ("find /sys/fs/cgroup -type d; echo; ls /sys/fs/cgroup; echo; "
                  "cat /sys/fs/cgroup/{}cgroup.procs".format("" if UNIFIED else "pids/"))
        response, output = self.output_of(script, id=52, memory_limit=64 << 20)
        self.assertEqual(response.status, 1, response)
        directories, listing, procs = output.split("\n\n")
        if UNIFIED:
            self.assertEqual(directories.split(), ["/sys/fs/cgroup"], output)
            self.assertIn("memory.max", listing.split())
        else:
            self.assertEqual(sorted(directories.split()),
                             ["/sys/fs/cgroup"] + ["/sys/fs/cgroup/" + c
                                                   for c in ("cpu", "memory", "pids")], output)
            self.assertEqual(listing.split(), ["cpu", "memory", "pids"])
        # The init, the shell and cat, by their pids in the sandbox.
        self.assertLessEqual(len(procs.split()), 3, output)
        self.assertIn("1", procs.split())
        self.assertEqual(self.kill(51), 1)
        runner.join(60)

    def test_a_sandbox_on_the_host_root_sees_its_own_sys(self):
        # The host's /sys, with the host's groups below it, is covered whole: as root the sandbox
        # writes none of it, and it lists its own network devices only, networked or not.
        script = ("ls /sys/fs/cgroup; echo; ls /sys/class/net; echo; "
                  "tail -n +3 /proc/net/dev | cut -d: -f1; echo; "
                  "for f in /sys/fs/cgroup/*/* /sys/fs/cgroup/*; do "
                  "[ -f $f ] && echo 1 > $f 2>/dev/null && echo wrote $f; done; exit 0")
        for id, mode in ((61, self.pb.NETWORK_NONE), (62, self.pb.NETWORK_OUTBOUND)):
            with self.subTest(network=mode):
                request = self.pb.RunSandboxRequest(
                    id=id, executable="/bin/sh", args=["-c", script], uid=0, gid=0,
                    stream_output=True, memory_limit=64 << 20, network_mode=mode)
                responses = list(self._run(request, timeout=300))
                output = b"".join(r.output.data for r in responses[:-1]
                                  if r.output.fd == 1).decode()
                self.assertEqual(responses[-1].status, 1, responses[-1])
                groups, devices, listed, writes = output.split("\n\n")
                if not UNIFIED:
                    self.assertEqual(groups.split(), ["cpu", "memory", "pids"])
                self.assertEqual(sorted(devices.split()),
                                 sorted(name.strip() for name in listed.split()), output)
                self.assertIn("lo", devices.split())
                most = 2 if mode == self.pb.NETWORK_NONE else 3
                self.assertLessEqual(len(devices.split()), most, output)
                self.assertNotIn("wrote", writes)

    def test_groups_of_a_killed_daemon_are_swept_at_start(self):
        runner, result = self.start_shell("sleep 300", id=9, timeout=300,
                                          memory_limit=64 << 20, cpu_quota=1.0)
        groups = self.wait_for_run_groups(3 if not UNIFIED else 1)
        sandbox_pid = int(os.path.basename(groups[0]))
        os.kill(self.host.pid, signal.SIGKILL)
        self.host.daemon.process.wait()
        runner.join(60)
        self.assertEqual(self.guard.run_groups(), groups)
        # A launch's groups, named after its cloning thread until the child's pid names them: a
        # dead thread's are left by a daemon that died in between, a live one's are a live launch's.
        gone = subprocess.Popen(["true"])
        gone.wait()
        parents = sorted({os.path.dirname(g) for g in groups})
        dead_launch = [os.path.join(p, "qo-launch-{}".format(gone.pid)) for p in parents]
        live_launch = [os.path.join(p, "qo-launch-{}".format(os.getpid())) for p in parents]
        for group in dead_launch + live_launch:
            os.mkdir(group)
        self.host.stop()
        self.host.start()
        for group in live_launch:
            self.assertTrue(os.path.isdir(group), group)
            os.rmdir(group)
        for group in dead_launch:
            self.assertFalse(os.path.isdir(group), self.host.log_text())
        self.assertEqual(self.guard.run_groups(), [], "{}\n{}".format(
            [read(g + "/cgroup.procs") for g in self.guard.run_groups()], self.host.log_text()))
        # Out of its groups, a killed process may still be on its way to being a zombie.
        deadline = time.monotonic() + 30
        while running(sandbox_pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(running(sandbox_pid))
        removed = "Removed the cgroup {} of an earlier instance"
        log = testhost.wait_until(
            lambda: all(removed.format(g) in self.host.log_text() for g in groups)
            and self.host.log_text(), "the start-up sweep's lines")
        for group in groups:
            self.assertEqual(log.count(removed.format(group)), 1, log)
        # The restarted daemon works as before.
        self.connect()
        self.assertEqual(self.shell("exit 0", id=10, memory_limit=64 << 20).status, 1)
        self.assertEqual(self.guard.run_groups(), [])


if __name__ == "__main__":
    testhost.main()
