"""The stand-in's picture where it lands: a swapchain shot of a counted run in
a window of another size than the game's, against the reference frames
scaled as the present scales them.

  standin_screen.py --qelt QELT --reference DIR --scene scene.json --out DIR [--size WxH]

The run (QELT_STANDIN_FRAMES=90, QELT_WINDOW_SIZE=WxH) is asked for a
swapchain shot through its control FIFO ("screen PATH") once the game has
logged frame 30. The shot must be W x H; the game's picture must fill the
largest centred rectangle of its aspect (each side rounded to an even
number) with black around it, and equal one of the reference frames scaled
into that rectangle by a linear filter (texel centres, clamped at the
edges, as an image blit samples), each channel within TOLERANCE of the
rounded filter (BC1 and ASTC quads one more, as their references have).
Exit 0 when every check holds.
"""
import argparse
import json
import os
import stat
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen"))
import reference  # noqa: E402
import shots_match  # noqa: E402

# The blit's rounding: the filter's weights and the conversion back to 8 bits.
TOLERANCE = 1
FRAMES, ASK_AT = 90, 30


def fit(pw, ph, x, y):
    """[x, y, w, h] of the largest centred rectangle of aspect pw:ph inside
    x by y, each side rounded to the nearest even number of pixels."""
    if x * ph <= y * pw:
        w, h = x, int(x * ph / pw + 0.5)
    else:
        w, h = int(y * pw / ph + 0.5), y
    w, h = min(w + (w & 1), x), min(h + (h & 1), y)
    return [(x - w) // 2, (y - h) // 2, w, h]


def taps(n_dst, n_src):
    """Per destination column (or row) of a span n_dst wide: the two source
    texels and the second one's weight of a linear filter over n_src texels."""
    out = []
    for i in range(n_dst):
        u = (i + 0.5) * n_src / n_dst - 0.5
        i0 = int(u // 1)
        a = u - i0
        out.append((min(max(i0, 0), n_src - 1), min(max(i0 + 1, 0), n_src - 1), a))
    return out


def scaled(rgba, sw, sh, rect, x, y):
    """RGB rows (x by y, 3 bytes a pixel) of an sw by sh RGBA picture scaled
    into rect by the linear filter, black outside."""
    dx, dy, dw, dh = rect
    out = bytearray(x * y * 3)
    tx, ty = taps(dw, sw), taps(dh, sh)
    for j, (r0, r1, b) in enumerate(ty):
        row0, row1 = r0 * sw * 4, r1 * sw * 4
        o = ((dy + j) * x + dx) * 3
        for c0, c1, a in tx:
            for ch in range(3):
                p00, p01 = rgba[row0 + c0 * 4 + ch], rgba[row0 + c1 * 4 + ch]
                p10, p11 = rgba[row1 + c0 * 4 + ch], rgba[row1 + c1 * 4 + ch]
                v = (p00 * (1 - a) + p01 * a) * (1 - b) + (p10 * (1 - a) + p11 * a) * b
                out[o + ch] = int(v + 0.5)
            o += 3
    return bytes(out)


def loose_mask(scene, rect, x, y):
    """Per destination pixel: 1 where the filter reads a texel of a BC1 or
    ASTC quad (whose references are 1 off at most)."""
    sw, sh = scene["target"]["width"], scene["target"]["height"]
    loose = bytearray(sw * sh)
    for qx, qy, qw, qh in shots_match.tolerant_rects(scene):
        for v in range(qy, qy + qh):
            loose[v * sw + qx:v * sw + qx + qw] = b"\1" * qw
    dx, dy, dw, dh = rect
    mask = bytearray(x * y)
    tx, ty = taps(dw, sw), taps(dh, sh)
    for j, (r0, r1, _) in enumerate(ty):
        for i, (c0, c1, _) in enumerate(tx):
            if loose[r0 * sw + c0] or loose[r0 * sw + c1] or loose[r1 * sw + c0] or loose[r1 * sw + c1]:
                mask[(dy + j) * x + dx + i] = 1
    return mask


def worst(got, want, mask, x, tol):
    """(the largest channel difference beyond the pixel's allowance, its pixel)."""
    bad, at = 0, None
    for p in range(len(want) // 3):
        allow = tol + mask[p]
        for ch in range(3):
            d = abs(got[4 * p + ch] - want[3 * p + ch])
            if d > allow and d - allow > bad:
                bad, at = d - allow, (p % x, p // x)
    return bad, at


def run(a):
    os.makedirs(a.out, exist_ok=True)
    fifo = os.path.join(a.out, "ctl")
    shot = os.path.join(a.out, "screen.png")
    for f in (fifo, shot):
        if os.path.lexists(f):
            os.unlink(f)
    os.mkfifo(fifo, stat.S_IRUSR | stat.S_IWUSR)
    env = dict(os.environ, QELT_WINDOW_SIZE=a.size, QELT_CTL=fifo, QELT_STANDIN_FRAMES=str(FRAMES))
    proc = subprocess.Popen([a.qelt, "--seconds", "120"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, text=True, errors="replace")
    log, asked = [], False
    for line in proc.stdout:
        log.append(line)
        if not asked and line.startswith(f"standin: frame {ASK_AT} "):
            # The control thread has the FIFO open for reading by now; a
            # write that finds no reader would block, so it has a deadline.
            t = threading.Thread(target=lambda: open(fifo, "w").write(f"screen {shot}\n"), daemon=True)
            t.start()
            t.join(10)
            asked = True
    rc = proc.wait()
    text = "".join(log)
    sys.stdout.write(text)
    if rc != 0:
        return f"exit code {rc}"
    if not asked:
        return f"the game never logged frame {ASK_AT}"
    if "vk validation error" in text:
        return "validation errors"
    x, y = (int(v) for v in a.size.split("x"))
    if f"gfx: swapchain shot {shot} ({x}x{y})" not in text:
        return f"no swapchain shot of {x}x{y} logged"
    with open(a.scene) as f:
        scene = json.load(f)
    sw, sh = scene["target"]["width"], scene["target"]["height"]
    w, h, got = reference.png_read(shot)
    if (w, h) != (x, y):
        return f"the shot is {w}x{h}, not {x}x{y}"
    rect = fit(sw, sh, x, y)
    mask = loose_mask(scene, rect, x, y)
    results = []
    for k in range(scene["frames"]):
        with open(os.path.join(a.reference, f"frame{k}.rgba"), "rb") as f:
            want = scaled(f.read(), sw, sh, rect, x, y)
        results.append((worst(got, want, mask, x, TOLERANCE), k))
    (bad, at), k = min(results)
    if bad:
        return (f"no reference frame scaled into {rect} matches: the nearest, frame {k}, is {bad} beyond the "
                f"filter's rounding at {at}")
    print(f"standin-screen: the {x}x{y} swapchain shot is reference frame {k} scaled into {rect}")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qelt", required=True)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--scene", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--size", default="800x600")
    err = run(ap.parse_args())
    if err:
        print(f"standin-screen: {err}")
        sys.exit(1)
    print("standin-screen: passed")


if __name__ == "__main__":
    main()
