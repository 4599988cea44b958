#!/usr/bin/python3
"""The PE32+ view of a built image, read by peers: pefile, objdump, sbverify
and sbsign. Every field they report is checked against the layout rules,
with the figures taken from the image's own boot protocol header.

  pe_peers.py IMAGE

Runs under Debian's /usr/bin/python3, which sees python3-pefile.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_dir  # noqa: E402

import pefile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def equal(actual, expected, what):
    check(actual == expected, f"{what}: {actual:#x}, expected {expected:#x}")


def run(*cmd):
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc.returncode, proc.stdout


def header_fields(data):
    setup_sectors = data[0x1f1]
    paragraphs, = struct.unpack_from("<I", data, 0x1f4)
    payload_start, payload_size = struct.unpack_from("<II", data, 0x248)
    working_size, handover = struct.unpack_from("<II", data, 0x260)
    return dict(head=(setup_sectors + 1) * 512, init_data_end=paragraphs * 16,
                payload_start=payload_start, payload_size=payload_size,
                working_size=working_size, handover=handover)


def check_pefile(path, data, h):
    pe = pefile.PE(path)
    check(not pe.get_warnings(), f"pefile warnings: {pe.get_warnings()}")
    head = h["head"]
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    for name, actual, expected in [
        ("e_lfanew", pe.DOS_HEADER.e_lfanew, 0x40),
        ("Machine", fh.Machine, 0x8664),
        ("NumberOfSections", fh.NumberOfSections, 4),
        ("TimeDateStamp", fh.TimeDateStamp, 0),
        ("PointerToSymbolTable", fh.PointerToSymbolTable, 0),
        ("NumberOfSymbols", fh.NumberOfSymbols, 1),
        ("SizeOfOptionalHeader", fh.SizeOfOptionalHeader, 0xa0),
        ("Characteristics", fh.Characteristics, 0x206),
        ("Magic", oh.Magic, 0x20b),
        ("MajorLinkerVersion", oh.MajorLinkerVersion, 2),
        ("MinorLinkerVersion", oh.MinorLinkerVersion, 20),
        ("SizeOfUninitializedData", oh.SizeOfUninitializedData, 0),
        ("BaseOfCode", oh.BaseOfCode, head),
        ("ImageBase", oh.ImageBase, 0),
        ("SectionAlignment", oh.SectionAlignment, 0x1000),
        ("FileAlignment", oh.FileAlignment, 0x200),
        ("MajorOperatingSystemVersion", oh.MajorOperatingSystemVersion, 0),
        ("MajorImageVersion", oh.MajorImageVersion, 1),
        ("MinorImageVersion", oh.MinorImageVersion, 0),
        ("MajorSubsystemVersion", oh.MajorSubsystemVersion, 0),
        ("Win32VersionValue", oh.Reserved1, 0),
        ("SizeOfHeaders", oh.SizeOfHeaders, 0x1000),
        ("CheckSum", oh.CheckSum, 0),
        ("Subsystem", oh.Subsystem, 10),
        ("DllCharacteristics", oh.DllCharacteristics, 0x100),
        ("SizeOfStackReserve", oh.SizeOfStackReserve, 0),
        ("SizeOfHeapCommit", oh.SizeOfHeapCommit, 0),
        ("LoaderFlags", oh.LoaderFlags, 0),
        ("NumberOfRvaAndSizes", oh.NumberOfRvaAndSizes, 6),
    ]:
        equal(actual, expected, name)
    for d in oh.DATA_DIRECTORY:
        check(d.VirtualAddress == 0 and d.Size == 0, f"data directory {d.name} not empty")

    names = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
    check(names == [".setup", ".compat", ".text", ".data"], f"sections {names}")
    if len(pe.sections) != 4:
        return pe
    setup, compat, text, data_s = pe.sections
    for s in pe.sections:
        equal(s.PointerToRawData, s.VirtualAddress, f"{s.Name} file offset")
    discardable = 0x42000040
    for s, va in ((setup, 0x1000), (compat, 0x4000)):
        equal(s.VirtualAddress, va, f"{s.Name} address")
        equal(s.Characteristics, discardable, f"{s.Name} characteristics")
    equal(setup.Misc_VirtualSize, 0x3000, ".setup size")
    equal(compat.Misc_VirtualSize, 0x1000, ".compat size")
    equal(text.VirtualAddress, head, ".text address")
    equal(text.Characteristics, 0x60000020, ".text characteristics")
    equal(data_s.Characteristics, 0xc0000040, ".data characteristics")
    # .text runs from the head to .data; .data from there to the image's end.
    equal(data_s.VirtualAddress % 0x1000, 0, ".data page offset")
    equal(text.Misc_VirtualSize, data_s.VirtualAddress - head, ".text size")
    equal(text.SizeOfRawData, text.Misc_VirtualSize, ".text file size")
    equal(oh.SizeOfCode, text.Misc_VirtualSize, "SizeOfCode")
    equal(data_s.Misc_VirtualSize, oh.SizeOfImage - data_s.VirtualAddress, ".data size")
    equal(oh.SizeOfInitializedData, data_s.Misc_VirtualSize, "SizeOfInitializedData")
    # The file holds the initialised bytes up to INIT_DATA_END, no more.
    file_end = head + h["init_data_end"]
    equal(len(data), file_end, "file size")
    equal(data_s.PointerToRawData + data_s.SizeOfRawData, file_end, ".data file end")
    equal(data_s.SizeOfRawData % 0x200, 0, ".data file size alignment")
    equal(oh.SizeOfImage % 0x1000, 0, "SizeOfImage page offset")
    # Uninitialised data and page tables follow, inside the working area.
    check(oh.SizeOfImage > file_end, "SizeOfImage leaves no room beyond the file")
    check(oh.SizeOfImage - head <= h["working_size"],
          f"SizeOfImage {oh.SizeOfImage:#x} beyond head + working_size")
    return pe


def in_code(h, pe, rva, what):
    text = pe.sections[2]
    payload = h["head"] + h["payload_start"]
    ok = text.VirtualAddress <= rva < text.VirtualAddress + text.Misc_VirtualSize
    ok = ok and not payload <= rva < payload + h["payload_size"]
    check(ok, f"{what} at {rva:#x} is not code of .text outside the payload")


def check_entries(path, data, h, pe):
    in_code(h, pe, pe.OPTIONAL_HEADER.AddressOfEntryPoint, "AddressOfEntryPoint")
    kind, length, machine, entry = struct.unpack_from("<BBHI", data, 0x4000)
    check((kind, length, machine) == (1, 8, 0x14c), f"compat record {kind}, {length}, {machine:#x}")
    equal(data[0x4008], 0, "compat list end")
    in_code(h, pe, entry, "compat entry")

    # The 64-bit handover entry jumps into the code; the gap before it is zero.
    h32 = h["head"] + h["handover"]
    h64 = h32 + 0x200
    in_code(h, pe, h32, "32-bit handover entry")
    in_code(h, pe, h64, "64-bit handover entry")
    check(data[h64 - 0x100:h64] == bytes(0x100), "bytes before the 64-bit handover entry not zero")
    status, out = run("objdump", "-d", f"--start-address={h64:#x}",
                      f"--stop-address={h64 + 5:#x}", path)
    m = re.search(r"^\s*[0-9a-f]+:\s+(?:[0-9a-f]{2} )+\s*jmp\s+(?:0x)?([0-9a-f]+)\b", out, re.M)
    check(status == 0 and m, f"objdump finds no jmp at the 64-bit handover entry:\n{out}")
    if m:
        in_code(h, pe, int(m.group(1), 16), "64-bit handover jump target")

    # objdump gives each section's file size, address and file offset.
    status, out = run("objdump", "-h", path)
    found = re.findall(r"^\s*\d+\s+(\.\w+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                       out, re.M)
    mine = [(s.Name.rstrip(b"\0").decode(), s.SizeOfRawData, s.VirtualAddress, s.PointerToRawData)
            for s in pe.sections]
    theirs = [(n, int(size, 16), int(vma, 16), int(off, 16)) for n, size, vma, off in found]
    check(status == 0 and theirs == mine, f"objdump -h disagrees: {theirs} vs {mine}")


def check_signing(path):
    status, out = run("sbverify", "--list", path)
    check(status == 0 and "No signature table present" in out, f"sbverify --list: {out}")
    with tempfile.TemporaryDirectory() as tmp:
        key, cert, signed = (os.path.join(tmp, n) for n in ("k.key", "k.pem", "signed.efi"))
        status, out = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          key, "-out", cert, "-days", "1", "-subj", "/CN=zk-pe-test")
        check(status == 0, f"openssl: {out}")
        status, out = run("sbsign", "--key", key, "--cert", cert, "--output", signed, path)
        check(status == 0, f"sbsign: {out}")
        status, out = run("sbverify", "--cert", cert, signed)
        check(status == 0 and "Signature verification OK" in out, f"sbverify --cert: {out}")
        status, out = run("sbverify", "--list", signed)
        check(status == 0 and "CN=zk-pe-test" in out, f"sbverify --list (signed): {out}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    data = open(path, "rb").read()
    check(data[:2] == b"MZ" and data[2:0x3c] == bytes(0x3a), "MS-DOS header")
    check(data[0x198:0x1f1] == b"\xff" * (0x1f1 - 0x198), "bytes 0x198-0x1f0 not 0xff")
    check(data[0x202:0x206] == b"HdrS", "boot protocol header missing")
    h = header_fields(data)
    pe = check_pefile(path, data, h)
    if not failures:
        check_entries(path, data, h, pe)
    check_signing(path)
    for f in failures:
        print(f"pe_peers: {f}")
    print("pe_peers: ok" if not failures else f"pe_peers: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(test_dir.run("mkimage.pe_peers", main,
                          os.path.join(os.path.dirname(os.path.abspath(sys.argv[-1])), "test-tmp")))
