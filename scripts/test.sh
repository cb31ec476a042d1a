#!/usr/bin/env bash
# Installs what the tests need, builds the real Debian root for the real-program tests once per machine
# (scripts/make-test-root.sh), builds everything and runs the whole test suite (as root), then the
# unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer, and last the Debian
# package's checks (built from a clean clone of the committed tree). The ThreadSanitizer run is
# scripts/test-tsan.sh: on some machines its start-up alone takes a minute a test binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Without it (no apt mirror reachable, say) the real-program tests and benchmarks say so and skip.
bash scripts/make-test-root.sh > /dev/null ||
  echo "warning: the real Debian root could not be built; its tests will be skipped" >&2
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build && ctest --output-on-failure --timeout 900)
# Only the unit tests run under the sanitizers, so only their programs are built there.
cmake -S . -B build-asan -G Ninja -DQO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan --target unit_tests
(cd build-asan && ctest --output-on-failure --timeout 900 -L unit)
bash tests/package/check-package.sh
