#!/usr/bin/env python3
"""The glyph labels' referee: lays a text out by the label rules over
fontTools' reading of the font (cap height from 'H', advances, pair kerning
of the first GPOS pair subtable that covers the first glyph, fitting, centring,
emboldening pad) and renders it with Pillow (FreeType).

usage: label_ref.py FONT TEXT CX CY CAP MAXW SIZE
prints: "box X0 Y0 X1 Y1 PAD" (the ink box of the outlines in canvas pixels,
y down, before emboldening), then SIZE rows of SIZE digits: 1 where Pillow's
emboldened rendering covers at least half the pixel."""
import math
import sys

from fontTools.ttLib import TTFont
from PIL import Image, ImageChops, ImageDraw, ImageFont


def pair_kern(font, a, b):
    if "GPOS" not in font:
        return 0
    for lookup in font["GPOS"].table.LookupList.Lookup:
        if lookup.LookupType != 2:
            continue
        for st in lookup.SubTable:
            cov = st.Coverage.glyphs
            if a not in cov:
                continue
            if st.ValueFormat1 != 4 or st.ValueFormat2 != 0:
                return 0
            if st.Format == 1:
                for rec in st.PairSet[cov.index(a)].PairValueRecord:
                    if rec.SecondGlyph == b:
                        return rec.Value1.XAdvance
                continue
            c1 = st.ClassDef1.classDefs.get(a, 0) if st.ClassDef1 else 0
            c2 = st.ClassDef2.classDefs.get(b, 0) if st.ClassDef2 else 0
            v = st.Class1Record[c1].Class2Record[c2].Value1
            return getattr(v, "XAdvance", 0) or 0
    return 0


def main():
    path, text = sys.argv[1], sys.argv[2]
    cx, cy, cap, maxw = (float(v) for v in sys.argv[3:7])
    size = int(sys.argv[7])
    font = TTFont(path)
    cmap = font.getBestCmap()
    glyf, hmtx = font["glyf"], font["hmtx"]
    names = [cmap[ord(ch)] for ch in text]
    h_glyph = glyf[cmap[ord("H")]]
    H = h_glyph.yMax if h_glyph.yMax > 0 else 1400
    pad = math.floor((cap / 14 if len(text) <= 2 else cap / 30) + 0.5)
    scale = cap / H
    width = 0.0
    for i, g in enumerate(names):
        width += hmtx[g][0] * scale
        if i + 1 < len(names):
            width += pair_kern(font, g, names[i + 1]) * scale
    room = maxw - 2 * pad
    if room < width:
        scale *= room / width
        width = room
    base = cy + H * scale / 2
    pen = cx - width / 2
    pens = []
    box = [1e9, 1e9, -1e9, -1e9]
    for i, g in enumerate(names):
        pens.append(pen)
        gl = glyf[g]
        if gl.numberOfContours:
            box[0] = min(box[0], pen + gl.xMin * scale)
            box[2] = max(box[2], pen + gl.xMax * scale)
            box[1] = min(box[1], base - gl.yMax * scale)
            box[3] = max(box[3], base - gl.yMin * scale)
        pen += hmtx[g][0] * scale
        if i + 1 < len(names):
            pen += pair_kern(font, g, names[i + 1]) * scale

    # Pillow at four times the size, each character at its pen position on
    # the baseline, then averaged down to coverage per canvas pixel.
    k = 4
    em = font["head"].unitsPerEm
    pil = ImageFont.truetype(path, size=max(1, round(scale * em * k)))
    margin = pad + 2
    big = Image.new("L", ((size + 2 * margin) * k, (size + 2 * margin) * k), 0)
    draw = ImageDraw.Draw(big)
    for ch, x in zip(text, pens):
        draw.text(((x + margin) * k, (base + margin) * k), ch, fill=255, font=pil, anchor="ls")
    img = big.resize((size + 2 * margin, size + 2 * margin), Image.BOX)
    grown = img
    for dy in range(-pad, pad + 1):
        for dx in range(-pad, pad + 1):
            if dx * dx + dy * dy <= pad * pad and (dx or dy):
                grown = ImageChops.lighter(grown, ImageChops.offset(img, dx, dy))
    grown = grown.crop((margin, margin, margin + size, margin + size))
    px = grown.load()
    print("box %.4f %.4f %.4f %.4f %d" % (box[0], box[1], box[2], box[3], pad))
    for y in range(size):
        print("".join("1" if px[x, y] >= 128 else "0" for x in range(size)))


if __name__ == "__main__":
    main()
