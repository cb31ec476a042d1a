"""What untrusted code gets of the host: the default system-call filter, and no set-id bits or
file capabilities on what it writes through a host directory. A static probe (untrusted_probe.c)
makes the attempts inside a sandbox on the busybox root, as uid 0 and as uid 1500."""

import errno
import os
import re
import shutil
import stat
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import ServiceCase  # noqa: E402

EPERM, ENOSYS = errno.EPERM, errno.ENOSYS

SET_ID_ATTEMPTS = {
    "create-plain": 0, "chmod-plain": 0,
    "chmod-setuid": EPERM, "chmod-setgid": EPERM, "fchmod-setuid": EPERM,
    "fchmodat-setgid": EPERM, "fchmodat2-setuid": ENOSYS,
    "open-setuid": EPERM, "openat-setgid": EPERM, "openat-tmpfile-setuid": EPERM,
    "creat-setuid": EPERM, "mknod-setuid": EPERM, "mknodat-setgid": EPERM,
    "openat2-setuid": ENOSYS, "setxattr-capability": EPERM,
}

CALLS = {
    "fork": 0, "clone-newuser": EPERM, "clone-newnet": EPERM, "clone3": ENOSYS,
    "unshare": EPERM, "setns": EPERM,
    "mount": EPERM, "umount2": EPERM, "pivot_root": EPERM,
    "open_tree": ENOSYS, "move_mount": ENOSYS, "fsopen": ENOSYS, "fsconfig": ENOSYS,
    "fsmount": ENOSYS, "fspick": ENOSYS, "mount_setattr": ENOSYS,
    "keyctl": EPERM, "add_key": EPERM, "request_key": EPERM,
    "bpf": EPERM, "perf_event_open": EPERM, "userfaultfd": EPERM, "io_uring_setup": EPERM,
    "kexec_load": EPERM, "init_module": EPERM, "finit_module": EPERM, "delete_module": EPERM,
    "open_by_handle_at": EPERM, "process_vm_readv": EPERM, "acct": EPERM, "swapoff": EPERM,
    "reboot": EPERM, "settimeofday": EPERM, "clock_settime": EPERM, "syslog": EPERM,
    "quotactl": EPERM, "iopl": EPERM, "ioperm": EPERM,
    "ioctl-tiocsti": EPERM, "ioctl-tiocsti-high-bits": EPERM,
    "personality-query": 0, "personality-linux": 0, "personality-bsd": EPERM,
    "personality-exec": EPERM, "x32-getpid": EPERM,
}


def parse_report(text):
    results = {}
    for line in text.splitlines():
        name, number = line.split()
        results[name] = int(number)
    return results


class UntrustedTest(ServiceCase):
    def setUp(self):
        super().setUp()
        shutil.copy(os.environ["QO_UNTRUSTED_PROBE"], os.path.join(self.root, "bin", "probe"))

    def host_dir(self, name):
        path = os.path.join("/tmp", name)
        os.makedirs(path)
        os.chmod(path, 0o777)
        return path

    def probe(self, id, uid, args, rw):
        """Runs the probe with `rw` at /qo; its report comes back through /qo_downloads."""
        out = self.host_dir("out-{}".format(id))
        request = self.pb.RunSandboxRequest(
            id=id, executable="/bin/sh", rootfs=self.root, uid=uid, gid=uid, rw_mount=rw,
            browser_downloads_mount=out,
            args=["-c", "/bin/probe {} > /qo_downloads/report".format(" ".join(args))])
        responses = list(self._run(request, timeout=120))
        self.assertEqual(responses[0].status, 1, self.host.log_text()[-3000:])
        with open(os.path.join(out, "report")) as f:
            return parse_report(f.read())

    def test_no_set_id_file_or_capability_reaches_a_host_directory(self):
        for uid in (0, 1500):
            rw = self.host_dir("rw-{}".format(uid))
            self.assertEqual(self.probe(10 + uid, uid, ["setid", "/qo"], rw), SET_ID_ATTEMPTS,
                             "uid {}".format(uid))
            for name in os.listdir(rw):
                path = os.path.join(rw, name)
                mode = os.lstat(path).st_mode
                self.assertEqual(mode & (stat.S_ISUID | stat.S_ISGID), 0, path)
                with self.assertRaises(OSError, msg=path) as raised:
                    os.getxattr(path, "security.capability", follow_symlinks=False)
                self.assertEqual(raised.exception.errno, errno.ENODATA)

    def test_host_directories_are_nosuid_and_nodev_inside(self):
        rw = self.host_dir("rw")
        downloads = self.host_dir("downloads")
        request = self.pb.RunSandboxRequest(id=3, executable="/bin/sleep", args=["60"],
                                            rootfs=self.root, rw_mount=rw,
                                            browser_downloads_mount=downloads)
        result = {}
        runner = threading.Thread(target=lambda: result.update(r=list(self._run(request,
                                                                                  timeout=120))))
        runner.start()
        try:
            start = time.monotonic()
            while "Child pid" not in self.host.log_text():
                self.assertLess(time.monotonic() - start, 60)
                time.sleep(0.05)
            pid = int(re.search(r"Child pid (\d+)", self.host.log_text())[1])
            with open("/proc/{}/mountinfo".format(pid)) as f:
                options = {line.split()[4]: line.split()[5].split(",") for line in f}
            for mount_point in ("/qo", "/qo_downloads"):
                self.assertIn("nosuid", options[mount_point], mount_point)
                self.assertIn("nodev", options[mount_point], mount_point)
        finally:
            list(self._kill(self.pb.KillSandboxRequest(id=3), timeout=30))
            runner.join(60)

    def test_the_filter_refuses_the_risky_calls(self):
        for uid in (0, 1500):
            rw = self.host_dir("calls-{}".format(uid))
            self.assertEqual(self.probe(20 + uid, uid, ["calls"], rw), CALLS, "uid {}".format(uid))


if __name__ == "__main__":
    testhost.main()
