#!/usr/bin/env python3
"""Runs one fuzz target for a bounded time from seeds made for it.

usage: run_fuzz.py NAME FUZZER SECONDS BUILD_DIR

The seeds of each target are real inputs of its kind (streams made by xz,
the boot tests' command lines, an ELF from the build, ...); the fuzzer
mutates from there. The corpus and any crashing input go to the run's own
directory (tests/support/test_dir.py), kept when the fuzzer found a fault.
"""
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import test_dir  # noqa: E402

# Command lines the boot tests hand the image, and a few option forms.
CMDLINES = [
    b"",
    b"zk.test=32 earlyprintk=serial,ttyS0,115200",
    b"console=uart8250,io,0x3f8,115200n8 zk.test=64",
    b"zk.test=uefi earlyprintk=serial,ttyS0,115200",
    b"zk.keep=1 " + b"x" * 2036,
    b"nokaslr",
    b"earlyprintk=serial,0x2f8,9600 quiet",
    b"console=uart,io,0x3f8 acpi=off acpi_rsdp=0xf0000",
    b"mem=64K memmap=1G$0x10000000 efi=nochunk,debug video=efifb:1024x768-32,mode=3",
    b'  foo="a b" bar= "quoted" =x acpi==y --  no5lvl\t0777 0x1E 18446744073709551616',
]


def xz_seeds(build_dir):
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
            # One control byte (the piece sizes of the multi-call runs), then the stream.
            yield bytes([n * 37 & 0xFF]) + stream
            n += 1


def cmdline_seeds(build_dir):
    # Name selector and value buffer size, then the line.
    for i, line in enumerate(CMDLINES):
        yield bytes([i * 3, (32, 4, 1, 0, 0xFF)[i % 5]]) + line
    yield bytes([0x80, 64]) + b"zk.test\0" + CMDLINES[1] + b" zk.test=again"


def utf16(text):
    return text.decode("latin-1").encode("utf-16-le")


def load_option(description, optional):
    """An EFI_LOAD_OPTION wrapping the real text, as some boot managers pass it."""
    path = bytes([4, 4, 8, 0]) + "\\zk".encode("utf-16-le") + bytes([0x7F, 0xFF, 4, 0])
    return (struct.pack("<IH", 1, len(path)) + description.encode("utf-16-le") + b"\0\0" +
            path + optional)


def load_options_seeds(build_dir):
    for line in CMDLINES:
        yield utf16(line)
    yield utf16(CMDLINES[1]) + b"\0\0trailing"
    yield utf16(b"nokaslr") + b"\x41"  # an odd size
    yield "caf\u00e9 \u20ac \U0001F600 \ud800x".encode("utf-16-le", "surrogatepass")
    yield load_option("Zarku", utf16(CMDLINES[2]))
    yield utf16(b"quiet initrd=a initrd=/b xinitrd=\\a initrd=")


def memory_map_seeds(build_dir):
    # A map shaped like a virtual machine's firmware map: low memory, a hole,
    # loader and boot-services ranges, runtime ranges, ACPI, MMIO at the top.
    ovmf = [
        (7, 0x0, 0xA0, 0), (7, 0x100000, 0x700, 0), (10, 0x800000, 0x8, 0),
        (7, 0x808000, 0x3, 0), (10, 0x80B000, 0x1, 0), (7, 0x80C000, 0x4, 0),
        (10, 0x810000, 0xF0, 0), (4, 0x900000, 0x100, 0), (7, 0xA00000, 0x3E00, 0),
        (1, 0x4800000, 0x1C0, 0), (2, 0x49C0000, 0x200, 0), (3, 0x4BC0000, 0x80, 0),
        (7, 0x4C40000, 0x1A000, 0), (9, 0x7EC40000, 0x10, 0), (6, 0x7EC50000, 0x40, 0),
        (5, 0x7EC90000, 0x30, 0), (0, 0x7ECC0000, 0x20, 0), (7, 0x7ECE0000, 0x1000, 1 << 18),
        (11, 0xB0000000, 0x10000, 0), (11, 0xFFC00000, 0x400, 0), (14, 0x100000000, 0x800, 0),
        (15, 0x200000000, 0x10, 0),
    ]
    for stride in (40, 48, 56):
        raw = b""
        for t, start, pages, attr in ovmf:
            raw += struct.pack("<IIQQQQ", t, 0, start, 0, pages, attr).ljust(stride, b"\xee")
        for flags in (0, 6):
            yield b"\0" + struct.pack("<IBB", stride, flags, 3) + raw
    # Through the simulated firmware: regions of type, page number, page count, SP bit.
    regions = b"".join(struct.pack("<BIHB", t, start >> 12, min(pages, 0xFFFF), attr >> 18)
                       for t, start, pages, attr in ovmf)
    yield b"\1" + bytes([2]) + regions
    yield b"\1" + bytes([0x21]) + regions
    many = b"".join(struct.pack("<BIHB", (7, 0)[i % 2], 0x100 + i * 16, 16, 0) for i in range(200))
    yield b"\1" + bytes([0x10]) + many


def elf_seeds(build_dir):
    # Real ELF files of the build: the test kernel, the image parts, the
    # image builder tests' kernel object; the test kernel also packed
    # without its 2 MiB file alignment, small enough to mutate quickly.
    found = False
    for rel in ["tests/kernel/test-kernel.elf", "boot/zk-image-parts.o",
                "tests/loader/test-loader.elf",
                "tests/mkimage/CMakeFiles/zk_mkimage_test_kernel.dir/kernel/kernel.S.o"]:
        path = os.path.join(build_dir, rel)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        found = True
        if len(data) <= 1 << 20:
            yield data
        packed = pack_elf(data)
        if packed:
            yield packed
    if not found:
        raise SystemExit("no ELF file in the build to seed from")


def pack_elf(data):
    """The ELF with the gaps between its sections squeezed out, offsets fixed."""
    if data[:4] != b"\x7fELF" or data[4] != 2:
        return None
    phoff, shoff = struct.unpack_from("<QQ", data, 0x20)
    phnum, shentsize, shnum = struct.unpack_from("<HHH", data, 0x38)
    if shentsize != 64 or not shnum:
        return None
    sections = [list(struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * 64))
                for i in range(shnum)]
    out = bytearray(data[:64 + 56 * phnum] if phoff == 64 else data[:64])
    moved = {}
    for s in sorted(sections, key=lambda s: s[4]):
        if s[1] in (0, 8) or not s[5]:
            continue
        align = max(s[8], 1)
        while len(out) % min(align, 16):
            out.append(0)
        moved[s[4]] = len(out)
        s[4], old = len(out), s[4]
        out += data[old:old + s[5]]
    new_shoff = (len(out) + 7) & ~7
    out += bytes(new_shoff - len(out))
    for s in sections:
        out += struct.pack("<IIQQQQIIQQ", *s)
    struct.pack_into("<Q", out, 0x28, new_shoff)
    if phoff == 64:
        for i in range(phnum):
            at = 64 + 56 * i
            offset = struct.unpack_from("<Q", out, at + 8)[0]
            struct.pack_into("<Q", out, at + 8, moved.get(offset, 0 if offset < 64 else offset))
    else:
        struct.pack_into("<H", out, 0x38, 0)
    return bytes(out) if len(out) <= 1 << 20 else None


def placement_seeds(build_dir):
    # memmap and efi_fake_mem values of the boot tests and the edge cases.
    for mode, value in ((0, b"64M$0x8000000"), (0, b"exactmap,640K@0,1G@1M,64M$0x20000000"),
                        (0, b"1M!16M,1M!32M,1M!48M,1M!64M,1M!80M"), (0, b"2G"),
                        (1, b"64M@0x8000000:0x40000"), (1, b"1G@4G:0x1,1G!8G,")):
        yield bytes([0, mode]) + value
    # Region scans: a chain of three entries, the last looping back, some
    # avoid ranges and regions near the chain.
    chain = bytes([3, 1, 0, 0, 8, 0] + [0] * 16 + [2, 1, 24, 1] + [0] * 16 +
                  [0xc0, 0, 5, 16] + [0] * 17)
    yield bytes([1]) + chain + bytes(range(200))
    yield bytes([1, 0]) + bytes([1, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff] * 30)
    # SRAT bodies: reserved bytes, then memory and processor structures.
    body = bytes(12)
    for base, size, flags in ((0, 0xa0000, 1), (0x100000, 0x3ff00000, 1), (0x40000000, 1 << 30, 3)):
        body += struct.pack("<BBIHQQIIQ", 1, 40, 0, 0, base, size, 0, flags, 0)
    body += bytes([0, 16] + [0] * 14)
    yield bytes([2]) + body
    yield bytes([2]) + body[:-20]
    yield bytes([2]) + bytes(12) + bytes([1, 24]) + bytes(22)


# Instructions the #VC handler meets and a few of every encoding: legacy
# prefixes, REX, the escapes, VEX2, VEX3, EVEX, the emulate prefix.
INSTRUCTIONS = [
    "0fa2", "0f31", "0f01f9", "ec", "66ed", "6766ef", "e471", "f36e", "f3486d", "666666 90",
    "48b80102030405060708", "0f0b78656e0fa2", "0f0b7164610f31", "c44508", "a00102030405060708",
    "6667f32e3e90", "8b0425785634 12", "c5f877", "c4e2f8f2c0", "c4e3790fc105", "62f17f486fc0",
    "62f57c4858c1", "62f17d4872c803", "660f3a0fc108", "f30fb8c0", "660f78c00102", "9a0102030405 3492",
    "c8100002", "f6c012", "ff d0", "66e801020304", "0f20c0", "0f2000", "8fe97801c0", "48 66 90",
]


def insn_seeds(build_dir):
    for i, text in enumerate(INSTRUCTIONS):
        code = bytes.fromhex(text.replace(" ", ""))
        yield bytes([i * 5 & 0x7F | (0x80 if i % 3 else 0)]) + code
    # Stretches of real code: the decoder tool itself.
    path = os.path.join(build_dir, "bin", "zk-insn")
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        for i in range(8):
            at = len(data) // 3 + i * 4099
            yield bytes([1 | 0x80]) + data[at:at + 15]


def insn_peers_seeds(build_dir):
    for seed in insn_seeds(build_dir):
        yield bytes([seed[0] & 0xFE]) + seed[1:]
    yield b"\1" + bytes.fromhex("c5f877")
    yield b"\1" + bytes.fromhex("62050102030405")


SEEDS = {
    "placement": placement_seeds,
    "xz": xz_seeds,
    "cmdline": cmdline_seeds,
    "load_options": load_options_seeds,
    "memory_map": memory_map_seeds,
    "elf": elf_seeds,
    "insn": insn_seeds,
    "insn_peers": insn_peers_seeds,
}


def fuzz(name, fuzzer, seconds, build_dir):
    work = os.environ["TMPDIR"]
    corpus = os.path.join(work, "corpus")
    os.makedirs(corpus)
    for i, seed in enumerate(SEEDS[name](build_dir)):
        with open(os.path.join(corpus, "seed%02d" % i), "wb") as f:
            f.write(seed)
    run = subprocess.run([fuzzer, "-max_total_time=%d" % int(seconds), "-timeout=30",
                          "-rss_limit_mb=4096", "-print_final_stats=1",
                          "-artifact_prefix=" + os.path.join(work, name + "-"), corpus])
    return run.returncode


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    name, fuzzer, seconds, build_dir = sys.argv[1:5]
    return test_dir.run("fuzz." + name, lambda: fuzz(name, fuzzer, seconds, build_dir),
                        os.path.join(build_dir, "test-tmp"))


if __name__ == "__main__":
    sys.exit(main())
