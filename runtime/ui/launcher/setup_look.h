// The setup window's look: colours, style, the art panel and the custom-drawn
// widgets of its pages. Main thread, inside an ImGui frame; nothing here keeps
// state between frames. s is the UI scale, sizes are output pixels.
#pragma once

#include <stdint.h>

#include "imgui.h"
#include "ui/launcher/launcher.h"
#include "ui/text/ui_text.h"

namespace look {

// #RRGGBBAA as Dear ImGui's packed colour.
constexpr ImU32 rgba(uint32_t c)
{
    return ((c >> 24) & 0xff) | (((c >> 16) & 0xff) << 8) | (((c >> 8) & 0xff) << 16) | ((c & 0xff) << 24);
}

constexpr ImU32 PANEL = rgba(0x0f1325ff), NIGHT = rgba(0x090c1aff), ORANGE = rgba(0xff8a33ff),
                CYAN = rgba(0x40d6ffff), BLUE = rgba(0x3a86ffff);
constexpr ImU32 BRIGHT = rgba(0xe6e9eeff), SECONDARY = rgba(0xa9b1bdff), DIM = rgba(0x8d96a4ff),
                ERROR = rgba(0xf0766bff), WARNING = rgba(0xe6a64aff), GREEN = rgba(0x5bc98aff),
                DARK_MARK = rgba(0x0f1325ff), TRACK = rgba(0x252a36ff);

// The fonts and the clock the widgets draw with.
struct Ctx {
    float s;          // UI scale
    ImFont* title;    // 44 x s
    ImFont* head;     // 32 x s
    bool shot;        // screenshot mode: fixed clock and spinner
};

void launcher_look_style(ImGuiStyle& style);
// The left panel over [0, floor(0.4 pw)) x [0, ph).
void art(const Ctx& c, float pw, float ph, float t);
// One logo (the three letters) at p of height h, offset off to the left,
// coloured from a (first letter) to b (last).
void logo(ImDrawList* dl, ImVec2 p, float h, float off, ImU32 a, ImU32 b);
// The check mark in a green disc of radius r at centre.
void mark(ImDrawList* dl, ImVec2 centre, float r, float s);
// A full-width accent button of height h in the head font.
bool accent(const Ctx& c, const char* label, float h);
void wrapped(const char* text, ImU32 colour);
// A numbered choice card; true when its button was pressed.
bool choice(const Ctx& c, int n, UiTextId title, const char* path, const char* empty, UiTextId button);
// The eight step rows of the Building page.
void step_rows(const Ctx& c, const SetupState& st, const UiTextId captions[SETUP_STEPS], float t);
// The Ready page's card of the game folder.
void where_card(const Ctx& c, const char* folder, bool* pressed, bool* hovered);

}  // namespace look
