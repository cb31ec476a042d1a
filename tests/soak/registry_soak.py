"""The registry's retention under a long run of distinct ids (started by scripts/soak.sh --registry).

A few clients make QO_SOAK_IDS runs, each with an id never used before: one in a hundred runs
/bin/true on the busybox root, the others have no program (the daemon claims, registers and ends
them all the same, which is what the registry holds). The daemon's resident memory is printed idle,
right after the runs and once the retention of ended runs (60 s) has passed, with the number of
ids that still answer a kill with 1."""

import os
import subprocess
import sys
import tempfile
import threading
import time

import testhost

IDS = int(os.environ.get("QO_SOAK_IDS", "100000"))
CLIENTS = int(os.environ.get("QO_SOAK_CLIENTS", "8"))
RETENTION_SECONDS = 60
RUN_PATH = "/qo.sandbox.Sandboxd/RunSandbox"
KILL_PATH = "/qo.sandbox.Sandboxd/KillSandbox"


def resident_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    testhost.isolate()
    import sandbox_pb2 as pb
    root = tempfile.mkdtemp(prefix="qo-soak-root-")
    subprocess.run([os.environ["QO_MAKE_ROOTFS"], root], check=True)
    os.chmod(root, 0o755)
    with testhost.TestHost() as host:
        channels = [host.channel() for _ in range(CLIENTS)]
        run = [c.unary_stream(RUN_PATH, request_serializer=pb.RunSandboxRequest.SerializeToString,
                              response_deserializer=pb.RunSandboxResponse.FromString)
               for c in channels]
        kill = channels[0].unary_stream(
            KILL_PATH, request_serializer=pb.KillSandboxRequest.SerializeToString,
            response_deserializer=pb.KillSandboxResponse.FromString)

        def one_run(client, id):
            fields = {"id": id}
            if id % 100 == 0:
                fields.update(executable="/bin/true", rootfs=root)
            answers = list(run[client](pb.RunSandboxRequest(**fields), timeout=120))
            return answers[0].status

        def kill_status(id):
            return list(kill(pb.KillSandboxRequest(id=id), timeout=60))[0].status

        # Warm up every client's connection and the daemon's threads, then let it all expire.
        for client in range(CLIENTS):
            for i in range(200):
                one_run(client, -(client * 1000 + i) - 1)
        time.sleep(RETENTION_SECONDS + 5)
        idle = resident_kib(host.pid)

        failures = []
        started = time.monotonic()

        def client_loop(client):
            for id in range(client, IDS, CLIENTS):
                status = one_run(client, 1_000_000 + id)
                if status != 1:
                    failures.append((id, status))

        threads = [threading.Thread(target=client_loop, args=(c,)) for c in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        seconds = time.monotonic() - started
        after_runs = resident_kib(host.pid)
        remembered = sum(kill_status(1_000_000 + id) == 1 for id in range(0, IDS, IDS // 100))
        time.sleep(RETENTION_SECONDS + 5)
        after_retention = resident_kib(host.pid)
        forgotten = sum(kill_status(1_000_000 + id) == 3 for id in range(0, IDS, IDS // 100))
        for channel in channels:
            channel.close()

    print("registry soak: {} runs with distinct ids ({} with a program), {} clients, {:.0f} s"
          .format(IDS, IDS // 100, CLIENTS, seconds))
    print("  daemon resident memory, idle:                    {:8d} KiB".format(idle))
    print("  right after the runs:                            {:8d} KiB".format(after_runs))
    print("  after the retention ({} s):                       {:8d} KiB ({:+d} KiB against idle)"
          .format(RETENTION_SECONDS, after_retention, after_retention - idle))
    print("  sampled ids killed right after: {} of 100 answered 1; after the retention: {} of 100 "
          "answered 3".format(remembered, forgotten))
    if failures:
        print("  runs that did not answer 1: {} (first: {})".format(len(failures), failures[:5]))
    return 0 if not failures and forgotten == 100 else 1


if __name__ == "__main__":
    sys.exit(main())
