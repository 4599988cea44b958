#!/usr/bin/env python3
"""Writes decompressed payloads that the image must refuse, made from the test
kernel: one with a broken ELF magic, one whose first loadable segment claims
4 KiB alignment, one with more program headers than the boot heap holds."""
import argparse
import struct


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--bad-elf", required=True)
    ap.add_argument("--bad-align", required=True)
    ap.add_argument("--many-phdrs", required=True)
    a = ap.parse_args()
    elf = bytearray(open(a.kernel, "rb").read())

    bad_elf = bytearray(elf)
    bad_elf[3] = ord("G")
    open(a.bad_elf, "wb").write(bad_elf)

    many = bytearray(elf)
    struct.pack_into("<H", many, 0x38, 0x4000)
    open(a.many_phdrs, "wb").write(many)

    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for i in range(phnum):
        at = phoff + i * phentsize
        if struct.unpack_from("<I", elf, at)[0] == 1:
            struct.pack_into("<Q", elf, at + 0x30, 0x1000)
            break
    else:
        raise SystemExit("make_payloads: no loadable segment in the kernel")
    open(a.bad_align, "wb").write(elf)


if __name__ == "__main__":
    main()
