"""The stand-in game's graphics content, built from gfx/ (GLSL and scene.json).

What the setup step leaves in a game folder: per program stage the SPIR-V
module and its reflection in spirv/ (named by the stage's key), shaders.pack
with all of them but one, and pipeline-pairs.bin. What main carries in its
read-only data: per stage the control block and the code, the textures in
their storage layouts, the vertices, the pattern's coefficients and the flat
colours (an assembler file of .incbin lines, with one label per blob).

Everything here is the generator's own code: the key (SHA-256 of the control
block and the code's length by the NVN rule), the block-linear swizzle, the
BC1 blocks; only the ASTC blocks come from astcenc. The work folder keeps the
blobs with their linear sources and a manifest, for the tests that check them
against the runtime's own key and deswizzle code and against other decoders.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import zlib

import spirv_fnv

CONTROL_SIZE = 216
CONTROL_MAGIC = 0x98761234
NVN_STAGE = {"vs": 0, "ps": 1, "cs": 5}
HEADER_WORD = (1 << 10) | (4 << 5) | 1  # starts a 128-byte program header
PACK_MAGIC = b"QELSPK1\0"
PAIRS_MAGIC = b"QEL_PAIR"
PAIRS_VERSION = 3


def die(msg):
    sys.exit(f"standin gfx: {msg}")


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        die(f"failed: {' '.join(cmd)}\n{r.stdout}{r.stderr}")
    return r


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path, "wb") as f:
        f.write(data)


# ---- programs -----------------------------------------------------------------

def is_header(w):
    return ((w >> 5) & 31) == 4 and (w & 31) in (1, 2) and 1 <= ((w >> 10) & 15) <= 5


def program_length(control, code):
    """The code length of one stage by the NVN rule (header skip, zero unit,
    the next program's header after a unit that begins with 0x7918)."""
    size = struct.unpack_from("<I", control, 68)[0]
    skip = 128 if len(code) >= 4 and is_header(struct.unpack_from("<I", code, 0)[0]) else 0
    if skip + 16 > size:
        return size
    pos = skip
    while True:
        if code[pos:pos + 16] == bytes(16):
            return pos
        if pos > skip and struct.unpack_from("<H", code, pos - 16)[0] == 0x7918 \
                and is_header(struct.unpack_from("<I", code, pos)[0]):
            return pos
        pos += 16
        if pos + 16 > size:
            return size


def code_bytes(name, length, header, last_unit_0x7918=False):
    """length bytes of stand-in code: no 16-byte unit is zero, no unit but the
    last (when asked) begins with 0x7918; a 128-byte header first when asked."""
    out = bytearray()
    n = 0
    while len(out) < length:
        out += hashlib.sha256(f"{name}:{n}".encode()).digest()
        n += 1
    out = out[:length]
    for u in range(0, length, 16):
        if out[u:u + 2] == b"\x18\x79":
            out[u] ^= 1
        if out[u:u + 16] == bytes(16):
            out[u] = 1
    if header:
        out[0:4] = struct.pack("<I", HEADER_WORD)
    elif is_header(struct.unpack_from("<I", out, 0)[0]):
        out[0] ^= 0x20
    if last_unit_0x7918:
        out[length - 16:length - 14] = b"\x18\x79"
    return bytes(out)


def control_block(name, stage, code_size, cs_table=None):
    c = bytearray(CONTROL_SIZE)
    struct.pack_into("<I", c, 0, CONTROL_MAGIC)
    # Words 24..47: non-zero in programs compiled offline.
    c[24:48] = hashlib.sha256(f"{name}:build".encode()).digest()[:24]
    struct.pack_into("<I", c, 68, code_size)
    struct.pack_into("<H", c, 86, NVN_STAGE[stage])
    if cs_table is not None:
        for off, v in zip((177, 178, 179, 182, 169, 180, 181), cs_table):
            c[off] = v
    return bytes(c)


def reflection_text(info, stage):
    """The reflection in the runtime's grammar: "key": with no space before
    the colon, one object per resource, objects never nested."""
    def obj(d):
        return "{" + ", ".join(f'"{k}":{json.dumps(v)}' for k, v in d.items()) + "}"
    parts = [f'"stage":"{stage}"']
    if "cs_table" in info:
        parts.append('"cs_table":"' + ",".join(str(v) for v in info["cs_table"]) + '"')
    for kind in ("cbufs", "sbufs", "textures", "images"):
        if kind in info:
            parts.append(f'"{kind}":[' + ", ".join(obj(r) for r in info[kind]) + "]")
    return ("{\n  " + ",\n  ".join(parts) + "\n}\n").encode()


def spirv_bindings(words):
    """Binding decorations of a module outside descriptor set 2."""
    set2, binds = set(), {}
    i = 5
    while i < len(words):
        n = words[i] >> 16
        op = words[i] & 0xFFFF
        if n == 0 or i + n > len(words):
            die("malformed SPIR-V")
        if op == 71 and n >= 4:  # OpDecorate
            if words[i + 2] == 34 and words[i + 3] == 2:
                set2.add(words[i + 1])
            if words[i + 2] == 33:
                binds[words[i + 1]] = words[i + 3]
        i += n
    return sorted(b for t, b in binds.items() if t not in set2)


def compile_shader(src, out, glslang, spirv_val):
    run([glslang, "--target-env", "vulkan1.3", "-o", out, src])
    run([spirv_val, "--target-env", "vulkan1.3", out])
    with open(out, "rb") as f:
        return f.read()


# ---- textures -------------------------------------------------------------------

def fmt_block(fmt):
    """(block width, block height, bytes per block) of the formats used here."""
    return {37: (1, 1, 4), 52: (1, 1, 4), 66: (4, 4, 8), 121: (4, 4, 16)}[fmt]


def ceil_div(a, b):
    return (a + b - 1) // b


def shrink(t, unit, n):
    while t > 0 and n <= unit << (t - 1):
        t -= 1
    return t


def bl_tile_h(height, bh):
    n = ceil_div(height, bh)
    g = n + n // 2
    th = 4 if g >= 128 else 3 if g >= 64 else 2 if g >= 32 else 1 if g >= 16 else 0
    return shrink(th, 8, n)


def gob_offset(x, y):
    return (x & 15) | (y & 3) << 4 | (x & 16) << 2 | (y & 4) << 5 | (x & 32) << 3


def swizzle(linear, row_bytes, rows, th):
    """Linear rows (row_bytes each) into one block-linear 2D level of tile
    height th; returns the storage (whole blocks)."""
    gx = ceil_div(row_bytes, 64)
    by = ceil_div(rows, 8 << th)
    block = 512 << th
    out = bytearray(gx * by * block)
    for y in range(rows):
        for x in range(row_bytes):
            b = (y >> (th + 3)) * gx + (x >> 6)
            g = (y >> 3) & ((1 << th) - 1)
            out[b * block + g * 512 + gob_offset(x, y)] = linear[y * row_bytes + x]
    return bytes(out)


def channel_rule(coef, x, y, k=0):
    return (coef[0] * x + coef[1] * y + coef[2] * k + coef[3]) & 255


def rgba_rule(texel, w, h):
    out = bytearray()
    for y in range(h):
        for x in range(w):
            out += bytes(channel_rule(c, x, y) for c in texel)
    return bytes(out)


def rgb565(r, g, b):
    return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)


def bc1_blocks(w, h):
    """BC1 blocks, row by row: endpoints and indices from the block position;
    the last block of the first row uses the three-colour mode."""
    out = bytearray()
    bw, bh = w // 4, h // 4
    for by in range(bh):
        for bx in range(bw):
            a = rgb565(255 - bx * 28, 40 + by * 24, 60 + bx * 16)
            b = rgb565(bx * 20, 250 - by * 28, 200 - by * 16)
            if a == b:
                b ^= 0x21
            c0, c1 = max(a, b), min(a, b)
            if bx == bw - 1 and by == 0:
                c0, c1 = c1, c0
            idx = 0
            for i in range(16):
                idx |= ((i + bx + 3 * by) & 3) << (2 * i)
            out += struct.pack("<HHI", c0, c1, idx)
    return bytes(out)


def png_bytes(rgba, w, h):
    raw = b"".join(b"\0" + rgba[y * w * 4:(y + 1) * w * 4] for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def astc_source(w, h):
    """A picture of solid 4x4 blocks (encoded exactly by ASTC's constant blocks)
    with a gradient block row, so the encoder has work of both kinds."""
    out = bytearray()
    for y in range(h):
        for x in range(w):
            bx, by = x // 4, y // 4
            if by == 1:
                out += bytes(((x * 8) & 255, (y * 16) & 255, 128, 255))
            else:
                out += bytes(((bx * 37) & 255, (by * 61 + 20) & 255, ((bx ^ by) * 45) & 255, 255))
    return bytes(out)


def astc_encode(astcenc, rgba, w, h, work):
    png = os.path.join(work, "astc_source.png")
    out = os.path.join(work, "astc.astc")
    write_if_changed(png, png_bytes(rgba, w, h))
    run([astcenc, "-cl", png, out, "4x4", "-medium", "-j", "1", "-silent"])
    with open(out, "rb") as f:
        data = f.read()
    magic, bx, by, bz = struct.unpack_from("<IBBB", data, 0)
    if magic != 0x5CA1AB13 or (bx, by, bz) != (4, 4, 1):
        die(f"{out}: not a 4x4 ASTC file")
    body = data[16:]
    if len(body) != (w // 4) * (h // 4) * 16:
        die(f"{out}: {len(body)} bytes of blocks")
    return body


def make_texture(name, t, astcenc, work):
    """(storage, linear source rows, row bytes, rows, description) of one texture."""
    fmt, w, h = t["format"], t["width"], t["height"]
    bw, bh, bpb = fmt_block(fmt)
    row_bytes, rows = ceil_div(w, bw) * bpb, ceil_div(h, bh)
    if fmt == 37 and "texel" in t:
        linear = rgba_rule(t["texel"], w, h)
    elif fmt == 37:
        linear = bytes(row_bytes * rows)  # written at run time
    elif fmt == 66:
        linear = bc1_blocks(w, h)
    elif fmt == 121:
        linear = astc_encode(astcenc, astc_source(w, h), w, h, work)
    desc = dict(format=fmt, width=w, height=h, row_bytes=row_bytes, rows=rows)
    if t["layout"] == "pitch":
        stride = ceil_div(row_bytes, 32) * 32
        storage = b"".join(linear[y * row_bytes:(y + 1) * row_bytes] + bytes(stride - row_bytes)
                           for y in range(rows))
        desc.update(flags=0x10, stride=stride, tile_h=0)
    else:
        th = bl_tile_h(h, bh)
        storage = swizzle(linear, row_bytes, rows, th)
        desc.update(flags=0, stride=0, tile_h=th)
    desc["size"] = len(storage)
    return storage, linear, desc


# ---- vertices and uniform data ---------------------------------------------------

def clip(x, y, W, H):
    """Pixel corner (x, y), row 0 at the top, in clip space: the flipped
    viewport puts clip y = +1 on row 0."""
    return (-1.0 + 2.0 * x / W, 1.0 - 2.0 * y / H)


def quad_vertices(scene):
    """Triangle strips of four vertices: textured quads (x, y, u, v), then the
    flat and the depth-tested quad (x, y, z)."""
    W, H = scene["target"]["width"], scene["target"]["height"]
    tex = bytearray()
    for q in scene["quads"]:
        x, y, w, h = q["dst"]
        t = scene["textures"][q["texture"]]
        sx, sy, sw, sh = q["src"]
        for cx, cy in ((0, 0), (1, 0), (0, 1), (1, 1)):
            px, py = clip(x + cx * w, y + cy * h, W, H)
            tex += struct.pack("<4f", px, py, (sx + cx * sw) / t["width"], (sy + cy * sh) / t["height"])
    # The temporal scene: its quad on the ground plane (pixels of the plane,
    # the camera makes them clip space), then a full-screen quad.
    tp = scene["temporal"]
    t = scene["textures"][tp["texture"]]
    for cx, cy in ((0, 0), (1, 0), (0, 1), (1, 1)):
        tex += struct.pack("<4f", tp["quad"][0] + cx * t["width"], tp["quad"][1] + cy * t["height"], cx, cy)
    for cx, cy in ((0, 0), (1, 0), (0, 1), (1, 1)):
        px, py = clip(cx * W, cy * H, W, H)
        tex += struct.pack("<4f", px, py, cx, cy)
    flat = bytearray()
    for q in (scene["flat"], scene["depth_quad"]):
        x, y, w, h = q["dst"]
        for cx, cy in ((0, 0), (1, 0), (0, 1), (1, 1)):
            px, py = clip(x + cx * w, y + cy * h, W, H)
            flat += struct.pack("<3f", px, py, q["depth"])
    # The temporal scene's HUD, in its output.
    OW, OH = tp["output"]
    x, y, w, h = tp["hud"]["dst"]
    for cx, cy in ((0, 0), (1, 0), (0, 1), (1, 1)):
        px, py = clip(x + cx * w, y + cy * h, OW, OH)
        flat += struct.pack("<3f", px, py, 0.0)
    return bytes(tex), bytes(flat)


def flat_colors(scene):
    """Per frame pattern the flat quad's colour (vec4 of k/255), then the depth
    quad's and the temporal scene's HUD's."""
    out = bytearray()
    for c in scene["flat"]["color"] + [scene["depth_quad"]["color"], scene["temporal"]["hud"]["color"]]:
        out += struct.pack("<4f", *(v / 255.0 for v in c))
    return bytes(out)


def pattern_uniform(scene):
    """The compute program's uniform block without the frame word: four uvec4 of
    coefficients; the frame's uvec4 follows at byte 64, written per frame."""
    out = bytearray()
    for c in scene["compute"]["coef"]:
        out += struct.pack("<4I", *c)
    return bytes(out)


# ---- the prepared-shader files --------------------------------------------------

def pack_bytes(entries):
    """shaders.pack of entries {key: (spv, reflection)}: header, sorted index,
    then the blobs."""
    keys = sorted(entries)
    off = 16 + 72 * len(keys)
    index, blobs = bytearray(), bytearray()
    for k in keys:
        spv, res = entries[k]
        index += k + struct.pack("<QI", off + len(blobs), len(spv))
        blobs += spv
        index += struct.pack("<QI", off + len(blobs), len(res))
        blobs += res
        index += struct.pack("<QII", 0, 0, 0)
    return PACK_MAGIC + struct.pack("<II", 1, len(keys)) + bytes(index) + bytes(blobs)


def pairs_bytes(records):
    out = PAIRS_MAGIC + struct.pack("<II", PAIRS_VERSION, len(records))
    for vs, fs, flags in records:
        out += (vs or bytes(32)) + (fs or bytes(32)) + struct.pack("<I", flags)
    return out


# ---- the whole step -------------------------------------------------------------

def resize_textures(scene, sizes):
    """The scene with textures made larger (sizes: {name: (width, height)}); the
    quads still sample the same texel rectangles, so the frames stay the same."""
    for name, (w, h) in sizes.items():
        t = scene["textures"].get(name)
        if t is None:
            die(f"--texture {name}: the scene has no such texture")
        if "from" in t:
            die(f"--texture {name}: its content is made at run time")
        bw, bh, _ = fmt_block(t["format"])
        if w % bw or h % bh:
            die(f"--texture {name}: {w}x{h} is not whole {bw}x{bh} blocks")
        for q in scene["quads"]:
            sx, sy, sw, sh = q["src"]
            if q["texture"] == name and (sx + sw > w or sy + sh > h):
                die(f"--texture {name}: {w}x{h} does not hold the quad's texels {q['src']}")
        t["width"], t["height"] = w, h
    return scene


def build(src, game, work, glslang, spirv_val, astcenc, sizes=None):
    with open(os.path.join(src, "scene.json")) as f:
        scene = json.load(f)
    resize_textures(scene, sizes or {})
    os.makedirs(work, exist_ok=True)
    spirv_dir = os.path.join(game, "spirv")
    os.makedirs(spirv_dir, exist_ok=True)

    # Stages: SPIR-V, reflection, control block, code, key.
    stages = {}
    adjacent = scene.get("adjacent", [])
    for sname, info in scene["shaders"].items():
        spv = compile_shader(os.path.join(src, sname), os.path.join(work, sname + ".spv"), glslang, spirv_val)
        if "fnv" in info:
            # A module the runtime recognises by its hash: solved to carry it.
            spv = spirv_fnv.forge(spv, int(info["fnv"], 16))
            out = os.path.join(work, sname + ".spv")
            with open(out, "wb") as f:
                f.write(spv)
            run([spirv_val, "--target-env", "vulkan1.3", out])
        words = struct.unpack(f"<{len(spv) // 4}I", spv)
        declared = sorted(r["binding"] for kind in ("cbufs", "sbufs", "textures", "images")
                          for r in info.get(kind, []))
        if spirv_bindings(words) != declared:
            die(f"{sname}: the module's bindings {spirv_bindings(words)} are not the reflection's {declared}")
        if 0 in declared:
            die(f"{sname}: binding 0 is the shared uniform buffer; a stage's own bindings start at 1")
        length = info["code"]
        first_of_pair = len(adjacent) == 2 and sname == adjacent[0]
        code = code_bytes(sname, length, info["header"], last_unit_0x7918=first_of_pair)
        stages[sname] = dict(info=info, spv=spv, res=reflection_text(info, info["stage"]), code=code,
                             length=length)
    # The first of the adjacent pair is followed directly by the second's code:
    # its size bound reaches into it, and its length ends at the second's header.
    for sname, st in stages.items():
        info = st["info"]
        if len(adjacent) == 2 and sname == adjacent[0]:
            nxt = stages[adjacent[1]]
            stored = st["code"] + nxt["code"] + bytes(16)
            size = len(st["code"]) + 64
        elif len(adjacent) == 2 and sname == adjacent[1]:
            stored = None  # inside the first one's blob
            size = len(st["code"]) + 16
        else:
            stored = st["code"] + bytes(16)
            size = len(st["code"]) + 16
        st["stored"] = stored
        st["control"] = control_block(sname, info["stage"], size, info.get("cs_table"))
        view = st["code"] + (stages[adjacent[1]]["code"] if stored is not None and len(adjacent) == 2
                             and sname == adjacent[0] else b"") + bytes(16)
        got = program_length(st["control"], view)
        if got != st["length"]:
            die(f"{sname}: code measures {got} bytes, not {st['length']}")
        st["key"] = hashlib.sha256(st["control"] + st["code"][:st["length"]]).digest()

    # Loose files for every stage; stale ones go.
    want = set()
    for st in stages.values():
        hexkey = st["key"].hex()
        for ext, data in ((".spv", st["spv"]), (".res.json", st["res"])):
            want.add(hexkey + ext)
            write_if_changed(os.path.join(spirv_dir, hexkey + ext), data)
    for name in os.listdir(spirv_dir):
        if name not in want and name != "shaders.pack":
            os.remove(os.path.join(spirv_dir, name))

    # pipeline-pairs.bin: the graphics pairs and the compute program.
    records = []
    for pname, p in scene["programs"].items():
        if "cs" in p:
            records.append((stages[p["cs"]]["key"], None, 2))
        else:
            records.append((stages[p["vs"]]["key"], stages[p["fs"]]["key"], 0))
    write_if_changed(os.path.join(game, "pipeline-pairs.bin"), pairs_bytes(records))

    # Textures.
    textures = {}
    for tname, t in scene["textures"].items():
        storage, linear, desc = make_texture(tname, t, astcenc, work)
        write_if_changed(os.path.join(work, f"tex_{tname}.bin"), storage)
        write_if_changed(os.path.join(work, f"tex_{tname}.linear"), linear)
        textures[tname] = dict(storage=storage, desc=desc)

    tex_verts, flat_verts = quad_vertices(scene)
    blobs = [("gfx_verts_textured", tex_verts), ("gfx_verts_flat", flat_verts),
             ("gfx_flat_colors", flat_colors(scene)), ("gfx_pattern_coef", pattern_uniform(scene))]
    for sname, st in stages.items():
        ident = sname.replace(".", "_")
        blobs.append((f"gfx_ctl_{ident}", st["control"]))
        if st["stored"] is not None:
            blobs.append((f"gfx_code_{ident}", st["stored"]))
    for tname, t in textures.items():
        if "from" not in scene["textures"][tname]:  # written at run time
            blobs.append((f"gfx_tex_{tname}", t["storage"]))

    # main's read-only data: one file per blob, one label each.
    asm = ["// Generated: the stand-in's graphics content in main's read-only data.",
           '    .section .rodata.gfx, "a", %progbits']
    for label, data in blobs:
        path = os.path.join(work, label + ".blob")
        write_if_changed(path, data)
        asm += ["    .p2align 8", f"    .globl {label}", f"    .type {label}, %object", f"{label}:",
                f'    .incbin "{path}"', f"    .size {label}, . - {label}"]
    # The adjacent second stage's code is a label inside the first's blob.
    if len(adjacent) == 2:
        a0, a1 = (s.replace(".", "_") for s in adjacent)
        asm += ["    .globl gfx_code_" + a1, f"    .set gfx_code_{a1}, gfx_code_{a0} + {len(stages[adjacent[0]]['code'])}"]
    asm += call_sites_asm()
    write_if_changed(os.path.join(work, "gfx_data.S"), ("\n".join(asm) + "\n").encode())
    write_if_changed(os.path.join(work, "gfx_scene.h"),
                     scene_header(scene, stages, textures, {l: len(d) for l, d in blobs}).encode())

    # The manifest of the tests.
    manifest = dict(
        stages={s: dict(key=st["key"].hex(), length=st["length"], control=f"gfx_ctl_{s.replace('.', '_')}.blob",
                        code_len=len(st["code"]), stage=st["info"]["stage"],
                        code_blob=f"gfx_code_{(adjacent[0] if st['stored'] is None else s).replace('.', '_')}.blob",
                        code_at=(len(stages[adjacent[0]]["code"]) if st["stored"] is None else 0),
                        packed=(s != scene.get("not_packed")))
                for s, st in stages.items()},
        textures={t: dict(v["desc"], storage=f"tex_{t}.bin", linear=f"tex_{t}.linear") for t, v in textures.items()},
        pairs=[[r[0].hex(), (r[1] or bytes(32)).hex(), r[2]] for r in records])
    write_if_changed(os.path.join(work, "manifest.json"), (json.dumps(manifest, indent=1) + "\n").encode())
    # The same for the C++ tests, one record a line.
    lines = []
    for s, m in manifest["stages"].items():
        lines.append(f"stage {s} {m['control']} {m['code_blob']} {m['code_at']}")
    for t, m in manifest["textures"].items():
        if "from" in scene["textures"][t]:
            continue
        lines.append(f"texture {t} {m['format']} {m['width']} {m['height']} {m['flags']} {m['stride']} "
                     f"{m['storage']} {m['linear']} {m['row_bytes']} {m['rows']}")
    write_if_changed(os.path.join(work, "manifest.txt"), ("\n".join(lines) + "\n").encode())

    # shaders.pack last, with every stage but one: its time must not be older
    # than its folder's (the runtime ignores a pack older than the folder).
    entries = {st["key"]: (st["spv"], st["res"]) for s, st in stages.items() if s != scene.get("not_packed")}
    pack = os.path.join(spirv_dir, "shaders.pack")
    write_if_changed(pack, pack_bytes(entries))
    os.utime(pack)
    return manifest


# ---- what nnMain's graphics code needs: procs, call sites, the scene -------------

# The NVN entry points nnMain asks nvnDeviceGetProcAddress for, in this order.
PROCS = """
DeviceBuilderSetDefaults DeviceBuilderSetFlags DeviceInitialize DeviceGetTextureHandle
MemoryPoolBuilderSetDefaults MemoryPoolBuilderSetDevice MemoryPoolBuilderSetStorage MemoryPoolBuilderSetFlags
MemoryPoolInitialize MemoryPoolGetBufferAddress MemoryPoolMap
BufferBuilderSetDevice BufferBuilderSetDefaults BufferBuilderSetStorage BufferInitialize BufferGetAddress BufferMap
TextureBuilderSetDevice TextureBuilderSetDefaults TextureBuilderSetTarget TextureBuilderSetFormat
TextureBuilderSetSize2D TextureBuilderSetFlags TextureBuilderSetStride TextureBuilderSetStorage
TextureBuilderGetStorageSize TextureBuilderGetStorageAlignment TextureInitialize
TexturePoolInitialize TexturePoolRegisterTexture
SamplerBuilderSetDevice SamplerBuilderSetDefaults SamplerBuilderSetMinMagFilter SamplerBuilderSetWrapMode
SamplerInitialize SamplerPoolInitialize SamplerPoolRegisterSampler
ProgramInitialize ProgramSetShaders
QueueBuilderSetDevice QueueBuilderSetDefaults QueueInitialize QueueSubmitCommands QueuePresentTexture QueueFenceSync
SyncInitialize SyncWait
WindowBuilderSetDevice WindowBuilderSetDefaults WindowBuilderSetNativeWindow WindowBuilderSetTextures
WindowInitialize WindowAcquireTexture
BlendStateSetDefaults ColorStateSetDefaults ChannelMaskStateSetDefaults MultisampleStateSetDefaults
PolygonStateSetDefaults DepthStencilStateSetDefaults DepthStencilStateSetDepthTestEnable
DepthStencilStateSetDepthWriteEnable DepthStencilStateSetDepthFunc
VertexAttribStateSetDefaults VertexAttribStateSetFormat VertexAttribStateSetStreamIndex
VertexStreamStateSetDefaults VertexStreamStateSetStride
CommandBufferInitialize CommandBufferAddCommandMemory CommandBufferAddControlMemory
CommandBufferBeginRecording CommandBufferEndRecording CommandBufferSetTexturePool CommandBufferSetSamplerPool
CommandBufferSetRenderTargets CommandBufferSetViewports CommandBufferSetScissor CommandBufferClearColor
CommandBufferClearDepthStencil CommandBufferBindProgram CommandBufferBindBlendState CommandBufferBindColorState
CommandBufferBindChannelMaskState CommandBufferBindMultisampleState CommandBufferBindPolygonState
CommandBufferBindDepthStencilState CommandBufferBindVertexAttribState CommandBufferBindVertexStreamState
CommandBufferBindVertexBuffer CommandBufferBindUniformBuffer CommandBufferBindStorageBuffer
CommandBufferBindTexture CommandBufferUpdateUniformBuffer CommandBufferDrawArrays CommandBufferDispatchCompute
CommandBufferBarrier CommandBufferCopyBufferToTexture CommandBufferCopyBufferToBuffer
CommandBufferCopyTextureToTexture CommandBufferResetCounter CommandBufferReportCounter
TexturePoolRegisterImage DeviceGetImageHandle CommandBufferBindImage
""".split()

CALL_SITES = 320  # return labels of the graphics code's calls


def scene_header(scene, stages, textures, blob_sizes):
    """gfx_scene.h: the proc indices, blob sizes and the scene's numbers for the
    translated graphics code."""
    L = ["// Generated from gfx/scene.json: what nnMain's graphics code draws.", "#pragma once", "",
         "#include <stdint.h>", "", '#include "standin_layout.h"', "", "namespace standin_gfx {", ""]
    L.append("enum Proc : int {")
    L += [f"    P_{p}," for p in PROCS]
    L += ["    P_COUNT", "};", f"constexpr int kCallSites = {CALL_SITES};", ""]
    for label, size in blob_sizes.items():
        L.append(f"constexpr uint64_t size_{label} = {size};")
    L.append("")
    W, H = scene["target"]["width"], scene["target"]["height"]
    L += [f"constexpr uint32_t kTargetW = {W}, kTargetH = {H};",
          f"constexpr int kTargetFormat = {scene['target']['color_format']}, "
          f"kDepthFormat = {scene['target']['depth_format']};",
          f"constexpr int kWindowTextures = {scene['window']['textures']};",
          f"constexpr int kPatterns = {scene['frames']};", ""]

    def fl(c):
        return "{" + ", ".join(f"{v}.0f / 255.0f" for v in c) + "}"
    L.append("constexpr float kClear[kPatterns][4] = {" + ", ".join(fl(c) for c in scene["clear"]) + "};")
    sc = scene["scissor_clear"]
    L.append("constexpr int kScissor[4] = {" + ", ".join(map(str, sc["rect"])) + "};")
    L.append("constexpr float kScissorClear[kPatterns][4] = {" + ", ".join(fl(c) for c in sc["color"]) + "};")
    L.append("")
    names = list(textures)
    L.append("struct Tex { uint64_t data; uint64_t size; int format, width, height, flags, stride; };")
    L.append(f"constexpr int kTextures = {len(names)};")
    L.append("constexpr Tex kTex[kTextures] = {")
    for n in names:
        d = textures[n]["desc"]
        data = f"standin_layout::main_gfx_tex_{n}" if "from" not in scene["textures"][n] else "0"
        L.append(f"    {{{data}, {d['size']}, {d['format']}, {d['width']}, {d['height']}, {d['flags']}, "
                 f"{d['stride']}}},  // {n}")
    L.append("};")
    pat = names.index(next(n for n in names if "from" in scene["textures"][n]))
    L.append(f"constexpr int kPatternTex = {pat};")
    L.append(f"constexpr int kQuads = {len(scene['quads'])};")
    L.append("constexpr int kQuadTex[kQuads] = {" +
             ", ".join(str(names.index(q["texture"])) for q in scene["quads"]) + "};")
    L.append(f"constexpr uint32_t kComputeSize = {scene['compute']['size']};")
    hv = scene["heavy"]
    if hv["draws"] % hv["passes"]:
        die("heavy: the draws do not split into whole passes")
    L += [f"constexpr int kHeavyDraws = {hv['draws']}, kHeavyPasses = {hv['passes']}, "
          f"kHeavyColumns = {hv['columns']};",
          f"constexpr int kHeavyX = {hv['dst'][0]}, kHeavyY = {hv['dst'][1]};",
          f"constexpr int kHeavyTextures = {len(hv['textures'])};",
          "constexpr int kHeavyTex[kHeavyTextures] = {" + ", ".join(str(names.index(t)) for t in hv["textures"]) + "};",
          "constexpr int kHeavyTexel[2][3] = {" + ", ".join("{" + ", ".join(map(str, r)) + "}" for r in hv["texel"])
          + "};"]
    tp = scene["temporal"]
    L += [f"constexpr uint32_t kTmpOutW = {tp['output'][0]}, kTmpOutH = {tp['output'][1]};",
          f"constexpr int kTmpTex = {names.index(tp['texture'])};",
          f"constexpr int kTmpPan[2] = {{{tp['pan'][0]}, {tp['pan'][1]}}}, kTmpPeriod = {tp['period']};",
          "constexpr float kTmpClear[4] = " + fl(tp["clear"]) + ";",
          f"constexpr float kTmpNear = {tp['near']}f, kTmpFar = {tp['far']}f;",
          f"constexpr int kTmpSceneVertex = {4 * len(scene['quads'])}, kTmpFullVertex = {4 * len(scene['quads']) + 4};",
          "constexpr int kTmpHudVertex = 8;"]
    L.append("")
    order = ["textured.vert", "textured.frag", "flat.vert", "flat.frag", "pattern.comp", "scene.vert",
             "aa_edges.frag", "aa_weights.frag", "aa_blend.frag", "upscale.comp"]
    L.append("struct Stage { uint64_t control; uint64_t blob_size; uint64_t code_blob; uint64_t code_at; };")
    L.append(f"constexpr int kStageCount = {len(order)};")
    L.append("constexpr Stage kStages[kStageCount] = {")
    for s in order:
        ident = s.replace(".", "_")
        st = stages[s]
        owner = ident if st["stored"] is not None else scene["adjacent"][0].replace(".", "_")
        at = 0 if st["stored"] is not None else len(stages[scene["adjacent"][0]]["code"])
        L.append(f"    {{standin_layout::main_gfx_ctl_{ident}, {blob_sizes['gfx_code_' + owner]}, "
                 f"standin_layout::main_gfx_code_{owner}, {at}}},"
                 f"  // {s}")
    L.append("};")
    L += ["", "}  // namespace standin_gfx", ""]
    return "\n".join(L)


def call_sites_asm():
    """The AArch64 side of the graphics code: one call site per translated call
    (the return label is the next instruction), the heap's SVC, the proc names."""
    A = ["    .text", "    .p2align 2", "    .globl standin_gfx_run", "    .type standin_gfx_run, %function",
         "standin_gfx_run:", "    stp     x29, x30, [sp, #-16]!", "    mov     x29, sp",
         "__gfx_svc_heap:", "    svc     #0x1", "    .globl __gfx_calls", "__gfx_calls:"]
    A += ["    blr     x16"] * CALL_SITES
    A += ["    ldp     x29, x30, [sp], #16", "    ret", "    .size standin_gfx_run, . - standin_gfx_run",
          '    .section .rodata.gfx, "a", %progbits', "    .globl gfx_proc_names", "gfx_proc_names:"]
    A += [f'    .asciz "nvn{p}"' for p in PROCS]
    A += ["    .p2align 3", "    .globl gfx_proc_name_offsets", "gfx_proc_name_offsets:"]
    off = 0
    for p in PROCS:
        A.append(f"    .word {off}")
        off += len("nvn" + p) + 1
    return A
