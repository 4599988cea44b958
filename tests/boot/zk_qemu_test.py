#!/usr/bin/env python3
"""zk-qemu's own pieces without QEMU: the serial filter, the text screen and
the memory an image needs.

Usage: zk_qemu_test.py PATH-TO-ZK-QEMU
"""
import importlib.machinery
import importlib.util
import os
import struct
import sys
import tempfile
import unittest

zk = None


def load(path):
    loader = importlib.machinery.SourceFileLoader("zk_qemu", path)
    spec = importlib.util.spec_from_loader("zk_qemu", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class serial_filter(unittest.TestCase):
    # (raw bytes from the firmware, what the user sees)
    cases = [
        (b"plain text\r\n", b"plain text\r\n"),
        (b"\x1b[2J\x1b[01;01HUEFI Shell\r\n", b"UEFI Shell\r\n"),
        (b"\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40m", b"Shell> "),
        (b"a\x1b[?25lb\x1b[=3hc", b"abc"),  # private and mode parameters
        (b"x\x1b]0;title\x07y", b"xy"),  # OSC ended by BEL
        (b"x\x1b]2;title\x1b\\y", b"xy"),  # OSC ended by ESC backslash
        (b"\x1b(Bq\x1b)0r", b"qr"),  # character set designations
        (b"\x1bcreset", b"reset"),  # two-byte escape
        (b"bell\x07 back\x08 ff\x0c del\x7f nul\x00!", b"bell back ff del nul!"),
        (b"tab\there", b"tab\there"),
        (b"caf\xc3\xa9 \xb0", b"caf\xc3\xa9 \xb0"),  # other bytes pass
    ]

    def test_each_case_whole_and_in_every_split(self):
        for raw, shown in self.cases:
            with self.subTest(raw=raw):
                self.assertEqual(zk.serial_filter().feed(raw), shown)
                # sequences cut between two reads are still removed
                for at in range(1, len(raw)):
                    f = zk.serial_filter()
                    self.assertEqual(f.feed(raw[:at]) + f.feed(raw[at:]), shown, at)
                f = zk.serial_filter()
                self.assertEqual(b"".join(f.feed(bytes([b])) for b in raw), shown)

    def test_firmware_fallback_is_seen_in_filtered_text(self):
        seen = [b'BdsDxe: starting Boot0003 "EFI Internal Shell" from Fv(...)',
                b"UEFI Interactive Shell v2.2", b"Shell> "]
        unseen = [b'BdsDxe: loading Boot0003 "EFI Internal Shell" from Fv(...)',
                  b'BdsDxe: starting Boot0001 "UEFI QEMU DVD-ROM QM00003 "',
                  b"EFI stub: ERROR: efi_stub_entry() failed!"]
        for text in seen:
            self.assertTrue(zk.FIRMWARE_FALLBACK.search(text), text)
        for text in unseen:
            self.assertFalse(zk.FIRMWARE_FALLBACK.search(text), text)


def screen(rows):
    cells = bytearray(80 * 25 * 2)
    for r, text in rows.items():
        for c, ch in enumerate(text):
            cells[(r * 80 + c) * 2] = ch
            cells[(r * 80 + c) * 2 + 1] = 0x07
    return bytes(cells)


class text_screen(unittest.TestCase):
    def test_lines(self):
        cases = [
            ("blank memory", {}, []),
            ("spaces only", {0: b" " * 80}, []),
            ("last row used", {0: b"top", 24: b"bottom"}, ["top"] + [""] * 23 + ["bottom"]),
            ("trailing blanks cut", {1: b"msg   ", 3: b" -- System halted"},
             ["", "msg", "", " -- System halted"]),
            ("a full row", {0: b"x" * 80}, ["x" * 80]),
            ("controls and box drawing", {0: b"a\x01b\xc4c"}, ["a.b\u2500c"]),
        ]
        for name, rows, lines in cases:
            with self.subTest(name):
                self.assertEqual(zk.screen_lines(screen(rows)), lines)


class memory_needed(unittest.TestCase):
    def image(self, preferred, working, magic=b"HdrS"):
        data = bytearray(0x1000)
        data[0x202:0x206] = magic
        struct.pack_into("<QI", data, 0x258, preferred, working)
        path = os.path.join(self.tmp.name, "image")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_from_the_header(self):
        mib = 1 << 20
        cases = [
            ("at 16 MiB", 16 * mib, 6 * mib + 0x46000, 23),
            ("exactly whole MiB", 16 * mib, 4 * mib, 20),
            ("preferred below 16 MiB counts as 16", 1 * mib, 1, 17),
            ("preferred above", 64 * mib, 2 * mib, 66),
        ]
        for name, preferred, working, needed in cases:
            with self.subTest(name):
                self.assertEqual(zk.memory_needed(self.image(preferred, working)), needed)
        self.assertIsNone(zk.memory_needed(self.image(16 * mib, mib, magic=b"NoHd")))
        self.assertIsNone(zk.memory_needed(os.path.join(self.tmp.name, "missing")))


class loader_isos(unittest.TestCase):
    """The configuration files put on the GRUB and isolinux ISOs, without
    building the ISOs."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.image = os.path.join(self.tmp.name, "demo.img")
        with open(self.image, "wb") as f:
            f.write(b"image")
        self.tools = []
        self.saved = zk.run_tool, zk.need_program, zk.need_file
        zk.run_tool = lambda cmd, what: self.tools.append(cmd)
        zk.need_program = lambda name, package: name
        zk.need_file = lambda path, package: None

    def tearDown(self):
        zk.run_tool, zk.need_program, zk.need_file = self.saved
        self.tmp.cleanup()

    def opts(self, name, append, initrd):
        class o:
            pass
        o.image, o.append, o.initrd = self.image, append, None
        o.work_dir = os.path.join(self.tmp.name, name)
        os.makedirs(o.work_dir)
        if initrd:
            o.initrd = os.path.join(self.tmp.name, "initrd.bin")
            with open(o.initrd, "wb") as f:
                f.write(b"initrd")
        return o

    def read(self, *path):
        with open(os.path.join(*path)) as f:
            return f.read()

    def test_grub_cfg(self):
        cases = [
            # (append, initrd, the kernel line)
            (None, False, "linux16 /zkimage"),
            ("a=1  b", True, "linux16 /zkimage 'a=1' 'b'"),
            # GRUB expands $ and splits at ; outside single quotes
            ("x=$y;z it's", False, "linux16 /zkimage 'x=$y;z' 'it'\\''s'"),
        ]
        for i, (append, initrd, line) in enumerate(cases):
            with self.subTest(append=append):
                o = self.opts(f"grub{i}", append, initrd)
                self.assertEqual(zk.via_grub(o), ["-cdrom", os.path.join(o.work_dir, "grub.iso"),
                                                  "-boot", "d"])
                tree = os.path.join(o.work_dir, "grub-iso")
                cfg = self.read(tree, "boot", "grub", "grub.cfg").splitlines()
                self.assertIn("set timeout=0", cfg)
                self.assertIn("    " + line, cfg)
                self.assertEqual("    initrd16 /initrd" in cfg, initrd)
                self.assertEqual(self.read(tree, "zkimage"), "image")
                self.assertEqual(os.path.exists(os.path.join(tree, "initrd")), initrd)
                self.assertEqual(self.tools[-1][-1], tree)

    def test_isolinux_cfg(self):
        o = self.opts("iso", "console=ttyS0 x=$y", True)
        zk.via_isolinux(o)
        tree = os.path.join(o.work_dir, "isolinux-iso")
        self.assertEqual(self.read(tree, "isolinux", "isolinux.cfg").split(),
                         ["DEFAULT", "zk", "LABEL", "zk", "KERNEL", "/zkimage",
                          "APPEND", "console=ttyS0", "x=$y", "INITRD", "/initrd"])
        self.assertIn("isolinux/isolinux.bin", self.tools[-1])
        o = self.opts("iso-bare", None, False)
        zk.via_isolinux(o)
        cfg = self.read(o.work_dir, "isolinux-iso", "isolinux", "isolinux.cfg")
        self.assertNotIn("APPEND", cfg)
        self.assertNotIn("INITRD", cfg)

    def test_line_break_refused(self):
        for way in (zk.via_grub, zk.via_isolinux):
            with self.subTest(way.__name__):
                with self.assertRaises(SystemExit) as e:
                    way(self.opts(way.__name__, "a\nDEFAULT other", False))
                self.assertEqual(e.exception.code, zk.EXIT_USAGE)


if __name__ == "__main__":
    zk = load(sys.argv.pop(1))
    unittest.main(verbosity=2)
