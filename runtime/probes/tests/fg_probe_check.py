#!/usr/bin/env python3
"""Runs --probe-framegen on a made pair and checks what it wrote.

    fg_probe_check.py QELT DIR

Writes DIR/a.rgba (256x144 smoothed value noise) and DIR/b.rgba (the same
noise moved 5 px right), runs QELT --probe-framegen with QELT_FG_PROBE=DIR,
and fails unless it passed, printed a timing line for 2x, 3x and 4x, its
mid.png (decoded here) is within 35 dB PSNR of the average of the noise
moved 2 and 3 px (16 px margin), and the median of flow.bin's level 5 lies
within 0.25 px of (5, 0). Plain Python: the references are computed here.
"""

import os
import re
import struct
import subprocess
import sys
import zlib

W, H, SHIFT = 256, 144, 5


def lattice(i, j, seed):
    h = ((i * 73856093) ^ (j * 19349663) ^ (seed * 83492791)) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * 0x5BD1E995) & 0xFFFFFFFF
    h ^= h >> 15
    return (h & 0xFFFF) / 65535.0


def noise(x, y, cell, seed):
    gx, gy = x / cell, y / cell
    i, j = int(gx // 1), int(gy // 1)
    fx, fy = gx - i, gy - j
    fx = fx * fx * (3 - 2 * fx)
    fy = fy * fy * (3 - 2 * fy)
    a, b = lattice(i, j, seed), lattice(i + 1, j, seed)
    c, d = lattice(i, j + 1, seed), lattice(i + 1, j + 1, seed)
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def picture(shift):
    out = bytearray(W * H * 4)
    for y in range(H):
        for x in range(W):
            for c in range(4):
                xs, ys = x + 0.5 - shift, y + 0.5
                v = 0.15 + 0.5 * noise(xs, ys, 5, c) + 0.3 * noise(xs, ys, 11, c + 7)
                out[(y * W + x) * 4 + c] = 255 if c == 3 else round(min(max(v, 0.0), 1.0) * 255)
    return out


def read_png(path):
    """8-bit RGBA, not interlaced: the pixels as bytes."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour == 6, "not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * 4
    out = bytearray(h * stride)
    prev = bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        out[y * stride:(y + 1) * stride] = line
        prev = line
    return w, h, out


def main():
    qelt, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    if os.environ.get("QELT_PROFILE_DIR"):
        os.makedirs(os.environ["QELT_PROFILE_DIR"], exist_ok=True)
    for name in ("mid.png", "flow.bin"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    a, b = picture(0), picture(SHIFT)
    for name, px in (("a.rgba", a), ("b.rgba", b)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(struct.pack("<II", W, H) + px)
    env = dict(os.environ, QELT_FG_PROBE=folder)
    r = subprocess.run([qelt, "--probe-framegen"], env=env, capture_output=True, text=True)
    print(r.stdout + r.stderr)
    fails = []
    if r.returncode != 0 or "probe-framegen: passed" not in r.stdout:
        fails.append(f"the probe did not pass (exit {r.returncode})")
    for k in (2, 3, 4):
        pat = rf"probe-framegen: {W}x{H} on .*: {k}x, [0-9.]+ ms a game frame with {k - 1} made \(mean of 20, best"
        if not re.search(pat, r.stdout):
            fails.append(f"no timing line for {k}x")
    mid = os.path.join(folder, "mid.png")
    if os.path.exists(mid):
        w, h, m = read_png(mid)
        s2, s3 = picture(2), picture(3)
        se, n = 0.0, 0
        for y in range(16, H - 16):
            for x in range(16, W - 16):
                for c in range(3):
                    i = (y * W + x) * 4 + c
                    d = (m[i] - 0.5 * (s2[i] + s3[i])) / 255.0
                    se += d * d
                    n += 1
        psnr = 99.0 if se == 0 else -10 * __import__("math").log10(se / n)
        print(f"mid.png against the noise moved 2.5 px: {psnr:.1f} dB")
        if (w, h) != (W, H) or psnr <= 35:
            fails.append(f"mid.png: {w}x{h}, {psnr:.1f} dB")
    else:
        fails.append("no mid.png")
    flow = os.path.join(folder, "flow.bin")
    if os.path.exists(flow):
        data = open(flow, "rb").read()
        gw, gh = struct.unpack("<II", data[:8])
        base = 8 + 5 * gw * gh * 4
        xs, ys = [], []
        for k in range(gw * gh):
            fx, fy = struct.unpack("<ee", data[base + 4 * k:base + 4 * k + 4])
            xs.append(fx)
            ys.append(fy)
        xs.sort()
        ys.sort()
        mx, my = xs[len(xs) // 2], ys[len(ys) // 2]
        print(f"flow.bin: {gw}x{gh} vectors, level 5 median ({mx:.3f}, {my:.3f})")
        if (gw, gh) != ((W + 15) // 16, (H + 15) // 16) or abs(mx - SHIFT) > 0.25 or abs(my) > 0.25:
            fails.append(f"flow.bin: {gw}x{gh}, median ({mx:.3f}, {my:.3f})")
    else:
        fails.append("no flow.bin")
    for f in fails:
        print("FAIL " + f)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
