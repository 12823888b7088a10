"""The SPIR-V modules made for a given FNV-1a hash: each is valid (spirv-val),
hashes to the value asked (FNV-1a by its definition here), and is the module
given with exactly one OpModuleProcessed instruction more.

    test_spirv_fnv.py --glslang <glslangValidator> --spirv-val <spirv-val>
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gen"))
import spirv_fnv  # noqa: E402

A = None


def fnv1a_64(data):
    h = 14695981039346656037
    for byte in data:
        h ^= byte
        h = (h * 1099511628211) % 2 ** 64
    return h


def instructions(spv):
    """(opcode, words) of each instruction after the header."""
    w = struct.unpack(f"<{len(spv) // 4}I", spv)
    out, i = [], 5
    while i < len(w):
        n = w[i] >> 16
        out.append((w[i] & 0xFFFF, w[i:i + n]))
        i += n
    return out


class Forge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.spv = {}
        # The stand-in's own shaders, compiled as its setup step compiles them.
        for name in ("textured.frag", "pattern.comp"):
            out = os.path.join(cls.tmp.name, name + ".spv")
            subprocess.run([A.glslang, "--target-env", "vulkan1.3", "-o", out,
                            os.path.join(HERE, "..", "gfx", name)], check=True, capture_output=True)
            with open(out, "rb") as f:
                cls.spv[name] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def valid(self, spv):
        p = os.path.join(self.tmp.name, "made.spv")
        with open(p, "wb") as f:
            f.write(spv)
        r = subprocess.run([A.spirv_val, "--target-env", "vulkan1.3", p], capture_output=True, text=True)
        return r.returncode == 0, r.stdout + r.stderr

    def test_modules_of_the_hashes_asked(self):
        rnd = random.Random(7)
        targets = [0x68B69C76AD2D7905, 0x138F5B8EB8A6B9E0, 0x9E672C00F0CD8EB1, 0, 2 ** 64 - 1] + \
                  [rnd.getrandbits(64) for _ in range(4)]
        for name, spv in self.spv.items():
            for t in targets:
                with self.subTest(shader=name, target=f"{t:016x}"):
                    made = spirv_fnv.forge(spv, t)
                    self.assertEqual(fnv1a_64(made), t)
                    ok, out = self.valid(made)
                    self.assertTrue(ok, out)
                    # The module given, plus one debug string.
                    got, want = instructions(made), instructions(spv)
                    extra = [i for i, (op, _) in enumerate(got) if op == spirv_fnv.OP_MODULE_PROCESSED]
                    self.assertEqual(len(extra), 1)
                    text = struct.pack(f"<{len(got[extra[0]][1]) - 1}I", *got[extra[0]][1][1:])
                    self.assertTrue(all(b < 128 for b in text), "the string stays ASCII (UTF-8)")
                    self.assertEqual(text.rstrip(b"\0").count(b"\0"), 0, "one string, no NUL inside")
                    self.assertEqual(got[:extra[0]] + got[extra[0] + 1:], want)
                    self.assertEqual(made[:20], spv[:20], "the header (and its id bound) unchanged")
                    # It sits before the first decoration, after the names.
                    ops = [op for op, _ in got]
                    self.assertLess(extra[0], ops.index(71))
                    self.assertGreater(extra[0], max(i for i, op in enumerate(ops) if op == 5))

    def test_not_a_module(self):
        for what, data in (("empty", b""), ("not words", b"\x03\x02\x23\x07" * 5 + b"\x00"),
                           ("another magic", b"\x00" * 20), ("a truncated instruction",
                            struct.pack("<6I", 0x07230203, 0x10600, 0, 10, 0, (9 << 16) | 17))):
            with self.subTest(what):
                with self.assertRaises(spirv_fnv.ForgeError):
                    spirv_fnv.forge(data, 1)


def main():
    global A
    ap = argparse.ArgumentParser()
    ap.add_argument("--glslang", required=True)
    ap.add_argument("--spirv-val", required=True)
    A, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
