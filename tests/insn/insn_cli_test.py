#!/usr/bin/env python3
"""The zk-insn command line: output lines, options, exit status and errors.

Usage: insn_cli_test.py PATH-TO-ZK-INSN
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_dir  # noqa: E402

INSN = None

# CPUID; IN AX,DX; REP INSQ; MOV RAX,imm64; MOV EAX,[RSP-16]; the emulate
# prefix before RDTSCP; VZEROUPPER; an EVEX move; a lone 0F at the end.
CODE = bytes.fromhex(
    "0fa2" "66ed" "f3486d" "48b80102030405060708" "8b4424f0" "0f0b78656e0f01f9"
    "c5f877" "62f17f486fc0" "0f")
LINES_64 = [
    "00000000 2 opcode=0fa2 osize=4 asize=8",
    "00000002 2 prefixes=66 opcode=ed osize=2 asize=8",
    "00000004 3 prefixes=f3 rex=48 opcode=6d osize=8 asize=8",
    "00000007 10 rex=48 opcode=b8 imm1=04030201/4 imm2=08070605/4 osize=8 asize=8",
    "00000011 4 opcode=8b modrm=44 sib=24 disp=f0/1 osize=4 asize=8",
    "00000015 8 emulate=0f0b78656e opcode=0f01 modrm=f9 osize=4 asize=8",
    "0000001d 3 vex=c5f8 opcode=77 osize=4 asize=8",
    "00000020 6 evex=62f17f48 opcode=6f modrm=c0 osize=4 asize=8",
    "00000026 error -61",
]


def run(*args):
    return subprocess.run([INSN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                          text=True)


class insn_cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.tmp.name, "code.bin")
        with open(cls.path, "wb") as f:
            f.write(CODE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_decodes_every_instruction(self):
        r = run(self.path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), LINES_64)
        self.assertEqual(r.stderr, "")

    def test_window_and_32_bit_mode(self):
        # In 32-bit code 48 is DEC EAX, not a REX prefix.
        r = run("--bits", "32", "--offset", "4", "--length", "3", self.path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "00000004 2 prefixes=f3 opcode=48 osize=4 asize=4",
            "00000006 1 opcode=6d osize=4 asize=4",
        ])
        # A window that cuts an instruction: the error, then one byte on.
        r = run("--offset", "0x7", "--length", "4", self.path)
        self.assertEqual(r.stdout.splitlines(), [
            "00000007 error -61", "00000008 error -61", "00000009 2 opcode=01 modrm=02 osize=4 asize=8"])
        r = run("--bits=32", "--offset=4", "--length=0x3", self.path)
        self.assertEqual(r.stdout.splitlines()[1], "00000006 1 opcode=6d osize=4 asize=4")
        r = run("--offset", str(len(CODE)), self.path)
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_help_and_version(self):
        for flag in ("--help", "-h"):
            r = run(flag)
            self.assertEqual(r.returncode, 0)
            self.assertIn("usage: zk-insn [--bits 64|32] [--offset N] [--length N] FILE", r.stdout)
        r = run("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^zk-insn \(Zarku boot image\) \d")

    def test_errors(self):
        missing = os.path.join(self.tmp.name, "missing.bin")
        cases = [
            ((), "no FILE given"),
            (("--bits", "16", self.path), "--bits takes 64 or 32, not 16"),
            (("--offset", "-1", self.path), "bad value for --offset: -1"),
            (("--length", "x", self.path), "bad value for --length: x"),
            (("--offset",), "--offset needs a value"),
            (("--frobnicate", self.path), "unknown option: --frobnicate"),
            ((self.path, self.path), "only one FILE may be given"),
            (("--version=2",), "--version takes no value"),
            (("--bits=", self.path), "--bits takes 64 or 32, not "),
            ((missing,), missing + ": No such file or directory"),
            ((self.tmp.name,), self.tmp.name + ": Is a directory"),
            (("--offset", "100", self.path), self.path + ": offset 100 is beyond the end (39 bytes)"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn("zk-insn: " + message, r.stderr)


if __name__ == "__main__":
    INSN = sys.argv.pop(1)
    sys.exit(test_dir.run("insn.cli",
                          lambda: 0 if unittest.main(verbosity=2, exit=False).result.wasSuccessful()
                          else 1,
                          os.path.join(os.path.dirname(os.path.dirname(INSN)), "test-tmp")))
