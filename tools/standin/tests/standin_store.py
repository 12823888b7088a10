"""Runs of the texture-store game (build/game-store: the stand-in with its ASTC
texture at 256x256 texels, which image creation re-encodes) with the texture
store on, checked against the generator's own files and other tools.

  standin_store.py writeback|texpre --qelt EXE --work GFX_WORK --out DIR
                   --xxhsum TOOL --zstd TOOL --astcenc TOOL [--bc1]

The store's key h is `xxhsum -H3` of the texture's storage as the generator
wrote it (GFX_WORK/tex_astc.bin); the texel checks decode the store's BC
blocks with Pillow (the interpreter that runs this has it) and compare them
with astcenc's decode of the generator's ASTC blocks.

writeback: run 1 writes exactly one file, <h>.<encoder>.bc7.raw (with --bc1
  and QELT_ASTC_BC1 on, <h>.<encoder>.bc1.raw: the texture is opaque), of the
  texture's BC blocks; run 2 finds it, loads it, stores nothing and never
  runs the GPU decoder (QELT_ASTC_STORE=0, so that the direct-store check
  does not use the decoder either); the file stays as it was.
texpre: with QELT_TEXPRE_WRITEBACK=0 run 1 records the ASTC source in src/
  (the texture's descriptor, one region and the storage bytes) and writes no
  raw file; `qelt --texpre` encodes it into <h>.bc7.zst and deletes the
  source; run 2 loads that file without the GPU decoder and records nothing.
Every run: exit 0, the four frame lines, no validation error. The caller's
environment gives the game folder, QELT_GPU and QELT_VK_VALIDATION.
"""
import argparse
import math
import os
import re
import shutil
import struct
import subprocess
import sys

FRAMES = 4
W = H = 256
ASTC_FORMAT = 121  # NVN ASTC 4x4, linear
# The BC blocks against astcenc's decode: the GPU encoder reaches about 49 dB
# on this picture (bc7enc 99), a block row out of place about 26.
MIN_PSNR = 40.0
PREFIX = r"^(?:\[host\] )?"


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def line(log, pattern, what):
    m = re.search(PREFIX + pattern, log, re.M)
    check(m, f"missing: {what}")
    return m


def no_line(log, pattern, what):
    m = re.search(PREFIX + pattern, log, re.M)
    check(not m, f"unexpected: {what}: {m.group(0) if m else ''}")


def qelt_run(a, name, store, env_extra, args=("--seconds", "120")):
    """One run of the executable; returns (exit code, output)."""
    prof = os.path.join(a.out, name + "-profile")
    os.makedirs(prof, exist_ok=True)
    env = dict(os.environ, QELT_PROFILE_DIR=prof, QELT_TEXPRE=store, QELT_STANDIN_FRAMES=str(FRAMES),
               QELT_ASTC_BC1="1" if a.bc1 else "0")
    env.update(env_extra)
    r = subprocess.run([a.qelt, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240)
    out = r.stdout.decode(errors="replace")
    with open(os.path.join(a.out, name + ".log"), "w") as f:
        f.write(out)
    print(f"---- {name}: exit {r.returncode}")
    print(out)
    return r.returncode, out


def game_run(a, name, store, env_extra):
    rc, log = qelt_run(a, name, store, env_extra)
    check(rc == 0, f"{name}: exit code {rc}")
    no_line(log, r".*QELT_VK_VALIDATION set but .* is not installed", f"{name}: the validation layer")
    no_line(log, r".*vk validation error", f"{name}: validation errors")
    n = len(re.findall(r"^standin: frame [0-9]+ .* timestamp nonzero copy ok$", log, re.M))
    check(n == FRAMES, f"{name}: {n} good frame lines of {FRAMES}")
    return log


def start_line(log, name, store, files, record, writeback):
    m = line(log, re.escape(f"vk: precomputed BC7/BC1 textures in {store}: {files} (recording new ones: {record}, "
                            f"GPU write-back: {writeback}, encoder ") + r"([0-9a-f]{8}), cap 40960 MiB\)$",
             f"{name}: the store's start line with {files} files, recording {record}, write-back {writeback}")
    return m.group(1)


GPU_DECODE = r"vk: ASTC: [0-9]+ regions, [0-9.]+ M texels decoded on the GPU so far"


def storage_hash(a, storage):
    out = subprocess.run([a.xxhsum, "-H3", storage], capture_output=True, text=True, check=True).stdout
    # "XXH3 (file) = h" (0.8.1) or "XXH3_h  file" (other versions).
    m = re.search(r"(?<![0-9a-f])([0-9a-f]{16})(?![0-9a-f])", out.replace(storage, ""))
    check(m, f"xxhsum printed no hash: {out}")
    return m.group(1)


def zstd_content(a, path):
    return subprocess.run([a.zstd, "-dcq", path], capture_output=True, check=True).stdout


# ---- texels ------------------------------------------------------------------

def dds(blocks, bc, w, h):
    """A DDS file of BC1 (DXT1) or BC7 (DX10 header, BC7_UNORM) blocks."""
    four = b"DXT1" if bc == 1 else b"DX10"
    pf = struct.pack("<II4sIIIII", 32, 0x4, four, 0, 0, 0, 0, 0)
    hdr = struct.pack("<IIIIIII", 124, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000, h, w, len(blocks), 0, 1)
    hdr += bytes(44) + pf + struct.pack("<IIIII", 0x1000, 0, 0, 0, 0)
    dx10 = struct.pack("<IIIII", 98, 3, 0, 1, 0) if bc == 7 else b""  # DXGI_FORMAT_BC7_UNORM, 2D
    return b"DDS " + hdr + dx10 + blocks


def astc_texels(a, linear):
    """The texture's texels as astcenc decodes its ASTC blocks (RGBA8 rows)."""
    src = os.path.join(a.out, "texture.astc")
    png = os.path.join(a.out, "texture.png")
    with open(linear, "rb") as f:
        blocks = f.read()
    check(len(blocks) == (W // 4) * (H // 4) * 16, f"{linear}: {len(blocks)} bytes of ASTC blocks")
    with open(src, "wb") as f:
        f.write(struct.pack("<IBBB", 0x5CA1AB13, 4, 4, 1) + W.to_bytes(3, "little") + H.to_bytes(3, "little")
                + (1).to_bytes(3, "little") + blocks)
    subprocess.run([a.astcenc, "-dl", src, png, "-silent"], check=True)
    return pil_rgba(png, "PNG")


def pil_rgba(path, fmt):
    from PIL import Image
    with Image.open(path) as im:
        check(im.format == fmt and im.size == (W, H), f"{path}: {im.format} {im.size}")
        return im.convert("RGBA").tobytes()


def psnr(x, y, channels):
    se = n = 0
    for i in range(0, len(x), 4):
        for c in range(channels):
            d = x[i + c] - y[i + c]
            se += d * d
            n += 1
    return 99.0 if se == 0 else 10 * math.log10(n * 65025 / se)


def texels_match(a, blocks, bc, what):
    """The BC blocks show the texture: PSNR against astcenc's decode of at least
    MIN_PSNR dB (BC1 without alpha: RGB only)."""
    size = (W // 4) * (H // 4) * (16 if bc == 7 else 8)
    check(len(blocks) == size, f"{what}: {len(blocks)} bytes, expected {size}")
    path = os.path.join(a.out, f"store.bc{bc}.dds")
    with open(path, "wb") as f:
        f.write(dds(blocks, bc, W, H))
    got = pil_rgba(path, "DDS")
    want = astc_texels(a, os.path.join(a.work, "tex_astc.linear"))
    p = psnr(want, got, 3 if bc == 1 else 4)
    print(f"standin-store: {what}: {p:.2f} dB against astcenc's decode")
    check(p >= MIN_PSNR, f"{what}: {p:.2f} dB against astcenc's decode, below {MIN_PSNR}")


# ---- the modes -----------------------------------------------------------------

def mode_writeback(a, h):
    store = os.path.join(a.out, "store")
    os.makedirs(store)
    bc = 1 if a.bc1 else 7
    log = game_run(a, "run1", store, {})
    enc = start_line(log, "run1", store, 0, "off", "on")
    line(log, re.escape("vk: 1 GPU-encoded textures stored for the next launch (0 MiB)") + "$",
         "run1: the write-back line")
    name = f"{h}.{enc}.bc{bc}.raw"
    files = sorted(os.listdir(store))
    check(files == [name], f"run1: the store holds {files}, expected [{name}]")
    path = os.path.join(store, name)
    with open(path, "rb") as f:
        raw = f.read()
    texels_match(a, raw, bc, name)
    when = os.stat(path).st_mtime_ns

    log = game_run(a, "run2", store, {"QELT_ASTC_STORE": "0"})
    check(start_line(log, "run2", store, 1, "off", "on") == enc, "run2: another encoder")
    line(log, re.escape("vk: texture cache: 1 files of earlier runs, 0 MiB (cap 40960 MiB, QELT_TEXPRE_MAX_MIB); "
                        "deleted 0 of another encoder (0 MiB) and 0 over the cap (0 MiB), 0 could not be deleted;"),
         "run2: the start pass found the file and deleted nothing")
    line(log, re.escape("vk: 1 precomputed BC7 textures loaded (0 MiB)") + "$", "run2: the load line")
    no_line(log, r"vk: [0-9]+ GPU-encoded textures stored", "run2: a write-back")
    no_line(log, GPU_DECODE, "run2: the GPU decoder ran")
    check(sorted(os.listdir(store)) == [name], f"run2: the store holds {sorted(os.listdir(store))}")
    with open(path, "rb") as f:
        check(f.read() == raw and os.stat(path).st_mtime_ns == when, "run2: the raw file was rewritten")


def mode_texpre(a, h):
    store = os.path.join(a.out, "store")
    os.makedirs(store)
    off = {"QELT_TEXPRE_WRITEBACK": "0", "QELT_ASTC_STORE": "0"}
    with open(os.path.join(a.work, "tex_astc.bin"), "rb") as f:
        storage = f.read()

    log = game_run(a, "run1", store, off)
    start_line(log, "run1", store, 0, "on", "off")
    # The texture went through the GPU decoder: the decoder's first line says so.
    line(log, re.escape("vk: ASTC: 1 regions, 0.1 M texels decoded on the GPU so far"), "run1: the GPU decode")
    no_line(log, r"vk: [0-9]+ GPU-encoded textures stored", "run1: a write-back")
    src = os.path.join(store, "src", f"{h}.astc.zst")
    check(sorted(os.listdir(store)) == ["src"], f"run1: the store holds {sorted(os.listdir(store))}")
    check(sorted(os.listdir(os.path.join(store, "src"))) == [f"{h}.astc.zst"],
          f"run1: src/ holds {sorted(os.listdir(os.path.join(store, 'src')))}")
    rec = zstd_content(a, src)
    check(len(rec) == 64 + 20 + len(storage), f"{src}: {len(rec)} bytes, expected {64 + 20 + len(storage)}")
    magic, size = struct.unpack_from("<8sQ", rec, 0)
    target, fmt, flags = struct.unpack_from("<3i", rec, 16)
    width, height = struct.unpack_from("<2I", rec, 32)
    n, pad = struct.unpack_from("<II", rec, 56)
    region = struct.unpack_from("<5I", rec, 64)
    check(magic == b"QELWTXP1" and size == len(storage), f"{src}: magic {magic!r}, size {size}")
    # What the stand-in's texture builder set: a 2D texture, the format, the size, no flags.
    check((target, fmt, width, height, flags) == (1, ASTC_FORMAT, W, H, 0),
          f"{src}: target {target}, format {fmt}, {width}x{height}, flags {flags:#x}")
    check((n, pad) == (1, 0) and region == (W, H, 1, 0, 0), f"{src}: {n} regions, the first {region}")
    check(rec[84:] == storage, f"{src}: the storage is not the generator's")

    rc, out = qelt_run(a, "texpre", store, dict(off, QELT_TEXPRE_JOBS="2"), ("--texpre",))
    check(rc == 0, f"--texpre: exit code {rc}")
    line(out, re.escape(f"texpre: 1 files in {store}/src (to encode) and {store} (to check for frames) with 2 threads")
         + "$", "--texpre: the work line")
    line(out, r"texpre: 1 encoded, 0 failed, 0\.1 M texels in [0-9.]+ s; [0-9.]+ MiB of ASTC \(zstd\) -> "
         r"[0-9.]+ MiB of BC7 \(zstd\)$", "--texpre: 1 encoded, 0 failed")
    zst = os.path.join(store, f"{h}.bc7.zst")
    check(sorted(os.listdir(store)) == sorted(["src", f"{h}.bc7.zst"]),
          f"--texpre: the store holds {sorted(os.listdir(store))}")
    check(os.listdir(os.path.join(store, "src")) == [], "--texpre: the source is still in src/")
    texels_match(a, zstd_content(a, zst), 7, f"{h}.bc7.zst")

    log = game_run(a, "run2", store, off)
    start_line(log, "run2", store, 1, "on", "off")
    line(log, re.escape("vk: 1 precomputed BC7 textures loaded (0 MiB)") + "$", "run2: the load line")
    no_line(log, GPU_DECODE, "run2: the GPU decoder ran")
    check(os.listdir(os.path.join(store, "src")) == [], "run2: a source was recorded again")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("writeback", "texpre"))
    for o in ("--qelt", "--work", "--out", "--xxhsum", "--zstd", "--astcenc"):
        ap.add_argument(o, required=True)
    ap.add_argument("--bc1", action="store_true")
    a = ap.parse_args()
    shutil.rmtree(a.out, ignore_errors=True)
    os.makedirs(a.out)
    try:
        h = storage_hash(a, os.path.join(a.work, "tex_astc.bin"))
        {"writeback": mode_writeback, "texpre": mode_texpre}[a.mode](a, h)
    except (Fail, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print(f"standin-store: {a.mode}: {e}")
        return 1
    print(f"standin-store: {a.mode}{' bc1' if a.bc1 else ''} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
