"""Soak test of qo-sandboxd in a test host of its own (started by scripts/soak.sh).

One client runs sandboxes back to back (short runs, some with memory and CPU limits, and long runs
that it kills with KillSandbox), while a few more clients make cheap calls (RunSandbox without
executable, KillSandbox of unknown ids) the whole time. Afterwards the daemon's descriptors,
threads, mounts under the root file system, run cgroups and child processes must be back at their
idle counts, and every call must have been answered as expected. Everything is bounded in count
and time. Exit status 0 only if all of that holds.

Environment: QO_SANDBOXD, QO_MAKE_ROOTFS, QO_PYTHON_PROTO_DIR; QO_SOAK_RUNS (1000),
QO_SOAK_CLIENTS (3), QO_SOAK_MINUTES (20)."""

import collections
import os
import subprocess
import sys
import tempfile
import threading
import time

import testhost

RUNS = int(os.environ.get("QO_SOAK_RUNS", "1000"))
CLIENTS = int(os.environ.get("QO_SOAK_CLIENTS", "3"))
DEADLINE = time.monotonic() + 60 * float(os.environ.get("QO_SOAK_MINUTES", "20"))
CALL_TIMEOUT = 60
SETTLE_SECONDS = 30
RUN_PATH = "/qo.sandbox.Sandboxd/RunSandbox"
KILL_PATH = "/qo.sandbox.Sandboxd/KillSandbox"


class Calls:
    """The two calls over one channel, each with its one answer or the error that came instead."""

    def __init__(self, channel):
        import sandbox_pb2
        self.pb = sandbox_pb2
        self.run_stub = channel.unary_stream(
            RUN_PATH, request_serializer=sandbox_pb2.RunSandboxRequest.SerializeToString,
            response_deserializer=sandbox_pb2.RunSandboxResponse.FromString)
        self.kill_stub = channel.unary_stream(
            KILL_PATH, request_serializer=sandbox_pb2.KillSandboxRequest.SerializeToString,
            response_deserializer=sandbox_pb2.KillSandboxResponse.FromString)

    @staticmethod
    def _one(stream):
        import grpc
        try:
            answers = list(stream)
        except grpc.RpcError as error:
            return "gRPC {}".format(error.code().name)
        if len(answers) != 1:
            return "{} answers".format(len(answers))
        return answers[0].status

    def run(self, **fields):
        return self._one(self.run_stub(self.pb.RunSandboxRequest(**fields), timeout=CALL_TIMEOUT))

    def kill(self, run_id):
        return self._one(self.kill_stub(self.pb.KillSandboxRequest(id=run_id), timeout=CALL_TIMEOUT))


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.unexpected = collections.Counter()

    def note(self, what, got, expected):
        with self.lock:
            self.counts[what] += 1
            if got != expected:
                self.unexpected["{}: {} (expected {})".format(what, got, expected)] += 1


def daemon_state(pid, root):
    """The counts that must come back to idle, with the names behind them."""
    state = {}
    state["descriptors"] = sorted(os.readlink("/proc/{}/fd/{}".format(pid, fd))
                                  for fd in os.listdir("/proc/{}/fd".format(pid)))
    state["threads"] = sorted(open("/proc/{}/task/{}/comm".format(pid, task)).read().strip()
                              for task in os.listdir("/proc/{}/task".format(pid)))
    with open("/proc/{}/mountinfo".format(pid)) as f:
        points = [line.split()[4] for line in f]
    state["mounts under the root"] = sorted(p for p in points if p == root or p.startswith(root + "/"))
    groups = []
    with open("/proc/{}/cgroup".format(pid)) as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            for controller in ("memory", "cpu"):
                if controller in controllers.split(","):
                    base = "/sys/fs/cgroup/{}{}".format(controller, path.rstrip("/"))
                    groups += [base + "/" + name for name in os.listdir(base)
                               if os.path.isdir(base + "/" + name)]
    state["run cgroups"] = sorted(groups)
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/{}/stat".format(entry)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    children.append(entry)
            except OSError:
                pass
    state["children"] = sorted(children)
    return state


def differences(idle, now):
    return {key: (len(idle[key]), len(now[key]), sorted(set(now[key]) - set(idle[key])))
            for key in idle if len(idle[key]) != len(now[key])}


def settle(pid, root, idle):
    """Waits (bounded) until the counts are back at idle; the differences left, if any."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while True:
        left = differences(idle, daemon_state(pid, root))
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.2)


def quiet_state(pid, root):
    """The state once it has stopped changing for a second (bounded)."""
    deadline = time.monotonic() + SETTLE_SECONDS
    state = daemon_state(pid, root)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = daemon_state(pid, root)
        if not differences(state, now):
            return now
        state = now
    return state


def sandbox_runner(calls, root, tally, runs, first_id):
    """Runs back to back: mostly /bin/true, every third with limits and the two host directories
    mounted, every tenth a long run that is killed."""
    shared = tempfile.mkdtemp(prefix="qo-soak-rw-")
    downloads = tempfile.mkdtemp(prefix="qo-soak-downloads-")
    for i in range(runs):
        if time.monotonic() > DEADLINE:
            tally.note("run not made before the deadline", "skipped", "made")
            continue
        run_id = first_id + i
        if i % 10 == 9:
            answer = {}
            worker = threading.Thread(target=lambda: answer.setdefault(
                "status", calls.run(id=run_id, executable="/bin/sleep", args=["600"], rootfs=root)))
            worker.start()
            killed = "not registered"
            give_up = time.monotonic() + CALL_TIMEOUT
            while time.monotonic() < give_up:
                killed = calls.kill(run_id)
                if killed != 3:
                    break
                time.sleep(0.01)
            tally.note("kill of a running run", killed, 1)
            worker.join(CALL_TIMEOUT + 10)
            tally.note("killed run", answer.get("status", "no answer"), 2)
        elif i % 3 == 0:
            tally.note("run with limits", calls.run(id=run_id, executable="/bin/true", rootfs=root,
                                                    memory_limit=64 << 20, cpu_quota=0.5,
                                                    rw_mount=shared,
                                                    browser_downloads_mount=downloads), 1)
        else:
            tally.note("run", calls.run(id=run_id, executable="/bin/true", rootfs=root), 1)


def cheap_client(calls, tally, stop, index):
    base = -(index + 1) * 10**9
    for i in range(10**6):
        if stop.is_set() or time.monotonic() > DEADLINE:
            return
        tally.note("run without executable", calls.run(id=base - i), 1)
        tally.note("kill of an unknown id", calls.kill(base - i), 3)


def phase(host, root, runs, first_id, clients):
    tally = Tally()
    stop = threading.Event()
    cheap = [threading.Thread(target=cheap_client, args=(Calls(host.channel()), tally, stop, n))
             for n in range(clients)]
    for thread in cheap:
        thread.start()
    sandbox_runner(Calls(host.channel()), root, tally, runs, first_id)
    stop.set()
    for thread in cheap:
        thread.join(CALL_TIMEOUT + 10)
    return tally


def show_state(label, state):
    print("{}: {}".format(label, ", ".join("{} {}".format(len(v), k) for k, v in state.items())))


def main():
    testhost.isolate()
    root = tempfile.mkdtemp(prefix="qo-soak-root-")
    subprocess.run(["bash", os.environ["QO_MAKE_ROOTFS"], root], check=True)
    ok = True
    with testhost.TestHost() as host:
        show_state("Daemon at start", daemon_state(host.pid, root))
        # The warm-up lets thread pools and lazily made state reach their working size.
        warm = phase(host, root, 20, 1, CLIENTS)
        idle = quiet_state(host.pid, root)
        show_state("Daemon idle after the warm-up", idle)
        started = time.monotonic()
        tally = phase(host, root, RUNS, 1000, CLIENTS)
        elapsed = time.monotonic() - started
        print("Soak: {} sandbox runs with {} cheap-call clients in {:.0f} s".format(
            RUNS, CLIENTS, elapsed))
        for what, count in sorted(tally.counts.items()):
            print("  {:>7} x {}".format(count, what))
        for report in (warm, tally):
            for what, count in sorted(report.unexpected.items()):
                print("  UNEXPECTED {} x {}".format(count, what))
                ok = False
        left = settle(host.pid, root, idle)
        final = daemon_state(host.pid, root)
        show_state("Daemon after the soak", final)
        for key, (before, after, extra) in sorted(left.items()):
            print("  NOT BACK AT IDLE: {} {} -> {}; new: {}".format(key, before, after, extra[:20]))
            ok = False
        if host.daemon.process.poll() is not None:
            print("  the daemon has ended: {}".format(host.daemon.process.returncode))
            ok = False
    print("soak: " + ("passed" if ok else "FAILED"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
