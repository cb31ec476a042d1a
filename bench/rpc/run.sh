#!/usr/bin/env bash
# Benchmarks of the RPC path (as root): RunSandbox round trip against bwrap, the client's run and
# 100 MB streamed against bwrap, a streaming soak, cheap calls per second with 1, 8 and 64
# clients, and the daemon's memory and threads. The daemon runs in private
# mount and network namespaces made for the run, never on the bare host.
#   bash bench/rpc/run.sh [BUILD_DIR]      (default: build; builds qo-sandboxd and rpc_bench)
# QO_BENCH_CALLS, QO_BENCH_SECONDS, QO_BENCH_CLIENTS, QO_BENCH_ONLY, QO_BENCH_STREAM_ROUNDS,
# QO_BENCH_SOAK and QO_BENCH_PROFILE=1: see bench_host.py.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target qo-sandboxd qo-sandbox rpc_bench qo_sandbox_python >/dev/null
export QO_SANDBOXD=$build/daemon/qo-sandboxd
export QO_RPC_BENCH=$build/bench/rpc/rpc_bench
export QO_SANDBOX_CLIENT=$build/client/qo-sandbox
export QO_MAKE_ROOTFS=$root/tests/support/make-rootfs.sh
export QO_PYTHON_PROTO_DIR=$build/python
export PYTHONPATH=$root/tests/testhost
exec /usr/bin/python3 "$root/bench/rpc/bench_host.py"
