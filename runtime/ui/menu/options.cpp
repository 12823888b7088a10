// The option rows of the menu's pages (toggles, choices, sliders, buttons,
// information rows, titles, text lines), the description panel beside them,
// and the delayed save of the settings file.
#include <atomic>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "platform/platform.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

// Draws the menu's settings pages as immediate-mode rows and writes changed values back to the
// configuration. A page calls opt_begin, then its rows, then opt_end; the ID, style and child
// window pushed by the first are popped by the last. Each row reports its input as a step, which
// the typed wrappers turn into a new value, store with cfg_set or cfg_reset, and follow with
// opt_save_soon. Rows also leave their description in file-level state, from which opt_end picks
// one for the side panel. Writing the file is separate: opt_save_tick has to be called repeatedly
// for a scheduled save to happen.
const OptLook kMenuLook = {0xFFFF9C4A, 0x78FF9C4A, 0x5AFF9C4A, 0xFFAC968C, 0xFF7C6860, 0xFFE1B496,
                           0xFFFCEEE8, 0xFFFFFFFF, 0xFFB8A096, 0xFF64AADC, 0xFF5A96C8, 0x28000000,
                           0x16FFFFFF, 0x26FFFFFF, 0x12FFFFFF, 0x0EFFFFFF, 0xFF338AFF, 0xFF66A8F2,
                           9.0f};

namespace {

struct Desc {
    char text[512];
    char note[512];
};
// The first three are candidates collected anew each frame: the page's first row, the focused row
// and the hovered row. g_shown outlives the frame, so the panel keeps its text while no row is
// focused or hovered.
Desc g_first, g_focus, g_hover, g_shown;
float g_scale = 1, g_bottom;
// g_focus_req waits for the next opt_begin, which moves it into g_take_first; the first row or
// enabled cell drawn then uses that up. g_mouse tells whether the mouse or the keys were used
// last. g_held belongs to the latest row() call only, so it must be read before another row is
// drawn.
bool g_focus_req, g_take_first, g_hide_desc, g_mouse, g_held, g_first_done;
char g_focus_key[64], g_page[64];
// Time in ns from which the save may run; 0 means that no save is pending.
std::atomic<uint64_t> g_save_at{0};
std::atomic<bool> g_save_logged{false};
const OptLook& L = kMenuLook;
struct Icon {
    int pad, kind;
};
// Icons for the three cells of the next binding row; pad 0 means the cell shows text. opt_bind_row
// clears them when it ends, so they never carry over to another row.
Icon g_icon[3];

// What row() shows besides the label. The pointers are only read during the call, so callers may
// pass local buffers. note goes under the value in place of the default mark, desc_note into the
// side panel.
struct RowView {
    const char* value;
    bool is_default, arrows;
    const char* note;
    const char* desc_note;
};

// Builds the panel text in d. The environment line wins over the restart line, so a locked setting
// shows only the former. Each snprintf cuts at the buffer's end, so n stays below the buffer size
// and the remaining size cannot wrap around.
void desc_fill(Desc* d, const char* key, UiTextId desc, bool locked, const CfgMeta* m, const char* note)
{
    snprintf(d->text, sizeof d->text, "%s", menu_text(desc));
    size_t n = strlen(d->text);
    if (locked)
        snprintf(d->text + n, sizeof d->text - n, "\n\n%s %s", menu_text(UI_MENU_SET_BY_ENV), key);
    else if (m && !m->live)
        snprintf(d->text + n, sizeof d->text - n, "\n\n%s", menu_text(UI_MENU_AFTER_RESTART));
    snprintf(d->note, sizeof d->note, "%s", note ? note : "");
}

// One row: the hit area, focus, step, descriptions and painting; the step
// (0 none, -1 left, 1 right, 2 activation).
// m: the setting's row (cfg_meta of key), null for a row of no setting.
int row(const char* key, const CfgMeta* m, const char* label, UiTextId desc, const RowView& v)
{
    bool locked = m && cfg_from_env(key);
    float fs = ImGui::GetFontSize(), s = g_scale;
    ImGui::PushID(key);
    ImVec2 p = ImGui::GetCursorScreenPos();
    float w = ImGui::GetContentRegionAvail().x, h = floorf(2.2f * fs);
    // A transparent colour hides Dear ImGui's own focus frame; the row paints its highlight itself
    // further down.
    ImGui::PushStyleColor(ImGuiCol_NavCursor, 0);
    ImGui::InvisibleButton("##row", ImVec2(w, h), ImGuiButtonFlags_EnableNav);
    ImGui::PopStyleColor();
    // Enter and the gamepad's lower face button are tested directly besides the item's activation.
    // Repeat is off, so holding the key does not activate again and again.
    bool pressed = ImGui::IsItemActivated() || (ImGui::IsItemFocused() && ImGui::IsKeyPressed(ImGuiKey_GamepadFaceDown, false)) ||
                   (ImGui::IsItemFocused() && ImGui::IsKeyPressed(ImGuiKey_Enter, false));
    ImGuiContext& g = *GImGui;
    if ((g_focus_key[0] && key && strcmp(g_focus_key, key) == 0) || g_take_first) {
        // Offset -1 means the item just submitted, so this has to follow the InvisibleButton
        // directly. A first-row request scrolls the row to the top, a request by key to the
        // middle.
        ImGui::SetKeyboardFocusHere(-1);
        ImGui::SetNavCursorVisible(true);
        ImGui::SetScrollHereY(g_take_first ? 0.0f : 0.5f);
        g_focus_key[0] = 0;
        g_take_first = false;
    }
    bool focused = ImGui::IsItemFocused() && g.NavCursorVisible;
    bool hovered = ImGui::IsItemHovered();
    // Only the device used last highlights, so a resting mouse pointer and the keyboard focus do
    // not light up two rows at once.
    bool hot = (hovered && g_mouse) || (focused && !g_mouse);
    int step = 0;
    if (ImGui::IsItemFocused() && !locked) {
        ImGuiID id = ImGui::GetItemID();
        // Claiming the left and right keys for this item keeps Dear ImGui's navigation from moving
        // the focus with them. The key tests below pass the same id, as the owner is the one that
        // still sees the presses.
        for (ImGuiKey k : {ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadDpadRight})
            ImGui::SetKeyOwner(k, id);
        bool left = ImGui::IsKeyPressed(ImGuiKey_LeftArrow, ImGuiInputFlags_Repeat, id) ||
                    ImGui::IsKeyPressed(ImGuiKey_GamepadDpadLeft, ImGuiInputFlags_Repeat, id);
        bool right = ImGui::IsKeyPressed(ImGuiKey_RightArrow, ImGuiInputFlags_Repeat, id) ||
                     ImGui::IsKeyPressed(ImGuiKey_GamepadDpadRight, ImGuiInputFlags_Repeat, id);
        if (g.NavCursorVisible || !g_mouse)
            step = left ? -1 : right ? 1 : 0;
        // DownDuration is negative for a key that is up, so starting from 0 gives the longest
        // press among the four keys. After more than one second g_held lets opt_slider take larger
        // steps.
        float held = 0;
        for (ImGuiKey k : {ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadDpadRight})
            held = fmaxf(held, ImGui::GetKeyData(k)->DownDuration);
        g_held = held > 1.0f;
    } else {
        g_held = false;
    }
    // Activation replaces a left or right step of the same frame.
    if (pressed)
        step = 2;
    if (!g_first_done)
        desc_fill(&g_first, key, desc, locked, m, v.desc_note);
    if (focused && !g_mouse)
        desc_fill(&g_focus, key, desc, locked, m, v.desc_note);
    if (hovered)
        desc_fill(&g_hover, key, desc, locked, m, v.desc_note);
    g_first_done = true;

    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 q(p.x + w, p.y + h);
    float r = L.radius * s;
    dl->AddRectFilled(p, q, hot ? L.fill_hot : L.fill, r);
    if (locked)
        dl->AddRect(p, q, hot ? L.select_off : L.border_off, r, 0, 1);
    else
        dl->AddRect(p, q, hot ? L.select : L.border, r, 0, hot ? 2.0f : 1.0f);
    const char* val = v.value ? v.value : "";
    float vw = ImGui::CalcTextSize(val).x;
    float right = q.x - 16 * s;
    // The arrows sit on the value's line, not in the middle of the row, since the lower part holds
    // the small text. With fs 20 and right 400, tri is 8.4 and vend 380.6; a value 60 wide puts
    // lx, the left arrow's tip, at 301.2.
    float tri = 0.42f * fs, th = 1.5f * tri, cy = p.y + 0.77f * fs;
    float vend = v.arrows ? right - tri - 0.55f * fs : right;
    float lx = vend - vw - (v.arrows ? 0.55f * fs + tri : 0);
    ImU32 ac = locked ? L.off : hot ? L.select : L.arrow;
    if (v.arrows) {
        dl->AddTriangleFilled(ImVec2(right - tri, cy - th / 2), ImVec2(right, cy), ImVec2(right - tri, cy + th / 2), ac);
        dl->AddTriangleFilled(ImVec2(lx + tri, cy - th / 2), ImVec2(lx, cy), ImVec2(lx + tri, cy + th / 2), ac);
    }
    dl->AddText(ImVec2(vend - vw, p.y + 0.25f * fs), locked ? L.off : v.is_default ? L.value_default : L.value, val);
    // The label is clipped just before the left arrow or the value, so a long translation is cut
    // off instead of running into it.
    ImVec4 clip(p.x, p.y, lx - 0.6f * fs, q.y);
    dl->AddText(nullptr, 0, ImVec2(p.x + 16 * s, p.y + 0.25f * fs), locked ? L.off : L.label, label, nullptr, 0, &clip);
    float small = 0.72f * fs;
    // A note replaces the default mark even when it is an empty string, in which case nothing is
    // drawn here.
    const char* under = v.note ? v.note : v.is_default ? menu_text(UI_MENU_DEFAULT_MARK) : nullptr;
    if (under && *under) {
        float uw = ImGui::CalcTextSize(under).x * 0.72f;
        dl->AddText(nullptr, small, ImVec2(vend - uw, p.y + 1.3f * fs), v.note ? L.note : L.dim, under);
    }
    if (locked)
        dl->AddText(nullptr, small, ImVec2(p.x + 16 * s, p.y + 1.3f * fs), L.note_off, menu_text(UI_MENU_SET_BY_ENV));
    else if (m && !m->live)
        dl->AddText(nullptr, small, ImVec2(p.x + 16 * s, p.y + 1.3f * fs), L.dim, menu_text(UI_MENU_AFTER_RESTART));
    // A click on an arrow steps instead of activating.
    if (step == 2 && v.arrows && ImGui::IsItemActivated() && g_mouse) {
        // Each zone reaches 0.55 of the font size beyond its arrow. With fs 20, lx 301.2 and right
        // 400, x from 290.2 to 320.6 steps left and from 380.6 to 411 steps right; a click at 350
        // stays an activation.
        float mx = ImGui::GetIO().MousePos.x;
        if (mx >= lx - 0.55f * fs && mx <= lx + tri + 0.55f * fs)
            step = -1;
        else if (mx >= vend && mx <= right + 0.55f * fs)
            step = 1;
    }
    ImGui::PopID();
    // A locked row can still be focused and described, but it reports no step, so the wrappers do
    // not write its setting.
    return locked ? 0 : step;
}

// Splits the setting's "a|b|c" list into out and returns the count. An empty default adds "" in
// front: "a|b" then gives "", "a", "b". The other entries point into buf, which must live as long
// as out is used.
int split_values(const CfgMeta* m, char* buf, size_t cap, const char** out, int max)
{
    int n = 0;
    if (m && m->def && !*m->def)
        out[n++] = "";
    if (!m || !m->values)
        return n;
    snprintf(buf, cap, "%s", m->values);
    for (char* t = buf; t && n < max;) {
        char* bar = strchr(t, '|');
        if (bar)
            *bar = 0;
        out[n++] = t;
        t = bar ? bar + 1 : nullptr;
    }
    return n;
}

}  // namespace

// ---- Pure steps ------------------------------------------------------------------------

int opt_list_step(int cur, int n, int step)
{
    if (n <= 0)
        return cur;
    if (cur < 0 || cur >= n)
        return 0;
    if (step == 2)
        return (cur + 1) % n;
    int v = cur + step;
    return v < 0 ? 0 : v >= n ? n - 1 : v;
}

// Snaps cur to a multiple of step, counted from zero and not from lo, then moves and clamps. step
// must not be 0, as cur is divided by it. With step 5, cur 47 snaps to 45 and one step right gives
// 50.
double opt_slider_step(double cur, double lo, double hi, double step, int dir, bool held)
{
    // A held key moves ten steps at a time, but only where the range is longer than 40 steps: from
    // 0 to 100 this holds for step 1 and not for step 5.
    double mult = held && step * 40 < hi - lo ? 10 : 1;
    double v = step * round(cur / step) + (dir == 2 ? step : step * dir * mult);
    // Activation past the top goes back to lo. The margin of step / 100 keeps a rounding error at
    // hi from counting as past it.
    if (dir == 2 && v > hi + step / 100)
        v = lo;
    return v < lo ? lo : v > hi ? hi : v;
}

namespace {

// An unset or empty setting reads as its default, and one without a default as "", so the result
// is never null and can go straight to strcmp.
const char* value_of(const char* key, const CfgMeta* m)
{
    const char* v = cfg_get(key);
    if (v && *v)
        return v;
    return m && m->def ? m->def : "";
}

}  // namespace

const char* opt_value(const char* key) { return value_of(key, cfg_meta(key)); }

// ---- Page frame -------------------------------------------------------------------------

void opt_reserve_bottom(float h) { g_bottom = h; }
void opt_hide_desc(bool hide) { g_hide_desc = hide; }
void opt_focus_first(void) { g_focus_req = true; }
// The request waits until a row with this key is drawn, over several frames if need be; null
// cancels it. A cell of a binding row is named by the row's key, "#" and its index, such as
// "key#1".
void opt_focus_key(const char* key) { snprintf(g_focus_key, sizeof g_focus_key, "%s", key ? key : ""); }

void opt_begin(const char* id, float scale)
{
    g_scale = scale;
    g_take_first = g_focus_req;
    g_focus_req = false;
    // A navigation move still pending from this frame's input would otherwise compete with the
    // focus about to be set.
    if (g_take_first)
        ImGui::NavMoveRequestCancel();
    g_first = g_focus = g_hover = Desc{};
    g_first_done = false;
    // On a change of page the kept description is dropped, or the old page's text would stay in
    // the panel.
    if (strcmp(id, g_page) != 0) {
        g_shown = Desc{};
        snprintf(g_page, sizeof g_page, "%s", id);
    }
    ImGuiIO& io = ImGui::GetIO();
    if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0)
        g_mouse = true;
    // Tested after the mouse movement, so a navigation key wins when both happen in one frame. A
    // requested focus counts as key use too, or the focused row would not be highlighted.
    for (ImGuiKey k : {ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow, ImGuiKey_DownArrow, ImGuiKey_Tab,
                       ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadDpadUp,
                       ImGuiKey_GamepadDpadDown})
        if (ImGui::IsKeyPressed(k, false))
            g_mouse = false;
    if (g_take_first)
        g_mouse = false;
    ImGui::PushID(id);
    ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::BeginChild("##rows", ImVec2(0.58f * avail.x, avail.y - g_bottom), ImGuiChildFlags_NavFlattened);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 5 * scale));
}

void opt_end(void)
{
    ImGui::PopStyleVar();
    // Position and size must be read before EndChild, while the row area is still the current
    // window; the divider and the panel's height use them afterwards.
    ImVec2 rmin = ImGui::GetWindowPos();
    ImVec2 rsize = ImGui::GetWindowSize();
    ImGui::EndChild();
    // The row under the device in use comes first. Without one, the panel is emptied if
    // g_hide_desc is set; otherwise it keeps its last text, or takes the first row's when it has
    // none yet.
    const Desc& pick = g_mouse ? g_hover : g_focus;
    if (pick.text[0])
        g_shown = pick;
    else if (g_hide_desc)
        g_shown = Desc{};
    else if (!g_shown.text[0])
        g_shown = g_first;
    float s = g_scale;
    ImGui::SameLine(0, 24 * s);
    // Half of the 24-unit gap, so the line runs midway between rows and panel.
    float lx = rmin.x + rsize.x + 12 * s;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(lx, rmin.y), ImVec2(lx, rmin.y + rsize.y), L.divider, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 6 * s));
    ImGui::BeginChild("##desc", ImVec2(0, rsize.y), ImGuiChildFlags_AlwaysUseWindowPadding, ImGuiWindowFlags_NoNav);
    ImGui::TextWrapped("%s", g_shown.text);
    if (g_shown.note[0]) {
        ImGui::Spacing();
        ImGui::PushStyleColor(ImGuiCol_Text, L.dim);
        ImGui::TextWrapped("%s", g_shown.note);
        ImGui::PopStyleColor();
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopID();
}

// ---- Rows ---------------------------------------------------------------------------------

bool opt_toggle(const char* key, UiTextId label, UiTextId desc, bool inverted)
{
    const CfgMeta* m = cfg_meta(key);
    bool on = cfg_bool(key) != 0;
    bool def = m && m->def && strcmp(m->def, "0") != 0;
    RowView v{menu_text(on != inverted ? UI_MENU_ON : UI_MENU_OFF), on == def, false, nullptr, nullptr};
    if (!row(key, m, menu_text(label), desc, v))
        return false;
    cfg_set(key, on ? "0" : "1");
    opt_save_soon();
    return true;
}

// A cur of 0 or more comes from the caller and is shown without a search; -1 looks the current
// value up in values. A value not in the list is shown as it is, without a default mark, and the
// first step moves to entry 0.
bool opt_choice_list(const char* key, UiTextId label, const char* const* values, const char* const* names, int n,
                     UiTextId desc, int cur, const char* note, const char* desc_note)
{
    const CfgMeta* m = cfg_meta(key);
    const char* now = value_of(key, m);
    int def = -1;
    for (int i = 0; i < n; i++) {
        if (cur < 0 && strcmp(values[i], now) == 0)
            cur = i;
        if (m && m->def && strcmp(values[i], m->def) == 0)
            def = i;
    }
    for (int i = n - 1; cur < 0 && i >= 0; i--)
        if (strcmp(values[i], now) == 0)
            cur = i;
    RowView v{cur >= 0 ? names[cur] : now, cur >= 0 && cur == def, true, note, desc_note};
    int step = row(key, m, menu_text(label), desc, v);
    if (!step)
        return false;
    int next = opt_list_step(cur, n, step);
    // At either end of the list a further step changes nothing, so neither a write nor a save
    // follows.
    if (next == cur)
        return false;
    if (values[next][0]) {
        cfg_set(key, values[next]);
    } else {
        // The empty entry stands for the default, so the key is reset instead of being set to an
        // empty string.
        const char* k = key;
        cfg_reset(&k, 1);
    }
    opt_save_soon();
    return true;
}

// Names go with the setting's values by position, so a setting with an empty default needs a name
// for that entry first. Names beyond the number of values are dropped.
bool opt_choice(const char* key, UiTextId label, const UiTextId* names, int n, UiTextId desc, const char* note,
                const char* desc_note)
{
    char buf[256];
    const char* values[32];
    const char* texts[32];
    int nv = split_values(cfg_meta(key), buf, sizeof buf, values, 32);
    if (n > nv)
        n = nv;
    for (int i = 0; i < n; i++)
        texts[i] = menu_text(names[i]);
    return opt_choice_list(key, label, values, texts, n, desc, -1, note, desc_note);
}

bool opt_slider(const char* key, UiTextId label, float lo, float hi, UiTextId desc, float step, const char* fmt)
{
    const CfgMeta* m = cfg_meta(key);
    double cur = cfg_double(key);
    // Without a default in the table, lo counts as the default for the mark under the value.
    double def = m && m->def ? atof(m->def) : lo;
    char text[48];
    snprintf(text, sizeof text, fmt, cur);
    RowView v{text, fabs(cur - def) < step / 100, true, nullptr, nullptr};
    int d = row(key, m, menu_text(label), desc, v);
    if (!d)
        return false;
    double nv = opt_slider_step(cur, lo, hi, step, d, g_held);
    // Differences below a hundredth of a step count as none, so pushing against a limit does not
    // write the setting again.
    if (fabs(nv - cur) < step / 100)
        return false;
    char out[48];
    if (step >= 1)
        snprintf(out, sizeof out, "%d", (int)lround(nv));
    else
        snprintf(out, sizeof out, "%g", round(nv / step) * step);
    cfg_set(key, out);
    opt_save_soon();
    return true;
}

void opt_info(const char* id, const char* label, const char* value, UiTextId desc, const char* note)
{
    row(id, nullptr, label, desc, RowView{value, false, false, note, nullptr});
}

bool opt_button_text(const char* id, const char* label, UiTextId desc, const char* value)
{
    // Only an activation counts as a press; left and right on the focused row are ignored.
    return row(id, nullptr, label, desc, RowView{value, false, false, nullptr, nullptr}) == 2;
}

bool opt_button(const char* id, UiTextId label, UiTextId desc, const char* value)
{
    return opt_button_text(id, menu_text(label), desc, value);
}

void opt_group(UiTextId title)
{
    ImGui::Dummy(ImVec2(0, 6 * g_scale));
    ImGui::PushStyleColor(ImGuiCol_Text, L.group);
    ImGui::TextUnformatted(menu_text(title));
    ImGui::PopStyleColor();
}

void opt_text(const char* text, bool warn)
{
    if (warn)
        ImGui::PushStyleColor(ImGuiCol_Text, L.warn);
    // The text goes through "%s", so a percent sign in it is printed and not read as a format.
    ImGui::TextWrapped("%s", text);
    if (warn)
        ImGui::PopStyleColor();
}

void opt_text(UiTextId text, bool warn) { opt_text(menu_text(text), warn); }

// ---- Binding rows ---------------------------------------------------------------------------

namespace {

// Text in the box [a, b): shrunk to fit down to 0.65 x the font size,
// clipped, centred vertically, and horizontally when asked and it fits.
void fit_text(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col, const char* text, bool centre)
{
    float fs = ImGui::GetFontSize();
    float bw = b.x - a.x;
    float tw = ImGui::CalcTextSize(text).x;
    // With font size 20 and a box 100 wide, text 125 wide shrinks to size 16 and just fits. Text
    // 160 wide would need 12.5, stops at 13 and is 104 wide, so it starts at the left edge and is
    // clipped.
    float size = tw > bw && tw > 0 ? fmaxf(fs * bw / tw, 0.65f * fs) : fs;
    float w = tw * size / fs;
    float x = centre && w <= bw ? a.x + (bw - w) / 2 : a.x;
    float y = a.y + ((b.y - a.y) - size) / 2;
    ImVec4 clip(a.x, a.y, b.x, b.y);
    dl->AddText(nullptr, size, ImVec2(x, y), col, text, nullptr, 0, &clip);
}

}  // namespace

void opt_bind_header(UiTextId c0, UiTextId c1, UiTextId c2)
{
    float fs = ImGui::GetFontSize(), small = 0.8f * fs, s = g_scale;
    ImVec2 p = ImGui::GetCursorScreenPos();
    float avail = ImGui::GetContentRegionAvail().x;
    // opt_bind_row repeats this column arithmetic, so both must change together or the titles
    // leave their cells. With avail 1000 and scale 1, lab is 340 and cw 212, and the columns start
    // at 348, 568 and 788.
    float gap = floorf(8 * s), lab = floorf(0.34f * avail), cw = floorf((avail - lab - 3 * gap) / 3);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    UiTextId ids[3] = {c0, c1, c2};
    for (int i = 0; i < 3; i++) {
        const char* t = menu_text(ids[i]);
        float w = ImGui::CalcTextSize(t).x * 0.8f;
        float x = p.x + lab + gap + (float)i * (gap + cw);
        dl->AddText(nullptr, small, ImVec2(x + (cw - w) / 2, p.y), L.dim, t);
    }
    ImGui::Dummy(ImVec2(avail, 1.2f * small));
}

void opt_bind_icon(int cell, int pad, int kind)
{
    if (cell >= 0 && cell < 3)
        g_icon[cell] = Icon{pad, kind};
}

// Returns the index of an activated cell, 10 plus the index of a cell to clear, or -1. enabled
// must hold three entries; cells may be null, and a null or empty cell shows "-".
int opt_bind_row(const char* key, const char* label, UiTextId desc, const char* const* cells, const bool* enabled,
                 const char* note)
{
    float fs = ImGui::GetFontSize(), s = g_scale;
    ImVec2 p = ImGui::GetCursorScreenPos();
    float avail = ImGui::GetContentRegionAvail().x;
    float h = floorf(1.9f * fs), gap = floorf(8 * s), lab = floorf(0.34f * avail);
    float cw = floorf((avail - lab - 3 * gap) / 3);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImGuiContext& g = *GImGui;
    char full[80];
    snprintf(full, sizeof full, "QELT_%s", key);
    bool locked = cfg_from_env(full) != 0;
    fit_text(dl, ImVec2(p.x + 16 * s, p.y), ImVec2(p.x + lab + gap - 0.3f * fs, p.y + h), L.label, label, false);
    int result = -1;
    ImGui::PushID(key);
    for (int i = 0; i < 3; i++) {
        ImVec2 a(p.x + lab + gap + (float)i * (gap + cw), p.y), b(a.x + cw, p.y + h);
        const char* text = cells && cells[i] && cells[i][0] ? cells[i] : "-";
        // A disabled cell is only painted. It submits no item, so it takes no focus and a pending
        // first-focus request passes on to the next enabled cell.
        if (!enabled[i]) {
            dl->AddRect(a, b, L.cell_off, 8 * s, 0, 1);
            fit_text(dl, ImVec2(a.x + 6 * s, a.y), ImVec2(b.x - 6 * s, b.y), L.off, text, true);
            continue;
        }
        ImGui::PushID(i);
        ImGui::SetCursorScreenPos(a);
        ImGui::PushStyleColor(ImGuiCol_NavCursor, 0);
        ImGui::InvisibleButton("##cell", ImVec2(cw, h), ImGuiButtonFlags_EnableNav);
        ImGui::PopStyleColor();
        char cell_key[80];
        snprintf(cell_key, sizeof cell_key, "%s#%d", key, i);
        if ((g_focus_key[0] && strcmp(g_focus_key, cell_key) == 0) || g_take_first) {
            ImGui::SetKeyboardFocusHere(-1);
            ImGui::SetNavCursorVisible(true);
            ImGui::SetScrollHereY(g_take_first ? 0.0f : 0.5f);
            g_focus_key[0] = 0;
            g_take_first = false;
        }
        bool focused = ImGui::IsItemFocused() && g.NavCursorVisible;
        bool hovered = ImGui::IsItemHovered();
        bool hot = (hovered && g_mouse) || (focused && !g_mouse);
        // These keys are read for every cell and count only for the focused one. Clearing also
        // needs the visible focus cursor, so Delete does nothing while that is hidden.
        bool confirm = ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceDown, false);
        bool clear = ImGui::IsKeyPressed(ImGuiKey_Delete, false) || ImGui::IsKeyPressed(ImGuiKey_Backspace, false) ||
                     ImGui::IsKeyPressed(ImGuiKey_GamepadFaceUp, false);
        if (ImGui::IsItemActivated() || (ImGui::IsItemFocused() && confirm))
            result = i;
        else if (focused && clear)
            result = 10 + i;
        if (!g_first_done)
            desc_fill(&g_first, full, desc, locked, nullptr, nullptr);
        for (Desc* d : {focused && !g_mouse ? &g_focus : nullptr, hovered ? &g_hover : nullptr}) {
            if (!d)
                continue;
            desc_fill(d, full, desc, locked, nullptr, nullptr);
            size_t n = strlen(d->text);
            if (note && *note)
                snprintf(d->text + n, sizeof d->text - n, "\n\n%s", note);
        }
        g_first_done = true;
        dl->AddRectFilled(a, b, hot ? L.fill_hot : L.fill, 8 * s);
        dl->AddRect(a, b, hot ? L.select : L.border, 8 * s, 0, hot ? 2.0f : 1.0f);
        ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
        // The text is the fallback for a cell without an icon and for one where pad_icon_draw
        // returns false.
        if (!(g_icon[i].pad && pad_icon_draw(dl, c, 0.8f * h, g_icon[i].pad, g_icon[i].kind)))
            fit_text(dl, ImVec2(a.x + 6 * s, a.y), ImVec2(b.x - 6 * s, b.y), L.value, text, true);
        ImGui::PopID();
    }
    ImGui::PopID();
    // The cells were placed by hand, so the cursor goes back to the row's start and one Dummy of
    // the full size gives the layout a single row to advance by.
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(ImVec2(avail, h));
    g_icon[0] = g_icon[1] = g_icon[2] = Icon{};
    return result;
}

// ---- Delayed save ---------------------------------------------------------------------------

void opt_save_soon(void) { g_save_at.store(plat_now_ns() + 400000000ull); }

// Returns 1 while a save is still pending and 0 when there is none or it has just been tried.
// force skips the wait, but does nothing if no save is scheduled.
int opt_save_tick(int force)
{
    uint64_t at = g_save_at.load();
    if (!at)
        return 0;
    if (!force && plat_now_ns() < at)
        return 1;
    // The time is cleared before writing, so a change made during cfg_save schedules a new save.
    // If opt_save_soon moved the time since it was read, the exchange fails and the later time
    // stands.
    if (!g_save_at.compare_exchange_strong(at, 0))
        return 1;
    // A failed write is logged only the first time and not retried by itself; the next change
    // schedules another try.
    if (!cfg_save() && !g_save_logged.exchange(true))
        rt_log("menu: could not write qelt.ini; the changed settings hold for this session");
    return 0;
}
