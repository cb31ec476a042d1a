#!/usr/bin/env bash
# The unit tests under ThreadSanitizer (as root, after scripts/install-deps.sh), in build-tsan/.
# Debian's gRPC and Abseil are not instrumented: tests/tsan.supp says what each suppression is for.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build-tsan -DQO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp"
cd build-tsan && ctest --output-on-failure --timeout 900 -L unit
