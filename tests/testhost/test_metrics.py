"""What operators see: the live runs (ListSandboxes, `qo-sandbox ps`) and the metrics
(GetMetrics, `qo-sandbox metrics` and the file for node-exporter's text-file collector), after a
known mix of runs, read with the client binary and Prometheus's own text parser."""

import json
import os
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testhost  # noqa: E402
from test_service import make_root, sandbox_calls  # noqa: E402

testhost.WANT_TEXTFILE_DIR = True

CLIENT = os.environ.get("QO_SANDBOX_CLIENT")
METRICS_FILE = testhost.TEXTFILE_DIR + "/qo_sandboxd.prom"
NOBODY = 65534
MiB = 1 << 20


def client(*args, user=None):
    done = subprocess.run([CLIENT] + list(args), capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, cwd="/",
                          **({} if user is None else {"user": user, "group": user,
                                                      "extra_groups": []}))
    return done.returncode, done.stdout, done.stderr


def samples(text):
    """{(sample name, sorted labels): value} as Prometheus's parser reads `text`."""
    from prometheus_client.parser import text_string_to_metric_families
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return found


def value(found, name, **labels):
    return found[(name, tuple(sorted(labels.items())))]



class MetricsTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        import sandbox_pb2
        self.pb = sandbox_pb2
        self.host = testhost.TestHost()
        self.host.start()
        self.addCleanup(self.host.stop)
        self.root = make_root("/tmp/root")
        self.channel = self.host.channel()
        self.addCleanup(self.channel.close)
        self._run, self._kill = sandbox_calls(self.channel, self.pb)

    def run_sandbox(self, id, executable, *args, **fields):
        request = self.pb.RunSandboxRequest(id=id, executable=executable, args=list(args),
                                            rootfs=self.root, **fields)
        responses = list(self._run(request, timeout=300))
        self.assertEqual(len(responses), 1)
        return responses[0]

    def listed(self):
        code, out, err = client("ps", "--json")
        self.assertEqual((code, err), (0, ""))
        return json.loads(out)

    def test_a_known_mix_of_runs_is_counted_exactly(self):
        self.assertEqual(self.listed(), [])
        self.assertEqual(client("ps")[1].split(), ["ID", "CALLER", "UID", "NETWORK", "RUNNING",
                                                   "MEMORY", "CPU", "EXECUTABLE"])

        self.assertEqual(self.run_sandbox(1, "/bin/true").status, 1)
        self.assertEqual(self.run_sandbox(2, "/bin/sh", "-c", "exit 3").status, 2)
        self.assertEqual(self.run_sandbox(3, "/bin/sleep", "60", timeout=1).status, 3)
        # dd holds its whole 200 MB block in memory, far beyond the limit.
        oom = self.run_sandbox(5, "/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=200M", "count=1",
                               memory_limit=32 * MiB)
        self.assertEqual(oom.status, 2)
        self.assertTrue(oom.stats.oom_killed)
        # Name look-ups through the daemon's forwarder, answered by the test's name server.
        self.assertEqual(self.run_sandbox(6, "/bin/sh", "-c",
                                          "nslookup outside.test 172.21.86.173").status, 1)
        looked_up = len(self.host.name_server.query_log())
        self.assertGreater(looked_up, 0)

        # A live run, listed with its fields while it runs, then killed.
        before_ms = int(time.time() * 1000)
        killed = []
        runner = threading.Thread(target=lambda: killed.append(
            self.run_sandbox(4, "/bin/sleep", "60", uid=NOBODY)))
        runner.start()
        self.addCleanup(runner.join, 120)
        listed = testhost.wait_until(lambda: [s for s in self.listed() if "memory_bytes" in s],
                            "the live run's usage")
        after_ms = int(time.time() * 1000)
        self.assertEqual(len(listed), 1, listed)
        run = listed[0]
        self.assertEqual({k: run[k] for k in ("id", "caller_uid", "uid", "executable",
                                              "network_mode")},
                         {"id": "4", "caller_uid": 0, "uid": NOBODY, "executable": "/bin/sleep",
                          "network_mode": "NETWORK_OUTBOUND"})
        self.assertLessEqual(before_ms, int(run["started_unix_ms"]))
        self.assertLessEqual(int(run["started_unix_ms"]), after_ms)
        # The sandbox's init and sleep, each with some resident memory.
        self.assertGreater(int(run["memory_bytes"]), 0)
        self.assertGreaterEqual(int(run["cpu_time_ns"]), 0)
        code, table, _ = client("ps")
        self.assertEqual(code, 0)
        lines = table.splitlines()
        self.assertEqual(len(lines), 2, table)
        self.assertEqual(lines[1].split()[:4], ["4", "0", str(NOBODY), "outbound"])
        self.assertTrue(lines[1].endswith("  /bin/sleep"), table)
        during = samples(client("metrics")[1])
        self.assertEqual(value(during, "qo_sandboxd_runs_live"), 1)
        # The live run holds one warm network slot; more are made ready for the next runs.
        self.assertEqual(value(during, "qo_sandboxd_pool_slots", state="in_use"), 1)
        testhost.wait_until(lambda: value(samples(client("metrics")[1]), "qo_sandboxd_pool_slots",
                                 state="ready") >= 2, "slots of both kinds made ready")

        # Callers outside the group see nothing.
        for args in (["ps"], ["metrics"]):
            code, out, err = client(*args, user=NOBODY)
            self.assertEqual((code, out), (70, ""), err)
            self.assertIn("gRPC status 7", err)
            self.assertIn("only root and members of the group qo-sandbox", err)

        self.assertEqual(client("kill", "4"), (0, "killed\n", ""))
        runner.join(120)
        self.assertEqual(killed[0].status, 2)
        self.assertEqual(self.listed(), [])
        self.assertEqual(len(client("ps")[1].splitlines()), 1)
        # The ended run's slot is torn down, off its path.
        testhost.wait_until(lambda: (lambda found: value(found, "qo_sandboxd_pool_slots", state="in_use") == 0
                            and value(found, "qo_sandboxd_pool_slots", state="cleaning") == 0)(
                                samples(client("metrics")[1])), "the slot torn down")

        code, text, err = client("metrics")
        self.assertEqual((code, err), (0, ""))
        found = samples(text)
        expected = {
            ("qo_sandboxd_runs_total", (("status", "success"),)): 2,
            ("qo_sandboxd_runs_total", (("status", "failed"),)): 3,  # exit 3, OOM, killed
            ("qo_sandboxd_runs_total", (("status", "timed_out"),)): 1,
            ("qo_sandboxd_runs_live", ()): 0,
            ("qo_sandboxd_oom_kills_total", ()): 1,
            ("qo_sandboxd_kills_total", ()): 1,
            ("qo_sandboxd_calls_refused_total", (("reason", "not_a_member"),)): 2,
            ("qo_sandboxd_calls_refused_total", (("reason", "unidentified"),)): 0,
            ("qo_sandboxd_calls_refused_total", (("reason", "lookup_failed"),)): 0,
            ("qo_sandboxd_calls_refused_total", (("reason", "bad_request"),)): 0,
            ("qo_sandboxd_calls_refused_total", (("reason", "id_in_use"),)): 0,
        }
        self.assertEqual({key: found.get(key) for key in expected}, expected)
        # Each query the name server saw ends once, answered or (a slow answer, on a loaded
        # machine) with SERVFAIL; an answer still on its way when the run ended is not counted.
        answered = value(found, "qo_sandboxd_dns_queries_total", result="answered")
        servfail = value(found, "qo_sandboxd_dns_queries_total", result="servfail")
        self.assertGreaterEqual(answered, 1)
        self.assertLessEqual(answered + servfail, looked_up)
        for histogram in ("qo_sandboxd_run_start_seconds", "qo_sandboxd_run_duration_seconds"):
            buckets = sorted((float(labels[0][1]), count) for (name, labels), count in found.items()
                             if name == histogram + "_bucket")
            counts = [count for _, count in buckets]
            self.assertEqual(counts, sorted(counts), histogram)  # cumulative
            self.assertEqual(buckets[-1], (float("inf"), 6), histogram)
            self.assertEqual(value(found, histogram + "_count"), 6)
            self.assertGreater(value(found, histogram + "_sum"), 0)
        # The one-second time limit alone makes a run last that long.
        self.assertGreater(value(found, "qo_sandboxd_run_duration_seconds_sum"), 1)
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes",
                     "process_virtual_memory_bytes", "process_open_fds", "process_max_fds"):
            self.assertGreater(value(found, name), 0, name)
        self.assertLess(abs(value(found, "process_start_time_seconds") - time.time()), 3600)

        # The file holds the same counts once it has been written again (every ten seconds).
        def file_counts():
            with open(METRICS_FILE) as f:
                in_file = samples(f.read())
            return {key: in_file.get(key) for key in expected} == expected and in_file
        in_file = testhost.wait_until(file_counts, "the metrics file with the counts", limit=60)
        self.assertEqual(value(in_file, "qo_sandboxd_run_start_seconds_count"), 6)
        self.assertEqual(stat.S_IMODE(os.stat(METRICS_FILE).st_mode), 0o644)
        self.assertEqual(os.listdir(testhost.TEXTFILE_DIR), ["qo_sandboxd.prom"])

    def test_refusals_are_counted_by_reason(self):
        # A live id taken again, and a request that does not decode.
        runner = threading.Thread(target=lambda: self.run_sandbox(7, "/bin/sleep", "60"))
        runner.start()
        self.addCleanup(runner.join, 120)
        testhost.wait_until(lambda: self.listed(), "the live run")
        import grpc
        with self.assertRaises(grpc.RpcError) as taken:
            self.run_sandbox(7, "/bin/true")
        self.assertEqual(taken.exception.code(), grpc.StatusCode.ALREADY_EXISTS)
        raw = self.channel.unary_stream("/qo.sandbox.Sandboxd/ListSandboxes",
                                        request_serializer=lambda b: b,
                                        response_deserializer=lambda b: b)
        with self.assertRaises(grpc.RpcError) as broken:
            list(raw(b"\x0a\x05ab", timeout=60))  # a field longer than the message
        self.assertEqual(broken.exception.code(), grpc.StatusCode.INTERNAL)
        self.assertEqual(client("kill", "7"), (0, "killed\n", ""))
        runner.join(120)
        found = samples(client("metrics")[1])
        self.assertEqual(value(found, "qo_sandboxd_calls_refused_total", reason="id_in_use"), 1)
        self.assertEqual(value(found, "qo_sandboxd_calls_refused_total", reason="bad_request"), 1)
        self.assertEqual(value(found, "qo_sandboxd_runs_total", status="failed"), 1)


if __name__ == "__main__":
    testhost.main()
