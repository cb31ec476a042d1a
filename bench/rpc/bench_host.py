"""Runs the RPC benchmarks of qo-sandboxd (rpc_bench) against a daemon in a test host of its own:
private mount and network namespaces, nothing reaching the real host. Started by run.sh.

Environment: QO_SANDBOXD (daemon), QO_RPC_BENCH (rpc_bench), QO_MAKE_ROOTFS (fixture script);
QO_BENCH_CALLS, QO_BENCH_SECONDS, QO_BENCH_CLIENTS override the defaults; QO_BENCH_STRACE=1 adds
a system-call profile of the daemon over a further series of round trips."""

import os
import platform
import subprocess
import sys
import tempfile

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
    return "{} CPUs, {:.0f} GiB, kernel {}".format(os.cpu_count(), total_kib / 2**20,
                                                   platform.release())


def bench(*args):
    done = subprocess.run([os.environ["QO_RPC_BENCH"]] + list(args), timeout=1800)
    return done.returncode


def strace_profile(host, root, calls):
    """strace -c -f on the daemon over `calls` further round trips."""
    out = tempfile.mktemp(prefix="qo-strace-", suffix=".txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-w", "-o", out, "-p", str(host.pid)],
                              stderr=subprocess.DEVNULL)
    # strace attaches to every thread before it starts tracing; give it a round trip to settle.
    bench("roundtrip", "--addr", host.address, "--rootfs", root, "--calls", str(calls),
          "--warmup", "1")
    tracer.terminate()
    tracer.wait(timeout=60)
    with open(out) as f:
        print("System-call profile of the daemon over {} round trips (strace -c -f -w, wall time "
              "per call):".format(calls))
        for line in f.read().splitlines()[:25]:
            print("  " + line)


def main():
    testhost.isolate()
    calls = os.environ.get("QO_BENCH_CALLS", "300")
    seconds = os.environ.get("QO_BENCH_SECONDS", "2")
    clients = os.environ.get("QO_BENCH_CLIENTS", "1,8,64")
    root = tempfile.mkdtemp(prefix="qo-bench-root-")
    subprocess.run(["bash", os.environ["QO_MAKE_ROOTFS"], root], check=True)
    print("Machine: " + machine())
    failed = 0
    with testhost.TestHost() as host:
        print("Daemon idle: " + daemon_figures(host.pid))
        sys.stdout.flush()
        failed |= bench("roundtrip", "--addr", host.address, "--rootfs", root, "--calls", calls)
        print("Daemon after the round trips: " + daemon_figures(host.pid))
        sys.stdout.flush()
        failed |= bench("cheap", "--addr", host.address, "--clients", clients, "--seconds", seconds)
        print("Daemon after the cheap calls: " + daemon_figures(host.pid))
        sys.stdout.flush()
        if os.environ.get("QO_BENCH_STRACE") == "1":
            strace_profile(host, root, 50)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
