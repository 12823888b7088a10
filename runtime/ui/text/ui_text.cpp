// Text lookup and the menu language's choice.
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "platform/platform.h"
#include "ui/text/text_rows.h"
#include "ui/text/ui_text.h"

namespace {

const char* const* english() { return ui_text_rows[0].text; }

// The menu language's last answer: bit 40 set once computed, the settings
// counter it was computed for in bits 8..39, the language index in bits 0..7.
// One word, so that two threads refilling it never leave a counter paired
// with another counter's answer.
std::atomic<uint64_t> g_menu_lang{0};
constexpr uint64_t kMenuLangSeen = 1ull << 40;

int has(const char* s, const char* part) { return strstr(s, part) != nullptr; }

}  // namespace

const char* ui_lang_code(int i) { return i >= 0 && i < UI_LANG_COUNT ? ui_text_rows[i].lang : nullptr; }

int ui_lang_index(const char* code)
{
    if (!code)
        return -1;
    for (int i = 0; i < UI_LANG_COUNT; i++)
        if (strcmp(ui_text_rows[i].lang, code) == 0)
            return i;
    return -1;
}

namespace {

// The text of id in language i (-1: none of the 25), English where it has none.
const char* text_of(int i, UiTextId id)
{
    if ((unsigned)id >= (unsigned)UI_TEXT_COUNT)
        return "";
    const char* t = i >= 0 ? ui_text_rows[i].text[id] : nullptr;
    return t && *t ? t : english()[id];
}

}  // namespace

const char* ui_text_in(const char* lang, UiTextId id) { return text_of(ui_lang_index(lang), id); }

int ui_text_defined(const char* lang, UiTextId id)
{
    if ((unsigned)id >= (unsigned)UI_TEXT_COUNT)
        return 0;
    int i = ui_lang_index(lang);
    const char* t = i >= 0 ? ui_text_rows[i].text[id] : nullptr;
    return t && *t;
}

const char* ui_game_text_lang(const char* game_code)
{
    if (!game_code)
        return "en";
    static const char* const kMap[][2] = {
        {"en-US", "en"}, {"en-GB", "en"}, {"fr-CA", "fr"}, {"zh-CN", "zh-Hans"}, {"zh-TW", "zh-Hant"},
    };
    for (const auto& m : kMap)
        if (strcmp(game_code, m[0]) == 0)
            return m[1];
    return game_code;
}

const char* ui_menu_lang_pick(const char* setting, const char* system)
{
    int i = ui_lang_index(setting);
    if (i >= 0)
        return ui_text_rows[i].lang;
    const char* s = system ? system : "";
    if (strlen(s) < 2 || (s[2] && s[2] != '-' && s[2] != '_'))
        return "en";
    const char* rest = s + 2;
    if (strncmp(s, "pt", 2) == 0)
        return has(rest, "BR") ? "pt-BR" : "pt";
    if (strncmp(s, "es", 2) == 0)
        return !rest[0] || !rest[1] || strncmp(rest + 1, "ES", 2) == 0 ? "es" : "es-419";
    if (strncmp(s, "zh", 2) == 0)
        return has(rest, "Hant") || has(rest, "TW") || has(rest, "HK") || has(rest, "MO") ? "zh-Hant" : "zh-Hans";
    char two[3] = {s[0], s[1], 0};
    i = ui_lang_index(two);
    return i >= 0 ? ui_text_rows[i].lang : "en";
}

namespace {

// The menu language's index among the 25, refilled when the settings moved.
int menu_lang_index()
{
    uint32_t version = cfg_version();
    uint64_t seen = g_menu_lang.load(std::memory_order_acquire);
    if ((seen & kMenuLangSeen) && (uint32_t)(seen >> 8) == version)
        return (int)(seen & 0xff);
    int i = ui_lang_index(ui_menu_lang_pick(cfg_get("QELT_MENU_LANG"), plat_ui_language()));
    g_menu_lang.store(kMenuLangSeen | (uint64_t)version << 8 | (uint64_t)i, std::memory_order_release);
    return i;
}

}  // namespace

const char* menu_lang(void) { return ui_text_rows[menu_lang_index()].lang; }

const char* menu_text(UiTextId id) { return text_of(menu_lang_index(), id); }

void ui_bidi_install(UiVisualLineFn* hook)
{
    if (hook)
        *hook = visual_line;
}
