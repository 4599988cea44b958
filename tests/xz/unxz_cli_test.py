#!/usr/bin/env python3
"""The zk-unxz command line: output, exit status and result names.

Usage: unxz_cli_test.py PATH-TO-ZK-UNXZ
"""
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_dir  # noqa: E402

UNXZ = None


def xz(data, *args):
    return subprocess.run(["xz", "-c", "-T1", *args], input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def unxz(*args, data=None):
    return subprocess.run([UNXZ, *args], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def sample(n, seed):
    rnd = random.Random(seed)
    words = [b"boot", b"image", b"\xe8\x00\x00\x00\x00", b"kernel", b"\x90" * 7, b"\n"]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) if rnd.random() < 0.8 else bytes([rnd.randrange(256)])
    return bytes(out[:n])


class unxz_cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.plain = sample(300000, 1)
        cls.path = os.path.join(cls.tmp.name, "s.xz")
        with open(cls.path, "wb") as f:
            f.write(xz(cls.plain, "--x86", "--lzma2=preset=6,dict=256KiB", "--check=crc32"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def expect_ok(self, r, plain):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, plain)
        self.assertEqual(r.stderr, b"")

    def expect_result(self, r, name):
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode().strip().splitlines()[-1], name)

    def test_decodes_in_every_mode_and_chunking(self):
        runs = [
            [],
            ["--mode", "single"],
            ["--mode", "preallocated"],
            ["--mode", "dynamic"],
            ["--mode", "preallocated", "--dict-max", "262144", "--in-chunk", "1000",
             "--out-chunk", "777"],
            ["--mode", "dynamic", "--dict-max", "0x40000", "--in-chunk", "1", "--out-chunk", "4093"],
            ["--mode", "dynamic", "--in-chunk", "4096", "--out-chunk", "1"],
        ]
        for args in runs:
            with self.subTest(args=args):
                self.expect_ok(unxz(*args, self.path), self.plain)

    def test_reads_standard_input(self):
        with open(self.path, "rb") as f:
            self.expect_ok(unxz("--mode", "dynamic", data=f.read()), self.plain)

    def test_small_streams(self):
        for n in (0, 1, 5):
            data = sample(n, n)
            for check in ("crc32", "none"):
                path = self.write("small.xz", xz(data, "--check=" + check))
                for mode in ("single", "preallocated", "dynamic"):
                    with self.subTest(n=n, check=check, mode=mode):
                        self.expect_ok(unxz("--mode", mode, "--in-chunk", "1", "--out-chunk", "1",
                                            path) if mode != "single" else unxz(path), data)

    def test_refusals_name_the_result(self):
        with open(self.path, "rb") as f:
            good = f.read()
        cases = [
            ("not xz", b"hello world, not a stream", [], "XZ_RESULT_BAD_FORMAT"),
            ("crc64", xz(self.plain[:1000], "--check=crc64"), [], "XZ_RESULT_BAD_OPTIONS"),
            ("sha256", xz(self.plain[:1000], "--check=sha256"), ["--mode", "dynamic"],
             "XZ_RESULT_BAD_OPTIONS"),
            ("delta", xz(self.plain[:1000], "--delta", "--lzma2", "--check=crc32"), [],
             "XZ_RESULT_BAD_OPTIONS"),
            ("truncated, single call", good[:-1], [], "XZ_RESULT_CORRUPT"),
            ("truncated, multi-call", good[:len(good) // 2], ["--mode", "dynamic"],
             "XZ_RESULT_NO_PROGRESS"),
            ("flipped index byte", good[:-20] + bytes([good[-20] ^ 1]) + good[-19:], [],
             "XZ_RESULT_CORRUPT"),
            ("output too small", good, ["--out-chunk", "1000"], "XZ_RESULT_NO_PROGRESS"),
            ("dictionary above the maximum", good, ["--mode", "preallocated", "--dict-max",
                                                    "262143"], "XZ_RESULT_MEMORY_LIMIT"),
            ("dictionary above the dynamic maximum", good, ["--mode", "dynamic", "--dict-max",
                                                            "4096"], "XZ_RESULT_MEMORY_LIMIT"),
            # the heap takes no block of 2 GiB: creation fails before any decoding
            ("preallocated dictionary of 2 GiB", good, ["--mode", "preallocated", "--dict-max",
                                                        "0x80000000"], "XZ_RESULT_NO_MEMORY"),
        ]
        for name, data, args, result in cases:
            with self.subTest(name):
                r = unxz(*args, self.write("bad.xz", data))
                self.expect_result(r, result)
                if result != "XZ_RESULT_NO_PROGRESS" or "--mode" not in args:
                    self.assertEqual(r.stdout, b"", "single call writes nothing on failure")

    def test_usage_errors(self):
        for args in (["--mode", "fast"], ["--dict-max"], ["--in-chunk", "0"],
                     ["--out-chunk", "-1"], ["--dict-max", "4294967296"], ["--bogus"],
                     [self.path, self.path]):
            with self.subTest(args=args):
                r = unxz(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"usage: zk-unxz", r.stderr)
        r = unxz(os.path.join(self.tmp.name, "missing.xz"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"cannot open", r.stderr)
        r = unxz("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"usage: zk-unxz", r.stdout)


if __name__ == "__main__":
    UNXZ = sys.argv.pop(1)
    sys.exit(test_dir.run("xz.unxz_cli",
                          lambda: 0 if unittest.main(verbosity=2, exit=False).result.wasSuccessful()
                          else 1,
                          os.path.join(os.path.dirname(os.path.dirname(UNXZ)), "test-tmp")))
