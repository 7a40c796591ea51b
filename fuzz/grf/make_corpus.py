#!/usr/bin/env python3
"""Writes the seed corpus of the GRF fuzz target: small archives of each shape the reader
knows (both versions, directories, count bias, CP949 names, gaps, encrypted flags)."""
import os
import struct
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def archive(files, version=0x200, bias=0, gap=0):
    data = b""
    table = b""
    for name, content, flags in files:
        stored = zlib.compress(content, 9)
        off = len(data)
        data += stored + b"\0" * gap
        table += name + b"\0" + struct.pack("<IIIB", len(stored), len(stored), len(content), flags)
        table += struct.pack("<Q" if version == 0x300 else "<I", off)
    packed = zlib.compress(table)
    count = len(files) + 7
    if version == 0x300:
        head = b"Event Horizon\0\0\0" + b"\0" * 14 + struct.pack("<QII", len(data), count, version)
        th = struct.pack("<III", 0, len(packed), len(table))
    else:
        head = b"Master of Magic\0" + b"\0" * 14 + struct.pack("<IIII", len(data), bias, count + bias, version)
        th = struct.pack("<II", len(packed), len(table))
    return head + data + th + packed


seeds = {
    "empty.grf": archive([]),
    "v200.grf": archive([(b"data\\a.txt", b"hello", 1), (b"data\\dir", b"", 0),
                         (b"data\\b.txt", b"b" * 300, 1)]),
    "v300.grf": archive([(b"data\\a.txt", b"hello", 1), (b"data\\c.txt", b"abc" * 50, 1)], version=0x300),
    "bias.grf": archive([(b"x", b"x", 1)], bias=5),
    "cp949.grf": archive([(b"data\\\xc0\xaf\xc0\xfa\xc0\xce\\a.bmp", b"ui", 1), (b"bad\xffname", b"?", 1)]),
    "gaps-encrypted.grf": archive([(b"a", b"a" * 40, 1), (b"s", b"secret", 3), (b"t", b"t", 5)], gap=3),
}
os.makedirs(here, exist_ok=True)
for name, blob in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(blob)
