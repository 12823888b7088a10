#!/usr/bin/env python3
"""Tests of the stand-in game: the good folder, the NSO writer, the variants,
the graphics content, the texture-store game.

  test_standin.py --game DIR --variants DIR --check TOOL --elf2nso TOOL
                  --work DIR --objdump TOOL [--spirv-val TOOL --pil-python PY --qelt EXE
                  --reference DIR --store-game DIR --store-work DIR] -- GROUP
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen"))
import reference  # noqa: E402
import variants  # noqa: E402

A = None


def run_check(folder, *extra):
    r = subprocess.run([A.check, folder, *extra], capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def nso_header(path):
    with open(path, "rb") as f:
        h = f.read(0x100)
    segs = [struct.unpack_from("<III", h, 0x10 + 16 * i) for i in range(3)]
    csizes = struct.unpack_from("<III", h, 0x60)
    flags = struct.unpack_from("<I", h, 0x0C)[0]
    return h, segs, csizes, flags


def lz4_decode(src, size):
    """A plain LZ4 block decoder, independent of liblz4."""
    out = bytearray()
    i = 0
    while i < len(src):
        token = src[i]
        i += 1
        n = token >> 4
        if n == 15:
            while True:
                b = src[i]
                i += 1
                n += b
                if b != 255:
                    break
        out += src[i:i + n]
        i += n
        if i >= len(src):
            break
        off = src[i] | src[i + 1] << 8
        i += 2
        if off == 0 or off > len(out):
            raise ValueError("bad match offset")
        m = token & 15
        if m == 15:
            while True:
                b = src[i]
                i += 1
                m += b
                if b != 255:
                    break
        m += 4
        for _ in range(m):
            out.append(out[-off])
    if len(out) != size:
        raise ValueError(f"decoded {len(out)} bytes, not {size}")
    return bytes(out)


def nso_image(path):
    with open(path, "rb") as f:
        data = f.read()
    _, segs, csizes, flags = nso_header(path)
    out = {}
    for i, (foff, moff, size) in enumerate(segs):
        if flags >> i & 1:
            out[moff] = lz4_decode(data[foff:foff + csizes[i]], size)
        else:
            out[moff] = data[foff:foff + size]
    return out


class GoodGame(unittest.TestCase):
    def test_check_passes_and_runs_the_startup(self):
        rc, out = run_check(A.game, "--objdump", A.objdump, "--elf-dir", A.work)
        self.assertEqual(rc, 0, out)
        self.assertIn('4 DT_INITs, then nvnBootstrapLoader("nvnDeviceGetProcAddress") from main+0x11f098', out)
        self.assertIn("system events: CreateSystemEvent keeps the handles of SVC 0x45", out)

    def test_folder_shape(self):
        for f in ["qeltgame.so", "qeltgame.id", "exefs/main.npdm", "exefs/main", "exefs/subsdk0",
                  "exefs/subsdk1", "exefs/sdk"]:
            self.assertTrue(os.path.isfile(os.path.join(A.game, f)), f)
        with open(os.path.join(A.game, "qeltgame.id"), "rb") as f:
            ident = f.read()
        self.assertRegex(ident, rb"^[0-9a-f]{16}\n$")
        with open(os.path.join(A.game, "exefs", "main.npdm"), "rb") as f:
            npdm = f.read()
        self.assertEqual((npdm[:4], npdm[14], npdm[15], struct.unpack_from("<I", npdm, 28)[0]),
                         (b"META", 44, 0, 0x100000))

    def test_romfs_has_the_files_later_checks_need(self):
        root = os.path.join(A.game, "romfs")
        files = []
        for d, _, names in os.walk(root):
            files += [os.path.join(d, n) for n in names]
        self.assertGreaterEqual(len(files), 64)
        self.assertTrue(any(os.path.relpath(f, root).count("/") >= 2 for f in files), "no file in a sub-folder")
        self.assertTrue(any(os.path.getsize(f) > 8 << 20 for f in files), "no file above 8 MiB")

    def test_every_module_has_a_compressed_segment_and_decodes(self):
        # Decoded with this file's own LZ4 reader: the segments equal the linked ELF's.
        sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "gen"))
        from elfinfo import Elf
        for m in ["main", "subsdk0", "subsdk1", "sdk"]:
            path = os.path.join(A.game, "exefs", m)
            _, segs, _, flags = nso_header(path)
            self.assertNotEqual(flags & 7, 0, m)
            elf = Elf(os.path.join(A.work, m + ".elf"))
            img = nso_image(path)
            for l in elf.loads:
                self.assertEqual(img[l["vaddr"]], elf.data[l["offset"]:l["offset"] + l["filesz"]], m)


class NsoWriter(unittest.TestCase):
    def convert(self, *opts):
        fd, out = tempfile.mkstemp()
        os.close(fd)
        self.addCleanup(os.remove, out)
        r = subprocess.run([A.elf2nso, os.path.join(A.work, "subsdk1.elf"), out, *opts], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def test_compression_choices_give_the_same_image(self):
        images = [nso_image(self.convert("--compress", c)) for c in ["t", "r", "d", "trd"]]
        for img in images[1:]:
            self.assertEqual(img, images[0])

    def test_image_patch_lands_in_its_segment(self):
        plain = nso_image(self.convert("--compress", "trd"))
        patched = nso_image(self.convert("--compress", "trd", "--patch", "0x8:deadbeef"))
        self.assertEqual(patched[0][8:12], bytes.fromhex("deadbeef"))
        self.assertEqual(patched[0][:8] + patched[0][12:], plain[0][:8] + plain[0][12:])

    def test_short_lz4_decodes_one_byte_short(self):
        path = self.convert("--compress", "trd", "--short-lz4", "2")
        with open(path, "rb") as f:
            data = f.read()
        _, segs, csizes, _ = nso_header(path)
        foff, _, size = segs[2]
        with self.assertRaisesRegex(ValueError, f"decoded {size - 1} bytes"):
            lz4_decode(data[foff:foff + csizes[2]], size)

    def test_segment_hashes_are_of_the_decoded_segments(self):
        path = self.convert("--compress", "rd")
        h, segs, _, _ = nso_header(path)
        img = nso_image(path)
        for i, (_, moff, _) in enumerate(segs):
            self.assertEqual(h[0xA0 + 32 * i:0xC0 + 32 * i], hashlib.sha256(img[moff]).digest())


# Which exefs files each variant changes against the good folder; None = file missing.
CHANGED = {
    "bad_nso_magic": {"sdk"}, "unaligned_data": {"main"}, "corrupt_lz4": {"main"}, "bad_mod0": {"subsdk1"},
    "reloc_outside_data": {"main"}, "unknown_reloc_type": {"main"}, "tlsdesc": {"main"},
    "missing_nnmain": {"main"}, "no_nnmain_reference": {"sdk"}, "init_entries_39": {"main"},
    "flipped_nso_byte": {"subsdk0"}, "missing_module": {"subsdk1"}, "npdm_priority_45": {"main.npdm"},
    "npdm_bad_magic": {"main.npdm"},
}


def digest(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Variants(unittest.TestCase):
    def test_each_variant_fails_the_check_for_its_own_fault(self):
        for name, v in variants.VARIANTS.items():
            with self.subTest(variant=name):
                rc, out = run_check(os.path.join(A.variants, name))
                self.assertEqual(rc, 1, out)
                self.assertIn(v["check"], out)

    def test_each_variant_changes_only_its_own_files(self):
        files = ["main.npdm", "main", "subsdk0", "subsdk1", "sdk"]
        for name in variants.VARIANTS:
            with self.subTest(variant=name):
                changed = {f for f in files if digest(os.path.join(A.variants, name, "exefs", f)) !=
                           digest(os.path.join(A.game, "exefs", f))}
                self.assertEqual(changed, CHANGED.get(name, set()))

    def test_library_variants_keep_the_hashes_their_files_have(self):
        # Apart from the hash fault itself, a variant's tables match its own files,
        # so that the runtime reaches the fault the variant is for.
        for name, v in variants.VARIANTS.items():
            if name in ("flipped_nso_byte", "missing_module") or "faults" in v and "no_tables_symbol" in v["faults"]:
                continue
            with self.subTest(variant=name):
                rc, out = run_check(os.path.join(A.variants, name))
                self.assertNotIn("another SHA-256", out)


def dds_dxt1(blocks, w, h):
    """A DDS file of BC1 blocks (row by row), as the DDS format writes one."""
    pf = struct.pack("<II4sIIIII", 32, 0x4, b"DXT1", 0, 0, 0, 0, 0)
    hdr = struct.pack("<IIIIIII", 124, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000, h, w, len(blocks), 0, 0)
    hdr += bytes(44) + pf + struct.pack("<IIIII", 0x1000, 0, 0, 0, 0)
    return b"DDS " + hdr + blocks


PIL_DECODE = """
import sys
from PIL import Image
im = Image.open(sys.argv[1])
assert im.format == "DDS", im.format
sys.stdout.buffer.write(im.convert("RGBA").tobytes())
"""


class Gfx(unittest.TestCase):
    """The graphics content: its files as the runtime's checks and other tools
    read them. (The runtime's own key and deswizzle code: gfx_content_test.)"""

    def setUp(self):
        with open(os.path.join(A.work, "gfx", "manifest.json")) as f:
            self.m = json.load(f)

    def test_every_prepared_module_passes_spirv_val(self):
        spirv = os.path.join(A.game, "spirv")
        mods = sorted(n for n in os.listdir(spirv) if n.endswith(".spv"))
        self.assertEqual(len(mods), len(self.m["stages"]))
        for n in mods:
            with self.subTest(module=n):
                r = subprocess.run([A.spirv_val, "--target-env", "vulkan1.3", os.path.join(spirv, n)],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_storage_buffers_the_shaders_write_are_flagged_written(self):
        # The runtime writes a storage buffer back into guest memory only when
        # its reflection flags it written (bit 0): a buffer the module can
        # store to must carry the flag. Which ones the module can store to is
        # read from spirv-dis: a storage buffer unless the variable or every
        # member of its block is NonWritable.
        spirv = os.path.join(A.game, "spirv")
        dis = os.path.join(os.path.dirname(A.spirv_val), "spirv-dis")
        seen = 0
        for n in sorted(x for x in os.listdir(spirv) if x.endswith(".spv")):
            r = subprocess.run([dis, "--raw-id", os.path.join(spirv, n)], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            binding, ptr, var_ro, members, ro_members, sb_vars = {}, {}, set(), {}, {}, {}
            for line in r.stdout.splitlines():
                w = line.split()
                if len(w) >= 4 and w[0] == "OpDecorate" and w[2] == "Binding":
                    binding[w[1]] = int(w[3])
                elif len(w) >= 3 and w[0] == "OpDecorate" and w[2] == "NonWritable":
                    var_ro.add(w[1])
                elif len(w) >= 4 and w[0] == "OpMemberDecorate" and w[3] == "NonWritable":
                    ro_members.setdefault(w[1], set()).add(w[2])
                elif len(w) >= 3 and w[1] == "=" and w[2] == "OpTypeStruct":
                    members[w[0]] = len(w) - 3
                elif len(w) >= 5 and w[1] == "=" and w[2] == "OpTypePointer" and w[3] == "StorageBuffer":
                    ptr[w[0]] = w[4]
                elif len(w) >= 5 and w[1] == "=" and w[2] == "OpVariable" and w[4] == "StorageBuffer":
                    sb_vars[w[0]] = w[3]
            writes = {}
            for v, p in sb_vars.items():
                block = ptr[p]
                ro = v in var_ro or len(ro_members.get(block, ())) == members[block]
                writes[binding[v]] = not ro
            with open(os.path.join(spirv, n[:-4] + ".res.json")) as f:
                res = json.load(f)
            for sb in res.get("sbufs", []):
                seen += 1
                with self.subTest(module=n, binding=sb["binding"]):
                    self.assertIn(sb["binding"], writes, "no storage buffer of that binding in the module")
                    self.assertEqual(bool(sb.get("flags", 0) & 1), writes[sb["binding"]])
        self.assertGreater(seen, 0, "no module has a storage buffer")

    def test_pillow_decodes_the_bc1_blocks_as_the_reference_renderer_does(self):
        t = self.m["textures"]["bc1"]
        w, h = t["width"], t["height"]
        with open(os.path.join(A.work, "gfx", t["linear"]), "rb") as f:
            blocks = f.read()
        ours = reference.bc1_decode(blocks, w, h)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bc1.dds")
            with open(path, "wb") as f:
                f.write(dds_dxt1(blocks, w, h))
            r = subprocess.run([A.pil_python, "-c", PIL_DECODE, path], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        theirs = r.stdout
        self.assertEqual(len(theirs), len(ours))
        modes = set()
        for n in range(len(blocks) // 8):
            c0, c1, idx = struct.unpack_from("<HHI", blocks, 8 * n)
            modes.add(c0 > c1)
            bx, by = n % (w // 4), n // (w // 4)
            for i in range(16):
                sel = (idx >> (2 * i)) & 3
                # Endpoints and the transparent entry exactly; the interpolated
                # entries within 1 (decoders round thirds their own way).
                tol = 1 if (sel >= 2 and c0 > c1) or (sel == 2 and c0 <= c1) else 0
                x, y = bx * 4 + i % 4, by * 4 + i // 4
                o = (y * w + x) * 4
                for ch in range(4):
                    self.assertLessEqual(abs(ours[o + ch] - theirs[o + ch]), tol,
                                         f"texel ({x}, {y}) channel {ch} index {sel}: {ours[o:o + 4].hex()} "
                                         f"against Pillow's {theirs[o:o + 4].hex()}")
        self.assertEqual(modes, {True, False}, "the blocks use both BC1 modes")

    def test_check_refuses_each_fault_of_the_prepared_files(self):
        spirv = os.path.join(A.game, "spirv")
        # The faults go into a vertex stage without bindings of its own, so
        # that a binding in its reflection is never the module's.
        keys = [self.m["stages"]["textured.vert"]["key"]]

        def set_pack_u32(d, off, v):
            p = os.path.join(d, "spirv", "shaders.pack")
            with open(p, "r+b") as f:
                f.seek(off)
                f.write(struct.pack("<I", v))

        def swap_index(d):
            p = os.path.join(d, "spirv", "shaders.pack")
            with open(p, "r+b") as f:
                data = bytearray(f.read())
                data[16:88], data[88:160] = data[88:160], data[16:88]
                f.seek(0)
                f.write(data)

        def append_to_loose_spv(d):
            with open(os.path.join(d, "spirv", keys[0] + ".spv"), "ab") as f:
                f.write(struct.pack("<I", 0x00020000))  # a 2-word instruction cut off
            os.utime(os.path.join(d, "spirv", "shaders.pack"))

        def reflection(d, text):
            with open(os.path.join(d, "spirv", keys[0] + ".res.json"), "w") as f:
                f.write(text)
            os.utime(os.path.join(d, "spirv", "shaders.pack"))

        def pack_older(d):
            os.utime(os.path.join(d, "spirv", "shaders.pack"), (1, 1))

        def pairs_unknown(d):
            p = os.path.join(d, "pipeline-pairs.bin")
            with open(p, "r+b") as f:
                f.seek(16)
                f.write(b"\x01" * 32)

        def pairs_size(d):
            with open(os.path.join(d, "pipeline-pairs.bin"), "ab") as f:
                f.write(b"\0")

        cases = [
            ("pack index out of order", swap_index, "is not above entry"),
            ("pack blob past the end", lambda d: set_pack_u32(d, 16 + 40, 1 << 30), "lies outside the file"),
            ("pack of version 2", lambda d: set_pack_u32(d, 8, 2), "shaders.pack: header (version 2"),
            ("loose module runs past its end", append_to_loose_spv, "runs past the end"),
            ("reflection without a stage word", lambda d: reflection(d, '{"stage":"gs"}'), "no stage word"),
            ("reflection with a space before the colon",
             lambda d: reflection(d, '{"stage" : "vs", "cbufs":[{"binding":1}]}'), "not the module's"),
            ("reflection of binding 0", lambda d: reflection(d, '{"stage":"vs", "cbufs":[{"binding":0}]}'),
             "binding 0 is the shared uniform buffer"),
            ("pack older than its folder", pack_older, "older than its folder"),
            ("pairs naming no module", pairs_unknown, "which spirv/ lacks"),
            ("pairs of another size", pairs_size, "pipeline-pairs.bin: header"),
        ]
        for what, spoil, message in cases:
            with self.subTest(case=what), tempfile.TemporaryDirectory() as d:
                linked_game(d, skip=("spirv", "pipeline-pairs.bin"))
                shutil.copytree(spirv, os.path.join(d, "spirv"))
                shutil.copy(os.path.join(A.game, "pipeline-pairs.bin"), d)
                os.utime(os.path.join(d, "spirv", "shaders.pack"))
                rc, out = run_check(d, "--prepared")
                self.assertEqual(rc, 0, "the unspoilt copy: " + out)
                spoil(d)
                rc, out = run_check(d, "--prepared")
                self.assertEqual(rc, 1, out)
                self.assertIn(message, out)


def linked_game(d, skip=()):
    """A game folder in d whose entries link to the built one (a run writes its
    logs and profile there, not into the build's folder). What other runs left
    in the built folder (their logs, profile and caches) is not linked: a
    profile shared with a run going on at the same time holds its lock."""
    for n in os.listdir(A.game):
        if n in skip or n in ("logs", "profile", "qelt.ini") or n.startswith("pipeline-cache"):
            continue
        os.symlink(os.path.abspath(os.path.join(A.game, n)), os.path.join(d, n))


def run_qelt(game, frames, seconds="60"):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QELT_STANDIN_SCENARIO", "QELT_LOG_NAME", "MORVANE", "QELT_TRACE", "DISPLAY",
                        "WAYLAND_DISPLAY", "QELT_PROFILE_DIR")}
    env.update(QELT_GAME_DIR=game, QELT_GPU="null", QELT_POWER_PROFILE="0", QELT_STANDIN_FRAMES=frames)
    r = subprocess.run([A.qelt, "--seconds", seconds], env=env, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stderr


class Frames(unittest.TestCase):
    """nnMain's set-up and frame loop on the null back end, which performs the
    event, counter, buffer-copy, uniform-update and buffer-clear ops only: the
    dispatch writes nothing (the pattern and its copy stay zero), the copy of
    the buffer over its 0xa5 fill makes the two equal, the samples-passed
    report reads 0 and the timestamp report the tick count."""

    def test_eight_frames_then_the_games_exit(self):
        with tempfile.TemporaryDirectory() as d:
            linked_game(d)
            rc, err = run_qelt(d, "8")
        self.assertEqual(rc, 0, err)
        lines = [ln for ln in err.splitlines() if ln.startswith("standin:")]
        self.assertEqual(lines, [f"standin: frame {k} compute 00000000 samples 0 timestamp nonzero copy ok"
                                 for k in range(8)], err)
        self.assertGreater(err.index("guest ExitProcess"), err.index(lines[-1]))

    def test_a_save_is_committed_every_60_frames(self):
        # 125 frames: the saves of frames 59 and 119, each committed; the
        # user's committed save holds the last one's frame number and its
        # complement.
        with tempfile.TemporaryDirectory() as d:
            linked_game(d)
            rc, err = run_qelt(d, "125")
            self.assertEqual(rc, 0, err)
            self.assertEqual(len(re.findall(r"fs commit save: 1 files, 1 changed", err)), 2, err)
            self.assertNotIn("standin: the save", err)
            saves = [os.path.join(r, f) for r, _, fs in os.walk(os.path.join(d, "profile", "save")) for f in fs]
            self.assertEqual([os.path.basename(p) for p in saves], ["standin.sav"], err)
            with open(saves[0], "rb") as f:
                self.assertEqual(struct.unpack("<qq", f.read()), (119, ~119))

    def test_frame_counts_of_the_fixture(self):
        cases = [("0", 0, None), ("1", 0, None),
                 ("x", 70, 'standin: QELT_STANDIN_FRAMES="x" is not a frame count'),
                 ("-3", 70, 'standin: QELT_STANDIN_FRAMES="-3" is not a frame count')]
        for frames, code, message in cases:
            with self.subTest(frames=frames), tempfile.TemporaryDirectory() as d:
                linked_game(d)
                rc, err = run_qelt(d, frames)
                self.assertEqual(rc, code, err)
                n = sum(ln.startswith("standin: frame ") for ln in err.splitlines())
                if message:
                    self.assertIn(message, err)
                    self.assertEqual(n, 0)
                else:
                    self.assertEqual(n, int(frames), err)
                    self.assertIn("guest ExitProcess", err)


class Reference(unittest.TestCase):
    """The reference frames and lines against numbers worked out by hand from
    scene.json, and the PNG files against Pillow's reading of them."""

    W, H = 320, 180

    def frame(self, k):
        with open(os.path.join(A.reference, f"frame{k}.rgba"), "rb") as f:
            return f.read()

    def test_lines_of_a_gpu_that_performs_every_op(self):
        # Pattern word at (5, 3): r = 16*5 + 15, g = 16*3 + 15, b = 5*5 + 7*3 + 64k, a = 255;
        # samples: the 64 x 40 quad less the 32 x 24 the flat quad in front of it covers.
        want = [f"standin: frame {k} compute {0xff000000 | (46 + 64 * k) << 16 | 63 << 8 | 95:08x} "
                f"samples {64 * 40 - 32 * 24} timestamp nonzero copy ok" for k in range(4)]
        with open(os.path.join(A.reference, "lines.txt")) as f:
            self.assertEqual(f.read().splitlines(), want)

    def test_pixels_of_each_path(self):
        flat = [(255, 128, 0, 255), (0, 128, 255, 255), (128, 255, 0, 255), (255, 0, 128, 255)]
        clear = [(32, 32, 48, 255), (48, 32, 32, 255), (32, 48, 32, 255), (40, 40, 40, 255)]
        scissor = [(200, 40, 40, 255), (40, 200, 40, 255), (40, 40, 200, 255), (200, 200, 40, 255)]
        cases = [
            ("image clear", 0, 0, lambda k: clear[k]),
            ("scissored clear, first row and column", 8, 120, lambda k: scissor[k]),
            ("scissored clear, last pixel", 103, 159, lambda k: scissor[k]),
            ("right of the scissor", 104, 120, lambda k: clear[k]),
            ("block-linear texel (5, 3)", 13, 11, lambda k: (25, 18, 64, 255)),
            ("pitch texel (4, 2) at twice the size", 64 + 9, 8 + 5, lambda k: (48, 40, 200, 255)),
            ("ASTC constant block (2, 0)", 152 + 2 * 9, 8 + 2 * 1, lambda k: (74, 20, 90, 255)),
            ("pattern texel (5, 3)", 224 + 10, 8 + 6, lambda k: (95, 63, 46 + 64 * k, 255)),
            ("flat quad", 200, 100, lambda k: flat[k]),
            ("depth quad behind the flat one", 240, 130, lambda k: flat[k]),
            ("depth quad in front of the clear", 270, 150, lambda k: (250, 250, 250, 255)),
            ("depth quad below the flat one", 232, 148, lambda k: (250, 250, 250, 255)),
            ("right of the depth quad", 296, 150, lambda k: clear[k]),
        ]
        for k in range(4):
            img = self.frame(k)
            self.assertEqual(len(img), self.W * self.H * 4)
            for what, x, y, want in cases:
                with self.subTest(frame=k, case=what):
                    o = (y * self.W + x) * 4
                    self.assertEqual(tuple(img[o:o + 4]), want(k))

    def test_frames_after_a_press_change_only_the_image_clear(self):
        clear = [(32, 32, 48, 255), (48, 32, 32, 255), (32, 48, 32, 255), (40, 40, 40, 255)]
        for k in range(4):
            with self.subTest(frame=k):
                before = self.frame(k)
                with open(os.path.join(A.reference, "pressed", f"frame{k}.rgba"), "rb") as f:
                    after = f.read()
                self.assertEqual(tuple(after[0:4]), clear[(k + 1) % 4])
                changed = 0
                for i in range(0, len(before), 4):
                    if before[i:i + 4] != after[i:i + 4]:
                        self.assertEqual((tuple(before[i:i + 4]), tuple(after[i:i + 4])),
                                         (clear[k], clear[(k + 1) % 4]), f"pixel {i // 4}")
                        changed += 1
                self.assertGreater(changed, self.W * self.H // 2)

    def test_heavy_frames_by_hand(self):
        # Draw i: cell (i mod 200, i div 200) from (60, 40), pass i div 2500, texture i mod 3 of
        # (bl_rgba8, pitch_rgba8, pattern), texel ((x + 2y + 3p) mod w, (3x + y + 5p) mod h).
        flat = [(255, 128, 0, 255), (0, 128, 255, 255), (128, 255, 0, 255), (255, 0, 128, 255)]
        cases = [
            ("draw 0, block-linear texel (0, 0)", 60, 40, lambda k: (0, 0, 40, 255)),
            ("draw 1, pitch texel (1, 3)", 61, 40, lambda k: (12, 60, 200, 255)),
            ("draw 2, pattern texel (2, 6)", 62, 40, lambda k: (47, 111, 52 + 64 * k, 255)),
            ("draw 12507 in pass 5, block-linear texel (6, 8)", 167, 102, lambda k: (30, 48, 82, 255)),
            ("draw 19810 in pass 7 over the scissored clear, pitch texel (9, 8)", 70, 139,
             lambda k: (108, 160, 200, 255)),
            ("the last draw under the flat quad", 259, 139, lambda k: flat[k]),
        ]
        for k in range(4):
            with open(os.path.join(A.reference, "heavy", f"frame{k}.rgba"), "rb") as f:
                img = f.read()
            for what, x, y, want in cases:
                with self.subTest(frame=k, case=what):
                    o = (y * self.W + x) * 4
                    self.assertEqual(tuple(img[o:o + 4]), want(k))
            with self.subTest(frame=k, case="the game's own frame outside the cells"):
                own = self.frame(k)
                outside = [i for i in range(self.W * self.H)
                           if not (60 <= i % self.W < 260 and 40 <= i // self.W < 140)]
                self.assertEqual([own[4 * i:4 * i + 4] for i in outside], [img[4 * i:4 * i + 4] for i in outside])
        with open(os.path.join(A.reference, "heavy", "lines.txt")) as f, \
                open(os.path.join(A.reference, "lines.txt")) as g:
            self.assertEqual(f.read(), g.read())

    def test_png_files_hold_the_frames(self):
        for k in range(4):
            with self.subTest(frame=k):
                r = subprocess.run([A.pil_python, "-c", PIL_DECODE.replace('"DDS"', '"PNG"'),
                                    os.path.join(A.reference, f"frame{k}.png")], capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertTrue(r.stdout == self.frame(k))


SCENE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gfx", "scene.json")


class StoreGame(unittest.TestCase):
    """The texture-store game: the stand-in with its ASTC texture at 256x256
    texels, everything else as the stand-in's, its quad on the same texels."""

    def manifest(self, work):
        with open(os.path.join(work, "gfx", "manifest.json")) as f:
            return json.load(f)

    def blob(self, work, name):
        with open(os.path.join(work, "gfx", name), "rb") as f:
            return f.read()

    def test_only_the_astc_texture_is_another_size(self):
        m, s = self.manifest(A.work), self.manifest(A.store_work)
        self.assertEqual(s["stages"], m["stages"])
        self.assertEqual(s["pairs"], m["pairs"])
        self.assertEqual(set(s["textures"]), set(m["textures"]))
        for t in m["textures"]:
            with self.subTest(texture=t):
                if t == "astc":
                    self.assertEqual((s["textures"][t]["width"], s["textures"][t]["height"]), (256, 256))
                    self.assertEqual(s["textures"][t]["format"], m["textures"][t]["format"])
                    continue
                self.assertEqual(s["textures"][t], m["textures"][t])
                self.assertEqual(self.blob(A.store_work, m["textures"][t]["storage"]),
                                 self.blob(A.work, m["textures"][t]["storage"]))
        for f in ("pipeline-pairs.bin", "spirv/shaders.pack"):
            with open(os.path.join(A.game, f), "rb") as a, open(os.path.join(A.store_game, f), "rb") as b:
                self.assertEqual(a.read(), b.read(), f)

    def test_the_quad_samples_the_same_32x16_texels(self):
        m = self.manifest(A.work)["textures"]["astc"]
        # The stand-in's ASTC blocks are the top-left 8x4 blocks of the larger texture's.
        small, big = self.blob(A.work, m["linear"]), self.blob(A.store_work, m["linear"])
        self.assertEqual(len(small), 8 * 4 * 16)
        self.assertEqual(len(big), 64 * 64 * 16)
        for row in range(4):
            self.assertEqual(big[row * 1024:row * 1024 + 128], small[row * 128:(row + 1) * 128], f"block row {row}")
        # Quad 3 of the textured strips (x, y, u, v): the same corners, and u, v
        # on texels 0..32 and 0..16 of a 256x256 texture.
        with open(SCENE) as f:
            scene = json.load(f)
        q = [n["texture"] for n in scene["quads"]].index("astc")
        a = struct.unpack_from("<16f", self.blob(A.work, "gfx_verts_textured.blob"), 64 * q)
        b = struct.unpack_from("<16f", self.blob(A.store_work, "gfx_verts_textured.blob"), 64 * q)
        for v in range(4):
            self.assertEqual(b[4 * v:4 * v + 2], a[4 * v:4 * v + 2], f"vertex {v}: position")
        self.assertEqual([(b[4 * v + 2] * 256, b[4 * v + 3] * 256) for v in range(4)],
                         [(0, 0), (32, 0), (0, 16), (32, 16)])

    def test_sizes_the_generator_refuses(self):
        import gfx
        with open(SCENE) as f:
            text = f.read()
        cases = [("no such texture", {"astcx": (256, 256)}),
                 ("not whole 4x4 blocks", {"astc": (254, 256)}),
                 ("smaller than the quad's texels", {"astc": (16, 16)}),
                 ("content made at run time", {"pattern": (32, 32)})]
        for what, sizes in cases:
            with self.subTest(what):
                with self.assertRaises(SystemExit):
                    gfx.resize_textures(json.loads(text), sizes)
        self.assertEqual(gfx.resize_textures(json.loads(text), {"astc": (32, 16)}), json.loads(text))


def main():
    global A
    ap = argparse.ArgumentParser()
    for k in ("game", "variants", "check", "elf2nso", "work", "objdump"):
        ap.add_argument("--" + k, required=True)
    ap.add_argument("--spirv-val")
    ap.add_argument("--pil-python")
    ap.add_argument("--qelt")
    ap.add_argument("--reference")
    ap.add_argument("--store-game")
    ap.add_argument("--store-work")
    ap.add_argument("group", choices=["good_game", "nso_writer", "variants", "gfx", "frames", "reference",
                                      "store_game"])
    A = ap.parse_args()
    cls = {"good_game": GoodGame, "nso_writer": NsoWriter, "variants": Variants, "gfx": Gfx, "frames": Frames,
           "reference": Reference, "store_game": StoreGame}[A.group]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(cls)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)


if __name__ == "__main__":
    main()
