#!/usr/bin/env python3
"""Checks the menu walk-through's shots: in each, no channel outside the
centred menu window (W x H) is above a limit. The PNG reader is the stand-in
tools' own (8-bit RGB or RGBA), so the check needs nothing installed.
usage: shot_check.py LIMIT W H FILE..."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tools/standin/gen"))
from reference import png_read  # noqa: E402


def main():
    limit, mw, mh = (int(v) for v in sys.argv[1:4])
    bad = 0
    for path in sys.argv[4:]:
        w, h, px = png_read(path)
        x0, y0 = (w - mw) // 2, (h - mh) // 2
        top = 0
        for y in range(h):
            row = px[y * w * 4:(y + 1) * w * 4]
            inside_y = y0 <= y < y0 + mh
            for x in range(w):
                if inside_y and x0 <= x < x0 + mw:
                    continue
                top = max(top, row[4 * x], row[4 * x + 1], row[4 * x + 2])
        print(f"{path}: {w}x{h}, brightest channel outside the menu {top}")
        bad += top > limit
    sys.exit(1 if bad else 0)


main()
