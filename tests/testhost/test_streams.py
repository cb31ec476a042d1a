"""What a caller gets of its program end to end: exit code and signal in the final message, the
output streamed on request with flow control, standard input, and a bounded, private log."""

import hashlib
import os
import re
import stat
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import ServiceCase  # noqa: E402

MIB = 1 << 20


def rss_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read())[1])


def counts(pid):
    return (len(os.listdir("/proc/{}/fd".format(pid))), len(os.listdir("/proc/{}/task".format(pid))))


class StreamsTest(ServiceCase):
    def request(self, script, id=1, **fields):
        return self.pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", script],
                                         rootfs=self.root, **fields)

    def streamed(self, script, id=1, **fields):
        """All messages of a streamed run, checked for shape: output messages first, with id and
        output only, then exactly one final message. Returns (stdout, stderr, final)."""
        messages = list(self._run(self.request(script, id, stream_output=True, **fields),
                                  timeout=300))
        out, err = [], []
        for message in messages[:-1]:
            self.assertEqual([f.name for f, _ in message.ListFields()], ["id", "output"])
            self.assertEqual(message.id, id)
            self.assertLessEqual(len(message.output.data), 64 * 1024)
            self.assertIn(message.output.fd, (1, 2))
            (out if message.output.fd == 1 else err).append(message.output.data)
        final = messages[-1]
        self.assertTrue(final.HasField("status"))
        self.assertFalse(final.HasField("output"))
        return b"".join(out), b"".join(err), final

    def test_exit_codes_and_signals(self):
        # (script or request, status, exit_code, signal); None: the field is absent.
        cases = [
            ("exit 0", 1, 0, None),
            ("exit 7", 2, 7, None),
            ("exit 255", 2, 255, None),
            # A real exit 137 is not mistaken for SIGKILL, nor SIGSEGV for exit 139.
            ("exit 137", 2, 137, None),
            ("kill -SEGV $$", 2, None, 11),
            ("kill -TERM $$", 2, None, 15),
            # The time limit's SIGTERM reaches the program; one that ignores it gets SIGKILL.
            (dict(script="sleep 30", timeout=1), 3, None, 15),
            (dict(script="trap '' TERM; while :; do sleep 1; done", timeout=1), 3, None, 9),
            # Nothing ran: neither field.
            (self.pb.RunSandboxRequest(id=1, executable="/bin/no-such-program", rootfs=self.root),
             2, None, None),
        ]
        for case, status, exit_code, signal in cases:
            with self.subTest(case=str(case)):
                if isinstance(case, str):
                    request = self.request(case)
                elif isinstance(case, dict):
                    request = self.request(case["script"], timeout=case["timeout"])
                else:
                    request = case
                for stream in (False, True):
                    request.stream_output = stream
                    messages = list(self._run(request, timeout=120))
                    self.assertEqual(len(messages), 1)
                    final = messages[0]
                    self.assertEqual(final.status, status)
                    self.assertEqual(final.exit_code if final.HasField("exit_code") else None,
                                     exit_code)
                    self.assertEqual(final.signal if final.HasField("signal") else None, signal)

        # KillSandbox: SIGKILL, whatever the program does about SIGTERM. The program says when it
        # runs: a kill that lands while the run is still being set up rightly ends the run before
        # its program starts, with no signal at all.
        started = threading.Event()
        result = {}

        def run():
            messages = []
            request = self.request("trap '' TERM; echo running; sleep 60", id=9,
                                   stream_output=True)
            for message in self._run(request, timeout=120):
                messages.append(message)
                if message.HasField("output"):
                    started.set()
            result["r"] = messages

        runner = threading.Thread(target=run)
        runner.start()
        self.assertTrue(started.wait(60), "the program did not start")
        self.assertEqual(list(self._kill(self.pb.KillSandboxRequest(id=9), timeout=30))[0].status,
                         1)
        runner.join(60)
        final = result["r"][-1]
        self.assertEqual((final.status, final.signal, final.HasField("exit_code")), (2, 9, False))

    def test_streamed_output_keeps_each_descriptors_order(self):
        out, err, final = self.streamed(
            "i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo o$i; echo e$i >&2; done; printf tail")
        self.assertEqual(out, "".join("o{}\n".format(i) for i in range(1, 301)).encode() + b"tail")
        self.assertEqual(err, "".join("e{}\n".format(i) for i in range(1, 301)).encode())
        self.assertEqual((final.status, final.exit_code), (1, 0))
        # Without stream_output: one message, the output in the log only.
        messages = list(self._run(self.request("echo only-in-the-log"), timeout=60))
        self.assertEqual(len(messages), 1)
        self.assertFalse(messages[0].HasField("output"))
        self.wait_for_log("only-in-the-log")

    def test_stdin_round_trips_and_large_output_arrives_intact(self):
        data = os.urandom(MIB)
        out, err, final = self.streamed("cat; echo done >&2", stdin=data)
        self.assertEqual((out, err, final.status), (data, b"done\n", 1))
        # Empty input is an immediate end of file.
        out, _, _ = self.streamed("cat; echo end", stdin=b"")
        self.assertEqual(out, b"end\n")

        size = 100 * 1000 * 1000
        line = b"0123456789abcdefghijklmnopqrstuvwxyz\n"
        script = ("seq 1 200000 >&2 & yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c {}; wait"
                  .format(size))
        out, err, final = self.streamed(script)
        self.assertEqual(final.status, 1)
        expected = (line * (size // len(line) + 1))[:size]
        self.assertEqual(len(out), size)
        self.assertEqual(hashlib.sha256(out).digest(), hashlib.sha256(expected).digest())
        self.assertEqual(err, "".join("{}\n".format(i) for i in range(1, 200001)).encode())

    def child_pid(self, run_id):
        """The pid the run's thread logged; the log is written by a thread of its own, so the line
        may come after the run's first output."""
        pattern = r"run_sandbox-{}\].*Child pid (\d+)".format(run_id)
        deadline = time.monotonic() + 60
        while not (pids := re.findall(pattern, self.host.log_text())):
            self.assertLess(time.monotonic(), deadline, "run {} never logged its child".format(run_id))
            time.sleep(0.05)
        return pids[-1]

    def test_a_reader_that_stops_slows_the_program_not_the_daemon(self):
        self.streamed("echo warm")  # the daemon's threads and buffers of a first streamed call
        rss_before = rss_kib(self.host.pid)
        size = 200 * MIB
        messages = self._run(self.request("head -c {} /dev/zero".format(size), id=21,
                                          stream_output=True), timeout=300)
        received = len(next(messages).output.data)
        pid = self.child_pid(21)
        time.sleep(5)
        # The program blocks on its full pipe (its sandbox is still there, it has not ended), and
        # the daemon has not grown by what the program wrote.
        self.assertTrue(os.path.exists("/proc/" + pid))
        self.assertNotIn("[pid {}] Completed".format(pid), self.host.log_text())
        self.assertLess(rss_kib(self.host.pid) - rss_before, 64 * 1024)
        final = None
        for message in messages:
            if message.HasField("status"):
                final = message
            else:
                received += len(message.output.data)
        self.assertEqual((received, final.status), (size, 1))

    def test_a_cancelled_call_drains_the_output_and_the_run_goes_on(self):
        self.streamed("echo warm")
        time.sleep(0.5)
        before = counts(self.host.pid)
        messages = self._run(self.request("head -c {} /dev/zero; sleep 1".format(50 * MIB), id=22,
                                          stream_output=True), timeout=300)
        next(messages)
        pid = self.child_pid(22)
        messages.cancel()
        self.wait_for_log("Failed to send run response back. Request likely canceled", 120)
        self.assertIn("[pid {}] Completed(0".format(pid), self.host.log_text())
        deadline = time.monotonic() + 10
        while counts(self.host.pid) != before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(counts(self.host.pid), before)

    def test_the_log_keeps_a_megabyte_per_run_and_stays_private(self):
        self.streamed("echo earlier-run-line")
        size_before = os.path.getsize(testhost.LOG_FILE)
        script = "i=0; while [ $i -lt 20 ]; do i=$((i+1)); seq 100000 300000 | head -c 1000000; done"
        out, _, final = self.streamed(script)
        self.assertEqual((len(out), final.status), (20 * 1000 * 1000, 1))
        # The run's last line, written by the log's own thread, maybe after the answer.
        log = testhost.wait_until(
            lambda: re.search(r"\d+ more bytes of output were not logged", self.host.log_file_text())
            and self.host.log_file_text(), "the line of what was not logged")
        self.assertLess(os.path.getsize(testhost.LOG_FILE) - size_before, 2 * MIB)
        self.assertIn("earlier-run-line", log)
        self.assertEqual(stat.S_IMODE(os.stat(testhost.LOG_FILE).st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(testhost.LOG_FILE)).st_mode), 0o750)


if __name__ == "__main__":
    testhost.main()
