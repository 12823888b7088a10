// The language choices that read the settings: the game's language through
// ui_text, the menu language through QELT_MENU_LANG, refilled by many threads.
// (Without AddressSanitizer: a changed setting keeps its old text alive for
// readers, by design.)
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/cfg.h"
#include "platform/platform.h"
#include "ui/text/ui_text.h"

namespace {

TEST(UiText, GameLanguageReachesUiText)
{
    // en-GB shows the English name, fr-CA the French table's (the very string
    // of the French lookup).
    cfg_set("QELT_LANG", "en-GB");
    EXPECT_STREQ(ui_text(UI_SWKBD_DEFAULT_NAME), "Player");
    cfg_set("QELT_LANG", "fr-CA");
    EXPECT_EQ(ui_text(UI_SWKBD_DEFAULT_NAME), ui_text_in("fr", UI_SWKBD_DEFAULT_NAME));
    cfg_set("QELT_LANG", "zh-TW");
    EXPECT_EQ(ui_text(UI_MENU_CONTINUE), ui_text_in("zh-Hant", UI_MENU_CONTINUE));
    cfg_set("QELT_LANG", "");
}

TEST(UiText, MenuLanguageFollowsTheSetting)
{
    cfg_set("QELT_MENU_LANG", "pt-BR");
    EXPECT_STREQ(menu_lang(), "pt-BR");
    EXPECT_EQ(menu_text(UI_LAUNCH_PLAY), ui_text_in("pt-BR", UI_LAUNCH_PLAY));
    cfg_set("QELT_MENU_LANG", "ar");
    EXPECT_STREQ(menu_lang(), "ar");
    cfg_set("QELT_MENU_LANG", "PT-BR");   // not a code: the system's choice
    EXPECT_STREQ(menu_lang(), ui_menu_lang_pick(nullptr, plat_ui_language()));
    cfg_set("QELT_MENU_LANG", "");
}

// Threads reading the menu language while the setting changes: each answer is
// one of the two codes, never a torn mix of counter and answer that sticks.
TEST(UiText, MenuLanguageRefilledByManyThreads)
{
    cfg_set("QELT_MENU_LANG", "ja");
    std::atomic<int> stop{0}, bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const char* l = menu_lang();
                if (strcmp(l, "ja") != 0 && strcmp(l, "de") != 0)
                    bad++;
            }
        });
    for (int i = 0; i < 2000; i++)
        cfg_set("QELT_MENU_LANG", i & 1 ? "de" : "ja");
    stop = 1;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_STREQ(menu_lang(), "de");   // the last change holds once the counter settled
    cfg_set("QELT_MENU_LANG", "");
}

}  // namespace
