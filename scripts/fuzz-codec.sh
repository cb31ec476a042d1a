#!/usr/bin/env bash
# Builds the codec's libFuzzer target with clang++ (ASan and UBSan on) into fuzz-codec/, apart from
# the g++ build, and runs it for the given number of seconds (default 60) on the corpus kept there.
# Further arguments go to libFuzzer. A crash leaves its input in fuzz-codec/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
out=fuzz-codec
mkdir -p "$out/corpus"
cxx=$(command -v clang++-14 || command -v clang++)
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.)
# clang 14 cannot compile libstdc++'s <expected>; a newer clang can.
if ! printf '#include <expected>\nstd::expected<int, int> e;\n' |
    "$cxx" -std=c++2b -fsyntax-only -x c++ - 2>/dev/null; then
  flags+=(-isystem tests/sandbox-grpc/fuzz-compat)
fi
"$cxx" "${flags[@]}" sandbox-grpc/codec.cpp base/text.cpp tests/sandbox-grpc/codec_fuzz.cpp -lfmt \
  -o "$out/codec_fuzz"
"$out/codec_fuzz" -max_total_time="$seconds" -max_len=512 -artifact_prefix="$out/" "$@" "$out/corpus"
