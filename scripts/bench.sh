#!/usr/bin/env bash
# Builds the benchmarks in a release build without sanitizers and runs them.
# zk_bench_xz is the decoder compiled as the image compiles it; the hosted
# build of the same sources follows for comparison.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
cmake -S . -B build-bench -G Ninja -DZK_SANITIZE=OFF -DZK_BENCH=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench --target zk_bench_xz zk_bench_xz_hosted
# Repetitions of the two decoders alternate, so that a change of load on the
# machine weighs on both alike.
build-bench/bin/zk_bench_xz --benchmark_enable_random_interleaving=true "$@"
build-bench/bin/zk_bench_xz_hosted --benchmark_enable_random_interleaving=true "$@"
# The instruction decoder (image flags) against Zydis in minimal mode.
cmake --build build-bench --target zk_bench_insn
build-bench/bin/zk_bench_insn --benchmark_enable_random_interleaving=true "$@"
