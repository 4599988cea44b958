#!/usr/bin/env python3
"""Builds a stand-in image: boot sector with the header, one setup sector, the
fake_image.S stub as protected-mode part, and the kernel's loadable segments
behind it for the stub to copy. With --virtual-delta it patches the kernel's
relocated fields as the image does for a kernel run at a moved virtual
address; --skip-kind leaves one kind unpatched, to see the kernel notice."""
import argparse
import struct
import sys

SETUP_SECTORS = 1
TABLE_SLOTS = 8
SHN_ABS = 0xfff1
R_64, R_PC32, R_32S = 1, 2, 11


def apply_relocations(elf, segments, delta, skip):
    """Patches the segment copies (vaddr, bytearray) for a virtual delta."""
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3a)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    for sh in sections:
        if sh[1] != 4:  # SHT_RELA
            continue
        target = sections[sh[7]]
        if not target[2] & 2:  # SHF_ALLOC
            continue
        symtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], 24):
            r_offset, r_info, _ = struct.unpack_from("<QQq", elf, off)
            kind, sym = r_info & 0xffffffff, r_info >> 32
            shndx, = struct.unpack_from("<H", elf, symtab[4] + sym * 24 + 6)
            if kind == R_64 and shndx != SHN_ABS:
                name, size, fmt, sign = "64", 8, "<Q", 1
            elif kind == R_32S and shndx != SHN_ABS:
                name, size, fmt, sign = "32s", 4, "<I", 1
            elif kind == R_PC32 and shndx == SHN_ABS:
                name, size, fmt, sign = "inverse", 4, "<I", -1
            else:
                continue
            if name == skip:
                continue
            for vaddr, data in segments:
                if vaddr <= r_offset < vaddr + len(data):
                    at = r_offset - vaddr
                    v, = struct.unpack_from(fmt, data, at)
                    struct.pack_into(fmt, data, at, (v + sign * delta) % (1 << (8 * size)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stub", required=True, help="flat binary of fake_image.S")
    ap.add_argument("--kernel", required=True, help="kernel ELF")
    ap.add_argument("--output", required=True)
    ap.add_argument("--virtual-delta", type=lambda v: int(v, 0), default=0)
    ap.add_argument("--skip-kind", choices=["64", "32s", "inverse"])
    a = ap.parse_args()

    stub = bytearray(open(a.stub, "rb").read())
    elf = open(a.kernel, "rb").read()
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        sys.exit("make_fake_image: kernel is not an ELF64 file")
    entry, phoff = struct.unpack_from("<QQ", elf, 0x18)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    segments = []
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, p_paddr, p_filesz = struct.unpack_from(
            "<IIQQQQ", elf, phoff + i * phentsize)
        if p_type == 1 and p_filesz:
            segments.append((p_paddr, p_vaddr, bytearray(elf[p_offset:p_offset + p_filesz])))
    if a.virtual_delta:
        apply_relocations(elf, [(v, d) for _, v, d in segments], a.virtual_delta, a.skip_kind)
    if len(segments) >= TABLE_SLOTS:
        sys.exit("make_fake_image: too many segments")

    # The table is the last (TABLE_SLOTS * 3 + 1) quadwords of the stub.
    table = len(stub) - (TABLE_SLOTS * 3 + 1) * 8
    body = bytearray(stub)
    for n, (paddr, _, data) in enumerate(segments):
        while len(body) % 16:
            body.append(0)
        struct.pack_into("<QQQ", stub, table + n * 24, len(body), paddr, len(data))
        body += data
    struct.pack_into("<Q", stub, table + TABLE_SLOTS * 24, entry)
    body[:len(stub)] = stub

    head = bytearray((SETUP_SECTORS + 1) * 512)
    head[0x1f1] = SETUP_SECTORS
    struct.pack_into("<I", head, 0x1f4, (len(body) + 15) // 16)
    struct.pack_into("<H", head, 0x1fe, 0xaa55)
    head[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", head, 0x206, 0x020f)
    head[0x211] = 1
    struct.pack_into("<I", head, 0x230, 0x200000)
    struct.pack_into("<I", head, 0x238, 2047)
    head[0x1e0:0x1f1] = b"\xff" * 0x11
    open(a.output, "wb").write(head + body)


if __name__ == "__main__":
    main()
