#!/usr/bin/env python3
"""Makes the Hindi syllable font and its map from the Devanagari of the texts.

    make_devanagari.py --src runtime/ui/text [--font-out F] [--map-out M] [--words W]

Every run of Devanagari in lang/*.txt (and in the file --words, one or more
words a line) is shaped by hb-shape (libharfbuzz-bin) on Noto Sans Devanagari
Regular (fonts-noto-core); each cluster it gives becomes one composite glyph of
the shaped glyphs at their offsets, at a private-use code point from U+F100 in
the order of the clusters' text. Writes fonts/NotoSansDevanagari-Syllables.ttf
and devanagari_map.txt ("F100 <syllable>" lines), or the paths given. The menu
draws Hindi with these glyphs because Dear ImGui does not shape text. Needs
python3-fonttools.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import gen_texts  # noqa: E402

BASE_FONT = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"
FIRST, LAST = 0xF100, 0xF7FF
FAMILY = "Noto Sans Devanagari Syllables"


def texts(src, words):
    rep = gen_texts.Report()
    out = []
    lang = os.path.join(src, "lang")
    ids, _ = gen_texts.read_ids(os.path.join(src, "ids.txt"), rep)
    for code in gen_texts.LANGS:
        for text, _ in gen_texts.read_lang(os.path.join(lang, code + ".txt"), set(ids), rep).values():
            out.append(text)
    if words:
        out += gen_texts.lines_of(words)
    if rep.errors:
        sys.exit("\n".join(rep.errors))
    return out


def shape(runs, font):
    """[(run, [(cluster text, [(glyph id, x, y)], advance)])] by hb-shape."""
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", delete=False) as f:
        f.write("\n".join(runs) + "\n")
        path = f.name
    try:
        res = subprocess.run(["hb-shape", font, "--text-file=" + path, "--output-format=json", "--no-glyph-names",
                              "--direction=ltr", "--script=deva", "--language=hi"],
                             check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    lines = [l for l in res.stdout.splitlines() if l.strip()]
    if len(lines) != len(runs):
        sys.exit(f"hb-shape gave {len(lines)} lines for {len(runs)} runs")
    shaped = []
    for run, line in zip(runs, lines):
        glyphs = json.loads(line)
        starts = sorted({g["cl"] for g in glyphs}) + [len(run)]
        clusters = []
        for a, b in zip(starts, starts[1:]):
            x, parts = 0, []
            for g in glyphs:
                if g["cl"] == a:
                    parts.append((g["g"], x + g["dx"], g["dy"]))
                    x += g["ax"]
            clusters.append((run[a:b], parts, x))
        shaped.append((run, clusters))
    return shaped


def build_font(syllables, font_in, font_out):
    from fontTools import subset
    from fontTools.ttLib import TTFont
    from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent

    font = TTFont(font_in, recalcTimestamp=False)
    order = list(font.getGlyphOrder())
    glyf, hmtx = font["glyf"], font["hmtx"]
    cmap = {}
    for cp, (parts, advance) in syllables.items():
        name = f"syl{cp:04X}"
        g = Glyph()
        g.numberOfContours = -1
        g.components = []
        for gid, x, y in parts:
            c = GlyphComponent()
            c.glyphName = order[gid]
            c.x, c.y = x, y
            c.flags = 0x4 if not g.components else 0   # ROUND_XY_TO_GRID on the first, as fontTools writes
            g.components.append(c)
        glyf[name] = g   # appends name to the font's glyph order
        g.recalcBounds(glyf)
        hmtx[name] = (advance, getattr(g, "xMin", 0))
        cmap[cp] = name
    for table in font["cmap"].tables:
        if table.isUnicode():
            table.cmap.update(cmap)
    for rec in font["name"].names:
        if rec.nameID in (1, 4, 16):
            rec.string = FAMILY if rec.nameID != 4 else FAMILY + " Regular"
        elif rec.nameID == 6:
            rec.string = FAMILY.replace(" ", "") + "-Regular"
    opts = subset.Options()
    opts.layout_features = []
    opts.hinting = False
    opts.notdef_outline = True
    opts.name_IDs = ["*"]
    opts.recalc_timestamp = False
    sub = subset.Subsetter(opts)
    sub.populate(unicodes=list(cmap))
    sub.subset(font)
    font["head"].modified = font["head"].created
    font.save(font_out, reorderTables=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--src", required=True)
    ap.add_argument("--font-out")
    ap.add_argument("--map-out")
    ap.add_argument("--words", help="more text to shape (a file)")
    ap.add_argument("--base-font", default=BASE_FONT)
    args = ap.parse_args()
    runs = sorted({t[s:e] for t in texts(args.src, args.words) for s, e in gen_texts.devanagari_runs(t)})
    shaped = shape(runs, args.base_font) if runs else []
    glyphs = {}
    for _, clusters in shaped:
        for text, parts, advance in clusters:
            glyphs.setdefault(text, (parts, advance))
    if len(glyphs) > LAST - FIRST + 1:
        sys.exit(f"{len(glyphs)} syllables do not fit U+{FIRST:04X}..U+{LAST:04X}")
    cps = {text: FIRST + i for i, text in enumerate(sorted(glyphs))}

    # The build splits a run by the longest syllable of the map: it must give
    # hb-shape's clusters.
    longest = max((len(t) for t in cps), default=0)
    for run, clusters in shaped:
        i, got = 0, []
        while i < len(run):
            n = next(n for n in range(min(longest, len(run) - i), 0, -1) if run[i:i + n] in cps)
            got.append(run[i:i + n])
            i += n
        if got != [c[0] for c in clusters]:
            sys.exit(f"\"{run}\": the longest-syllable split {got} is not hb-shape's clusters")

    # Both files are made beside their places first and put there only once
    # both are whole: a failed run leaves the old pair, which match each other.
    map_out = args.map_out or os.path.join(args.src, "devanagari_map.txt")
    font_out = args.font_out or os.path.join(args.src, "fonts", "NotoSansDevanagari-Syllables.ttf")
    map_tmp, font_tmp = map_out + ".tmp", font_out + ".tmp"
    try:
        with open(map_tmp, "w", encoding="utf-8") as f:
            f.write("# The Hindi syllable font's code points: made by tools/make_devanagari.py, do not edit.\n")
            for text, cp in sorted(cps.items(), key=lambda kv: kv[1]):
                f.write(f"{cp:04X} {text}\n")
        build_font({cp: glyphs[t] for t, cp in cps.items()}, args.base_font, font_tmp)
    except BaseException:
        for tmp in (map_tmp, font_tmp):
            if os.path.exists(tmp):
                os.unlink(tmp)
        raise
    os.replace(font_tmp, font_out)
    os.replace(map_tmp, map_out)
    print(f"make_devanagari: {len(cps)} syllables from {len(runs)} runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
