#!/usr/bin/env python3
"""Check the picture --probe-fsr4 wrote through the fake FidelityFX library.

    fsr4_ppm_check.py PPM

The fake's upscale is a linear scale of the last frame's colour turned upside
down. The last frame (11) is the probe's pattern moved 11 steps of (3.25, -1.5)
pixels and jittered by Halton (2, 3) of index 12 minus 0.5; the picture must
match that pattern upside down (mean error within 3/255 on a grid of samples
away from the edges) and clearly not the pattern upright. Exits 1 with a line
when it does not.
"""

import math
import sys

RW, RH, OW, OH = 1280, 720, 2560, 1440


def radical(i, b):
    r, f = 0.0, 1.0 / b
    while i:
        r += f * (i % b)
        i //= b
        f /= b
    return r


def pattern(x, y, c):
    return (0.5 + 0.18 * math.sin(0.21 * x + 0.047 * y + c) + 0.14 * math.cos(0.17 * y - 0.031 * x + 0.7 * c)
            + 0.1 * math.sin(0.067 * (x + y) + 1.3 * c))


def byte(v):
    return round(min(max(v, 0.0), 1.0) * 255)


def main():
    data = open(sys.argv[1], "rb").read()
    head = b"P6\n%d %d\n255\n" % (OW, OH)
    if not data.startswith(head) or len(data) != len(head) + OW * OH * 3:
        print("fsr4_ppm_check: not a %dx%d P6 picture" % (OW, OH))
        return 1
    px = data[len(head):]
    f = 11
    jx, jy = radical(f + 1, 2) - 0.5, radical(f + 1, 3) - 0.5
    flipped = upright = 0.0
    n = 0
    for Y in range(64, OH - 64, 16):
        for X in range(64, OW - 64, 16):
            u = (X + 0.5) * RW / OW
            for c in range(3):
                got = px[(Y * OW + X) * 3 + c]
                v = (1.0 - (Y + 0.5) / OH) * RH
                flipped += abs(got - byte(pattern(u - jx - 3.25 * f, v - jy + 1.5 * f, c)))
                v = (Y + 0.5) / OH * RH
                upright += abs(got - byte(pattern(u - jx - 3.25 * f, v - jy + 1.5 * f, c)))
                n += 1
    flipped /= n
    upright /= n
    print("fsr4_ppm_check: mean error against the pattern upside down %.3f, upright %.3f (of 255)"
          % (flipped, upright))
    if flipped > 3 or upright < 10:
        print("fsr4_ppm_check: FAILED: the picture is not the pattern upside down")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
