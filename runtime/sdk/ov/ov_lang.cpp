// The game's language: QELT_LANG when set, else the user's locale (QELT_LOCALE
// or the system's) as the in-game menu's language may change it, mapped to one
// of the console's language codes. Where the game has no text for a language,
// a close relative is preferred over English.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"
#include "sdk/fs/fs.h"
#include "sdk/ov/ov.h"
#include "ui/text/ui_text.h"

namespace {

// Answers which language the game should run in. ov_language decides: a set QELT_LANG must match a
// table entry exactly, while without one locale_tag writes a tag into the caller's buffer and
// switch_language splits it with parse_tag and picks a code by language, region and script.
// oe_get_desired_language hands the code to the game packed in a register, and ui_text picks its
// texts by the same code. The codes returned are string constants, so callers neither free them
// nor depend on the tag buffer.
struct Closest {
    const char* lang;
    const char* game;
};
const Closest kClosest[] = {
    {"ca", "es"},    {"gl", "es"},    {"eu", "es"},    {"tr", "en-GB"}, {"vi", "en-GB"},
    {"uk", "en-GB"}, {"id", "en-GB"}, {"ar", "en-GB"}, {"hi", "en-GB"},
};

// The codes QELT_LANG accepts besides the kClosest ones, with the code answered.
const Closest kCodes[] = {
    {"ja", "ja"},         {"en-US", "en-US"},   {"fr", "fr"},           {"de", "de"},
    {"it", "it"},         {"es", "es"},         {"zh-CN", "zh-Hans"},   {"ko", "ko"},
    {"nl", "nl"},         {"pt", "pt"},         {"ru", "ru"},           {"zh-TW", "zh-Hant"},
    {"en-GB", "en-GB"},   {"fr-CA", "fr-CA"},   {"es-419", "es-419"},   {"zh-Hans", "zh-Hans"},
    {"zh-Hant", "zh-Hant"}, {"pt-BR", "pt-BR"}, {"pl", "pl"},           {"th", "th"},
};

// The parts of a locale tag that decide the answer.
struct Tag {
    // At most seven letters and the terminator; stays empty when the tag's first part is empty or
    // longer.
    char lang[8];
    char region[4];
    char script[5];
};

int is_sep(char ch) { return ch == '-' || ch == '_'; }

// Splits a tag at '-' or '_' and evens out the case: "ZH_hant-tw" gives lang "zh", script "Hant",
// region "TW". Parts are told apart by length, so their order after the language does not matter.
// A later region replaces an earlier one, while the first script stays.
Tag parse_tag(const char* s)
{
    Tag t{};
    size_t n = 0;
    while (s[n] && !is_sep(s[n]))
        n++;
    if (n >= 1 && n <= 7)
        for (size_t i = 0; i < n; i++)
            t.lang[i] = (char)tolower((unsigned char)s[i]);
    const char* p = s + n;
    while (*p) {
        while (is_sep(*p))
            p++;
        size_t k = 0;
        while (p[k] && !is_sep(p[k]))
            k++;
        // A numeric region such as the 419 in "es-419"; only the first character is checked to be
        // a digit.
        if (k == 3 && isdigit((unsigned char)p[0])) {
            memcpy(t.region, p, 3);
            t.region[3] = 0;
        } else if (k == 2 && isalpha((unsigned char)p[0]) && isalpha((unsigned char)p[1])) {
            t.region[0] = (char)toupper((unsigned char)p[0]);
            t.region[1] = (char)toupper((unsigned char)p[1]);
            t.region[2] = 0;
        } else if (k == 4 && !t.script[0]) {
            t.script[0] = (char)toupper((unsigned char)p[0]);
            for (int i = 1; i < 4; i++)
                t.script[i] = (char)tolower((unsigned char)p[i]);
        }
        p += k;
    }
    return t;
}

int is(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Languages the game shows only when its data carries their texts.
const char* if_carried(const char* code) { return romfs_has_language(code) ? code : "en-US"; }

}  // namespace

const char* closest_language(const char* code)
{
    if (!code)
        return nullptr;
    for (const Closest& c : kClosest)
        if (is(c.lang, code))
            return c.game;
    return nullptr;
}

const char* switch_language(const char* tag)
{
    Tag t = parse_tag(tag ? tag : "");
    const char* l = t.lang;
    const char* r = t.region;
    static const char* const same[] = {"ja", "de", "it", "nl", "ru", "ko"};
    for (const char* s : same)
        if (is(l, s))
            return s;
    if (is(l, "pt"))
        return is(r, "BR") ? "pt-BR" : "pt";
    if (is(l, "fr"))
        return is(r, "CA") ? "fr-CA" : "fr";
    // Spanish without a region counts as European; another region, such as MX or 419, gives
    // es-419.
    if (is(l, "es"))
        return !r[0] || is(r, "ES") ? "es" : "es-419";
    if (is(l, "zh"))
        return is(t.script, "Hant") || is(r, "TW") || is(r, "HK") || is(r, "MO") ? "zh-Hant" : "zh-Hans";
    if (is(l, "en"))
        return is(r, "GB") || is(r, "IE") || is(r, "AU") || is(r, "NZ") ? "en-GB" : "en-US";
    if (is(l, "pl"))
        return if_carried("pl");
    if (is(l, "th"))
        return if_carried("th");
    // Comes after the languages with their own codes; an empty or unknown language falls through
    // to en-US below.
    if (const char* c = closest_language(l))
        return c;
    return "en-US";
}

const char* locale_tag(char* buf, size_t cap)
{
    if (!buf || cap == 0)
        return "";
    const char* base = cfg_get("QELT_LOCALE");
    if (!base || !*base) {
        base = plat_user_locale();
        if (!base || !*base)
            base = "en-US";
    }
    // At most 84 characters plus the terminator, which is why the callers here pass 85 bytes; a
    // smaller buffer cuts the tag sooner.
    size_t lim = cap - 1 < 84 ? cap - 1 : 84;
    snprintf(buf, lim + 1, "%s", base);
    const char* menu = cfg_get("QELT_MENU_LANG");
    if (menu && *menu) {
        // An English menu keeps the British or American variant of the locale.
        int take = is(menu, "en") ? strncmp(buf, "en", 2) != 0 : !is(switch_language(menu), "en-US");
        // With locale "en-GB", menu "en" leaves the tag alone, and menu "fr" replaces it. A menu
        // language that switch_language can only answer with en-US also leaves the locale in
        // place.
        if (take)
            snprintf(buf, lim + 1, "%s", menu);
    }
    return buf;
}

const char* ov_language(void)
{
    const char* v = cfg_get("QELT_LANG");
    if (!v || !*v) {
        char tag[85];
        return switch_language(locale_tag(tag, sizeof tag));
    }
    if (const char* c = closest_language(v))
        return c;
    // Unlike the locale path, "pl" and "th" are answered here without asking whether the game's
    // data carries them.
    for (const Closest& c : kCodes)
        if (is(c.lang, v))
            return c.game;
    rt_fatal("QELT_LANG '%s' is not a Switch language code", v);
}

const char* ui_text(UiTextId id) { return ui_text_in(ui_game_text_lang(ov_language()), id); }

namespace {

int logged_language;

void oe_get_desired_language(Cpu* c)
{
    const char* code = ov_language();
    if (!logged_language) {
        logged_language = 1;
        const char* v = cfg_get("QELT_LANG");
        if (v && *v) {
            rt_log("oe: game language %s (Settings > Game > Language: %s)", code, v);
        } else {
            char tag[85];
            rt_log("oe: game language %s (automatic, from %s)", code, locale_tag(tag, sizeof tag));
        }
    }
    uint64_t packed = 0;
    // The first character goes into the lowest byte, so "ja" becomes 0x616A. The longest codes,
    // such as "zh-Hans", have seven characters, which leaves the top byte zero as terminator.
    for (int i = 0; i < 8 && code[i]; i++)
        packed |= (uint64_t)(uint8_t)code[i] << (8 * i);
    c->x[0] = packed;
}

}  // namespace

RT_OVERRIDE(ov_oe_get_desired_language, "_ZN2nn2oe18GetDesiredLanguageEv", oe_get_desired_language);
