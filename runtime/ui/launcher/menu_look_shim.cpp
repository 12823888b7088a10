// Temporary stand-in for the menu's look and fonts (see menu_look_shim.h):
// Roboto with the Arabic and Devanagari fonts merged, no system fonts.
#include <string.h>

#include <initializer_list>

#include "imgui.h"
#include "ui/launcher/menu_look_shim.h"
#include "ui/text/ui_text.h"

namespace {

const char* g_lang;

ImFont* add(float px)
{
    ImFontAtlas* a = ImGui::GetIO().Fonts;
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    UiFontData r = ui_font_roboto();
    ImFont* f = a->AddFontFromMemoryTTF((void*)r.data, (int)r.size, px, &cfg);
    cfg.MergeMode = true;
    for (UiFontData d : {ui_font_arabic(), ui_font_devanagari()})
        a->AddFontFromMemoryTTF((void*)d.data, (int)d.size, px, &cfg);
    return f;
}

}  // namespace

float menu_look_scale(uint32_t height) { return (height > 720 ? (float)height : 720.0f) / 1080.0f; }

void menu_look_fonts(float scale)
{
    ImGui::GetIO().Fonts->Clear();
    ImGui::GetIO().FontDefault = add(26 * scale);
    ImGui::GetStyle().FontSizeBase = 26 * scale;
    g_lang = menu_lang();
}

int menu_look_fonts_stale(void) { return g_lang != menu_lang(); }

ImFont* menu_look_font_at(float px) { return add(px); }
