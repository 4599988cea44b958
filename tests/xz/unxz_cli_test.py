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

    def expect_refusal(self, r, reason, name):
        """Exit 1, "zk-unxz: FILE: REASON", then the result's name on the last line."""
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.decode().strip().splitlines()
        self.assertEqual(lines[-1], name, r.stderr)
        self.assertRegex(lines[-2], r"^zk-unxz: .+: " + reason, r.stderr)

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
            # larger than the tool's write block: each call still gets its chunk
            ["--mode", "preallocated", "--out-chunk", "3000000"],
            ["--mode=dynamic", "--dict-max=262144", "--in-chunk=333", "--out-chunk=0x1001"],
            ["--", ],
        ]
        for args in runs:
            with self.subTest(args=args):
                self.expect_ok(unxz(*args, self.path), self.plain)

    def test_reads_standard_input(self):
        with open(self.path, "rb") as f:
            data = f.read()
        for args in (["--mode", "dynamic"], [], ["-"], ["--mode", "preallocated", "-"]):
            with self.subTest(args=args):
                self.expect_ok(unxz(*args, data=data), self.plain)

    def test_small_streams(self):
        for n in (0, 1, 5):
            data = sample(n, n)
            for check in ("crc32", "none"):
                path = self.write("small.xz", xz(data, "--check=" + check))
                for mode in ("single", "preallocated", "dynamic"):
                    with self.subTest(n=n, check=check, mode=mode):
                        self.expect_ok(unxz("--mode", mode, "--in-chunk", "1", "--out-chunk", "1",
                                            path) if mode != "single" else unxz(path), data)

    def test_refusals_name_file_reason_and_result(self):
        """Every mode refuses alike: same words, same offset, same result name."""
        with open(self.path, "rb") as f:
            good = f.read()
        cut = len(good) // 2
        index_byte = len(good) - 20
        cases = [
            ("not xz", b"hello world, not a stream", r"not an XZ stream", "XZ_RESULT_BAD_FORMAT"),
            ("shorter than a stream header", b"hi", r"not an XZ stream", "XZ_RESULT_BAD_FORMAT"),
            ("crc64", xz(self.plain[:1000], "--check=crc64"),
             r"unsupported integrity check CRC64: only CRC32 and none$", "XZ_RESULT_BAD_OPTIONS"),
            ("sha256", xz(self.plain[:1000], "--check=sha256"),
             r"unsupported integrity check SHA-256: only CRC32 and none$",
             "XZ_RESULT_BAD_OPTIONS"),
            ("delta", xz(self.plain[:1000], "--delta", "--lzma2", "--check=crc32"),
             r"unsupported filters or options at offset \d+: only LZMA2",
             "XZ_RESULT_BAD_OPTIONS"),
            ("truncated in the stream header", good[:5],
             r"truncated: the input ends at offset 5, inside the stream$", "XZ_RESULT_CORRUPT"),
            ("truncated in the data", good[:cut],
             rf"truncated: the input ends at offset {cut}, inside the stream$",
             "XZ_RESULT_CORRUPT"),
            ("truncated by one byte", good[:-1],
             rf"truncated: the input ends at offset {len(good) - 1}, inside the stream$",
             "XZ_RESULT_CORRUPT"),
            ("flipped index byte", good[:index_byte] + bytes([good[index_byte] ^ 1]) +
             good[index_byte + 1:], r"corrupt data at offset (\d+)$", "XZ_RESULT_CORRUPT"),
        ]
        modes = (["--mode", "single"], ["--mode", "preallocated"], ["--mode", "dynamic"],
                 ["--mode", "dynamic", "--in-chunk", "7", "--out-chunk", "1000"])
        for name, data, reason, result in cases:
            path = self.write("bad.xz", data)
            seen = set()
            for args in modes:
                with self.subTest(name, args=args):
                    r = unxz(*args, path)
                    self.expect_refusal(r, reason, result)
                    seen.add(r.stderr.decode().strip().splitlines()[-2].split(": ", 2)[2])
                    self.assertIn(path.encode(), r.stderr)
                    if args[1] == "single":
                        self.assertEqual(r.stdout, b"", "single call writes nothing on failure")
            with self.subTest(name, same_words_in_every_mode=True):
                self.assertEqual(len(seen), 1, seen)
        # The corrupt byte lies in the index, so that is where decoding stops.
        r = unxz(self.write("bad.xz", cases[-1][1]))
        offset = int(r.stderr.decode().splitlines()[-2].rsplit(" ", 1)[1])
        self.assertTrue(index_byte <= offset <= len(good), offset)

    def test_data_after_the_stream(self):
        """One stream is decoded; whatever follows it is an error naming its offset."""
        with open(self.path, "rb") as f:
            good = f.read()
        other = xz(b"second stream", "--check=crc32")
        cases = [("a second stream", good + other), ("stream padding", good + bytes(4)),
                 ("one byte", good + b"x")]
        for name, data in cases:
            path = self.write("more.xz", data)
            for args in ([], ["--mode", "preallocated"], ["--mode", "dynamic", "--in-chunk", "1"]):
                with self.subTest(name, args=args):
                    r = unxz(*args, path)
                    self.expect_refusal(
                        r, rf"data after the end of the stream at offset {len(good)} "
                        rf"\({len(data) - len(good)} bytes\)", "XZ_RESULT_STREAM_END")
                    self.assertEqual(r.stdout, self.plain)

    def test_limits_name_the_cause(self):
        with open(self.path, "rb") as f:
            good = f.read()
        cases = [
            (["--out-chunk", "1000"], r"the output does not fit in 1000 bytes$",
             "XZ_RESULT_NO_PROGRESS"),
            (["--mode", "preallocated", "--dict-max", "262143"],
             r"the stream needs a dictionary larger than --dict-max 262143$",
             "XZ_RESULT_MEMORY_LIMIT"),
            (["--mode", "dynamic", "--dict-max", "4096"],
             r"the stream needs a dictionary larger than --dict-max 4096$",
             "XZ_RESULT_MEMORY_LIMIT"),
            # the heap takes no block of 2 GiB: creation fails before any decoding
            (["--mode", "preallocated", "--dict-max", "0x80000000"],
             r"not enough memory for the decoder", "XZ_RESULT_NO_MEMORY"),
        ]
        path = self.write("good.xz", good)
        for args, reason, result in cases:
            with self.subTest(args=args):
                r = unxz(*args, path)
                self.expect_refusal(r, reason, result)
                if "--mode" not in args:
                    self.assertEqual(r.stdout, b"", "single call writes nothing on failure")

    def test_input_errors_name_file_and_cause(self):
        missing = os.path.join(self.tmp.name, "missing.xz")
        empty = self.write("empty.xz", b"")
        cases = [
            ([missing], rf"^zk-unxz: cannot open {missing}: No such file or directory$"),
            ([self.tmp.name], rf"^zk-unxz: cannot read {self.tmp.name}: Is a directory$"),
            ([empty], rf"^zk-unxz: {empty}: empty input, not an XZ stream$"),
            (["-"], r"^zk-unxz: standard input: empty input, not an XZ stream$"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = unxz(*args, data=b"")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertRegex(r.stderr.decode().strip(), message)

    def test_usage_errors(self):
        for args in (["--mode", "fast"], ["--dict-max"], ["--in-chunk", "0"],
                     ["--out-chunk", "-1"], ["--dict-max", "4294967296"], ["--bogus"],
                     ["--in-chunk="], ["--help=yes"], [self.path, self.path], [self.path, "-"],
                     # single mode has no dictionary of its own
                     ["--dict-max", "65536", self.path],
                     ["--mode", "single", "--dict-max=65536", self.path]):
            with self.subTest(args=args):
                r = unxz(*args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"usage: zk-unxz", r.stderr)
                self.assertEqual(r.stdout, b"")
        r = unxz("--dict-max", "65536", self.path)
        self.assertIn(b"--dict-max applies to the preallocated and dynamic modes only", r.stderr)

    def test_help_and_version(self):
        r = unxz("--help")
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode()
        for word in ("usage: zk-unxz", "single", "preallocated", "dynamic", "--dict-max",
                     "--in-chunk", "--out-chunk", "--version", "Exit status",
                     "XZ_RESULT_CORRUPT", "standard input"):
            self.assertIn(word, text)
        r = unxz("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^zk-unxz \(Zarku boot image\) \S+\n$")


if __name__ == "__main__":
    UNXZ = sys.argv.pop(1)
    sys.exit(test_dir.run("xz.unxz_cli",
                          lambda: 0 if unittest.main(verbosity=2, exit=False).result.wasSuccessful()
                          else 1,
                          os.path.join(os.path.dirname(os.path.dirname(UNXZ)), "test-tmp")))
