"""A hermetic host for end-to-end tests of qo-sandboxd.

Every test runs in mount and network namespaces of its own: loopback up, tmpfs over
/var/lib/qo-sandboxd, /var/log/qo-sandboxd, /run/netns and /tmp, and a resolv.conf naming
127.0.0.1 bound over /etc/resolv.conf, where a fake name server of the test answers. Nothing the
daemon does there reaches the host's network or files, and everything goes away with the test.

A test file is a unittest module that ends with

    if __name__ == "__main__":
        testhost.main()

Run with no arguments, it runs each of its tests in a process (and so namespaces) of its own; run
with test names ("Class.test"), it runs those in the current process after isolating it. Run it
with /usr/bin/python3 (grpcio and protobuf are installed for it) and set QO_SANDBOXD to the daemon
binary; QO_PYTHON_PROTO_DIR, when set, is put on the module path (for sandbox_pb2).

    with testhost.TestHost() as host:
        host.address, host.port, host.pid, host.log_text(), host.channel()
"""

import ctypes
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

STATE_DIR = "/var/lib/qo-sandboxd"
LOG_DIR = "/var/log/qo-sandboxd"
PID_FILE = STATE_DIR + "/sandboxd.pid"
ADDRESS_FILE = STATE_DIR + "/SandboxdAddr"
LOG_FILE = LOG_DIR + "/qo-sandboxd.log"
PRIVATE_MOUNTS = [STATE_DIR, LOG_DIR, "/run/netns", "/tmp"]
SCRATCH_DIR = "/tmp/qo-testhost"
# node-exporter's text-file directory, where the daemon writes its metrics when it exists.
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
# Set by a test module before testhost.main(): every test host then has TEXTFILE_DIR, an empty
# tmpfs, whether or not the machine has one. Otherwise it has one only where the machine does.
WANT_TEXTFILE_DIR = False

# Holds "{net namespace}:{mount namespace}" of the process that re-executed itself.
_OUTER_NAMESPACES = "QO_TESTHOST_OUTER_NAMESPACES"
_TEST_TIMEOUT = 900

if os.environ.get("QO_PYTHON_PROTO_DIR"):
    sys.path.insert(0, os.environ["QO_PYTHON_PROTO_DIR"])


def wait_until(predicate, what, limit=60, interval=0.02):
    """Polls `predicate` until it returns something true, which is returned; fails the test with
    `what` after `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(interval)


def calls_taken(client):
    """The lines of the daemon's metrics that count the calls it took (runs, kills, refusals), as
    the client binary `client` reads them: a call that reaches the daemon changes them at once,
    unlike the daemon's log, whose lines a writer thread of its own may write late."""
    done = subprocess.run([client, "metrics"], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("metrics failed: " + done.stderr)
    counted = ("qo_sandboxd_runs_total", "qo_sandboxd_kills_total",
               "qo_sandboxd_calls_refused_total")
    return [line for line in done.stdout.splitlines() if line.startswith(counted)]


def _namespaces():
    return "{}:{}".format(os.stat("/proc/self/ns/net").st_ino, os.stat("/proc/self/ns/mnt").st_ino)


_prepared = False


def isolate():
    """Re-executes this program under unshare in new mount and network namespaces, unless it runs
    in namespaces it made itself; then prepares them (once)."""
    global _prepared
    outer = os.environ.get(_OUTER_NAMESPACES)
    if outer is None or outer == _namespaces():
        env = dict(os.environ)
        env[_OUTER_NAMESPACES] = _namespaces()
        argv = ["unshare", "--mount", "--net", "--propagation", "private",
                sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:]
        sys.stdout.flush()
        sys.stderr.flush()
        os.execvpe("unshare", argv, env)
    if _prepared:
        return
    # A systemd host has / shared (peer group across the whole tree): tests meet the daemon under
    # that condition. Private first, then shared, makes peer groups of this namespace alone.
    subprocess.run(["mount", "--make-rshared", "/"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The checkout and the build may live under /tmp (CI clones there): keep a handle on each
    # such tree so that it can be put back on top of the private /tmp.
    kept = {tree: os.open(tree, os.O_PATH | os.O_CLOEXEC) for tree in _trees_under_tmp()}
    for directory in PRIVATE_MOUNTS:
        # An empty mount point on the host is all this leaves behind.
        os.makedirs(directory, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", directory], check=True)
    os.chmod("/tmp", 0o1777)
    for tree, handle in kept.items():
        os.makedirs(tree)
        _bind("/proc/self/fd/{}".format(handle), tree)
        os.close(handle)
    os.makedirs(SCRATCH_DIR)
    _private_textfile_dir()
    resolv_conf = SCRATCH_DIR + "/resolv.conf"
    with open(resolv_conf, "w") as out:
        out.write("nameserver 127.0.0.1\n")
    subprocess.run(["mount", "--bind", resolv_conf, "/etc/resolv.conf"], check=True)
    _prepared = True


def _private_textfile_dir():
    """The daemon must never write the machine's own metrics directory: where it exists, a tmpfs
    covers it. Where it does not and a test wants one, it is made in an overlay of /var/lib whose
    upper layer lies in this namespace's /tmp, so that nothing is created on the machine."""
    if os.path.isdir(TEXTFILE_DIR):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", TEXTFILE_DIR],
                       check=True)
        return
    if not WANT_TEXTFILE_DIR:
        return
    upper, work = SCRATCH_DIR + "/var-lib-upper", SCRATCH_DIR + "/var-lib-work"
    os.makedirs(upper)
    os.makedirs(work)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/var/lib,upperdir={},workdir={}".format(upper, work), "/var/lib"],
                   check=True)
    # The overlay hides the daemon's state directory mounted before it.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", STATE_DIR], check=True)
    os.makedirs(TEXTFILE_DIR)


def _trees_under_tmp():
    """The top-level entries of /tmp that hold this program, its modules or anything the
    environment names (the daemon binary, generated modules)."""
    paths = [os.path.abspath(__file__), os.path.abspath(sys.argv[0]), os.getcwd()]
    for value in os.environ.values():
        paths.extend(value.split(":"))
    trees = set()
    for path in paths:
        if path.startswith("/tmp/") and len(path) > 5:
            tree = "/tmp/" + path[5:].split("/")[0]
            if os.path.isdir(tree):
                trees.add(tree)
    return sorted(trees)


def _bind(source, target):
    libc = ctypes.CDLL(None, use_errno=True)
    MS_BIND, MS_REC = 4096, 16384
    if libc.mount(source.encode(), target.encode(), None, MS_BIND | MS_REC, None) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "cannot bind {} onto {}: {}".format(source, target,
                                                                  os.strerror(error)))


def _check_isolated():
    if not _prepared:
        raise RuntimeError("testhost.isolate() has not run in this process")


class FakeNameServer:
    """Answers every DNS query on 127.0.0.1:53 (UDP): an A query with `address`, anything else
    with an empty answer. Keeps (name, type) of each query in `queries`, and (time.monotonic(), name,
    type) in `arrivals`. Set `silent` to have it take queries without answering, as an upstream
    that has gone quiet."""

    def __init__(self, address="127.0.0.1"):
        _check_isolated()
        self.address = address
        self.silent = False
        self.queries = []
        self.arrivals = []
        self._lock = threading.Lock()
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind(("127.0.0.1", 53))
        self._socket.settimeout(0.2)
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, name="fake-dns", daemon=True)
        self._thread.start()

    def query_log(self):
        with self._lock:
            return list(self.queries)

    def stop(self):
        self._stopping = True
        self._thread.join()
        self._socket.close()

    def _serve(self):
        while not self._stopping:
            try:
                query, client = self._socket.recvfrom(4096)
            except socket.timeout:
                continue
            answer = self._answer(query)
            if answer and not self.silent:
                self._socket.sendto(answer, client)

    def _answer(self, query):
        if len(query) < 12:
            return None
        (ident,) = struct.unpack("!H", query[:2])
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            length = query[at]
            labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
            at += 1 + length
        at += 1
        if at + 4 > len(query):
            return None
        qtype, _ = struct.unpack("!HH", query[at:at + 4])
        question = query[12:at + 4]
        with self._lock:
            self.queries.append((".".join(labels), qtype))
            self.arrivals.append((time.monotonic(), ".".join(labels), qtype))
        answers = b""
        if qtype == 1:
            answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(self.address)
        header = struct.pack("!HHHHHH", ident, 0x8180, 1, 1 if answers else 0, 0, 0)
        return header + question + answers


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _start_daemon(open_files):
    def prepare():
        _die_with_parent()
        if open_files is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, open_files)
    return prepare


class Daemon:
    """One daemon process with its standard output and error captured to files."""

    def __init__(self, binary, name, open_files=None, prepare=None, env=None, prefix=()):
        """`env` replaces the environment; `prefix` goes before the binary on the command line (a
        tracer, for example)."""
        self.stdout_path = "{}/{}.stdout".format(SCRATCH_DIR, name)
        self.stderr_path = "{}/{}.stderr".format(SCRATCH_DIR, name)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            # It must not outlive the test, whatever ends the test.
            def before_exec():
                _start_daemon(open_files)()
                if prepare is not None:
                    prepare()
            self.process = subprocess.Popen(list(prefix) + [binary], stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL, env=env,
                                            preexec_fn=before_exec, close_fds=True)
        self.pid = self.process.pid

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout=60):
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            os.kill(self.pid, signal.SIGKILL)
        self.process.wait()


class TestHost:
    """The daemon running in this test's namespaces, with the fake name server. `prepare_daemon`,
    when given, runs in each daemon process just before its program starts."""

    def __init__(self, binary=None, dns_answer="127.0.0.1", startup_timeout=60, open_files=None,
                 prepare_daemon=None, env=None, prefix=()):
        """`open_files`: the daemon's (soft, hard) limit on open descriptors, else the test's."""
        _check_isolated()
        self.binary = binary or os.environ.get("QO_SANDBOXD")
        if not self.binary:
            raise RuntimeError("QO_SANDBOXD names no daemon binary")
        self.dns_answer = dns_answer
        self.startup_timeout = startup_timeout
        self.open_files = open_files
        self.prepare_daemon = prepare_daemon
        self.env = env
        self.prefix = prefix
        self.name_server = None
        self.daemon = None
        self.address = None
        self.port = None
        self._count = 0

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def pid(self):
        return self.daemon.pid

    def start(self):
        """Starts the daemon and waits (bounded) until it has written its address file and its
        port accepts connections."""
        if self.name_server is None:
            self.name_server = FakeNameServer(self.dns_answer)
        if os.path.exists(ADDRESS_FILE):
            os.unlink(ADDRESS_FILE)
        self.daemon = self.spawn_daemon()
        deadline = time.monotonic() + self.startup_timeout
        while True:
            if self.daemon.process.poll() is not None:
                raise RuntimeError("the daemon exited with {}: {}".format(
                    self.daemon.process.returncode, self.daemon.stderr()))
            if time.monotonic() > deadline:
                raise RuntimeError("the daemon did not start: " + self.daemon.stderr())
            if self.address is None and os.path.exists(ADDRESS_FILE):
                with open(ADDRESS_FILE) as f:
                    text = f.read()
                if text:
                    self.address = text
                    self.port = int(text.rsplit(":", 1)[1])
            if self.address is not None and self._accepts():
                return
            time.sleep(0.02)

    def spawn_daemon(self):
        """Starts one more daemon process in this host, without waiting for anything."""
        self._count += 1
        return Daemon(self.binary, "daemon-{}".format(self._count), open_files=self.open_files,
                      prepare=self.prepare_daemon, env=self.env, prefix=self.prefix)

    def stop(self):
        if self.daemon is not None:
            self.daemon.kill()
        if self.name_server is not None:
            self.name_server.stop()
            self.name_server = None

    def _accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def log_text(self):
        """What the daemon wrote to standard output (its log lines)."""
        return self.daemon.stdout()

    def stderr_text(self):
        return self.daemon.stderr()

    def log_file_text(self):
        with open(LOG_FILE, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def channel(self):
        import grpc
        # No proxy: the channel goes straight to the loopback address.
        return grpc.insecure_channel(self.address, options=[("grpc.enable_http_proxy", 0)])


def _test_ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from _test_ids(test)
        else:
            yield test.id().split(".", 1)[1]


def main():
    module = sys.modules["__main__"]
    names = sys.argv[1:]
    if names:
        isolate()
        unittest.main(module=module, argv=[sys.argv[0]] + names, verbosity=2)
        return
    env = {k: v for k, v in os.environ.items() if k != _OUTER_NAMESPACES}
    failed = []
    for test_id in _test_ids(unittest.defaultTestLoader.loadTestsFromModule(module)):
        try:
            code = subprocess.call([sys.executable, os.path.abspath(sys.argv[0]), test_id], env=env,
                                   timeout=_TEST_TIMEOUT)
        except subprocess.TimeoutExpired:
            code = "timeout"
        if code != 0:
            failed.append("{} ({})".format(test_id, code))
    if failed:
        print("FAILED: " + ", ".join(failed), file=sys.stderr)
        sys.exit(1)
