// The glyph painter: shapes by signed distance, one pixel of anti-aliasing,
// combined by maximum into two coverage layers; text labels rasterised by
// stb_truetype and emboldened; composition into RGBA8 with a soft outline.
#include <math.h>
#include <string.h>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

#include "ui/glyphs/glyphs.h"
#include "ui/glyphs/glyphs_internal.h"

namespace {

// The tag decides how sd reads the numbers in Shape::p. SH_TRI has no case label of its own there
// and is handled by the default branch.
enum ShapeType { SH_CIRCLE = 0, SH_BOX = 1, SH_SEG = 2, SH_TRI = 3 };

// Lengths are in canvas pixels, with y growing downwards. The helpers below fill it by aggregate
// initialisation, so entries of p that a shape doesn't use are zero.
struct Shape {
    ShapeType t;
    float p[6];   // centre (circle), centre and half extents (box), ends (segment), corners (triangle)
    float r;      // radius, or corner rounding
    float ring;   // half thickness of an outline centred on the edge; 0 filled
};

stbtt_fontinfo g_font;
int g_font_ok;
// Scratch shared by every call of label, so two labels can't be drawn at the same time, even into
// different canvases.
float g_t[GLYPH_CANVAS_MAX * GLYPH_CANVAS_MAX];   // the label layer before emboldening
// Holds 16384 pixels, for instance 128 by 128. label skips a character whose box needs more, but
// still advances past it.
unsigned char g_bitmap[16384];                    // one character

float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
float maxf(float a, float b) { return a > b ? a : b; }
float minf(float a, float b) { return a < b ? a : b; }

// Distance from (x, y) to the nearest point of the segment. h is the projection along it, clamped
// to 0..1 so that points beyond an end measure to that end: for (0,0)-(10,0) and the point (13,4),
// h is 1.3 clamped to 1 and the result is 5. The tiny floor on the divisor lets a segment of zero
// length act as a point.
float sd_seg(float x, float y, float x0, float y0, float x1, float y1)
{
    float ax = x - x0, ay = y - y0, bx = x1 - x0, by = y1 - y0;
    float h = clampf((ax * bx + ay * by) / maxf(bx * bx + by * by, 0.000001f), 0.f, 1.f);
    float dx = ax - h * bx, dy = ay - h * by;
    return sqrtf(dx * dx + dy * dy);
}

// Signed distance to the edge of s: negative inside, zero on the edge, positive outside. fill
// depends on that sign and on the unit being one pixel.
float sd(const Shape& s, float x, float y)
{
    const float* p = s.p;
    float d;
    switch (s.t) {
    case SH_CIRCLE: {
        float dx = x - p[0], dy = y - p[1];
        d = sqrtf(dx * dx + dy * dy) - s.r;
        break;
    }
    case SH_BOX: {
        // The half extents are shrunk by the corner radius here and the radius is taken off again
        // below, so rounding doesn't change the outer size. With half extent 10 and radius 2, a
        // point 10 to the right of the centre gives qx = 2 and d = 2 - 2 = 0, still on the edge.
        float qx = fabsf(x - p[0]) - p[2] + s.r, qy = fabsf(y - p[1]) - p[3] + s.r;
        float ox = maxf(qx, 0.f), oy = maxf(qy, 0.f);
        // The root is the distance when outside the shrunken box; the minf term is the negative
        // depth when inside. One of the two is zero at any point.
        d = sqrtf(ox * ox + oy * oy) + minf(maxf(qx, qy), 0.f) - s.r;
        break;
    }
    case SH_SEG:
        d = sd_seg(x, y, p[0], p[1], p[2], p[3]) - s.r;
        break;
    default: {
        // Unsigned distance to the nearest of the three edges; the cross products below supply the
        // sign.
        float e = minf(minf(sd_seg(x, y, p[0], p[1], p[2], p[3]), sd_seg(x, y, p[2], p[3], p[4], p[5])),
                       sd_seg(x, y, p[4], p[5], p[0], p[1]));
        // Inside when the point is on the same side of all three edges, either winding.
        float c0 = (p[2] - p[0]) * (y - p[1]) - (p[3] - p[1]) * (x - p[0]);
        float c1 = (p[4] - p[2]) * (y - p[3]) - (p[5] - p[3]) * (x - p[2]);
        float c2 = (p[0] - p[4]) * (y - p[5]) - (p[1] - p[5]) * (x - p[4]);
        int inside = (c0 >= 0 && c1 >= 0 && c2 >= 0) || (c0 <= 0 && c1 <= 0 && c2 <= 0);
        // A positive r grows the triangle outwards by r and rounds its corners, unlike the box,
        // whose size includes the rounding.
        d = (inside ? -e : e) - s.r;
        break;
    }
    }
    // Folding the distance about the edge leaves a band reaching ring to both sides, so the line
    // is 2 * ring wide and the shape grows outwards by ring.
    return s.ring > 0 ? fabsf(d) - s.ring : d;
}

// Paints s into a layer; with a clip, only where the clip shape covers too.
void fill(const GlyphCanvas* c, float* layer, const Shape& s, const Shape* clip = nullptr)
{
    const int n = c->size;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            // Sampled at the pixel's centre, so pixel 0 covers coordinates 0 to 1.
            float px = x + 0.5f, py = y + 0.5f, d = sd(s, px, py);
            // The larger of two signed distances is the intersection of the shapes, so the clip's
            // edge gets the same soft step as the shape's own.
            if (clip)
                d = maxf(d, sd(*clip, px, py));
            // Coverage falls from 1 to 0 over one pixel across the edge: d = -0.5 gives 1, d = 0
            // gives 0.5 and d = 0.5 gives 0.
            float v = clampf(0.5f - d, 0.f, 1.f);
            float& o = layer[y * n + x];
            // Taking the maximum keeps the layer within 0..1 where shapes overlap and makes the
            // order of painting irrelevant. It also means that paint can't be removed except by
            // glyph_clear.
            o = maxf(o, v);
        }
}

Shape circle(float cx, float cy, float r, float ring = 0) { return Shape{SH_CIRCLE, {cx, cy}, r, ring}; }
Shape box(float cx, float cy, float hx, float hy, float r, float ring = 0)
{
    return Shape{SH_BOX, {cx, cy, hx, hy}, r, ring};
}
Shape seg(float x0, float y0, float x1, float y1, float r) { return Shape{SH_SEG, {x0, y0, x1, y1}, r, 0}; }

// A filled triangle pointing along one direction bit (1 up, 2 down, 4 left,
// 8 right): its tip h from (x, y), its base 0.7 h behind, h to either side.
void arrow(GlyphCanvas* c, float x, float y, float h, int dir)
{
    // Up is the starting value, so any dir other than 2, 4 or 8 points up. Callers must pass a
    // single bit, not a mask.
    float ux = 0, uy = -1;   // towards the tip
    if (dir == 2)
        uy = 1;
    else if (dir == 4)
        ux = -1, uy = 0;
    else if (dir == 8)
        ux = 1, uy = 0;
    // For h = 10 at (50, 50) pointing up, the tip is at (50, 40) and the base lies at y = 57, from
    // x = 40 to x = 60.
    float tx = x + ux * h, ty = y + uy * h, bx = x - ux * 0.7f * h, by = y - uy * 0.7f * h;
    float sx = -uy * h, sy = ux * h;   // half the base, across
    Shape t{SH_TRI, {tx, ty, bx - sx, by - sy, bx + sx, by + sy}, 0, 0};
    fill(c, c->mark, t);
}

// Text centred at (cx, cy) with the cap height of 'H' at cap pixels, fitted
// into max_w less twice the emboldening, emboldened into the mark layer.
void label(GlyphCanvas* c, const char* text, float cx, float cy, float cap, float max_w)
{
    const int n = c->size;
    const size_t len = text ? strlen(text) : 0;
    // Radius of the emboldening in pixels. Labels of one or two characters get a heavier stroke: a
    // cap height of 42 gives 3 for "LB" but 1 for "Esc".
    const int pad = (int)lroundf(len <= 2 ? cap / 14.f : cap / 30.f);
    memset(g_t, 0, sizeof(float) * (size_t)n * n);
    // Without a font or text the mark layer stays as it was, so the button's body is drawn with no
    // label.
    if (!g_font_ok || !len)
        return;
    int x0, y0, x1, y1;
    // Top of 'H' above the baseline in font units, which turns cap into a scale; 1400 stands in
    // when the font has no usable box for 'H'.
    float H = stbtt_GetCodepointBox(&g_font, 'H', &x0, &y0, &x1, &y1) && y1 > 0 ? (float)y1 : 1400.f;
    float scale = cap / H;
    // Measures the line with the same advances and kerning as the drawing loop below. The two must
    // stay in step or the text is no longer centred.
    float width = 0;
    for (size_t i = 0; i < len; i++) {
        int adv, lsb;
        stbtt_GetCodepointHMetrics(&g_font, (unsigned char)text[i], &adv, &lsb);
        width += adv * scale;
        if (i + 1 < len)
            width += stbtt_GetCodepointKernAdvance(&g_font, (unsigned char)text[i], (unsigned char)text[i + 1]) * scale;
    }
    // Emboldening adds pad pixels on each side, so that much is set aside before fitting.
    float room = max_w - 2.f * pad;
    if (room <= 0 || width <= 0)
        return;
    // Shrinks the text in both directions: a width of 50 in a room of 40 multiplies the scale by
    // 0.8, and the cap height with it.
    if (room < width) {
        scale *= room / width;
        width = room;
    }
    // Baseline half a cap height below the centre, computed from the final scale so that shrunken
    // text stays centred vertically.
    const float base = cy + H * scale / 2.f;
    // Whole pixels place the bitmap, while the fraction goes to the rasteriser; rounding it away
    // would make the spacing uneven.
    const int iy = (int)floorf(base);
    const float fy = base - iy;
    float pen = cx - width / 2.f;
    for (size_t i = 0; i < len; i++) {
        const int ch = (unsigned char)text[i];
        const int ix = (int)floorf(pen);
        const float fx = pen - ix;
        int bx0, by0, bx1, by1;
        // The box is relative to the pen's whole pixel on the baseline, so by0 is negative for
        // parts above the baseline.
        stbtt_GetCodepointBitmapBoxSubpixel(&g_font, ch, scale, scale, fx, fy, &bx0, &by0, &bx1, &by1);
        const int w = bx1 - bx0, h = by1 - by0;
        // A space has an empty box and draws nothing, but the pen still moves on below.
        if (w > 0 && h > 0 && w * h <= (int)sizeof g_bitmap) {
            stbtt_MakeCodepointBitmapSubpixel(&g_font, g_bitmap, w, h, w, scale, scale, fx, fy, ch);
            for (int y = 0; y < h; y++) {
                const int cy_ = iy + by0 + y;
                if (cy_ < 0 || cy_ >= n)
                    continue;
                for (int x = 0; x < w; x++) {
                    const int cx_ = ix + bx0 + x;
                    if (cx_ < 0 || cx_ >= n)
                        continue;
                    float& t = g_t[cy_ * n + cx_];
                    // Boxes of neighbouring characters can overlap, and the maximum keeps one from
                    // erasing the other.
                    t = maxf(t, g_bitmap[y * w + x] / 255.f);
                }
            }
        }
        int adv, lsb;
        stbtt_GetCodepointHMetrics(&g_font, ch, &adv, &lsb);
        pen += adv * scale;
        if (i + 1 < len)
            pen += stbtt_GetCodepointKernAdvance(&g_font, ch, (unsigned char)text[i + 1]) * scale;
    }
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            // Emboldening: each pixel takes the strongest coverage within pad pixels. The result
            // goes to the mark layer and not back into g_t, since writing in place would let the
            // growth spread.
            float m = 0;
            for (int dy = -pad; dy <= pad && m < 1; dy++) {
                const int yy = y + dy;
                if (yy < 0 || yy >= n)
                    continue;
                for (int dx = -pad; dx <= pad; dx++) {
                    const int xx = x + dx;
                    // A round reach, not a square one: with pad = 1 the four direct neighbours
                    // count and the diagonals, at 2 > 1, don't. With pad = 0 the text is copied as
                    // it is.
                    if (xx >= 0 && xx < n && dx * dx + dy * dy <= pad * pad)
                        m = maxf(m, g_t[yy * n + xx]);
                }
            }
            float& o = c->mark[y * n + x];
            o = maxf(o, m);
        }
}

}  // namespace

// Has to come before each new picture, because painting only ever raises coverage. size is clamped
// to 1..GLYPH_CANVAS_MAX, which keeps the painters' indices within g_t as well.
void glyph_clear(GlyphCanvas* c, int size)
{
    c->size = size < 1 ? 1 : size > GLYPH_CANVAS_MAX ? GLYPH_CANVAS_MAX : size;
    memset(c->body, 0, sizeof c->body);
    memset(c->mark, 0, sizeof c->mark);
}

// The ring is centred at r - ring_w with half thickness ring_w, so its outer edge stays at r: r =
// 15 and ring_w = 5 leave a hole of radius 5.
void glyph_circle(GlyphCanvas* c, float cx, float cy, float r, float ring_w)
{
    fill(c, c->body, ring_w > 0 ? circle(cx, cy, r - ring_w, ring_w) : circle(cx, cy, r));
}

// A disc of diameter b.s. A single character gets a larger cap height than a longer label, and
// label shrinks what is wider than 0.76 of the disc.
void glyph_round(GlyphCanvas* c, GlyphBox b, const char* label_text)
{
    fill(c, c->body, circle(b.cx, b.cy, b.s / 2));
    size_t n = label_text ? strlen(label_text) : 0;
    label(c, label_text, b.cx, b.cy, b.s * (n == 1 ? 0.52f : 0.38f), 0.76f * b.s);
}

void glyph_tab(GlyphCanvas* c, GlyphBox b, const char* label_text)
{
    fill(c, c->body, box(b.cx, b.cy, b.w / 2, b.s / 2, 0.2f * b.s));
    label(c, label_text, b.cx, b.cy, 0.42f * b.s, b.w - 0.2f * b.s);
}

// face counts south, east, west, north from 0, the order in which pad_icon passes it: cross,
// circle, square, and triangle for anything else.
void glyph_ps_face(GlyphCanvas* c, GlyphBox b, int face)
{
    fill(c, c->body, circle(b.cx, b.cy, b.s / 2));
    const float d = 0.2f * b.s, e = 0.075f * b.s, x = b.cx, y = b.cy;
    if (face == 0) {
        fill(c, c->mark, seg(x - d, y - d, x + d, y + d, e));
        fill(c, c->mark, seg(x - d, y + d, x + d, y - d, e));
    } else if (face == 1) {
        fill(c, c->mark, circle(x, y, 1.05f * d, e));
    } else if (face == 2) {
        fill(c, c->mark, box(x, y, 0.95f * d, 0.95f * d, 0, e));
    } else {
        Shape t{SH_TRI, {x, y - 1.15f * d, x - 1.1f * d, y + 0.8f * d, x + 1.1f * d, y + 0.8f * d}, 0, e};
        fill(c, c->mark, t);
    }
}

void glyph_menu_button(GlyphCanvas* c, GlyphBox b, int start, int ps)
{
    const float s = b.s, x = b.cx, y = b.cy, e = 0.045f * s;
    // The corner radius equals the half height, which makes the ends of the bar fully round.
    if (ps)
        fill(c, c->body, box(x, y, minf(b.w, s) / 2, 0.3f * s, 0.3f * s));
    else
        fill(c, c->body, circle(x, y, s / 2));
    // Start is three horizontal bars. The other button is one outlined rectangle for ps and two
    // overlapping ones otherwise.
    if (start) {
        const float l = ps ? 0.20f : 0.19f, k = ps ? 0.11f : 0.14f;
        for (int i = -1; i <= 1; i++)
            fill(c, c->mark, seg(x - l * s, y + i * k * s, x + l * s, y + i * k * s, e));
    } else if (ps) {
        fill(c, c->mark, box(x, y, 0.1f * s, 0.1f * s, 0.02f * s, e));
    } else {
        fill(c, c->mark, box(x - 0.05f * s, y - 0.05f * s, 0.12f * s, 0.10f * s, 0, e));
        fill(c, c->mark, box(x + 0.06f * s, y + 0.06f * s, 0.12f * s, 0.10f * s, 0, e));
    }
}

void glyph_dpad(GlyphCanvas* c, GlyphBox b, int dirs)
{
    const float s = b.s, x = b.cx, y = b.cy;
    fill(c, c->body, box(x, y, 0.48f * s, 0.17f * s, 0.05f * s));
    fill(c, c->body, box(x, y, 0.17f * s, 0.48f * s, 0.05f * s));
    // Arrows sit 62 percent of the way along an arm. For s = 100 that is about 30 from the centre
    // with the tip near 39, inside the arm's end at 48.
    const float h = 0.09f * s, at = 0.62f * 0.48f * s;
    if (dirs & 1)
        arrow(c, x, y - at, h, 1);
    if (dirs & 2)
        arrow(c, x, y + at, h, 2);
    if (dirs & 4)
        arrow(c, x - at, y, h, 4);
    if (dirs & 8)
        arrow(c, x + at, y, h, 8);
}

// Text wins over arrows: dirs is drawn only when label_text is null or empty, though both are used
// to choose the width.
void glyph_keycap(GlyphCanvas* c, GlyphBox b, const char* label_text, int dirs)
{
    const float s = b.s, x = b.cx, y = b.cy;
    const size_t n = label_text ? strlen(label_text) : 0;
    const int ndirs = __builtin_popcount((unsigned)dirs & 15);
    float hw = 0.42f * s;
    // Longer text and groups of arrows get a wider key, but no wider than the box they replace.
    if (n >= 2)
        hw = minf(0.62f * s, b.w / 2);
    else if (!n && ndirs > 1)
        hw = minf(0.6f * s, b.w / 2);
    fill(c, c->body, box(x, y, hw, 0.42f * s, 0.12f * s));
    if (n) {
        label(c, label_text, x, y, s * (n == 1 ? 0.46f : 0.32f), 2 * hw - 0.16f * s);
        return;
    }
    const float a = ndirs == 1 ? 0.17f * s : 0.12f * s;
    if (ndirs == 1) {
        arrow(c, x, y, a, dirs & 15);
    } else if (ndirs == 2) {
        // The lower bit goes to the left and the higher to the right, so 4 | 8 shows left then
        // right.
        int k = 0;
        for (int bit = 1; bit <= 8; bit <<= 1)
            if (dirs & bit)
                arrow(c, k++ ? x + 1.5f * a : x - 1.5f * a, y, a, bit);
    } else if (ndirs > 2) {
        const float h = 0.8f * a;
        if (dirs & 1)
            arrow(c, x, y - 1.6f * a, h, 1);
        if (dirs & 2)
            arrow(c, x, y + 1.6f * a, h, 2);
        if (dirs & 4)
            arrow(c, x - 1.9f * a, y, h, 4);
        if (dirs & 8)
            arrow(c, x + 1.9f * a, y, h, 8);
    }
}

// button is 0 for a plain mouse, 1 for left, 2 for the wheel, 3 for right, and 4 or 5 for the two
// strips on the left side.
void glyph_mouse(GlyphCanvas* c, GlyphBox b, int button)
{
    const float s = b.s, x = b.cx, y = b.cy;
    const Shape body = box(x, y, 0.29f * s, 0.45f * s, 0.29f * s);
    fill(c, c->body, body);
    const float yl = y - 0.0675f * s, e = 0.04f * s;
    fill(c, c->mark, seg(x - 0.29f * s, yl, x + 0.29f * s, yl, e));
    fill(c, c->mark, seg(x, y - 0.45f * s, x, yl, e));
    // Regions as boxes reaching past the body, so that only their inner edges count.
    const float far = 2 * s;
    if (button == 1) {
        // The box's right edge is x and its lower edge yl; the other two lie far outside, so
        // clipping leaves just the body's upper left part.
        Shape r = box(x - far / 2, yl - far / 2, far / 2, far / 2, 0);
        fill(c, c->mark, r, &body);
    } else if (button == 3) {
        Shape r = box(x + far / 2, yl - far / 2, far / 2, far / 2, 0);
        fill(c, c->mark, r, &body);
    } else if (button == 4 || button == 5) {
        const float ys = y + (button == 4 ? 0.09f : 0.2475f) * s, xr = x - 0.087f * s;
        Shape r = box(xr - far / 2, ys, far / 2, 0.063f * s, 0);
        fill(c, c->mark, r, &body);
    } else if (button == 2) {
        fill(c, c->mark, seg(x, y - 0.279f * s, x, y - 0.144f * s, 0.0928f * s));
    }
}

void glyph_compose(const GlyphCanvas* c, uint8_t* out, size_t stride, const GlyphLook* look)
{
    const int n = c->size, rad = look->outline;
    for (int y = 0; y < n; y++) {
        uint8_t* row = out + (size_t)y * stride;
        for (int x = 0; x < n; x++) {
            // The mark is limited to the body's coverage, so no symbol or text shows outside the
            // button.
            const float a = c->body[y * n + x], k = minf(c->mark[y * n + x], a);
            float m = a;
            // The outline is the body grown by rad pixels. Fully covered pixels skip the search,
            // as they have no room for it, and a negative rad turns it off.
            if (rad >= 0 && a < 1) {
                for (int dy = -rad; dy <= rad && m < 1; dy++) {
                    const int yy = y + dy;
                    if (yy < 0 || yy >= n)
                        continue;
                    for (int dx = -rad; dx <= rad && m < 1; dx++) {
                        const int xx = x + dx;
                        if (xx >= 0 && xx < n && dx * dx + dy * dy <= rad * rad)
                            m = maxf(m, c->body[yy * n + xx]);
                    }
                }
            }
            // Only the coverage that growing added counts as outline, so it fills in beside the
            // body's soft edge rather than over it.
            const float o = (m - a) * look->outline_alpha, sum = a + o;
            uint8_t* px = row + 4 * x;
            for (int ch = 0; ch < 3; ch++) {
                // Dividing by sum gives straight, not premultiplied, colour. Where the body is
                // absent and the outline full, an outline_alpha of 0.3 yields the pure outline
                // colour with an alpha of about 77.
                float v = sum > 0 ? (a * (look->body[ch] * (1 - k) + look->mark[ch] * k) + o * look->outline_col[ch]) / sum
                                  : 0.f;
                px[ch] = (uint8_t)(clampf(v, 0.f, 255.f) + 0.5f);
            }
            px[3] = (uint8_t)(clampf(minf(sum, 1.f) * 255.f, 0.f, 255.f) + 0.5f);
        }
    }
}

// Returns 1 when labels can be drawn. stb_truetype keeps pointing into ttf, so the data must
// outlive every later label. The flag is cleared first, so a failed call also switches off the
// font set before.
int glyph_font_set(const uint8_t* ttf)
{
    g_font_ok = 0;
    if (!ttf)
        return 0;
    int off = stbtt_GetFontOffsetForIndex(ttf, 0);
    if (off < 0)
        return 0;
    g_font_ok = stbtt_InitFont(&g_font, ttf, off) ? 1 : 0;
    return g_font_ok;
}
