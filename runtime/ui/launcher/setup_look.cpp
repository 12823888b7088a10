// The setup window's look: the launcher style, the animated art panel and the
// custom widgets, drawn anew each frame from closed-form expressions of the time.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "core/base/host.h"
#include "imgui_internal.h"
#include "ui/launcher/setup_look.h"

namespace look {

namespace {

// One convex piece of a letter, its corners in order around the edge. letter is 0, 1 or 2 and sets
// both the place in the word and the colour blend.
struct QelQuad {
    int letter;
    float x[4], y[4];
};

// The logo's letters Q, E, L in a 0.64 x 1 cell, three convex quads each.
const QelQuad kQel[9] = {
    {0, {0.00f, 0.64f, 0.64f, 0.00f}, {0.00f, 0.00f, 0.16f, 0.16f}},   // Q: top
    {0, {0.00f, 0.16f, 0.16f, 0.00f}, {0.16f, 0.16f, 0.84f, 0.84f}},   //    left
    {0, {0.00f, 0.56f, 0.74f, 0.00f}, {0.84f, 0.84f, 1.00f, 1.00f}},   //    bottom with its tail
    {1, {0.00f, 0.64f, 0.64f, 0.00f}, {0.00f, 0.00f, 0.16f, 0.16f}},   // E: top
    {1, {0.00f, 0.50f, 0.50f, 0.00f}, {0.42f, 0.42f, 0.58f, 0.58f}},   //    middle
    {1, {0.00f, 0.64f, 0.64f, 0.00f}, {0.84f, 0.84f, 1.00f, 1.00f}},   //    bottom
    {2, {0.00f, 0.16f, 0.16f, 0.00f}, {0.00f, 0.00f, 0.84f, 0.84f}},   // L: stem
    {2, {0.00f, 0.64f, 0.64f, 0.00f}, {0.84f, 0.84f, 1.00f, 1.00f}},   //    foot
    {2, {0.64f, 0.80f, 0.72f, 0.64f}, {0.84f, 0.84f, 1.00f, 1.00f}},   //    its spur
};

// Replaces the alpha in the top byte and keeps the colour; a must lie in 0 to 255, or it spills or
// wraps.
ImU32 with_alpha(ImU32 c, int a) { return (c & 0x00ffffffu) | ((ImU32)a << 24); }

// Blends all four channels, alpha included: f = 0 gives a, and f = 1 gives b.
ImU32 mix(ImU32 a, ImU32 b, float f)
{
    ImVec4 x = ImGui::ColorConvertU32ToFloat4(a), y = ImGui::ColorConvertU32ToFloat4(b);
    return ImGui::ColorConvertFloat4ToU32(ImVec4(x.x + (y.x - x.x) * f, x.y + (y.y - x.y) * f,
                                                 x.z + (y.z - x.z) * f, x.w + (y.w - x.w) * f));
}

// The left edge is rounded down to a whole pixel, which keeps the glyphs sharp.
void text_centred(ImDrawList* dl, ImFont* f, float px, float cx, float y, ImU32 col, const char* t)
{
    ImVec2 sz = f->CalcTextSizeA(px, FLT_MAX, 0.0f, t);
    dl->AddText(f, px, ImVec2(floorf(cx - sz.x / 2), y), col, t);
}

// Text in the current text colour, cut with an ellipsis to fit width.
void text_cut(ImDrawList* dl, ImVec2 p, float width, const char* t)
{
    ImVec2 sz = ImGui::CalcTextSize(t);
    ImGui::RenderTextEllipsis(dl, p, ImVec2(p.x + width, p.y + sz.y), p.x + width, t, nullptr, &sz);
}

}  // namespace

void launcher_look_style(ImGuiStyle& st)
{
    // Comes first because it sets the whole colour table; the colours below then replace the
    // entries that differ.
    ImGui::StyleColorsDark(&st);
    st.WindowPadding = ImVec2(32, 26);
    st.WindowRounding = 4;
    st.WindowBorderSize = 1;
    st.FramePadding = ImVec2(18, 9);
    st.ItemSpacing = ImVec2(14, 12);
    st.ScrollbarSize = 12;
    st.ScrollbarRounding = 3;
    st.TabBarBorderSize = 1;
    st.TabBarOverlineSize = 2;
    st.FrameRounding = st.GrabRounding = st.TabRounding = st.ChildRounding = st.PopupRounding = 3;
    auto set = [&](std::initializer_list<ImGuiCol> slots, ImU32 c) {
        for (ImGuiCol s : slots)
            st.Colors[s] = ImGui::ColorConvertU32ToFloat4(c);
    };
    const ImU32 A = rgba(0x2c64d8ff), B1 = rgba(0x252a36ff), B2 = rgba(0x323948ff), B3 = rgba(0x40485aff);
    set({ImGuiCol_Text}, rgba(0xe6e9eeff));
    set({ImGuiCol_TextDisabled}, rgba(0x8d96a4ff));
    set({ImGuiCol_WindowBg, ImGuiCol_PopupBg}, rgba(0x1a1e27ff));
    set({ImGuiCol_ChildBg, ImGuiCol_ScrollbarBg, ImGuiCol_Tab, ImGuiCol_TabDimmed}, 0);
    set({ImGuiCol_Border, ImGuiCol_Separator}, rgba(0xffffff18));
    set({ImGuiCol_FrameBg, ImGuiCol_Button, ImGuiCol_Header, ImGuiCol_TabSelected, ImGuiCol_TabDimmedSelected}, B1);
    set({ImGuiCol_FrameBgHovered, ImGuiCol_ButtonHovered, ImGuiCol_HeaderHovered, ImGuiCol_TabHovered,
         ImGuiCol_ScrollbarGrab},
        B2);
    set({ImGuiCol_FrameBgActive, ImGuiCol_ButtonActive, ImGuiCol_HeaderActive, ImGuiCol_ScrollbarGrabHovered}, B3);
    set({ImGuiCol_ScrollbarGrabActive}, rgba(0x545e72ff));
    set({ImGuiCol_CheckMark, ImGuiCol_SliderGrab, ImGuiCol_TabSelectedOverline, ImGuiCol_TabDimmedSelectedOverline,
         ImGuiCol_PlotHistogram},
        A);
    set({ImGuiCol_SliderGrabActive}, rgba(0x3e76e8ff));
    st.Colors[ImGuiCol_TextSelectedBg] = ImGui::ColorConvertU32ToFloat4(A);
    // Set after the colour, since the assignment above also writes the alpha.
    st.Colors[ImGuiCol_TextSelectedBg].w = 0.45f;
    set({ImGuiCol_NavCursor}, rgba(0xffffffeb));
    st.Colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.6f);
}

// p is the top left corner and h the height. Letters stand 0.77 h apart and lean right by 0.24 h
// at the top. The rightmost point is the spur of the L, at 0.80 + 1.54 + 0.04 = 2.38 h. A positive
// off draws a copy shifted to the left by that many pixels.
void logo(ImDrawList* dl, ImVec2 p, float h, float off, ImU32 a, ImU32 b)
{
    ImDrawListFlags saved = dl->Flags;
    // The shifted copies are translucent, and softened edges would show as seams where two quads
    // of a letter meet. The unshifted logo keeps them and covers its seams with an outline.
    if (off > 0)
        dl->Flags &= ~ImDrawListFlags_AntiAliasedFill;
    for (const QelQuad& q : kQel) {
        ImVec2 pt[4];
        for (int i = 0; i < 4; i++)
            pt[i] = ImVec2(p.x - off + h * (q.x[i] + 0.77f * q.letter + 0.24f * (1 - q.y[i])), p.y + h * q.y[i]);
        // The three letters get blends of 0, 0.5 and 1, from a to b.
        ImU32 col = mix(a, b, q.letter / 2.0f);
        dl->AddConvexPolyFilled(pt, 4, col);
        if (off <= 0)
            dl->AddPolyline(pt, 4, col, ImDrawFlags_Closed, 1.0f);
    }
    // The draw list is shared with other drawing, so its flags must be put back.
    dl->Flags = saved;
}

// Draws the background of the whole window and the art in its left 40 percent. Nothing is kept
// between frames: the same size and time t give the same picture.
void art(const Ctx& c, float pw, float ph, float t)
{
    const float s = c.s;
    const float L = floorf(0.4f * pw);
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    dl->AddRectFilled(ImVec2(0, 0), ImVec2(pw, ph), PANEL);
    dl->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(L, ph), NIGHT, rgba(0x10163aff), rgba(0x2c1846ff),
                                rgba(0x0c0e22ff));
    dl->PushClipRect(ImVec2(0, 0), ImVec2(L, ph), true);

    const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
    for (int i = 0; i < 46; i++) {
        // Two scattered values in 0 to 1 made from the index alone, so a streak keeps its length,
        // speed and brightness from frame to frame. fmodf keeps the sign of its input, hence
        // fabsf.
        float a = fabsf(fmodf(sinf(12.9898f * i) * 43758.547f, 1.0f));
        float b = fabsf(fmodf(sinf(78.233f * i) * 12543.123f, 1.0f));
        float len = s * (90 + 260 * b), v = s * (160 + 620 * a);
        // The path is longer than the panel by two streak lengths, so a streak wraps while it is
        // out of sight. With L = 400 and len = 90, P is 580 and x runs from -90 to just under 490.
        float P = L + 2 * len;
        float x = fmodf(v * t + P * b, P) - len;
        float y = (i + 0.5f) * ph / 46;
        float rise = 0.16f * len, hs = s * (1 + 2.2f * a);
        // The test for 5 comes first, so streak 15 is orange, not cyan.
        ImU32 base = i % 5 == 0 ? ORANGE : i % 3 == 0 ? CYAN : BLUE;
        ImU32 head = with_alpha(base, (int)(26 + 110 * a)), tail = with_alpha(base, 0);
        // The reserved 6 indices and 4 vertices must match exactly what is written below. The base
        // index is read after the reserve, which may start a new vertex range, and before the
        // vertex writes, which advance it.
        dl->PrimReserve(6, 4);
        ImDrawIdx k = (ImDrawIdx)dl->_VtxCurrentIdx;
        // A slanted strip of two triangles, clear at the left end and brightest at the right, so
        // that it seems to trail its head. The white texel leaves the vertex colours unchanged.
        dl->PrimWriteVtx(ImVec2(x, y + rise / 2), uv, tail);
        dl->PrimWriteVtx(ImVec2(x, y + rise / 2 + hs), uv, tail);
        dl->PrimWriteVtx(ImVec2(x + len, y - rise / 2), uv, head);
        dl->PrimWriteVtx(ImVec2(x + len, y - rise / 2 + hs), uv, head);
        dl->PrimWriteIdx(k), dl->PrimWriteIdx((ImDrawIdx)(k + 1)), dl->PrimWriteIdx((ImDrawIdx)(k + 2));
        dl->PrimWriteIdx((ImDrawIdx)(k + 1)), dl->PrimWriteIdx((ImDrawIdx)(k + 3)), dl->PrimWriteIdx((ImDrawIdx)(k + 2));
    }

    // The logo is limited by the panel's width, less 55 units on each side, or by the window's
    // height. At 1920 x 1080 with s = 1, L is 768; the width allows 271.9 and the height 237.6, so
    // 237.6 is used.
    float hl = fminf((L - 110 * s) / 2.42f, 0.22f * ph);
    ImVec2 p((L - 2.42f * hl) / 2, 0.34f * ph);
    const float offs[7] = {54, 45, 36, 27, 18, 9, 0};
    const int alpha[6] = {0x0c, 0x11, 0x16, 0x1b, 0x20, 0x25};
    // Drawn from the farthest and faintest copy to the nearest, with the solid white logo last so
    // that it lies on top.
    for (int k = 0; k < 7; k++) {
        if (k < 6)
            logo(dl, p, hl, offs[k] * s, with_alpha(BLUE, alpha[k]), with_alpha(ORANGE, alpha[k]));
        else
            logo(dl, p, hl, 0, IM_COL32_WHITE, IM_COL32_WHITE);
    }

    float hp = 32 * s;
    float y = p.y + hl + 26 * s;
    text_centred(dl, c.head, hp, L / 2, y, rgba(0xfffffff0), "Qelt");
    ImFont* f = ImGui::GetFont();
    float fp = ImGui::GetFontSize();
    y += c.head->CalcTextSizeA(hp, FLT_MAX, 0, "Qelt").y + 8 * s;
    text_centred(dl, f, fp, L / 2, y, SECONDARY, menu_text(UI_LAUNCH_SUBTITLE));
    float lh = ImGui::GetTextLineHeight();
    dl->AddText(f, fp, ImVec2(28 * s, ph - 28 * s - lh), DIM, rt_port_version);
    // Pairs with the PushClipRect above; without it, later background drawing would stay cut to
    // the panel.
    dl->PopClipRect();
}

// The tick's corners scale with the radius r, but its stroke follows the interface scale s, so it
// is equally thick in small and large marks.
void mark(ImDrawList* dl, ImVec2 c, float r, float s)
{
    dl->AddCircleFilled(c, r, GREEN, 28);
    ImVec2 pts[3] = {ImVec2(c.x - 0.46f * r, c.y + 0.04f * r), ImVec2(c.x - 0.10f * r, c.y + 0.38f * r),
                     ImVec2(c.x + 0.48f * r, c.y - 0.32f * r)};
    dl->AddPolyline(pts, 3, DARK_MARK, ImDrawFlags_None, 2.4f * s);
}

bool accent(const Ctx& c, const char* label, float h)
{
    ImGui::PushStyleColor(ImGuiCol_Button, rgba(0x2668ebff));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, BLUE);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgba(0x1c54c8ff));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE);
    ImGui::PushFont(c.head, 32 * c.s);
    // A width of -FLT_MIN makes the button reach the right edge of the content region.
    bool pressed = ImGui::Button(label, ImVec2(-FLT_MIN, h));
    ImGui::PopFont();
    // The count must equal the four colours pushed above.
    ImGui::PopStyleColor(4);
    return pressed;
}

void wrapped(const char* text, ImU32 colour)
{
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// Draws a card with a numbered circle, or a tick once path is set, then a title, a line with the
// path or the empty text, and a button at the right. Returns whether the button was pressed in
// this frame.
bool choice(const Ctx& c, int n, UiTextId title, const char* path, const char* empty, UiTextId button)
{
    const float s = c.s, lh = ImGui::GetTextLineHeight();
    const float pad = 20 * s;
    const char* btn = menu_text(button);
    // The button grows with its translated label but is at least 170 units wide.
    float bw = fmaxf(170 * s, ImGui::CalcTextSize(btn).x + 36 * s), bh = lh + 22 * s;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    float w = ImGui::GetContentRegionAvail().x;
    // Room for two text lines, the gap between them and the padding: with s = 1 and a line height
    // of 26 that is 40 + 52 + 8 = 100.
    ImVec2 p1(p0.x + w, p0.y + 2 * pad + 2 * lh + 8 * s);
    bool has = path && path[0];
    dl->AddRectFilled(p0, p1, IM_COL32(255, 255, 255, 0x0c), 10 * s);
    dl->AddRect(p0, p1, has ? rgba(0x5bc98a5a) : rgba(0xffffff18), 10 * s, 0, 1.5f * s);
    float r = 0.62f * lh;
    ImVec2 bc(p0.x + pad + r, (p0.y + p1.y) / 2);
    if (has) {
        mark(dl, bc, r, s);
    } else {
        dl->AddCircle(bc, r, BLUE, 28, 2 * s);
        char num[8];
        snprintf(num, sizeof num, "%d", n);
        ImVec2 ns = ImGui::CalcTextSize(num);
        dl->AddText(ImVec2(bc.x - ns.x / 2, bc.y - ns.y / 2), BRIGHT, num);
    }
    // The text ends 16 units before the button, and a longer path is cut there.
    float tx = bc.x + r + 18 * s, tr = p1.x - pad - bw - 16 * s;
    dl->AddText(ImVec2(tx, p0.y + pad), BRIGHT, menu_text(title));
    ImVec2 pp(tx, p0.y + pad + lh + 8 * s);
    ImGui::PushStyleColor(ImGuiCol_Text, has ? SECONDARY : DIM);
    text_cut(dl, pp, tr - tx, has ? path : empty);
    ImGui::PopStyleColor();

    // Cards may share a button label, and ImGui derives a widget's identity from it; the card's
    // number keeps them apart.
    ImGui::PushID(n);
    ImGui::SetCursorScreenPos(ImVec2(p1.x - pad - bw, bc.y - bh / 2));
    bool pressed = ImGui::Button(btn, ImVec2(bw, bh));
    ImGui::PopID();
    // The full path appears over the text column only, since tr ends before the button.
    if (has && ImGui::IsMouseHoveringRect(ImVec2(tx, p0.y), ImVec2(tr, p1.y)))
        ImGui::SetTooltip("%s", path);
    // The card is painted rather than laid out, so the cursor is moved below it by hand. The empty
    // item makes ImGui count that move in the window's content size.
    ImGui::SetCursorScreenPos(ImVec2(p0.x, p1.y + 14 * s));
    ImGui::Dummy(ImVec2(0, 0));
    return pressed;
}

// Draws one row per step: a tick when done, a turning arc for the current step, and a plain ring
// otherwise. The current step also gets a progress bar if it is not yet done.
void step_rows(const Ctx& c, const SetupState& st, const UiTextId captions[SETUP_STEPS], float t)
{
    const float s = c.s, lh = ImGui::GetTextLineHeight();
    const float rh = lh + 20 * s, R = lh / 2;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int j = 0; j < SETUP_STEPS; j++) {
        ImVec2 p = ImGui::GetCursorScreenPos();
        float avail = ImGui::GetContentRegionAvail().x;
        float mid = p.y + rh / 2;
        ImVec2 bc(p.x + R, mid);
        bool current = j == st.step, marked = st.done[j] != 0;
        if (!marked) {
            dl->AddCircle(bc, R - s, rgba(0xffffff18), 28, 2.2f * s);
            if (current) {
                // The angle is in radians: at 5 per second a full turn takes about 1.26 seconds.
                // With c.shot set the arc stands still.
                float a = c.shot ? 0.6f : 5 * t;
                dl->PathArcTo(bc, R - s, a, a + 1.9f, 16);
                dl->PathStroke(CYAN, ImDrawFlags_None, 2.6f * s);
            }
        } else {
            mark(dl, bc, R, s);
        }
        const char* cap = menu_text(captions[j]);
        ImVec2 cs = ImGui::CalcTextSize(cap);
        float cx = p.x + 2 * R + 16 * s;
        dl->AddText(ImVec2(cx, mid - cs.y / 2), current || marked ? BRIGHT : DIM, cap);
        if (current && !marked) {
            // The bar starts at mid-row or later, after a long caption, so the bars of steps with
            // short captions line up.
            float x0 = fmaxf(cx + cs.x + 20 * s, p.x + avail / 2);
            // Reserves the width of the longest percentage, so the bar does not change its length
            // when "9 %" becomes "10 %".
            float x1 = p.x + avail - (ImGui::CalcTextSize("100 %").x + 14 * s);
            // With less than 40 units left, the bar and its percentage are left out.
            if (x1 - x0 >= 40 * s) {
                ImVec2 a0(x0, mid - 5 * s), a1(x1, mid + 5 * s);
                dl->AddRectFilled(a0, a1, TRACK, 5 * s);
                if (st.total > 0) {
                    double f = (double)st.progress / (double)st.total;
                    f = f < 0 ? 0 : f > 1 ? 1 : f;
                    // The fill is at least as wide as the bar is high, which leaves room for its
                    // rounded ends.
                    float w = fmaxf((x1 - x0) * (float)f, 10 * s);
                    dl->AddRectFilled(a0, ImVec2(x0 + w, a1.y), BLUE, 5 * s);
                    char pct[16];
                    snprintf(pct, sizeof pct, "%d %%", (int)(st.progress * 100 / st.total));
                    ImVec2 ps = ImGui::CalcTextSize(pct);
                    dl->AddText(ImVec2(p.x + avail - ps.x, mid - ps.y / 2), SECONDARY, pct);
                } else {
                    // With no known total, a block of 28 percent of the bar sweeps across 0.7
                    // times a second. It starts at x0 - sw, fully hidden, and travels 1.28 bar
                    // widths to x1, so the clip hides the jump back.
                    float sw = 0.28f * (x1 - x0);
                    float left = x0 + (0.7f * t - floorf(0.7f * t)) * 1.28f * (x1 - x0) - sw;
                    dl->PushClipRect(a0, a1, true);
                    dl->AddRectFilled(ImVec2(left, a0.y), ImVec2(left + sw, a1.y), BLUE, 5 * s);
                    dl->PopClipRect();
                }
            }
        }
        // ImGui adds the item spacing after each item, so it is taken off here to keep the row
        // pitch at rh: with s = 1, a line height of 26 and a spacing of 12, the item is 34 high
        // for a pitch of 46.
        ImGui::Dummy(ImVec2(avail, rh - ImGui::GetStyle().ItemSpacing.y));
    }
}

// A card that is one large button. The caller gets the press and the highlight state through the
// two pointers and decides what they do.
void where_card(const Ctx& c, const char* folder, bool* pressed, bool* hovered)
{
    const float s = c.s, lh = ImGui::GetTextLineHeight();
    const float pad = 20 * s, icon = 64 * s;
    float w = ImGui::GetContentRegionAvail().x;
    float tw = w - (pad + icon + 18 * s) - pad;
    // Estimates the heading's line height by applying the current font's ratio of line height to
    // size to 32 units.
    float head_lh = 32 * s * (ImGui::GetTextLineHeight() / ImGui::GetFontSize());
    // Measured with the same wrap width that the last AddText uses, so the card grows with a path
    // that takes several lines.
    ImVec2 ps = ImGui::CalcTextSize(folder, nullptr, false, tw);
    float content = ps.y + head_lh + lh + 12 * s;
    float h = fmaxf(content, icon) + 2 * pad;
    // Read before the button moves the cursor. The button comes before the painting because the
    // fill colour depends on whether it is hovered or has keyboard focus.
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    *pressed = ImGui::InvisibleButton("where", ImVec2(w, h));
    *hovered = ImGui::IsItemHovered() || ImGui::IsItemFocused();
    ImVec2 p1(p0.x + w, p0.y + h);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p0, p1, *hovered ? rgba(0x5bc98a2c) : rgba(0x5bc98a1a), 10 * s);
    dl->AddRect(p0, p1, GREEN, 10 * s, 0, 2 * s);
    float mid = (p0.y + p1.y) / 2;
    // The folder icon is two overlapping rectangles, tab and body. With an icon size of 64 it
    // spans from 23 above the middle to 24 below, so it looks centred.
    ImVec2 tab(p0.x + pad, mid - 0.36f * icon);
    dl->AddRectFilled(tab, ImVec2(tab.x + 0.45f * icon, tab.y + 0.3f * icon), GREEN, 5 * s);
    dl->AddRectFilled(ImVec2(p0.x + pad, tab.y + 0.12f * icon), ImVec2(p0.x + pad + icon, tab.y + 0.74f * icon), GREEN,
                      6 * s);
    float tx = p0.x + pad + icon + 18 * s;
    // Centres the text block by its own height, which matters when the icon is the taller of the
    // two and sets the card's height.
    float ty = mid - content / 2;
    dl->AddText(ImVec2(tx, ty), SECONDARY, menu_text(UI_SETUP_WHERE));
    dl->AddText(c.head, 32 * s, ImVec2(tx, ty + lh + 6 * s), BRIGHT, "Qelt");
    dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(tx, ty + lh + 6 * s + head_lh + 6 * s), BRIGHT, folder,
                nullptr, tw);
}

}  // namespace look
