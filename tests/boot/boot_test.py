#!/usr/bin/env python3
"""QEMU boot tests: boots an image through zk-qemu and checks the guest's
serial report and the exit status against a table of cases.

  boot_test.py --list GROUP           names of the cases of GROUP
  boot_test.py --build-dir DIR CASE   runs one case
"""
import argparse
import hashlib
import lzma
import os
import re
import struct
import subprocess
import struct
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import make_srat  # noqa: E402
import test_dir  # noqa: E402

EARLY = "earlyprintk=serial,ttyS0,115200"
# zk-qemu's statuses of its own
FIRMWARE_FALLBACK = 122
HALTED = 123
KEEP_MARKER = int.from_bytes(b"ZK-KEEP!", "little")
INITRD = bytes(range(0x30, 0x30 + 40)) * 100

KERNEL_OK = [
    r"^result: ok$",
    r"^interrupts: off$",
    r"^cpu-mode: 64-bit$",
    r"^paging: on$",
    r"^header-magic: HdrS$",
    r"^run-aligned: yes$",
    r"^in-usable-memory: yes$",
    r"^reloc-calls: ok$",
    r"^relocations: 8 checked, 0 wrong$",
]
# The boot-protocol paths enter the kernel on the image's own identity map,
# with its exception table torn down.
OWN_MAP = [r"^identity-map: ok$", r"^idt-limit: 0x0$", r"^idt-base: 0x0$",
           r"^cr3: 0x[0-9a-f]+$"]
FOUR_LEVEL = [r"^paging-levels: 4$"]
FIVE_LEVEL = [r"^paging-levels: 5$"]
# Where the image put the kernel is the placement checker's business (below);
# every legacy boot finds the firmware's root pointer.
IMAGE_OK = KERNEL_OK + OWN_MAP + FOUR_LEVEL + [r"^sentinel: 0x0$", r"^rsdp: valid rev [0-9]+$"]
# With "nokaslr" the kernel runs at its link address: no relocation applied.
AT_LINK = [r"^virtual-delta: 0x0$", r"^load-flags: 0x1$"]
NOKASLR_MESSAGE = [r"\n\nKASLR disabled: 'nokaslr' on cmdline\.\n\n"]
NO_SLOT_MESSAGE = [r"\n\nPhysical KASLR disabled: no suitable memory region!\n\n"]
SANITISED = [
    r"^sentinel: 0x0$",
    r"^cmdline-high: 0x0$",
    r"^initrd-address-high: 0x0$",
    r"^initrd-size-high: 0x0$",
    # the loader's pointer is cleared, then the firmware's is found
    r"^rsdp: valid rev [0-9]+$",
    r"^unkept-nonzero: 0$",
    r"^display-id-nonzero: 0$",
    r"^keyboard-status: 0x0$",
    r"^reserved-26c-nonzero: 0$",
    rf"^reserved-058: {KEEP_MARKER:#x}$",
]
# The UEFI stub always leaves the firmware's details; through the PE entry it
# made the block itself (four header fields, no header magic), through the
# handover entry the firmware's own loader did.
UEFI_OK = [p for p in KERNEL_OK if "header-magic" not in p] + [
    r"^efi-loader: EL64$",
    r"^efi-system-table: 0x[1-9a-f][0-9a-f]*$",
    r"^efi-memory-map-size: 0x[1-9a-f][0-9a-f]*$",
    r"^efi-descriptor-size: 0x[1-9a-f][0-9a-f]*$",
    r"^memory-map-count: [1-9][0-9]*$",
    r"^unkept-nonzero: 0$",
]
# What the efi32 test loader's Exit reports after a sound run.
EFI32_EXIT = [r"^efi32-exit-handle: 0x1a2b3c40$", r"^efi32-canary: intact$",
              r"^efi32-cr3-in-image: yes$"]
# The same under 32-bit firmware (mixed mode): the stub says so, and all it
# handed on lies below 4 GiB.
UEFI32_OK = [p.replace("EL64", "EL32") for p in UEFI_OK] + [
    r"^efi-system-table: 0x[0-9a-f]{1,8}$",
    r"^efi-memory-map: 0x[0-9a-f]{1,8}$",
    r"^boot-block: 0x[0-9a-f]{1,8}$",
    r"^efi-system-table-signature: ok$",
    r"^efi-config-table-count: [1-9][0-9]*$",
    r"^efi-config-table: 0x[0-9a-f]+ 0x[0-9a-f]{1,8}$",
]
UEFI_PE_BLOCK = [r"^protocol-version: 0x0$", r"^loader-type: 0x21$",
                 r"^reserved-26c-nonzero: 0$",
                 r"^cmdline-address: 0x[1-9a-f][0-9a-f]*$"]
UEFI_HANDOVER_BLOCK = [r"^header-magic: HdrS$", r"^protocol-version: 0x20f$",
                       r"^loader-type: 0xb0$"]
STUB_FAILED = [r"EFI stub: WARNING: Decompression failed: XZ-compressed data is corrupt\n"
               r"EFI stub: ERROR: Failed to decompress kernel\n"
               r"EFI stub: ERROR: efi_stub_entry\(\) failed!\n",
               # the firmware got control back and goes on to its next boot option
               r"efi_stub_entry\(\) failed!\n(.*\n)*BdsDxe: "]
RELOC_FAIL = [r"^result: FAIL relocations do not match the virtual address$"]
LONG_CMDLINE = "x" * 3000
# The other kernel: built as a kernel is, it maps itself at the virtual
# address its relocated code names and checks its tables and calls there.
OTHER_KERNEL = "tests/other-kernel/other-kernel.img"
OTHER_OK = [
    r"^kernel: zk-other-kernel$",
    r"^result: ok$",
    r"^interrupts: off$",
    r"^cpu-mode: 64-bit$",
    r"^paging: on$",
    r"^run-aligned: yes$",
    r"^running-virtual: yes$",
    r"^block-outside-kernel: yes$",
    r"^pointers: [0-9]{4,} checked, 0 wrong$",
    r"^calls: [0-9]{4,} made, 0 wrong$",
    r"^checksum: ok$",
    r"^absolute-loads: [1-9][0-9]* checked, 0 wrong$",
    r"^bss: zero$",
    r"^bss-writable: yes$",
]


# The RAM disk and the firmware tables the stub publishes.
SHELL_A = bytes(range(0x41, 0x41 + 50)) * 100
SHELL_B = bytes(range(256)) * 10
# Where the platform offers MemoryOverwriteRequestControl, the stub set it to 1.
MOR_SET = r"^memory-overwrite-request: (?!absent$|size 1 value 0x1 )"


def initrd_table_lines(data):
    return [rf"^initrd-size: {len(data):#x}$", rf"^initrd-crc32: {zlib.crc32(data):#x}$",
            rf"^initrd-table: base 0x[1-9a-f][0-9a-f]* size {len(data):#x}$"]


# The table and the block name the same RAM disk.
INITRD_AGREE = [(r"^initrd-address: (0x[0-9a-f]+)$", r"^initrd-table: base (0x[0-9a-f]+) ")]


def measured_load_options(out):
    """The load-options event carries the SHA-256 of the UTF-16 command line
    with its NUL, as the firmware passed it."""
    cmdline = re.search(r"^cmdline: (.*)$", out, re.MULTILINE)
    if not cmdline:
        return ["no cmdline line"]
    digest = hashlib.sha256((cmdline.group(1) + "\0").encode("utf-16-le")).hexdigest()
    want = rf"^tpm-event: pcr 9 id 0x8f3b22ed text LOADED_IMAGE::LoadOptions sha256 {digest}$"
    return [] if re.search(want, out, re.MULTILINE) else [f"missing: {want}"]


MiB = 0x100000
TWO_MIB = 0x200000
LINK_ADDRESS = 0x1000000
KERNEL_MAPPING_SIZE = 0x40000000
IMAGE_HEAD_FILE_OFFSET = 0x5000


def round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def kernel_memory_size(elf):
    """Bytes from the link address to the end of the highest LOAD segment."""
    phoff = struct.unpack_from("<Q", elf, 0x20)[0]
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    end = 0
    for i in range(phnum):
        kind, _, _, _, paddr, _, memsz = struct.unpack_from("<IIQQQQQ", elf, phoff + i * phentsize)
        if kind == 1:
            end = max(end, paddr + memsz - LINK_ADDRESS)
    return end


def image_facts(path):
    """What placement depends on, read from the image file: the working size,
    load alignment, payload offset, the output size (the decompressed payload
    or the kernel's memory, whichever is larger) and the extent of the image
    in memory (the PE view's SizeOfImage less the head offset)."""
    with open(path, "rb") as f:
        data = f.read()
    setup_sectors = data[0x1f1] or 4
    protected = (setup_sectors + 1) * 512
    payload_start, payload_size = struct.unpack_from("<II", data, 0x248)
    stream = data[protected + payload_start:protected + payload_start + payload_size - 4]
    decompressed = lzma.decompress(stream, format=lzma.FORMAT_XZ)
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    return dict(
        working_size=struct.unpack_from("<I", data, 0x260)[0],
        load_alignment=struct.unpack_from("<I", data, 0x230)[0],
        payload_start=payload_start,
        output_size=round_up(max(len(decompressed), kernel_memory_size(decompressed)), TWO_MIB),
        extent=struct.unpack_from("<I", data, pe + 24 + 56)[0] - IMAGE_HEAD_FILE_OFFSET)


def parse_size(text):
    m = re.match(r"(0[xX][0-9a-fA-F]+|[0-9]+)([KkMmGgTtPpEe]?)", text)
    if not m:
        return None, text
    shift = {"": 0, "k": 10, "m": 20, "g": 30, "t": 40, "p": 50, "e": 60}[m.group(2).lower()]
    return int(m.group(1), 0) << shift, text[m.end():]


def option_ranges(cmdline):
    """Regions that "memmap" and "efi_fake_mem" reserve, and the lowest
    memory limit that they and "mem" set."""
    regions, limit = [], None

    def lower(size):
        nonlocal limit
        if size and (limit is None or size < limit):
            limit = size

    for word in cmdline.split():
        name, _, value = word.partition("=")
        if name == "mem" and value and value != "nopentium":
            lower(parse_size(value)[0])
        if name not in ("memmap", "efi_fake_mem"):
            continue
        for item in value.split(","):
            if item.startswith("exactmap"):
                continue
            size, rest = parse_size(item)
            if size is None:
                break
            if rest[:1] in ("#", "$", "!"):
                start = parse_size(rest[1:])[0] or 0
            elif rest[:1] == "@":
                if name == "memmap":
                    continue
                start, attr = parse_size(rest[1:])
                if not (attr.startswith(":") and int(attr[1:], 0) & 0x40000):
                    continue
            else:
                start = 0
            if start == 0:
                lower(size)
            else:
                regions.append((start, size))
    return regions, limit


def report(out):
    """The kernel's "key: value" lines (first of each) and its lists."""
    values = {}
    for m in re.finditer(r"^([a-z0-9-]+): (.*)$", out, re.MULTILINE):
        values.setdefault(m.group(1), m.group(2))
    memory = [tuple(int(x, 0) for x in m.groups()) for m in re.finditer(
        r"^memory-map: base (0x[0-9a-f]+) size (0x[0-9a-f]+) type ([0-9]+)$", out, re.MULTILINE)]
    chain = []
    for m in re.finditer(r"^boot-data: address (0x[0-9a-f]+) type 0x[0-9a-f]+ length (0x[0-9a-f]+)"
                         r"(?: target (0x[0-9a-f]+) target-length (0x[0-9a-f]+))?$",
                         out, re.MULTILINE):
        chain.append((int(m.group(1), 0), 16 + int(m.group(2), 0)))
        if m.group(3):
            chain.append((int(m.group(3), 0), int(m.group(4), 0)))
    return values, memory, chain


def overlaps(a, a_size, b, b_size):
    return a_size > 0 and b_size > 0 and a < b + b_size and b < a + a_size


def check_placement(case, out, facts):
    """Problems with where the image put the kernel on this boot; the
    physical and virtual place, for the spread across boots."""
    values, memory, chain = report(out)
    if "run-address" not in values or "virtual-delta" not in values:
        return ["no run-address or virtual-delta in the report"], None
    run = int(values["run-address"], 0)
    virt = int(values["virtual-delta"], 0) + LINK_ADDRESS
    cmdline = case.get("append", "")
    mode = case.get("placement", "nokaslr" if "nokaslr" in cmdline.split() else "random")
    # The test loader names where it put the image; BIOS loaders put the
    # protected-mode part at 1 MiB.
    m = re.search(r"^loader: \S+(?: \S+)*? image (0x[0-9a-f]+)", out, re.MULTILINE)
    load = int(m.group(1), 0) if m else 0x100000
    default = max(round_up(load, facts["load_alignment"]), LINK_ADDRESS)
    size = facts["output_size"]
    problems = []
    flags = int(values["load-flags"], 0) if "load-flags" in values else None

    if mode == "nokaslr":
        if run != default or virt != LINK_ADDRESS:
            problems.append(f"nokaslr: at {run:#x}/{virt:#x}, not {default:#x}/{LINK_ADDRESS:#x}")
        if flags is not None and flags & 2:
            problems.append("nokaslr: load-flags has the randomised bit")
        return problems, (run, virt)

    if flags is not None and not flags & 2:
        problems.append("load-flags without the randomised bit")
    if virt % TWO_MIB or virt < LINK_ADDRESS or virt + size > KERNEL_MAPPING_SIZE:
        problems.append(f"virtual place {virt:#x} (+{size:#x}) outside the mapping area rules")
    if mode == "disabled":
        if run != default:
            problems.append(f"no position expected, yet the kernel is at {run:#x}")
        return problems, (run, virt)

    def bad(why):
        problems.append(f"physical place {run:#x} (+{size:#x}): {why}")

    if run % TWO_MIB:
        bad("not 2 MiB-aligned")
    if memory and not any(t == 1 and b <= run and run + size <= b + n for b, n, t in memory):
        bad("not inside one usable memory-map entry")
    if run < round_up(min(default, 0x20000000), TWO_MIB):
        bad("below the minimum")
    regions, limit = option_ranges(cmdline)
    if limit is not None and run + size > limit:
        bad(f"above the limit {limit:#x}")
    keep = [(b, n) for b, n in regions] + chain + case.get("avoid", [])
    moved = default + facts["working_size"] - facts["extent"]
    keep.append((moved + facts["payload_start"],
                 default + facts["working_size"] - moved - facts["payload_start"]))
    for key, length in (("boot-block", 4096),):
        if key in values:
            keep.append((int(values[key], 0), length))
    if values.get("cmdline-address", "0x0") != "0x0":
        keep.append((int(values["cmdline-address"], 0), len(values.get("cmdline", "")) + 1))
    if values.get("initrd-size", "0x0") != "0x0":
        keep.append((int(values["initrd-address"], 0), int(values["initrd-size"], 0)))
    for b, n in keep:
        if overlaps(run, size, b, n):
            bad(f"overlaps [{b:#x}, {b + n:#x}) that must survive")
    if "within" in case and not any(b <= run and run + size <= b + n for b, n in case["within"]):
        bad(f"outside {case['within']}")
    return problems, (run, virt)


# Through the real-mode setup, entered by SeaBIOS's loader (QEMU -kernel).
BIOS_OK = KERNEL_OK + [
    r"^loader-type: 0xb0$",
    r"^load-flags: 0x83$",
    r"^sentinel: 0x0$",
    r"^boot-block: 0x[0-9a-f]{1,5}$",
    r"^a20: on$",
    r"^memory-map: base 0x0 size 0x9fc00 type 1$",
    r"^memory-map: base 0x9fc00 size 0x400 type 2$",
    r"^memory-map: base 0xf0000 size 0x10000 type 2$",
    r"^memory-map: base 0x100000 size 0x1fee0000 type 1$",
    r"^alt-memory-kib: 0x7fb80$",
    r"^ext-memory-kib: 0xfc00$",
    r"^unkept-nonzero: 0$",
    r"^reserved-26c-nonzero: 0$",
    r"^text-columns: 80$",
    r"^display-id-head: 00ffffffffffff00$",
]
BIOS_TEXT = BIOS_OK + [r"^video-type: 0x1$"]
# The same through GRUB's real-mode kernel command or isolinux, from a CD:
# their own type, and no disk for EDD to find.
def bios_loader_ok(loader_type):
    return [p for p in BIOS_OK if "loader-type" not in p] + [
        rf"^loader-type: {loader_type:#x}$", r"^video-type: 0x1$", r"^edd-count: 0$"]

TEXT_80X25 = [r"^text-rows: 25$", r"^screen-row-0: SeaBIOS \(version "]


def option_rom(vendor, device, size):
    """A legacy PCI expansion ROM of one image: header, PCI data structure,
    patterned bytes, checksum. A size that is no power of two shows whether
    the firmware reports the image or the ROM BAR."""
    rom = bytearray(size)
    rom[0:3] = bytes([0x55, 0xAA, size // 512])
    struct.pack_into("<H", rom, 0x18, 0x40)
    struct.pack_into("<4sHHHHBBBBHHBBH", rom, 0x40, b"PCIR", vendor, device, 0, 0x18, 0, 0,
                     0xFF, 0, size // 512, 1, 0, 0x80, 0)
    for i in range(0x60, size - 1):
        rom[i] = (i * 13 + 7) & 0xFF
    rom[-1] = -sum(rom) & 0xFF
    return bytes(rom)


TEST_ROM = option_rom(0x1B36, 0x0005, 0x1800)


def display_consistent(out):
    """The screen record describes one 32-bit mode: 4 bytes per pixel of a
    line as wide as the screen, and the size is lines times height."""
    m = re.search(r"^display-resolution: (\d+)x(\d+)$", out, re.MULTILINE)
    line = re.search(r"^display-line-length: (0x[0-9a-f]+)$", out, re.MULTILINE)
    size = re.search(r"^display-size: (0x[0-9a-f]+)$", out, re.MULTILINE)
    if not (m and line and size):
        return ["no display record"]
    width, height = int(m[1]), int(m[2])
    problems = []
    if width == 0 or height == 0:
        problems.append("display resolution 0")
    if int(line[1], 16) != 4 * width:
        problems.append(f"line length {line[1]} for width {width}")
    if int(size[1], 16) != int(line[1], 16) * height:
        problems.append(f"display size {size[1]} for {height} lines")
    return problems


def listed_current_mode(out):
    """The mode the list marks current is the one the kernel is told of."""
    listed = re.search(r"^Mode +\d+ \*.: Resolution (\d+x\d+)-", out, re.MULTILINE)
    told = re.search(r"^display-resolution: (\d+x\d+)$", out, re.MULTILINE)
    if not listed or not told or listed[1] != told[1]:
        return [f"current mode {listed and listed[1]} but the kernel got {told and told[1]}"]
    return display_consistent(out)


def bridge_bus_master(expected):
    """Bus Master Enable (Command bit 2) of every bridge as expected."""
    def check(out):
        commands = re.findall(r"^pci-bridge: \S+ id \S+ class 0x604 command (0x[0-9a-f]+)$", out,
                              re.MULTILINE)
        if not commands:
            return ["no pci-bridge line"]
        return [f"bridge command {c}: bus master {'off' if expected else 'on'}"
                for c in commands if bool(int(c, 16) & 4) != expected]
    return check


BGR_FIELDS = [r"^display-red: 8 at 16$", r"^display-green: 8 at 8$", r"^display-blue: 8 at 0$",
              r"^display-reserved: 8 at 24$", r"^display-depth: 0x20$", r"^display-pages: 0x1$",
              r"^display-video-type: 0x70$"]
BRIDGE_E1000 = ["-device", "pci-bridge,id=zkbr,chassis_nr=1", "-device", "e1000,bus=zkbr,addr=1"]


def fatal(message):
    return [r"\n\n" + re.escape(message) + r"\n\n -- System halted"]


def fatal_on_screen(message):
    """Without earlyprintk= the message reaches only the text screen, which
    zk-qemu prints when the guest halts."""
    return [r"^\| " + re.escape(message) + r"\n\| \n\|  -- System halted$",
            r"^zk-qemu: the guest halted with interrupts off$"]


def initrd_lines():
    return [rf"^initrd-size: {len(INITRD):#x}$", rf"^initrd-head: {INITRD[:16].hex()}$",
            r"^initrd-address: 0x[1-9a-f][0-9a-f]*$"]


# group "image" needs the real image (zk-mkimage); group "fake" only the
# loader, the kernel and the stand-in images of tests/loader.
CASES = {
    # The image through both entries, with and without a command line; the
    # placement checker judges where the kernel landed on every boot.
    "entry32": dict(group="image", via="entry32",
                    expect=IMAGE_OK + [r"^cmdline: \(none\)$", r"^cmdline-address: 0x0$",
                                       r"^load-flags: 0x3$"]),
    "entry64": dict(group="image", via="entry64",
                    expect=IMAGE_OK + [r"^cmdline: \(none\)$", r"^load-flags: 0x3$"]),
    "entry32-cmdline": dict(group="image", via="entry32", append="zk.test=32 " + EARLY,
                            expect=IMAGE_OK + [rf"^cmdline: zk.test=32 {EARLY}$"],
                            reject=[r"KASLR"]),
    "entry64-cmdline": dict(group="image", via="entry64",
                            append="console=uart8250,io,0x3f8,115200n8 zk.test=64",
                            expect=IMAGE_OK + [
                                r"^cmdline: console=uart8250,io,0x3f8,115200n8 zk.test=64$"]),
    "entry64-long-cmdline": dict(group="image", via="entry64", append=LONG_CMDLINE,
                                 expect=IMAGE_OK + [r"^cmdline: x{2047}$"]),
    "entry32-initrd": dict(group="image", via="entry32", initrd=True, append="zk.initrd",
                           expect=IMAGE_OK + initrd_lines()),
    "entry64-memory": dict(group="image", via="entry64", args=["--memory", "256"],
                           expect=IMAGE_OK + [r"^memory-map: base 0x100000 size 0xfee0000 type 1$"]),
    # Load addresses: without randomisation the output is the next 2 MiB
    # boundary, at least 16 MiB.
    "entry32-load-high": dict(group="image", via="entry32", loader="load=0x2345000",
                              append="nokaslr",
                              expect=IMAGE_OK + AT_LINK + [r"^loader: entry32 image 0x2345000 ",
                                                           r"^run-address: 0x2400000$"]),
    "entry64-load-high": dict(group="image", via="entry64", loader="load=0x2345000",
                              append="nokaslr " + EARLY,
                              expect=IMAGE_OK + AT_LINK + NOKASLR_MESSAGE + [
                                  r"^loader: entry64 image 0x2345000 ",
                                  r"^run-address: 0x2400000$"]),
    "entry64-load-16m": dict(group="image", via="entry64", loader="load=0x1000000",
                             append="nokaslr",
                             expect=IMAGE_OK + AT_LINK + [r"^run-address: 0x1000000$"]),
    "entry32-load-2m": dict(group="image", via="entry32", loader="load=0x200000", append="nokaslr",
                            expect=IMAGE_OK + AT_LINK + [r"^run-address: 0x1000000$"]),
    # Randomised from a high load address too.
    "entry64-load-high-random": dict(group="image", via="entry64", loader="load=0x2345000",
                                     boots=4, spread=2, expect=IMAGE_OK),
    # A block copied from the image's first sector: only the kept ranges survive.
    "entry32-crafted": dict(group="image", via="entry32", loader="crafted", initrd=True,
                            append="zk.crafted",
                            expect=KERNEL_OK + OWN_MAP + SANITISED + initrd_lines() +
                            [r"^cmdline: zk.crafted$"]),
    "entry64-crafted": dict(group="image", via="entry64", loader="crafted", append="zk.crafted",
                            expect=KERNEL_OK + OWN_MAP + SANITISED + [r"^cmdline: zk.crafted$"]),
    # Sentinel 0: the reserved bytes reach the kernel as the loader left them.
    "entry64-poison": dict(group="image", via="entry64", loader="poison", append="zk.poison",
                           expect=IMAGE_OK + [r"^unkept-nonzero: 451$", r"^reserved-058: 0x2150",
                                              r"^reserved-26c-nonzero: 36$",
                                              r"^display-id-head: a5a5a5a5a5a5a5a5$",
                                              r"^display-id-nonzero: 128$",
                                              r"^keyboard-status: 0xa5$",
                                              r"^cmdline: zk.poison$"]),
    # Memory no map covers is mapped on first touch; what cannot be mapped
    # (here: beyond the guest's physical address bits, so the leaf has
    # reserved bits set) is reported with the place of the fault.
    "entry64-fault-report": dict(
        group="image", via="entry64", append="acpi_rsdp=0x7fffffe00000 " + EARLY,
        timeout=10, status=HALTED,
        expect=[r"^Unexpected page-fault:$", r"^Error Code: 000000000000000[89]$",
                r"^CR2: 0x00007fffffe00000$", r"^RIP relative to _head: 0x0000000000[0-9a-f]{6}$",
                r"^Stopping\.$", r"^ -- System halted"],
        reject=[r"^result:"]),
    "entry32-fault-report": dict(
        group="image", via="entry32", append="acpi_rsdp=0x7fffffe00000 " + EARLY,
        timeout=10, status=HALTED,
        expect=[r"^Unexpected page-fault:$", r"^Error Code: 000000000000000[89]$",
                r"^CR2: 0x00007fffffe00000$", r"^Stopping\.$"],
        reject=[r"^result:"]),
    # Placement above the loader's 4 GiB map: the image maps it on demand.
    "entry64-high-memory": dict(group="image", via="entry64", args=["--memory", "6144"],
                                append="zk.high", boots=6, expect=IMAGE_OK),
    "entry32-high-memory-5level": dict(group="image", via="entry32",
                                       args=["--memory", "6144", "--cpu", "max"],
                                       append="zk.high", boots=4,
                                       expect=KERNEL_OK + OWN_MAP + FIVE_LEVEL),
    # A processor with 5-level paging: the image switches to it unless
    # "no5lvl" says otherwise; without a command line it keeps 4 levels.
    "entry32-5level": dict(group="image", via="entry32", args=["--cpu", "max"], append="zk.5",
                           expect=KERNEL_OK + OWN_MAP + FIVE_LEVEL),
    "entry64-5level": dict(group="image", via="entry64", args=["--cpu", "max"], append="zk.5",
                           expect=KERNEL_OK + OWN_MAP + FIVE_LEVEL),
    "entry64-no5lvl": dict(group="image", via="entry64", args=["--cpu", "max"], append="no5lvl",
                           expect=KERNEL_OK + OWN_MAP + FOUR_LEVEL),
    "entry32-no5lvl": dict(group="image", via="entry32", args=["--cpu", "max"],
                           append="zk.4 no5lvl", expect=KERNEL_OK + OWN_MAP + FOUR_LEVEL),
    "entry64-5level-no-cmdline": dict(group="image", via="entry64", args=["--cpu", "max"],
                                      expect=KERNEL_OK + OWN_MAP + FOUR_LEVEL),
    "entry32-crafted-5level": dict(group="image", via="entry32", loader="crafted",
                                   args=["--cpu", "max"], append="zk.crafted no5lvl",
                                   expect=KERNEL_OK + OWN_MAP + SANITISED + FOUR_LEVEL +
                                   [r"^cmdline: zk.crafted no5lvl$"]),
    "entry64-crafted-5level": dict(group="image", via="entry64", loader="crafted",
                                   args=["--cpu", "max"], append="zk.crafted no5lvl",
                                   expect=KERNEL_OK + OWN_MAP + SANITISED + FOUR_LEVEL +
                                   [r"^cmdline: zk.crafted no5lvl$"]),

    # Randomised placement: repeated boots land at valid and varying places.
    "entry32-random": dict(group="image", via="entry32", append="zk.random", boots=8, spread=5,
                           expect=IMAGE_OK + [r"^load-flags: 0x3$"]),
    "entry64-random": dict(group="image", via="entry64", boots=8, spread=5,
                           expect=IMAGE_OK + [r"^load-flags: 0x3$"]),
    "entry32-nokaslr": dict(group="image", via="entry32", append="nokaslr " + EARLY,
                            expect=IMAGE_OK + AT_LINK + NOKASLR_MESSAGE +
                            [r"^run-address: 0x1000000$"]),
    "entry64-nokaslr-1": dict(group="image", via="entry64", append="nokaslr=1", boots=3, spread=2,
                              expect=IMAGE_OK + [r"^load-flags: 0x3$"]),
    # Options that restrict placement.
    "entry64-mem": dict(group="image", via="entry64", append="mem=256M", boots=3,
                        expect=IMAGE_OK),
    "entry32-memmap-reserved": dict(group="image", via="entry32", append="memmap=64M$0x8000000",
                                    boots=3, expect=IMAGE_OK),
    "entry64-memmap-limit": dict(group="image", via="entry64", append="memmap=256M", boots=3,
                                 expect=IMAGE_OK),
    "entry32-efi-fake-mem": dict(group="image", via="entry32",
                                 append="efi_fake_mem=64M@0x8000000:0x40000", boots=3,
                                 expect=IMAGE_OK),
    # Exactmap is skipped; the reservation after it still counts.
    "entry64-memmap-exactmap": dict(group="image", via="entry64",
                                    append="memmap=exactmap,640K@0,400M@1M,400M$0x2000000",
                                    boots=3, expect=IMAGE_OK),
    "entry64-memmap-five": dict(group="image", via="entry64",
                                append="memmap=1M!0x8000000,1M!0x9000000,1M!0xa000000,"
                                       "1M!0xb000000,1M!0xc000000 " + EARLY,
                                placement="disabled", boots=3,
                                expect=IMAGE_OK + NO_SLOT_MESSAGE + [r"^run-address: 0x1000000$"]),
    "entry64-hugepages": dict(group="image", via="entry64", append="hugepagesz=1G hugepages=1",
                              args=["--memory", "3072"], boots=4, spread=2,
                              avoid=[(0x40000000, 0x40000000)], expect=IMAGE_OK),
    # Maps with exactly two positions, one of them taken by what must survive.
    "entry32-two-slots-initrd": dict(group="image", via="entry32", initrd=True,
                                     loader="mmap=0x4000000:0x800000:1 initrd-at=0x4000000",
                                     boots=2, expect=IMAGE_OK + initrd_lines() + [
                                         r"^run-address: 0x4200000$"]),
    "entry64-two-slots-cmdline": dict(group="image", via="entry64", append="zk.cmdline",
                                      loader="mmap=0x4000000:0x800000:1 cmdline-at=0x47ff000",
                                      boots=2, expect=IMAGE_OK + [r"^cmdline-address: 0x47ff000$",
                                                                  r"^run-address: 0x4000000$"]),
    "entry32-two-slots-block": dict(group="image", via="entry32",
                                    loader="mmap=0x4000000:0x800000:1 block-at=0x4001000",
                                    boots=2, expect=IMAGE_OK + [r"^boot-block: 0x4001000$",
                                                                r"^run-address: 0x4200000$"]),
    "entry64-two-slots-data": dict(group="image", via="entry64",
                                   loader="mmap=0x4000000:0x800000:1 data=0x47f0000:1:0x100",
                                   boots=2, expect=IMAGE_OK + [r"^run-address: 0x4000000$"]),
    "entry32-two-slots-indirect": dict(group="image", via="entry32",
                                       loader="mmap=0x4000000:0x800000:1 "
                                              "indirect=0x3000000:0x4100000:0x1000",
                                       boots=2, expect=IMAGE_OK + [r"^run-address: 0x4200000$"]),
    # A map whose only usable range is the image's own working area: no
    # position, the default address, which is then outside the map.
    "entry64-own-range-only": dict(group="image", via="entry64", append=EARLY,
                                   loader="mmap=0x1200000:0x450000:1", placement="disabled",
                                   status=1, expect=NO_SLOT_MESSAGE + [
                                       r"^run-address: 0x1000000$",
                                       r"^result: FAIL kernel not in usable memory$"]),
    # SRAT: placement keeps to memory that is not hot-pluggable.
    "entry64-srat": dict(group="image", via="entry64", args=["--memory", "2048"], boots=6,
                         srat=dict(fixed=[(0, 0x10000000)], hotplug=[(0x10000000, 0x70000000)]),
                         within=[(0, 0x10000000)], expect=IMAGE_OK),
    "entry32-srat-zero-length": dict(group="image", via="entry32", args=["--memory", "2048"],
                                     boots=6, srat=dict(fixed=[(0, 0x10000000)],
                                                        hotplug=[(0x10000000, 0x70000000)],
                                                        zero_length=True),
                                     beyond=0x10000000, expect=IMAGE_OK),
    "entry64-srat-acpi-off": dict(group="image", via="entry64", args=["--memory", "2048"],
                                  append="acpi=off", boots=6,
                                  srat=dict(fixed=[(0, 0x10000000)],
                                            hotplug=[(0x10000000, 0x70000000)]),
                                  beyond=0x10000000, expect=IMAGE_OK),
    # QEMU's own SRAT: two nodes and room for hot-plugged memory.
    "entry64-numa": dict(group="image", via="entry64", args=["--memory", "2048"], boots=3,
                         qemu=["-m", "2G,slots=2,maxmem=4G",
                               "-object", "memory-backend-ram,id=m0,size=1G",
                               "-object", "memory-backend-ram,id=m1,size=1G",
                               "-numa", "node,memdev=m0", "-numa", "node,memdev=m1"],
                         expect=IMAGE_OK),
    # Root pointers: a loader's is passed on untouched; otherwise the fake
    # UEFI tables lead to the firmware's, or the BIOS areas do.
    "entry64-acpi-root": dict(group="image", via="entry64", loader="acpi-root=0x9f000",
                              expect=KERNEL_OK + [r"^acpi-root-pointer: 0x9f000$"]),
    "entry64-efi64": dict(group="image", via="entry64",
                          loader="efi=64 efi-mmap=0x100000:0x1fee0:7:0xf", boots=2,
                          expect=IMAGE_OK + [r"^efi-loader: EL64$"]),
    "entry32-efi32": dict(group="image", via="entry32",
                          loader="efi=32 efi-acpi=1 efi-mmap=0x100000:0x1fee0:7:0xf", boots=2,
                          expect=IMAGE_OK + [r"^efi-loader: EL32$"]),
    "entry64-efi64-no-acpi-guid": dict(group="image", via="entry64",
                                       loader="efi=64 efi-acpi=none "
                                              "efi-mmap=0x100000:0x1fee0:7:0xf",
                                       expect=IMAGE_OK),
    "entry64-efi-mirror": dict(group="image", via="entry64",
                               loader="efi=64 efi-mmap=0x100000:0xff00:7:0x0;"
                                      "0x10000000:0x8000:7:0x10000;0x18000000:0x8000:7:0x0",
                               boots=4, within=[(0x10000000, 0x8000000)], expect=IMAGE_OK),
    # The UEFI map a loader hands over lies on one of two positions.
    "entry32-two-slots-efi-map": dict(group="image", via="entry32",
                                      loader="efi=64 efi-mmap=0x4000000:0x800:7:0xf "
                                             "efi-mmap-at=0x4700000",
                                      boots=2, expect=IMAGE_OK + [
                                          r"^efi-memory-map: 0x4700000$",
                                          r"^run-address: 0x4000000$"]),
    "entry64-efi-short-stride": dict(group="image", via="entry64", append=EARLY,
                                     loader="efi=64 efi-stride=24 "
                                            "efi-mmap=0x100000:0x1fee0:7:0xf",
                                     placement="disabled", expect=IMAGE_OK + NO_SLOT_MESSAGE),
    # A chain that links back to itself, and a root pointer beyond reach.
    "entry32-data-cycle": dict(group="image", via="entry32",
                               loader="data=0x3000000:1:0x40;0x3100000:2:0x40 data-cycle",
                               boots=2, expect=IMAGE_OK + [
                                   r"^boot-data: address 0x3100000 type 0x2 length 0x40$"]),
    "entry64-acpi-rsdp-unreachable": dict(group="image", via="entry64",
                                          append="acpi_rsdp=0x800000000000", boots=2,
                                          expect=IMAGE_OK),
    # Payloads the image must refuse; a fatal error halts, which zk-qemu
    # sees at once.
    "entry32-bad-elf": dict(group="image", via="entry32", image="tests/boot/bad-elf.img",
                            append=EARLY, timeout=60, status=HALTED,
                            expect=fatal("Kernel is not a valid ELF file"),
                            reject=[r"^result:"]),
    "entry64-bad-align": dict(group="image", via="entry64", image="tests/boot/bad-align.img",
                              append=EARLY, timeout=60, status=HALTED,
                              expect=fatal("Alignment of LOAD segment isn't multiple of 2MB"),
                              reject=[r"^result:"]),
    # Intel family 6 from model 0x0d on: boot_entry32 reads MSR 0x1a0 on the way.
    "entry32-intel": dict(group="image", via="entry32", args=["--cpu", "Conroe"],
                          expect=IMAGE_OK),
    # A processor unfit for the image: boot_entry32 halts without a word.
    "entry32-no-long-mode": dict(group="image", via="entry32", args=["--cpu", "qemu64,-lm"],
                                 append=EARLY, timeout=60, status=HALTED,
                                 expect=[r"^loader: entry32 image "],
                                 reject=[r"^kernel:", r"System halted"]),
    "entry32-no-sse2": dict(group="image", via="entry32", args=["--cpu", "qemu64,-sse2"],
                            append=EARLY, timeout=60, status=HALTED,
                            expect=[r"^loader: entry32 image "],
                            reject=[r"^kernel:", r"System halted"]),
    "entry64-many-phdrs": dict(group="image", via="entry64", image="tests/boot/many-phdrs.img",
                               append=EARLY, timeout=60, status=HALTED,
                               expect=fatal("Failed to allocate space for phdrs"),
                               reject=[r"^result:"]),
    "entry32-bad-magic": dict(group="image", via="entry32", image="tests/boot/bad-magic.img",
                              append=EARLY, timeout=60, status=HALTED,
                              expect=fatal("Input is not in the XZ format (wrong magic bytes)"),
                              reject=[r"^result:"]),
    "entry64-bad-check": dict(group="image", via="entry64", image="tests/boot/bad-check.img",
                              append=EARLY, timeout=60, status=HALTED,
                              expect=fatal("Input was encoded with settings that are not "
                                           "supported by this XZ decoder"),
                              reject=[r"^result:"]),
    "entry64-corrupt": dict(group="image", via="entry64", image="tests/boot/corrupt.img",
                            append=EARLY, timeout=60, status=HALTED,
                            expect=fatal("XZ-compressed data is corrupt"),
                            reject=[r"^result:"]),
    # No earlyprintk=: nothing on the serial port, the message on the screen.
    "entry64-corrupt-screen": dict(group="image", via="entry64", image="tests/boot/corrupt.img",
                                   timeout=60, status=HALTED,
                                   expect=fatal_on_screen("XZ-compressed data is corrupt"),
                                   reject=[r"^result:", r"^XZ-compressed"]),
    "entry32-bad-magic-screen": dict(
        group="image", via="entry32", image="tests/boot/bad-magic.img", append="zk.quiet",
        timeout=60, status=HALTED,
        expect=fatal_on_screen("Input is not in the XZ format (wrong magic bytes)"),
        reject=[r"^result:", r"^Input is not"]),

    # BIOS loaders: SeaBIOS through QEMU's -kernel.
    "bios": dict(group="image", via="bios", append=f"{EARLY} zk.test=bios",
                 expect=BIOS_TEXT + TEXT_80X25 + [r"^video-mode-request: 0xffff$",rf"^cmdline: {EARLY} zk.test=bios$",
                                   r"^Probing EDD \(edd=off to disable\)\.\.\. ok$"]),
    # QEMU's loader hands an empty command line then; "quiet" is not there,
    # but the probe's message goes to the screen only.
    "bios-no-cmdline": dict(group="image", via="bios",
                            expect=BIOS_OK + [r"^cmdline-address: 0x20000$", r"^cmdline: $"],
                            reject=[r"Probing EDD"]),
    "bios-initrd": dict(group="image", via="bios", initrd=True, append="zk.initrd quiet",
                        expect=BIOS_OK + initrd_lines(), reject=[r"Probing EDD"]),
    "bios-memory": dict(group="image", via="bios", args=["--memory", "256"], append=EARLY,
                        expect=KERNEL_OK + [r"^memory-map: base 0x100000 size 0xfee0000 type 1$",
                                            r"^loader-type: 0xb0$"]),

    # Video modes asked for by the loader (QEMU writes vga= into the header).
    "bios-vga-80x50": dict(group="image", via="bios", append=f"{EARLY} vga=0xf01",
                           expect=BIOS_TEXT + [r"^text-rows: 50$", r"^video-mode-request: 0xf01$",
                                             r"^screen-row-0: SeaBIOS \(version "]),
    "bios-vga-ext": dict(group="image", via="bios", append=f"{EARLY} vga=ext",
                         expect=BIOS_TEXT + [r"^text-rows: 50$", r"^video-mode-request: 0xfffe$"]),
    "bios-vga-recalc": dict(group="image", via="bios", append=f"{EARLY} vga=0x8f00",
                            expect=BIOS_TEXT + TEXT_80X25 + [r"^video-mode-request: 0x8f00$"]),
    "bios-vga-80x60": dict(group="image", via="bios", append=f"{EARLY} vga=0xf07",
                           expect=BIOS_TEXT + [r"^text-rows: 60$", r"^font-height: 8$"]),
    # A listed VESA mode: a linear frame buffer, described for the kernel.
    "bios-vesa": dict(group="image", via="bios", append=f"{EARLY} vga=0x341",
                      expect=BIOS_OK + [r"^video-type: 0x23$", r"^video-mode-request: 0x341$",
                                        r"^fb-width: 640$", r"^fb-height: 400$",
                                        r"^fb-depth: 32$", r"^fb-line-length: 0xa00$",
                                        r"^fb-base: 0x[1-9a-f][0-9a-f]{7}$",
                                        r"^fb-colours: 0810080808000818$"],
                      reject=[r"^screen-row-"]),

    # The menu: keys typed when COM1 shows the prompts.
    "bios-vga-ask": dict(group="image", via="bios", append=f"{EARLY} vga=ask",
                         args=["--keys", "Press <ENTER>=ret", "--keys", "Enter a video mode=1,ret"],
                         expect=BIOS_TEXT + [r"^text-rows: 50$", r"^video-mode-request: 0x1$",
                                             r"^0 F00   80x25      VGA   1 F01   80x50      VGA"]),
    "bios-vga-ask-scan": dict(group="image", via="bios", append=f"{EARLY} vga=ask",
                              args=["--keys", "Press <ENTER>=ret",
                                    "--keys", "Enter a video mode=s,c,a,n,ret",
                                    "--keys", "Enter a video mode=ret"],
                              expect=BIOS_TEXT + TEXT_80X25 + [
                                  r"^video-mode-request: 0xf04$",
                                  r"\"scan\" to scan for additional modes: scan\n(.*\n)*Mode: "]),
    "bios-vga-ask-space": dict(group="image", via="bios", append=f"{EARLY} vga=ask",
                               args=["--keys", "Press <ENTER>=spc"],
                               expect=BIOS_TEXT + TEXT_80X25 + [r"^video-mode-request: 0xf04$"],
                               reject=[r"Enter a video mode"]),
    "bios-vga-ask-timeout-slow": dict(group="image", via="bios", append=f"{EARLY} vga=ask",
                                      timeout=90,
                                      expect=BIOS_TEXT + TEXT_80X25 + [
                                          r"^video-mode-request: 0xf04$"]),
    "bios-vga-undefined": dict(group="image", via="bios", append=f"{EARLY} vga=0xf08",
                               args=["--keys", "Press <ENTER>=spc"],
                               expect=BIOS_TEXT + [r"^Undefined video mode number: f08$",
                                                   r"^video-mode-request: 0xf04$"]),
    # Processors the image cannot run on: the setup says why, then halts.
    "bios-no-long-mode": dict(group="image", via="bios", args=["--cpu", "qemu64,-lm"],
                              append=EARLY, timeout=60, status=HALTED,
                              expect=[r"This kernel requires an x86-64 CPU, but only detected an "
                                      r"i686 CPU\.\nUnable to boot - please use a kernel "
                                      r"appropriate for your CPU\.\n"],
                              reject=[r"^kernel:"]),
    "bios-no-sse2": dict(group="image", via="bios", args=["--cpu", "qemu64,-sse2"],
                         append=EARLY, timeout=60, status=HALTED,
                         expect=[r"This kernel requires the following features not present on "
                                 r"the CPU:\nsse2 \nUnable to boot"],
                         reject=[r"^kernel:"]),
    # Disks: parameters and MBR signatures, and the "edd" option.
    "bios-disks": dict(group="image", via="bios", append=EARLY, disks=[0x11223344, 0x55667788],
                       expect=BIOS_TEXT + [r"^edd-count: 2$", r"^edd: drive 0x80 version 0x30 ",
                                           r"^edd: drive 0x81 .* sector 512$",
                                           r"^mbr-signature-count: 2$",
                                           r"^mbr-signature: 0x11223344$",
                                           r"^mbr-signature: 0x55667788$"]),
    "bios-edd-off": dict(group="image", via="bios", append=f"{EARLY} edd=off",
                         disks=[0x11223344, 0x55667788],
                         expect=BIOS_TEXT + [r"^edd-count: 0$", r"^mbr-signature-count: 0$"],
                         reject=[r"Probing EDD"]),
    "bios-edd-skipmbr": dict(group="image", via="bios", append=f"{EARLY} edd=skipmbr",
                             disks=[0x11223344, 0x55667788],
                             expect=BIOS_TEXT + [r"^edd-count: 2$", r"^mbr-signature-count: 0$",
                                                 r"^Probing EDD \(edd=off to disable\)\.\.\. ok$"]),
    # Too few setup sectors loaded: the signature is missing, said on the
    # screen only (the serial console is not set up yet).
    "bios-no-signature": dict(group="image", via="bios", append=EARLY, patch="no-signature",
                              args=["--screen"], timeout=60, status=HALTED,
                              expect=[r"^screen: No setup signature found\.\.\.$"],
                              reject=[r"^kernel:", r"Probing EDD"]),
    # A payload that fails to decode: the decompressor's fatal message.
    "bios-corrupt": dict(group="image", via="bios", image="tests/boot/corrupt.img",
                         append=EARLY, args=["--screen"], timeout=60, status=HALTED,
                         expect=fatal("XZ-compressed data is corrupt") + [
                             r"^screen: XZ-compressed data is corrupt$"],
                         reject=[r"^result:"]),

    # Real BIOS loaders from an ISO over SeaBIOS. Both name the image first
    # on the command line; GRUB loads the setup in segment 0x9000 and keeps
    # "$" and ";" as they are, isolinux adds the initrd it loaded.
    "grub": dict(group="image", via="grub", initrd=True, append=f"{EARLY} zk.test=$grub;x",
                 expect=bios_loader_ok(0x72) + initrd_lines() + [
                     r"^cmdline-address: 0x99000$", r"^boot-block: 0x9[0-9a-f]{4}$",
                     rf"^cmdline: BOOT_IMAGE=/zkimage {EARLY} zk\.test=\$grub;x$",
                     r"^Probing EDD \(edd=off to disable\)\.\.\. ok$"]),
    "isolinux": dict(group="image", via="isolinux", initrd=True,
                     append=f"{EARLY} zk.test=isolinux",
                     expect=bios_loader_ok(0x30) + initrd_lines() + [
                         r"^cmdline-address: 0x20000$", r"^boot-block: 0x1[0-9a-f]{4}$",
                         rf"^cmdline: BOOT_IMAGE=/zkimage {EARLY} zk\.test=isolinux "
                         r"initrd=/initrd$",
                         r"^Probing EDD \(edd=off to disable\)\.\.\. ok$"]),

    # The real-mode setup entered by the test loader in the layouts of real
    # loaders: in segment 0x9000 with its stack at 0x9000 (type 0x72), as
    # isolinux (type 0x30), with a stack segment of its own and no heap, and
    # with the older ways of handing a command line.
    "entry16-high": dict(group="image", via="entry16", initrd=True, append=f"{EARLY} zk.test=16",
                         loader="seg=0x9000 stack=0x9000 heap-end=0x8e00 type=0x72",
                         expect=KERNEL_OK + initrd_lines() + [
                             r"^loader: entry16 setup 0x90000 ", r"^loader-type: 0x72$",
                             r"^load-flags: 0x83$", r"^cmdline-address: 0x99000$",
                             rf"^cmdline: {EARLY} zk.test=16$", r"^a20: on$",
                             r"^boot-block: 0x9[0-9a-f]{4}$", r"^video-type: 0x1$",
                             r"^Probing EDD \(edd=off to disable\)\.\.\. ok$"]),
    "entry16-isolinux": dict(group="image", via="entry16", initrd=True, append=EARLY,
                             loader="type=0x30",
                             expect=KERNEL_OK + initrd_lines() + [
                                 r"^loader-type: 0x30$", r"^load-flags: 0x83$",
                                 r"^cmdline-address: 0x20000$", r"^a20: on$"]),
    # Its own stack right behind the setup's data, no heap: the first
    # message must not overrun the stack.
    "entry16-stack-segment": dict(group="image", via="entry16", append=EARLY,
                                  loader="seg=0x9000 ss=0x8000 stack=0x8000 noheap",
                                  expect=KERNEL_OK + [
                                      r"^WARNING: Ancient bootloader, some functionality may be "
                                      r"limited!$", r"^load-flags: 0x3$",
                                      r"^memory-map: base 0x100000 ", r"^a20: on$"]),
    "entry16-old-cmdline": dict(group="image", via="entry16", append=f"{EARLY} zk.old",
                                loader="oldcmdline",
                                expect=KERNEL_OK + [r"^cmdline-address: 0x9f000$",
                                                    rf"^cmdline: {EARLY} zk.old$"]),
    "entry16-no-cmdline": dict(group="image", via="entry16", append=EARLY, loader="nocmdline",
                               expect=KERNEL_OK + [r"^cmdline: \(none\)$"],
                               reject=[r"Probing EDD"]),
    "entry16-hook": dict(group="image", via="entry16", append=EARLY, loader="hook",
                         expect=KERNEL_OK + [r"^realmode-hook: called$", r"^interrupts: off$"]),
    "entry16-a20-off": dict(group="image", via="entry16", append=EARLY, loader="a20=off",
                            expect=KERNEL_OK + [r"^loader: a20 masked$", r"^a20: on$"]),

    # The test loader as a minimal 32-bit UEFI firmware. Below 16 MiB the
    # image's first page tables must stay inside the image: memory past it
    # keeps its canary, and CR3 points into the image.
    "efi32-pe-low": dict(group="image", via="efi32-loader", loader="load=0x900000",
                         expect=EFI32_EXIT + [r"^loader: efi32 image 0x900000 ",
                                              r"^EFI stub: ERROR: Failed to get handle for "
                                              r"LOADED_IMAGE_PROTOCOL$",
                                              r"^efi32-exit-status: 0x8000000e$"]),
    "efi32-pe-high": dict(group="image", via="efi32-loader", loader="load=0x2000000",
                          expect=EFI32_EXIT + [r"^loader: efi32 image 0x2000000 ",
                                               r"^efi32-exit-status: 0x8000000e$"]),
    "efi32-hp-status": dict(group="image", via="efi32-loader",
                            loader="load=0x2000000 hp-status=0x80000003",
                            expect=EFI32_EXIT + [r"^efi32-exit-status: 0x80000003$"]),
    # The handover entry checks the system table before it says anything.
    "efi32-handover-bad-signature": dict(group="image", via="efi32-loader",
                                         loader="load=0x900000 handover bad-signature",
                                         expect=EFI32_EXIT + [r"^efi32-exit-status: 0x80000002$"],
                                         reject=[r"EFI stub"]),
    # Without long mode the PE entry hands EFI_UNSUPPORTED back, registers kept.
    "efi32-no-long-mode": dict(group="image", via="efi32-loader", loader="load=0x2000000",
                               args=["--cpu", "qemu32"],
                               expect=[r"^efi32-return: 0x80000003$", r"^efi32-registers: kept$"],
                               reject=[r"^efi32-exit", r"EFI stub"]),

    # UEFI firmware (OVMF) through the PE entry and through the handover entry.
    # A sound boot prints no stub error.
    "uefi": dict(group="uefi", via="uefi", append="zk.test=uefi " + EARLY,
                 expect=UEFI_OK + UEFI_PE_BLOCK + [rf"^cmdline: zk.test=uefi {EARLY}$",
                                                   r"^secure-boot-mode: 0x2$"],
                 reject=[r"EFI stub: ERROR", MOR_SET]),
    "uefi-no-cmdline": dict(group="uefi", via="uefi",
                            expect=UEFI_OK + UEFI_PE_BLOCK + [r"^cmdline: $"],
                            reject=[r"EFI stub: ERROR"]),
    "uefi-long-cmdline": dict(group="uefi", via="uefi", append="zk.keep=1 " + LONG_CMDLINE,
                              expect=UEFI_OK + UEFI_PE_BLOCK + [
                                  r"EFI stub: ERROR: Command line is too long: "
                                  r"truncated to 9 bytes\n", r"^cmdline: zk.keep=1$"]),
    # The RAM disk: -initrd reaches the stub through the firmware's LoadFile2
    # driver; "initrd=" files only from the stub's own volume (the shell).
    "uefi-initrd": dict(group="uefi", via="uefi", initrd=True, append="zk.initrd",
                        expect=UEFI_OK + initrd_table_lines(INITRD) + [
                            r"EFI stub: Loaded initrd from ZARKU_EFI_INITRD_MEDIA_GUID device "
                            r"path\n", r"^tpm-log: none$", r"^memory-overwrite-request: "],
                        agree=INITRD_AGREE,
                        reject=[r"EFI stub: (ERROR|WARNING)", r"Measured initrd", MOR_SET]),
    "uefi-noinitrd": dict(group="uefi", via="uefi", initrd=True, append="noinitrd",
                          expect=UEFI_OK + [r"^initrd-size: 0x0$", r"^initrd-table: none$"],
                          reject=[r"EFI stub: ERROR", r"Loaded initrd"]),
    "uefi-shell-initrd": dict(group="uefi", via="uefi-shell", tpm=True,
                              esp={"boot/a.img": SHELL_A, "b.img": SHELL_B},
                              append=r"zk.shell initrd=\boot\a.img initrd=/b.img",
                              expect=UEFI_OK + initrd_table_lines(SHELL_A + SHELL_B) + [
                                  r"EFI stub: Loaded initrd from command line option\n",
                                  r"^tpm-log: format 2 "],
                              agree=INITRD_AGREE,
                              reject=[r"EFI stub: ERROR", r"text Zarku initrd", MOR_SET]),
    "uefi-tpm-initrd": dict(group="uefi", via="uefi", initrd=True, tpm=True, append="zk.tpm",
                            expect=UEFI_OK + initrd_table_lines(INITRD) + [
                                r"EFI stub: Measured initrd data into PCR 9\n",
                                r"^tpm-log: format 2 size 0x[1-9a-f][0-9a-f]* final-events ",
                                rf"^tpm-event: pcr 9 id 0x8f3b22ec text Zarku initrd sha256 "
                                rf"{hashlib.sha256(INITRD).hexdigest()}$"],
                            check=measured_load_options,
                            reject=[r"EFI stub: (ERROR|WARNING)", MOR_SET]),
    # A fresh seed each boot from virtio-rng.
    "uefi-rng": dict(group="uefi", via="uefi", args=["--rng"], boots=2,
                     distinct=r"^rng-seed-table: size 32 head ([0-9a-f]{32})$",
                     expect=UEFI_OK + [r"^rng-seed-table: size 32 head [0-9a-f]{32}$"],
                     reject=[r"EFI stub: (ERROR|WARNING)"]),
    # Secure Boot with the snakeoil keys: the signed image boots and says so;
    # the unsigned one is refused by the firmware.
    "uefi-secure-boot": dict(group="uefi", via="uefi", args=["--secure-boot"],
                             expect=UEFI_OK + [r"^secure-boot-mode: 0x3$",
                                               r"EFI stub: UEFI Secure Boot is enabled\.\n"],
                             reject=[r"EFI stub: ERROR", MOR_SET]),
    "uefi-unsigned": dict(group="uefi", via="uefi", args=["--unsigned"], status=FIRMWARE_FALLBACK,
                          expect=[r"BdsDxe: failed to load .*: Access Denied"],
                          reject=[r"^result:", r"^kernel:"]),
    "uefi-handover": dict(group="uefi", via="uefi-handover", append="zk.test=handover",
                          expect=UEFI_OK + UEFI_HANDOVER_BLOCK + [r"^cmdline: zk.test=handover$"],
                          reject=[r"EFI stub: ERROR"]),
    # Placement: randomised unless "nokaslr" (then the preferred address, no
    # virtual offset). Three boots, so that two landing alike by chance do
    # not fail the test.
    "uefi-random": dict(group="uefi", via="uefi", append="zk.random", boots=3,
                        distinct=r"^(?:run-address|virtual-delta): (0x[0-9a-f]+)$",
                        expect=UEFI_OK + [r"^load-flags: 0x2$"],
                        reject=[r"EFI stub: ERROR"]),
    "uefi-nokaslr": dict(group="uefi", via="uefi", append="nokaslr",
                         expect=UEFI_OK + UEFI_PE_BLOCK + [r"^virtual-delta: 0x0$",
                                                           r"^load-flags: 0x0$"],
                         reject=[r"EFI stub: ERROR"]),
    "uefi-handover-nokaslr": dict(group="uefi", via="uefi-handover", append="nokaslr",
                                  expect=UEFI_OK + UEFI_HANDOVER_BLOCK + [
                                      r"^virtual-delta: 0x0$", r"^load-flags: 0x81$"],
                                  reject=[r"EFI stub: ERROR"]),
    # ia32 OVMF (secure-boot build, SMM): its boot-protocol loader takes the
    # 32-bit handover entry, which runs the stub in 64-bit mode on 32-bit
    # firmware. A boot takes 5 to 7 s under TCG here.
    # Setup mode with the empty variable store; the screen from the
    # firmware's 32-bit GOP.
    "uefi32": dict(group="uefi", via="uefi32", append="zk.test=ia32 " + EARLY,
                   expect=UEFI32_OK + UEFI_HANDOVER_BLOCK + BGR_FIELDS + [
                       rf"^cmdline: zk.test=ia32 {EARLY}$", r"^secure-boot-mode: 0x2$"],
                   check=display_consistent, reject=[r"EFI stub: ERROR"]),
    # The initrd through the firmware's LoadFile2, at the 32-bit width.
    "uefi32-initrd": dict(group="uefi", via="uefi32", initrd=True, append="zk.initrd",
                          expect=UEFI32_OK + UEFI_HANDOVER_BLOCK + initrd_lines() +
                          initrd_table_lines(INITRD) + [
                              r"EFI stub: Loaded initrd from ZARKU_EFI_INITRD_MEDIA_GUID device "
                              r"path\n"],
                          agree=INITRD_AGREE, reject=[r"EFI stub: ERROR"]),
    # A ramdisk asked for in the options that nothing provides: none, no error.
    "uefi32-initrd-option": dict(group="uefi", via="uefi32", append=r"initrd=\x.img",
                                 expect=UEFI32_OK + [r"^cmdline: initrd=\\x\.img$",
                                                     r"^initrd-size: 0x0$"],
                                 reject=[r"EFI stub: ERROR"]),
    # A processor without long mode: the 32-bit handover path halts silently.
    "uefi32-no-long-mode": dict(group="uefi", via="uefi32", args=["--cpu", "qemu32"],
                                status=HALTED, reject=[r"^result:", r"EFI stub"]),
    # The loader's ramdisk fields survive the stub.
    "uefi-handover-initrd": dict(group="uefi", via="uefi-handover", initrd=True,
                                 append="zk.initrd",
                                 expect=UEFI_OK + UEFI_HANDOVER_BLOCK + initrd_lines()),
    # A payload that fails to decode: the stub reports and returns to the
    # firmware, which falls back to its shell: zk-qemu stops there, and
    # removes the firmware's terminal control sequences unless --raw.
    "uefi-corrupt-payload": dict(group="uefi", via="uefi", image="tests/boot/corrupt.img",
                                 timeout=120, status=FIRMWARE_FALLBACK,
                                 expect=STUB_FAILED + [
                                     r"^zk-qemu: the UEFI firmware fell back to its shell"],
                                 reject=[r"^result:", r"\x1b", r"^Shell> "]),
    "uefi-corrupt-payload-raw": dict(group="uefi", via="uefi", image="tests/boot/corrupt.img",
                                     timeout=120, status=FIRMWARE_FALLBACK, args=["--raw"],
                                     expect=STUB_FAILED + [r"\x1b\[[0-9;]*[A-Za-z]"]),

    # The screen: the firmware's current mode, a requested one, the mode list
    # with its ten-second pause, and a mode number past the last.
    "uefi-display": dict(group="uefi", via="uefi", append=EARLY,
                         expect=UEFI_OK + BGR_FIELDS + [r"^display-capabilities: 0x1$"],
                         check=display_consistent, reject=[r"EFI stub: ERROR"]),
    "uefi-video-1024x768": dict(group="uefi", via="uefi", append="video=efifb:1024x768",
                                expect=UEFI_OK + BGR_FIELDS + [r"^display-resolution: 1024x768$",
                                                               r"^display-line-length: 0x1000$"],
                                check=display_consistent, reject=[r"EFI stub: ERROR"]),
    "uefi-video-list": dict(group="uefi", via="uefi", append="video=efifb:list",
                            min_seconds=10,
                            expect=UEFI_OK + [r"^Available graphics modes are 0-[1-9][0-9]*$",
                                              r"^  \* = current mode$", r"^  - = unusable mode$",
                                              r"^Mode +0 [* ] : Resolution \d+x\d+-bgr$",
                                              r"^Press any key to continue \(or wait 10 seconds\)$"],
                            check=listed_current_mode, reject=[r"EFI stub: ERROR"]),
    "uefi-video-mode-999": dict(group="uefi", via="uefi", append="video=efifb:mode=999",
                                expect=UEFI_OK + [r"EFI stub: ERROR: Requested mode is invalid\n",
                                                  r"^display-video-type: 0x70$"],
                                check=display_consistent),
    # An option ROM the firmware holds reaches the kernel as a type-3 record.
    "uefi-pci-rom": dict(group="uefi", via="uefi", rom=TEST_ROM,
                         qemu=["-device", "pci-testdev,romfile={rom}"],
                         expect=UEFI_OK + [
                             rf"^pci-rom: vendor 0x1b36 device 0x5 length {len(TEST_ROM):#x} "
                             rf"location 0:0:\d+\.0 crc32 {zlib.crc32(TEST_ROM):#x}$",
                             rf"^boot-data: type 3 length {len(TEST_ROM) + 0x30:#x}$"],
                         reject=[r"EFI stub: ERROR"]),
    # Bridges lose Bus Master Enable on request; the control run shows the
    # firmware leaves it on for the e1000's option-ROM driver.
    "uefi-stop-pci-dma": dict(group="uefi", via="uefi", append="efi=disable_early_pci_dma",
                              qemu=BRIDGE_E1000,
                              expect=UEFI_OK + [r"^pci-behind-bridge: 1:1\.0 id 0x100e8086 "],
                              check=bridge_bus_master(False), reject=[r"EFI stub: ERROR"]),
    "uefi-keep-pci-dma": dict(group="uefi", via="uefi", qemu=BRIDGE_E1000,
                              expect=UEFI_OK + [r"^pci-behind-bridge: 1:1\.0 id 0x100e8086 "],
                              check=bridge_bus_master(True), reject=[r"EFI stub: ERROR"]),


    # The other kernel through every entry, placed at random, so that its
    # relocation lists are applied and its pointers really move.
    "other-entry32": dict(group="image", via="entry32", image=OTHER_KERNEL, boots=4, spread=2,
                          expect=OTHER_OK + [r"^boot-block-kind: HdrS$"]),
    "other-entry64": dict(group="image", via="entry64", image=OTHER_KERNEL, append="zk.other",
                          boots=4, spread=2, expect=OTHER_OK + [r"^boot-block-kind: HdrS$"]),
    "other-entry32-5level": dict(group="image", via="entry32", image=OTHER_KERNEL,
                                 args=["--cpu", "max"], append="zk.other",
                                 expect=OTHER_OK + [r"^boot-block-kind: HdrS$"]),
    "other-entry64-5level": dict(group="image", via="entry64", image=OTHER_KERNEL,
                                 args=["--cpu", "max"], append="zk.other",
                                 expect=OTHER_OK + [r"^boot-block-kind: HdrS$"]),
    # Run above its link address: its own map must follow the physical place.
    "other-entry32-load-high": dict(group="image", via="entry32", image=OTHER_KERNEL,
                                    loader="load=0x2345000", append="nokaslr",
                                    expect=OTHER_OK + [r"^run-address: 0x2400000$",
                                                       r"^virtual-address: 0xffffffff81000000$"]),
    "other-uefi": dict(group="uefi", via="uefi", image=OTHER_KERNEL, append="zk.other",
                       expect=OTHER_OK + [r"^boot-block-kind: EL64$"],
                       reject=[r"EFI stub: ERROR"]),
    "other-uefi-handover": dict(group="uefi", via="uefi-handover", image=OTHER_KERNEL,
                                append="zk.other", expect=OTHER_OK + [r"^boot-block-kind: HdrS$"],
                                reject=[r"EFI stub: ERROR"]),

    # The loader and the kernel on their own, through the stand-in image.
    "loader-entry32": dict(group="fake", via="entry32", image="tests/loader/fake.img",
                           append="x", expect=[r"^fake-image: entered through boot_entry32$"]),
    "loader-entry64": dict(group="fake", via="entry64", image="tests/loader/fake.img",
                           append="a,b,,c  d", initrd=True,
                           expect=KERNEL_OK + initrd_lines() +
                           [r"^cmdline: a,b,,c  d$", r"^virtual-delta: 0x0$",
                            r"^loader-type: 0xff$", r"^memory-map: base 0x0 size 0x9fc00 type 1$"]),
    "loader-no-header": dict(group="fake", via="entry64", image="zeros.img", status=3,
                             expect=[r"^loader: error: image has no HdrS header$"]),
    "kernel-delta": dict(group="fake", via="entry64", image="tests/loader/fake-delta.img",
                         expect=KERNEL_OK + [r"^virtual-delta: 0x40000000$",
                                             r"^virtual-address: 0xffffffffc1000000$"]),
    "kernel-skip-64": dict(group="fake", via="entry64", image="tests/loader/fake-skip-64.img",
                           status=1, expect=RELOC_FAIL),
    "kernel-skip-32s": dict(group="fake", via="entry64", image="tests/loader/fake-skip-32s.img",
                            status=1, expect=RELOC_FAIL + [r"^reloc: 32s at .* expected "]),
    "kernel-skip-inverse": dict(group="fake", via="entry64",
                                image="tests/loader/fake-skip-inverse.img", status=1,
                                expect=RELOC_FAIL + [r"^reloc: inverse at .* expected "]),
    # zk-qemu's own statuses.
    "zk-qemu-missing-image": dict(group="fake", via="entry64", image="missing.img", status=2,
                                  expect=[r"^zk-qemu: image .*missing.img: no such file$"]),
    "zk-qemu-timeout": dict(group="fake", via="entry64", image="tests/loader/fake.img",
                            timeout=2, qemu=["-S"], status=124,
                            expect=[r"^zk-qemu: time-out after 2 s$"]),
    "zk-qemu-qemu-error": dict(group="fake", via="entry64", image="tests/loader/fake.img",
                               qemu=["-no-such-option"], status=125,
                               expect=[r"^zk-qemu: QEMU failed$"]),
    "zk-qemu-uefi-not-pe": dict(group="fake", via="uefi-handover", image="tests/loader/fake.img",
                                status=2,
                                expect=[r"^zk-qemu: .*fake.img: no PE signature to hide$"]),
    "zk-qemu-wrong-qemu": dict(group="fake", via="entry64", image="tests/loader/fake.img",
                               env={"ZK_QEMU": "/nonexistent/qemu"}, status=127,
                               expect=[r"^zk-qemu: ZK_QEMU=/nonexistent/qemu: no such program"]),
    # The image's working area does not fit: the guest resets, and zk-qemu
    # says how much memory the image needs.
    "zk-qemu-too-little-memory": dict(
        group="image", via="entry64", args=["--memory", "16"], status=125,
        expect=[r"^zk-qemu: --memory 16 is too little for this image: .* needs about "
                r"2[0-9] MiB", r"^zk-qemu: the guest stopped without isa-debug-exit"],
        reject=[r"^result:"]),
    "zk-qemu-help": dict(group="fake", via="entry64", image="tests/loader/fake.img",
                         args=["--help"],
                         expect=[rf"^\s+{word}\b" for word in (
                             "--via", "--append", "--initrd", "--cpu", "--memory", "--timeout",
                             "--accel", "--raw", "--version", "--esp-file", "--tpm", "--rng",
                             "--secure-boot", "--unsigned", "uefi-shell",
                             "2", "122", "123", "124", "125",
                             "127", "ZK_QEMU", "ZK_TEST_LOADER", "ZK_LOADER_OPTIONS",
                             "ZK_OVMF_CODE", "ZK_OVMF_VARS")] + [r"-- QEMU-ARGS"]),
    "zk-qemu-uefi-no-firmware": dict(group="fake", via="uefi", image="tests/loader/fake.img",
                                     env={"ZK_OVMF_CODE": "/nonexistent/OVMF_CODE.fd"},
                                     status=127, expect=[r"^zk-qemu: OVMF firmware "
                                                         r"/nonexistent/OVMF_CODE.fd not found"]),
}


def without_setup_signature(image, tmp):
    """A copy whose setup lacks its signature, as if too few setup sectors
    had been loaded."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    at = data.rfind(b"\x55\xaa\x5a\x5a", 0, 0x4e00)
    if at < 0x4000:
        raise SystemExit("no setup signature found in " + image)
    data[at:at + 4] = bytes(4)
    copy = os.path.join(tmp, "no-signature.img")
    with open(copy, "wb") as f:
        f.write(data)
    return copy


def boot(case, build_dir):
    """Boots once; returns the command and the console text."""
    # OVMF takes seconds to start under TCG.
    timeout = case.get("timeout", 180 if case["group"] == "uefi" else 60)
    with tempfile.TemporaryDirectory() as tmp:
        image = case.get("image", "demo.img")
        if image == "zeros.img":
            image = os.path.join(tmp, image)
            with open(image, "wb") as f:
                f.write(bytes(8192))
        elif image == "missing.img":
            image = os.path.join(tmp, image)
        elif case.get("patch") == "no-signature":
            image = without_setup_signature(os.path.join(build_dir, image), tmp)
        else:
            image = os.path.join(build_dir, image)
        cmd = [os.path.join(build_dir, "bin", "zk-qemu"), image, "--via", case["via"],
               "--timeout", str(timeout)]
        if "append" in case:
            cmd += ["--append", case["append"]]
        if case.get("initrd"):
            initrd = os.path.join(tmp, "initrd.bin")
            with open(initrd, "wb") as f:
                f.write(INITRD)
            cmd += ["--initrd", initrd]
        for name, data in case.get("esp", {}).items():
            path = os.path.join(tmp, "esp-" + name.replace("/", "-"))
            with open(path, "wb") as f:
                f.write(data)
            cmd += ["--esp-file", f"{name}={path}"]
        if case.get("tpm"):
            cmd += ["--tpm"]
        cmd += case.get("args", [])
        for i, signature in enumerate(case.get("disks", [])):
            disk = os.path.join(tmp, f"disk{i}.img")
            sector = bytearray(512)
            sector[0x1b8:0x1bc] = signature.to_bytes(4, "little")
            sector[0x1fe:0x200] = b"\x55\xaa"
            with open(disk, "wb") as f:
                f.write(bytes(sector) + bytes(1 << 20))
            cmd += ["--disk", disk]
        rom = os.path.join(tmp, "option.rom")
        if "rom" in case:
            with open(rom, "wb") as f:
                f.write(case["rom"])
        qemu = [a.replace("{rom}", rom) for a in case.get("qemu", [])]
        if "srat" in case:
            srat = os.path.join(tmp, "srat.bin")
            layout = case["srat"]
            ranges = ([(b, n, False) for b, n in layout.get("fixed", [])] +
                      [(b, n, True) for b, n in layout.get("hotplug", [])])
            with open(srat, "wb") as f:
                f.write(make_srat.srat(ranges, layout.get("zero_length", False)))
            qemu += ["-acpitable", f"file={srat}"]
        if qemu:
            cmd += ["--"] + qemu
        env = dict(os.environ, ZK_LOADER_OPTIONS=case.get("loader", ""), **case.get("env", {}))
        started = time.monotonic()
        proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout + 60)
        elapsed = time.monotonic() - started
    # Consoles end lines with CRs; zk-qemu removes terminal escapes itself.
    out = proc.stdout.decode("latin-1").replace("\r", "")
    print("$", " ".join(cmd))
    print(out)
    return proc.returncode, out, elapsed


def check_own_map(out, facts):
    """On the boot-protocol paths the kernel runs on the image's own map: CR3
    names a page of the moved image's page-table area, the last 33 pages
    below default output + working size."""
    cr3 = re.search(r"^cr3: (0x[0-9a-f]+)$", out, re.MULTILINE)
    load = re.search(r"^loader: \S+ (?:\S+ )?image (0x[0-9a-f]+)", out, re.MULTILINE)
    if not cr3 or not load:
        return []
    default = max(round_up(int(load.group(1), 0), facts["load_alignment"]), LINK_ADDRESS)
    end = default + facts["working_size"]
    top = int(cr3.group(1), 0) & ~0xfff
    if not end - 33 * 4096 <= top < end:
        return [f"cr3 {top:#x} outside the image's page-table area "
                f"[{end - 33 * 4096:#x}, {end:#x})"]
    return []


def run_case(name, build_dir):
    case = CASES[name]
    problems = []
    # Cases with "distinct" boot several times and must not land alike each time.
    seen = set()
    facts = None
    places = []
    for _ in range(case.get("boots", 1)):
        status, out, elapsed = boot(case, build_dir)
        if elapsed < case.get("min_seconds", 0):
            problems.append(f"booted in {elapsed:.1f} s, expected at least {case['min_seconds']} s")
        if "check" in case:
            problems += case["check"](out)
        # Every boot of the image that reached the kernel is judged on its
        # placement (images with broken payloads never get there).
        if case["group"] == "image" and re.search(r"^run-address: ", out, re.MULTILINE):
            if facts is None:
                facts = image_facts(os.path.join(build_dir, case.get("image", "demo.img")))
            found, place = check_placement(case, out, facts)
            problems += found + check_own_map(out, facts)
            if place:
                places.append(place)
        want = case.get("status", 0)
        if status != want:
            problems.append(f"exit status {status}, expected {want}")
        for pattern in case.get("expect", []):
            if not re.search(pattern, out, re.MULTILINE):
                problems.append(f"missing: {pattern}")
        for pattern in case.get("reject", []):
            if re.search(pattern, out, re.MULTILINE):
                problems.append(f"unexpected: {pattern}")
        for first, second in case.get("agree", []):
            a = re.search(first, out, re.MULTILINE)
            b = re.search(second, out, re.MULTILINE)
            if not a or not b or a.group(1) != b.group(1):
                problems.append(f"disagree: {first} and {second}")
        if "check" in case:
            problems += case["check"](out)
        if "distinct" in case:
            seen.add(tuple(re.findall(case["distinct"], out, re.MULTILINE)))
    if "distinct" in case and len(seen) < 2:
        problems.append(f"every boot gave the same {case['distinct']}: {seen}")
    # Spread: at least this many distinct physical places and virtual offsets.
    if "spread" in case:
        for what, values in (("physical places", {p for p, _ in places}),
                             ("virtual offsets", {v for _, v in places})):
            if len(values) < case["spread"]:
                problems.append(f"only {len(values)} distinct {what} in {len(places)} boots")
    # Some boot must have landed at or above this address.
    if "beyond" in case and not any(p >= case["beyond"] for p, _ in places):
        problems.append(f"no boot placed the kernel at or above {case['beyond']:#x}")
    for p in problems:
        print(f"boot test {name}: {p}")
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", metavar="GROUP")
    ap.add_argument("--build-dir")
    ap.add_argument("case", nargs="?")
    a = ap.parse_args()
    if a.list:
        print(";".join(n for n, c in CASES.items() if c["group"] == a.list))
        return 0
    if not a.build_dir or a.case not in CASES:
        ap.error("give --build-dir and a known case")
    return test_dir.run("boot." + a.case, lambda: run_case(a.case, a.build_dir),
                        os.path.join(a.build_dir, "test-tmp"))


if __name__ == "__main__":
    sys.exit(main())
