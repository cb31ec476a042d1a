"""What the set-group-id supervisor costs a chmod-heavy program: in one sandbox on the real root
(scripts/make-test-root.sh), Python changes the mode of a directory in rounds, each round once
with the bit (answered by the daemon) and once without (the kernel alone), and the same for
fchmod and for unpacking a tar archive of directories that carry the bit or not. Prints
microseconds per call of each and their ratio. The daemon runs in a test host of its own.

    QO_SANDBOXD=build/daemon/qo-sandboxd QO_PYTHON_PROTO_DIR=build/python \\
        PYTHONPATH=tests/testhost /usr/bin/python3 bench/set_gid_bench.py [CALLS]   (as root)"""

import os
import sys

import testhost

ROOT = os.environ.get("QO_TEST_ROOT", "/var/cache/qo-sandboxd-test-root")

PROGRAM = r"""
import os, subprocess, sys, time
calls = int(sys.argv[1])
os.chdir("/tmp")
os.mkdir("d")
fd = os.open("d", os.O_RDONLY | os.O_DIRECTORY)

def per_call(change, modes):
    start = time.perf_counter()
    for i in range(calls):
        change(modes[i & 1])
    return (time.perf_counter() - start) / calls * 1e6

def tar_of(bit):
    os.makedirs("tree", exist_ok=True)
    for i in range(200):
        os.mkdir("tree/%d" % i)
        os.chmod("tree/%d" % i, 0o775 | bit)
    subprocess.run(["tar", "cf", "t.tar", "tree"], check=True)
    subprocess.run(["rm", "-r", "tree"], check=True)
    start = time.perf_counter()
    subprocess.run(["tar", "xpf", "t.tar"], check=True)
    took = time.perf_counter() - start
    subprocess.run(["rm", "-r", "tree", "t.tar"], check=True)
    return took * 1e3

rows = {"chmod": [[], []], "fchmod": [[], []], "tar xpf, 200 dirs (ms)": [[], []]}
for _ in range(5):
    for bit, column in ((0o2000, 1), (0, 0)):
        rows["chmod"][column].append(per_call(lambda m: os.chmod("d", m | bit), (0o775, 0o755)))
        rows["fchmod"][column].append(per_call(lambda m: os.fchmod(fd, m | bit), (0o775, 0o755)))
        rows["tar xpf, 200 dirs (ms)"][column].append(tar_of(bit))
for name, (plain, set_gid) in rows.items():
    plain, set_gid = sorted(plain)[2], sorted(set_gid)[2]
    print("%-24s without %8.1f  with set-group-id %8.1f  ratio %5.1f" % (
        name, plain, set_gid, set_gid / plain))
"""


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    testhost.isolate()
    import sandbox_pb2
    from test_service import sandbox_calls
    host = testhost.TestHost()
    host.start()
    try:
        channel = host.channel()
        run, _ = sandbox_calls(channel, sandbox_pb2)
        request = sandbox_pb2.RunSandboxRequest(
            id=1, executable="/usr/bin/python3", args=["-c", PROGRAM, str(calls)], rootfs=ROOT,
            uid=1500, gid=1500, stream_output=True, timeout=600,
            environment_variables={"PATH": "/usr/bin:/bin"})
        responses = list(run(request, timeout=900))
        sys.stdout.write(b"".join(r.output.data for r in responses[:-1]).decode())
        print("status", responses[-1].status, "(microseconds per call unless said)")
        channel.close()
    finally:
        host.stop()


if __name__ == "__main__":
    main()
