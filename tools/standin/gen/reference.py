"""Reference frames of the stand-in game, drawn on the CPU from scene.json.

  reference.py --scene FILE --work DIR --astcenc TOOL --out DIR

Its own rules, never the runtime's or a GPU's output: quads cover whole
pixels of their rectangle (row 0 at the top: the flipped viewport puts clip
y = +1 on row 0), NEAREST sampling of whole texels, the LESS depth test with
depth writes, scissors counted from row 0, ASTC texels from `astcenc -dl`,
BC1 by its own decoder, the compute function in integers, copies as array
copies. Writes OUT/frame<k>.png and OUT/frame<k>.rgba for the four frame
patterns, and OUT/lines.txt: each pattern's expected "standin:" line on a
GPU that performs every op (frame numbers k; frame n draws pattern n mod 4).
With --clear-index N the frames are those after N pad presses: pattern k
cleared in the clear colour of pattern k + N. With --heavy the frames are
those of QELT_STANDIN_SCENE=heavy: the scene's "heavy" cells drawn after the
textured quads, each a whole pixel of its texel.
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import zlib


def channel(coef, x, y, k=0):
    return (coef[0] * x + coef[1] * y + coef[2] * k + coef[3]) & 255


def bc1_expand(c):
    r, g, b = (c >> 11) & 31, (c >> 5) & 63, c & 31
    return [(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)]


def bc1_decode(blocks, w, h):
    """RGBA rows of BC1 blocks (row by row): four colours when the first
    endpoint is the greater, else three and transparent black."""
    img = bytearray(w * h * 4)
    bw = w // 4
    for n in range(len(blocks) // 8):
        c0, c1, idx = struct.unpack_from("<HHI", blocks, 8 * n)
        e0, e1 = bc1_expand(c0), bc1_expand(c1)
        if c0 > c1:
            pal = [e0 + [255], e1 + [255], [(2 * a + b) // 3 for a, b in zip(e0, e1)] + [255],
                   [(a + 2 * b) // 3 for a, b in zip(e0, e1)] + [255]]
        else:
            pal = [e0 + [255], e1 + [255], [(a + b) // 2 for a, b in zip(e0, e1)] + [255], [0, 0, 0, 0]]
        bx, by = n % bw, n // bw
        for i in range(16):
            x, y = bx * 4 + i % 4, by * 4 + i // 4
            img[(y * w + x) * 4:(y * w + x) * 4 + 4] = bytes(pal[(idx >> (2 * i)) & 3])
    return bytes(img)


def temporal_frame(scene, frame, engine):
    """(width, height, RGBA) of frame `frame` of QELT_STANDIN_SCENE=temporal as
    shown: the scene (the clear colour, the texture 1:1 at the quad's place
    panned `pan` pixels a frame, repeating every `period` frames), then, with
    engine False, the game's own upscale (each texel twice in each
    direction) or, with engine True, the test engines' picture of the scene
    (a linear scale turned upside down: output row y samples the scene at the
    mirrored row, texel centres, clamped edges), and the HUD over it, upright.
    The scene draws no sub-pixel edge, so the upscaler's jitter of its
    viewport leaves it unchanged."""
    tp = scene["temporal"]
    W, H = scene["target"]["width"], scene["target"]["height"]
    OW, OH = tp["output"]
    t = scene["textures"][tp["texture"]]
    step = frame % tp["period"]
    qx, qy = tp["quad"][0] + tp["pan"][0] * step, tp["quad"][1] + tp["pan"][1] * step
    src = [list(tp["clear"]) for _ in range(W * H)]
    for y in range(t["height"]):
        for x in range(t["width"]):
            if 0 <= qx + x < W and 0 <= qy + y < H:
                src[(qy + y) * W + qx + x] = [channel(c, x, y) for c in t["texel"]]
    out = bytearray(OW * OH * 4)
    for y in range(OH):
        for x in range(OW):
            if not engine:
                px = src[(y // 2) * W + x // 2]
            else:
                u, v = (x + 0.5) * W / OW - 0.5, (1.0 - (y + 0.5) / OH) * H - 0.5
                x0, y0 = int(u // 1), int(v // 1)
                fx, fy = u - x0, v - y0

                def at(xi, yi, ch):
                    return src[min(max(yi, 0), H - 1) * W + min(max(xi, 0), W - 1)][ch]
                px = [round((at(x0, y0, ch) * (1 - fx) + at(x0 + 1, y0, ch) * fx) * (1 - fy)
                            + (at(x0, y0 + 1, ch) * (1 - fx) + at(x0 + 1, y0 + 1, ch) * fx) * fy) for ch in range(4)]
            out[(y * OW + x) * 4:(y * OW + x) * 4 + 4] = bytes(px)
    hx, hy, hw, hh = tp["hud"]["dst"]
    for y in range(hy, hy + hh):
        for x in range(hx, hx + hw):
            out[(y * OW + x) * 4:(y * OW + x) * 4 + 4] = bytes(tp["hud"]["color"])
    return OW, OH, bytes(out)


def png_write(path, rgba, w, h):
    raw = b"".join(b"\0" + rgba[y * w * 4:(y + 1) * w * 4] for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def png_read(path):
    """(width, height, RGBA bytes) of an 8-bit RGB or RGBA PNG, not interlaced."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        n, t = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + n]
        if t == b"IHDR":
            w, h, depth, ctype, _, _, inter = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype not in (2, 6) or inter:
                raise ValueError(f"{path}: depth {depth}, colour type {ctype}, interlace {inter}")
        elif t == b"IDAT":
            idat += body
        pos += 12 + n
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = w * bpp
    out, prev = bytearray(), bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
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
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line if bpp == 4 else b"".join(bytes(line[i:i + 3]) + b"\xff" for i in range(0, stride, 3))
        prev = line
    return w, h, bytes(out)


def astc_texels(astcenc, astc_file, work):
    png = os.path.join(work, "astc_reference.png")
    r = subprocess.run([astcenc, "-dl", astc_file, png, "-silent"], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"reference: astcenc -dl failed: {r.stdout}{r.stderr}")
    return png_read(png)


def pattern(scene, k, shift=0):
    """The compute function's 16 x 16 words of pattern k, R in the low byte,
    scrolled left by shift columns (column x shows the function at x + shift)."""
    n = scene["compute"]["size"]
    coef = scene["compute"]["coef"]
    return [sum(channel(coef[i], (x + shift) % n, y, k) << (8 * i) for i in range(4))
            for y in range(n) for x in range(n)]


def quad_sampler(q, tw, img):
    """The colour at pixel (x, y) of quad q, NEAREST-sampling img (tw texels
    wide): the pixel centre's texel; a whole-texel quad never lands on an edge."""
    x0, y0, w, h = q["dst"]
    sx, sy, sw, sh = q["src"]

    def sample(x, y):
        u = sx + ((x - x0) * 2 + 1) * sw // (2 * w)
        v = sy + ((y - y0) * 2 + 1) * sh // (2 * h)
        return img[(v * tw + u) * 4:(v * tw + u) * 4 + 4]
    return sample


def shifted(scene, rgba, k, shift):
    """RGBA rows of frame rgba (pattern k) with the compute pattern scrolled
    left by shift columns, as an endless run of the stand-in draws it. The
    pattern's quad lies under no other quad."""
    W, H = scene["target"]["width"], scene["target"]["height"]
    out = bytearray(rgba)
    n = scene["compute"]["size"]
    img = b"".join(struct.pack("<I", v) for v in pattern(scene, k, shift))
    for q in scene["quads"]:
        if scene["textures"][q["texture"]].get("from") != "compute":
            continue
        sample = quad_sampler(q, n, img)
        x0, y0, w, h = q["dst"]
        for y in range(max(y0, 0), min(y0 + h, H)):
            for x in range(max(x0, 0), min(x0 + w, W)):
                out[4 * (y * W + x):4 * (y * W + x) + 4] = sample(x, y)
    return bytes(out)


def texel_images(scene, k, work, astcenc):
    """(width, height, RGBA rows) of each texture as frame k samples it."""
    out = {}
    for name, t in scene["textures"].items():
        w, h = t["width"], t["height"]
        if "texel" in t:
            img = bytes(channel(c, x, y) for y in range(h) for x in range(w) for c in t["texel"])
        elif t.get("from") == "compute":
            img = b"".join(struct.pack("<I", v) for v in pattern(scene, k))  # buffer-to-texture: an array copy
        elif t["format"] == 66:
            with open(os.path.join(work, f"tex_{name}.linear"), "rb") as f:
                img = bc1_decode(f.read(), w, h)
        elif t["format"] == 121:
            aw, ah, img = astc_texels(astcenc, os.path.join(work, "astc.astc"), work)
            if (aw, ah) != (w, h):
                sys.exit(f"reference: astcenc decoded {aw}x{ah}, not {w}x{h}")
        out[name] = (w, h, img)
    return out


def heavy_cells(scene):
    """(x, y, texture, u, v) of each draw of the heavy scene, in draw order:
    the pixel it covers and the texel it shows."""
    hv = scene["heavy"]
    per_pass = hv["draws"] // hv["passes"]
    ox, oy = hv["dst"]
    for i in range(hv["draws"]):
        x, y, p = i % hv["columns"], i // hv["columns"], i // per_pass
        name = hv["textures"][i % len(hv["textures"])]
        t = scene["textures"][name]
        cu, cv = hv["texel"]
        yield (ox + x, oy + y, name, (cu[0] * x + cu[1] * y + cu[2] * p) % t["width"],
               (cv[0] * x + cv[1] * y + cv[2] * p) % t["height"])


def draw(scene, k, work, astcenc, clear_index=0, heavy=False):
    """(RGBA rows of pattern k, samples passed by the depth-tested quad). The
    clear colour is pattern k + clear_index's: the game moves it on by one at
    each new press of a pad button. heavy: the heavy scene's cells too."""
    W, H = scene["target"]["width"], scene["target"]["height"]
    clears = scene["clear"]
    color = bytearray(bytes(clears[(k + clear_index) % len(clears)]) * (W * H))
    depth = [scene["target"]["clear_depth"]] * (W * H)

    def fill(rect, rgba, z=None, test=False):
        x0, y0, w, h = rect
        passed = 0
        for y in range(max(y0, 0), min(y0 + h, H)):
            for x in range(max(x0, 0), min(x0 + w, W)):
                i = y * W + x
                if test and not z < depth[i]:
                    continue
                color[4 * i:4 * i + 4] = rgba(x, y) if callable(rgba) else bytes(rgba)
                if z is not None:
                    depth[i] = z
                passed += 1
        return passed

    fill(scene["scissor_clear"]["rect"], scene["scissor_clear"]["color"][k])
    tex = texel_images(scene, k, work, astcenc)
    for q in scene["quads"]:
        tw, th, img = tex[q["texture"]]
        fill(q["dst"], quad_sampler(q, tw, img))
    if heavy:
        for x, y, name, u, v in heavy_cells(scene):
            tw, _, img = tex[name]
            if 0 <= x < W and 0 <= y < H:
                color[4 * (y * W + x):4 * (y * W + x) + 4] = img[(v * tw + u) * 4:(v * tw + u) * 4 + 4]
    f = scene["flat"]
    fill(f["dst"], f["color"][k], f["depth"], test=True)
    d = scene["depth_quad"]
    samples = fill(d["dst"], d["color"], d["depth"], test=True)
    return bytes(color), samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scene", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--astcenc", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--clear-index", type=int, default=0,
                    help="the frames after that many pad presses (the clear colour moved on)")
    ap.add_argument("--heavy", action="store_true", help="the frames of the heavy scene")
    a = ap.parse_args()
    with open(a.scene) as f:
        scene = json.load(f)
    os.makedirs(a.out, exist_ok=True)
    W, H = scene["target"]["width"], scene["target"]["height"]
    lines = []
    for k in range(scene["frames"]):
        rgba, samples = draw(scene, k, a.work, a.astcenc, a.clear_index, a.heavy)
        with open(os.path.join(a.out, f"frame{k}.rgba"), "wb") as f:
            f.write(rgba)
        png_write(os.path.join(a.out, f"frame{k}.png"), rgba, W, H)
        word = pattern(scene, k)[3 * scene["compute"]["size"] + 5]
        lines.append(f"standin: frame {k} compute {word:08x} samples {samples} timestamp nonzero copy ok")
    with open(os.path.join(a.out, "lines.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
