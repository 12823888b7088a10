#!/usr/bin/env python3
"""The Hindi syllable font and map: remade from the texts they must equal the
committed ones; on words of this test the font draws each word as wide as
hb-shape shapes it, and the generator turns the words into mapped syllables.

    test_devanagari.py <runtime/ui/text>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
sys.path.insert(0, SRC)
import gen_texts  # noqa: E402

TOOL = os.path.join(SRC, "tools", "make_devanagari.py")
WORDS = os.path.join(SRC, "tests", "hindi_words.txt")
BASE = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"


def make(out, words=None):
    cmd = [sys.executable, TOOL, "--src", SRC, "--font-out", os.path.join(out, "f.ttf"),
           "--map-out", os.path.join(out, "devanagari_map.txt")]
    if words:
        cmd += ["--words", words]
    subprocess.run(cmd, check=True, capture_output=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Syllables(unittest.TestCase):
    def test_committed_font_and_map_are_remade_exactly(self):
        with tempfile.TemporaryDirectory() as out:
            make(out)
            self.assertEqual(read(os.path.join(out, "devanagari_map.txt")), read(os.path.join(SRC, "devanagari_map.txt")),
                             "devanagari_map.txt is stale: run tools/make_devanagari.py")
            self.assertEqual(read(os.path.join(out, "f.ttf")),
                             read(os.path.join(SRC, "fonts", "NotoSansDevanagari-Syllables.ttf")),
                             "the syllable font is stale: run tools/make_devanagari.py")

    def test_a_failed_run_leaves_the_font_and_map_as_they_were(self):
        # The font cannot be written (its folder is missing): the map beside it
        # must not be replaced either, or the pair no longer matches.
        with tempfile.TemporaryDirectory() as out:
            old = b"F100 \xe0\xa4\x95\n"
            with open(os.path.join(out, "devanagari_map.txt"), "wb") as f:
                f.write(old)
            cmd = [sys.executable, TOOL, "--src", SRC, "--font-out", os.path.join(out, "missing", "f.ttf"),
                   "--map-out", os.path.join(out, "devanagari_map.txt")]
            res = subprocess.run(cmd, capture_output=True)
            self.assertNotEqual(res.returncode, 0)
            self.assertEqual(read(os.path.join(out, "devanagari_map.txt")), old)
            self.assertEqual(sorted(os.listdir(out)), ["devanagari_map.txt"], "no temporary left behind")

    def test_words_become_syllables_as_wide_as_shaped(self):
        from fontTools.ttLib import TTFont
        with tempfile.TemporaryDirectory() as out:
            make(out, WORDS)
            font = TTFont(os.path.join(out, "f.ttf"))
            cmap, hmtx, glyf = font.getBestCmap(), font["hmtx"], font["glyf"]
            # The generator on a Hindi table of the words, with this map.
            src = os.path.join(out, "src")
            os.makedirs(os.path.join(src, "lang"))
            for f in ("ids.txt", "arabic_forms.txt"):
                shutil.copy(os.path.join(SRC, f), src)
            shutil.copy(os.path.join(out, "devanagari_map.txt"), src)
            shutil.copy(os.path.join(SRC, "lang", "en.txt"), os.path.join(src, "lang"))
            words = gen_texts.lines_of(WORDS)
            ids = ["UI_MENU_CONTINUE", "UI_MENU_QUIT", "UI_MENU_TAB_GENERAL", "UI_MENU_RESET_NO", "UI_MENU_PERF_FULL",
                   "UI_PAD_SOUTH", "UI_MENU_MENU_LANG", "UI_PAD_ZL"]
            with open(os.path.join(src, "lang", "hi.txt"), "w", encoding="utf-8") as f:
                for i, w in zip(ids, words):
                    f.write(f"{i} = {w}\n")
            rep = gen_texts.Report()
            _, _, tables = gen_texts.build(src, os.path.join(src, "lang"), rep)
            self.assertEqual(rep.errors, [])
            for i, w in zip(ids, words):
                text = tables["hi"][i]
                for part, word in zip(text.split(" "), w.split(" ")):
                    self.assertTrue(part and all(0xF100 <= ord(c) <= 0xF7FF for c in part), (word, part))
                    for c in part:
                        g = glyf[cmap[ord(c)]]
                        self.assertTrue(g.isComposite() and g.components, hex(ord(c)))
                    shaped = subprocess.run(["hb-shape", BASE, word, "--output-format=json", "--no-glyph-names",
                                             "--script=deva", "--language=hi"],
                                            check=True, capture_output=True, text=True).stdout
                    width = sum(g["ax"] for g in json.loads(shaped))
                    self.assertEqual(sum(hmtx[cmap[ord(c)]][0] for c in part), width, word)
                    self.assertLess(len(part), len(word))


if __name__ == "__main__":
    unittest.main()
