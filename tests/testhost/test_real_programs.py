"""Real programs, unchanged, in sandboxes on a real Debian 12 root, each as uid 0 and as uid 1500.

The root is the one scripts/make-test-root.sh builds once per machine (python3, gcc, procps, curl,
chromium-headless-shell); the README's test command builds it before the tests run. Each program
leaves its result in /qo (or /qo_downloads), and the test reads it there."""

import os
import shutil
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import sandbox_calls  # noqa: E402

ROOT = os.environ.get("QO_TEST_ROOT", "/var/cache/qo-sandboxd-test-root")
STAMP = ".qo-test-root"
SUCCESS = 1
ENVIRONMENT = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/qo", "LANG": "C.UTF-8"}
BROWSER = "/usr/bin/chromium-headless-shell"

PAGE = """<!doctype html><html><head><title>qo</title></head>
<body style="background:#2050a0;color:white"><h1>Hello from a sandbox</h1></body></html>
"""

HTTP_SERVER_AND_CLIENT = """
cd /qo && echo served > page.txt
python3 -m http.server --bind 127.0.0.1 8000 &
server=$!
for i in $(seq 100); do
  curl -sf http://127.0.0.1:8000/page.txt > /qo/result && break
  sleep 0.1
done
kill $server
"""

GCC = r"""
cd / || exit 1
printf '#include <stdio.h>\nint main(void) { puts("compiled"); return 0; }\n' > /qo/hello.c
gcc -o /tmp/hello /qo/hello.c && /tmp/hello > /qo/result
"""

POOL = """python3 -c '
from multiprocessing import Pool
with Pool(2) as pool:
    open("/qo/result", "w").write(str(sum(pool.map(abs, [-1, -2, -3]))))
'"""

PTY = """python3 -c '
import os
leader, follower = os.openpty()
os.write(follower, b"through the pty\\n")
open("/qo/result", "w").write(os.ttyname(follower) + " " + os.read(leader, 100).decode().strip())
'"""

BROWSER_RUN = (
    "{browser} --no-sandbox --disable-gpu --window-size=640,480 "
    "--screenshot=/qo_downloads/page.png file:///qo/page.html >/qo/screenshot.log 2>&1; "
    "{browser} --no-sandbox --disable-gpu --no-pdf-header-footer "
    "--print-to-pdf=/qo_downloads/page.pdf file:///qo/page.html >/qo/pdf.log 2>&1; "
    "echo done > /qo/result").format(browser=BROWSER)

SET_GID = r"""
cd /qo || exit 1
install -d -m 2775 inst
python3 -c '
import os
os.mkdir("by-fchmod")
os.fchmod(os.open("by-fchmod", os.O_RDONLY | os.O_DIRECTORY), 0o2700)
os.chmod("by-fchmod", 0o2750, follow_symlinks=False)
open("file", "w").close()
try:
    os.chmod("file", 0o2755)
    print("allowed")
except PermissionError:
    print("refused")
' > refusal
mkdir -p tree/shared/sub && touch tree/shared/file && chmod 2770 tree/shared tree/shared/sub
tar cf tree.tar -C tree shared && rm -r tree && mkdir tree && tar xpf tree.tar -C tree
stat -c '%a %n' inst by-fchmod tree/shared tree/shared/sub tree/shared/file > result
cat refusal >> result
"""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack("!II", head[16:24])


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def result(run):
    return read(os.path.join(run.qo, "result")).strip()


class Run:
    """The folders of one run on the host side, and its status."""

    def __init__(self, qo, downloads, status):
        self.qo, self.downloads, self.status = qo, downloads, status


def check_ps(test, run):
    lines = [line.split() for line in result(run).splitlines()]
    # The sandbox's init, the shell and ps itself: nothing of the host's.
    test.assertLessEqual(len(lines), 3, lines)
    test.assertIn("1", [pid for pid, _ in lines])
    test.assertIn("ps", [name for _, name in lines])


def check_browser(test, run):
    logs = read(os.path.join(run.qo, "screenshot.log")) + read(os.path.join(run.qo, "pdf.log"))
    png = os.path.join(run.downloads, "page.png")
    pdf = os.path.join(run.downloads, "page.pdf")
    test.assertTrue(os.path.exists(png), logs)
    test.assertEqual(png_size(png), (640, 480), logs)
    test.assertTrue(os.path.exists(pdf), logs)
    test.assertEqual(read(pdf)[:5], "%PDF-")


# (name, script, check): the check gets the test and the Run.
CASES = [
    ("python writes into /qo",
     "python3 -c 'open(\"/qo/result\", \"w\").write(\"written\")'",
     lambda t, r: t.assertEqual(result(r), "written")),
    ("echo into /tmp", "echo x > /tmp/f && cat /tmp/f > /qo/result",
     lambda t, r: t.assertEqual(result(r), "x")),
    ("/dev/null for output and errors",
     "echo y > /dev/null && ls /nowhere 2>/dev/null; echo $? > /qo/result",
     lambda t, r: t.assertEqual(result(r), "2")),
    ("gcc from / without TMPDIR", GCC, lambda t, r: t.assertEqual(result(r), "compiled")),
    ("HTTP server and client on 127.0.0.1", HTTP_SERVER_AND_CLIENT,
     lambda t, r: t.assertEqual(result(r), "served")),
    ("ps -e lists the sandbox only", "ps -e -o pid=,comm= > /qo/result", check_ps),
    ("multiprocessing Pool", POOL, lambda t, r: t.assertEqual(result(r), "6")),
    ("pty through /dev/ptmx", PTY,
     lambda t, r: t.assertRegex(result(r), r"^/dev/pts/\d+ through the pty$")),
    ("getent hosts localhost", "getent hosts localhost > /qo/result",
     lambda t, r: t.assertRegex(result(r), r"^(127\.0\.0\.1|::1)\s+localhost")),
    ("apt reads its package database", "apt-cache policy python3 > /qo/result",
     lambda t, r: t.assertRegex(result(r), r"Installed: 3\.")),
    ("headless browser: screenshot and PDF", BROWSER_RUN, check_browser),
    ("set-group-id directories by install, fchmod, lchmod, chmod and tar; never a file", SET_GID,
     lambda t, r: t.assertEqual(result(r).splitlines(),
                                ["2775 inst", "2750 by-fchmod", "2770 tree/shared",
                                 "2770 tree/shared/sub", "644 tree/shared/file", "refused"])),
    # The view of the run's groups at /sys/fs/cgroup changes nothing of what the CPUs look like.
    ("python counts the host's CPUs",
     "python3 -c 'import os; open(\"/qo/result\", \"w\").write("
     "repr((os.cpu_count(), sorted(os.sched_getaffinity(0)))))'",
     lambda t, r: t.assertEqual(result(r),
                                repr((os.cpu_count(), sorted(os.sched_getaffinity(0)))))),
]


def root_problem():
    if not os.path.isfile(os.path.join(ROOT, STAMP)):
        return ("the real Debian root {} has not been built (bash scripts/make-test-root.sh "
                "builds it; the README's test command runs it)".format(ROOT))
    return None


@unittest.skipIf(root_problem(), root_problem())
class RealProgramsTest(unittest.TestCase):
    def setUp(self):
        import sandbox_pb2
        self.pb = sandbox_pb2
        self.host = testhost.TestHost()
        self.host.start()
        self.channel = self.host.channel()
        self._run, _ = sandbox_calls(self.channel, self.pb)
        self.next_id = 0

    def tearDown(self):
        self.channel.close()
        self.host.stop()

    def run_script(self, script, uid):
        self.next_id += 1
        base = "/tmp/run-{}".format(self.next_id)
        qo, downloads = base + "/qo", base + "/downloads"
        for directory in (qo, downloads):
            os.makedirs(directory)
            os.chmod(directory, 0o777)
        with open(qo + "/page.html", "w") as f:
            f.write(PAGE)
        request = self.pb.RunSandboxRequest(
            id=self.next_id, executable="/bin/sh", args=["-c", script], rootfs=ROOT, workdir="/",
            uid=uid, gid=uid, rw_mount=qo, browser_downloads_mount=downloads,
            environment_variables=ENVIRONMENT, timeout=120)
        responses = list(self._run(request, timeout=180))
        self.assertEqual(len(responses), 1)
        return Run(qo, downloads, responses[0].status)

    def test_a_bare_program_name_is_found_on_the_default_path(self):
        # No PATH in the request: the sandbox gets the usual one, and the name is looked up on it.
        qo = "/tmp/bare/qo"
        os.makedirs(qo)
        os.chmod(qo, 0o777)
        script = "import os; open('/qo/result', 'w').write(os.environ['PATH'])"
        request = self.pb.RunSandboxRequest(
            id=1000, executable="python3", args=["-c", script], rootfs=ROOT, uid=1500, gid=1500,
            rw_mount=qo, timeout=60)
        responses = list(self._run(request, timeout=120))
        self.assertEqual([r.status for r in responses], [SUCCESS], self.host.log_text())
        self.assertEqual(read(qo + "/result"),
                         "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        shutil.rmtree("/tmp/bare")

    def test_git_shares_a_repository_with_its_group_on_the_host_root(self):
        # git from the host's root (the test root has none), in the sandbox's /tmp.
        script = ("cd /tmp && git init -q --shared=group repo && "
                  "stat -c '%a' repo/.git repo/.git/objects repo/.git/refs")
        for uid in (0, 1500):
            with self.subTest(uid=uid):
                self.next_id += 1
                request = self.pb.RunSandboxRequest(
                    id=self.next_id, executable="/bin/sh", args=["-c", script], uid=uid, gid=uid,
                    environment_variables=ENVIRONMENT, timeout=120, stream_output=True)
                responses = list(self._run(request, timeout=180))
                output = b"".join(r.output.data for r in responses[:-1]).decode()
                self.assertEqual(responses[-1].status, SUCCESS, output)
                self.assertEqual(output.split(), ["2775"] * 3)

    def test_table_of_real_programs_as_root_and_as_a_user(self):
        for name, script, check in CASES:
            for uid in (0, 1500):
                with self.subTest(program=name, uid=uid):
                    run = self.run_script(script, uid)
                    self.assertEqual(run.status, SUCCESS)
                    check(self, run)
                    shutil.rmtree(os.path.dirname(run.qo))


if __name__ == "__main__":
    testhost.main()
