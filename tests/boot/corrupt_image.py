#!/usr/bin/env python3
"""Writes copies of a built image whose payload the image must refuse while
decoding: the xz magic broken, a check type the decoder does not support (with
the stream header's own CRC32 kept right), and compressed data with a byte
flipped in its middle."""
import argparse
import struct
import zlib


def payload_range(image):
    start, size = struct.unpack_from("<II", image, 0x248)
    head = (image[0x1f1] + 1) * 512
    return head + start, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--bad-magic", required=True)
    ap.add_argument("--bad-check", required=True)
    ap.add_argument("--corrupt", required=True)
    a = ap.parse_args()
    image = open(a.image, "rb").read()
    at, size = payload_range(image)
    if image[at:at + 6] != b"\xfd7zXZ\x00":
        raise SystemExit("corrupt_image: the payload is no xz stream")

    bad = bytearray(image)
    bad[at + 1] ^= 0x20
    open(a.bad_magic, "wb").write(bad)

    # Stream flags: check type 0x0a (SHA-256), CRC32 of the flags updated.
    bad = bytearray(image)
    bad[at + 7] = 0x0a
    struct.pack_into("<I", bad, at + 8, zlib.crc32(bytes(bad[at + 6:at + 8])))
    open(a.bad_check, "wb").write(bad)

    bad = bytearray(image)
    middle = at + size // 2
    for i in range(8):
        bad[middle + i] ^= 0xa5
    open(a.corrupt, "wb").write(bad)


if __name__ == "__main__":
    main()
