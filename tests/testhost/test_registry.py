"""KillSandbox around a run's start, and how long the daemon remembers ended runs."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import ServiceCase  # noqa: E402

# What the daemon documents as its retention of ended runs.
RETENTION_SECONDS = 60


def resident_kib(pid):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for pid {}".format(pid))


class RegistryTest(ServiceCase):
    def run_status(self, id, script):
        """The run's status, or the gRPC status code's value when the call was refused."""
        import grpc
        request = self.pb.RunSandboxRequest(id=id, executable="/bin/sh", args=["-c", script],
                                            rootfs=self.root)
        try:
            responses = list(self._run(request, timeout=120))
        except grpc.RpcError as error:
            return ("refused", error.code().value[0])
        self.assertEqual(len(responses), 1)
        return ("answered", responses[0].status)

    def kill(self, id):
        responses = list(self._kill(self.pb.KillSandboxRequest(id=id), timeout=30))
        self.assertEqual(len(responses), 1)
        return responses[0].status

    def test_a_kill_after_the_claim_stops_the_run(self):
        # Two identical calls race for the id; once one is refused with 6 the other holds the
        # claim, whatever stage its start has reached, and the kill must end that run.
        for reused in (False, True):
            for attempt in range(30):
                id = 5000 + attempt + (100 if reused else 0)
                if reused:
                    self.assertEqual(self.run_status(id, "exit 0"), ("answered", 1))
                results = []
                done = threading.Condition()

                def call():
                    outcome = self.run_status(id, "sleep 60")
                    with done:
                        results.append(outcome)
                        done.notify()

                calls = [threading.Thread(target=call) for _ in range(2)]
                for thread in calls:
                    thread.start()
                with done:
                    self.assertTrue(done.wait_for(lambda: results, timeout=60))
                    first = results[0]
                case = "reused={} attempt={}".format(reused, attempt)
                self.assertEqual(first, ("refused", 6), case)
                self.assertEqual(self.kill(id), 1, case)
                for thread in calls:
                    thread.join(60)
                    self.assertFalse(thread.is_alive(), case)
                self.assertEqual(results[1], ("answered", 2), case)
        self.assertNotIn("Error", self.host.log_text())

    def test_ended_runs_are_forgotten_after_the_retention(self):
        daemon = self.host.pid
        for i in range(20):  # warm up: the threads and buffers of the first calls
            self.assertEqual(self.run_status(10 + i, "exit 0"), ("answered", 1))
        time.sleep(RETENTION_SECONDS + 5)
        self.assertEqual(self.kill(10), 3)
        before = resident_kib(daemon)
        ids = range(100000, 100400)
        for id in ids:
            self.assertEqual(self.run_status(id, "exit 0"), ("answered", 1))
        self.assertEqual(self.kill(ids[0]), 1)  # ended, still remembered
        self.assertEqual(self.kill(ids[-1]), 1)
        time.sleep(RETENTION_SECONDS + 5)
        self.assertEqual(self.kill(ids[0]), 3)
        self.assertEqual(self.kill(ids[-1]), 3)
        # Allocator noise and the log's buffers aside, the daemon is back where it was.
        self.assertLess(resident_kib(daemon), before + 4096)


if __name__ == "__main__":
    testhost.main()
