#!/usr/bin/env python3
"""The HUD pass's rule in plain Python, for the cases of fg_dev_test.cpp's
TheHudPassFollowsItsRule: prints each case's 3x3 output as the test's
table holds it (8-bit pictures as bytes, 10-bit PQ pictures as codes,
half-float pictures as floats).

The rule: where the current picture S and its HUD-less twin G agree within
1.5/255 in every channel the made pixel M stays; elsewhere, in linear light,
a = sum (S - Sp).(G - Gp) / sum |G - Gp|^2 over the 3x3 neighbours (clamped
to the picture) where S differs from G and Sp from Gp, 0 without history or
when the sum below is at most 0.0009, clamped to 0..1; out = S + (M - G) a,
encoded again, negatives clamped to 0.
"""

SAME = 1.5 / 255


def srgb_dec(c):
    c = min(max(c, 0.0), 1.0)
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def srgb_enc(v):
    v = min(max(v, 0.0), 1.0)
    return v * 12.92 if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055


# SMPTE ST 2084, with linear light scaled so that 1 is 100 cd/m2 (the PQ
# pictures' mode).
M1, M2, C1, C2, C3 = 0.1593017578125, 78.84375, 0.8359375, 18.8515625, 18.6875


def pq_dec(c):
    e = min(max(c, 0.0), 1.0) ** (1 / M2)
    return 100 * (max(e - C1, 0.0) / (C2 - C3 * e)) ** (1 / M1)


def pq_enc(v):
    y = min(max(v, 0.0) / 100, 1.0) ** M1
    return ((C1 + C2 * y) / (1 + C3 * y)) ** M2


def differ(a, b):
    return any(abs(x - y) > SAME for x, y in zip(a, b))


def hud(S, G, Sp, Gp, M, prev_ok, dec, enc):
    """Each argument a 3x3 list (row major) of RGB tuples in stored values."""
    out = []
    for p in range(9):
        px, py = p % 3, p // 3
        if not differ(S[p], G[p]):
            out.append(M[p])
            continue
        a = 0.0
        if prev_ok:
            num = den = 0.0
            for j in (-1, 0, 1):
                for i in (-1, 0, 1):
                    q = min(max(py + j, 0), 2) * 3 + min(max(px + i, 0), 2)
                    if not differ(S[q], G[q]) or not differ(Sp[q], Gp[q]):
                        continue
                    for k in range(3):
                        ds = dec(S[q][k]) - dec(Sp[q][k])
                        dg = dec(G[q][k]) - dec(Gp[q][k])
                        num += ds * dg
                        den += dg * dg
            a = min(max(num / den, 0.0), 1.0) if den > 0.0009 else 0.0
        out.append(tuple(enc(max(dec(S[p][k]) + (dec(M[p][k]) - dec(G[p][k])) * a, 0.0)) for k in range(3)))
    return out


def b(*v):
    return tuple(x / 255 for x in v)


def enc_b(lin):
    return tuple(round(srgb_enc(x) * 255) / 255 for x in lin)


def u(c):
    return [c] * 9


# The 8-bit cases (uniform pictures unless said): name, S, G, Sp, Gp, M, prev_ok.
G_D, GP_D = b(50, 60, 70), b(120, 130, 140)
G_E, GP_E = b(60, 60, 60), b(90, 90, 90)
CASES8 = [
    ("agree", u(b(100, 100, 100)), u(b(101, 100, 99)), u(b(0, 0, 0)), u(b(9, 9, 9)), u(b(10, 200, 30)), 1),
    ("no history", u(b(200, 180, 160)), u(b(50, 60, 70)), u(b(0, 0, 0)), u(b(9, 9, 9)), u(b(10, 200, 30)), 0),
    ("opaque", u(b(250, 250, 250)), u(b(50, 60, 70)), u(b(250, 250, 250)), u(b(80, 90, 100)), u(b(20, 30, 40)), 1),
    ("half", u(enc_b([0.5 * srgb_dec(x) + 0.3 for x in G_D])), u(G_D),
     u(enc_b([0.5 * srgb_dec(x) + 0.3 for x in GP_D])), u(GP_D), u(b(200, 100, 20)), 1),
    ("above one", u(enc_b([2 * srgb_dec(x) + 0.1 for x in G_E])), u(G_E),
     u(enc_b([2 * srgb_dec(x) + 0.1 for x in GP_E])), u(GP_E), u(b(30, 30, 30)), 1),
    ("still", u(b(200, 200, 200)), u(b(50, 60, 70)), u(b(190, 190, 190)), u(b(50, 60, 70)), u(b(10, 20, 30)), 1),
    ("against", u(b(150, 150, 150)), u(b(50, 50, 50)), u(b(100, 100, 100)), u(b(100, 100, 100)), u(b(10, 20, 30)),
     1),
]
# The centre alone shows the HUD in both pairs; its neighbours only in the
# current one (a fit over them would say a = 1): they stay out of every sum.
lone_S = [enc_b([2 * srgb_dec(x) for x in b(40, 40, 40)])] * 9
lone_S[4] = enc_b([0.5 * srgb_dec(x) + 0.3 for x in G_D])
lone_G = [b(40, 40, 40)] * 9
lone_G[4] = G_D
lone_Sp = [b(20, 20, 20)] * 9
lone_Sp[4] = enc_b([0.5 * srgb_dec(x) + 0.3 for x in GP_D])
lone_Gp = [b(20, 20, 20)] * 9
lone_Gp[4] = GP_D
CASES8.append(("lone", lone_S, lone_G, lone_Sp, lone_Gp, u(b(200, 100, 20)), 1))

# 10-bit PQ pictures (mode 1), uniform, in codes of 1023.
def q(*v):
    return tuple(x / 1023 for x in v)


def enc_q(lin):
    return tuple(round(pq_enc(x) * 1023) / 1023 for x in lin)


G_P, GP_P = q(300, 400, 500), q(450, 520, 600)
CASES10 = [
    ("pq agree", u(q(500, 500, 500)), u(q(503, 500, 498)), u(q(0, 0, 0)), u(q(9, 9, 9)), u(q(100, 800, 300)), 1),
    ("pq no history", u(q(700, 650, 600)), u(G_P), u(q(0, 0, 0)), u(q(9, 9, 9)), u(q(100, 800, 300)), 0),
    # a = 0.5: the HUD lets half the background through, 200 cd/m2 of its own.
    ("pq half", u(enc_q([0.5 * pq_dec(x) + 2 for x in G_P])), u(G_P),
     u(enc_q([0.5 * pq_dec(x) + 2 for x in GP_P])), u(GP_P), u(q(600, 350, 200)), 1),
    # a = 1 over a made picture far brighter than the background: above
    # 10000 cd/m2, clipped to the top code.
    ("pq above peak", u(enc_q([pq_dec(x) + 50 for x in G_P])), u(G_P),
     u(enc_q([pq_dec(x) + 50 for x in GP_P])), u(GP_P), u(q(1000, 1000, 1000)), 1),
]

# Half floats (linear, mode 2), rounded to half on the way in.
CASES16 = [
    ("hdr quarter", u((1.5500, 1.5750, 1.6000)), u((0.2, 0.3, 0.4)), u((1.6500, 1.6250, 1.6000)),
     u((0.6, 0.5, 0.4)), u((0.8, 0.1, 0.3)), 1),
    ("hdr agree", u((2.0, 0.5, 0.25)), u((2.0, 0.5, 0.25)), u((0.0, 0.0, 0.0)), u((1.0, 1.0, 1.0)),
     u((0.125, 0.25, 0.5)), 1),
]


def half(v):
    import struct
    return struct.unpack("<e", struct.pack("<e", v))[0]


def main():
    def px8(c):
        return "{%d, %d, %d}" % tuple(round(x * 255) for x in c)

    # Every case's neighbours are alike: the centre, then one neighbour.
    print("// 8-bit: name, S, G, Sp, Gp, M of the centre, of its neighbours, prev_ok, out centre, out neighbours")
    for name, S, G, Sp, Gp, M, ok in CASES8:
        q = [[tuple(round(x * 255) / 255 for x in c) for c in img] for img in (S, G, Sp, Gp, M)]
        out = hud(*q, ok, srgb_dec, srgb_enc)
        assert all(img[k] == img[0] for img in q + [out] for k in range(9) if k != 4)
        print('{"%s", {%s}, {%s}, %d, %s, %s},' % (name, ", ".join(px8(img[4]) for img in q),
                                                  ", ".join(px8(img[0]) for img in q), ok, px8(out[4]), px8(out[0])))
    print("// 10-bit PQ: name, S, G, Sp, Gp, M (codes), prev_ok, out")
    for name, S, G, Sp, Gp, M, ok in CASES10:
        out = hud(S, G, Sp, Gp, M, ok, pq_dec, pq_enc)
        code = lambda c: "{%d, %d, %d}" % tuple(round(x * 1023) for x in c)
        print('{"%s", {%s}, %d, %s},' % (name, ", ".join(code(img[0]) for img in (S, G, Sp, Gp, M)), ok,
                                        code(out[0])))
    print("// half floats")
    for name, S, G, Sp, Gp, M, ok in CASES16:
        q = [[tuple(half(x) for x in c) for c in img] for img in (S, G, Sp, Gp, M)]
        out = hud(*q, ok, lambda x: x, lambda x: x)
        print('{"%s", %s, %s, %s, %s, %s, %d, {%.6f, %.6f, %.6f}},' % (
            (name,) + tuple("{%.6f, %.6f, %.6f}" % img[0] for img in q) + (ok,) + out[0]))


if __name__ == "__main__":
    main()
