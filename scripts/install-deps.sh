#!/usr/bin/env bash
# Installs every Debian package the daemon, its tests and benchmarks need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler \
  libspdlog-dev libfmt-dev libseccomp-dev libnghttp2-dev libnftnl-dev libmnl-dev \
  iproute2 bridge-utils util-linux iptables procps \
  libgtest-dev busybox-static python3 python3-grpcio python3-protobuf python3-h2 \
  python3-prometheus-client \
  clang libclang-rt-14-dev bubblewrap strace mmdebstrap \
  qemu-system-x86 kmod cpio \
  dpkg-dev lintian systemd
