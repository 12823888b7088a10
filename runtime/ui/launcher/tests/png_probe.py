"""Facts of a setup window screenshot, read with Pillow (a decoder of its own).

    python3 png_probe.py SHOT.png

Prints "key value" lines:
    size W H
    corner R G B          the pixel at (2, 2): the art's top-left corner
    panel R G B           the pixel 6 px left of the right edge, 6 px down
    count_RRGGBB N        pixels of exactly that colour, for the colours below
    green_blobs N         8-connected areas of at least 40 green pixels left of
                          the right panel's middle (the step marks)
    bar FILL TRACK        on the row where the progress track and the blue fill
                          are longest: the fill's and the whole bar's length
"""

import sys

from PIL import Image

COLOURS = {"2668eb": (0x26, 0x68, 0xEB), "5bc98a": (0x5B, 0xC9, 0x8A), "3a86ff": (0x3A, 0x86, 0xFF),
           "252a36": (0x25, 0x2A, 0x36)}


def main(path):
    im = Image.open(path).convert("RGB")
    w, h = im.size
    px = im.load()
    print("size %d %d" % (w, h))
    print("corner %d %d %d" % px[2, 2])
    print("panel %d %d %d" % px[w - 6, 6])
    counts = {k: 0 for k in COLOURS}
    rev = {v: k for k, v in COLOURS.items()}
    for y in range(h):
        for x in range(w):
            k = rev.get(px[x, y])
            if k:
                counts[k] += 1
    for k, n in counts.items():
        print("count_%s %d" % (k, n))

    green = COLOURS["5bc98a"]
    left, right = int(0.4 * w), int(0.4 * w + 0.5 * (w - 0.4 * w))
    seen = set()
    blobs = 0
    for y in range(h):
        for x in range(left, right):
            if (x, y) in seen or px[x, y] != green:
                continue
            stack, n = [(x, y)], 0
            seen.add((x, y))
            while stack:
                cx, cy = stack.pop()
                n += 1
                for dx in (-1, 0, 1):
                    for dy in (-1, 0, 1):
                        nx, ny = cx + dx, cy + dy
                        if left <= nx < right and 0 <= ny < h and (nx, ny) not in seen and px[nx, ny] == green:
                            seen.add((nx, ny))
                            stack.append((nx, ny))
            if n >= 40:
                blobs += 1
    print("green_blobs %d" % blobs)

    blue, track = COLOURS["3a86ff"], COLOURS["252a36"]
    best = None
    for y in range(h):
        row = [px[x, y] for x in range(left, w)]
        xs_b = [i for i, c in enumerate(row) if c == blue]
        xs_t = [i for i, c in enumerate(row) if c == track]
        if xs_b and xs_t:
            start = min(xs_b[0], xs_t[0])
            bar = (xs_b[-1] - start + 1, max(xs_b[-1], xs_t[-1]) - start + 1)
            if best is None or bar[1] > best[1]:
                best = bar
    if best:
        print("bar %d %d" % best)


if __name__ == "__main__":
    main(sys.argv[1])
