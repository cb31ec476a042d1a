"""Runs the RPC benchmarks of qo-sandboxd (rpc_bench) against a daemon in a test host of its own:
private mount and network namespaces, nothing reaching the real host. Started by run.sh.

Environment: QO_SANDBOXD (daemon), QO_RPC_BENCH (rpc_bench), QO_SANDBOX_CLIENT (qo-sandbox),
QO_MAKE_ROOTFS (fixture script), QO_TEST_ROOT (the real Debian root of scripts/make-test-root.sh;
its round trips are skipped, with a line saying so, where it has not been built); QO_BENCH_CALLS,
QO_BENCH_SECONDS, QO_BENCH_CLIENTS, QO_BENCH_STREAM_ROUNDS, QO_BENCH_SOAK override the defaults;
QO_BENCH_ONLY picks measures (a comma-separated subset of rpc, real, client, client_real, stream,
interactive, stdin, soak, bomb, modes, trip, parallel, alive, profile, beside; interactive is a
byte's round trip through `qo-sandbox run -i -- cat` (QO_BENCH_ECHOES bytes), stdin 100 MB into
`run -i` against bwrap (from a pipe, then from a socket); trip is the round trip alone, back to back and 200 ms apart; parallel is 8
and 64 callers on the real root; client_real is the client's measure on the real root, with bwrap
binding
it read-only; beside, a fork bomb beside another caller, is only run when named, and compares with
the daemon QO_SANDBOXD_BEFORE when that is given); QO_SANDBOX_CLIENT_BEFORE names an earlier client
binary timed in the same pairs as the client (a before-and-after figure in one run);
QO_BENCH_BOMBS sets the rounds of the fork-bomb measure;
QO_SANDBOXD_BASELINE (a daemon built from an earlier commit) adds the measure "baseline": the
round trip and the cheap calls of that daemon and of QO_SANDBOXD in turn, QO_BENCH_ROUNDS rounds
each, every round in a fresh test host (QO_BENCH_ONLY=baseline runs it alone);
QO_BENCH_PROFILE=1 (or "profile" in QO_BENCH_ONLY, on the real root when it is built) adds a
breakdown of the round trip from the kernel's process events over a further series of calls."""

import collections
import os
import platform
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import testhost


def daemon_figures(pid):
    figures = {}
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "Threads"):
                figures[name] = value.strip()
    figures["fds"] = len(os.listdir("/proc/{}/fd".format(pid)))
    return "resident {VmRSS}, {Threads} threads, {fds} descriptors".format(**figures)


def machine():
    with open("/proc/meminfo") as f:
        total_kib = int(f.readline().split()[1])
    return "{} CPUs, {:.0f} GiB, kernel {}, load average {}".format(
        os.cpu_count(), total_kib / 2**20, platform.release(), load())


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def bench(*args):
    done = subprocess.run([os.environ["QO_RPC_BENCH"]] + list(args), timeout=1800)
    return done.returncode


_EVENT = re.compile(r"^\s*.*?\s(\d+)/(\d+)\s+([\d.]+):\s+(?:sched|syscalls):(\w+):\s+(.*)$")


def _fields(text):
    return dict(part.split("=", 1) for part in text.split() if "=" in part)


def _median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def time_profile(host, root, calls, pause_ms=0, program="/bin/true"):
    """Where a round trip's time goes, from the kernel's process events (perf sched tracepoints,
    system-wide, little overhead): per run thread of the daemon, the time before the sandbox's
    clone, the child's set-up until the init's exec (id maps, mounts, identity), the init's start
    until the program's exec (the second release, the program's fork), the program, the init's end
    and what follows it until the thread ends (reap, after-exit hooks, the answer handed over)."""
    data = tempfile.mktemp(prefix="qo-perf-", suffix=".data")
    recorder = subprocess.Popen(
        ["perf", "record", "-q", "-a", "-o", data, "-e",
         "sched:sched_process_fork,sched:sched_process_exec,sched:sched_process_exit"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    out = subprocess.run([os.environ["QO_RPC_BENCH"], "roundtrip", "--addr", host.address,
                          "--rootfs", root, "--calls", str(calls), "--warmup", "0",
                          "--pause-ms", str(pause_ms), "--program", program,
                          "--bwrap-mounts", "full"],
                         capture_output=True, text=True, timeout=1800).stdout
    recorder.send_signal(signal.SIGINT)
    recorder.wait(timeout=120)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,time,event,trace"],
                            capture_output=True, text=True, timeout=600).stdout
    os.unlink(data)
    round_trip = next(float(line.split()[2]) for line in out.splitlines()
                      if line.strip().startswith("qo-sandboxd RunSandbox"))

    forks, execs, exits, children = {}, {}, {}, collections.defaultdict(list)
    for line in script.splitlines():
        match = _EVENT.match(line)
        if not match:
            continue
        tgid, tid, stamp, event, rest = match.groups()
        fields, stamp = _fields(rest), float(stamp) * 1000
        if event == "sched_process_fork":
            child = int(fields["child_pid"])
            forks[child] = (stamp, int(tid), int(tgid))
            children[int(tid)].append(child)
        elif event == "sched_process_exec":
            execs.setdefault(int(fields["pid"]), []).append((stamp, fields["filename"]))
        elif event == "sched_process_exit":
            exits[int(fields["pid"])] = stamp
    rows = collections.defaultdict(list)
    for thread, (start, parent, tgid) in forks.items():
        # The daemon's run threads: made by the daemon, each the parent of one sandbox.
        if tgid != host.pid or thread not in exits:
            continue
        sandboxes = [c for c in children.get(thread, []) if c in execs and c in exits]
        if len(sandboxes) != 1:
            continue
        init = sandboxes[0]
        programs = [c for c in children.get(init, []) if c in execs and c in exits]
        if not programs or execs[programs[0]][-1][1] != program:
            continue
        clone, init_exec, init_exit = forks[init][0], execs[init][0][0], exits[init]
        program_fork, program_exec = forks[programs[0]][0], execs[programs[0]][-1][0]
        program_exit, end = exits[programs[0]], exits[thread]
        rows["run thread, start to end"].append(end - start)
        rows["  start to the sandbox's clone"].append(clone - start)
        rows["  clone to the init's exec (child's set-up, id maps, hooks)"].append(
            init_exec - clone)
        rows["  init's exec to the program's fork (second release)"].append(
            program_fork - init_exec)
        rows["  program's fork to its exec"].append(program_exec - program_fork)
        rows["  program, exec to exit"].append(program_exit - program_exec)
        rows["  program's exit to the init's exit"].append(init_exit - program_exit)
        rows["  init's exit to the thread's end (reap, hooks, answer)"].append(end - init_exit)
    traced = len(rows["run thread, start to end"])
    print("Where a RunSandbox round trip of {} goes on {} ({} runs traced{}; ms):".format(
        program, root, traced,
        ", {} ms pause before each".format(pause_ms) if pause_ms else ", back to back"))
    print("  {:<62} {:>8} {:>8}".format("", "median", "mean"))
    print("  {:<62} {:8.2f}".format("client round trip", round_trip))
    for name, values in rows.items():
        print("  {:<62} {:8.2f} {:8.2f}".format(name, _median(values), sum(values) / len(values)))
    if traced:
        print("  {:<62} {:8.2f}".format("round trip minus the run thread (gRPC, thread start)",
                                          round_trip - _median(rows["run thread, start to end"])))


PARALLEL_CLIENTS = 8


def bwrap(root, *command, read_only=False):
    """bwrap given the environment of a sandbox, as rpc_bench's round trip gives it (the busybox
    root has no /proc to mount on, so it is bound writable, as there; the real root read-only)."""
    return ["bwrap", "--unshare-all", "--ro-bind" if read_only else "--bind", root, "/", "--dev",
            "/dev", "--proc", "/proc", "--tmpfs", "/tmp"] + list(command)


def client(host, root, *command, binary=None, interactive=False):
    return ([binary or os.environ["QO_SANDBOX_CLIENT"], "--addr", host.address, "run"] +
            (["-i"] if interactive else []) + ["--rootfs", root, "--"] + list(command))


def timed(argv, stdout=subprocess.DEVNULL, limit=600):
    """Milliseconds from start to exit, and the exit status. The wait blocks in waitpid: a wait
    with a time-out (subprocess.run(timeout=...)) polls with doubling sleeps and would round a
    16 ms program up to 31.5 ms. A program still running after `limit` seconds is killed."""
    started = time.monotonic()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout,
                               stderr=subprocess.DEVNULL)
    watchdog = threading.Timer(limit, process.kill)
    watchdog.start()
    try:
        code = process.wait()
    finally:
        watchdog.cancel()
    return (time.monotonic() - started) * 1000, code


def client_against_bwrap(host, root, calls, read_only=False):
    """`qo-sandbox run -- /bin/true` against bwrap, interleaved call by call (after warm-up), and
    the earlier client of QO_SANDBOX_CLIENT_BEFORE in the same rounds when it is given."""
    before = os.environ.get("QO_SANDBOX_CLIENT_BEFORE")
    ours, earlier, theirs, failures = [], [], [], 0
    for i in range(calls + 10):
        # The program right after bwrap pays for the kernel's teardown of bwrap's namespaces (some
        # milliseconds at load): the two clients take that place in turn.
        if before and i % 2:
            ems, ecode = timed(client(host, root, "/bin/true", binary=before))
            ms, code = timed(client(host, root, "/bin/true"))
            code |= ecode
        else:
            ms, code = timed(client(host, root, "/bin/true"))
            if before:
                ems, ecode = timed(client(host, root, "/bin/true", binary=before))
                code |= ecode
        bms, bcode = timed(bwrap(root, "/bin/true", read_only=read_only))
        failures += code != 0 or bcode != 0
        if i >= 10:
            ours.append(ms)
            theirs.append(bms)
            if before:
                earlier.append(ems)
    for values in (ours, earlier, theirs):
        values.sort()
    p99 = lambda v: v[min(len(v) - 1, int(len(v) * 0.99))]
    print("qo-sandbox run -- /bin/true against bwrap on {}, {} rounds interleaved (ms; {} rounds "
          "with a failure):".format(root, calls, failures))
    print("  {:<36} {:>8} {:>8}".format("", "median", "p99"))
    print("  {:<36} {:8.2f} {:8.2f}".format("qo-sandbox run", _median(ours), p99(ours)))
    if before:
        print("  {:<36} {:8.2f} {:8.2f}".format("qo-sandbox run, before", _median(earlier),
                                                 p99(earlier)))
    print("  {:<36} {:8.2f} {:8.2f}".format("bwrap", _median(theirs), p99(theirs)))
    print("  {:<36} {:8.2f} {:8.2f}".format("ratio (target <= 1.0)", _median(ours) /
                                           _median(theirs), p99(ours) / p99(theirs)))
    if before:
        print("  {:<36} {:8.2f} {:8.2f}".format("ratio before", _median(earlier) /
                                                 _median(theirs), p99(earlier) / p99(theirs)))
    return 1 if failures else 0


STREAM_BYTES = 100 * 1000 * 1000


def busy_cpu_ms():
    """CPU time the whole machine has spent working (all CPUs: user, nice, system, interrupts), in
    ms; idle, I/O wait, time stolen by the hypervisor and guests' time (already in user) left out."""
    with open("/proc/stat") as stat:
        user, nice, system, _, _, irq, softirq = map(int, stat.readline().split()[1:8])
    return (user + nice + system + irq + softirq) * 1000 / os.sysconf("SC_CLK_TCK")


def throughput_against_bwrap(title, ours, theirs, rounds):
    """STREAM_BYTES through `ours` and `theirs` ((label, argv) each), `rounds` times interleaved:
    best and median rates, and their ratio; and the median CPU time the machine spent per 100 MB,
    which moves less than the rates with what else the machine's host runs."""
    sides = (ours, theirs)
    times, cpu = ([], []), ([], [])
    failures = 0
    for _ in range(rounds):
        for i, (_, argv) in enumerate(sides):
            busy = busy_cpu_ms()
            ms, code = timed(argv)
            cpu[i].append((busy_cpu_ms() - busy) * 1e8 / STREAM_BYTES)
            failures += code != 0
            times[i].append(ms)
    rate = lambda ms: STREAM_BYTES / 1e6 / (ms / 1000)
    print("{}, {} rounds interleaved (MB/s, best and median; machine's CPU ms per 100 MB, median; "
          "{} runs failed):".format(title, rounds, failures))
    for i, (label, _) in enumerate(sides):
        print("  {:<38} {:.0f}, {:.0f}; {:.0f}".format(label + ":", rate(min(times[i])),
                                                      rate(_median(times[i])), _median(cpu[i])))
    print("  throughput ratio (target >= 0.5):      {:.2f}, {:.2f}".format(
        min(times[1]) / min(times[0]), _median(times[1]) / _median(times[0])))
    return 1 if failures else 0


def stream_against_bwrap(host, root, rounds):
    """100 MB of output: streamed by qo-sandbox to /dev/null against bwrap's pipe to cat."""
    produce = "head -c {} /dev/zero".format(STREAM_BYTES)
    return throughput_against_bwrap(
        "100 MB of output",
        ("qo-sandbox run, streamed to /dev/null", client(host, root, "/bin/sh", "-c", produce)),
        ("bwrap, head | cat > /dev/null", bwrap(root, "/bin/sh", "-c",
                                                produce + " | cat > /dev/null")),
        rounds)


def interactive_round_trip(host, root, count):
    """One byte in, its echo out: `qo-sandbox run -i -- /bin/cat` kept open for `count` bytes, each
    written after the last came back; and the same through bwrap's cat for comparison."""

    def echo_times(argv):
        process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        times = []
        try:
            for i in range(count + 20):
                byte = bytes([65 + i % 26])
                started = time.perf_counter()
                os.write(process.stdin.fileno(), byte)
                if os.read(process.stdout.fileno(), 1) != byte:
                    raise RuntimeError("the echo was not the byte sent")
                if i >= 20:
                    times.append((time.perf_counter() - started) * 1000)
        finally:
            process.stdin.close()
            code = process.wait(timeout=60)
        return sorted(times), code

    ours, code = echo_times(client(host, root, "/bin/cat", interactive=True))
    theirs, bcode = echo_times(bwrap(root, "/bin/cat"))
    print("A byte in and its echo out through cat, {} bytes over one open run (ms):".format(count))
    print("  {:<36} {:>8} {:>8}".format("", "median", "p99"))
    print("  {:<36} {:8.3f} {:8.3f}".format("qo-sandbox run -i", _median(ours), _p99(ours)))
    print("  {:<36} {:8.3f} {:8.3f}".format("bwrap, pipes", _median(theirs), _p99(theirs)))
    return 1 if code != 0 or bcode != 0 else 0


# Runs argv[2:] with a socket as its standard input, fed argv[1] bytes of zeros by head: input the
# client cannot hand to the program, so it reads and sends it.
SOCKET_FEED = ("import socket, subprocess, sys\n"
               "ours, theirs = socket.socketpair()\n"
               "head = subprocess.Popen(['head', '-c', sys.argv[1], '/dev/zero'], stdout=ours)\n"
               "ours.close()\n"
               "program = subprocess.Popen(sys.argv[2:], stdin=theirs)\n"
               "theirs.close()\n"
               "head.wait()\n"
               "sys.exit(program.wait())\n")


def stdin_against_bwrap(host, root, rounds):
    """100 MB into standard input: `qo-sandbox run -i` against bwrap, both reading it with cat into
    /dev/null, fed by the same pipe from head (which the client hands to the program); then fed
    through a socket, which the client reads and sends through the call."""
    feed = "head -c {} /dev/zero | ".format(STREAM_BYTES)
    sink = ["/bin/sh", "-c", "cat > /dev/null"]
    quoted = lambda argv: " ".join("'{}'".format(a) for a in argv)
    fed = lambda argv: ["/bin/sh", "-c", feed + quoted(argv)]
    through_socket = lambda argv: ["/usr/bin/python3", "-c", SOCKET_FEED, str(STREAM_BYTES)] + argv
    failed = throughput_against_bwrap(
        "100 MB into standard input from a pipe",
        ("qo-sandbox run -i, cat > /dev/null", fed(client(host, root, *sink, interactive=True))),
        ("bwrap, cat > /dev/null", fed(bwrap(root, *sink))), rounds)
    failed |= throughput_against_bwrap(
        "100 MB into standard input from a socket (sent through the call)",
        ("qo-sandbox run -i, cat > /dev/null",
         through_socket(client(host, root, *sink, interactive=True))),
        ("bwrap, cat > /dev/null", through_socket(bwrap(root, *sink))), rounds)
    return failed


def streaming_soak(host, root, runs):
    """`runs` streamed runs one after another (each 1 MB of output); the daemon's memory, threads
    and descriptors before (after a warm-up) and after."""
    failures = 0
    command = client(host, root, "/bin/sh", "-c", "head -c 1000000 /dev/zero; echo done >&2")
    for _ in range(20):
        failures += timed(command)[1] != 0
    before = daemon_figures(host.pid)
    started = time.monotonic()
    for _ in range(runs):
        failures += timed(command)[1] != 0
    took = time.monotonic() - started
    time.sleep(1)
    print("{} streamed runs (1 MB each) in {:.1f} s, {} failed:".format(runs, took, failures))
    print("  daemon before: " + before)
    print("  daemon after:  " + daemon_figures(host.pid))
    return 1 if failures else 0


def alive_at_once(host, root, count):
    """Starts `count` sandboxes that sleep, all on one root, and reads the daemon's
    memory and threads while all are alive (every sandbox has reached its sleep)."""
    import threading
    import sandbox_pb2
    channel = host.channel()
    run = channel.unary_stream("/qo.sandbox.Sandboxd/RunSandbox",
                               request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=sandbox_pb2.RunSandboxResponse.FromString)
    before = daemon_figures(host.pid)
    statuses = []
    marks = "/tmp/qo-bench-alive"
    os.makedirs(marks, exist_ok=True)
    for i in range(count):
        os.makedirs("{}/{}".format(marks, i), exist_ok=True)

    def one(i):
        request = sandbox_pb2.RunSandboxRequest(
            id=3_000_000 + i, executable="/bin/sh", rootfs=root, rw_mount="{}/{}".format(marks, i),
            args=["-c", "touch /qo/up; sleep 30"])
        statuses.extend(r.status for r in run(request, timeout=300))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    deadline = started + 240
    while time.monotonic() < deadline:
        up = sum(os.path.exists("{}/{}/up".format(marks, i)) for i in range(count))
        if up == count:
            break
        time.sleep(0.2)
    took = time.monotonic() - started
    during = daemon_figures(host.pid)
    print("{} sandboxes alive at once ({} up after {:.1f} s):".format(count, up, took))
    print("  daemon before: " + before)
    print("  daemon with all alive: " + during)
    for thread in threads:
        thread.join(300)
    channel.close()
    print("  runs that succeeded: {} of {}".format(statuses.count(1), count))
    print("  daemon after they ended: " + daemon_figures(host.pid))
    return 0 if statuses.count(1) == count else 1


FORK_BOMB = "exec 2>/dev/null; b(){ b|b& }; b; while :; do sleep 1; done"


def fork_bomb_endings(host, root, rounds):
    """How promptly a run ends that holds a fork bomb at its task limit: from the call to the
    answer under a 5 s time limit (target: within 8 s), and from KillSandbox to the run's answer
    once the bomb has filled its group for 3 s (target: within 1.5 s)."""
    import threading
    import sandbox_pb2 as pb
    from test_service import sandbox_calls
    channel = host.channel()
    run, kill = sandbox_calls(channel, pb)

    def request(id, timeout):
        return pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", FORK_BOMB],
                                    rootfs=root, timeout=timeout)

    print("Fork bomb at its task limit ({} rounds each):".format(rounds))
    limited, killed, failed = [], [], 0
    for i in range(rounds):
        start = time.monotonic()
        statuses = [r.status for r in run(request(9000 + i, 5), timeout=120)]
        limited.append(time.monotonic() - start)
        failed |= statuses != [3]
        answers = []
        thread = threading.Thread(
            target=lambda: answers.extend(run(request(9100 + i, 600), timeout=120)))
        thread.start()
        time.sleep(3)
        start = time.monotonic()
        kill_statuses = [r.status for r in kill(pb.KillSandboxRequest(id=9100 + i), timeout=60)]
        thread.join(120)
        killed.append(time.monotonic() - start)
        failed |= kill_statuses != [1] or [a.status for a in answers] != [2]
    channel.close()
    print("  5 s time limit, call to answer: " +
          ", ".join("{:.2f} s".format(t) for t in limited))
    print("  KillSandbox to the run's answer: " +
          ", ".join("{:.2f} s".format(t) for t in killed))
    print("  every status as expected: {}".format("yes" if not failed else "NO"))
    return 1 if failed else 0


def _p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")


def _series(call, count, cap_seconds):
    """Times of up to `count` calls of `call(i)`, stopped after `cap_seconds`; the calls' results."""
    times, results = [], []
    deadline = time.monotonic() + cap_seconds
    for i in range(count):
        if time.monotonic() > deadline:
            break
        start = time.monotonic()
        results.append(call(i))
        times.append(time.monotonic() - start)
    return times, results


def _ms(times):
    return "{:.2f} ms (p99 {:.2f}, {} calls)".format(_median(times) * 1000, _p99(times) * 1000,
                                                    len(times))


def _settled(seconds=240):
    """Waits (bounded) until the machine's run queue is back under 8 after a bomb's teardown."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open("/proc/loadavg") as f:
            running = int(f.read().split()[3].split("/")[0])
        if running < 8:
            return
        time.sleep(1)


def bomb_beside(root, calls):
    """Another caller beside a fork bomb without a CPU quota: its /bin/true round trip and its
    KillSandbox (of an id that is not running), idle and while the bomb holds its task limit; then
    a bomb under a 5 s time limit, from the call to the answer. For the daemon before
    (QO_SANDBOXD_BEFORE, when given) and the one built here: first both idle series, then both
    bomb series, so that a bomb's teardown never lands in an idle series."""
    import sandbox_pb2 as pb
    from test_service import sandbox_calls
    failed = 0
    daemons = [("before", os.environ.get("QO_SANDBOXD_BEFORE")),
               ("after", os.environ["QO_SANDBOXD"])]
    daemons = [(name, binary) for name, binary in daemons if binary]
    figures = {name: {} for name, _ in daemons}

    def measure(name, binary, with_bomb):
        nonlocal failed
        with testhost.TestHost(binary=binary) as host:
            channel = host.channel()
            run, kill = sandbox_calls(channel, pb)

            def true_run(i):
                request = pb.RunSandboxRequest(id=10000 + i, executable="/bin/true", rootfs=root)
                return [r.status for r in run(request, timeout=120)]

            def kill_unknown(i):
                return [r.status for r in kill(pb.KillSandboxRequest(id=900000 + i), timeout=60)]

            def bomb(id, timeout):
                return pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", FORK_BOMB],
                                            rootfs=root, timeout=timeout)

            answers = []
            if with_bomb:
                thread = threading.Thread(target=lambda: answers.extend(
                    r.status for r in run(bomb(7000, 600), timeout=900)))
                thread.start()
                time.sleep(3)  # the bomb fills its group
            runs, run_statuses = _series(true_run, calls, 120)
            kills, kill_statuses = _series(kill_unknown, calls, 120)
            ok = all(s == [1] for s in run_statuses) and all(s == [3] for s in kill_statuses)
            unexpected = [s for s in run_statuses if s != [1]] + [s for s in kill_statuses
                                                                  if s != [3]]
            if with_bomb:
                killed = [r.status for r in kill(pb.KillSandboxRequest(id=7000), timeout=60)]
                thread.join(300)
                start = time.monotonic()
                limited = [(r.status, r.error) for r in run(bomb(7001, 5), timeout=300)]
                figures[name]["limited"] = time.monotonic() - start
                ok &= killed == [1] and answers == [2] and [s for s, _ in limited] == [3]
                unexpected += [("kill", killed), ("bomb", answers), ("limited", limited)]
            if not ok:
                print("  daemon {}: unexpected answers {}".format(name, unexpected))
            channel.close()
        failed |= not ok
        key = "bomb" if with_bomb else "idle"
        figures[name][key] = (runs, kills, ok, load())
        _settled()

    for with_bomb in (False, True):
        for name, binary in daemons:
            measure(name, binary, with_bomb)
    for name, binary in daemons:
        idle_runs, idle_kills, idle_ok, idle_load = figures[name]["idle"]
        bomb_runs, bomb_kills, bomb_ok, bomb_load = figures[name]["bomb"]
        print("Beside a fork bomb without a CPU quota, daemon {} ({}):".format(name, binary))
        print("  /bin/true round trip idle:        " + _ms(idle_runs))
        print("  /bin/true round trip beside bomb: " + _ms(bomb_runs) +
              ", median {:.2f}x, p99 {:.2f}x idle".format(
                  _median(bomb_runs) / _median(idle_runs), _p99(bomb_runs) / _p99(idle_runs)))
        print("  KillSandbox idle:                 " + _ms(idle_kills))
        print("  KillSandbox beside bomb:          " + _ms(bomb_kills) +
              ", median {:.2f}x, p99 {:.2f}x idle".format(
                  _median(bomb_kills) / _median(idle_kills), _p99(bomb_kills) / _p99(idle_kills)))
        print("  bomb with a 5 s time limit answered after {:.2f} s".format(
            figures[name]["limited"]))
        print("  every status as expected: {}; load average after idle {}, after bomb {}".format(
            "yes" if idle_ok and bomb_ok else "NO", idle_load, bomb_load))
    sys.stdout.flush()
    return 1 if failed else 0


def group_cost(rounds):
    """What the groups every run now has cost the kernel: a memory and a cpu group made, a process
    placed in them and back, and the groups removed (version 1, beside this process's groups)."""
    base = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            for controller in ("memory", "cpu"):
                if controller in controllers.split(","):
                    full = "/sys/fs/cgroup/{}{}".format(controller, path.rstrip("/"))
                    base[controller] = full if os.path.isdir(full) else os.path.dirname(full)
    if len(base) != 2 or not os.path.isdir(base["memory"]):
        print("Group cost: no version 1 memory and cpu hierarchies here")
        return 0
    sleeper = subprocess.Popen(["sleep", "600"])
    times = []
    try:
        for i in range(rounds):
            start = time.monotonic()
            for controller, parent in base.items():
                group = "{}/qo-bench-{}".format(parent, os.getpid())
                os.mkdir(group)
                with open(group + "/cgroup.procs", "w") as f:
                    f.write(str(sleeper.pid))
                with open(parent + "/cgroup.procs", "w") as f:
                    f.write(str(sleeper.pid))
                os.rmdir(group)
            times.append(time.monotonic() - start)
    finally:
        sleeper.kill()
        sleeper.wait()
    print("Group cost (memory and cpu group made, joined, left, removed): " + _ms(times))
    return 0


REAL_ROOT = os.environ.get("QO_TEST_ROOT", "/var/cache/qo-sandboxd-test-root")
REAL_PROGRAMS = ["/bin/true", "/usr/bin/python3 -c pass"]


def real_root_round_trips(host, calls):
    """The round trips of real programs on the real Debian root, against bwrap given the same
    environment (root read-only, /proc, /dev, a tmpfs /tmp)."""
    if not os.path.isfile(os.path.join(REAL_ROOT, ".qo-test-root")):
        print("Real root {} not built (bash scripts/make-test-root.sh): its round trips are "
              "skipped".format(REAL_ROOT))
        return 0
    failed = 0
    for program in REAL_PROGRAMS:
        sys.stdout.flush()
        failed |= bench("roundtrip", "--addr", host.address, "--rootfs", REAL_ROOT, "--calls",
                        calls, "--program", program, "--bwrap-mounts", "full")
    return failed


def _round_trip_figures(text):
    """(daemon median, daemon p99, daemon median / bwrap median) from rpc_bench roundtrip."""
    daemon = re.search(r"qo-sandboxd RunSandbox\s+([\d.]+)\s+([\d.]+)", text)
    bwrap_line = re.search(r"bwrap --unshare-all\s+([\d.]+)\s+([\d.]+)", text)
    return (float(daemon.group(1)), float(daemon.group(2)),
            float(daemon.group(1)) / float(bwrap_line.group(1)))


def baseline_against_this(root, calls, seconds, rounds):
    """The same measures on the baseline daemon and on this one, in turn, so that both see the
    machine's load alike; each round starts its daemon afresh."""
    daemons = [("baseline", os.environ["QO_SANDBOXD_BASELINE"]), ("this", os.environ["QO_SANDBOXD"])]
    figures = {name: [] for name, _ in daemons}
    cheap = {name: [] for name, _ in daemons}
    failed = 0
    for index in range(rounds):
        for name, binary in daemons if index % 2 == 0 else reversed(daemons):
            with testhost.TestHost(binary=binary) as host:
                done = subprocess.run([os.environ["QO_RPC_BENCH"], "roundtrip", "--addr",
                                       host.address, "--rootfs", root, "--calls", calls],
                                      capture_output=True, text=True, timeout=1800)
                failed |= done.returncode != 0
                figures[name].append(_round_trip_figures(done.stdout))
                done = subprocess.run([os.environ["QO_RPC_BENCH"], "cheap", "--addr",
                                       host.address, "--clients", "1", "--seconds", seconds],
                                      capture_output=True, text=True, timeout=1800)
                failed |= done.returncode != 0
                rate = re.search(r"^\s+1\s+(\d+)/s", done.stdout, re.M)
                cheap[name].append(float(rate.group(1)))
            print("round {} {:8}: RunSandbox /bin/true median {:.2f} ms, p99 {:.2f} ms, "
                  "{:.2f}x bwrap; RunSandbox without executable {:.0f}/s".format(
                      index + 1, name, *figures[name][-1], cheap[name][-1]))
            sys.stdout.flush()
    print("Over {} rounds (median of the rounds):".format(rounds))
    print("  {:10} {:>12} {:>10} {:>12} {:>14}".format("daemon", "median ms", "p99 ms",
                                                         "x bwrap", "no-exec calls/s"))
    for name, _ in daemons:
        columns = list(zip(*figures[name]))
        print("  {:10} {:>12.2f} {:>10.2f} {:>12.2f} {:>14.0f}".format(
            name, _median(columns[0]), _median(columns[1]), _median(columns[2]),
            _median(cheap[name])))
    return failed


def main():
    testhost.isolate()
    calls = os.environ.get("QO_BENCH_CALLS", "300")
    seconds = os.environ.get("QO_BENCH_SECONDS", "2")
    clients = os.environ.get("QO_BENCH_CLIENTS", "1,8,64")
    root = tempfile.mkdtemp(prefix="qo-bench-root-")
    subprocess.run(["bash", os.environ["QO_MAKE_ROOTFS"], root], check=True)
    print("Machine: " + machine())
    failed = 0
    only = os.environ.get("QO_BENCH_ONLY",
                          "rpc,real,client,stream,interactive,stdin,soak,bomb,modes").split(",")
    if "beside" in only:
        # Daemons of their own, one after the other, before the shared one starts.
        failed |= bomb_beside(root, int(os.environ.get("QO_BENCH_BESIDE_CALLS", "60")))
        failed |= group_cost(200)
        sys.stdout.flush()
        only.remove("beside")
        if not only:
            print("Load average at the end: " + load())
            sys.exit(1 if failed else 0)
    if os.environ.get("QO_SANDBOXD_BASELINE"):
        failed |= baseline_against_this(root, calls, seconds,
                                        int(os.environ.get("QO_BENCH_ROUNDS", "6")))
        if only == ["baseline"]:
            print("Load average at the end: " + load())
            sys.exit(1 if failed else 0)
    with testhost.TestHost() as host:
        print("Daemon idle: " + daemon_figures(host.pid))
        sys.stdout.flush()
        if "client" in only:
            failed |= client_against_bwrap(host, root, int(calls))
            sys.stdout.flush()
        if "client_real" in only:
            if os.path.isfile(os.path.join(REAL_ROOT, ".qo-test-root")):
                failed |= client_against_bwrap(host, REAL_ROOT, int(calls), read_only=True)
            else:
                print("The real root {} is not built: its client measure is skipped".format(
                    REAL_ROOT))
            sys.stdout.flush()
        if "stream" in only:
            failed |= stream_against_bwrap(host, root,
                                           int(os.environ.get("QO_BENCH_STREAM_ROUNDS", "5")))
            sys.stdout.flush()
        if "interactive" in only:
            failed |= interactive_round_trip(host, root,
                                             int(os.environ.get("QO_BENCH_ECHOES", "1000")))
            sys.stdout.flush()
        if "stdin" in only:
            failed |= stdin_against_bwrap(host, root,
                                          int(os.environ.get("QO_BENCH_STREAM_ROUNDS", "5")))
            sys.stdout.flush()
        if "soak" in only:
            failed |= streaming_soak(host, root, int(os.environ.get("QO_BENCH_SOAK", "1000")))
            sys.stdout.flush()
        if "real" in only:
            failed |= real_root_round_trips(host, calls)
            sys.stdout.flush()
        if "modes" in only:
            failed |= bench("modes", "--addr", host.address, "--rootfs", root, "--calls", calls)
            if os.path.isfile(os.path.join(REAL_ROOT, ".qo-test-root")):
                failed |= bench("modes", "--addr", host.address, "--rootfs", REAL_ROOT, "--calls",
                                calls, "--bwrap-mounts", "full")
            sys.stdout.flush()
        if "bomb" in only:
            failed |= fork_bomb_endings(host, root, int(os.environ.get("QO_BENCH_BOMBS", "3")))
            sys.stdout.flush()
        if "trip" in only:
            failed |= bench("roundtrip", "--addr", host.address, "--rootfs", root, "--calls", calls)
            sys.stdout.flush()
            failed |= bench("roundtrip", "--addr", host.address, "--rootfs", root, "--calls",
                            str(max(1, int(calls) // 3)), "--warmup", "0", "--pause-ms", "200")
            sys.stdout.flush()
        if "parallel" in only:
            # The real root when it is built: 8 and 64 callers at once, each call answered.
            parallel_root = REAL_ROOT if os.path.isfile(os.path.join(REAL_ROOT, ".qo-test-root")) \
                else root
            for clients in (PARALLEL_CLIENTS, 64):
                failed |= bench("parallel", "--addr", host.address,
                                "--roots", ",".join([parallel_root] * clients),
                                "--seconds", os.environ.get("QO_BENCH_PARALLEL_SECONDS", "5"))
                sys.stdout.flush()
            print("Daemon after the parallel runs: " + daemon_figures(host.pid))
        if "alive" in only:
            failed |= alive_at_once(host, root, int(os.environ.get("QO_BENCH_ALIVE", "250")))
            sys.stdout.flush()
        if "profile" in only:
            profile_root = REAL_ROOT if os.path.isfile(os.path.join(REAL_ROOT, ".qo-test-root")) \
                else root
            time_profile(host, profile_root, int(calls))
            sys.stdout.flush()
            time_profile(host, profile_root, max(1, int(calls) // 2), pause_ms=200)
            sys.stdout.flush()
        if "rpc" not in only:
            print("Load average at the end: " + load())
            sys.exit(1 if failed else 0)
        failed |= bench("roundtrip", "--addr", host.address, "--rootfs", root, "--calls", calls)
        sys.stdout.flush()
        failed |= bench("roundtrip", "--addr", host.address, "--rootfs", root, "--calls",
                        str(max(1, int(calls) // 3)), "--warmup", "0", "--pause-ms", "200")
        print("Daemon after the round trips: " + daemon_figures(host.pid))
        sys.stdout.flush()
        failed |= bench("cheap", "--addr", host.address, "--clients", clients, "--seconds", seconds)
        print("Daemon after the cheap calls: " + daemon_figures(host.pid))
        sys.stdout.flush()
        failed |= bench("parallel", "--addr", host.address,
                        "--roots", ",".join([root] * PARALLEL_CLIENTS),
                        "--seconds", os.environ.get("QO_BENCH_PARALLEL_SECONDS", "5"))
        sys.stdout.flush()
        failed |= alive_at_once(host, root, int(os.environ.get("QO_BENCH_ALIVE", "250")))
        sys.stdout.flush()
        if os.environ.get("QO_BENCH_PROFILE") == "1":
            sys.stdout.flush()
            time_profile(host, root, 100)
            sys.stdout.flush()
            time_profile(host, root, 50, pause_ms=200)
    print("Load average at the end: " + load())
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
