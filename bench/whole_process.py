#!/usr/bin/env python3
"""Whole-process decoding speed of zk-unxz against xz and 7-Zip, single thread.

Builds (once, kept in the work directory) a stream of about 60 MiB of the
machine's own x86 programs and libraries compressed as a kernel is
(x86 filter, LZMA2 preset 9e, CRC32), checks that every decoder gives the
input back byte for byte, then times repetitions in which the decoders take
turns, and prints the median times and the two ratios, by wall-clock time
and by the processor time each process used (user and system), which a
busy machine disturbs less.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

CORPUS_MIB = 60


def make_corpus(path, limit):
    files = []
    for top in ("/usr/lib", "/usr/bin"):
        for root, _dirs, names in os.walk(top):
            for name in names:
                p = os.path.join(root, name)
                try:
                    if os.path.islink(p) or not os.path.isfile(p) or os.path.getsize(p) <= 4096:
                        continue
                except OSError:
                    continue
                files.append(p)
    files.sort()
    total = 0
    with open(path + ".tmp", "wb") as out:
        for p in files:
            try:
                with open(p, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if data[:4] != b"\x7fELF":
                continue
            out.write(data)
            total += len(data)
            if total >= limit:
                break
    if total < limit:
        sys.exit(f"bench: found only {total} bytes of ELF files")
    os.replace(path + ".tmp", path)


def ensure_stream(work):
    raw = os.path.join(work, "x86-corpus")
    packed = raw + ".xz"
    if not (os.path.exists(raw) and os.path.exists(packed)):
        print(f"bench: building a {CORPUS_MIB} MiB stream in {work} (about a minute, once)",
              flush=True)
        make_corpus(raw, CORPUS_MIB << 20)
        with open(raw, "rb") as i, open(packed + ".tmp", "wb") as o:
            subprocess.run(["xz", "--x86", "--lzma2=preset=9e", "--check=crc32", "-T1", "-c"],
                           stdin=i, stdout=o, check=True)
        os.replace(packed + ".tmp", packed)
    return raw, packed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--unxz", required=True, help="zk-unxz to measure")
    ap.add_argument("--work", required=True, help="directory for the stream")
    ap.add_argument("--repetitions", type=int, default=11)
    args = ap.parse_args()

    for tool, package in (("xz", "xz-utils"), ("7zz", "7zip")):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} not found (Debian package {package})")
    raw, packed = ensure_stream(args.work)
    decoders = [
        ("zk-unxz", [args.unxz, packed]),
        ("xz -dc -T1", ["xz", "-dc", "-T1", packed]),
        ("7zz e -so -mmt1", ["7zz", "e", "-so", "-mmt1", packed]),
    ]

    with open(raw, "rb") as f:
        expected = f.read()
    for name, cmd in decoders:
        got = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        if got != expected:
            sys.exit(f"bench: {name} does not give the input back")
    print(f"stream: {os.path.getsize(packed)} bytes, {len(expected)} bytes decoded")

    wall = {name: [] for name, _ in decoders}
    cpu = {name: [] for name, _ in decoders}
    with open(os.devnull, "wb") as null:
        for rep in range(args.repetitions):
            # Each round in another order, so that no decoder always runs
            # right after the same one.
            order = decoders[rep % len(decoders):] + decoders[:rep % len(decoders)]
            for name, cmd in order:
                start = time.perf_counter()
                child = subprocess.Popen(cmd, stdout=null, stderr=subprocess.DEVNULL)
                _, status, usage = os.wait4(child.pid, 0)
                wall[name].append(time.perf_counter() - start)
                if status != 0:
                    sys.exit(f"bench: {name} failed")
                cpu[name].append(usage.ru_utime + usage.ru_stime)

    mib = len(expected) / (1 << 20)
    for label, times in (("wall", wall), ("CPU", cpu)):
        median = {name: statistics.median(t) for name, t in times.items()}
        for name, _ in decoders:
            print(f"{name:16s} {label:4s} median {median[name] * 1000:8.1f} ms"
                  f"  {mib / median[name]:7.1f} MiB/s  (of {args.repetitions})")
        ours = median["zk-unxz"]
        print(f"whole-process ratio, {label} time (xz / zk-unxz):  "
              f"{median['xz -dc -T1'] / ours:.3f}")
        print(f"whole-process ratio, {label} time (7zz / zk-unxz): "
              f"{median['7zz e -so -mmt1'] / ours:.3f}")


if __name__ == "__main__":
    main()
