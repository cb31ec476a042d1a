"""Interactive runs end to end: signals that reach the program, input streamed as it comes, and
runs that end with their call."""

import hashlib
import os
import queue
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import ServiceCase  # noqa: E402

INTERACTIVE = "/qo.sandbox.Sandboxd/RunSandboxInteractive"
MIB = 1 << 20

# The program says it is ready once its handlers are in place; `sleep & wait` lets a trapped
# signal run its handler at once instead of after the sleep.
TRAPPING = ("trap 'echo got-usr1; exit 3' USR1; trap 'echo got-int; exit 130' INT; echo ready; "
            "while :; do sleep 1 & wait; done")


class InteractiveTest(ServiceCase):
    def request(self, script, id=1, **fields):
        return self.pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", script],
                                         rootfs=self.root, **fields)

    def output_until(self, messages, text):
        seen = b""
        while text not in seen:
            message = next(messages)
            self.assertTrue(message.HasField("output"), message)
            seen += message.output.data
        return seen

    def rest(self, messages):
        """The output after what was read, and the final message."""
        out = b""
        for message in messages:
            if message.HasField("status"):
                return out, message
            out += message.output.data
        self.fail("no final message")

    def test_kill_with_a_signal_reaches_the_programs_handler(self):
        # (signal, output of the handler, exit_code, signal that ended it)
        cases = [(10, b"got-usr1\n", 3, None), (2, b"got-int\n", 130, None), (15, b"", None, 15),
                 (None, b"", None, 9)]
        for number, said, exit_code, ended_by in cases:
            with self.subTest(signal=number):
                messages = self._run(self.request(TRAPPING, stream_output=True), timeout=120)
                self.output_until(messages, b"ready\n")
                kill = self.pb.KillSandboxRequest(id=1)
                if number is not None:
                    kill.signal = number
                self.assertEqual(list(self._kill(kill, timeout=30))[0].status, 1)
                out, final = self.rest(messages)
                self.assertEqual(out, said)
                self.assertEqual(final.exit_code if final.HasField("exit_code") else None,
                                 exit_code)
                self.assertEqual(final.signal if final.HasField("signal") else None, ended_by)

    def interactive(self, inputs, timeout=300):
        call = self.channel.stream_stream(
            INTERACTIVE, request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=self.pb.RunSandboxResponse.FromString)
        return call(inputs, timeout=timeout)

    def fed(self, request):
        """The first input message, then whatever goes into the returned queue (None ends it)."""
        later = queue.Queue()

        def inputs():
            yield self.pb.RunSandboxInput(request=request)
            while (message := later.get()) is not None:
                yield message
        return inputs(), later

    def test_stdin_streams_through_cat_with_bounded_memory(self):
        data = os.urandom(64 * MIB)
        chunk = 64 * 1024

        def inputs():
            yield self.pb.RunSandboxInput(request=self.request("cat; echo done >&2"),
                                          stdin=data[:100])
            for at in range(100, len(data), chunk):
                yield self.pb.RunSandboxInput(stdin=data[at:at + chunk])
            yield self.pb.RunSandboxInput(stdin_eof=True)
        digest, size, err = hashlib.sha256(), 0, b""
        # The peak, so that input held anywhere in the daemon during the run would show.
        with open("/proc/{}/status".format(self.host.pid)) as f:
            peak_before = int(re.search(r"VmHWM:\s+(\d+) kB", f.read())[1])
        for message in self.interactive(inputs()):
            if message.HasField("status"):
                final = message
                break
            if message.output.fd == 1:
                digest.update(message.output.data)
                size += len(message.output.data)
            else:
                err += message.output.data
        self.assertEqual((size, digest.hexdigest()), (len(data), hashlib.sha256(data).hexdigest()))
        self.assertEqual((err, final.status, final.exit_code), (b"done\n", 1, 0))
        with open("/proc/{}/status".format(self.host.pid)) as f:
            peak_after = int(re.search(r"VmHWM:\s+(\d+) kB", f.read())[1])
        self.assertLess(peak_after - peak_before, 32 * 1024)

    def test_input_signals_reach_the_program_and_input_ends_with_eof(self):
        # A signal in the input runs the program's handler.
        inputs, later = self.fed(self.request(TRAPPING))
        messages = self.interactive(inputs)
        self.output_until(messages, b"ready\n")
        later.put(self.pb.RunSandboxInput(signal=2))
        self.output_until(messages, b"got-int\n")
        later.put(None)
        out, final = self.rest(messages)
        self.assertEqual(final.exit_code, 130)
        # One that came with the request, before the run existed, is delivered once it does (before
        # any handler of the program's could be in place: its default action ends the program).
        inputs = iter([self.pb.RunSandboxInput(request=self.request("sleep 60"), signal=15)])
        out, final = self.rest(self.interactive(inputs))
        self.assertEqual((out, final.signal), (b"", 15))
        # Input line by line, each answered before the next is sent; then the end of input.
        inputs, later = self.fed(self.request("while read line; do echo \"<$line>\"; done; echo eof"))
        messages = self.interactive(inputs)
        for n in range(3):
            later.put(self.pb.RunSandboxInput(stdin=b"line %d\n" % n))
            self.assertEqual(self.output_until(messages, b">\n"), b"<line %d>\n" % n)
        later.put(self.pb.RunSandboxInput(stdin_eof=True))
        out, final = self.rest(messages)
        self.assertEqual((out, final.exit_code), (b"eof\n", 0))
        later.put(None)

    def sleepers(self, marker):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/{}/cmdline".format(pid), "rb") as f:
                    if f.read() == b"sleep\0" + marker.encode() + b"\0":
                        found.append(pid)
            except OSError:
                pass
        return found

    def test_end_with_call_kills_the_run_when_the_call_is_cancelled(self):
        # (interactive, end_with_call): without it the run outlives its call, as it always did.
        cases = [(True, True), (False, True), (True, False)]
        for number, (interactive, end_with_call) in enumerate(cases):
            with self.subTest(interactive=interactive, end_with_call=end_with_call):
                marker = str(31000 + number)
                request = self.request("echo ready; exec sleep " + marker, id=10 + number,
                                       end_with_call=end_with_call)
                if interactive:
                    inputs, later = self.fed(request)
                    call = self.interactive(inputs)
                else:
                    request.stream_output = True
                    call = self._run(request, timeout=300)
                self.output_until(call, b"ready\n")
                # The shell says it is ready just before its exec.
                deadline = time.monotonic() + 60
                while not self.sleepers(marker):
                    self.assertLess(time.monotonic(), deadline, "the program never started")
                    time.sleep(0.05)
                call.cancel()
                if interactive:
                    later.put(None)
                if not end_with_call:
                    # Load can only make the run look longer-lived, never end it early.
                    time.sleep(0.5)
                    self.assertEqual(len(self.sleepers(marker)), 1)
                    list(self._kill(self.pb.KillSandboxRequest(id=10 + number), timeout=30))
                deadline = time.monotonic() + 60
                while self.sleepers(marker):
                    self.assertLess(time.monotonic(), deadline, "the run outlived its call")
                    time.sleep(0.05)
                if end_with_call:
                    self.wait_for_log("RunSandbox {} killed: its call ended".format(10 + number))

    def test_a_terminal_has_its_size_resizes_and_ctrl_c(self):
        script = ("stty size; trap 'stty size' WINCH; trap 'echo got-int; exit 130' INT; "
                  "echo ready; while :; do sleep 1 & wait; done")
        inputs, later = self.fed(self.request(
            script, tty=True, terminal_size=self.pb.TerminalSize(rows=33, cols=77)))
        messages = self.interactive(inputs)
        # The terminal's output: fd 1 only, with the terminal's line ends.
        self.assertEqual(self.output_until(messages, b"ready\r\n"), b"33 77\r\nready\r\n")
        later.put(self.pb.RunSandboxInput(resize=self.pb.TerminalSize(rows=50, cols=132)))
        self.assertEqual(self.output_until(messages, b"\r\n"), b"50 132\r\n")
        # Ctrl-C typed on the terminal: the line discipline signals the program, its controlling
        # terminal's foreground group.
        later.put(self.pb.RunSandboxInput(stdin=b"\x03"))
        out, final = self.rest(messages)
        self.assertIn(b"got-int\r\n", out)
        self.assertEqual(final.exit_code, 130)
        later.put(None)

    def test_a_terminal_run_without_input_ends_cleanly(self):
        # RunSandbox and RunSandboxInteractive alike: nothing is read, nothing waits for input.
        script = "tty; [ \"$(cut -d' ' -f6 /proc/self/stat)\" != 0 ] && echo has-a-session"
        expected = b"/dev/pts/0\r\nhas-a-session\r\n"
        request = self.request(script, tty=True, stream_output=True)
        out, final = self.rest(self._run(request, timeout=120))
        self.assertEqual((out, final.exit_code), (expected, 0))
        out, final = self.rest(self.interactive(iter([self.pb.RunSandboxInput(request=request)])))
        self.assertEqual((out, final.exit_code), (expected, 0))

    def test_a_run_refused_before_it_starts_ends_a_call_whose_input_is_full(self):
        # More input than the daemon holds, and a caller that never ends it: the refusal still
        # answers, the call ends, and the daemon goes on serving.
        request = self.request("cat", network_mode=self.pb.NETWORK_ALLOW_LIST,
                               network_allow=["010.0.0.1"])
        inputs, later = self.fed(request)
        for _ in range(4):
            later.put(self.pb.RunSandboxInput(stdin=b"x" * MIB))
        out, final = self.rest(self.interactive(inputs, timeout=120))
        later.put(None)
        self.assertEqual((out, final.status), (b"", 2))
        self.assertIn("010.0.0.1", final.error)
        out, final = self.rest(self.interactive(
            iter([self.pb.RunSandboxInput(request=self.request("echo next")),
                  self.pb.RunSandboxInput(stdin_eof=True)])))
        self.assertEqual((out, final.exit_code), (b"next\n", 0))

    def test_kill_answers_stay_and_undeliverable_signals_are_refused(self):
        import grpc
        self.assertEqual(
            list(self._kill(self.pb.KillSandboxRequest(id=404, signal=10), timeout=30))[0].status,
            3)
        for number in (0, -1, 19, 65):
            with self.subTest(signal=number):
                with self.assertRaises(grpc.RpcError) as refused:
                    list(self._kill(self.pb.KillSandboxRequest(id=1, signal=number), timeout=30))
                self.assertEqual(refused.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)

    def test_a_pipe_is_taken_only_as_asked_and_only_from_the_caller(self):
        # The client's own hand-over is its tests'; here, requests that must not take anything.
        import grpc
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        os.write(write_end, b"not for the program\n")
        rw = tempfile.mkdtemp(prefix="qo-pipe-")
        mark = os.path.join(rw, "started")
        script = "touch /qo/started; cat"
        pipe = self.pb.CallerPipe(pid=os.getpid(), fd=read_end, connection_fd=read_end)
        # (method, request fields, status, words of the reason)
        cases = [
            # The pipe's own descriptor is no proof of holding the call's connection.
            ("interactive", {}, grpc.StatusCode.FAILED_PRECONDITION, "not this call's connection"),
            ("interactive", {"tty": True}, grpc.StatusCode.INVALID_ARGUMENT, "tty"),
            ("interactive", {"stdin": b"x"}, grpc.StatusCode.INVALID_ARGUMENT, "stdin bytes"),
            ("run", {}, grpc.StatusCode.INVALID_ARGUMENT, "RunSandboxInteractive"),
        ]
        for method, fields, code, words in cases:
            with self.subTest(method=method, fields=fields):
                request = self.request(script, stdin_pipe=pipe, rw_mount=rw, **fields)
                with self.assertRaises(grpc.RpcError) as refused:
                    if method == "run":
                        list(self._run(request, timeout=60))
                    else:
                        list(self.interactive(iter([self.pb.RunSandboxInput(request=request)]),
                                              timeout=60))
                self.assertEqual(refused.exception.code(), code)
                self.assertIn(words, refused.exception.details())
                self.assertFalse(os.path.exists(mark))
        self.assertEqual(os.read(read_end, 100), b"not for the program\n")


if __name__ == "__main__":
    testhost.main()
