// The menu's font atlas: every character of the menu language's texts and of
// every language's name has a glyph of its own, Chinese takes its own forms,
// and the system's CJK collection is read once for all its languages.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "imgui.h"
#include "imgui_headless.h"
#include "imgui_internal.h"
#include "platform/platform.h"
#include "run.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_fonts.h"
#include "ui/text/ui_text.h"

namespace {

std::vector<unsigned> code_points(const char* s)
{
    std::vector<unsigned> out;
    const char* e = s + strlen(s);
    while (s < e) {
        unsigned c = 0;
        int n = ImTextCharFromUtf8(&c, s, e);
        s += n > 0 ? n : 1;
        out.push_back(c);
    }
    return out;
}

struct MenuLang {
    explicit MenuLang(const char* lang) { cfg_set("QELT_MENU_LANG", lang); }
    ~MenuLang() { cfg_set("QELT_MENU_LANG", ""); }
};

TEST(MenuLook, ScaleFollowsThePictureHeightFrom720)
{
    const struct {
        uint32_t h;
        float scale;
    } cases[] = {{0, 0.6667f}, {600, 0.6667f}, {720, 0.6667f}, {1080, 1.0f}, {1440, 1.3333f}, {2160, 2.0f}};
    for (const auto& c : cases)
        EXPECT_NEAR(menu_look_scale(c.h), c.scale, 0.0001f) << c.h;
}

TEST(MenuFonts, EveryCharacterOfTheMenuLanguageAndOfEveryLanguageNameHasItsOwnGlyph)
{
    ImguiHeadless im(1280, 720);
    for (int i = 0; i < 25; i++) {
        const char* lang = ui_lang_code(i);
        MenuLang ml(lang);
        ASSERT_STREQ(menu_lang(), lang);
        menu_look_fonts(1.0f);
        EXPECT_FALSE(menu_look_fonts_stale());
        ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
        std::set<unsigned> cps;
        for (int id = 0; id < UI_TEXT_COUNT; id++)
            for (unsigned c : code_points(ui_text_in(lang, (UiTextId)id)))
                cps.insert(c);
        for (int id = UI_MENU_LANGNAME_EN; id <= UI_MENU_LANGNAME_LAST; id++)
            for (unsigned c : code_points(ui_text_in(lang, (UiTextId)id)))
                cps.insert(c);
        int missing = 0;
        for (unsigned c : cps) {
            if (c < 0x20)
                continue;   // line breaks
            ASSERT_LE(c, (unsigned)IM_UNICODE_CODEPOINT_MAX) << lang;
            if (!font->IsGlyphInFont((ImWchar)c) && missing++ < 10)
                ADD_FAILURE() << lang << ": no glyph for U+" << std::hex << c;
        }
        EXPECT_EQ(missing, 0) << lang;
    }
}

TEST(MenuFonts, TheLogLineCountsTheSystemFontsMerged)
{
    ImguiHeadless im(1280, 720);
    MenuLang ml("ja");
    std::string log = capture_stderr([] { menu_look_fonts(1.0f); });
    EXPECT_NE(log.find("menu: font atlas at 26.0 px for menu language ja, CJK glyphs from 5 of 5 system fonts"),
              std::string::npos)
        << log;
    log = capture_stderr([] { menu_look_fonts(2.0f); });
    EXPECT_NE(log.find("menu: font atlas at 52.0 px for menu language ja,"), std::string::npos) << log;
}

TEST(MenuFonts, AChangedMenuLanguageMakesTheFontsStale)
{
    ImguiHeadless im(1280, 720);
    MenuLang ml("de");
    menu_look_fonts(1.0f);
    EXPECT_FALSE(menu_look_fonts_stale());
    cfg_set("QELT_MENU_LANG", "ko");
    EXPECT_TRUE(menu_look_fonts_stale());
    menu_look_fonts(1.0f);
    EXPECT_FALSE(menu_look_fonts_stale());
}

// The face of the system collection each CJK language's characters are drawn
// from (by fc-scan of Debian's NotoSansCJK-Regular.ttc: 0 JP, 1 KR, 2 SC, 3 TC).
TEST(MenuFonts, EachCjkLanguageDrawsItsSharedCharactersFromItsOwnFace)
{
    char path[512];
    if (!plat_font_path("ja", path, sizeof path))
        GTEST_SKIP() << "no CJK system font";
    uint64_t size = 0;
    uint8_t* data = plat_file_read(path, &size);
    ASSERT_TRUE(data);
    const struct {
        const char* lang;
        int face;
    } cases[] = {{"ja", 0}, {"ko", 1}, {"zh-Hans", 2}, {"zh-Hant", 3}, {"th", 0}, {"en", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(menu_font_face(data, size, c.lang), c.face) << c.lang;
    free(data);
    const char junk[] = "not a font file at all";
    for (const char* lang : {"ja", "th"})
        EXPECT_EQ(menu_font_face((const uint8_t*)junk, sizeof junk, lang), -1) << "unreadable: left out";

    ImguiHeadless im(1280, 720);
    // U+76F4 and U+9AA8 are drawn differently in Japanese, Korean, Simplified
    // and Traditional Chinese: the glyph must come from the face of the menu
    // language, whatever other CJK languages are merged too.
    for (const auto& c : cases) {
        if (c.face == 0 && strcmp(c.lang, "ja"))
            continue;
        MenuLang ml(c.lang);
        menu_look_fonts(1.0f);
        im.begin();
        ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
        ImFontBaked* baked = font->GetFontBaked(26.0f);
        for (ImWchar ch : {(ImWchar)0x76F4, (ImWchar)0x9AA8}) {
            ImFontGlyph* g = baked->FindGlyphNoFallback(ch);
            ASSERT_TRUE(g) << c.lang;
            const ImFontConfig* src = font->Sources[g->SourceIdx];
            EXPECT_EQ((int)src->FontNo, c.face) << c.lang << " U+" << std::hex << ch;
        }
        im.end();
    }
}

// A font file cut short (a collection's face list, a font's table directory
// or its tables past the end of the data) is unreadable, and telling so reads
// nothing past the end: the data ends at an unmapped page.
TEST(MenuFonts, AFontCutShortIsUnreadableWithoutReadingPastItsEnd)
{
    const long page = sysconf(_SC_PAGESIZE);
    UiFontData roboto = ui_font_roboto();
    const uint8_t* r = roboto.data;
    const uint64_t dir_end = 12 + 16 * (uint64_t)(r[4] << 8 | r[5]);   // Roboto's table directory
    const uint64_t need = dir_end > 64 ? dir_end : 64;
    const size_t room = (need + (size_t)page - 1) / (size_t)page * (size_t)page;
    uint8_t* map = (uint8_t*)mmap(nullptr, room + (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + room, (size_t)page, PROT_NONE), 0);
    // A collection header naming 1000 faces, and nothing more.
    const uint8_t ttc[12] = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0x03, 0xE8};
    // A font header whose directory names 20 tables, and nothing more.
    const uint8_t ttf[12] = {0, 1, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* what;
        const uint8_t* data;
        uint64_t size;
    } cases[] = {
        {"collection header", ttc, sizeof ttc},
        {"font header", ttf, sizeof ttf},
        {"Roboto's directory alone", r, dir_end},
    };
    for (const auto& c : cases) {
        uint8_t* at = map + room - c.size;
        memcpy(at, c.data, c.size);
        for (const char* lang : {"ja", "th"})
            EXPECT_EQ(menu_font_face(at, c.size, lang), -1) << c.what << " " << lang;
    }
    EXPECT_EQ(menu_font_face(r, roboto.size, "ja"), 0) << "the whole font stays readable";
    munmap(map, room + (size_t)page);
}

TEST(MenuFonts, TheSetupWindowFontAddsToTheAtlasWithTheMenuLanguageFace)
{
    ImguiHeadless im(1280, 720);
    MenuLang ml("zh-Hant");
    menu_look_fonts(1.0f);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    int before = atlas->Fonts.Size;
    ImFont* big = menu_look_font_at(40.0f);
    ASSERT_TRUE(big);
    EXPECT_EQ(atlas->Fonts.Size, before + 1);
    EXPECT_EQ(atlas->Fonts[0]->Sources.Size, 8) << "the menu's font kept";
    ASSERT_EQ(big->Sources.Size, 4);   // Roboto, Arabic, Devanagari, the zh-Hant face
    EXPECT_EQ((int)big->Sources[3]->FontNo, 3);
    EXPECT_TRUE(big->IsGlyphInFont(0x76F4));
    EXPECT_EQ(menu_look_font_data()[0], 0);   // a TrueType file: 00 01 00 00
}

}  // namespace
