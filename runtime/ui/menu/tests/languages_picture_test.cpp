// A picture of the language list, three texts per language, each row drawn
// with the fonts built for that language as the menu language: written for a
// person to look at (Arabic joined and right to left, Hindi syllables whole,
// Chinese forms in the Chinese rows, no fallback boxes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "core/boot/boot.h"
#include "imgui.h"
#include "imgui_headless.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"
#include "ui/text/ui_text.h"

namespace {

TEST(LanguagesPicture, TheLanguageListWithThreeTextsEach)
{
    const int w = 1600, row = 40, h = row * 25 + 20;
    std::vector<uint8_t> out((size_t)w * h * 4);
    for (size_t p = 0; p < out.size(); p += 4) {
        out[p] = 0x10;
        out[p + 1] = 0x18;
        out[p + 2] = 0x20;
        out[p + 3] = 0xFF;
    }
    for (int i = 0; i < 25; i++) {
        const char* lang = ui_lang_code(i);
        cfg_set("QELT_MENU_LANG", lang);
        ImguiHeadless im(w, row, true);
        menu_look_fonts(1.0f);
        im.begin();
        ImDrawList* dl = ImGui::GetBackgroundDrawList();
        ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
        const float px = 26.0f;
        const UiTextId texts[] = {(UiTextId)(UI_MENU_LANGNAME_EN + i), UI_MENU_CONTINUE, UI_MENU_MENU_LANG};
        const float x[] = {10, 330, 640};
        for (int k = 0; k < 3; k++)
            dl->AddText(font, px, ImVec2(x[k], 4), 0xFFFFFFFF, ui_text_in(lang, texts[k]));
        im.end();
        std::vector<uint8_t> strip = im.picture(0xFF201810);
        ASSERT_EQ(strip.size(), (size_t)w * row * 4);
        memcpy(&out[(size_t)(10 + i * row) * w * 4], strip.data(), strip.size());
    }
    cfg_set("QELT_MENU_LANG", "");
    std::string dir = std::string(QELT_BINARY_DIR) + "/test-output/ui";
    plat_file_mkdir_p(dir.c_str());
    std::string path = dir + "/ui-languages.png";
    ASSERT_TRUE(rt_write_png(path.c_str(), out.data(), w, h)) << path;
    printf("wrote %s\n", path.c_str());
}

}  // namespace
