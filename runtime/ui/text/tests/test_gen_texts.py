#!/usr/bin/env python3
"""The text generator's checks on small tables, and on the tables of lang/.

    test_gen_texts.py <runtime/ui/text>
"""

import os
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
sys.path.insert(0, SRC)
import gen_texts  # noqa: E402

EN = "\n".join(gen_texts.lines_of(os.path.join(SRC, "lang", "en.txt"))) + "\n"


class Tables:
    """A language folder with the real English and the given other files."""

    def __init__(self, files, english=EN):
        self.dir = tempfile.TemporaryDirectory()
        with open(os.path.join(self.dir.name, "en.txt"), "w", encoding="utf-8") as f:
            f.write(english)
        for name, text in files.items():
            with open(os.path.join(self.dir.name, name), "w", encoding="utf-8") as f:
                f.write(text)

    def build(self):
        rep = gen_texts.Report()
        ids, aliases, tables = gen_texts.build(SRC, self.dir.name, rep)
        return rep, tables


def run(files, english=EN):
    t = Tables(files, english)
    rep, tables = t.build()
    t.dir.cleanup()
    return rep, tables


class Checks(unittest.TestCase):
    def errors(self, files, english=EN):
        return "\n".join(run(files, english)[0].errors)

    def test_the_real_tables_pass(self):
        rep = gen_texts.Report()
        gen_texts.build(SRC, os.path.join(SRC, "lang"), rep)
        self.assertEqual(rep.errors, [])

    def test_bad_entries_fail(self):
        cases = [
            ({"de.txt": "UI_MENU_NOSUCH = Weiter\n"}, "unknown id UI_MENU_NOSUCH"),
            ({"de.txt": "UI_MENU_CONTINUE = Weiter\nUI_MENU_CONTINUE = Fortsetzen\n"}, "second entry"),
            ({"de.txt": "Weiter\n"}, "not an entry"),
            ({"de.txt": "UI_MENU_CONTINUE = Wei\\ter\n"}, "unknown escape"),
            ({"xx.txt": "UI_MENU_CONTINUE = Weiter\n"}, "not a language file"),
            # Conversions: another kind, a lost one, an added one, swapped order, a stray '%'.
            ({"de.txt": "UI_MENU_PAD_PLAYER = Spieler %s: %s\n"}, "conversions %s %s differ from English's %d %s"),
            ({"de.txt": "UI_MENU_PAD_PLAYER = Spieler %d\n"}, "differ from English's"),
            ({"de.txt": "UI_MENU_CONTINUE = Weiter %s\n"}, "conversions %s differ from English's (none)"),
            ({"de.txt": "UI_BINDS_TAKEN = %s von %s genommen (%d)\n"}, "differ"),
            ({"de.txt": "UI_NOTICE_BATTERY_LOW = Akku (%s) von Spieler %d\n"}, "conversions %s %d differ"),
            ({"de.txt": "UI_MENU_OV_GAME_PCT = Spiel %.0f %\n"}, "starts no printf conversion"),
            ({"de.txt": "UI_MENU_OV_GAME_PCT = Spiel %.1f%%\n"}, "differ"),
            ({"de.txt": "UI_MENU_LANGNAME_DE = German\n"}, "must be English's"),
            # Arabic: vowel marks, and a letter the font has no form of (Arabic-Indic digits, farsi yeh).
            ({"ar.txt": "UI_MENU_CONTINUE = مُتابعة\n"}, "harakat"),
            ({"ar.txt": "UI_MENU_CONTINUE = متابعة ٣\n"}, "without a presentation form: U+0663"),
            ({"ar.txt": "UI_MENU_CONTINUE = ی\n"}, "U+06CC"),
            # Hindi: a syllable the map lacks (vocalic LL, which no table writes), and
            # private-use code points that are no syllable.
            ({"hi.txt": "UI_MENU_CONTINUE = ॡ\n"}, "not in devanagari_map.txt"),
            ({"hi.txt": "UI_MENU_CONTINUE = \uf7ff\n"}, "private-use code points"),
        ]
        for files, want in cases:
            with self.subTest(files=files):
                self.assertIn(want, self.errors(files))

    def test_english_must_be_complete(self):
        lacking = "\n".join(l for l in EN.splitlines() if not l.startswith("UI_MENU_QUIT "))
        self.assertIn("English lacks UI_MENU_QUIT", self.errors({}, lacking))
        empty = EN.replace("UI_MENU_QUIT = Quit game", "UI_MENU_QUIT =")
        self.assertIn("English lacks UI_MENU_QUIT", self.errors({}, empty))

    def test_good_entries_convert_and_fall_back(self):
        rep, tables = run({
            "de.txt": "\ufeffUI_MENU_CONTINUE = Weiter\r\nUI_MENU_QUIT =\nUI_MENU_OV_GAME_PCT = Spiel %.0f%%\n"
                      "UI_MENU_PAD_PLAYER = Spieler %d: %s\nUI_MENU_TITLE = Qelt\n",
            "ar.txt": "UI_MENU_CONTINUE = متابعة\nUI_MENU_RESET_CONFIRM = هل تريد إعادة كل الإعدادات؟\n",
            "same_as_english.txt": "* UI_MENU_TITLE the program's name\n",
        })
        self.assertEqual(rep.errors, [])
        de, ar = tables["de"], tables["ar"]
        self.assertEqual(de["UI_MENU_CONTINUE"], "Weiter")
        self.assertNotIn("UI_MENU_QUIT", de)        # empty: the lookup falls back to English
        self.assertNotIn("UI_MENU_RESTART", de)
        self.assertEqual(de["UI_MENU_LANGNAME_HI"], tables["en"]["UI_MENU_LANGNAME_HI"])
        # Presentation forms in logical order: meem initial, teh medial, alef final, beh initial, ain medial,
        # teh marbuta final.
        self.assertEqual(ar["UI_MENU_CONTINUE"], "\ufee3\ufe98\ufe8e\ufe91\ufecc\ufe94")
        self.assertTrue(all(0xfe70 <= ord(c) <= 0xfefc or c in " \u061f" for c in ar["UI_MENU_RESET_CONFIRM"]))
        self.assertFalse(any(0x600 <= ord(c) <= 0x6ff and c != "\u061f" for c in ar["UI_MENU_RESET_CONFIRM"]))
        # The Hindi language name is syllables only.
        self.assertTrue(all(0xf100 <= ord(c) <= 0xf7ff for c in tables["en"]["UI_MENU_LANGNAME_HI"]))

    def test_warnings_do_not_fail(self):
        rep, _ = run({
            "de.txt": "UI_MENU_ON = Eingeschaltet und wirksam\nUI_MENU_OFF = Off\nUI_MENU_TITLE = Qelt\n",
            "ja.txt": "UI_MENU_ON = オンにする\n",
            "same_as_english.txt": "de UI_MENU_TITLE the program's name\n",
        })
        self.assertEqual(rep.errors, [])
        text = "\n".join(rep.warnings)
        self.assertIn("UI_MENU_ON is 25 wide, English 2", text)        # longer than 1.6 x English
        self.assertIn("UI_MENU_ON is 10 wide", text)                   # wide characters count twice
        self.assertIn("UI_MENU_OFF is the same as English", text)
        self.assertNotIn("UI_MENU_TITLE is the same", text)           # allowed

    def test_allowances_name_known_ids(self):
        self.assertIn("naming a known id", self.errors({"same_as_english.txt": "* UI_NOSUCH a reason\n"}))
        self.assertIn("naming a known id", self.errors({"same_as_english.txt": "de UI_MENU_TITLE\n"}))

    def test_language_names_out_of_table_order_fail(self):
        # The C++ side names language i by UI_MENU_LANGNAME_EN + i: ids.txt
        # must list the 25 codes' names one after another in table order.
        ids = gen_texts.lines_of(os.path.join(SRC, "ids.txt"))
        ja, fr = ids.index("UI_MENU_LANGNAME_JA"), ids.index("UI_MENU_LANGNAME_FR")
        ids[ja], ids[fr] = ids[fr], ids[ja]
        with tempfile.TemporaryDirectory() as src:
            for f in ("arabic_forms.txt", "devanagari_map.txt"):
                with open(os.path.join(SRC, f), "rb") as a, open(os.path.join(src, f), "wb") as b:
                    b.write(a.read())
            with open(os.path.join(src, "ids.txt"), "w", encoding="utf-8") as f:
                f.write("\n".join(ids) + "\n")
            rep = gen_texts.Report()
            gen_texts.build(src, os.path.join(SRC, "lang"), rep)
            self.assertIn("language names", "\n".join(rep.errors))

    def test_the_command_fails_and_writes_nothing(self):
        t = Tables({"de.txt": "UI_MENU_PAD_PLAYER = Spieler %s\n"})
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run([sys.executable, os.path.join(SRC, "gen_texts.py"), "--src", SRC, "--lang", t.dir.name,
                                "--out", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("de.txt:1: error: conversions %s differ", r.stderr)
            self.assertEqual(os.listdir(out), [])
        t.dir.cleanup()

    def test_the_command_writes_the_tables(self):
        t = Tables({"de.txt": "UI_MENU_CONTINUE = \"Weiter\"?\\n\\\\\n"})
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run([sys.executable, os.path.join(SRC, "gen_texts.py"), "--src", SRC, "--lang", t.dir.name,
                                "--out", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            ids = "\n".join(gen_texts.lines_of(os.path.join(out, "ui_text_ids.h")))
            self.assertIn("    UI_LAUNCH_STEP_INSTALL = 362,", ids)
            self.assertIn("    UI_MENU_FIRST = UI_MENU_TITLE,", ids)
            self.assertIn("constexpr int UI_TEXT_COUNT = 363;", ids)
            c = "\n".join(gen_texts.lines_of(os.path.join(out, "ui_text_tables.cpp")))
            self.assertIn('    "\\"Weiter\\"\\?\\n\\\\",  // UI_MENU_CONTINUE', c)
            self.assertIn("    nullptr,  // UI_MENU_QUIT", c)
        t.dir.cleanup()


if __name__ == "__main__":
    unittest.main()
