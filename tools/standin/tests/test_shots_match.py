"""The shot comparison: exact outside the BC1 quad, one step of slack inside."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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

    def test_the_scene_marks_only_the_bc1_quad(self):
        scene = {"textures": {"a": {"format": 37}, "b": {"format": 66}},
                 "quads": [{"texture": "a", "dst": [0, 0, 1, 1]}, {"texture": "b", "dst": [2, 3, 4, 5]}]}
        self.assertEqual(shots_match.tolerant_rects(scene), [[2, 3, 4, 5]])


if __name__ == "__main__":
    unittest.main()
