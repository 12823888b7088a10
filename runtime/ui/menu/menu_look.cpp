// The menu's look: its scale, its Dear ImGui style and its font atlas.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "imgui.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_fonts.h"
#include "ui/text/ui_text.h"

// Dear ImGui's line hook (imgui_draw.cpp, patched by tools/deps).
extern int (*GImFontVisualLine)(const char* begin, const char* end, char* out, int cap);

namespace {

const ImWchar kRanges[] = {
    0x0020, 0x017F, 0x01A0, 0x01B0, 0x0400, 0x052F, 0x1EA0, 0x1EF9, 0x2010, 0x2027, 0,
};
const ImWchar kArabicRanges[] = {
    0x060C, 0x060C, 0x061B, 0x061B, 0x061F, 0x061F, 0x0640, 0x0640, 0x066A, 0x066A, 0xFE70, 0xFEFC, 0,
};
const ImWchar kDevanagariRanges[] = {0xF100, 0xF7FF, 0};

// The languages whose glyphs come from a system font.
struct CjkRow {
    const char* lang;
    UiTextId name;
};
const CjkRow kCjk[] = {
    {"ja", UI_MENU_LANGNAME_JA},
    {"ko", UI_MENU_LANGNAME_KO},
    {"zh-Hans", UI_MENU_LANGNAME_ZH_HANS},
    {"zh-Hant", UI_MENU_LANGNAME_ZH_HANT},
    {"th", UI_MENU_LANGNAME_TH},
};
constexpr int kCjkRows = (int)(sizeof kCjk / sizeof kCjk[0]);

ImVector<ImWchar> g_ranges[kCjkRows];   // of the last build; empty: no font
char g_font_lang[16];                   // the menu language of the last build

int cjk_row(const char* lang)
{
    for (int i = 0; i < kCjkRows; i++)
        if (!strcmp(kCjk[i].lang, lang))
            return i;
    return -1;
}

ImFontConfig merged(float px)
{
    ImFontConfig c;
    c.MergeMode = true;
    c.GlyphOffset = ImVec2(0.0f, 0.12f * px);
    c.FontDataOwnedByAtlas = false;   // static data: the atlas keeps a copy
    return c;
}

// Roboto with the embedded Arabic and Devanagari syllable fonts merged in.
ImFont* add_embedded(ImFontAtlas* atlas, float px)
{
    ImFontConfig c;
    c.FontDataOwnedByAtlas = false;
    UiFontData roboto = ui_font_roboto(), arabic = ui_font_arabic(), devanagari = ui_font_devanagari();
    ImFont* font = atlas->AddFontFromMemoryTTF((void*)roboto.data, (int)roboto.size, px, &c, kRanges);
    ImFontConfig m = merged(px);
    atlas->AddFontFromMemoryTTF((void*)arabic.data, (int)arabic.size, 1.3f * px, &m, kArabicRanges);
    atlas->AddFontFromMemoryTTF((void*)devanagari.data, (int)devanagari.size, 1.15f * px, &m, kDevanagariRanges);
    return font;
}

// Merges a system font file (data owned by the caller until it hands it over:
// own = 1 gives it to the atlas, 0 shares a buffer another source owns).
void add_system(ImFontAtlas* atlas, uint8_t* data, uint64_t size, int face, float px, const ImWchar* ranges, bool own)
{
    ImFontConfig c;
    c.MergeMode = true;
    c.FontNo = (ImU32)face;
    // Owned on the way in, so that the atlas takes the buffer as it is
    // instead of copying a 20 MB collection once per face.
    c.FontDataOwnedByAtlas = true;
    ImFont* font = atlas->AddFontFromMemoryTTF(data, (int)size, px, &c, ranges);
    if (font && !own)
        font->Sources.back()->FontDataOwnedByAtlas = false;   // freed with the source that owns it
}

}  // namespace

float menu_look_scale(uint32_t height)
{
    return (float)(height > 720 ? height : 720) / 1080.0f;
}

void menu_look_style(ImGuiStyle& style)
{
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(28, 22);
    style.WindowRounding = 14;
    style.WindowBorderSize = 0;
    style.ChildRounding = 10;
    style.FramePadding = ImVec2(14, 8);
    style.FrameRounding = 8;
    style.ItemSpacing = ImVec2(14, 12);
    style.ScrollbarSize = 18;
    style.GrabRounding = 8;
    style.TabRounding = 8;
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = ImVec4(0.93f, 0.95f, 1.0f, 1.0f);
    c[ImGuiCol_TextDisabled] = ImVec4(0.58f, 0.63f, 0.74f, 1.0f);
    c[ImGuiCol_WindowBg] = ImVec4(0.045f, 0.055f, 0.10f, 0.95f);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_Button] = ImVec4(0.11f, 0.14f, 0.25f, 1.0f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.13f, 0.30f, 0.62f, 1.0f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.18f, 0.42f, 0.85f, 1.0f);
    c[ImGuiCol_Separator] = ImVec4(0.22f, 0.28f, 0.42f, 1.0f);
    c[ImGuiCol_TabHovered] = ImVec4(0.13f, 0.30f, 0.62f, 1.0f);
    c[ImGuiCol_Tab] = ImVec4(0.09f, 0.12f, 0.21f, 1.0f);
    c[ImGuiCol_TabSelected] = ImVec4(0.15f, 0.36f, 0.76f, 1.0f);
    c[ImGuiCol_TabSelectedOverline] = ImVec4(1.0f, 0.54f, 0.20f, 1.0f);
    c[ImGuiCol_NavCursor] = ImVec4(1.0f, 0.54f, 0.20f, 1.0f);
}

void menu_look_fonts(float scale)
{
    const char* lang = menu_lang();
    snprintf(g_font_lang, sizeof g_font_lang, "%s", lang);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    float px = 26.0f * scale;
    add_embedded(atlas, px);
    ui_bidi_install(&GImFontVisualLine);

    // Dear ImGui takes each glyph from the first merged source that has it,
    // whatever the glyph ranges say: the menu language's own font goes first,
    // or Chinese would draw the Japanese forms of the characters they share.
    int order[kCjkRows];
    int n = 0, own = cjk_row(lang);
    if (own >= 0)
        order[n++] = own;
    for (int i = 0; i < kCjkRows; i++)
        if (i != own)
            order[n++] = i;

    struct File {
        char path[512];
        uint8_t* data;
        uint64_t size;
        bool owned;   // handed to a source of the atlas
    } files[kCjkRows] = {};
    int nfiles = 0, fonts = 0;
    for (int k = 0; k < n; k++) {
        int row = order[k];
        g_ranges[row].clear();
        char path[512];
        if (!plat_font_path(kCjk[row].lang, path, sizeof path))
            continue;
        // One collection serves several languages: read each file once.
        File* f = nullptr;
        for (int i = 0; i < nfiles && !f; i++)
            if (!strcmp(files[i].path, path))
                f = &files[i];
        if (!f) {
            f = &files[nfiles++];
            snprintf(f->path, sizeof f->path, "%s", path);
            f->data = plat_file_read(path, &f->size);
        }
        int face = f->data ? menu_font_face(f->data, f->size, kCjk[row].lang) : -1;
        if (face < 0)
            continue;
        ImFontGlyphRangesBuilder b;
        b.AddText(ui_text_in("en", kCjk[row].name));
        if (!strcmp(kCjk[row].lang, lang))
            for (int id = 0; id < UI_TEXT_COUNT; id++)
                b.AddText(ui_text_in(lang, (UiTextId)id));
        b.BuildRanges(&g_ranges[row]);
        add_system(atlas, f->data, f->size, face, px, g_ranges[row].Data, !f->owned);
        f->owned = true;
        fonts++;
    }
    rt_log("menu: font atlas at %.1f px for menu language %s, CJK glyphs from %d of %d system fonts", px, lang,
           fonts, kCjkRows);
}

int menu_look_fonts_stale(void)
{
    return strcmp(menu_lang(), g_font_lang) != 0;
}

ImFont* menu_look_font_at(float px)
{
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* font = add_embedded(atlas, px);
    int row = cjk_row(g_font_lang);
    char path[512];
    if (row >= 0 && !g_ranges[row].empty() && plat_font_path(g_font_lang, path, sizeof path)) {
        uint64_t size = 0;
        uint8_t* data = plat_file_read(path, &size);
        int face = data ? menu_font_face(data, size, g_font_lang) : -1;
        if (face >= 0)
            add_system(atlas, data, size, face, px, g_ranges[row].Data, true);
        else
            free(data);
    }
    return font;
}

const unsigned char* menu_look_font_data(void)
{
    return ui_font_roboto().data;
}
