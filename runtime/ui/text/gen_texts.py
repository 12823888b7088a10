#!/usr/bin/env python3
"""Generates the user-interface text tables from lang/<code>.txt.

    gen_texts.py --src runtime/ui/text --out build/obj-dist/rt [--lang DIR]

writes <out>/ui_text_ids.h (the enum UiTextId, from ids.txt) and
<out>/ui_text_tables.cpp (one array of UI_TEXT_COUNT strings per language and
the row table of the 25 languages). --lang reads the language files from
another folder (the tests' small tables). Errors name the file and line and
fail the run; warnings are printed and do not.

The language files
------------------
One file per language, lang/<code>.txt, UTF-8, for the codes of LANGS below
(en, ja, fr, de, it, es, nl, pt, pt-BR, ru, zh-Hans, zh-Hant, ko, es-419, ca,
gl, eu, pl, tr, uk, th, vi, id, ar, hi). A missing file is an empty table.

    # a comment: lines starting with '#' and blank lines are skipped
    UI_MENU_CONTINUE = Continue
    UI_MENU_LIB_READY = %s downloaded: it works after a restart.
    UI_MENU_MUTE =

- One entry per line: the id's name (as in ids.txt), "=", the text. Spaces
  around the "=" and at the end of the line are not part of the text.
- "\\n" in a text is a line break, "\\\\" a backslash; no other escapes.
- An entry left empty, or left out, shows the English text. English
  (en.txt) must have every id, none empty.
- printf conversions (%s, %d, %u, %.1f, %% ...) must be exactly English's,
  in the same order: the program formats the text with English's arguments.
- Arabic is written as plain Arabic letters in logical (reading) order; the
  generator turns it into presentation forms (arabic_forms.txt). Harakat are
  not drawn by the menu's font and are refused.
- Hindi is written as plain Devanagari; the generator turns each syllable into
  its code point of the syllable font (devanagari_map.txt). A syllable the map
  lacks is an error: remake the font with tools/make_devanagari.py.
- The language names (UI_MENU_LANGNAME_*) are each written in their own
  language in en.txt and taken from there for every table; another file may
  leave them out, and one that has them must have English's.

Checks besides these: an unknown id, a second entry for an id and a malformed
line are errors. A text that is more than 1.6 times as wide as English's
(East Asian wide characters count twice) is a warning, and so is a text equal
to English's unless lang/same_as_english.txt allows it:

    <code or *> <id or pattern with *> <reason>
"""

import argparse
import fnmatch
import os
import re
import sys
import unicodedata

LANGS = ["en", "ja", "fr", "de", "it", "es", "nl", "pt", "pt-BR", "ru", "zh-Hans", "zh-Hant", "ko", "es-419",
         "ca", "gl", "eu", "pl", "tr", "uk", "th", "vi", "id", "ar", "hi"]

CONV = re.compile(r"%(?:%|[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*)?)?(?:hh|h|ll|l|j|z|t|L)?[diouxXeEfFgGaAcs])")
LINE = re.compile(r"^(UI_[A-Z0-9_]+)\s*=(.*)$")


class Report:
    def __init__(self):
        self.errors = []
        self.warnings = []

    def error(self, where, msg):
        self.errors.append(f"{where}: error: {msg}")

    def warn(self, where, msg):
        self.warnings.append(f"{where}: warning: {msg}")


def lines_of(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def read_ids(path, rep):
    ids, aliases = [], []
    for n, raw in enumerate(lines_of(path), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("alias "):
            parts = line.split()
            if len(parts) != 3 or parts[2] not in ids:
                rep.error(f"{path}:{n}", f"bad alias line: {line}")
            else:
                aliases.append((parts[1], parts[2]))
            continue
        if not re.fullmatch(r"UI_[A-Z0-9_]+", line) or line in ids:
            rep.error(f"{path}:{n}", f"bad or repeated id: {line}")
            continue
        ids.append(line)
    return ids, aliases


def unescape(text, where, rep):
    out, i = [], 0
    while i < len(text):
        ch = text[i]
        if ch == "\\":
            nxt = text[i + 1] if i + 1 < len(text) else ""
            if nxt == "n":
                out.append("\n")
            elif nxt == "\\":
                out.append("\\")
            else:
                rep.error(where, f"unknown escape \\{nxt}")
            i += 2
            continue
        out.append(ch)
        i += 1
    return "".join(out)


def read_lang(path, known, rep):
    """{id: (text, where)} of one file."""
    entries = {}
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return entries
    try:
        text = data.decode("utf-8-sig")   # a byte-order mark some editors write is dropped
    except UnicodeDecodeError as e:
        rep.error(path, f"not UTF-8 ({e})")
        return entries
    for n, raw in enumerate(text.splitlines(), 1):
        where = f"{path}:{n}"
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = LINE.match(line)
        if not m:
            rep.error(where, "not an entry (NAME = text)")
            continue
        name, value = m.group(1), m.group(2).strip()
        if name not in known:
            rep.error(where, f"unknown id {name}")
            continue
        if name in entries:
            rep.error(where, f"second entry for {name} (first at line {entries[name][1].rsplit(':', 1)[1]})")
            continue
        entries[name] = (unescape(value, where, rep), where)
    return entries


def conversions(text):
    """The conversions of a printf format, or None when a '%' starts none."""
    out, i = [], 0
    while True:
        i = text.find("%", i)
        if i < 0:
            return out
        m = CONV.match(text, i)
        if not m:
            return None
        out.append(m.group(0))
        i = m.end()


def width(text):
    w = 0
    for ch in text:
        if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
            continue
        w += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return w


# ---- Arabic ------------------------------------------------------------------------

class Arabic:
    """Presentation forms by the committed table arabic_forms.txt."""

    def __init__(self, path, rep):
        self.forms = {}     # letter -> [isolated, final, initial, medial] (None when the form does not exist)
        self.lam_alef = {}  # alef -> (isolated, final)
        self.keep = set()   # Arabic characters that stay as they are (punctuation, tatweel)
        for n, raw in enumerate(lines_of(path), 1):
            line = raw.split("#", 1)[0].split()
            if not line:
                continue
            try:
                if line[0] == "keep":
                    self.keep.add(int(line[1], 16))
                elif line[0] == "lamalef":
                    self.lam_alef[int(line[1], 16)] = (int(line[2], 16), int(line[3], 16))
                else:
                    cps = [None if f == "-" else int(f, 16) for f in line[1:5]]
                    if len(cps) != 4:
                        raise ValueError
                    self.forms[int(line[0], 16)] = cps
            except (ValueError, IndexError):
                rep.error(f"{path}:{n}", "bad line")
        self.allowed = set(self.keep)
        for f in self.forms.values():
            self.allowed.update(c for c in f if c is not None)
        for f in self.lam_alef.values():
            self.allowed.update(f)

    def joins_next(self, cp):
        f = self.forms.get(cp)
        return cp == 0x640 or (f is not None and f[2] is not None)

    def joins_prev(self, cp):
        f = self.forms.get(cp)
        return cp == 0x640 or (f is not None and f[1] is not None)

    def shape(self, text):
        cps = [ord(c) for c in text]
        out, i = [], 0
        while i < len(cps):
            cp = cps[i]
            if cp not in self.forms:
                out.append(cp)
                i += 1
                continue
            prev = cps[i - 1] if i > 0 else None
            after_join = prev is not None and self.joins_next(prev) and self.joins_prev(cp)
            if cp == 0x644 and i + 1 < len(cps) and cps[i + 1] in self.lam_alef:
                iso, fin = self.lam_alef[cps[i + 1]]
                out.append(fin if after_join else iso)
                i += 2
                continue
            nxt = cps[i + 1] if i + 1 < len(cps) else None
            before_join = nxt is not None and self.joins_next(cp) and self.joins_prev(nxt)
            iso, fin, ini, med = self.forms[cp]
            if after_join and before_join:
                out.append(med)
            elif after_join:
                out.append(fin)
            elif before_join:
                out.append(ini)
            else:
                out.append(iso)
            i += 1
        return "".join(chr(c) for c in out)

    @staticmethod
    def is_arabic(cp):
        return 0x600 <= cp <= 0x6FF or 0x750 <= cp <= 0x77F or 0x8A0 <= cp <= 0x8FF or 0xFB50 <= cp <= 0xFDFF \
            or 0xFE70 <= cp <= 0xFEFF

    def stray(self, text):
        """The Arabic characters of a converted text that the menu's font cannot draw."""
        return sorted({ord(c) for c in text if self.is_arabic(ord(c)) and ord(c) not in self.allowed})


# ---- Devanagari --------------------------------------------------------------------

def is_devanagari(cp):
    return 0x900 <= cp <= 0x97F or 0xA8E0 <= cp <= 0xA8FF or cp in (0x200C, 0x200D)


def devanagari_runs(text):
    """(start, end) of each run of Devanagari characters (joiners included)."""
    runs, i = [], 0
    while i < len(text):
        if is_devanagari(ord(text[i])) and ord(text[i]) not in (0x200C, 0x200D):
            j = i
            while j < len(text) and is_devanagari(ord(text[j])):
                j += 1
            runs.append((i, j))
            i = j
        else:
            i += 1
    return runs


class Devanagari:
    """Syllables to the code points of the syllable font (devanagari_map.txt)."""

    def __init__(self, path, rep):
        self.map = {}
        self.codes = set()
        if not os.path.exists(path):
            return
        for n, raw in enumerate(lines_of(path), 1):
            line = raw
            if not line or line.startswith("#"):
                continue
            parts = line.split(" ", 1)
            try:
                cp = int(parts[0], 16)
                syl = parts[1]
            except (ValueError, IndexError):
                rep.error(f"{path}:{n}", "bad line")
                continue
            if not 0xF100 <= cp <= 0xF7FF or syl in self.map:
                rep.error(f"{path}:{n}", "code point outside U+F100..U+F7FF or repeated syllable")
                continue
            self.map[syl] = cp
            self.codes.add(cp)
        self.longest = max((len(s) for s in self.map), default=0)

    def convert(self, text, where, rep):
        out, pos = [], 0
        for s, e in devanagari_runs(text):
            out.append(text[pos:s])
            i = s
            while i < e:
                for n in range(min(self.longest, e - i), 0, -1):
                    cp = self.map.get(text[i:i + n])
                    if cp is not None:
                        out.append(chr(cp))
                        i += n
                        break
                else:
                    rep.error(where, f"syllable at \"{text[i:e]}\" is not in devanagari_map.txt: "
                              "remake the syllable font (tools/make_devanagari.py)")
                    return text
            pos = e
        out.append(text[pos:])
        return "".join(out)


# ---- Tables ------------------------------------------------------------------------

def read_allowances(path, ids, rep):
    rules = []
    if not os.path.exists(path):
        return rules
    for n, raw in enumerate(lines_of(path), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 2)
        if len(parts) < 3 or (parts[0] != "*" and parts[0] not in LANGS) \
                or not any(fnmatch.fnmatchcase(i, parts[1]) for i in ids):
            rep.error(f"{path}:{n}", "expected: <code or *> <id or pattern> <reason>, naming a known id")
            continue
        rules.append((parts[0], parts[1]))
    return rules


def allowed_same(rules, lang, name):
    return any((l == "*" or l == lang) and fnmatch.fnmatchcase(name, p) for l, p in rules)


def build(src, lang_dir, rep):
    ids, aliases = read_ids(os.path.join(src, "ids.txt"), rep)
    known = set(ids)
    arabic = Arabic(os.path.join(src, "arabic_forms.txt"), rep)
    deva = Devanagari(os.path.join(src, "devanagari_map.txt"), rep)
    rules = read_allowances(os.path.join(lang_dir, "same_as_english.txt"), ids, rep)
    for f in sorted(os.listdir(lang_dir)):
        if f.endswith(".txt") and f[:-4] not in LANGS and f != "same_as_english.txt":
            rep.error(os.path.join(lang_dir, f), "not a language file: the codes are " + ", ".join(LANGS))

    names = [i for i in ids if i.startswith("UI_MENU_LANGNAME_")]
    # Language i is named by UI_MENU_LANGNAME_EN + i.
    want = ["UI_MENU_LANGNAME_" + l.upper().replace("-", "_") for l in LANGS]
    if names != want or (names and ids[ids.index(names[0]):][:len(want)] != want):
        rep.error(os.path.join(src, "ids.txt"), "the language names must be " + ", ".join(want[:2])
                  + " ... " + want[-1] + ": one per language code, one after another in table order")
    tables = {}
    english = {}
    en_path = os.path.join(lang_dir, "en.txt")
    for lang in LANGS:
        path = os.path.join(lang_dir, lang + ".txt")
        raw = read_lang(path, known, rep)
        table = {}
        for name in ids:
            if name not in raw or raw[name][0] == "":
                if lang == "en":
                    rep.error(en_path, f"English lacks {name}")
                continue
            text, where = raw[name]
            if any(arabic.is_arabic(ord(c)) for c in text):
                if any(0x64B <= ord(c) <= 0x65F or ord(c) == 0x670 for c in text):
                    rep.error(where, "harakat (vowel marks) are not drawn: write the text without them")
                text = arabic.shape(text)
                bad = arabic.stray(text)
                if bad:
                    rep.error(where, "Arabic characters without a presentation form: "
                              + " ".join(f"U+{c:04X}" for c in bad))
            if devanagari_runs(text):
                text = deva.convert(text, where, rep)
            if any(0xF100 <= ord(c) <= 0xF8FF and ord(c) not in deva.codes for c in text):
                rep.error(where, "private-use code points that are not syllables of devanagari_map.txt")
            conv = conversions(text)
            if conv is None:
                rep.error(where, "a '%' that starts no printf conversion (write %% for a percent sign)")
            if lang == "en":
                english[name] = (text, raw[name][0], conv)
            elif name in english:
                en_text, en_src, en_conv = english[name]
                if name in names and text != en_text:
                    rep.error(where, f"{name} must be English's (every language is named in its own language)")
                if conv is not None and en_conv is not None and conv != en_conv:
                    rep.error(where, f"conversions {' '.join(conv) or '(none)'} differ from English's "
                              f"{' '.join(en_conv) or '(none)'}")
                if text == en_text and name not in names and not allowed_same(rules, lang, name):
                    rep.warn(where, f"{name} is the same as English (same_as_english.txt lists the allowed ones)")
                if width(raw[name][0]) > 1.6 * max(width(en_src), 1):
                    rep.warn(where, f"{name} is {width(raw[name][0])} wide, English {width(en_src)}")
            table[name] = text
        if lang != "en":
            for name in names:
                if name in english:
                    table[name] = english[name][0]
        tables[lang] = table
    return ids, aliases, tables


def c_string(text):
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f'\\{ord(ch):03o}')
        elif ch == "?":
            out.append("\\?")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            same = f.read() == text
        if same:
            return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def emit(out_dir, ids, aliases, tables):
    h = ["// Generated by runtime/ui/text/gen_texts.py from ids.txt: do not edit.",
         "#pragma once", "", "enum UiTextId : int {"]
    for n, name in enumerate(ids):
        h.append(f"    {name} = {n},")
    for a, b in aliases:
        h.append(f"    {a} = {b},")
    h += ["};", "", f"constexpr int UI_TEXT_COUNT = {len(ids)};", f"constexpr int UI_LANG_COUNT = {len(LANGS)};", ""]
    write_if_changed(os.path.join(out_dir, "ui_text_ids.h"), "\n".join(h))

    c = ["// Generated by runtime/ui/text/gen_texts.py from lang/*.txt: do not edit.",
         '#include "ui/text/text_rows.h"', "", "namespace {", ""]
    for lang in LANGS:
        var = "text_" + lang.lower().replace("-", "_")
        c.append(f"const char* const {var}[UI_TEXT_COUNT] = {{")
        for name in ids:
            t = tables[lang].get(name)
            c.append(f"    {c_string(t) if t else 'nullptr'},  // {name}")
        c += ["};", ""]
    c += ["}  // namespace", "", "const UiTextRow ui_text_rows[UI_LANG_COUNT] = {"]
    for lang in LANGS:
        c.append(f'    {{"{lang}", text_{lang.lower().replace("-", "_")}}},')
    c += ["};", ""]
    write_if_changed(os.path.join(out_dir, "ui_text_tables.cpp"), "\n".join(c))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--src", required=True, help="runtime/ui/text")
    ap.add_argument("--out", help="folder for ui_text_ids.h and ui_text_tables.cpp (none: check only)")
    ap.add_argument("--lang", help="folder of the language files (default: <src>/lang)")
    args = ap.parse_args()
    rep = Report()
    ids, aliases, tables = build(args.src, args.lang or os.path.join(args.src, "lang"), rep)
    for w in rep.warnings:
        print(w, file=sys.stderr)
    for e in rep.errors:
        print(e, file=sys.stderr)
    if rep.errors:
        print(f"gen_texts: {len(rep.errors)} error(s)", file=sys.stderr)
        return 1
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        emit(args.out, ids, aliases, tables)
    return 0


if __name__ == "__main__":
    sys.exit(main())
