#!/usr/bin/env python3
"""Makes the texture store self-test's fixture: small pictures encoded to ASTC
by the astcenc tool, laid out block-linear, in zstd-compressed texture
containers that hold only the fields the self-test reads, and the list file
naming them (with a few lines the self-test must skip).

  texpre_fixture.py <out dir> <astcenc> <zstd>

Writes <out dir>/list.txt, the containers (*.bntx.zst) and, for the tests,
each texture's packed ASTC blocks (<name>.blocks) as astcenc wrote them."""
import math
import os
import random
import struct
import subprocess
import sys
import zlib

FOOTPRINTS = [(4, 4), (5, 4), (5, 5), (6, 5), (6, 6), (8, 5), (8, 6), (8, 8),
              (10, 5), (10, 6), (10, 8), (10, 10), (12, 10), (12, 12)]


def png(path, w, h, rgba):
    raw = b"".join(b"\0" + bytes(rgba[y * w * 4:(y + 1) * w * 4]) for y in range(h))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def picture(kind, w, h, rng):
    px = bytearray(w * h * 4)
    for y in range(h):
        for x in range(w):
            if kind == "gradient":
                c = (x * 255 // (w - 1), y * 255 // (h - 1), (x + y) * 127 // (w + h - 2), 255)
            elif kind == "waves":
                v = math.sin(x / 5.0) * math.cos(y / 7.0)
                c = (int(128 + 100 * v) + rng.randint(-6, 6), int(90 + 60 * math.sin((x + y) / 9.0)),
                     int(140 - 80 * v), 255)
            elif kind == "shapes":
                inside = (x - w / 2) ** 2 + (y - h / 2) ** 2 < (min(w, h) / 3) ** 2
                c = (220, 40 + x * 3 % 100, 30, 255) if inside else (20, 80 + y * 2, 200 - x, 255 if x % 13 else 0)
                c = (c[0], c[1], c[2], c[3] if not inside else 180)
            else:   # text: high contrast strokes
                on = (x // 3 + y // 5) % 4 == 0 or (x * 7 + y * 3) % 23 < 3
                c = (250, 250, 240, 255) if on else (15, 20, 35, 255)
            px[(y * w + x) * 4:(y * w + x) * 4 + 4] = bytes(max(0, min(255, int(v))) for v in c)
    return px


def gob_offset(x, y):
    """Byte x of GOB row y (GOBs of 8 rows of 64 bytes in 512 bytes)."""
    return (x % 16) + 16 * (y % 4) + 64 * ((x // 16) % 2) + 128 * (y // 4) + 256 * (x // 32)


def block_linear(lin, row_bytes, rows, th):
    """Rows of row_bytes bytes into blocks of 2^th GOBs stacked downwards,
    blocks left to right, then block rows top to bottom."""
    gx = (row_bytes + 63) // 64
    gy = (rows + (8 << th) - 1) // (8 << th)
    out = bytearray(gx * gy * (512 << th))
    for y in range(rows):
        for x in range(row_bytes):
            block = (y >> (th + 3)) * gx + (x >> 6)
            gob = (y >> 3) & ((1 << th) - 1)
            out[block * (512 << th) + gob * 512 + gob_offset(x & 63, y & 7)] = lin[y * row_bytes + x]
    return out


def container(textures):
    """Texture containers with only the fields the self-test reads: the table
    of texture-information offsets (file + 0x28), each record (kind 2, format,
    width, height, 1, block height, table of level offsets at +0x70)."""
    n = len(textures)
    table = 0x40
    info0 = (table + 8 * n + 255) // 256 * 256
    data = bytearray(info0 + 0x100 * n)
    struct.pack_into("<4sQ", data, 0, b"BNTX", 0)
    struct.pack_into("<Q", data, 0x28, table)
    for i, t in enumerate(textures):
        info = info0 + 0x100 * i
        struct.pack_into("<Q", data, table + 8 * i, info)
        levels = info + 0x80
        level0 = (len(data) + 511) // 512 * 512
        data.extend(b"\0" * (level0 - len(data)))
        data.extend(t["bl"])
        data[info + 0x11] = t.get("kind", 2)
        struct.pack_into("<I", data, info + 0x1C, t["format"])
        struct.pack_into("<II", data, info + 0x24, t["w"], t["h"])
        struct.pack_into("<II", data, info + 0x30, t.get("one", 1), t["th"])
        struct.pack_into("<Q", data, info + 0x70, levels)
        struct.pack_into("<Q", data, levels, t.get("level0", level0))
    return data


def main():
    out, astcenc, zstd = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(5)
    # name, picture, width, height, footprint, sRGB
    specs = [("gradient", "gradient", 64, 64, (4, 4), False),
             ("waves", "waves", 96, 64, (6, 6), False),
             ("shapes", "shapes", 50, 38, (8, 8), False),
             ("waves_srgb", "waves", 64, 48, (5, 4), True),
             ("text", "text", 48, 48, (8, 5), False)]
    tex = {}
    for name, kind, w, h, fp, srgb in specs:
        src = os.path.join(out, name + ".png")
        astc = os.path.join(out, name + ".astc")
        png(src, w, h, picture(kind, w, h, rng))
        subprocess.run([astcenc, "-cs" if srgb else "-cl", src, astc, "%dx%d" % fp, "-medium", "-silent", "-j", "1"],
                       check=True, stdout=subprocess.DEVNULL)
        raw = open(astc, "rb").read()
        assert struct.unpack_from("<I", raw, 0)[0] == 0x5CA1AB13 and raw[4:6] == bytes(fp)
        blocks = raw[16:]
        bx, by = (w + fp[0] - 1) // fp[0], (h + fp[1] - 1) // fp[1]
        assert len(blocks) == bx * by * 16
        open(os.path.join(out, name + ".blocks"), "wb").write(blocks)
        th = 0
        while th < 4 and (8 << th) < by:
            th += 1
        fmt = ((0x2D + FOOTPRINTS.index(fp)) << 8) | (6 if srgb else 1)
        tex[name] = {"bl": block_linear(blocks, bx * 16, by, th), "format": fmt, "w": w, "h": h, "th": th}
    # Two containers of two textures and one of one; then one holding the
    # entries the self-test must skip: a BC7 format, a kind other than 2, a
    # level offset past the data.
    files = {"a.bntx.zst": [tex["gradient"], tex["waves"]],
             "b.bntx.zst": [tex["shapes"], tex["waves_srgb"]],
             "c.bntx.zst": [tex["text"]],
             "bad.bntx.zst": [dict(tex["text"], format=0x2001), dict(tex["text"], kind=1),
                              dict(tex["text"], level0=1 << 40)]}
    for f, ts in files.items():
        p = os.path.join(out, f)
        open(p + ".raw", "wb").write(container(ts))
        subprocess.run([zstd, "-q", "-f", "-19", p + ".raw", "-o", p], check=True)
        os.remove(p + ".raw")
    open(os.path.join(out, "truncated.bntx.zst"), "wb").write(open(os.path.join(out, "a.bntx.zst"), "rb").read()[:40])
    ap = os.path.abspath(out)
    lines = ["%s/a.bntx.zst\t0" % ap, "%s/a.bntx.zst\t1" % ap, "%s/b.bntx.zst\t0" % ap,
             "%s/b.bntx.zst\t1" % ap, "%s/c.bntx.zst\t0" % ap,
             # skipped: no tab, an index past the table, each bad record, a
             # truncated file, a missing one
             "not a line of the list", "%s/c.bntx.zst\t7" % ap, "%s/c.bntx.zst\t-1" % ap,
             "%s/bad.bntx.zst\t0" % ap, "%s/bad.bntx.zst\t1" % ap, "%s/bad.bntx.zst\t2" % ap,
             "%s/truncated.bntx.zst\t0" % ap, "%s/missing.bntx.zst\t0" % ap]
    open(os.path.join(out, "list.txt"), "w").write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
