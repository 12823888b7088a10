// A picture of the language list and ten texts per language, from a one-word
// label to the longest notice, each strip drawn with the fonts built for that
// language as the menu language and the long texts wrapped at a column width
// as the notices wrap: written for a person to look at (Arabic joined and
// right to left line by line, Hindi syllables whole, Thai and Chinese in
// their own forms, no fallback boxes, nothing running past its column).
#include <gtest/gtest.h>

#include <float.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/cfg.h"
#include "core/boot/boot.h"
#include "imgui.h"
#include "imgui_headless.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"
#include "ui/text/ui_text.h"
#include "qelt_test_paths.h"

namespace {

// The short labels, flowed on one line after the language's name.
const UiTextId kLabels[] = {UI_MENU_ON, UI_MENU_CONTINUE, UI_MENU_MENU_LANG, UI_MENU_FRAMEGEN, UI_MENU_PERF_OVERLAY};
// The sentences, each wrapped in a column of its own, shortest first.
const UiTextId kSentences[] = {UI_MENU_RESET_CONFIRM, UI_MENU_FRAMEGEN_UNEVEN, UI_BINDS_HELP,
                               UI_MENU_PAD_LAYOUT_DESC, UI_NOTICE_PADS_MISSING};

TEST(LanguagesPicture, TheLanguageListWithTenTextsEach)
{
    const int w = 1600, strip_h = 400, margin = 10;
    const float px = 22.0f, gap = 24.0f;
    const float col = (w - 2.0f * margin - 4 * gap) / 5;   // five sentence columns
    std::vector<uint8_t> out;
    for (int i = 0; i < UI_LANG_COUNT; i++) {
        const char* lang = ui_lang_code(i);
        cfg_set("QELT_MENU_LANG", lang);
        ImguiHeadless im(w, strip_h, true);
        menu_look_fonts(1.0f);
        im.begin();
        ImDrawList* dl = ImGui::GetBackgroundDrawList();
        ImFont* font = ImGui::GetIO().Fonts->Fonts[0];

        // The name and the labels on the first line; a label that would run
        // past the right edge starts a line of its own.
        float x = margin, y = 4, line = 0;
        auto label = [&](const char* text, uint32_t colour, float size) {
            ImVec2 t = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
            if (x > margin && x + t.x > w - margin) {
                x = margin;
                y += line;
                line = 0;
            }
            dl->AddText(font, size, ImVec2(x, y), colour, text);
            x += t.x + gap;
            line = std::max(line, t.y + 4);
        };
        label(ui_text_in(lang, (UiTextId)(UI_MENU_LANGNAME_EN + i)), 0xFF40D0FF, px + 4);
        for (UiTextId id : kLabels)
            label(ui_text_in(lang, id), 0xFFFFFFFF, px);
        y += line + 4;

        // The sentences below, the notice formatted as the game shows it.
        float bottom = y;
        for (int k = 0; k < 5; k++) {
            char text[1024];
            const char* s = ui_text_in(lang, kSentences[k]);
            if (kSentences[k] == UI_NOTICE_PADS_MISSING) {
                snprintf(text, sizeof text, s, 4, 2);
                s = text;
            }
            ImVec2 t = font->CalcTextSizeA(px, FLT_MAX, col, s);
            EXPECT_LE(t.x, col + 1) << lang << ": text " << k << " runs past its column";
            float cx = margin + k * (col + gap);
            dl->AddText(font, px, ImVec2(cx, y), 0xFFE0E0E0, s, nullptr, col);
            bottom = std::max(bottom, y + t.y);
        }
        im.end();
        int used = (int)bottom + 8;
        ASSERT_LE(used, strip_h) << lang << ": the strip is too short for its texts";
        std::vector<uint8_t> strip = im.picture(i % 2 ? 0xFF2A2018 : 0xFF201810);
        ASSERT_EQ(strip.size(), (size_t)w * strip_h * 4);
        out.insert(out.end(), strip.begin(), strip.begin() + (size_t)w * used * 4);
    }
    cfg_set("QELT_MENU_LANG", "");
    int h = (int)(out.size() / ((size_t)w * 4));
    std::string dir = std::string(QELT_BINARY_DIR) + "/test-output/ui";
    plat_file_mkdir_p(dir.c_str());
    std::string path = dir + "/ui-languages.png";
    ASSERT_TRUE(rt_write_png(path.c_str(), out.data(), w, h)) << path;
    printf("wrote %s (%d x %d)\n", path.c_str(), w, h);
}

}  // namespace
