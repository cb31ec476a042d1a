"""End-to-end tests of the qo-sandbox client: the binary runs in the test host's namespaces against
a daemon started there, and is judged by its output and exit status."""

import os
import signal
import subprocess
import sys
import tempfile
import unittest

import testhost

CLIENT = os.environ.get("QO_SANDBOX_CLIENT")
MAKE_ROOTFS = os.environ.get("QO_MAKE_ROOTFS")
RUN_LIMIT = 120


def client(*args, timeout=RUN_LIMIT, input=None):
    """Exit status, standard output and error of one client; its standard input is `input` (text),
    or empty."""
    done = subprocess.run([CLIENT] + list(args), capture_output=True, text=True, timeout=timeout,
                          input=input if input is not None else "")
    return done.returncode, done.stdout, done.stderr


def make_rootfs():
    root = tempfile.mkdtemp(prefix="qo-client-root-")
    subprocess.run(["bash", MAKE_ROOTFS, root], check=True)
    return root



def sandboxed_processes(marker):
    """Pids of processes running `sleep {marker}` (the client's own command line holds more)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/{}/cmdline".format(entry), "rb") as f:
                argv = f.read().split(b"\0")[:-1]
                if len(argv) == 2 and argv[0].endswith(b"sleep") and argv[1] == marker.encode():
                    found.append(int(entry))
        except OSError:
            pass
    return found


# A listener on 127.0.0.1:PORT that says "listening", then for each of COUNT connections prints how
# many bytes it received before the client closed it.
LISTENER = """
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(16)
print("listening", flush=True)
for _ in range(count):
    connection, _ = server.accept()
    connection.settimeout(60)
    received = 0
    try:
        while True:
            data = connection.recv(65536)
            if not data:
                break
            received += len(data)
    except OSError:
        pass
    print(received, flush=True)
"""


class WithoutDaemon(unittest.TestCase):
    def test_missing_address_file_is_one_clear_line(self):
        code, out, err = client("kill", "1")
        self.assertEqual(code, 69)
        self.assertEqual(out, "")
        self.assertEqual(err, "qo-sandbox: cannot read /var/lib/qo-sandboxd/SandboxdAddr: "
                              "No such file or directory (is qo-sandboxd running?)\n")

    def test_daemon_gone_is_unreachable(self):
        with testhost.TestHost() as host:
            address = host.address
        # The address file stays behind when the daemon ends.
        self.assertTrue(os.path.exists(testhost.ADDRESS_FILE))
        for args in (["kill", "1"], ["run", "--id", "1", "--", "/bin/true"], ["health"]):
            code, out, err = client(*args)
            self.assertEqual(code, 69, err)
            self.assertEqual(out, "")
            self.assertTrue(err.startswith("qo-sandbox: cannot reach qo-sandboxd at " + address + ": "),
                            err)
            self.assertEqual(err.count("\n"), 1, err)


    def test_a_listener_that_is_not_roots_gets_nothing(self):
        # The daemon is down; its address file names a port any user may take, and another user's
        # process listens there, waiting for the next client's request.
        with testhost.TestHost() as host:
            address = host.address
        calls = (["run", "--id", "1", "--", "/bin/true"], ["kill", "1"], ["health"],
                 ["--addr", address, "health"])
        listener = subprocess.Popen([sys.executable, "-c", LISTENER, address.rsplit(":", 1)[1],
                                     str(len(calls))], user=4321, stdout=subprocess.PIPE, text=True)
        self.addCleanup(listener.kill)
        self.assertEqual(listener.stdout.readline(), "listening\n")
        for args in calls:
            code, out, err = client(*args, input="the run's secret input")
            self.assertEqual((code, out), (69, ""), (args, err))
            self.assertEqual(err, "qo-sandbox: the socket listening on {} belongs to uid 4321, not "
                                  "root; nothing was sent\n".format(address), args)
        out, _ = listener.communicate(timeout=RUN_LIMIT)
        self.assertEqual(out.split(), ["0"] * len(calls))


class WithDaemon(unittest.TestCase):
    def setUp(self):
        self.host = testhost.TestHost()
        self.host.start()
        self.addCleanup(self.host.stop)

    def test_kill_of_an_unknown_id_is_not_found(self):
        self.assertEqual(client("kill", "424242"), (1, "not found\n", ""))
        self.assertEqual(client("--addr", self.host.address, "kill", "-5"), (1, "not found\n", ""))

    def test_health_is_serving(self):
        self.assertEqual(client("health"), (0, "SERVING\n", ""))
        self.assertEqual(client("--addr", self.host.address, "health"), (0, "SERVING\n", ""))

    def test_usage_errors_never_reach_the_daemon(self):
        before = testhost.calls_taken(CLIENT)
        for args in (["run"], ["run", "--uid", "1"], ["run", "--memory-limit", "2X", "--", "/bin/true"],
                     ["run", "--bogus", "--", "/bin/true"], ["kill"]):
            code, out, err = client(*args)
            self.assertEqual(code, 2, args)
            self.assertEqual(out, "")
            self.assertTrue(err.startswith("qo-sandbox: "), err)
            self.assertEqual(err.count("\n"), 1, err)
        self.assertEqual(testhost.calls_taken(CLIENT), before)

    def test_the_client_behaves_like_its_program(self):
        root = make_rootfs()
        cases = [
            # (run arguments, exit status, stdout, stderr)
            (["--", "/bin/true"], 0, "", ""),
            (["--", "/bin/sh", "-c", "exit 7"], 7, "", ""),
            (["--", "/bin/sh", "-c", "printf out; echo err >&2; exit 3"], 3, "out", "err\n"),
            (["--", "/bin/sh", "-c", "kill -SEGV $$"], 139, "", ""),
            (["--env", "GREETING=hi there", "--", "/bin/sh", "-c", 'echo "$GREETING"'],
             0, "hi there\n", ""),
            (["--workdir", "/tmp", "--", "/bin/sh", "-c", "pwd"], 0, "/tmp\n", ""),
            (["--", "/bin/no-such-program"], 125, "",
             "qo-sandbox: Error spawning child: error when executing: No such file or directory "
             "(os error 2)\n"),
            (["--timeout", "1", "--", "/bin/sleep", "60"], 124, "", ""),
        ]
        for index, (args, code, out, err) in enumerate(cases):
            got = client("run", "--id", str(100 + index), "--rootfs", root, *args)
            self.assertEqual(got, (code, out, err), args)

    def test_standard_input_is_passed_on_with_i(self):
        root = make_rootfs()
        text = "".join("line {}\n".format(i) for i in range(20000))
        self.assertEqual(client("run", "-i", "--rootfs", root, "--", "/bin/cat", input=text),
                         (0, text, ""))
        # Beyond what one request could carry: input streams, with no size limit.
        data = os.urandom(5 << 20)
        done = subprocess.run([CLIENT, "run", "-i", "--rootfs", root, "--", "/bin/cat"], input=data,
                              capture_output=True, timeout=RUN_LIMIT)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, data, b""))
        # Without -i the program's input is empty.
        self.assertEqual(client("run", "--rootfs", root, "--", "/bin/cat", input=text), (0, "", ""))

    def test_statistics_and_a_random_id_go_to_stderr(self):
        root = make_rootfs()
        code, out, err = client("run", "--stats", "--rootfs", root, "--memory-limit", "64M",
                                "--cpu-quota", "0.5", "--", "/bin/sh", "-c", "echo hi; exit 4")
        self.assertEqual((code, out), (4, "hi\n"), err)
        lines = err.splitlines()
        prefix = "qo-sandbox: run id "
        self.assertTrue(lines[0].startswith(prefix), err)
        self.assertGreater(int(lines[0][len(prefix):]), 0)
        self.assertEqual(lines[1], "failed")
        self.assertEqual([line.split(": ")[0] for line in lines[2:]],
                         ["max_memory_usage_bytes", "total_cpu_time_sec",
                          "total_cpu_throttled_time_nano", "exit_code"])
        self.assertTrue(all(line.split(": ")[1].isdigit() for line in lines[2:]), err)

    def test_kill_ends_a_running_run(self):
        root = make_rootfs()
        marker = "3021"
        run = subprocess.Popen([CLIENT, "run", "--id", "55", "--rootfs", root, "--", "/bin/sleep", marker],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.addCleanup(run.kill)
        # A kill that lands while the sandbox is still being made ends the run before its program
        # starts (the client then says so and exits 125); this test is about a running program.
        testhost.wait_until(lambda: sandboxed_processes(marker), "the sandboxed program to start")
        self.assertEqual(client("kill", "55")[1], "killed\n")
        out, err = run.communicate(timeout=RUN_LIMIT)
        self.assertEqual((run.returncode, out, err), (128 + signal.SIGKILL, "", ""))
        self.assertEqual(sandboxed_processes(marker), [])

    def test_interrupting_the_client_interrupts_its_program(self):
        root = make_rootfs()
        marker = "3022"
        run = subprocess.Popen([CLIENT, "run", "--id", "56", "--rootfs", root, "--", "/bin/sleep", marker],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.addCleanup(run.kill)
        testhost.wait_until(lambda: sandboxed_processes(marker), "the sandboxed program to start")
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=RUN_LIMIT)
        # sleep ends on the SIGINT it was passed, as it would in a terminal.
        self.assertEqual((run.returncode, out, err), (128 + signal.SIGINT, "", ""))
        self.assertEqual(sandboxed_processes(marker), [])


if __name__ == "__main__":
    testhost.main()
