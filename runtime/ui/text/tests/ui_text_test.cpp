// The text tables' lookups, the menu language's choice as a pure function and
// the right-to-left line order (checked against GNU FriBidi's own tool).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run.h"
#include "ui/text/ui_text.h"

namespace {

struct Pick {
    const char* setting;
    const char* system;
    const char* want;
};

TEST(UiText, LookupAndLanguageChoiceEdgeCases)
{
    EXPECT_STREQ(menu_text((UiTextId)363), "");
    EXPECT_STREQ(ui_text_in("en", (UiTextId)-1), "");
    EXPECT_EQ(ui_text_defined("en", (UiTextId)363), 0);
    EXPECT_STREQ(ui_text_in("xx", (UiTextId)10), "Continue");
    EXPECT_STREQ(ui_text_in(nullptr, UI_MENU_CONTINUE), "Continue");
    EXPECT_EQ(ui_text_defined("xx", UI_MENU_CONTINUE), 0);
    EXPECT_EQ(ui_text_defined("EN", UI_MENU_CONTINUE), 0);   // codes match exactly

    const Pick picks[] = {
        {"pt-BR", "de_DE.UTF-8", "pt-BR"},
        {"PT-BR", "de_DE.UTF-8", "de"},      // not a code: the system's language decides
        {"", "es_MX.UTF-8", "es-419"},
        {"", "es_ES.UTF-8", "es"},
        {"", "es", "es"},
        {"", "es_", "es"},
        {"", "es-AR", "es-419"},
        {"", "zh_TW", "zh-Hant"},
        {"", "zh_Hant_HK", "zh-Hant"},
        {"", "zh_CN", "zh-Hans"},
        {"", "zh", "zh-Hans"},
        {"", "fil_PH", "en"},                 // third character neither end nor separator
        {"", "pt_PT.UTF-8", "pt"},
        {"", "pt_BR.UTF-8", "pt-BR"},
        {"", "de-DE", "de"},
        {"", "ar_EG.UTF-8", "ar"},
        {"", "sv_SE.UTF-8", "en"},            // not one of the 25
        {"", "d", "en"},
        {"", "C", "en"},
        {nullptr, nullptr, "en"},
        {"zh-Hant", nullptr, "zh-Hant"},
    };
    for (const Pick& p : picks)
        EXPECT_STREQ(ui_menu_lang_pick(p.setting, p.system), p.want)
            << (p.setting ? p.setting : "(null)") << " / " << (p.system ? p.system : "(null)");

    const char* const games[][2] = {
        {"en-US", "en"}, {"en-GB", "en"},        {"fr-CA", "fr"},       {"fr", "fr"},   {"zh-CN", "zh-Hans"},
        {"zh-TW", "zh-Hant"}, {"es-419", "es-419"}, {"pt-BR", "pt-BR"}, {"ja", "ja"},
    };
    for (const auto& g : games)
        EXPECT_STREQ(ui_game_text_lang(g[0]), g[1]) << g[0];

}

TEST(UiText, EnglishIsCompleteAndLanguagesAreListed)
{
    for (int id = 0; id < UI_TEXT_COUNT; id++) {
        EXPECT_EQ(ui_text_defined("en", (UiTextId)id), 1) << id;
        EXPECT_NE(ui_text_in("en", (UiTextId)id)[0], 0) << id;
    }
    EXPECT_EQ(UI_TEXT_COUNT, 363);
    EXPECT_EQ(UI_MENU_FIRST, 4);
    EXPECT_EQ(UI_MENU_LANGNAME_LAST, 258);
    EXPECT_EQ(UI_MENU_LAST_ID, 362);
    const char* codes[] = {"en", "ja", "fr", "de", "it", "es", "nl", "pt", "pt-BR", "ru", "zh-Hans", "zh-Hant", "ko",
                           "es-419", "ca", "gl", "eu", "pl", "tr", "uk", "th", "vi", "id", "ar", "hi"};
    ASSERT_EQ(UI_LANG_COUNT, 25);
    for (int i = 0; i < UI_LANG_COUNT; i++) {
        EXPECT_STREQ(ui_lang_code(i), codes[i]);
        EXPECT_EQ(ui_lang_index(codes[i]), i);
        // Every table names every language as English's table does.
        for (int n = UI_MENU_LANGNAME_EN; n <= UI_MENU_LANGNAME_LAST; n++)
            EXPECT_STREQ(ui_text_in(codes[i], (UiTextId)n), ui_text_in("en", (UiTextId)n)) << codes[i] << " " << n;
    }
    EXPECT_EQ(ui_lang_code(25), nullptr);
    EXPECT_STREQ(ui_text_in("en", UI_MENU_LANGNAME_RU), "Русский");
    // The Hindi name is syllables of the syllable font, the Arabic name
    // presentation forms.
    for (const unsigned char* p = (const unsigned char*)ui_text_in("en", UI_MENU_LANGNAME_HI); *p; p += 3)
        EXPECT_EQ(p[0], 0xEF) << "U+F100..U+F7FF are EF 84 80 .. EF 9F BF in UTF-8";
    EXPECT_EQ((unsigned char)ui_text_in("en", UI_MENU_LANGNAME_AR)[0], 0xEF);
}

// The embedded fonts are the committed files, byte for byte.
TEST(UiText, EmbeddedFontsAreTheCommittedFiles)
{
    struct Font {
        UiFontData data;
        const char* file;
    } fonts[] = {
        {ui_font_roboto(), "Roboto-Medium.ttf"},
        {ui_font_arabic(), "NotoSansArabic-Subset.ttf"},
        {ui_font_devanagari(), "NotoSansDevanagari-Syllables.ttf"},
    };
    for (const Font& f : fonts) {
        std::string bytes = read_text(std::string(QELT_SOURCE_DIR) + "/runtime/ui/text/fonts/" + f.file);
        ASSERT_EQ(f.data.size, bytes.size()) << f.file;
        EXPECT_EQ(memcmp(f.data.data, bytes.data(), bytes.size()), 0) << f.file;
        EXPECT_EQ((uintptr_t)f.data.data % 4, 0u) << "font tables are read as aligned words";
    }
    EXPECT_EQ(ui_font_roboto().size, 306536u);   // Roboto 2.138 of fonts-roboto-unhinted
}

// ---- right-to-left lines --------------------------------------------------------------

std::string visual(const std::string& s, int cap = 2048)
{
    std::vector<char> out(cap > 0 ? cap : 1);
    int n = visual_line(s.data(), s.data() + s.size(), out.data(), cap);
    return n < 0 ? std::string("-1") : std::string(out.data(), (size_t)n);
}

// Presentation forms (logical order) and their reversal.
const std::string kWord = "\uFEDB\uFEE0\uFEE4\uFE94";       // kalima
const std::string kDrow = "\uFE94\uFEE4\uFEE0\uFEDB";
const std::string kWord2 = "\uFEE3\uFE98\uFE8E\uFE91\uFECC\uFE94";
const std::string kDrow2 = "\uFE94\uFECC\uFE91\uFE8E\uFE98\uFEE3";

struct Line {
    std::string in, want;
};

TEST(VisualLine, OrdersLinesAsTheRulesSay)
{
    const Line lines[] = {
        {kWord + " 123", "123 " + kDrow},                                   // the number stays left to right, left of the word
        {"(" + kWord + ")", "(" + kDrow + ")"},                             // brackets mirrored: still around the word
        {kWord + " hello world " + kWord2, kDrow2 + " hello world " + kDrow},  // the Latin phrase keeps its space and order
        {kWord + " " + kWord2, kDrow2 + " " + kDrow},
        {"[" + kWord + "] \u00AB" + kWord2 + "\u00BB", "\u00AB" + kDrow2 + "\u00BB [" + kDrow + "]"},
        {kWord + "!", "!" + kDrow},                                         // a neutral at the end goes left
        {"1 " + kWord, kDrow + " 1"},
        // A neutral between two numbers is L here (the full algorithm would
        // make it R and swap the numbers).
        {kWord + ": 1920 \u00D7 1080", "1920 \u00D7 1080 :" + kDrow},
        {"abc", "-1"},                                                      // no right-to-left letter
        {"", "-1"},
        {std::string("\xD7\x90") + " x", "x \xD7\x90"},                     // Hebrew is right to left too
    };
    for (const Line& l : lines)
        EXPECT_EQ(visual(l.in), l.want) << l.in;

    // Decoding stops at a NUL.
    std::string nul = kWord + std::string(1, '\0') + "abc";
    EXPECT_EQ(visual(nul), kDrow);
}

TEST(VisualLine, RefusesWhatItCannotHold)
{
    std::string w512, w513;
    for (int i = 0; i < 512; i++)
        w512 += "\uFE8D";   // 3 bytes each
    w513 = w512 + "\uFE8D";
    EXPECT_EQ(visual(w512, 2048).size(), 1536u);
    EXPECT_EQ(visual(w513, 4096), "-1");   // more than 512 code points
    std::string a = std::string(511, 'a') + "\uFE8D";
    EXPECT_EQ(visual(a, 514), "\uFE8D" + std::string(511, 'a'));
    EXPECT_EQ(visual(a, 513), "-1");       // the visual form needs 514 bytes

    // Malformed UTF-8 decodes as U+FFFD (an L character), one byte each.
    EXPECT_EQ(visual(kWord + " \xFF\xC0", 64), "\xEF\xBF\xBD\xEF\xBF\xBD " + kDrow);
    char out[4];
    EXPECT_EQ(visual_line(kWord.data(), kWord.data(), out, 4), -1);
    EXPECT_EQ(visual_line(kWord.data() + 3, kWord.data(), out, 4), -1);

    UiVisualLineFn hook = nullptr;
    ui_bidi_install(&hook);
    EXPECT_EQ(hook, &visual_line);
}

// GNU FriBidi's tool on one line, forced right to left: the visual order the
// rules must give wherever the simple rules and the full algorithm agree.
std::string fribidi(const std::string& line)
{
    char path[] = "/tmp/qelt-fribidi-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "?";
    close(fd);
    write_text(path, line + "\n");
    std::string cmd = std::string("fribidi --nopad --nobreak --rtl ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    unlink(path);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(VisualLine, MatchesFribidiOnArabicWithoutLatin)
{
    if (system("command -v fribidi >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "fribidi (libfribidi-bin) is not installed";
    std::vector<std::string> lines = {
        kWord + " 123",
        "(" + kWord + ")",
        kWord + " hello world " + kWord2,
        // Arabic sentences with Arabic punctuation, digits and brackets.
        "\uFE87\uFECB\uFEAA\uFE8D\uFEA9\uFE8D\uFE95 \uFE8D\uFEDF\uFEBC\uFEEE\uFE95",
        "\uFEEB\uFEDE \uFE97\uFEAE\uFEF3\uFEAA \uFE87\uFECB\uFE8E\uFEA9\uFE93 \uFEDB\uFEDE "
        "\uFE8D\uFEF9\uFECB\uFEAA\uFE8D\uFEA9\uFE8D\uFE95\u061F",
        "\uFE8D\uFEDF\uFEFC\uFECB\uFE90 2\u060C \uFE8D\uFEDF\uFE92\uFEC4\uFE8E\uFEAD\uFEF3\uFE94 "
        "\uFEE3\uFEE8\uFEA8\uFED4\uFEC0\uFE94",
        "(\uFE8D\uFEDF\uFEE0\uFED0\uFE94)",
        "\uFEB3\uFEFC\uFEE1 [\uFECB\uFEE0\uFEF4\uFEDC\uFEE2] \u00AB\uFEE3\uFEAE\uFEA3\uFE92\uFE8E\u00BB",
        "\uFEFB",
        "\uFEE3\uFEDE\uFE80 \uFE8D\uFEDF\uFEB8\uFE8E\uFEB7\uFE94 - \uFE97\uFEB8\uFED0\uFEF4\uFEDE",
    };
    // Every Arabic text of the tables without Latin letters.
    for (int l = 0; l < UI_LANG_COUNT; l++)
        for (int id = 0; id < UI_TEXT_COUNT; id++) {
            if (!ui_text_defined(ui_lang_code(l), (UiTextId)id))
                continue;
            std::string t = ui_text_in(ui_lang_code(l), (UiTextId)id);
            bool arabic = t.find("\xEF\xBA") != std::string::npos || t.find("\xEF\xBB") != std::string::npos;
            bool latin = false;
            for (char c : t)
                latin |= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (arabic && !latin && t.find('\n') == std::string::npos)
                lines.push_back(t);
        }
    for (const std::string& l : lines)
        EXPECT_EQ(visual(l), fribidi(l)) << l;
}

}  // namespace
