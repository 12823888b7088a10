// The glyph canvas: shapes and composition against the painter's arithmetic
// done by hand, and labels against fontTools' metrics and Pillow's rendering
// of the same text (tests/label_ref.py).
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run.h"
#include "ui/glyphs/glyphs.h"

namespace {

// The canvas lives on the heap because its two layers hold 128 x 128 floats each, 128 KiB together
// whatever side is asked for. make_unique zeroes it and glyph_clear then sets the side.
std::unique_ptr<GlyphCanvas> canvas(int size)
{
    auto c = std::make_unique<GlyphCanvas>();
    glyph_clear(c.get(), size);
    return c;
}

// Truncates to the pixel that contains the point, so 52 - 23.8 - 3 = 25.2 reads row 25. There is
// no bounds check: both coordinates must lie in 0 up to, but not including, size.
float at(const float* layer, int size, float x, float y) { return layer[(int)y * size + (int)x]; }

// The outline's 0.3 x 255 = 76.5 is expected as alpha 77 in the composition cases below.
const GlyphLook kLook = {{245, 245, 245}, {120, 120, 120}, {0, 0, 0}, 0.3f, 4};

TEST(GlyphCanvas, RingsCoverTheirAnnulusAndAZeroRingIsADisc)
{
    // Distances of pixel centres from (50, 50); r = 32.
    const float r = 32;
    // A ring_w of r / 4 = 8 makes a ring 16 thick, so its inner radius is 32 - 16 = 16, the 0.5 r
    // used below.
    for (float ring : {0.f, r / 4}) {
        auto c = canvas(100);
        glyph_circle(c.get(), 50, 50, r, ring);
        for (int y = 0; y < 100; y++)
            for (int x = 0; x < 100; x++) {
                float d = hypotf(x + 0.5f - 50, y + 0.5f - 50), v = c->body[y * 100 + x];
                // For the disc, -1 makes the lower bound true at the very centre and the hole's
                // condition impossible, so one pair of checks serves both shapes.
                float inner = ring > 0 ? 0.5f * r : -1;
                // Pixels within half a pixel of an edge match neither condition, since their
                // coverage may be partial; all others must be exactly 1 or 0.
                if (d < r - 0.5f && d > inner + 0.5f) {
                    ASSERT_EQ(v, 1.f) << "ring " << ring << " at " << x << "," << y;
                }
                if (d > r + 0.5f || d < inner - 0.5f) {
                    ASSERT_EQ(v, 0.f) << "ring " << ring << " at " << x << "," << y;
                }
                ASSERT_EQ(c->mark[y * 100 + x], 0.f);
            }
    }
}

TEST(GlyphCanvas, CompositionOfEmptyFullMarkedAndOutlinedPixels)
{
    auto c = canvas(64);
    // The buffer starts as 0xAA so that a byte the composition fails to write shows up as a
    // difference from 0.
    std::vector<uint8_t> px(64 * 64 * 4, 0xAA);
    glyph_compose(c.get(), px.data(), 64 * 4, &kLook);
    for (uint8_t b : px)
        ASSERT_EQ(b, 0) << "an empty canvas is transparent black";

    // A solid body over the columns 0..29, marked on the rows 0..9.
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 30; x++) {
            c->body[y * 64 + x] = 1;
            c->mark[y * 64 + x] = y < 10 ? 1.f : 0.f;
        }
    glyph_compose(c.get(), px.data(), 64 * 4, &kLook);
    struct Case {
        int x, y;
        uint8_t rgba[4];
        const char* what;
    };
    // Row 30 is far from the marked rows and the canvas border, so only the body's edge matters
    // there. The outline's reach of 4 counts from the last body column, 29: column 33 is 4 away
    // and still painted, column 34 is 5 away and empty.
    const Case cases[] = {
        {10, 30, {245, 245, 245, 255}, "full body, no mark: the body colour"},
        {10, 5, {120, 120, 120, 255}, "full body under a full mark: the mark colour"},
        {31, 30, {0, 0, 0, 77}, "two pixels out (centre 31.5 from the edge at 30): 0.3 x 255"},
        {33, 30, {0, 0, 0, 77}, "four pixels out: still inside the outline's radius"},
        {34, 30, {0, 0, 0, 0}, "five pixels out: nothing"},
    };
    for (const Case& k : cases) {
        const uint8_t* p = &px[(k.y * 64 + k.x) * 4];
        for (int ch = 0; ch < 4; ch++)
            EXPECT_EQ(p[ch], k.rgba[ch]) << k.what << ", channel " << ch;
    }

    // The same canvas and buffer are used again, so the pixel at column 31 still holds alpha 77
    // from the call before and must be overwritten with 0.
    GlyphLook none = kLook;
    none.outline = -1;
    glyph_compose(c.get(), px.data(), 64 * 4, &none);
    EXPECT_EQ(px[(30 * 64 + 31) * 4 + 3], 0) << "no outline with a negative radius";
}

TEST(GlyphCanvas, CompositionWritesRowsAtTheGivenStride)
{
    auto c = canvas(8);
    // Fills the whole array and not just the first 8 x 8 values, which is simpler and makes each
    // pixel of the small canvas solid.
    for (float& v : c->body)
        v = 1;
    // Rows are 40 bytes apart but hold 8 x 4 = 32 bytes of pixels; the 8 bytes left over keep 0x11
    // unless a row is written too long.
    std::vector<uint8_t> px(8 * 40, 0x11);
    glyph_compose(c.get(), px.data(), 40, &kLook);
    for (int y = 0; y < 8; y++) {
        EXPECT_EQ(px[y * 40 + 31], 255) << "row " << y << " alpha of the last pixel";
        for (int x = 32; x < 40; x++)
            ASSERT_EQ(px[y * 40 + x], 0x11) << "the gap after row " << y << " is not written";
    }
}

// Where each shape's arithmetic puts body and mark, probed at pixels well
// inside or outside (s = 80 at the centre of a 104 canvas, no font).
TEST(GlyphCanvas, ShapesPaintWhereTheirGeometrySays)
{
    // With s = 80 the fractions in the case names become pixels: the round button's radius is 40,
    // and the d-pad's 0.2976 s is 23.8.
    const GlyphBox b{52, 52, 80, 80};
    struct Probe {
        float x, y;
        int layer;   // 0 body, 1 mark
        float want;
    };
    struct Case {
        const char* what;
        // The drawing lambdas capture nothing, which is what lets them convert to this plain
        // function pointer.
        void (*draw)(GlyphCanvas*, GlyphBox);
        std::vector<Probe> probes;
    };
    // Probes lie on both sides of an edge. The tab, for example, uses its own box of 40 by 90:
    // half width 45, so 43 is inside and 46 outside; half height 20, so 22 is outside. The point
    // 44 left and 19 up fits the plain box, but is about 9.9 from the corner's centre at (37, 12),
    // beyond the corner radius of 8, and so must be empty.
    const Case cases[] = {
        {"round: disc of radius s/2", [](GlyphCanvas* c, GlyphBox g) { glyph_round(c, g, nullptr); },
         {{52, 52, 0, 1}, {52 + 38, 52, 0, 1}, {52 + 42, 52, 0, 0}, {52 + 30, 52 + 30, 0, 0}}},
        {"tab: box w/2 x s/2, corners 0.2 s", [](GlyphCanvas* c, GlyphBox g) { glyph_tab(c, {g.cx, g.cy, 40, 90}, "-"); },
         {{52 - 43, 52, 0, 1}, {52 - 46, 52, 0, 0}, {52, 52 - 22, 0, 0}, {52 - 44, 52 - 19, 0, 0}}},
        {"cross: two capsules through the centre", [](GlyphCanvas* c, GlyphBox g) { glyph_ps_face(c, g, 0); },
         {{52, 52, 1, 1}, {52 + 15, 52 + 15, 1, 1}, {52 + 15, 52, 1, 0}}},
        {"circle face: outline of radius 1.05 d (16.8)", [](GlyphCanvas* c, GlyphBox g) { glyph_ps_face(c, g, 1); },
         {{52, 52, 1, 0}, {52 + 16.8f, 52, 1, 1}, {52 + 24, 52, 1, 0}}},
        {"d-pad up: tip 0.09 s above y = cy - 0.2976 s", [](GlyphCanvas* c, GlyphBox g) { glyph_dpad(c, g, 1); },
         {{52, 52 - 23.8f - 3, 1, 1}, {52, 52 - 23.8f - 8, 1, 0}, {52, 52 + 23.8f, 1, 0}, {52, 52, 0, 1}}},
        {"key cap, one arrow right at the centre", [](GlyphCanvas* c, GlyphBox g) { glyph_keycap(c, g, nullptr, 8); },
         {{52 + 8, 52, 1, 1}, {52 - 20, 52, 1, 0}, {52 + 28, 52 + 28, 0, 1}, {52 + 35, 52, 0, 0}}},
        {"key cap, four arrows in a cross", [](GlyphCanvas* c, GlyphBox g) { glyph_keycap(c, g, nullptr, 15); },
         {{52, 52 - 15.4f, 1, 1}, {52, 52 + 15.4f, 1, 1}, {52 - 18.2f, 52, 1, 1}, {52 + 18.2f, 52, 1, 1}, {52, 52, 1, 0}}},
        {"mouse, left button lit", [](GlyphCanvas* c, GlyphBox g) { glyph_mouse(c, g, 1); },
         {{52 - 12, 52 - 20, 1, 1}, {52 + 12, 52 - 20, 1, 0}, {52 - 12, 52 + 20, 1, 0}}},
        {"mouse, right button lit", [](GlyphCanvas* c, GlyphBox g) { glyph_mouse(c, g, 3); },
         {{52 + 12, 52 - 20, 1, 1}, {52 - 12, 52 - 20, 1, 0}}},
        {"mouse, side button 4 at ys = cy + 0.09 s", [](GlyphCanvas* c, GlyphBox g) { glyph_mouse(c, g, 4); },
         {{52 - 18, 52 + 7.2f, 1, 1}, {52 - 18, 52 + 19.8f, 1, 0}, {52 + 10, 52 + 7.2f, 1, 0}}},
    };
    for (const Case& k : cases) {
        auto c = canvas(104);
        k.draw(c.get(), b);
        for (const Probe& p : k.probes) {
            const float* layer = p.layer ? c->mark : c->body;
            // Exact comparison works because the probes avoid edges, where coverage would be a
            // fraction.
            EXPECT_EQ(at(layer, 104, p.x, p.y), p.want) << k.what << " at " << p.x << "," << p.y
                                                        << (p.layer ? " (mark)" : " (body)");
        }
    }
}

// ---- labels ----

struct Font {
    // Owned here, and it must outlive each label drawn, because the painter reads the font from
    // this memory.
    uint8_t* data = nullptr;
    Font()
    {
        uint64_t n = 0;
        // Only loads the file. The test checks the pointer and then selects the font itself, so a
        // missing file is reported there.
        data = plat_file_read(GLYPH_ROBOTO, &n);
    }
    ~Font()
    {
        // The font is deselected before its memory is freed, so that no later label can read freed
        // data.
        glyph_font_set(nullptr);
        free(data);
    }
};

// What the Python script reports: the text's box as left, top, right, bottom, the thickening added
// on each side (pad), and one string of characters per pixel row, where '1' is ink.
struct Reference {
    float box[4] = {0, 0, 0, 0};
    int pad = 0;
    std::vector<std::string> mask;
};

// Runs the script on the same text, centre, cap height and room as the shape under test, then
// parses one "box" line followed by the mask rows.
Reference reference(const char* text, GlyphBox at_, float cap, float maxw, int size)
{
    char a[4][32];
    snprintf(a[0], sizeof a[0], "%.4f", at_.cx);
    snprintf(a[1], sizeof a[1], "%.4f", at_.cy);
    snprintf(a[2], sizeof a[2], "%.6f", cap);
    snprintf(a[3], sizeof a[3], "%.6f", maxw);
    RunResult r = run_program({GLYPH_PYTHON, GLYPH_LABEL_REF, GLYPH_ROBOTO, text, a[0], a[1], a[2], a[3],
                               std::to_string(size)});
    Reference ref;
    // Failures here are EXPECTs, as gtest's ASSERT macros need a function returning void. The
    // caller therefore has to check the mask's size before indexing it.
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream in(r.out);
    std::string word;
    in >> word >> ref.box[0] >> ref.box[1] >> ref.box[2] >> ref.box[3] >> ref.pad;
    EXPECT_EQ(word, "box") << r.out.substr(0, 200);
    std::string line;
    // Consumes the rest of the "box" line; without this the mask would start with an empty row and
    // be shifted down by one.
    std::getline(in, line);
    while (std::getline(in, line))
        ref.mask.push_back(line);
    EXPECT_EQ(ref.mask.size(), (size_t)size);
    return ref;
}

TEST(GlyphLabels, CapHeightCentreAndShapeAgreeWithFontToolsAndPillow)
{
    // The reference cannot be made without the interpreter, so the test is skipped and not failed.
    if (!*GLYPH_PYTHON)
        GTEST_SKIP() << "no python3 with fontTools and Pillow";
    Font f;
    ASSERT_NE(f.data, nullptr) << GLYPH_ROBOTO;
    ASSERT_EQ(glyph_font_set(f.data), 1);
    struct Case {
        const char* text;
        int kind;   // 0 round, 1 tab, 2 key cap
        GlyphBox b;
        // These repeat each shape's own arithmetic and must change with it. The tab "LB" with s =
        // 60 and w = 92 has a cap height of 25.2 and a room of 92 - 12 = 80.
        float cap, maxw;   // as the shape passes them to its label
    };
    const Case cases[] = {
        {"H", 0, {52, 52, 80, 80}, 80 * 0.52f, 0.76f * 80},
        {"A", 0, {47.5f, 55, 71, 71}, 71 * 0.52f, 0.76f * 71},
        {"LB", 1, {52, 52, 60, 92}, 0.42f * 60, 92 - 0.2f * 60},
        {"RT", 1, {52.5f, 51.5f, 57, 85}, 0.42f * 57, 85 - 0.2f * 57},
        {"WASD", 2, {52, 52, 80, 98}, 80 * 0.32f, 2 * 49 - 0.16f * 80},
        {"PgUp", 2, {52, 52, 84, 90}, 84 * 0.32f, 2 * 45 - 0.16f * 84},
        // Wider than its room: scaled down to fit.
        {"Space", 2, {52, 52, 80, 60}, 80 * 0.32f, 2 * 30 - 0.16f * 80},
    };
    for (const Case& k : cases) {
        auto c = canvas(104);
        if (k.kind == 0)
            glyph_round(c.get(), k.b, k.text);
        else if (k.kind == 1)
            glyph_tab(c.get(), k.b, k.text);
        else
            glyph_keycap(c.get(), k.b, k.text, 0);
        Reference ref = reference(k.text, k.b, k.cap, k.maxw, 104);
        ASSERT_EQ(ref.mask.size(), 104u) << k.text;

        // Ink where the mark covers half a pixel or more.
        int x0 = 104, x1 = -1, y0 = 104, y1 = -1, inter = 0, uni = 0;
        for (int y = 0; y < 104; y++)
            for (int x = 0; x < 104; x++) {
                bool ours = c->mark[y * 104 + x] >= 0.5f, theirs = ref.mask[y][x] == '1';
                if (ours) {
                    x0 = x < x0 ? x : x0, x1 = x > x1 ? x : x1;
                    y0 = y < y0 ? y : y0, y1 = y > y1 ? y : y1;
                }
                inter += ours && theirs;
                uni += ours || theirs;
            }
        // With no ink x1 keeps its start value of -1. Stopping here also guarantees that uni is
        // above 0 for the division further down.
        ASSERT_GE(x1, 0) << k.text << ": nothing drawn";
        // The last pixel is included, hence the + 1: ink on columns 40..63 has its centre at 52.
        float cx = (x0 + x1 + 1) / 2.f, cy = (y0 + y1 + 1) / 2.f;
        EXPECT_NEAR(cx, (ref.box[0] + ref.box[2]) / 2, 1.0) << k.text << ": horizontal centre";
        EXPECT_NEAR(cy, (ref.box[1] + ref.box[3]) / 2, 1.0) << k.text << ": vertical centre";
        EXPECT_NEAR(x1 + 1 - x0, ref.box[2] - ref.box[0] + 2 * ref.pad, 1.0) << k.text << ": width";
        EXPECT_NEAR(y1 + 1 - y0, ref.box[3] - ref.box[1] + 2 * ref.pad, 1.0) << k.text << ": height";
        // Intersection over union catches wrong letters or strokes that happen to fill the right
        // box.
        EXPECT_GE((double)inter / uni, 0.9) << k.text << ": IoU with Pillow's rendering";
        // "H" is flat at top and bottom, so its height is the cap height itself: 80 x 0.52 = 41.6,
        // plus the padding.
        if (!strcmp(k.text, "H")) {
            EXPECT_NEAR(y1 + 1 - y0, k.cap + 2 * ref.pad, 1.0) << "the cap height of 'H', emboldened on both sides";
        }
        if (!strcmp(k.text, "Space")) {
            // The room is 60 - 12.8 = 47.2, and the thickening on both sides has to fit into it as
            // well; 0.01 allows for the rounding of the printed numbers.
            EXPECT_LE(ref.box[2] - ref.box[0], k.maxw - 2 * ref.pad + 0.01f) << "fitted into its room";
        }
    }
}

TEST(GlyphLabels, WithoutAUsableFontOnlyShapesAreDrawn)
{
    const GlyphBox b{52, 52, 80, 80};
    // Passing null also drops whichever font an earlier test may have selected.
    EXPECT_EQ(glyph_font_set(nullptr), 0);
    auto e = canvas(104);
    glyph_round(e.get(), b, "A");
    // Coverage is not negative, so a sum of exactly 0 means that no pixel was marked.
    float marks = 0;
    for (float v : e->mark)
        marks += v;
    EXPECT_EQ(marks, 0.f) << "no font: no label";
    EXPECT_EQ(e->body[52 * 104 + 52], 1.f) << "but the shape";
    // The first four bytes, 1, 2, 3 and 0, match no font signature, so the data must be refused.
    static const uint8_t junk[64] = {1, 2, 3};
    EXPECT_EQ(glyph_font_set(junk), 0);
}

}  // namespace
