#!/usr/bin/env python3
"""Checks arabic_forms.txt against Unicode's data and python3-arabic-reshaper.

    check_arabic.py <runtime/ui/text> [UnicodeData.txt]

1. Every form of the table is the character Unicode's UnicodeData.txt gives
   for that letter and position (<isolated>, <final>, <initial>, <medial>),
   a '-' is a form Unicode does not have in U+FE70..U+FEFC, and every form of
   a letter (or lam-alef) there is in the table.
2. The generator's shaping of every letter in every position, of every
   Arabic text in lang/*.txt and of sample sentences is what the reshaper
   gives (with its lam-alef ligatures only, as the table has), except a
   letter after alef maksura (below).
"""

import os
import sys

SRC = os.path.abspath(sys.argv[1])
UNICODE_DATA = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/unicode/UnicodeData.txt"
sys.path.insert(0, SRC)
import gen_texts  # noqa: E402

TAGS = ["<isolated>", "<final>", "<initial>", "<medial>"]
SAMPLES = [
    "متابعة", "الإعدادات", "إعدادات الصوت", "هل تريد إعادة كل الإعدادات؟", "اللاعب 2، البطارية منخفضة",
    "لا", "بلا", "لأن", "سلام", "آلة", "ملء الشاشة", "مؤشر", "شيء", "ـبـ", "ئ ؤ ء", "الله", "لإ لآ",
]


def main():
    rep = gen_texts.Report()
    table = gen_texts.Arabic(os.path.join(SRC, "arabic_forms.txt"), rep)
    fails = list(rep.errors)

    # 1. Unicode's forms.
    forms, lam_alef, names = {}, {}, {}
    with open(UNICODE_DATA, encoding="utf-8") as f:
        for line in f:
            field = line.split(";")
            cp = int(field[0], 16)
            names[cp] = (field[1], field[2])
            d = field[5].split()
            if not 0xFE70 <= cp <= 0xFEFC or not d or d[0] not in TAGS:
                continue
            base = [int(x, 16) for x in d[1:]]
            if len(base) == 1 and not 0x64B <= base[0] <= 0x652:
                forms.setdefault(base[0], [None] * 4)[TAGS.index(d[0])] = cp
            elif len(base) == 2 and base[0] == 0x644:
                lam_alef.setdefault(base[1], [None, None])[TAGS.index(d[0])] = cp
    for letter, want in sorted(forms.items()):
        got = table.forms.get(letter)
        if got != want:
            fails.append(f"U+{letter:04X}: table {got}, UnicodeData {want}")
    for letter in table.forms:
        if letter not in forms:
            fails.append(f"U+{letter:04X}: in the table, but Unicode has no presentation form of it")
    for alef, want in sorted(lam_alef.items()):
        if list(table.lam_alef.get(alef, ())) != want:
            fails.append(f"lam + U+{alef:04X}: table {table.lam_alef.get(alef)}, UnicodeData {want}")
    if set(table.lam_alef) != set(lam_alef):
        fails.append("lam-alef rows differ from UnicodeData's")
    for cp in table.keep:
        name, cat = names.get(cp, ("?", "?"))
        if not 0x600 <= cp <= 0x6FF or cat not in ("Po", "Lm", "Sm"):
            fails.append(f"keep U+{cp:04X} ({name}, {cat}) is not Arabic punctuation or tatweel")

    # 2. The reshaper.
    import arabic_reshaper
    reshaper = arabic_reshaper.ArabicReshaper(configuration={"ARABIC LIGATURE ALLAH": False, "delete_harakat": False})
    words = list(SAMPLES)
    beh = "\u0628"
    for letter in table.forms:
        c = chr(letter)
        words += [c, beh + c, c + beh, beh + c + beh, "\u0627" + c, c + "\u0627", "\u0644" + c, beh + c + " " + c]
    for alef in table.lam_alef:
        words += ["\u0644" + chr(alef), beh + "\u0644" + chr(alef), beh + "\u0644" + chr(alef) + beh]
    lang = os.path.join(SRC, "lang")
    ids, _ = gen_texts.read_ids(os.path.join(SRC, "ids.txt"), rep)
    for code in gen_texts.LANGS:
        for text, _ in gen_texts.read_lang(os.path.join(lang, code + ".txt"), set(ids), rep).values():
            if any(table.is_arabic(ord(ch)) for ch in text):
                words.append(text)
    # Alef maksura only ends words: its initial and medial forms (U+FBE8,
    # U+FBE9) lie outside the font's range, so the table joins it on the right
    # only and a letter after it is not compared.
    words = [w for w in words if not any(a == "\u0649" and table.is_arabic(ord(b)) for a, b in zip(w, w[1:]))]
    for w in words:
        ours, theirs = table.shape(w), reshaper.reshape(w)
        if ours != theirs:
            fails.append(f"{w!r}: ours {ours.encode('unicode_escape')}, reshaper {theirs.encode('unicode_escape')}")

    for f in fails:
        print("check_arabic: " + f, file=sys.stderr)
    if fails:
        return 1
    print(f"check_arabic: {len(table.forms)} letters, {len(table.lam_alef)} lam-alef ligatures and {len(words)} "
          "texts agree with UnicodeData.txt and arabic_reshaper")
    return 0


if __name__ == "__main__":
    sys.exit(main())
