// The game's language as nn::oe::GetDesiredLanguage answers it: from QELT_LANG,
// from the locale (QELT_LOCALE or the system's), and as the in-game menu's
// language changes the locale; the tag mapping on its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "core/base/host.h"
#include "guest_call.h"
#include "run.h"
#include "sdk/fs/fs.h"
#include "sdk/ov/ov.h"

namespace {

const char* kDesiredLanguage = "_ZN2nn2oe18GetDesiredLanguageEv";

// Null unsets the variable instead of setting it empty, so a table row also clears what the row
// before it left behind.
void set(const char* name, const char* value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// The 8-byte code of a GetDesiredLanguage answer as text.
std::string desired(GuestCall& call)
{
    uint64_t v = call(kDesiredLanguage, {});
    // The ninth byte stays zero and ends the string even if the code fills all eight. The copy
    // gives readable text because the first letter sits in the lowest byte of a little-endian
    // value.
    char s[9] = {};
    memcpy(s, &v, 8);
    return s;
}

// One row of settings and the code expected from them. A null setting is unset, not empty.
struct Env {
    const char* lang;     // QELT_LANG, null = unset
    const char* locale;   // QELT_LOCALE
    const char* menu;     // QELT_MENU_LANG
    const char* want;
};

// QELT_LANG decides alone when set; otherwise the menu's language is weighed against the locale. A
// menu language equal to the locale's keeps the region, so en-GB with menu "en" stays en-GB, while
// de-DE with "en" becomes en-US. A menu language the game data lacks leaves the locale in charge:
// fr-FR with "pl" gives fr.
TEST(Language, SettingsAndLocalesGiveTheConsoleCode)
{
    const Env cases[] = {
        // locale tags
        {nullptr, "pt-BR", nullptr, "pt-BR"},
        {nullptr, "pt_BR", nullptr, "pt-BR"},
        {nullptr, "pt-PT", nullptr, "pt"},
        {nullptr, "es-MX", nullptr, "es-419"},
        {nullptr, "es-419", nullptr, "es-419"},
        {nullptr, "es-ES", nullptr, "es"},
        {nullptr, "es_ES", nullptr, "es"},
        {nullptr, "es", nullptr, "es"},
        {nullptr, "en-IE", nullptr, "en-GB"},
        {nullptr, "en-AU", nullptr, "en-GB"},
        {nullptr, "en-CA", nullptr, "en-US"},
        {nullptr, "fr-CA", nullptr, "fr-CA"},
        {nullptr, "fr-BE", nullptr, "fr"},
        {nullptr, "zh-HK", nullptr, "zh-Hant"},
        {nullptr, "zh-Hant-CN", nullptr, "zh-Hant"},
        {nullptr, "zh_hant", nullptr, "zh-Hant"},
        {nullptr, "zh-TW", nullptr, "zh-Hant"},
        {nullptr, "zh-SG", nullptr, "zh-Hans"},
        {nullptr, "zh-CN", nullptr, "zh-Hans"},
        {nullptr, "JA-jp", nullptr, "ja"},
        {nullptr, "sv-SE", nullptr, "en-US"},
        {nullptr, "be-BY", nullptr, "en-US"},
        {nullptr, "xx", nullptr, "en-US"},
        {nullptr, "toolonglanguage-US", nullptr, "en-US"},
        {nullptr, "ca-ES", nullptr, "es"},
        {nullptr, "eu", nullptr, "es"},
        {nullptr, "tr-TR", nullptr, "en-GB"},
        {nullptr, "hi-IN", nullptr, "en-GB"},
        // The game data of the tests carries no Polish or Thai texts.
        {nullptr, "pl-PL", nullptr, "en-US"},
        {nullptr, "th-TH", nullptr, "en-US"},
        // QELT_LOCALE is taken as written: the encoding hides the region.
        {nullptr, "pt_BR.UTF-8", nullptr, "pt"},
        // QELT_LANG wins
        {"ja", "fr-FR", nullptr, "ja"},
        {"zh-TW", "en-US", nullptr, "zh-Hant"},
        {"zh-CN", "en-US", nullptr, "zh-Hans"},
        {"gl", nullptr, nullptr, "es"},
        {"uk", nullptr, nullptr, "en-GB"},
        {"en-GB", "en-US", "ja", "en-GB"},
        // the menu's language
        {nullptr, "de-DE", "en", "en-US"},
        {nullptr, "en-GB", "en", "en-GB"},
        {nullptr, "en-US", "ja", "ja"},
        {nullptr, "de-DE", "uk", "en-GB"},
        {nullptr, "pt-PT", "pt-BR", "pt-BR"},
        {nullptr, "en-US", "ca", "es"},
        {nullptr, "fr-FR", "pl", "fr"},
    };
    // One GuestCall serves all rows, so the table also shows that the answer follows the
    // environment on each call and is not kept from the first.
    GuestCall call;
    for (const Env& e : cases) {
        set("QELT_LANG", e.lang);
        set("QELT_LOCALE", e.locale);
        set("QELT_MENU_LANG", e.menu);
        // The message prints "-" for an unset variable, since streaming a null char pointer is not
        // allowed.
        EXPECT_EQ(desired(call), e.want) << "QELT_LANG=" << (e.lang ? e.lang : "-")
                                         << " QELT_LOCALE=" << (e.locale ? e.locale : "-")
                                         << " QELT_MENU_LANG=" << (e.menu ? e.menu : "-");
    }
    EXPECT_EQ(call.faults, "");
    set("QELT_LANG", nullptr);
    set("QELT_LOCALE", nullptr);
    set("QELT_MENU_LANG", nullptr);
}

TEST(Language, TheAnswerIsTheCodeFromTheLowestByteUp)
{
    setenv("QELT_LANG", "en-GB", 1);
    GuestCall call;
    // From the lowest byte up: 65 'e', 6e 'n', 2d '-', 47 'G', 42 'B', then three zero bytes.
    EXPECT_EQ(call(kDesiredLanguage, {}), 0x0000004247'2d6e65ull);
    unsetenv("QELT_LANG");
}

TEST(Language, ASystemLocaleWithoutLanguageCountsAsAmericanEnglish)
{
    for (const char* loc : {"C", "POSIX"}) {
        // The child process keeps these environment changes away from the other tests. It returns
        // an empty string on success and otherwise a text that names the failing step.
        EXPECT_EQ(in_child([&]() -> std::string {
                      // The three QELT variables have to be gone, as any of them could decide the
                      // language before the system locale does. LC_ALL then overrides the other
                      // locale variables.
                      unsetenv("QELT_LOCALE");
                      unsetenv("QELT_MENU_LANG");
                      unsetenv("QELT_LANG");
                      setenv("LC_ALL", loc, 1);
                      char tag[85];
                      std::string t = locale_tag(tag, sizeof tag);
                      // The tag is checked before the answer, so a failure tells a wrong locale
                      // reading from a wrong mapping.
                      if (t != "en-US")
                          return "tag " + t;
                      return ov_language() == std::string("en-US") ? "" : std::string("answer ") + ov_language();
                  }),
                  "")
            << loc;
    }
}

// An unknown locale such as "xx" falls back to en-US, but the same text in QELT_LANG is fatal. If
// the call did return, _exit(0) would miss the expected code 70 and fail the test.
TEST(Language, AnUnknownSettingEndsTheRun)
{
    EXPECT_EXIT(
        {
            setenv("QELT_LANG", "xx", 1);
            GuestCall call;
            call(kDesiredLanguage, {});
            _exit(0);
        },
        testing::ExitedWithCode(70), "QELT_LANG 'xx' is not a Switch language code");
}

TEST(Language, PolishAndThaiOnlyWhenTheGameDataCarriesThem)
{
    TempDir data;
    std::string folder = data.file(QELT_GAME_MESSAGE_FOLDER);
    // mkdir creates one level at a time, so the message folder has to exist before EUpl inside it;
    // && keeps that order and stops at the first failure.
    ASSERT_TRUE(mkdir(folder.c_str(), 0755) == 0 && mkdir((folder + "/EUpl").c_str(), 0755) == 0);
    ASSERT_TRUE(write_text(folder + "/EUpl/menu.msg", "x"));
    // Run in a child because the romfs path and the file system set up here are process-wide, and
    // the big table expects data without Polish.
    EXPECT_EQ(in_child([&]() -> std::string {
                  // romfs is set before fs_init runs. It points into data.path, so data has to
                  // outlive every lookup.
                  rt_config()->romfs = data.path.c_str();
                  fs_init();
                  unsetenv("QELT_LANG");
                  std::string bad;
                  // Only EUpl exists, so pl-PL now gives pl where the big table gets en-US. Thai
                  // still has no data: th-TH falls back to en-US, and menu "th" leaves fr-FR at
                  // fr.
                  const Env cases[] = {
                      {nullptr, "pl-PL", nullptr, "pl"},
                      {nullptr, "fr-FR", "pl", "pl"},
                      {nullptr, "th-TH", nullptr, "en-US"},
                      {nullptr, "fr-FR", "th", "fr"},
                  };
                  GuestCall call;
                  for (const Env& e : cases) {
                      set("QELT_LOCALE", e.locale);
                      set("QELT_MENU_LANG", e.menu);
                      std::string got = desired(call);
                      // Mismatches are collected rather than returned at once, so one failing run
                      // lists every wrong row.
                      if (got != e.want)
                          bad += std::string(e.locale) + "/" + (e.menu ? e.menu : "-") + " gave " + got + "; ";
                  }
                  return bad;
              }),
              "");
}

}  // namespace
