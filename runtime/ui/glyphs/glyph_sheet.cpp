// The game's button sheet: recognised among uploaded textures by a hash of
// its pixels, kept as the game made it (one copy per recognised sheet), and
// its cells redrawn for the player's pad or keys and bindings.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/glyphs/glyphs.h"
#include "ui/glyphs/glyphs_internal.h"
#include "ui/menu/menu.h"

namespace glyphs {

// Cells in sheet order (9 columns, 5 rows of 105 pixels).
const Meaning k_cells[SHEET_CELLS] = {
    {1, 0},  {1, 1},  {1, 2},  {1, 3},  {1, 6},  {1, 7}, {1, 8},  {1, 9},  {0, 0}, {0, 0},   // 0-9
    {2, 255}, {2, 0}, {2, 1},  {2, 2},  {2, 3},  {0, 0}, {0, 0},  {0, 0},  {0, 0}, {1, 10},  // 10-19
    {1, 11}, {0, 0},  {0, 0},  {0, 0},  {0, 0},  {0, 0}, {3, 0},  {3, 0},  {3, 1}, {4, 0},   // 20-29
    {4, 0},  {4, 1},  {5, 15}, {5, 1},  {5, 2},  {5, 4}, {5, 8},  {5, 3},  {5, 12}, {0, 0},  // 30-39
};

// h carries the state, so feeding each result into the next call hashes separate pieces as if they
// were contiguous. glyphs_apply uses this to leave out the padding between rows.
uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

uint32_t fnv1a32(const uint8_t* p, size_t n, uint32_t h)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Indexed by the GLYPH_ kind, so the order must match those constants. The same strings are the
// accepted values of the icon setting and end up in the log and in dump names.
const char* const k_kind_name[4] = {"nintendo", "xbox", "playstation", "keyboard"};

// Picks the icon family in order of priority: an explicit setting, then the keyboard if it was
// used last, then the pad's own labels. A null or unknown setting falls through to detection.
int kind_pick(const char* icons, int last_device, int south_label, int east_label)
{
    for (int k = 0; icons && k < 4; k++)
        if (!strcmp(icons, k_kind_name[k]))
            return k;
    if (last_device == 1)
        return GLYPH_KEYBOARD;
    if (south_label == 5)   // SDL_GAMEPAD_BUTTON_LABEL_CROSS
        return GLYPH_PLAYSTATION;
    // An A on the east button marks the Nintendo arrangement; pads with other labels count as
    // Xbox.
    if (east_label == 1)    // SDL_GAMEPAD_BUTTON_LABEL_A
        return GLYPH_NINTENDO;
    return GLYPH_XBOX;
}

// A layout of 0 or 1 from the pad is final. Otherwise the setting decides, and anything but
// "nintendo", null included, gives 1.
int layout_pick(int pad_layout, const char* setting)
{
    if (pad_layout == 0 || pad_layout == 1)
        return pad_layout;
    return setting && !strcmp(setting, "nintendo") ? 0 : 1;
}

namespace {

// k starts at 0, so an action for which no key is written reads as key 0, which key_label shows as
// "-".
uint8_t first_key(const InputMap* m, int action)
{
    uint8_t k = 0;
    input_map_keys_of(m, action, &k, 1);
    return k;
}

// Likewise 0 when no button is written; pad_icon then draws a tab with "-".
uint8_t first_pad(const InputMap* m, int action, int layout)
{
    uint8_t p = 0;
    input_map_pads_of(m, action, layout, &p, 1);
    return p;
}

}  // namespace

// Fingerprint of what the icons depend on: the kind and the first binding of each action. A change
// to a second binding doesn't alter it, and layout matters only for pads, where it affects the
// lookup.
uint32_t generation_of(int kind, const InputMap* m, int layout)
{
    uint32_t h = 0x811c9dc5u ^ (uint32_t)kind;
    for (int a = 0; a < INPUT_ACTIONS; a++) {
        h ^= kind == GLYPH_KEYBOARD ? first_key(m, a) : first_pad(m, a, layout);
        h *= 16777619u;
    }
    return h;
}

// Text for a key's cap, or nullptr for arrows and mouse buttons, which key_icon draws as pictures.
// Key 0 gives "-" and a key without a usable name or character gives "?".
const char* key_label(int key)
{
    // Some results point into this buffer, so they last only until the next call and must be used
    // at once.
    static char buf[16];
    static const char* const named[][2] = {
        {"space", "Space"},   {"tab", "Tab"},        {"lshift", "Shift"}, {"lctrl", "Ctrl"},   {"enter", "Enter"},
        {"backspace", "Bksp"}, {"rshift", "Shift"},  {"rctrl", "Ctrl"},   {"lalt", "Alt"},     {"capslock", "Caps"},
        {"insert", "Ins"},    {"delete", "Del"},     {"home", "Home"},    {"end", "End"},      {"pageup", "PgUp"},
        {"pagedown", "PgDn"},
    };
    if (key == 0)
        return "-";
    const char* name = input_key_name(key);
    if (!name)
        return "?";
    if (name[0] && !name[1] && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) {
        // Letters come after digits in ASCII, so this test alone tells which need the shift to
        // upper case.
        buf[0] = name[0] >= 'a' ? (char)(name[0] - 'a' + 'A') : name[0];
        buf[1] = 0;
        return buf;
    }
    for (const auto& n : named)
        if (!strcmp(name, n[0]))
            return n[1];
    if (!strcmp(name, "up") || !strcmp(name, "down") || !strcmp(name, "left") || !strcmp(name, "right") ||
        !strncmp(name, "mouse_", 6))
        return nullptr;
    int num;
    char tail;
    // A result of 1 means that a number was read and nothing followed it: "f5" matches, while
    // "f5x" gives 2 and is rejected.
    if (sscanf(name, "f%d%c", &num, &tail) == 1) {
        snprintf(buf, sizeof buf, "F%d", num);
        return buf;
    }
    if (sscanf(name, "num%d%c", &num, &tail) == 1) {
        snprintf(buf, sizeof buf, "Num%d", num);
        return buf;
    }
    // Keys named in words, such as punctuation, fall back to their printable character. The range
    // starts at 33 to leave out the space.
    uint32_t ch = input_key_char(key);
    if (ch >= 33 && ch <= 126) {
        buf[0] = (char)ch;
        buf[1] = 0;
        return buf;
    }
    return "?";
}

}  // namespace glyphs

using namespace glyphs;

namespace {

// A position in this list is also the sheet's slot in g_orig.
constexpr uint64_t k_sheet_hash[2] = {0x832514785d492576ull, 0xa792f977841ba116ull};
// One row is 1024 pixels of 4 bytes, without any padding that an upload's stride may add.
constexpr size_t kRow = 4096, kSheetBytes = kRow * SHEET_SIDE;
const GlyphLook k_look = {{245, 245, 245}, {120, 120, 120}, {0, 0, 0}, 0.3f, 4};
const int k_dpad_action[4] = {13, 15, 12, 14};   // UP, DOWN, LEFT, RIGHT for bits 1, 2, 4, 8

// Pad button indices of input (1..16).
enum { P_SOUTH = 1, P_EAST, P_WEST, P_NORTH, P_LSTICK, P_RSTICK, P_L, P_R, P_START, P_BACK,
       P_DLEFT, P_DUP, P_DRIGHT, P_DDOWN, P_ZL, P_ZR };
enum { A_LCLICK = 4, A_RCLICK = 5, A_LS_LEFT = 16, A_LS_UP = 17, A_LS_RIGHT = 18, A_LS_DOWN = 19 };

// Guards everything below: glyphs_apply runs under the texture lock on the
// upload paths, but the prefetch thread uploads without it.
PlatMutex g_lock;
// Filled when a sheet is first recognised and kept for later redraws; glyphs_test_accept is what
// frees it. The index is the one accepted returns.
uint8_t* g_orig[2];          // the game's art of each accepted sheet, 1024 rows of 4096 bytes
uint64_t g_test_hash[2];
int g_test_n;
// Bindings copied once per redraw, so that all cells and the reported generation agree even if the
// player rebinds meanwhile.
InputMap g_map;
GlyphCanvas g_canvas;
uint8_t g_cell[CELL_AREA * CELL_AREA * 4];
// Atomic because it is counted after g_lock has been released.
std::atomic<int> g_unrecognised{0};

// What the current redraw draws for.
struct Redraw {
    // In each pair of labels, index 0 is left and 1 is right. They point to string literals, so
    // nothing needs freeing.
    int kind, layout;
    const char *shoulder[2], *trigger[2], *stick[2];
};

// Does nothing unless QELT_GLYPH_DUMP names a directory. The file is raw RGBA without a header, in
// the memory's row order.
void dump(const char* suffix, uint64_t addr, const uint8_t* px, size_t stride)
{
    const char* dir = cfg_get("QELT_GLYPH_DUMP");
    if (!dir || !*dir)
        return;
    char path[1024];
    // A path that doesn't fit is dropped rather than written under a shortened name.
    if (snprintf(path, sizeof path, "%s/glyph_%llx%s.rgba", dir, (unsigned long long)addr, suffix) >= (int)sizeof path)
        return;
    const uint8_t* data = px;
    uint8_t* tight = nullptr;
    // Padded rows are packed first, so the file is the same size whatever the stride.
    if (stride != kRow) {
        tight = (uint8_t*)malloc(kSheetBytes);
        if (!tight)
            return;
        for (size_t y = 0; y < SHEET_SIDE; y++)
            memcpy(tight + y * kRow, px + y * stride, kRow);
        data = tight;
    }
    if (plat_file_write_atomic(path, data, kSheetBytes))
        rt_log("glyphs: dumped %s", path);
    free(tight);
}

// Draws a key in one of three ways: a mouse with the button marked, a cap with text, or a cap with
// an arrow.
void key_icon(int key, GlyphBox b)
{
    const char* name = key ? input_key_name(key) : nullptr;
    if (name && !strncmp(name, "mouse_", 6)) {
        static const char* const buttons[5] = {"mouse_l", "mouse_r", "mouse_m", "mouse_x1", "mouse_x2"};
        // Button codes of glyph_mouse, in the order of the names above: right is 3 and the wheel
        // 2.
        static const int shown[5] = {1, 3, 2, 4, 5};
        for (int i = 0; i < 5; i++)
            if (!strcmp(name, buttons[i]))
                glyph_mouse(&g_canvas, b, shown[i]);
        return;
    }
    const char* text = key_label(key);
    if (text) {
        glyph_keycap(&g_canvas, b, text, 0);
        return;
    }
    // Null text for a key other than a mouse button means an arrow key, so name is set here and
    // whatever isn't up, down or left must be right.
    int dir = !strcmp(name, "up") ? 1 : !strcmp(name, "down") ? 2 : !strcmp(name, "left") ? 4 : 8;
    glyph_keycap(&g_canvas, b, nullptr, dir);
}

void pad_icon(const Redraw& r, int pad, GlyphBox b)
{
    // In the order south, east, west, north. The Nintendo kind doesn't get this far, since
    // draw_cell leaves its cells alone.
    static const char* const face[4] = {"A", "B", "X", "Y"};
    const int ps = r.kind == GLYPH_PLAYSTATION;
    switch (pad) {
    case P_SOUTH: case P_EAST: case P_WEST: case P_NORTH:
        if (ps)
            glyph_ps_face(&g_canvas, b, pad - P_SOUTH);
        else
            glyph_round(&g_canvas, b, face[pad - P_SOUTH]);
        break;
    case P_LSTICK: case P_RSTICK: glyph_round(&g_canvas, b, r.stick[pad - P_LSTICK]); break;
    case P_L: case P_R: glyph_tab(&g_canvas, b, r.shoulder[pad - P_L]); break;
    case P_ZL: case P_ZR: glyph_tab(&g_canvas, b, r.trigger[pad - P_ZL]); break;
    case P_START: glyph_menu_button(&g_canvas, b, 1, ps); break;
    case P_BACK: glyph_menu_button(&g_canvas, b, 0, ps); break;
    case P_DLEFT: glyph_dpad(&g_canvas, b, 4); break;
    case P_DUP: glyph_dpad(&g_canvas, b, 1); break;
    case P_DRIGHT: glyph_dpad(&g_canvas, b, 8); break;
    case P_DDOWN: glyph_dpad(&g_canvas, b, 2); break;
    default: glyph_tab(&g_canvas, b, "-"); break;
    }
}

// The four face buttons at south, east, west, north; filled where the bit of
// that pad button (1 << pad) is in filled, rings elsewhere.
void face_icon(GlyphBox b, unsigned filled)
{
    // For b.s = 100 the discs have radius 15 and sit 31 from the centre, so the outermost reach 46
    // and stay within the art's height.
    const float r = 0.15f * b.s, o = 0.31f * b.s;
    const float at[4][2] = {{b.cx, b.cy + o}, {b.cx + o, b.cy}, {b.cx - o, b.cy}, {b.cx, b.cy - o}};
    for (int i = 0; i < 4; i++)
        glyph_circle(&g_canvas, at[i][0], at[i][1], r, filled & (1u << (P_SOUTH + i)) ? 0.f : 0.35f * r);
}

// Paints the cell's meaning; 0 when the cell keeps the game's art.
int draw_cell(const Redraw& r, Meaning m, GlyphBox b)
{
    // The game's art already shows these buttons, so every cell is left as it is.
    if (r.kind == GLYPH_NINTENDO)
        return 0;
    if (r.kind != GLYPH_KEYBOARD) {
        switch (m.kind) {
        case 1: pad_icon(r, first_pad(&g_map, m.arg, r.layout), b); return 1;
        // 255 fills all four buttons. An unbound action gives pad 0, whose bit belongs to none of
        // them, so all four are drawn as rings.
        case 2: face_icon(b, m.arg == 255 ? ~0u : 1u << first_pad(&g_map, m.arg, r.layout)); return 1;
        case 4: glyph_round(&g_canvas, b, r.stick[m.arg ? 1 : 0]); return 1;
        case 5: glyph_dpad(&g_canvas, b, m.arg); return 1;
        default: return 0;
        }
    }
    // On a keyboard the cell of four face buttons keeps the game's art, and the kind 3 cells, left
    // alone for pads, are drawn.
    switch (m.kind) {
    case 1: key_icon(first_key(&g_map, m.arg), b); return 1;
    case 2:
        if (m.arg == 255)
            return 0;
        key_icon(first_key(&g_map, m.arg), b);
        return 1;
    case 3:
        if (m.arg == 1) {
            glyph_mouse(&g_canvas, b, 0);
        } else {
            // Read in this order, the usual movement keys spell "WASD".
            const int order[4] = {A_LS_UP, A_LS_LEFT, A_LS_DOWN, A_LS_RIGHT};
            char text[5] = {0};
            for (int i = 0; i < 4; i++) {
                int k = first_key(&g_map, order[i]);
                const char* name = k ? input_key_name(k) : nullptr;
                // One binding that is missing or isn't a single letter drops the whole text, and
                // the cap shows four arrows instead.
                if (!name || name[1] || name[0] < 'a' || name[0] > 'z') {
                    text[0] = 0;
                    break;
                }
                text[i] = (char)(name[0] - 'a' + 'A');
            }
            glyph_keycap(&g_canvas, b, text[0] ? text : nullptr, 15);
        }
        return 1;
    case 4: key_icon(first_key(&g_map, m.arg ? A_RCLICK : A_LCLICK), b); return 1;
    case 5:
        // A single direction shows the key bound to it: mask 4 has bit number 2, which selects
        // action 12. A mask of several directions shows plain arrows, whatever keys are bound.
        if (__builtin_popcount(m.arg) == 1) {
            key_icon(first_key(&g_map, k_dpad_action[__builtin_ctz(m.arg)]), b);
        } else {
            glyph_keycap(&g_canvas, b, nullptr, m.arg);
        }
        return 1;
    default: return 0;
    }
}

// Redraws every cell that has meaning for r.kind from the game's art orig
// (1024 rows of 4096 bytes) into px; the number of cells redrawn.
int redraw(const Redraw& r, const uint8_t* orig, uint8_t* px, size_t stride)
{
    int count = 0;
    for (int i = 0; i < SHEET_CELLS; i++) {
        const int col = i % SHEET_COLS, row = i / SHEET_COLS;
        // Byte offset of the cell's left edge. Cell 10 is column 1 of row 1, so x0 is 420 and its
        // top line is memory row 918.
        const size_t x0 = (size_t)CELL_STEP * col * 4;
        // Cell row y is memory row 1023 - 105 row - y: y counts down from the picture's top.
        auto mem_row = [&](int y) { return (size_t)(SHEET_SIDE - 1 - CELL_STEP * row - y); };
        // Finds the bounds of the art's nearly opaque pixels, so that the new icon takes its place
        // and size. Fainter pixels, such as soft edges, don't widen them.
        int xmin = CELL_AREA, xmax = -1, ymin = CELL_AREA, ymax = -1;
        for (int y = 0; y < CELL_AREA; y++) {
            const uint8_t* p = orig + mem_row(y) * kRow + x0;
            for (int x = 0; x < CELL_AREA; x++)
                if (p[4 * x + 3] > 200) {
                    xmin = x < xmin ? x : xmin;
                    xmax = x > xmax ? x : xmax;
                    ymin = y < ymin ? y : ymin;
                    ymax = y > ymax ? y : ymax;
                }
        }
        // Nothing solid in the cell means there are no bounds to draw into, so it is skipped.
        if (xmax < 0)
            continue;
        // The + 1 turns pixel indices into edges: art in columns 10 to 19 has its centre at 15 and
        // a width of 10, which matches the painter's pixel centres at x + 0.5.
        GlyphBox b{(xmin + xmax + 1) / 2.f, (ymin + ymax + 1) / 2.f, (float)(ymax - ymin + 1),
                   (float)(xmax - xmin + 1)};
        glyph_clear(&g_canvas, CELL_AREA);
        if (!draw_cell(r, k_cells[i], b))
            continue;
        glyph_compose(&g_canvas, g_cell, CELL_AREA * 4, &k_look);
        // Replaces the whole cell, transparent pixels included, so none of the old art shows
        // around the new icon. mem_row turns the picture upside down to match the sheet.
        for (int y = 0; y < CELL_AREA; y++)
            memcpy(px + mem_row(y) * stride + x0, g_cell + (size_t)y * CELL_AREA * 4, CELL_AREA * 4);
        count++;
    }
    return count;
}

// Which accepted sheet a hash is, or -1.
int accepted(uint64_t h)
{
    // Test hashes replace the built-in ones rather than adding to them. The caller must hold
    // g_lock.
    const uint64_t* list = g_test_n ? g_test_hash : k_sheet_hash;
    const int n = g_test_n ? g_test_n : 2;
    for (int i = 0; i < n; i++)
        if (list[i] == h)
            return i;
    return -1;
}

int pad_layout_now(void) { return layout_pick(input_pad_layout(), cfg_get("QELT_PAD_LAYOUT")); }

}  // namespace

int glyphs_kind(void)
{
    return kind_pick(cfg_get("QELT_BUTTON_ICONS"), input_last_device(), input_pad_label(1), input_pad_label(2));
}

// Changes when the icons would look different, so it can be compared with the value glyphs_apply
// stored in drawn. It uses its own snapshot instead of g_map and so needs no lock.
uint32_t glyphs_generation(void)
{
    InputMap m;
    int kind = glyphs_kind();
    input_map_snapshot(&m);
    return generation_of(kind, &m, pad_layout_now());
}

// Returns 0 with pixels and drawn untouched when the texture isn't the sheet, and 1 when it is.
// The pixels have to be the game's own, since a sheet already redrawn hashes differently.
int glyphs_apply(uint64_t addr, int nvn_format, uint32_t width, uint32_t height, uint8_t* pixels, size_t stride,
                 uint32_t* drawn)
{
    // Cheap tests first, so that ordinary textures don't pay for hashing 4 MB.
    if (width != SHEET_SIDE || height != SHEET_SIDE || (nvn_format != 0x25 && nvn_format != 0x38) || stride < kRow ||
        !pixels)
        return 0;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t y = 0; y < SHEET_SIDE; y++)
        h = fnv1a(pixels + y * stride, kRow, h);
    plat_mutex_lock(&g_lock);
    const int which = accepted(h);
    if (which < 0) {
        // Released early because the log and the dump below use no guarded state, and writing a
        // file could hold up other uploads.
        plat_mutex_unlock(&g_lock);
        // Only the first four unknown textures are logged; the counter keeps rising after that.
        if (g_unrecognised.fetch_add(1, std::memory_order_relaxed) < 4)
            rt_log("glyphs: 1024x1024 RGBA8 texture %#llx is not the button sheet (hash %016llx)",
                   (unsigned long long)addr, (unsigned long long)h);
        dump("", addr, pixels, stride);
        return 0;
    }
    // The art must be saved before redraw overwrites it in pixels, as later redraws measure the
    // cells from this copy.
    if (!g_orig[which]) {
        uint8_t* copy = (uint8_t*)malloc(kSheetBytes);
        if (!copy) {
            plat_mutex_unlock(&g_lock);
            // Nothing was drawn: a generation other than the current one,
            // so that the refresh uploads the sheet again and retries.
            if (drawn)
                *drawn = ~glyphs_generation();
            return 1;
        }
        for (size_t y = 0; y < SHEET_SIDE; y++)
            memcpy(copy + y * kRow, pixels + y * stride, kRow);
        g_orig[which] = copy;
        // The labels' font: the menu's embedded Roboto Medium.
        glyph_font_set(menu_look_font_data());
    }
    const uint8_t* orig = g_orig[which];
    for (size_t y = 0; y < SHEET_SIDE; y++)
        memcpy(pixels + y * stride, orig + y * kRow, kRow);
    Redraw r{};
    r.kind = glyphs_kind();
    input_map_snapshot(&g_map);
    r.layout = pad_layout_now();
    // Taken from the same kind, snapshot and layout that redraw uses, so a rebinding during the
    // work shows up as a different generation afterwards.
    if (drawn)
        *drawn = generation_of(r.kind, &g_map, r.layout);
    const int ps = r.kind == GLYPH_PLAYSTATION;
    r.shoulder[0] = ps ? "L1" : "LB", r.shoulder[1] = ps ? "R1" : "RB";
    r.trigger[0] = ps ? "L2" : "LT", r.trigger[1] = ps ? "R2" : "RT";
    r.stick[0] = ps ? "L3" : "LS", r.stick[1] = ps ? "R3" : "RS";
    const int n = redraw(r, orig, pixels, stride);
    rt_log("glyphs: button sheet %#llx: %s icons, %d cells redrawn", (unsigned long long)addr, k_kind_name[r.kind], n);
    char suffix[16];
    snprintf(suffix, sizeof suffix, "_%s", k_kind_name[r.kind]);
    dump(suffix, addr, pixels, stride);
    plat_mutex_unlock(&g_lock);
    return 1;
}

// Replaces the accepted hashes with up to two others; null or n <= 0 brings back the built-in
// list.
void glyphs_test_accept(const uint64_t* hashes, int n)
{
    plat_mutex_lock(&g_lock);
    g_test_n = hashes && n > 0 ? (n > 2 ? 2 : n) : 0;
    for (int i = 0; i < g_test_n; i++)
        g_test_hash[i] = hashes[i];
    // The slots now stand for other sheets, so the saved art is dropped and copied anew at the
    // next match. Iterating by reference is what resets the pointers in the array itself.
    for (uint8_t*& o : g_orig) {
        free(o);
        o = nullptr;
    }
    plat_mutex_unlock(&g_lock);
}
