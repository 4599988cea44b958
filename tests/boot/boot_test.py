#!/usr/bin/env python3
"""QEMU boot tests: boots an image through zk-qemu and checks the guest's
serial report and the exit status against a table of cases.

  boot_test.py --list GROUP           names of the cases of GROUP
  boot_test.py --build-dir DIR CASE   runs one case
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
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
# With the kernel at its link address the image applies no relocation.
IMAGE_OK = KERNEL_OK + [r"^virtual-delta: 0x0$", r"^load-flags: 0x1$", r"^sentinel: 0x0$"]
SANITISED = [
    r"^sentinel: 0x0$",
    r"^cmdline-high: 0x0$",
    r"^initrd-address-high: 0x0$",
    r"^initrd-size-high: 0x0$",
    r"^acpi-root-pointer: 0x0$",
    r"^unkept-nonzero: 0$",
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
UEFI_PE_BLOCK = [r"^protocol-version: 0x0$", r"^loader-type: 0x21$",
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
    # The image through both entries, with and without a command line.
    "entry32": dict(group="image", via="entry32",
                    expect=IMAGE_OK + [r"^cmdline: \(none\)$", r"^cmdline-address: 0x0$",
                                       r"^run-address: 0x1000000$"]),
    "entry64": dict(group="image", via="entry64",
                    expect=IMAGE_OK + [r"^cmdline: \(none\)$", r"^run-address: 0x1000000$"]),
    "entry32-cmdline": dict(group="image", via="entry32", append="zk.test=32 " + EARLY,
                            expect=IMAGE_OK + [rf"^cmdline: zk.test=32 {EARLY}$"]),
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
    # Load addresses: the output is the next 2 MiB boundary, at least 16 MiB.
    "entry32-load-high": dict(group="image", via="entry32", loader="load=0x2345000",
                              expect=IMAGE_OK + [r"^loader: entry32 image 0x2345000 ",
                                                 r"^run-address: 0x2400000$"]),
    "entry64-load-high": dict(group="image", via="entry64", loader="load=0x2345000",
                              expect=IMAGE_OK + [r"^loader: entry64 image 0x2345000 ",
                                                 r"^run-address: 0x2400000$"]),
    "entry64-load-16m": dict(group="image", via="entry64", loader="load=0x1000000",
                             expect=IMAGE_OK + [r"^run-address: 0x1000000$"]),
    "entry32-load-2m": dict(group="image", via="entry32", loader="load=0x200000",
                            expect=IMAGE_OK + [r"^run-address: 0x1000000$"]),
    # A block copied from the image's first sector: only the kept ranges survive.
    "entry32-crafted": dict(group="image", via="entry32", loader="crafted", initrd=True,
                            append="zk.crafted",
                            expect=KERNEL_OK + SANITISED + initrd_lines() +
                            [r"^cmdline: zk.crafted$"]),
    "entry64-crafted": dict(group="image", via="entry64", loader="crafted", append="zk.crafted",
                            expect=KERNEL_OK + SANITISED + [r"^cmdline: zk.crafted$"]),
    # Sentinel 0: the reserved bytes reach the kernel as the loader left them.
    "entry64-poison": dict(group="image", via="entry64", loader="poison", append="zk.poison",
                           expect=IMAGE_OK + [r"^unkept-nonzero: 616$", r"^reserved-058: 0x2150",
                                              r"^cmdline: zk.poison$"]),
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
                          expect=IMAGE_OK + [r"^run-address: 0x1000000$"]),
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

    # The other kernel through every entry: the UEFI paths place it at random,
    # so that its relocation lists are applied.
    "other-entry32": dict(group="image", via="entry32", image=OTHER_KERNEL,
                          expect=OTHER_OK + [r"^boot-block-kind: HdrS$"]),
    "other-entry64": dict(group="image", via="entry64", image=OTHER_KERNEL, append="zk.other",
                          expect=OTHER_OK + [r"^boot-block-kind: HdrS$"]),
    # Run above its link address: its own map must follow the physical place.
    "other-entry32-load-high": dict(group="image", via="entry32", image=OTHER_KERNEL,
                                    loader="load=0x2345000",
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
        if "qemu" in case:
            cmd += ["--"] + case["qemu"]
        env = dict(os.environ, ZK_LOADER_OPTIONS=case.get("loader", ""), **case.get("env", {}))
        proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout + 60)
    # Consoles end lines with CRs; zk-qemu removes terminal escapes itself.
    out = proc.stdout.decode("latin-1").replace("\r", "")
    print("$", " ".join(cmd))
    print(out)
    return proc.returncode, out


def run_case(name, build_dir):
    case = CASES[name]
    problems = []
    # Cases with "distinct" boot several times and must not land alike each time.
    seen = set()
    for _ in range(case.get("boots", 1)):
        status, out = boot(case, build_dir)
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
