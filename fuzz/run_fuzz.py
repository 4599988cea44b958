#!/usr/bin/env python3
"""Runs a decoder fuzz target for a bounded time from seeds made by xz.

usage: run_fuzz.py FUZZER CORPUS_DIR SECONDS

Each seed is one control byte (the piece sizes of the multi-call runs)
followed by a stream; the fuzzer mutates from there.
"""
import os
import random
import shutil
import subprocess
import sys


def seeds():
    rng = random.Random(7)
    code = bytes(rng.choice([0xE8, 0xE9, 0x48, 0x89, 0x00, 0xC3]) for _ in range(3000))
    inputs = [b"", b"a", b"hello, zarku\n" * 40, bytes(rng.getrandbits(8) for _ in range(600)), code]
    options = [
        ["-0"],
        ["-6", "--check=none"],
        ["--x86", "--lzma2=preset=1,dict=4KiB"],
        ["--x86", "--lzma2=lc=4,lp=0,pb=0"],
        ["--block-size=700"],
    ]
    n = 0
    for data in inputs:
        for opts in options:
            stream = subprocess.run(
                ["xz", "-c", "--format=xz", "--check=crc32", *opts],
                input=data, stdout=subprocess.PIPE, check=True).stdout
            yield bytes([n * 37 & 0xFF]) + stream
            n += 1


def main():
    fuzzer, corpus, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus)
    for i, seed in enumerate(seeds()):
        with open(os.path.join(corpus, "seed%02d" % i), "wb") as f:
            f.write(seed)
    run = subprocess.run([fuzzer, "-max_total_time=%d" % seconds, "-timeout=30",
                          "-rss_limit_mb=4096", "-print_final_stats=1",
                          "-artifact_prefix=" + corpus + "/../", corpus])
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
