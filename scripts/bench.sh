#!/usr/bin/env bash
# Builds the benchmarks without sanitizers, with the default build type, and
# runs them: first zk-unxz against xz and 7-Zip as whole processes on one
# thread (bench/whole_process.py), then the decoder in process against
# liblzma on the same stream. zk_bench_xz is the decoder compiled as the
# image compiles it; the hosted build of the same sources follows for
# comparison. Arguments go to the in-process benchmarks.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
cmake -S . -B build-bench -G Ninja -DZK_SANITIZE=OFF -DZK_BENCH=ON
cmake --build build-bench --target zk_bench_xz zk_bench_xz_hosted zk-unxz
python3 bench/whole_process.py --unxz build-bench/bin/zk-unxz --work build-bench/bench-data
# The same stream in process. Repetitions of the two decoders alternate, so
# that a change of load on the machine weighs on both alike.
corpus=--corpus=build-bench/bench-data/x86-corpus
build-bench/bin/zk_bench_xz --benchmark_enable_random_interleaving=true "$corpus" "$@"
build-bench/bin/zk_bench_xz_hosted --benchmark_enable_random_interleaving=true "$corpus" "$@"
