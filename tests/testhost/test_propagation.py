"""Runs work whatever the propagation of / and of the caller's root, and no mount made for a
sandbox ever reaches the host's mount table.

A systemd host has / shared; an operator may have made it slave, private or unbindable, and a root
may be a mount point of its own. Each case sets that up in the test host, starts the daemon, runs
a sandbox that writes through both host directories and one that fails, and compares the mount
tables of the test host and of the daemon before and after.
"""

import os
import subprocess
import unittest

import testhost

MAKE_ROOTFS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                           "make-rootfs.sh")
RUN = "/qo.sandbox.Sandboxd/RunSandbox"


def mount_table(pid="self"):
    """The mount points and their sources, without the ids the kernel hands out."""
    with open("/proc/{}/mountinfo".format(pid)) as f:
        return sorted(" ".join(line.split()[3:5]) for line in f)


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


# (name, set-up in the test host before the daemon starts, command prefix for the daemon)
CASES = [
    ("shared", lambda root: None, ()),
    # The daemon in a mount namespace of its own whose mounts receive the test host's.
    ("slave", lambda root: None, ("unshare", "--mount", "--propagation", "slave")),
    ("private", lambda root: mount("--make-rprivate", "/"), ()),
    ("unbindable", lambda root: mount("--make-runbindable", "/"), ()),
    ("root_is_a_mount_point", lambda root: mount("--bind", root, root), ()),
]


class PropagationTest(unittest.TestCase):
    def check(self, name):
        import sandbox_pb2 as pb
        _, set_up, prefix = next(case for case in CASES if case[0] == name)
        root, rw, downloads = "/tmp/root", "/tmp/rw", "/tmp/downloads"
        subprocess.run([MAKE_ROOTFS, root], check=True)
        os.chmod(root, 0o755)
        os.makedirs(rw)
        os.makedirs(downloads)
        set_up(root)
        with testhost.TestHost(prefix=prefix) as host:
            before = mount_table(), mount_table(host.pid)
            run = host.channel().unary_stream(
                RUN, request_serializer=lambda m: m.SerializeToString(),
                response_deserializer=pb.RunSandboxResponse.FromString)
            script = "echo rw > /qo/out && echo dl > /qo_downloads/out"
            for id, command, status in [(1, script, 1), (2, "exit 3", 2)]:
                request = pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", command],
                                               rootfs=root, rw_mount=rw,
                                               browser_downloads_mount=downloads)
                responses = list(run(request, timeout=120))
                self.assertEqual([r.status for r in responses], [status],
                                 host.log_text()[-3000:])
            after = mount_table(), mount_table(host.pid)
        self.assertEqual(after, before)
        with open(rw + "/out") as f:
            self.assertEqual(f.read(), "rw\n")
        with open(downloads + "/out") as f:
            self.assertEqual(f.read(), "dl\n")

    def test_shared(self):
        self.check("shared")

    def test_slave(self):
        self.check("slave")

    def test_private(self):
        self.check("private")

    def test_unbindable(self):
        self.check("unbindable")

    def test_root_is_a_mount_point(self):
        self.check("root_is_a_mount_point")


if __name__ == "__main__":
    testhost.main()
