"""Image writers for the art generator: RGBA PNG and baseline JPEG, standard library only.

The JPEG encoder is a plain baseline (SOF0) encoder with 4:2:0 chroma subsampling and the
example Huffman tables of the JPEG standard; it exists so that the background painting can be
shipped as a JPEG without any image package on the build machine.
"""

import math
import struct
import zlib


# ---------------------------------------------------------------------------- PNG

def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, width, height, rgba_rows):
    """rgba_rows: list of rows, each a bytes/bytearray of width*4 bytes."""
    raw = bytearray()
    prev = bytes(width * 4)
    for row in rgba_rows:
        row = bytes(row)
        # Filter "up" compresses repeated sprite rows well; pick per row the smaller of none/up.
        up = bytes((row[i] - prev[i]) & 0xFF for i in range(len(row)))
        if len(zlib.compress(up, 1)) < len(zlib.compress(row, 1)):
            raw += b"\x02" + up
        else:
            raw += b"\x00" + row
        prev = row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + _chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------- JPEG

ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
]

STD_LUMA_Q = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]
STD_CHROMA_Q = [
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
]

DC_LUMA_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
DC_LUMA_VALS = list(range(12))
DC_CHROMA_BITS = [0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0]
DC_CHROMA_VALS = list(range(12))
AC_LUMA_BITS = [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D]
AC_LUMA_VALS = [
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
]
AC_CHROMA_BITS = [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77]
AC_CHROMA_VALS = [
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
]


def _huff_codes(bits, vals):
    codes = {}
    code = 0
    k = 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            codes[vals[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def _scaled_q(table, quality):
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    return [max(1, min(255, (q * scale + 50) // 100)) for q in table]


_COS = [[math.cos((2 * x + 1) * u * math.pi / 16) * (math.sqrt(0.5) if u == 0 else 1.0) / 2
         for x in range(8)] for u in range(8)]


def _fdct(block):
    """8x8 forward DCT of 64 level-shifted samples (row-major)."""
    tmp = [0.0] * 64
    for y in range(8):
        row = block[y * 8:y * 8 + 8]
        for u in range(8):
            c = _COS[u]
            tmp[y * 8 + u] = (row[0] * c[0] + row[1] * c[1] + row[2] * c[2] + row[3] * c[3] +
                              row[4] * c[4] + row[5] * c[5] + row[6] * c[6] + row[7] * c[7])
    out = [0.0] * 64
    for u in range(8):
        col = [tmp[y * 8 + u] for y in range(8)]
        for v in range(8):
            c = _COS[v]
            out[v * 8 + u] = (col[0] * c[0] + col[1] * c[1] + col[2] * c[2] + col[3] * c[3] +
                              col[4] * c[4] + col[5] * c[5] + col[6] * c[6] + col[7] * c[7])
    return out


class _Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, code, length):
        self.acc = (self.acc << length) | code
        self.n += length
        while self.n >= 8:
            self.n -= 8
            b = (self.acc >> self.n) & 0xFF
            self.out.append(b)
            if b == 0xFF:
                self.out.append(0)
        self.acc &= (1 << self.n) - 1

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)


def _magnitude(v):
    a = abs(v)
    size = a.bit_length()
    bits = v if v >= 0 else v + (1 << size) - 1
    return size, bits


def _encode_block(bits, coeffs, q, prev_dc, dc_codes, ac_codes):
    zz = [0] * 64
    for i in range(64):
        zi = ZIGZAG[i]
        zz[i] = int(round(coeffs[zi] / q[zi]))
    diff = zz[0] - prev_dc
    size, b = _magnitude(diff)
    bits.put(*dc_codes[size])
    if size:
        bits.put(b, size)
    run = 0
    for i in range(1, 64):
        v = zz[i]
        if v == 0:
            run += 1
            continue
        while run > 15:
            bits.put(*ac_codes[0xF0])
            run -= 16
        size, b = _magnitude(v)
        bits.put(*ac_codes[(run << 4) | size])
        bits.put(b, size)
        run = 0
    if run:
        bits.put(*ac_codes[0x00])
    return zz[0]


def write_jpeg(path, width, height, rgb_rows, quality=82):
    """rgb_rows: list of rows, each a sequence of (r, g, b) tuples."""
    lq = _scaled_q(STD_LUMA_Q, quality)
    cq = _scaled_q(STD_CHROMA_Q, quality)
    dcl, acl = _huff_codes(DC_LUMA_BITS, DC_LUMA_VALS), _huff_codes(AC_LUMA_BITS, AC_LUMA_VALS)
    dcc, acc = _huff_codes(DC_CHROMA_BITS, DC_CHROMA_VALS), _huff_codes(AC_CHROMA_BITS, AC_CHROMA_VALS)

    def px(x, y):
        return rgb_rows[min(y, height - 1)][min(x, width - 1)]

    # Colour conversion once, into three planes padded to whole MCUs.
    pw, ph = (width + 15) // 16 * 16, (height + 15) // 16 * 16
    Y = [0.0] * (pw * ph)
    Cb = [0.0] * (pw * ph)
    Cr = [0.0] * (pw * ph)
    for y in range(ph):
        for x in range(pw):
            r, g, b = px(x, y)
            i = y * pw + x
            Y[i] = 0.299 * r + 0.587 * g + 0.114 * b - 128
            Cb[i] = -0.168736 * r - 0.331264 * g + 0.5 * b
            Cr[i] = 0.5 * r - 0.418688 * g - 0.081312 * b

    bits = _Bits()
    pdy = pdcb = pdcr = 0
    for my in range(0, ph, 16):
        for mx in range(0, pw, 16):
            for by, bx in ((0, 0), (0, 8), (8, 0), (8, 8)):
                blk = [Y[(my + by + j) * pw + mx + bx + i] for j in range(8) for i in range(8)]
                pdy = _encode_block(bits, _fdct(blk), lq, pdy, dcl, acl)
            for plane, which in ((Cb, 0), (Cr, 1)):
                blk = []
                for j in range(8):
                    for i in range(8):
                        a = (my + 2 * j) * pw + mx + 2 * i
                        blk.append((plane[a] + plane[a + 1] + plane[a + pw] + plane[a + pw + 1]) / 4)
                if which == 0:
                    pdcb = _encode_block(bits, _fdct(blk), cq, pdcb, dcc, acc)
                else:
                    pdcr = _encode_block(bits, _fdct(blk), cq, pdcr, dcc, acc)
    bits.flush()

    def seg(marker, data):
        return struct.pack(">HH", marker, len(data) + 2) + data

    out = bytearray(b"\xFF\xD8")
    out += seg(0xFFE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += seg(0xFFDB, b"\x00" + bytes(lq[z] for z in ZIGZAG) + b"\x01" + bytes(cq[z] for z in ZIGZAG))
    out += seg(0xFFC0, struct.pack(">BHHB", 8, height, width, 3) +
               b"\x01\x22\x00" + b"\x02\x11\x01" + b"\x03\x11\x01")
    dht = b""
    for cls_id, b_, v_ in ((0x00, DC_LUMA_BITS, DC_LUMA_VALS), (0x10, AC_LUMA_BITS, AC_LUMA_VALS),
                           (0x01, DC_CHROMA_BITS, DC_CHROMA_VALS), (0x11, AC_CHROMA_BITS, AC_CHROMA_VALS)):
        dht += bytes([cls_id]) + bytes(b_) + bytes(v_)
    out += seg(0xFFC4, dht)
    out += seg(0xFFDA, b"\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00")
    out += bits.out
    out += b"\xFF\xD9"
    with open(path, "wb") as f:
        f.write(out)
