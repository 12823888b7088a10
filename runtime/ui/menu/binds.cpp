// The bindings page of the controls tab: two keys and one controller button
// per game button, rebound by selecting a cell and pressing the new one, and
// the controller icons drawn in the player's controller style.
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "imgui.h"
#include "input/input.h"
#include "platform/platform.h"
#include "ui/glyphs/glyphs.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

namespace {

// Each frame, the page lists the actions with their current keys and button, and selecting a cell
// stores a capture in g_cap. The step after the page shows the popup, polls for input and lets the
// pure capture functions decide whether it is taken, refused or timed out. An accepted input is
// applied to a copy of the input map, and each action whose text line then differs is written to
// the configuration. g_cap.action is the shared switch: while it is 0 or more, rows start nothing
// new and a reset is dropped. The icon drawing at the end is independent of this state.
constexpr uint64_t kCaptureNs = 5000000000ull, kLingerNs = 350000000ull, kNoteNs = 5000000000ull;
// Key indices of the input map that the capture treats apart.
constexpr int kKeyF2 = 62, kKeyF5 = 65, kKeyMouseFirst = 45, kKeyMouseLast = 49;
// Actions that the capture rules and the descriptions single out by number.
constexpr int kActionMute = 24, kActionShake = 25;

// A negative action means no capture. done is 0 while input is awaited, and afterwards holds the
// time at which waiting ended.
BindCapture g_cap;
// One note for the whole page: a newer one replaces the older. It shows under the row of
// g_note_action until g_note_until, and -1 matches no row.
char g_note[160];
uint64_t g_note_until;
int g_note_action = -1;
// Set by the reset button and consumed after the page in the same frame.
bool g_reset_asked, g_window_seen;

// Display order, not numeric order. Actions 20 to 23 and 25 are in neither list and so have no
// row, though a reset still covers them.
const int kButtonRows[] = {0, 1, 2, 3, 6, 7, 8, 9, 4, 5, 10, 11, 13, 15, 12, 14, 24};
const int kMoveRows[] = {17, 19, 16, 18};

// Relies on the text ids from UI_BIND_A on having the same order as the action numbers; a new
// action needs its text at the matching place.
UiTextId action_label(int a) { return (UiTextId)(UI_BIND_A + a); }

// Actions 0 to 11 each have their own text, while the later ranges share one: 12 to 15 the
// D-pad's, 16 to 19 the movement's, 20 to 23 the camera's.
UiTextId action_desc(int a)
{
    if (a <= 11)
        return (UiTextId)(UI_BIND_DESC_A + a);
    if (a <= 15)
        return UI_BIND_DESC_DPAD;
    if (a <= 19)
        return UI_BIND_DESC_MOVE;
    if (a <= 23)
        return UI_BIND_DESC_CAMERA;
    return a == kActionMute ? UI_BIND_DESC_MUTE : UI_BIND_DESC_SHAKE;
}

// A negative answer from the input layer falls back to the configured layout, with "auto" for an
// unset or empty value. The result is forced to 0 or 1, so callers can pass it on as a layout
// number.
int layout_now()
{
    int l = input_pad_layout();
    if (l < 0) {
        const char* v = cfg_get("QELT_PAD_LAYOUT");
        l = input_pad_layout_pick(v && *v ? v : "auto", 0);
    }
    return l == 1 ? 1 : 0;
}

// The printed label of controller button pad, or its position name.
const char* pad_label(int pad)
{
    static const char* const kLetters[] = {"A", "B", "X", "Y"};
    // Only buttons 1 to 4 have a printed label to ask for: 1 to 4 are letters, and 5 to 8 count up
    // from UI_PAD_CROSS, so 6 gives the text after it. Any other answer falls through to the
    // position name.
    int l = pad >= 1 && pad <= 4 ? input_pad_label(pad) : 0;
    if (l >= 1 && l <= 4)
        return kLetters[l - 1];
    if (l >= 5 && l <= 8)
        return menu_text((UiTextId)(UI_PAD_CROSS + (l - 5)));
    if (pad >= 1 && pad <= 16)
        return menu_text((UiTextId)(UI_PAD_SOUTH + (pad - 1)));
    return "";
}

// fmt is a translated text, so each translation must use at most two string placeholders. action
// is the row that was changed, not the one that lost its key.
void note_set(int action, const char* fmt, const char* a, const char* b)
{
    snprintf(g_note, sizeof g_note, fmt, a, b);
    g_note_action = action;
    g_note_until = plat_now_ns() + kNoteNs;
}

// The name without the QELT_ prefix, the form cfg_reset is given.
void key_of(int action, char* out, size_t n) { snprintf(out, n, "BIND_%s", input_action_name(action)); }

}  // namespace

// ---- Pure steps ------------------------------------------------------------------------

const char* binds_key_label(int key, char* out, size_t n)
{
    // Written first so that an unbound cell, key 0, comes back as an empty string; n must be at
    // least 1.
    out[0] = 0;
    if (key <= 0)
        return out;
    if (key >= 37 && key <= 61) {
        snprintf(out, n, "%s", menu_text((UiTextId)(UI_KEY_SPACE + (key - 37))));
    } else if (key >= 70 && key <= 79) {
        // Number pad digits: key 73 becomes "3" before it goes into the translated format.
        char d[2] = {(char)('0' + key - 70), 0};
        snprintf(out, n, menu_text(UI_KEY_NUM_FMT), d);
    } else if (key >= 80 && key <= 84) {
        static const char* const kOps[] = {"+", "-", "*", "/", "."};
        snprintf(out, n, menu_text(UI_KEY_NUM_FMT), kOps[key - 80]);
    } else if (uint32_t c = input_key_char(key)) {
        // Encodes the character as UTF-8 by hand. U+00E9 takes the two-byte branch: 0xC0 | 3 gives
        // 0xC3, and 0x80 | 0x29 gives 0xA9. The zeroed fifth byte ends even the longest form.
        char u[5] = {};
        if (c < 0x80) {
            u[0] = (char)c;
        } else if (c < 0x800) {
            u[0] = (char)(0xC0 | (c >> 6));
            u[1] = (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            u[0] = (char)(0xE0 | (c >> 12));
            u[1] = (char)(0x80 | ((c >> 6) & 0x3F));
            u[2] = (char)(0x80 | (c & 0x3F));
        } else {
            u[0] = (char)(0xF0 | (c >> 18));
            u[1] = (char)(0x80 | ((c >> 12) & 0x3F));
            u[2] = (char)(0x80 | ((c >> 6) & 0x3F));
            u[3] = (char)(0x80 | (c & 0x3F));
        }
        // Printed through "%s" because the character itself could be a percent sign.
        snprintf(out, n, "%s", u);
    } else if (const char* name = input_key_name(key)) {
        snprintf(out, n, "%s", name);
        // Only ASCII letters are raised; other bytes stay as they are.
        for (char* p = out; *p; p++)
            if (*p >= 'a' && *p <= 'z')
                *p = (char)(*p - 'a' + 'A');
    }
    return out;
}

// Decides what one poll means: got 1 is a key, 2 a controller button, 3 an end without a choice.
// Returns 1 only when id belongs in the wanted cell. Once done is set, further input is refused,
// so one capture changes at most one binding.
int binds_capture_take(BindCapture* c, int got, int id, uint64_t now)
{
    if (c->action < 0 || c->done)
        return 0;
    bool key_cell = c->cell < 2;
    int take = 0;
    bool end = false;
    if (got == 1 && key_cell) {
        bool fkey = id >= kKeyF2 && id <= kKeyF5;
        bool mouse = id >= kKeyMouseFirst && id <= kKeyMouseLast;
        // F2..F5 are the host's keys; the mute action takes no mouse button.
        bool ignored = (c->action == kActionMute && (fkey || mouse)) || (c->action == kActionShake && fkey);
        // An ignored key sets neither take nor end, so the popup keeps waiting until its 5 seconds
        // are over.
        take = !ignored;
    } else if (got == 2) {
        take = !key_cell;
        end = key_cell;   // a controller button while a key is wanted
    } else if (got == 3) {
        end = true;
    }
    // A key while a controller button is wanted keeps the capture waiting.
    if (take || end || now - c->start >= kCaptureNs)
        c->done = now;
    return take;
}

// Keeps the popup up for another 0.35 seconds after input was taken or refused. Releasing g_cap
// happens here, by setting action to -1, so callers must copy action and cell beforehand.
int binds_capture_over(BindCapture* c, uint64_t now)
{
    if (c->action < 0)
        return 1;
    if (c->done && now - c->done > kLingerNs) {
        c->action = -1;
        return 1;
    }
    return 0;
}

// Counts whole seconds down: 5 at the start, 1 after 4.2 seconds. The floor of 1 keeps a 0 from
// showing while the popup lingers.
int binds_hint_seconds(uint64_t start, uint64_t now)
{
    int s = 5 - (int)((now - start) / 1000000000ull);
    return s < 1 ? 1 : s;
}

// Returns the number of actions whose configuration line changed. An id of 0 comes from the row's
// clear results.
int binds_change(int action, int cell, int id, int layout)
{
    static InputMap m;   // present thread only
    input_map_snapshot(&m);
    char a[64], b[64];
    if (cell == 2) {
        // A result of 0 or more is the action that held the button before; the player is told only
        // if that is a different action.
        int was = input_map_set_pad(&m, action, layout, id);
        if (was >= 0 && was != action)
            note_set(action, menu_text(UI_BINDS_SWAPPED), menu_text(action_label(action)),
                     menu_text(action_label(was)));
    } else {
        int was = input_map_set_key(&m, action, cell, id);
        if (was >= 0 && was != action)
            note_set(action, menu_text(UI_BINDS_TAKEN), binds_key_label(id, a, sizeof a),
                     menu_text(action_label(was)));
    }
    int written = 0;
    // All actions are compared, not just the edited one, because taking a key from another action
    // changes that action's line too.
    for (int x = 0; x < INPUT_ACTIONS; x++) {
        char line[256], key[64];
        input_map_line(&m, x, line, sizeof line);
        snprintf(key, sizeof key, "QELT_BIND_%s", input_action_name(x));
        const char* cur = cfg_get(key);
        if (strcmp(cur ? cur : "", line) == 0)
            continue;
        // An empty line stands for the default, so the stored key is reset instead of being set to
        // an empty value.
        if (line[0]) {
            cfg_set(key, line);
        } else {
            // Skips "QELT_", leaving the "BIND_..." form.
            const char* k = key + 5;
            cfg_reset(&k, 1);
        }
        snprintf(b, sizeof b, "%s", input_action_name(x));
        for (char* p = b; *p; p++)
            if (*p >= 'A' && *p <= 'Z')
                *p = (char)(*p - 'A' + 'a');
        rt_log("menu: bind_%s = %s", b, line[0] ? line : "(default)");
        written++;
    }
    opt_save_soon();
    return written;
}

// ---- The page ----------------------------------------------------------------------------

bool binds_modal(void) { return g_cap.action >= 0; }

const BindCapture* binds_capture(void) { return &g_cap; }

static void bind_row(const InputMap& m, int a, int layout, int kind)
{
    uint8_t keys[INPUT_MAP_KEYS];
    int nk = input_map_keys_of(&m, a, keys, INPUT_MAP_KEYS);
    char c0[64], c1[64], c2[96];
    // Only the first two keys have cells; a missing one becomes 0 and so an empty label.
    binds_key_label(nk > 0 ? keys[0] : 0, c0, sizeof c0);
    binds_key_label(nk > 1 ? keys[1] : 0, c1, sizeof c1);
    // Actions 16 to 23 belong to the sticks: the controller cell names the stick and is disabled.
    bool stick = a >= 16 && a <= 23;
    c2[0] = 0;
    if (stick) {
        snprintf(c2, sizeof c2, "%s", menu_text(a <= 19 ? UI_PAD_LSTICK : UI_PAD_RSTICK));
    } else {
        uint8_t pads[INPUT_MAP_PADS];
        if (input_map_pads_of(&m, a, layout, pads, INPUT_MAP_PADS) > 0) {
            snprintf(c2, sizeof c2, "%s", pad_label(pads[0]));
            opt_bind_icon(2, pads[0], kind);
        }
    }
    char key[64];
    key_of(a, key, sizeof key);
    const char* note = g_note_action == a && plat_now_ns() < g_note_until ? g_note : nullptr;
    const char* cells[3] = {c0, c1, c2};
    const bool enabled[3] = {true, true, !stick};
    int r = opt_bind_row(key, menu_text(action_label(a)), action_desc(a), cells, enabled, note);
    if (r < 0 || binds_modal())
        return;
    // Results 0 to 2 start a capture for that cell, and 10 to 12 clear it: 11 binds id 0 to cell
    // 1, the second key.
    if (r >= 10 && r <= 12)
        binds_change(a, r - 10, 0, layout);
    else if (r >= 0 && r <= 2)
        g_cap = BindCapture{a, r, true, plat_now_ns(), 0};
}

void binds_rows(float scale)
{
    static InputMap m;   // present thread only
    // Taken once, so a change made by one row appears in the others on the next frame.
    input_map_snapshot(&m);
    int layout = layout_now();
    int kind = glyphs_kind();
    opt_group(UI_BINDS_GROUP_BUTTONS);
    opt_text(UI_BINDS_HELP, false);
    opt_bind_header(UI_BINDS_COL_KEY1, UI_BINDS_COL_KEY2, UI_BINDS_COL_PAD);
    for (int a : kButtonRows)
        bind_row(m, a, layout, kind);
    opt_group(UI_BINDS_GROUP_MOVE);
    for (int a : kMoveRows)
        bind_row(m, a, layout, kind);
    ImGui::Dummy(ImVec2(0, 6 * scale));
    if (opt_button("##binds_reset", UI_BINDS_RESET, UI_BINDS_RESET_DESC, ""))
        g_reset_asked = true;
}

// Has to run every frame after binds_rows, since it carries out what the rows and the reset button
// asked for and drives the popup.
void binds_after_page(void)
{
    if (!binds_modal() && g_reset_asked) {
        // The pointers refer to the names buffer, so both arrays must live until cfg_reset
        // returns.
        const char* keys[INPUT_ACTIONS];
        char names[INPUT_ACTIONS][64];
        for (int a = 0; a < INPUT_ACTIONS; a++) {
            key_of(a, names[a], sizeof names[a]);
            keys[a] = names[a];
        }
        int n = cfg_reset(keys, INPUT_ACTIONS);
        opt_save_soon();
        g_note_action = -1;
        rt_log("menu: reset %d button bindings", n);
    }
    // Cleared even when a capture blocked the reset, so that it does not fire later.
    g_reset_asked = false;
    g_window_seen = true;
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize;
    if (!binds_modal()) {
        // Covers a capture that ended in a frame where the popup was not begun. ImGui closes a
        // popup from between its begin and end calls, so it is begun once more just for that.
        if (ImGui::IsPopupOpen("##bind_capture")) {
            ImGui::OpenPopup("##bind_capture");
            if (ImGui::BeginPopupModal("##bind_capture", nullptr, flags)) {
                ImGui::CloseCurrentPopup();
                ImGui::EndPopup();
            }
        }
        return;
    }
    if (!ImGui::IsPopupOpen("##bind_capture"))
        ImGui::OpenPopup("##bind_capture");
    uint64_t now = plat_now_ns();
    // Copied before binds_capture_over can set action to -1; the texts and the focus key below
    // still need them.
    int a = g_cap.action, cell = g_cap.cell;
    if (!g_cap.done) {
        int id = 0;
        int got = input_capture(g_cap.reset ? 1 : 0, &id);
        // Only the first poll of a capture passes 1.
        g_cap.reset = false;
        if (binds_capture_take(&g_cap, got, id, now))
            binds_change(a, cell, id, layout_now());
    }
    bool over = binds_capture_over(&g_cap, now);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("##bind_capture", nullptr, flags))
        return;
    ImGui::Text(menu_text(cell == 2 ? UI_BINDS_PRESS_PAD : UI_BINDS_PRESS_KEY), menu_text(action_label(a)));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    ImGui::Text(menu_text(UI_BINDS_CANCEL_HINT), binds_hint_seconds(g_cap.start, now));
    ImGui::PopStyleColor();
    if (over) {
        ImGui::CloseCurrentPopup();
        char key[80];
        // Names the cell just edited, as in "BIND_...#1", so that focus goes back to it when the
        // popup closes.
        snprintf(key, sizeof key, "BIND_%s#%d", input_action_name(a), cell);
        opt_focus_key(key);
    }
    ImGui::EndPopup();
}

// ---- Controller icons ----------------------------------------------------------------------

bool pad_icon_draw(ImDrawList* dl, ImVec2 c, float s, int pad, int kind)
{
    // False means nothing was drawn.
    if ((kind != GLYPH_XBOX && kind != GLYPH_PLAYSTATION) || pad < 1 || pad > 16)
        return false;
    const ImU32 shadow = 0x5A000000, face = 0xFFF5F5F5, ink = 0xFF6E6E6E;
    bool ps = kind == GLYPH_PLAYSTATION;
    auto text = [&](const char* t, float h) {
        ImFont* f = ImGui::GetFont();
        // Measured at the drawn height, so that half the size can be subtracted to centre the text
        // on c.
        ImVec2 sz = f->CalcTextSizeA(h, 1e9f, 0, t);
        dl->AddText(f, h, ImVec2(c.x - sz.x / 2, c.y - sz.y / 2), ink, t);
    };
    if (pad <= 6) {
        dl->AddCircleFilled(c, 0.56f * s, shadow);
        dl->AddCircleFilled(c, 0.5f * s, face);
        if (pad >= 5) {
            const char* t = ps ? (pad == 5 ? "L3" : "R3") : (pad == 5 ? "LS" : "RS");
            text(t, 0.5f * s);
        } else if (!ps) {
            static const char* const kXbox[] = {"A", "B", "X", "Y"};
            text(kXbox[pad - 1], 0.68f * s);
        } else {
            // Symbols scale with the icon: s = 40 gives a half-width of 8 and a line thickness of
            // 3.6.
            float e = 0.2f * s, th = 0.09f * s;
            if (pad == 1) {
                dl->AddLine(ImVec2(c.x - e, c.y - e), ImVec2(c.x + e, c.y + e), ink, th);
                dl->AddLine(ImVec2(c.x - e, c.y + e), ImVec2(c.x + e, c.y - e), ink, th);
            } else if (pad == 2) {
                dl->AddCircle(c, 1.05f * e, ink, 0, th);
            } else if (pad == 3) {
                dl->AddRect(ImVec2(c.x - e, c.y - e), ImVec2(c.x + e, c.y + e), ink, 0, 0, th);
            } else {
                dl->AddTriangle(ImVec2(c.x, c.y - 1.15f * e), ImVec2(c.x - 1.1f * e, c.y + 0.8f * e),
                                ImVec2(c.x + 1.1f * e, c.y + 0.8f * e), ink, th);
            }
        }
        return true;
    }
    if (pad >= 11 && pad <= 14) {
        float r = 0.05f * s;
        dl->AddRectFilled(ImVec2(c.x - 0.5f * s, c.y - 0.2f * s), ImVec2(c.x + 0.5f * s, c.y + 0.2f * s), face, r);
        dl->AddRectFilled(ImVec2(c.x - 0.2f * s, c.y - 0.5f * s), ImVec2(c.x + 0.2f * s, c.y + 0.5f * s), face, r);
        // The arm's outward direction: left, up, right, down.
        static const float kDir[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};
        float dx = kDir[pad - 11][0], dy = kDir[pad - 11][1];
        // At s = 100 the arm ends at 50, the arrow's tip lies at 47 and its base at 31 - 11.2 =
        // 19.8, with 16 to each side.
        float base = 0.31f * s, tip = base + 0.16f * s, half = 0.16f * s, back = 0.7f * 0.16f * s;
        ImVec2 bc(c.x + dx * (base - back), c.y + dy * (base - back));
        ImVec2 t(c.x + dx * tip, c.y + dy * tip);
        // The two corners lie at right angles to the direction. Their order keeps the triangle
        // clockwise for all four arms, as ImGui's anti-aliased fill expects.
        ImVec2 p1(bc.x - dy * half, bc.y + dx * half), p2(bc.x + dy * half, bc.y - dx * half);
        dl->AddTriangleFilled(t, p1, p2, ink);
        return true;
    }
    // The buttons left here are 7 to 10, 15 and 16. The shadow is 0.06 s larger on each side.
    dl->AddRectFilled(ImVec2(c.x - 0.74f * s, c.y - 0.48f * s), ImVec2(c.x + 0.74f * s, c.y + 0.48f * s), shadow,
                      0.22f * s);
    dl->AddRectFilled(ImVec2(c.x - 0.68f * s, c.y - 0.42f * s), ImVec2(c.x + 0.68f * s, c.y + 0.42f * s), face,
                      0.18f * s);
    // Buttons 7 l, 8 r, 15 zl, 16 zr, 9 start, 10 back.
    const char* t;
    // The default is button 10, the one number that remains after the earlier returns.
    switch (pad) {
    case 7: t = ps ? "L1" : "LB"; break;
    case 8: t = ps ? "R1" : "RB"; break;
    case 15: t = ps ? "L2" : "LT"; break;
    case 16: t = ps ? "R2" : "RT"; break;
    case 9: t = ps ? "OPT" : "MENU"; break;
    default: t = ps ? "SHR" : "VIEW"; break;
    }
    text(t, 0.52f * s);
    return true;
}
