#!/usr/bin/env python3
"""Checks the menu walk-through's shots: in each, no channel outside the
centred menu window (W x H) is above a limit. A PNG reader of its own
(8-bit RGB or RGBA, the five filters), so the check needs nothing installed.
usage: shot_check.py LIMIT W H FILE..."""
import struct
import sys
import zlib


def load(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
    if depth != 8 or colour not in (2, 6):
        raise SystemExit(f"{path}: only 8-bit RGB or RGBA is read here")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev, q = [], bytearray(stride), 0
    for _ in range(h):
        f = raw[q]
        line = bytearray(raw[q + 1:q + 1 + stride])
        q += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, bpp, rows


def main():
    limit, mw, mh = (int(v) for v in sys.argv[1:4])
    bad = 0
    for path in sys.argv[4:]:
        w, h, bpp, rows = load(path)
        x0, y0 = (w - mw) // 2, (h - mh) // 2
        top = 0
        for y, line in enumerate(rows):
            inside_y = y0 <= y < y0 + mh
            for x in range(w):
                if inside_y and x0 <= x < x0 + mw:
                    continue
                o = x * bpp
                top = max(top, line[o], line[o + 1], line[o + 2])
        print(f"{path}: {w}x{h}, brightest channel outside the menu {top}")
        bad += top > limit
    sys.exit(1 if bad else 0)


main()
