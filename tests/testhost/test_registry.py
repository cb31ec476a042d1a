"""KillSandbox around a run's start, and ended runs remembered for a while."""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import ServiceCase  # noqa: E402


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

    def test_ended_runs_are_remembered_within_the_retention(self):
        # Their end after the retention is the registry's unit test's (with a retention of
        # 200 ms), and the daemon's memory over many ids the registry soak's
        # (scripts/soak.sh --registry): this test does not wait out the daemon's 60 s.
        for id in (100000, 100001):
            self.assertEqual(self.run_status(id, "exit 0"), ("answered", 1))
        self.assertEqual(self.kill(100000), 1)  # ended, still remembered: nothing to signal
        self.assertEqual(self.kill(100001), 1)
        self.assertEqual(self.kill(100002), 3)  # never seen

if __name__ == "__main__":
    testhost.main()
