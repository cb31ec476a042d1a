#!/usr/bin/env bash
# Soak test of qo-sandboxd (as root; not part of the default test run): a thousand sandbox runs
# and kills back to back with a few concurrent clients, then the daemon's descriptors, threads,
# mounts, cgroups and children must be back at their idle counts and every call answered. The
# daemon runs in private mount and network namespaces made for the soak, never on the bare host.
#   bash scripts/soak.sh [BUILD_DIR]       (default: build)
# QO_SOAK_RUNS (1000), QO_SOAK_CLIENTS (3) and QO_SOAK_MINUTES (20) bound it.
# With --registry first, the soak of the registry's retention instead (tests/soak/registry_soak.py):
# 100 000 runs with distinct ids, then the daemon's memory after the retention of ended runs.
set -euo pipefail
soak=soak_host.py
if [[ ${1:-} == --registry ]]; then
  soak=registry_soak.py
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cmake --build "$build" --target qo-sandboxd qo_sandbox_python >/dev/null
export QO_SANDBOXD=$build/daemon/qo-sandboxd
export QO_MAKE_ROOTFS=$root/tests/support/make-rootfs.sh
export QO_PYTHON_PROTO_DIR=$build/python
export PYTHONPATH=$root/tests/testhost
exec timeout --signal=KILL 3600 /usr/bin/python3 "$root/tests/soak/$soak"
