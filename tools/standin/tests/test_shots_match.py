"""The shot comparison: exact outside the BC1 and ASTC quads, one step of slack inside;
series shots opaque, the single shot with the target's alpha."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "gen"))
import reference  # noqa: E402
import shots_match  # noqa: E402


class FirstDifference(unittest.TestCase):
    W, H = 8, 4
    LOOSE = [[4, 0, 4, 4]]   # the right half is a BC1 quad

    def frame(self):
        return bytearray((i * 7) & 255 for i in range(4 * self.W * self.H))

    def test_cases(self):
        # (texel x, y, channel, change, passes)
        cases = [
            (None, None, None, 0, True),     # identical
            (1, 2, 0, 1, False),             # one step off outside the quad
            (5, 1, 2, 1, True),              # one step off inside it
            (5, 1, 2, -1, True),
            (6, 3, 1, 2, False),             # two steps off inside it
            (3, 0, 3, 1, False),             # the column just left of the quad
        ]
        for x, y, ch, d, ok in cases:
            with self.subTest(x=x, y=y, change=d):
                want = self.frame()
                got = bytearray(want)
                if x is not None:
                    i = 4 * (y * self.W + x) + ch
                    got[i] = (got[i] + d) & 255
                why = shots_match.first_difference(bytes(got), bytes(want), self.W, self.H, self.LOOSE)
                self.assertEqual(why is None, ok, why)

    def test_size_mismatch_fails(self):
        want = self.frame()
        self.assertIsNotNone(shots_match.first_difference(bytes(want[:-4]), bytes(want), self.W, self.H, []))

    def test_the_scene_marks_only_the_bc1_and_astc_quads(self):
        fmts = {"a": 37, "b": 66, "c": 121, "d": 148, "e": 120, "f": 149, "g": 65}
        scene = {"textures": {k: {"format": f} for k, f in fmts.items()},
                 "quads": [{"texture": k, "dst": [i, 0, 1, 1]} for i, k in enumerate(fmts)]}
        self.assertEqual(shots_match.tolerant_rects(scene), [[1, 0, 1, 1], [2, 0, 1, 1], [3, 0, 1, 1]])


class Files(unittest.TestCase):
    """The script on files: two 4 x 2 reference frames, texel (1, 0) of frame
    1 transparent black as a BC1 block's third colour leaves it."""
    W, H = 4, 2

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.frames = [bytearray(bytes([10 * k + 1, 20, 30, 255]) * (self.W * self.H)) for k in range(2)]
        self.frames[1][4:8] = b"\0\0\0\0"
        for k, f in enumerate(self.frames):
            with open(os.path.join(d, f"frame{k}.rgba"), "wb") as out:
                out.write(f)
        scene = {"frames": 2, "target": {"width": self.W, "height": self.H},
                 "textures": {"t": {"format": 66}}, "quads": [{"texture": "t", "dst": [0, 0, 2, 2]}]}
        self.scene = os.path.join(d, "scene.json")
        with open(self.scene, "w") as out:
            json.dump(scene, out)

    def tearDown(self):
        self.dir.cleanup()

    def run_script(self, *args):
        r = subprocess.run([sys.executable, os.path.join(HERE, "shots_match.py"), "--reference", self.dir.name,
                            "--scene", self.scene, *args], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr

    def png(self, name, rgba):
        path = os.path.join(self.dir.name, name)
        reference.png_write(path, bytes(rgba), self.W, self.H)
        return path

    def test_series_shots_are_opaque(self):
        shown = [shots_match.opaque(f) for f in self.frames]
        # (frame 2's picture, passes)
        kept_alpha = bytearray(self.frames[1])
        other_colour = bytearray(shown[1])
        other_colour[4] = 9
        cases = [(shown[1], True), (kept_alpha, False), (other_colour, False)]
        for got, ok in cases:
            with self.subTest(texel=bytes(got[4:8]).hex()):
                self.png("f00001.png", shown[0])
                self.png("f00002.png", got)
                rc, out = self.run_script("--shots", self.dir.name, "--count", "2")
                self.assertEqual(rc == 0, ok, out)

    def test_single_shot_keeps_alpha_and_matches_any_frame(self):
        opaque1 = shots_match.opaque(self.frames[1])
        # (the shot, passes)
        cases = [(self.frames[1], True), (self.frames[0], True), (opaque1, False)]
        for got, ok in cases:
            with self.subTest(first=bytes(got[:8]).hex()):
                rc, out = self.run_script("--shot", self.png("shot.png", got))
                self.assertEqual(rc == 0, ok, out)
        rc, out = self.run_script("--shot", os.path.join(self.dir.name, "none.png"))
        self.assertNotEqual(rc, 0, out)

    def test_pressed_shots_move_the_clear_colour_on_once(self):
        shown = [shots_match.opaque(f) for f in self.frames]
        # The frames after a press: each in the other's colour.
        pressed = [bytearray(f) for f in reversed(self.frames)]
        os.makedirs(os.path.join(self.dir.name, "pressed"))
        for k, f in enumerate(pressed):
            with open(os.path.join(self.dir.name, "pressed", f"frame{k}.rgba"), "wb") as out:
                out.write(f)

        def moved(k):
            return shots_match.opaque(pressed[k])
        wrong = bytearray(moved(0))
        wrong[0] = 99
        # (the presses each of shots 1..4 shows, or a picture, passes)
        cases = [
            ([0, 0, 1, 1], True),
            ([0, 1, 1, 1], True),
            ([0, 0, 0, 0], False),            # the press never showed
            ([1, 1, 1, 1], False),            # nor the frames before it
            ([0, 1, 0, 1], False),            # the colour went back
            ([0, 0, wrong, 1], False),        # a picture that is neither
        ]
        for presses, ok in cases:
            with self.subTest(presses=[p if isinstance(p, int) else "wrong" for p in presses]):
                d = os.path.join(self.dir.name, "pressed")
                os.makedirs(d, exist_ok=True)
                for n, p in enumerate(presses, start=1):
                    k = (n - 1) % 2
                    pic = p if not isinstance(p, int) else (shown[k] if p == 0 else moved(k))
                    reference.png_write(os.path.join(d, f"f{n:05d}.png"), bytes(pic), self.W, self.H)
                rc, out = self.run_script("--pressed", "--shots", d)
                self.assertEqual(rc == 0, ok, out)


if __name__ == "__main__":
    unittest.main()
