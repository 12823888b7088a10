#!/usr/bin/env python3
"""Seeds of the graphics fuzz targets (tests/fuzz/).

    gfx_seeds.py <target> <folder>

Writes the seed inputs of one target into <folder>, each laid out as that
target's harness reads its bytes (little-endian fields, front to back).
"""
import os
import struct
import sys


def u8(v): return struct.pack('<B', v & 0xff)
def u16(v): return struct.pack('<H', v & 0xffff)
def u32(v): return struct.pack('<I', v & 0xffffffff)
def u64(v): return struct.pack('<Q', v & 0xffffffffffffffff)


def texdesc(target, fmt, w, h, d, levels, flags=0, samples=1, sel=0x15, stride=0, pkg=0):
    return (u8(target) + u8(fmt) + u16(flags) + u8(samples) + u8(sel) + u32(w) + u32(h) + u32(d) +
            u8(levels) + u32(stride) + u32(pkg))


def texlayout():
    seeds = {}
    # A 64 x 64 2D texture of 16-byte 4 x 4 blocks, one level; after the band
    # of rows a box at x = 2^64 - 16, 32 bytes wide: the sum wraps to 16.
    body = texdesc(1, 75, 64, 64, 1, 1, sel=0x15) + u8(0) + u32(7)
    body += u8(0) + u32(0) + u16(4)                      # pitch pad, rows 0..4
    body += u8(1) + u64(2**64 - 16) + u32(0) + u16(0)    # x wide, y, z
    body += u8(0) + u16(32) + u16(1) + u8(1)             # wb, h, to linear
    seeds['box_x_wraps'] = body
    # Mipmapped 2D RGBA8 (format 37), a 3D texture, a cube array, a
    # pitch-linear texture with a stride, a sparse one, ASTC 8 x 8.
    seeds['mips_2d'] = texdesc(1, 37, 300, 200, 1, 9, sel=0x15) + u8(1) + u32(3) + bytes(64)
    seeds['vol_3d'] = texdesc(2, 37, 40, 40, 40, 6, sel=0x15) + u8(0) + u32(5) + bytes(64)
    seeds['cube_array'] = texdesc(9, 41, 32, 32, 12, 6, sel=0x15) + u8(1) + u32(9) + bytes(64)
    seeds['pitch'] = texdesc(1, 37, 100, 50, 1, 1, flags=0x10, stride=512, sel=0x15) + u8(0) + u32(1) + bytes(32)
    seeds['sparse'] = texdesc(4, 37, 256, 256, 3, 4, flags=0x20, sel=0x2a) + u8(0) + u32(2) + bytes(64)
    seeds['astc8'] = texdesc(1, 127, 513, 257, 1, 10, sel=0x2a) + u8(1) + u32(4) + bytes(64)
    return seeds


def glsl_modules():
    """Every test shader of the SPIR-V rewrites, compiled by glslangValidator
    (SPIR-V 1.4 for mesh shaders, Vulkan 1.3's 1.6 otherwise)."""
    import glob
    import subprocess
    import tempfile
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    srcs = sorted(glob.glob(os.path.join(root, 'runtime/gfx/vk/pipe/tests/shaders/*')) +
                  glob.glob(os.path.join(root, 'runtime/gfx/nvn/host/spirv_tests/shaders/*')))
    mods = {}
    with tempfile.TemporaryDirectory() as tmp:
        for src in srcs:
            name = os.path.basename(src)
            env = 'spirv1.4' if name.endswith(('.mesh', '.task')) else 'vulkan1.3'
            out = os.path.join(tmp, name + '.spv')
            r = subprocess.run(['glslangValidator', '-V', '--target-env', env, '-o', out, src],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                with open(out, 'rb') as f:
                    mods[name.replace('.', '_')] = f.read()
    if not mods:
        sys.exit('gfx_seeds.py: glslangValidator compiled no shader')
    return mods


REFLECTIONS = [
    '{"stage":"ps","spec":[[1,16],[2,32,4],[3,48]]}',
    '{"stage":"mesh","mesh_output":"64,126,68"}',
    '{"stage":"cs","cs_table":"2,1,3,2,4,2,1","textures":[{"cbuf_slot":0,"handle":20},'
    '{"cbuf_slot":0,"handle":28,"separate":true,"sampler":30}],"images":[{"cbuf_slot":0,"handle":32}],'
    '"sbufs":[{"cb_slot":0,"cb_offset":8},{"cb_offset":8}],"first_store":3,"first_store_indirect":1}',
    '{"stage":"vs","cbufs":[{"slot":1,"size":256}],"int_inputs":5,"bindless":1}',
]


def spirv():
    seeds = {}
    mods = glsl_modules()
    # Each rewrite (0 to 12) on each module, with parameters that apply.
    params = {0: (4, 0), 3: (0b110, 0b10), 4: (8, 0), 5: (1, 0), 7: (256, 0), 10: (0xff, 0),
              11: (0x3, 0x1), 12: (16, 0)}
    for name, words in mods.items():
        for op in range(13):
            a, b = params.get(op, (0, 0))
            seeds[f'{name}_{op}'] = u8(op) + u32(a) + u32(b) + words
    for i, text in enumerate(REFLECTIONS):
        words = list(mods.values())[i % len(mods)]
        seeds[f'reflect_{i}'] = u8(13) + u32(len(text)) + u32(0) + text.encode() + words
    return seeds


def zstd_frames(*parts):
    """The zstd tool's frames of each part, one after another."""
    import subprocess
    out = b''
    for part in parts:
        out += subprocess.run(['zstd', '-q', '-c', '-3'], input=part, stdout=subprocess.PIPE, check=True).stdout
    return out


def gfxfiles():
    seeds = {}

    def store(mode, size, body, name=b'', tail=b''):
        return u8(0) + u8(mode) + u32(size - 1) + u16(len(name)) + name + body + tail

    tex = bytes((i * 7) & 0xff for i in range(4096))
    # A one-frame and a two-frame .zst of a 4 KiB texture (BC7 and BC1), a
    # file of the wrong size, a raw file loaded whole and read in part.
    seeds['zst_one'] = store(0, 4096, zstd_frames(tex))
    seeds['zst_two_bc1'] = store(1, 4096, zstd_frames(tex[:1000], tex[1000:]))
    seeds['zst_short'] = store(0, 8192, zstd_frames(tex))
    seeds['raw'] = store(2, 4096, tex, name=b'0123456789abcdef.5eed0001.bc7.raw')
    seeds['raw_part'] = u8(0) + u8(6) + u32(4095) + u16(0) + u32(100) + u32(1000) + tex
    seeds['raw_async'] = u8(0) + u8(14) + u32(4095) + u16(0) + u32(0) + u32(4096) + tex
    seeds['raw_name_old'] = store(2, 16, bytes(16), name=b'0123456789ABCDEF.bc1.raw')

    hdr = u32(32) + u32(1) + u32(0x10de) + u32(0x2484) + bytes(range(1, 17))
    recs = b''.join(u64(0x1000 + i) for i in range(6))
    idx = b''.join(u64((0x1000 + i) << 2 | (i & 1)) for i in range(6))
    # Base, new and index files with this device's headers and records; a
    # torn index; another device's base; no index.
    def pc(flags, base, new, index, ids=()):
        return (u8(1) + u8(flags) + u16(len(base)) + base + u16(len(new)) + new + u16(len(index)) + index +
                b''.join(u64(i) for i in ids))
    seeds['pc_all'] = pc(0x47, recs, recs[:16], idx, ids=(0x1000, 0x1003, 0x7777))
    seeds['pc_torn_idx'] = pc(0x47, recs, recs, idx[:-3], ids=(0x1001,))
    seeds['pc_other_device'] = pc(0x06, hdr[:8] + u32(0x1002) + hdr[12:] + recs, b'', idx, ids=(0x1002,))
    seeds['pc_no_idx'] = pc(0xe3, recs, recs, b'', ids=(0x1000, 5))
    seeds['pc_header_only'] = pc(0x47, b'', b'', b'')
    return seeds


def opstream():
    seeds = {}

    def addr(pool, off):
        return u8(pool) + u32(off)

    def coord(v):
        return u8(v + 4)            # small coordinates: the byte is the value + 4

    def region(x, y, z, w, h, d):
        return b''.join(coord(v) for v in (x, y, z, w, h, d))

    def view(has=0, level=0, layer=0):
        return u8(has | (2 if level else 0) | (4 if layer else 0)) + u8(level) + u8(layer)

    def stride(v):
        return u8(0) + u8(1) + u64(v)

    def b2t(op, pool, off, tex, reg, v=None):
        # op 1: buffer to texture, 2: texture to buffer.
        return u8(op) + addr(pool, off) + u8(tex) + (v or view()) + reg + u8(0)

    # The guest's row stride 0x5555555555555558 on a 4 x 4 RGBA8 copy: the
    # size wraps to 24 bytes, the row length told to Vulkan is 5.7 GB.
    seeds['copy_stride_wraps'] = stride(0x5555555555555558) + b2t(1, 0, 0, 0, region(0, 0, 0, 4, 4, 1))
    # Ordinary copies: packed and strided, BC1 blocks at the level's edge,
    # a 3D box, a view's level and layer, texture to buffer.
    seeds['copy_packed'] = u8(0) + u8(0) + u16(0) + b2t(1, 0, 4096, 0, region(0, 0, 0, 16, 16, 1))
    seeds['copy_strided'] = u8(0) + u8(0) + u16(512) + b2t(1, 2, 0, 1, region(1, 2, 0, 30, 10, 2))
    seeds['copy_bc1_edge'] = u8(0) + u8(0) + u16(0) + b2t(1, 0, 0, 2, region(0, 0, 0, 30, 18, 1))
    seeds['copy_3d'] = u8(0) + u8(0) + u16(0) + b2t(1, 2, 64, 4, region(0, 0, 2, 16, 16, 5))
    seeds['copy_view'] = u8(0) + u8(0) + u16(0) + b2t(1, 0, 0, 1, region(0, 0, 1, 8, 4, 2), view(1, 1, 2))
    seeds['copy_t2b'] = b2t(2, 1, 0, 0, region(0, 0, 0, 8, 8, 1)) + b2t(2, 0, 256, 3, region(0, 0, 0, 64, 32, 1), view(1, 1, 0))
    # Buffer copies and clears at the edges of their pools, texture copies.
    seeds['b2b'] = u8(3) + addr(0, 0) + addr(2, 100) + u8(0) + u32(4096)
    seeds['b2b_edge'] = u8(3) + addr(1, 4000) + addr(3, 0) + u8(0) + u32(96)
    seeds['clear_buf'] = u8(6) + addr(0, 64) + u8(0) + u32(1024) + u32(0xdeadbeef)
    seeds['t2t'] = u8(4) + u8(0) + u8(1) + view() + view() + region(0, 0, 0, 16, 8, 1) + region(2, 2, 0, 16, 8, 1) + u8(0)
    seeds['clear_tex'] = u8(5) + u8(3) + view(1, 2, 0) + region(0, 0, 0, 32, 16, 1) + u8(15)
    return seeds


TARGETS = {'texlayout': texlayout, 'spirv': spirv, 'gfxfiles': gfxfiles, 'opstream': opstream}


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for name, data in TARGETS[target]().items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
