// Button glyphs: a small software painter of controller and keyboard icons
// (signed-distance shapes and TrueType labels on a float canvas of two
// layers, composed into RGBA8 with a soft outline), and the redraw of the
// game's button sheet for the player's pad or keys and bindings.
//
// Callers: the texture upload path (gfx/vk/tex) hands every plain level 0,
// layer 0, depth 1 upload to glyphs_apply and polls glyphs_generation to
// redraw again; the menu reads glyphs_kind (its icon family). The sheet's
// labels use the font given to glyph_font_set (the menu's embedded Roboto
// Medium).
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Canvas -----------------------------------------------------------------------
// Pure painting on the caller's canvas; no allocation apart from stb_truetype's
// own inside labels. Labels use process-wide scratch buffers: canvas calls that
// draw text (glyph_round, glyph_tab, glyph_keycap with a label) are serialised
// by the caller (the sheet redraw holds its own lock).

enum { GLYPH_CANVAS_MAX = 128 };

// Two coverage layers (0..1), row-major with a row length of size. body is the
// button's shape, mark the symbol or text drawn on it. Pixel centres lie at
// (x + 0.5, y + 0.5); y grows downward.
struct GlyphCanvas {
    int size;   // side in pixels, 1..GLYPH_CANVAS_MAX
    float body[GLYPH_CANVAS_MAX * GLYPH_CANVAS_MAX];
    float mark[GLYPH_CANVAS_MAX * GLYPH_CANVAS_MAX];
};

// Where a button goes: centre, height s and width w, in pixels.
struct GlyphBox {
    float cx, cy, s, w;
};

// Colours (RGB 0..255) of the two layers and the outline; outline < 0: none.
struct GlyphLook {
    float body[3];
    float mark[3];
    float outline_col[3];
    float outline_alpha;
    int outline;
};

// Empties both layers and sets the side (clamped to 1..GLYPH_CANVAS_MAX).
void glyph_clear(GlyphCanvas* c, int size);
// A disc of radius r, or with ring_w > 0 a ring of outer radius r and thickness
// 2 ring_w, into the body.
void glyph_circle(GlyphCanvas* c, float cx, float cy, float r, float ring_w);
void glyph_round(GlyphCanvas* c, GlyphBox b, const char* label);
void glyph_tab(GlyphCanvas* c, GlyphBox b, const char* label);
// face 0 cross, 1 circle, 2 square, 3 triangle.
void glyph_ps_face(GlyphCanvas* c, GlyphBox b, int face);
// start 1: start/menu, 0: back/view; ps 1: PlayStation style.
void glyph_menu_button(GlyphCanvas* c, GlyphBox b, int start, int ps);
// dirs: bits 1 up, 2 down, 4 left, 8 right.
void glyph_dpad(GlyphCanvas* c, GlyphBox b, int dirs);
// A key cap with label, or (label null or empty) with the arrows of dirs.
void glyph_keycap(GlyphCanvas* c, GlyphBox b, const char* label, int dirs);
// button 0 none, 1 left, 2 middle, 3 right, 4 and 5 side.
void glyph_mouse(GlyphCanvas* c, GlyphBox b, int button);
// size x size RGBA8 pixels at out, rows stride bytes apart.
void glyph_compose(const GlyphCanvas* c, uint8_t* out, size_t stride, const GlyphLook* look);
// Selects the label font: the first font of TrueType or OpenType data, which
// must stay valid while labels are drawn (the menu's embedded font lives for
// the run) and be a whole font: it is trusted as stb_truetype trusts it. 1 when
// usable; 0 (labels are then not drawn) otherwise, also for null. Not
// concurrent with drawing.
int glyph_font_set(const uint8_t* ttf);

// ---- Button sheet --------------------------------------------------------------------
// Glyph kinds: 0 nintendo, 1 xbox, 2 playstation, 3 keyboard.
enum { GLYPH_NINTENDO = 0, GLYPH_XBOX = 1, GLYPH_PLAYSTATION = 2, GLYPH_KEYBOARD = 3 };

// The icon family to show now (QELT_BUTTON_ICONS, else the last device and
// player 1's pad labels). Any thread; takes input's snapshot lock.
int glyphs_kind(void);
// A 32-bit summary of everything a redraw depends on (the kind and the first
// binding of each action for it). Any thread; takes input's snapshot lock.
uint32_t glyphs_generation(void);
// Offered every uploaded texture's linear pixels (level 0, layer 0, depth 1):
// 1 when it is the button sheet, redrawn in place for the current kind and
// bindings (or left as it is when the copy of the game's art cannot be made);
// 0 otherwise, untouched. pixels holds height rows of stride bytes. With 1 and
// drawn non-null, *drawn = the glyph generation the sheet was drawn for (the
// kind and bindings read at the start of the redraw, which may have moved on
// by the return; when the copy cannot be made, one that is not the current
// generation, so that the sheet is uploaded again). Any thread, with or
// without the texture lock (the prefetch thread has none): calls are
// serialised inside. May write a file (QELT_GLYPH_DUMP) and log.
int glyphs_apply(uint64_t addr, int nvn_format, uint32_t width, uint32_t height, uint8_t* pixels, size_t stride,
                 uint32_t* drawn = nullptr);

// Tests: while n > 0, hashes[0..n-1] (n at most 2) are taken as the sheet's
// instead of the game's own; n 0 returns to them. Either way the kept copies
// of the game's art are dropped. Not concurrent with glyphs_apply.
void glyphs_test_accept(const uint64_t* hashes, int n);
