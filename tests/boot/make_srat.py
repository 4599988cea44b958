#!/usr/bin/env python3
"""Writes an ACPI SRAT (static resource affinity table) file for QEMU's
-acpitable option: one memory affinity structure per range, enabled, and
hot-pluggable where asked; checksum right.

  make_srat.py --output FILE [--fixed BASE:SIZE ...] [--hotplug BASE:SIZE ...]
               [--zero-length-subtable]
"""
import argparse
import struct
import sys

ENABLED = 1
HOT_PLUGGABLE = 2


def memory_affinity(base, size, flags, domain=0):
    return struct.pack("<BBIHQQIIQ", 1, 40, domain, 0, base, size, 0, flags, 0)


def srat(ranges, zero_length_subtable=False):
    """ranges: (base, size, hot_pluggable) tuples."""
    body = struct.pack("<IQ", 1, 0)  # reserved fields after the header
    for i, (base, size, hot) in enumerate(ranges):
        body += memory_affinity(base, size, ENABLED | (HOT_PLUGGABLE if hot else 0), i)
    if zero_length_subtable:
        body += bytes([0, 0, 0, 0])
    length = 36 + len(body)
    header = struct.pack("<4sIBB6s8sI4sI", b"SRAT", length, 3, 0, b"ZARKU ", b"ZKSRAT  ", 1,
                         b"ZK  ", 1)
    table = bytearray(header + body)
    table[9] = (-sum(table)) & 0xff
    return bytes(table)


def parse_range(text):
    base, size = text.split(":")
    return int(base, 0), int(size, 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--output", required=True)
    ap.add_argument("--fixed", action="append", default=[], type=parse_range)
    ap.add_argument("--hotplug", action="append", default=[], type=parse_range)
    ap.add_argument("--zero-length-subtable", action="store_true")
    a = ap.parse_args()
    ranges = [(b, s, False) for b, s in a.fixed] + [(b, s, True) for b, s in a.hotplug]
    with open(a.output, "wb") as f:
        f.write(srat(ranges, a.zero_length_subtable))
    return 0


if __name__ == "__main__":
    sys.exit(main())
