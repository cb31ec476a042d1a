"""The qo-sandbox client's interactive runs end to end: standard input passed on with -i, a
terminal with -t under a pseudo-terminal the test owns, the client's signals reaching the program,
and runs that end with their client. The daemon runs in the test host's namespaces."""

import errno
import fcntl
import hashlib
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

import testhost

CLIENT = os.environ.get("QO_SANDBOX_CLIENT")
MAKE_ROOTFS = os.environ.get("QO_MAKE_ROOTFS")
RUN_LIMIT = 120
MIB = 1 << 20

# Says "ready" once its handlers are in place; `sleep & wait` lets a trapped signal run its handler
# at once instead of after the sleep.
TRAPPING = ("trap 'echo got-int; exit 130' INT; trap 'echo got-usr1' USR1; "
            "trap 'echo got-quit; exit 4' QUIT; echo ready; while :; do sleep 1 & wait; done")
# Takes Ctrl-C and goes on.
STUBBORN = "trap 'echo got-int' INT; echo ready; while :; do sleep 1 & wait; done"


def make_rootfs(path="/tmp/root"):
    subprocess.run(["bash", MAKE_ROOTFS, path], check=True)
    os.chmod(path, 0o755)
    return path



def sandboxed_processes(marker):
    """Pids of processes running `sleep {marker}`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/{}/cmdline".format(entry), "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if len(argv) == 2 and argv[0].endswith(b"sleep") and argv[1] == marker.encode():
            found.append(int(entry))
    return found


def signal_taken(pid, number):
    """True once `pid` has no `number` pending (the client read it from its signalfd)."""
    with open("/proc/{}/status".format(pid)) as f:
        status = f.read()
    pending = int(re.search(r"ShdPnd:\s+([0-9a-f]+)", status)[1], 16)
    pending |= int(re.search(r"SigPnd:\s+([0-9a-f]+)", status)[1], 16)
    return not pending & (1 << (number - 1))


class PeakMemory:
    """The peak resident memory (KiB) of a running process, read from its /proc status until it
    ends. (Its rusage would count the memory of the forked test before the exec.)"""

    def __init__(self, pid):
        self.peak_kib = 0
        self._thread = threading.Thread(target=self._watch, args=(pid,))
        self._thread.start()

    def _watch(self, pid):
        while True:
            try:
                with open("/proc/{}/status".format(pid)) as f:
                    found = re.search(r"VmHWM:\s+(\d+) kB", f.read())
            except OSError:
                return
            if not found:  # a zombie: its memory is gone
                return
            self.peak_kib = max(self.peak_kib, int(found[1]))
            time.sleep(0.005)

    def result(self):
        self._thread.join()
        return self.peak_kib


class Terminal:
    """A pseudo-terminal owned by the test: the client runs as the session leader with the
    terminal's other end as its controlling terminal and standard input, output and error."""

    def __init__(self, rows=24, cols=80):
        self.master, self.slave = os.openpty()
        self.resize(rows, cols)
        self.seen = b""

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def resize(self, rows, cols):
        # The kernel sends SIGWINCH to the terminal's foreground process group: the client's.
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def spawn(self, *args):
        slave = self.slave

        def controlling_terminal():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        return subprocess.Popen([CLIENT] + list(args), stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True, preexec_fn=controlling_terminal)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def write(self, data):
        os.write(self.master, data)

    def read_until(self, text, limit=60):
        """What the terminal showed up to and with `text` (consumed), from what was not read yet."""
        deadline = time.monotonic() + limit
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("{!r} never came; the terminal showed {!r}".format(
                    text, self.seen))
            ready, _, _ = select.select([self.master], [], [], left)
            if not ready:
                continue
            try:
                self.seen += os.read(self.master, 65536)
            except OSError as error:
                # The other end closed: nothing more will come.
                if error.errno != errno.EIO:
                    raise
                raise AssertionError("{!r} never came; the terminal showed {!r}".format(
                    text, self.seen))
        at = self.seen.index(text) + len(text)
        shown, self.seen = self.seen[:at], self.seen[at:]
        return shown

    def read_match(self, pattern, limit=60):
        """The first match of `pattern` (bytes) in what the terminal shows, consumed with
        everything before it."""
        deadline = time.monotonic() + limit
        while not (found := re.search(pattern, self.seen)):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.master], [], [], max(left, 0))
            if not ready and time.monotonic() > deadline:
                raise AssertionError("{!r} never showed; the terminal showed {!r}".format(
                    pattern, self.seen))
            if ready:
                self.seen += os.read(self.master, 65536)
        self.seen = self.seen[found.end():]
        return found


class InteractiveClientTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.host = testhost.TestHost()
        self.host.start()
        self.addCleanup(self.host.stop)
        self.root = make_rootfs()

    def spawn(self, *args, **popen):
        process = subprocess.Popen([CLIENT, "run", "--rootfs", self.root] + list(args), **popen)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def terminal(self, rows=24, cols=80):
        terminal = Terminal(rows, cols)
        self.addCleanup(terminal.close)
        return terminal

    def test_a_shell_on_a_terminal_is_driven_line_by_line(self):
        terminal = self.terminal(rows=33, cols=77)
        before = terminal.settings()
        client = terminal.spawn("run", "-it", "--rootfs", self.root, "--", "/bin/sh", "-i")
        self.addCleanup(lambda: client.poll() is None and client.kill())
        # Raw while the run lasts: the keys go to the program's terminal as typed.
        testhost.wait_until(lambda: not terminal.settings()[3] & termios.ICANON, "raw mode")
        raw = terminal.settings()
        self.assertFalse(raw[3] & (termios.ECHO | termios.ISIG))
        self.assertFalse(raw[1] & termios.OPOST)
        # The program's terminal echoes and ends lines; the client's only shows what it gets. The
        # output is told from the echo of the typed line by the shell's arithmetic.
        terminal.write(b"echo $((6 * 7))x\r")
        terminal.read_until(b"42x\r\n")
        size = rb"<(\d+)\.(\d+)>\r\n"
        terminal.write(b"echo \"<$(stty size | tr ' ' .)>\"\r")
        self.assertEqual(terminal.read_match(size).groups(), (b"33", b"77"))
        terminal.resize(50, 132)
        # The client passes SIGWINCH on as a resize, which lands while the shell waits for a line;
        # under load it may come after the next line is read, so ask until the new size shows.
        for _ in range(600):
            terminal.write(b"echo \"<$(stty size | tr ' ' .)>\"\r")
            if terminal.read_match(size).groups() == (b"50", b"132"):
                break
            time.sleep(0.1)
        else:
            self.fail("the new size never reached the program's terminal")
        # Ctrl-C is a byte for the program's terminal: it interrupts the shell's command (status
        # 130), not the run.
        terminal.write(b"sleep 30; echo slept\r")
        terminal.read_until(b"slept\r\n")
        terminal.write(b"\x03")
        terminal.write(b"echo \"status=$((0 + $?))\"\r")
        self.assertEqual(terminal.read_match(rb"status=(\d+)\r\n")[1], b"130")
        terminal.write(b"exit 3\r")
        self.assertEqual(client.wait(timeout=RUN_LIMIT), 3)
        self.assertEqual(terminal.settings(), before)

    def test_the_terminal_comes_back_however_the_client_ends(self):
        # (how the client ends, its exit status)
        cases = [("the program's Ctrl-C", 130), ("SIGTERM passed on", 143),
                 ("the daemon gone", 69), ("SIGPIPE of the client", -signal.SIGPIPE)]
        for how, code in cases:
            with self.subTest(how=how):
                terminal = self.terminal()
                before = terminal.settings()
                client = terminal.spawn("run", "-it", "--rootfs", self.root, "--", "/bin/sh",
                                        "-c", TRAPPING)
                self.addCleanup(lambda: client.poll() is None and client.kill())
                terminal.read_until(b"ready\r\n")
                testhost.wait_until(lambda: not terminal.settings()[3] & termios.ICANON, "raw mode")
                if how == "the program's Ctrl-C":
                    terminal.write(b"\x03")
                    terminal.read_until(b"got-int\r\n")
                elif how == "SIGTERM passed on":
                    client.send_signal(signal.SIGTERM)
                elif how == "the daemon gone":
                    self.host.stop()
                else:
                    client.send_signal(signal.SIGPIPE)
                self.assertEqual(client.wait(timeout=RUN_LIMIT), code)
                self.assertEqual(terminal.settings(), before)
                if how == "the daemon gone":
                    break

    def test_a_terminal_run_without_input_ends_cleanly(self):
        terminal = self.terminal(rows=40, cols=100)
        client = terminal.spawn("run", "-t", "--rootfs", self.root, "--", "/bin/sh", "-c",
                                "tty; stty size")
        self.assertEqual(client.wait(timeout=RUN_LIMIT), 0)
        self.assertEqual(terminal.read_until(b"40 100\r\n"), b"/dev/pts/0\r\n40 100\r\n")
        # Without a terminal around it: the program's terminal has the default size.
        done = subprocess.run([CLIENT, "run", "-t", "--rootfs", self.root, "--", "/bin/sh", "-c",
                               "stty size"], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=RUN_LIMIT)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"24 80\r\n", b""))
        # -it needs a terminal to take keys from: refused before anything is sent.
        before = testhost.calls_taken(CLIENT)
        done = subprocess.run([CLIENT, "run", "-it", "--rootfs", self.root, "--", "/bin/cat"],
                              input=b"x", capture_output=True, timeout=RUN_LIMIT)
        self.assertEqual((done.returncode, done.stdout), (2, b""))
        self.assertIn(b"needs a terminal as standard input", done.stderr)
        self.assertEqual(testhost.calls_taken(CLIENT), before)

    def test_input_streams_with_bounded_memory(self):
        data = os.urandom(64 * MIB)
        with open("/tmp/input", "wb") as f:
            f.write(data)
        # A pipe is handed to the program; a socket and a file are read and sent by the client.
        for kind in ("pipe", "socket", "file"):
            with self.subTest(stdin=kind):
                if kind == "file":
                    source = open("/tmp/input", "rb")
                elif kind == "socket":
                    ours, source = socket.socketpair()
                else:
                    source = subprocess.PIPE
                client = self.spawn("-i", "--", "/bin/cat", stdin=source, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
                feeder = None
                if kind in ("file", "socket"):
                    source.close()
                if kind != "file":
                    def feed():
                        sink = client.stdin if kind == "pipe" else ours.makefile("wb")
                        try:
                            sink.write(data)
                        finally:
                            sink.close()
                            if kind == "socket":
                                ours.close()
                    feeder = threading.Thread(target=feed)
                    feeder.start()
                peak = PeakMemory(client.pid)
                digest, size = hashlib.sha256(), 0
                while chunk := client.stdout.read(MIB):
                    digest.update(chunk)
                    size += len(chunk)
                err = client.stderr.read()
                code = client.wait(timeout=RUN_LIMIT)
                peak_kib = peak.result()
                if feeder:
                    feeder.join()
                self.assertEqual((code, err), (0, b""))
                self.assertEqual((size, digest.hexdigest()),
                                 (len(data), hashlib.sha256(data).hexdigest()))
                # The input is never held whole: a few MiB of buffers beside the program itself.
                self.assertLess(peak_kib, 24 * 1024)

    def test_a_pipe_handed_over_is_never_the_programs_own(self):
        def run(prefix, data, script):
            """The run's output, and what it left in the test's pipe."""
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, MIB)
            os.write(write_end, data)
            os.close(write_end)
            done = subprocess.run(prefix + [CLIENT, "run", "-i", "--rootfs", self.root, "--",
                                            "/bin/sh", "-c", script],
                                  stdin=read_end, capture_output=True, timeout=RUN_LIMIT)
            left = b""
            while chunk := os.read(read_end, MIB):
                left += chunk
            os.close(read_end)
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            return done.stdout, left

        data = b"first\n" + b"x" * (256 * 1024)
        # (how the client runs, whether it hands the pipe over)
        cases = [([], True),
                 # In a pid namespace of its own the client cannot be found by its pid: the
                 # daemon refuses the pipe, and the client sends the input through the call.
                 (["unshare", "--pid", "--fork"], False)]
        for prefix, handed in cases:
            with self.subTest(prefix=prefix):
                out, left = run(prefix, data, "head -c 6")
                self.assertEqual(out, b"first\n")
                if handed:
                    # The input moves only a pipe's worth ahead of the program: the rest stays
                    # for the next reader.
                    self.assertTrue(data.endswith(left))
                    self.assertGreater(len(left), 128 * 1024)
                else:
                    self.assertEqual(left, b"")
                # Writing into its own input through /proc never reaches the test's pipe, whose
                # later readers would take it for input.
                out, left = run(prefix, b"input\n",
                                "cat; echo injected > /proc/self/fd/0; echo written")
                self.assertEqual((out, left), (b"input\nwritten\n", b""))

    def test_a_client_whose_input_waits_sleeps(self):
        # The program takes no input, so the client stops reading its own; then the writer goes
        # away while bytes still wait in the pipe, and epoll reports that hang-up whatever it was
        # asked for. The client waits for the run without spinning on it.
        # A socket, as a pipe would go to the program itself.
        ours, theirs = socket.socketpair()
        writer = subprocess.Popen(["timeout", "1", "head", "-c", str(64 * MIB), "/dev/zero"],
                                  stdout=ours)
        ours.close()
        client = self.spawn("-i", "--", "/bin/sh", "-c", "sleep 4", stdin=theirs)
        theirs.close()
        _, status, usage = os.wait4(client.pid, 0)
        client.returncode = os.waitstatus_to_exitcode(status)
        writer.wait(timeout=RUN_LIMIT)
        self.assertEqual(client.returncode, 0)
        self.assertLess(usage.ru_utime + usage.ru_stime, 1.0)

    def test_input_without_a_terminal(self):
        # (client flags, standard input, program, exit status, output)
        cases = [
            (["-i"], subprocess.DEVNULL, "cat; echo end", 0, b"end\n"),
            (["-i"], b"", "cat; echo end", 0, b"end\n"),
            (["-i"], b"a\nb\n", "while read l; do echo \"<$l>\"; done", 0, b"<a>\n<b>\n"),
            # Without -i the program's input is empty, whatever the client's is.
            ([], b"not for the program\n", "cat; echo end", 0, b"end\n"),
        ]
        for flags, stdin, script, code, out in cases:
            with self.subTest(flags=flags, stdin=stdin):
                done = subprocess.run(
                    [CLIENT, "run", "--rootfs", self.root] + flags + ["--", "/bin/sh", "-c", script],
                    stdin=stdin if stdin is subprocess.DEVNULL else None,
                    input=None if stdin is subprocess.DEVNULL else stdin, capture_output=True,
                    timeout=RUN_LIMIT)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (code, out, b""))
        # With no standard input at all.
        done = subprocess.run(["sh", "-c", 'exec "$@" <&-', "sh", CLIENT, "run", "-i", "--rootfs",
                               self.root, "--", "/bin/sh", "-c", "cat; echo end"],
                              capture_output=True, timeout=RUN_LIMIT)
        self.assertEqual((done.returncode, done.stdout), (0, b"end\n"), done.stderr)

    def test_without_i_the_clients_input_is_left_for_the_next_reader(self):
        done = subprocess.run(["sh", "-c", 'printf x | ("$0" run --rootfs "$1" -- /bin/true; cat)',
                               CLIENT, self.root], capture_output=True, timeout=RUN_LIMIT)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"x", b""))

    def test_signals_reach_the_program(self):
        # (client flags, signal, the handler's words, exit status)
        cases = [([], signal.SIGINT, b"got-int\n", 130), (["-i"], signal.SIGINT, b"got-int\n", 130),
                 ([], signal.SIGUSR1, b"got-usr1\n", None), ([], signal.SIGTERM, b"", 143),
                 (["-i"], signal.SIGHUP, b"", 129), ([], signal.SIGQUIT, b"got-quit\n", 4),
                 ([], signal.SIGUSR2, b"", 140)]
        for flags, number, said, code in cases:
            with self.subTest(flags=flags, signal=number.name):
                client = self.spawn(*flags, "--", "/bin/sh", "-c", TRAPPING,
                                    stdin=subprocess.PIPE if flags else subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(client.stdout.readline(), b"ready\n")
                client.send_signal(number)
                if code is None:
                    # The handler ran and the program goes on, until a SIGINT ends it.
                    self.assertEqual(client.stdout.readline(), said)
                    client.send_signal(signal.SIGINT)
                    said, code = b"got-int\n", 130
                out, err = client.communicate(timeout=RUN_LIMIT)
                self.assertEqual((client.returncode, out, err), (code, said, b""))

    def test_a_second_ctrl_c_within_a_second_kills_the_run(self):
        marker = "3171"
        script = "trap 'echo got-int' INT; echo ready; while :; do sleep {} & wait; done".format(
            marker)
        client = self.spawn("--id", "71", "--", "/bin/sh", "-c", script,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
        self.assertEqual(client.stdout.readline(), b"ready\n")
        testhost.wait_until(lambda: sandboxed_processes(marker), "the sandboxed program to start")

        def interrupt():
            client.send_signal(signal.SIGINT)
            # Two SIGINTs pending at once would be one: the next goes once this one is taken.
            while client.poll() is None and not signal_taken(client.pid, signal.SIGINT):
                pass

        handled = 0
        for _ in range(20):
            interrupt()
            interrupt()
            # Killed: the output ends (the handler may or may not have run for the first).
            # Both passed on (the test was held up for a second between them): two more lines.
            while handled < 2 and (line := client.stdout.readline()):
                self.assertEqual(line, b"got-int\n")
                handled += 1
            if handled < 2:
                break
            handled = 0
            # The next pair starts afresh once the second of this one is out of the window.
            time.sleep(1.1)
        out, err = client.communicate(timeout=RUN_LIMIT)
        self.assertEqual(client.returncode, 128 + signal.SIGKILL, err)
        self.assertEqual(err, b"qo-sandbox: interrupted twice, killed run 71\n")
        testhost.wait_until(lambda: not sandboxed_processes(marker), "the run's processes to end")

    def test_a_client_killed_leaves_no_run(self):
        for flags in ([], ["-i"]):
            with self.subTest(flags=flags):
                marker = "3181" if flags else "3180"
                client = self.spawn(*flags, "--", "/bin/sleep", marker, stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                testhost.wait_until(lambda: sandboxed_processes(marker), "the sandboxed program to start")
                client.kill()
                client.wait(timeout=RUN_LIMIT)
                testhost.wait_until(lambda: not sandboxed_processes(marker), "the run to end")
                testhost.wait_until(lambda: subprocess.run([CLIENT, "ps"], capture_output=True, text=True,
                                                  timeout=RUN_LIMIT).stdout.count("\n") == 1,
                           "qo-sandbox ps to list no run")


if __name__ == "__main__":
    testhost.main()
