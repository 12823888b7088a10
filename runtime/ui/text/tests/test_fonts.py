#!/usr/bin/env python3
"""The embedded fonts draw every code point of the tables that falls in their
ranges: Arabic presentation forms and punctuation in the Arabic cut, Hindi
syllables in the syllable font, the Latin, Cyrillic and Vietnamese ranges in
Roboto (the menu merges system fonts for the other scripts).

    test_fonts.py <runtime/ui/text>
"""

import os
import sys
import unittest

SRC = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
sys.path.insert(0, SRC)
import gen_texts  # noqa: E402

# The ranges the menu takes from each font.
ROBOTO = [(0x20, 0x17F), (0x1A0, 0x1B0), (0x400, 0x52F), (0x1EA0, 0x1EF9), (0x2010, 0x2027)]
ARABIC = [(0x60C, 0x60C), (0x61B, 0x61B), (0x61F, 0x61F), (0x640, 0x640), (0x66A, 0x66A), (0xFE70, 0xFEFC)]
DEVANAGARI = [(0xF100, 0xF7FF)]


def inside(cp, ranges):
    return any(a <= cp <= b for a, b in ranges)


class Coverage(unittest.TestCase):
    def test_every_table_code_point_has_a_glyph(self):
        from fontTools.ttLib import TTFont
        fonts = [(TTFont(os.path.join(SRC, "fonts", f)).getBestCmap(), r) for f, r in
                 (("Roboto-Medium.ttf", ROBOTO), ("NotoSansArabic-Subset.ttf", ARABIC),
                  ("NotoSansDevanagari-Syllables.ttf", DEVANAGARI))]
        rep = gen_texts.Report()
        _, _, tables = gen_texts.build(SRC, os.path.join(SRC, "lang"), rep)
        self.assertEqual(rep.errors, [])
        checked = 0
        for lang, table in tables.items():
            for name, text in table.items():
                for ch in set(text) - {"\n"}:
                    for cmap, ranges in fonts:
                        if inside(ord(ch), ranges):
                            checked += 1
                            self.assertIn(ord(ch), cmap, f"{lang} {name}: U+{ord(ch):04X}")
        self.assertGreater(checked, 100)
        # The Arabic cut has all 140 presentation forms of its range.
        self.assertEqual(len([c for c in fonts[1][0] if 0xFE70 <= c <= 0xFEFC]), 140)


if __name__ == "__main__":
    unittest.main()
