// Settings lookup: the four sources in their fixed order, the typed getters, the
// device profile and the facts about how Steam started the process.
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "core/base/cfg.h"
#include "core/base/host.h"

namespace {

// Settings changed at run time sit here, and other code reaches them through cfg_overlay. Lookups
// take no lock: they load n_entries and then each key and value with acquire ordering, so a writer
// has to fill an entry before it raises the count. A null value marks a key that was reset.
CfgOverlay g_overlay;

// -1 undecided, else CFG_PROFILE_DESKTOP / CFG_PROFILE_DECK.
std::atomic<int> g_profile{-1};

// Keys are stored without the QELT_ prefix, because cfg_get strips it before comparing.
struct DeckDefault {
    const char* key;
    const char* value;
};
// Steam Deck defaults for keys the player has not set.
const DeckDefault kDeck[] = {
    {"FULLSCREEN", "1"},
    {"WINDOW_SIZE", "1280x800"},
    {"VK_PRESENT", "fifo"},
    {"RESOLUTION", "720"},
};

int env_nonempty(const char* name)
{
    const char* v = plat_env(name);
    return v && *v;
}

int env_is(const char* name, const char* want)
{
    const char* v = plat_env(name);
    return v && strcmp(v, want) == 0;
}

// Normalises a key the way cfg_meta accepts it: upper case, cut to 63 bytes,
// a leading QELT_ removed after upper-casing.
const char* norm_key(const char* key, char* buf)
{
    size_t n = 0;
    for (; key[n] && n < CFG_KEY_MAX; n++)
        buf[n] = (key[n] >= 'a' && key[n] <= 'z') ? (char)(key[n] - 32) : key[n];
    buf[n] = 0;
    return strncmp(buf, "QELT_", 5) == 0 ? buf + 5 : buf;
}

// A decision of QELT_DEVICE_PROFILE or the entry DEVICE_PROFILE: -1 automatic.
int profile_from_text(const char* v)
{
    if (!v || !*v || strcmp(v, "auto") == 0)
        return -1;
    // Text other than "deck" selects the desktop profile, so only null, empty and "auto" leave the
    // choice to detection.
    return strcmp(v, "deck") == 0 ? CFG_PROFILE_DECK : CFG_PROFILE_DESKTOP;
}

// The first line of a DMI file (at most 63 bytes); 0 when unreadable. Sysfs
// files claim a size they do not have, so this is a plain bounded read.
int dmi_line(const char* name, char* out, size_t cap)
{
    char path[1024];
    if (snprintf(path, sizeof path, "%s/%s", cfg_dmi_root, name) >= (int)sizeof path)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // One byte is held back for the terminator written below. The cut at the line end turns
    // "Valve\n" into "Valve", which the exact comparisons in detect_profile depend on.
    ssize_t n = read(fd, out, cap - 1);
    close(fd);
    if (n < 0)
        return 0;
    out[n] = 0;
    out[strcspn(out, "\r\n")] = 0;
    return 1;
}

int detect_profile(void)
{
    if (env_is("SteamDeck", "1"))
        return CFG_PROFILE_DECK;
    char vendor[64], product[64];
    if (!dmi_line("board_vendor", vendor, sizeof vendor) || strcmp(vendor, "Valve") != 0)
        return CFG_PROFILE_DESKTOP;
    if (!dmi_line("product_name", product, sizeof product))
        return CFG_PROFILE_DESKTOP;
    if (strcmp(product, "Jupiter") == 0 || strcmp(product, "Galileo") == 0)
        return CFG_PROFILE_DECK;
    return CFG_PROFILE_DESKTOP;
}

// Reads the environment and the overlay directly instead of calling cfg_get, which itself asks for
// the device profile when a key is unset and would recurse back into here.
int decide_profile(void)
{
    const char* env = plat_env("QELT_DEVICE_PROFILE");
    // A variable that is present settles the matter even when empty or "auto": detection runs and
    // the overlay entry is not consulted.
    if (env) {
        int p = profile_from_text(env);
        return p >= 0 ? p : detect_profile();
    }
    CfgOverlay* o = &g_overlay;
    int n = o->n_entries.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        const char* k = o->entries[i].key.load(std::memory_order_acquire);
        if (k && strcasecmp(k, "DEVICE_PROFILE") == 0) {
            int p = profile_from_text(o->entries[i].value.load(std::memory_order_acquire));
            return p >= 0 ? p : detect_profile();
        }
    }
    return detect_profile();
}

// The text a typed getter works on: the value, else the row default; fatal
// when there is neither.
const char* typed_text(const char* name, const CfgMeta** meta)
{
    const char* t = cfg_get(name);
    *meta = cfg_meta(name);
    // An empty value counts as unset here, so an empty environment variable leads to the row
    // default and not to the overlay entry it hides in cfg_get.
    if (t && *t)
        return t;
    // The row can be null although a value was found, so callers must cope with a null meta.
    if (*meta)
        return (*meta)->def;
    rt_fatal("cfg: %s has no row in the settings table", name);
}

double def_number(const CfgMeta* m)
{
    return m ? strtod(m->def, nullptr) : 0.0;
}

// A decimal default truncated to an int, held inside the int range.
int def_int(const CfgMeta* m)
{
    double d = def_number(m);
    // NaN fails both range comparisons below, and converting it or an out-of-range double to int
    // is undefined, so these tests must come before the cast.
    if (isnan(d))
        return 0;
    if (d <= -2147483648.0)
        return INT32_MIN;
    if (d > 2147483647.0)
        return INT32_MAX;
    return (int)d;
}

} // namespace

const char* cfg_dmi_root = "/sys/class/dmi/id";

CfgOverlay* cfg_overlay(void)
{
    return &g_overlay;
}

// Matches the bare key exactly, case included, and also finds rows without a default, which
// cfg_meta skips.
const CfgRow* cfg_row(const char* key)
{
    for (const CfgRow& r : cfg_rows)
        if (strcmp(r.m.key, key) == 0)
            return &r;
    return nullptr;
}

int cfg_device_profile(void)
{
    int p = g_profile.load(std::memory_order_acquire);
    if (p >= 0)
        return p;
    // Concurrent first callers decide from the same sources; the first store wins.
    int want = decide_profile();
    int expected = -1;
    g_profile.compare_exchange_strong(expected, want, std::memory_order_acq_rel);
    return g_profile.load(std::memory_order_acquire);
}

// The decided profile is cached, so a later change to its environment variable or overlay entry
// takes effect only after this call.
void cfg_profile_forget(void)
{
    g_profile.store(-1, std::memory_order_release);
}

const char* cfg_get(const char* name)
{
    if (!name)
        return nullptr;
    const char* env = plat_env(name);
    if (env)
        return env;
    // Names without the prefix can come from the environment only; the overlay and the defaults
    // below hold QELT_ settings.
    if (strncmp(name, "QELT_", 5) != 0)
        return nullptr;
    const char* key = name + 5;
    CfgOverlay* o = &g_overlay;
    int n = o->n_entries.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        const char* k = o->entries[i].key.load(std::memory_order_acquire);
        if (k && strcasecmp(k, key) == 0) {
            const char* v = o->entries[i].value.load(std::memory_order_acquire);
            if (v)
                return v;
            break; // a reset key falls through to the device profile
        }
    }
    if (cfg_device_profile() == CFG_PROFILE_DECK) {
        for (const DeckDefault& d : kDeck)
            if (strcasecmp(d.key, key) == 0)
                return d.value;
        // The Steam console rule below is for the desktop profile; on a Deck, FULLSCREEN was
        // already answered from the table.
        return nullptr;
    }
    if (strcasecmp(key, "FULLSCREEN") == 0 && cfg_steam_console())
        return "1";
    return nullptr;
}

const char* cfg_value(const char* name)
{
    const CfgMeta* m = nullptr;
    return typed_text(name, &m);
}

double cfg_double(const char* name)
{
    const CfgMeta* m = nullptr;
    const char* t = typed_text(name, &m);
    char* end = nullptr;
    double d = strtod(t, &end);
    // The whole text must be a number: "1.5x" stops at the x and gives the default, or 0 when
    // there is no row.
    if (end == t || *end || isnan(d))
        return def_number(m);
    return d;
}

int cfg_int(const char* name)
{
    const CfgMeta* m = nullptr;
    const char* t = typed_text(name, &m);
    char* end = nullptr;
    long long v = strtoll(t, &end, 10);
    // "12.5" is refused here, not cut to 12. A default such as "1.5" also lands here, and def_int
    // turns it into 1.
    if (end == t || *end)
        return def_int(m);
    // Out-of-range numbers are held at the int range rather than wrapped.
    if (v < INT32_MIN)
        return INT32_MIN;
    if (v > INT32_MAX)
        return INT32_MAX;
    return (int)v;
}

int cfg_int_in(const char* name, int lo, int hi)
{
    const CfgMeta* m = nullptr;
    const char* t = typed_text(name, &m);
    long long v = strtoll(t, nullptr, 10);
    // The check is made in 64 bits, before narrowing: 4294967297 would otherwise become 1 and
    // could pass.
    if (v < (long long)lo || v > (long long)hi) {
        int use = m ? def_int(m) : lo;
        rt_log("cfg: %s=%s is outside %d..%d: using %d", name, t, lo, hi, use);
        return use;
    }
    return (int)v;
}

int cfg_bool(const char* name)
{
    const CfgMeta* m = nullptr;
    const char* t = typed_text(name, &m);
    static const char* const kOff[] = {"0", "off", "false", "no"};
    static const char* const kOn[] = {"1", "on", "true", "yes"};
    for (const char* w : kOff)
        if (strcasecmp(t, w) == 0)
            return 0;
    for (const char* w : kOn)
        if (strcasecmp(t, w) == 0)
            return 1;
    // Other whole numbers count by being non-zero, so "2" is on and "00" is off. Unknown words
    // fall to the row default, or to on without a row.
    char* end = nullptr;
    long long v = strtoll(t, &end, 10);
    if (end != t && !*end)
        return v != 0;
    if (!m)
        return 1;
    return strcmp(m->def, "0") == 0 ? 0 : 1;
}

const CfgMeta* cfg_meta(const char* key)
{
    if (!key)
        return nullptr;
    char buf[CFG_KEY_MAX + 1];
    const char* k = norm_key(key, buf);
    for (const CfgRow& r : cfg_rows)
        if (r.m.def && strcmp(r.m.key, k) == 0)
            return &r.m;
    return nullptr;
}

// The index counts only rows that have a default: if the second of three rows has none, index 1
// gives the third.
const CfgMeta* cfg_meta_at(int i)
{
    if (i < 0 || i >= CFG_USER_ROWS)
        return nullptr;
    for (const CfgRow& r : cfg_rows) {
        if (!r.m.def)
            continue;
        if (i-- == 0)
            return &r.m;
    }
    return nullptr;
}

// A key set in both places is reported twice, the overlay first with flag 0 and the environment
// after with flag 1. A callback that overwrites therefore ends with the value cfg_get prefers.
void cfg_each_active(CfgActiveFn fn, void* ctx)
{
    CfgOverlay* o = &g_overlay;
    int n = o->n_entries.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        const char* k = o->entries[i].key.load(std::memory_order_acquire);
        const char* v = o->entries[i].value.load(std::memory_order_acquire);
        if (k && v)
            fn(k, v, 0, ctx);
    }
    char name[5 + CFG_KEY_MAX + 1];
    for (const CfgRow& r : cfg_rows) {
        snprintf(name, sizeof name, "QELT_%s", r.m.key);
        const char* v = plat_env(name);
        if (v)
            fn(r.m.key, v, 1, ctx);
    }
}

// Takes the full name, prefix included; a variable that is present but empty still counts.
int cfg_from_env(const char* name)
{
    return name && plat_env(name) ? 1 : 0;
}

// The sum shows that something changed, not which source. Unsigned addition wraps, so compare for
// inequality, not order.
uint32_t cfg_version(void)
{
    // A value changed in the environment (plat_setenv) is a change of the
    // settings as much as one of the overlay.
    return g_overlay.version.load(std::memory_order_acquire) + plat_env_version();
}

int cfg_steam_started(void)
{
    return env_nonempty("SteamGameId") || env_nonempty("SteamAppId");
}

int cfg_steam_console(void)
{
    return env_is("SteamGamepadUI", "1") || env_is("SteamTenfoot", "1") ||
           env_nonempty("GAMESCOPE_WAYLAND_DISPLAY");
}

// Null means no driver is suggested. An SDL_VIDEODRIVER already set wins, and a gamescope session
// is left alone.
const char* cfg_steam_video_driver(void)
{
    if (env_nonempty("SDL_VIDEODRIVER") || env_nonempty("GAMESCOPE_WAYLAND_DISPLAY"))
        return nullptr;
    const char* x11 = cfg_get("QELT_STEAM_X11");
    // Only the exact text "0" turns this off; an unset key leaves it on.
    if (x11 && strcmp(x11, "0") == 0)
        return nullptr;
    // Both displays must be present: without DISPLAY there would be no X server for "x11" to
    // reach.
    if (cfg_steam_started() && env_nonempty("WAYLAND_DISPLAY") && env_nonempty("DISPLAY"))
        return "x11";
    return nullptr;
}

const char* cfg_video_failed(const char* err, char* out, int size)
{
    if (!out || size <= 0)
        return out;
    const char* drv = plat_env("SDL_VIDEO_DRIVER");
    if (!drv || !*drv)
        drv = plat_env("SDL_VIDEODRIVER");
    // drv may still be null here, so the format call passes it only when asked is true. The
    // precisions keep a long error or driver name from crowding out the display hint.
    int asked = drv && *drv;
    int no_display = !env_nonempty("WAYLAND_DISPLAY") && !env_nonempty("DISPLAY");
    snprintf(out, (size_t)size, "No window can open: %.200s%s%.40s%s%s",
             err && *err ? err : "SDL gives no reason",
             asked ? ". SDL_VIDEO_DRIVER asks for \"" : "", asked ? drv : "", asked ? "\"" : "",
             no_display ? ". Neither WAYLAND_DISPLAY nor DISPLAY is set: start it from a desktop session" : "");
    return out;
}
