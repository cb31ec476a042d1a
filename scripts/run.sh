#!/usr/bin/env bash
# Installs what the daemon needs, builds it and runs it in the foreground (as root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/daemon/qo-sandboxd
