"""The own frame-generation engine's passes in plain Python, for checking
what the GPU made: luminance pyramid, block-matching flow at three levels,
3x3 median, and the synthesis of one picture at time t.

Pictures are (w, h, bytes) of 8-bit RGBA. Luminance and flow are stored
as half floats on the GPU, so every stored value here is rounded to one.
"""

import math
import struct

_HALF = struct.Struct("<e")


def half(v):
    """v rounded to the nearest half float."""
    try:
        return _HALF.unpack(_HALF.pack(v))[0]
    except OverflowError:
        return math.copysign(65504.0, v)


class Plane:
    """w x h values of ch channels, read clamped to the edge."""

    def __init__(self, w, h, ch=1):
        self.w, self.h, self.ch = w, h, ch
        self.v = [0.0] * (w * h * ch)

    def get(self, x, y, c=0):
        x = 0 if x < 0 else (self.w - 1 if x >= self.w else x)
        y = 0 if y < 0 else (self.h - 1 if y >= self.h else y)
        return self.v[(y * self.w + x) * self.ch + c]

    def put(self, x, y, c, value):
        self.v[(y * self.w + x) * self.ch + c] = value


def luma_full(w, h, px):
    o = Plane(w, h)
    for i in range(w * h):
        r, g, b = px[4 * i] / 255.0, px[4 * i + 1] / 255.0, px[4 * i + 2] / 255.0
        o.v[i] = half(0.299 * r + 0.587 * g + 0.114 * b)
    return o


def luma_down(s, w, h):
    """The mean of the 4x4 texels below each output texel."""
    o = Plane(w, h)
    for y in range(h):
        for x in range(w):
            t = 0.0
            for j in range(4):
                for i in range(4):
                    t += s.get(min(4 * x + i, s.w - 1), min(4 * y + j, s.h - 1))
            o.v[y * w + x] = half(t / 16.0)
    return o


# Per level: pixels per vector B, half patch R, search radius RAD, prior,
# sample step, sub-pixel fit, prior shift.
COARSE = (2, 4, 8, 0, 1, 0, 0)
FINE = (4, 4, 3, 1, 1, 0, 1)
FULL = (16, 4, 2, 1, 2, 1, 0)


def flow_level(level, prev, cur, prior, w, h, scale, lam=0.0001, bias=0.003):
    B, R, RAD, PRIOR, STEP, SUB, SHIFT = level
    N, W = 2 * R, 2 * RAD + 1
    o = Plane(w, h, 2)
    offs = [(STEP * (k % N), STEP * (k // N)) for k in range(N * N)]
    for gy in range(h):
        for gx in range(w):
            ox, oy = B * gx + B // 2 - R * STEP, B * gy + B // 2 - R * STEP
            P = [prev.get(ox + dx, oy + dy) for dx, dy in offs]
            qx = qy = 0.0
            if PRIOR:
                qx = math.floor(prior.get(gx >> SHIFT, gy >> SHIFT, 0) / scale + 0.5)
                qy = math.floor(prior.get(gx >> SHIFT, gy >> SHIFT, 1) / scale + 0.5)
            inside = abs(qx) <= RAD and abs(qy) <= RAD
            cost = [0.0] * (W * W)
            best, bi, bx, by = 1e9, -1, 0.0, 0.0
            for i in range(0 if inside else -1, W * W):
                dx = 0.0 if i < 0 else qx + i % W - RAD
                dy = 0.0 if i < 0 else qy + i // W - RAD
                ix, iy = ox + int(dx), oy + int(dy)
                s = 0.0
                for k, (sx, sy) in enumerate(offs):
                    s += abs(P[k] - cur.get(ix + sx, iy + sy))
                e = s / (N * N)
                if dx == 0 and dy == 0 and not (qx == 0 and qy == 0):
                    e += bias
                else:
                    e += lam * scale * (abs(dx - qx) + abs(dy - qy))
                if i >= 0:
                    cost[i] = e
                if e < best:
                    best, bi, bx, by = e, i, dx, dy
            if SUB and bi >= 0:
                col, row, c = bi % W, bi // W, cost[bi]
                if 0 < col < W - 1:
                    l, r = cost[bi - 1], cost[bi + 1]
                    den = l - 2 * c + r
                    if den > 1e-6:
                        bx += min(max(0.5 * (l - r) / den, -0.5), 0.5)
                if 0 < row < W - 1:
                    u, d = cost[bi - W], cost[bi + W]
                    den = u - 2 * c + d
                    if den > 1e-6:
                        by += min(max(0.5 * (u - d) / den, -0.5), 0.5)
            o.put(gx, gy, 0, half(bx * scale))
            o.put(gx, gy, 1, half(by * scale))
    return o


def median(s):
    o = Plane(s.w, s.h, 2)
    for y in range(s.h):
        for x in range(s.w):
            for c in range(2):
                v = sorted(s.get(x + k % 3 - 1, y + k // 3 - 1, c) for k in range(9))
                o.put(x, y, c, v[4])
    return o


def model_flow(w, h, prev, cur):
    """The final (median) flow from the picture prev to cur, one vector a
    16x16 cell, in pixels."""
    gw, gh, qw, qh = (w + 15) // 16, (h + 15) // 16, (w + 3) // 4, (h + 3) // 4
    lf = [luma_full(w, h, prev), luma_full(w, h, cur)]
    lq = [luma_down(p, qw, qh) for p in lf]
    le = [luma_down(p, gw, gh) for p in lq]
    f0 = flow_level(COARSE, le[0], le[1], None, (gw + 1) // 2, (gh + 1) // 2, 16)
    f2 = flow_level(FINE, lq[0], lq[1], median(f0), gw, gh, 4)
    f4 = flow_level(FULL, lf[0], lf[1], median(f2), gw, gh, 1)
    return median(f4)


def _sampler(w, h, px):
    """Bilinear, clamp to edge, at normalised coordinates: RGB in 0..1."""
    def at(x, y):
        x = 0 if x < 0 else (w - 1 if x >= w else x)
        y = 0 if y < 0 else (h - 1 if y >= h else y)
        return 4 * (y * w + x)

    def sample(u, v):
        x, y = u * w - 0.5, v * h - 0.5
        x0, y0 = math.floor(x), math.floor(y)
        fx, fy = x - x0, y - y0
        a, b, c, d = at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)
        wa, wb, wc, wd = (1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy
        return [(px[a + k] * wa + px[b + k] * wb + px[c + k] * wc + px[d + k] * wd) / 255.0 for k in range(3)]
    return sample


def _smoothstep(a, b, x):
    t = min(max((x - a) / (b - a), 0.0), 1.0)
    return t * t * (3 - 2 * t)


def synth(w, h, prev, cur, flow, t):
    """One made picture at time t between prev and cur: RGBA bytes."""
    sa, sb = _sampler(w, h, prev), _sampler(w, h, cur)
    fx, fy = 1.0 / (16.0 * flow.w), 1.0 / (16.0 * flow.h)
    out = bytearray(w * h * 4)
    for y in range(h):
        for x in range(w):
            cx, cy = x + 0.5, y + 0.5
            # The flow sampled bilinearly at the pixel, the 3x3 cells
            # around it, zero.
            u, v = cx * fx * flow.w - 0.5, cy * fy * flow.h - 0.5
            u0, v0 = math.floor(u), math.floor(v)
            au, av = u - u0, v - v0
            cand = [tuple((flow.get(u0, v0, c) * (1 - au) + flow.get(u0 + 1, v0, c) * au) * (1 - av) +
                          (flow.get(u0, v0 + 1, c) * (1 - au) + flow.get(u0 + 1, v0 + 1, c) * au) * av
                          for c in range(2))]
            for i in range(9):
                gx, gy = x // 16 + i % 3 - 1, y // 16 + i // 3 - 1
                cand.append((flow.get(gx, gy, 0), flow.get(gx, gy, 1)))
            cand.append((0.0, 0.0))
            best, ba, bb = 1e9, None, None
            for i, (vx, vy) in enumerate(cand):
                A = sa((cx - t * vx) / w, (cy - t * vy) / h)
                Bc = sb((cx + (1 - t) * vx) / w, (cy + (1 - t) * vy) / h)
                e = max(abs(A[0] - Bc[0]), abs(A[1] - Bc[1]), abs(A[2] - Bc[2])) + (0.01 if i else 0.0)
                if e < best:
                    best, ba, bb = e, A, Bc
            conf = 1 - _smoothstep(0.08, 0.25, best)
            near = ba if t < 0.5 else bb
            o = 4 * (y * w + x)
            for k in range(3):
                val = near[k] * (1 - conf) + (ba[k] * (1 - t) + bb[k] * t) * conf
                out[o + k] = int(min(max(val, 0.0), 1.0) * 255 + 0.5)
            out[o + 3] = 255
    return out


def psnr(a, b, w, h, margin=0):
    """PSNR over RGB of two RGBA byte pictures, margin pixels left out at
    each border."""
    se, n = 0.0, 0
    for y in range(margin, h - margin):
        for x in range(margin, w - margin):
            i = 4 * (y * w + x)
            for k in range(3):
                d = (a[i + k] - b[i + k]) / 255.0
                se += d * d
                n += 1
    return 99.0 if se == 0 else -10 * math.log10(se / n)
