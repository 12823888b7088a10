// Gamepad batteries: one InputPower per player from SDL's power data, a
// Switch 2 controller's voltage band, or the sysfs entry of Linux's Xbox
// wireless driver; and the "battery" thread that warns a player once when
// the controller runs low.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "input/input_internal.h"
#include "ui/menu/menu.h"
#include "ui/text/ui_text.h"

namespace {

// Reduces several power sources to one InputPower per player and warns once when a battery runs
// low. State 1 is unknown, 2 on battery, 3 charging, 4 charged and 5 wired; percent is -1 without
// a reading, and coarse marks a level known only as a band. input_pad_power asks SDL, then
// input_power_from_sdl lets a Switch 2 band override it and falls back to sysfs when SDL knows
// nothing. The thread begun by input_power_start runs this for eight players every two seconds and
// feeds input_power_watch_step, whose warned flags belong to that thread.
constexpr uint64_t kMs = 1000000ull;
const char* const kSysRoot = "/sys/class/power_supply";
std::atomic<const char*> g_test_root{nullptr};
PlatOnce g_once;

int has_xbox(const char* s)
{
    for (const char* p = s; p && *p; p++)
        if (strncasecmp(p, "xbox", 4) == 0)
            return 1;
    return 0;
}

// The first line of root/entry/file with trailing white space (the kernel's
// newline) removed; 0 when it cannot be read (a value the driver cannot give
// opens but fails its read).
int read_attr(const char* root, const char* entry, const char* file, char* out, size_t n)
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s/%s", root, entry, file);
    FILE* f = fopen(path, "re");
    if (!f)
        return 0;
    // One byte is kept back for the terminator, so n must be at least 1. An empty file succeeds
    // with an empty string.
    size_t got = fread(out, 1, n - 1, f);
    // The error flag has to be read before fclose ends the stream.
    int failed = ferror(f);
    fclose(f);
    if (failed) {
        out[0] = 0;
        return 0;
    }
    out[got] = 0;
    char* nl = strchr(out, '\n');
    if (nl)
        *nl = 0;
    size_t len = strlen(out);
    while (len > 0 && (out[len - 1] == ' ' || out[len - 1] == '\t' || out[len - 1] == '\r'))
        out[--len] = 0;
    return 1;
}

// A capacity_level word as a percentage; -1 for anything else. The kernel
// writes "Critical", "Low", "Normal", "High", "Full".
int level_percent(const char* level)
{
    static const struct {
        const char* word;
        int pct;
    } levels[] = {{"critical", 5}, {"low", 10}, {"normal", 50}, {"high", 90}, {"full", 100}};
    for (const auto& l : levels)
        if (strcasecmp(level, l.word) == 0)
            return l.pct;
    return -1;
}

// The values fit the users of percent: 10 reads as low and is under the warning limit of 15, while
// 50 is the top of the medium text.
int band_percent(int band) { return band == 1 ? 10 : band == 2 ? 50 : 90; }

// Leaves name alone, which lets the sysfs lookup read out->name while out is being filled.
void fill(InputPower* out, int state, int pct, int coarse)
{
    out->state = state;
    out->percent = pct;
    out->coarse = coarse;
}

void watch_main(void*)
{
    // Kept across passes, so each player's warning is remembered between readings. A player
    // without a pad yields state 0, which clears the flag for the next controller.
    uint8_t warned[8] = {};
    for (;;) {
        for (int p = 0; p < 8; p++) {
            InputPower pw;
            input_pad_power(p, &pw);
            input_power_watch_step(p, &pw, &warned[p]);
        }
        plat_wait_ns(2000 * kMs);
    }
}

void start_once(void*)
{
    if (!plat_thread_spawn(watch_main, nullptr, "battery", 0))
        rt_log("input: no battery watch thread");
}

}  // namespace

// A missing or empty name passes, so an unnamed controller may still be looked up.
int linux_power_is_xbox(const char* sdl_name) { return !sdl_name || !sdl_name[0] || has_xbox(sdl_name); }

// Picks the index-th matching entry in sorted order. A return of 0 leaves out untouched, and the
// caller relies on that.
int linux_power_lookup_at(const char* root, int index, const char* sdl_name, InputPower* out)
{
    if (!root || !out || index < 0 || !linux_power_is_xbox(sdl_name))
        return 0;
    DIR* d = opendir(root);
    if (!d)
        return 0;
    struct Name {
        char s[64];
    };
    Name names[64];
    int count = 0;
    while (dirent* e = readdir(d)) {
        // Names of 64 characters or more are skipped, so a stored name is never cut and still
        // opens the right directory.
        if (e->d_name[0] == '.' || strlen(e->d_name) >= 64)
            continue;
        char scope[32], level[32], model[128];
        // Scope "Device" marks a peripheral's battery, which keeps a laptop's own battery out.
        if (!read_attr(root, e->d_name, "scope", scope, sizeof scope) || strcasecmp(scope, "Device") != 0)
            continue;
        if (!read_attr(root, e->d_name, "capacity_level", level, sizeof level))
            continue;
        // A gip entry is accepted by name alone; any other entry needs a model name containing
        // "xbox".
        int gip = strncasecmp(e->d_name, "gip", 3) == 0;
        if (!gip && !(read_attr(root, e->d_name, "model_name", model, sizeof model) && has_xbox(model)))
            continue;
        if (count < 64)
            snprintf(names[count++].s, 64, "%s", e->d_name);
    }
    closedir(d);
    // readdir promises no order, so sorting is what ties an index to the same entry on every pass.
    std::sort(names, names + count, [](const Name& a, const Name& b) { return strcmp(a.s, b.s) < 0; });
    if (index >= std::min(count, 8))
        return 0;
    const char* entry = names[index].s;
    char status[32], level[32];
    if (!read_attr(root, entry, "status", status, sizeof status))
        return 0;
    int pct = read_attr(root, entry, "capacity_level", level, sizeof level) ? level_percent(level) : -1;
    int known = pct >= 0;
    if (strcasecmp(status, "Charging") == 0) {
        // Charging is worth reporting without a level: percent is then -1 and coarse 0.
        fill(out, 3, pct, known);
    } else if (strcasecmp(status, "Full") == 0) {
        // A full battery without a usable level counts as 100.
        fill(out, 4, known ? pct : 100, 1);
    } else if (strcasecmp(status, "Discharging") == 0) {
        // Discharging without a level says nothing useful, so the caller's unknown state stands.
        if (!known)
            return 0;
        fill(out, 2, pct, 1);
    } else if (strcasecmp(status, "Not charging") == 0) {
        fill(out, 5, -1, 0);
    } else {
        return 0;
    }
    return 1;
}

int linux_power_lookup(int index, const char* sdl_name, InputPower* out)
{
    const char* root = g_test_root.load();
    return linux_power_lookup_at(root ? root : kSysRoot, index, sdl_name, out);
}

// Only the pointer is kept, so the string must outlive its use; null restores the system path.
void input_power_test_root(const char* root) { g_test_root.store(root); }

int input_power_from_sdl(int st, int pct, uint32_t id, int xbox_index, InputPower* out)
{
    const char* test = cfg_get("QELT_BATTERY_TEST");
    // The test value poses as an SDL reading on battery: "150" becomes 100 and text without a
    // number becomes 0. A Switch 2 band still takes precedence.
    if (test && test[0]) {
        st = 1;
        pct = std::clamp((int)strtol(test, nullptr, 10), 0, 100);
    }
    int mv = 0;
    int band = switch2_battery(id, &mv);
    if (band >= 1 && band <= 3) {
        fill(out, 2, band_percent(band), 1);
    } else if (st == 3 || st == 4) {
        fill(out, st, pct, 0);
    } else if (st == 1) {
        // SDL's numbering differs from ours here: its 1 is on battery and its 2 is no battery,
        // which become 2 and 5.
        fill(out, 2, pct, 0);
    } else if (st == 2) {
        fill(out, 5, -1, 0);
    } else {
        // Unknown is written first, because the lookup overwrites it only when it succeeds.
        fill(out, 1, -1, 0);
        linux_power_lookup(xbox_index, out->name, out);
    }
    return out->state;
}

int input_pad_power(int player, InputPower* out)
{
    memset(out, 0, sizeof *out);
    // Zero would be a real, empty reading, so absence needs -1.
    out->percent = -1;
    uint32_t id = 0;
    int pct = -1;
    int st = input_pad_power_sdl(player, out->name, sizeof out->name, &id, &pct);
    if (st == -2)
        return 0;
    return input_power_from_sdl(st, pct, id, input_pad_xbox_index(player), out);
}

// Combines a state word and a level: charging at an exact 50 gives the word, a dot and "50 %". A
// null p, or battery state without a percentage, gives the unknown text.
const char* input_power_text(const InputPower* p, char* out, int out_size)
{
    if (!out || out_size <= 0)
        return out;
    char level[64] = "";
    if (p && p->percent >= 0) {
        if (p->coarse)
            snprintf(level, sizeof level, "%s",
                     menu_text(p->percent < 11 ? UI_POWER_LOW : p->percent <= 50 ? UI_POWER_MEDIUM : UI_POWER_HIGH));
        else
            snprintf(level, sizeof level, "%d %%", p->percent);
    }
    int state = p ? p->state : 0;
    if (state >= 3 && state <= 5) {
        const char* word = menu_text(state == 3 ? UI_POWER_CHARGING : state == 4 ? UI_POWER_CHARGED : UI_POWER_WIRED);
        if (level[0])
            snprintf(out, (size_t)out_size, "%s · %s", word, level);
        else
            snprintf(out, (size_t)out_size, "%s", word);
    } else if (state == 2 && level[0]) {
        snprintf(out, (size_t)out_size, "%s", level);
    } else {
        snprintf(out, (size_t)out_size, "%s", menu_text(UI_POWER_UNKNOWN));
    }
    return out;
}

int input_power_watch_step(int player, const InputPower* p, uint8_t* warned)
{
    // The gap between 15 and 31 stops a wavering reading from repeating the notice: 14, 25, 12
    // warns once, while 14, 40, 12 warns twice. A first reading of 20 is quiet and leaves the flag
    // clear.
    if (p->state == 2 && p->percent >= 0 && p->percent < 31) {
        if (*warned || p->percent > 15)
            return 0;
        *warned = 1;
        char text[96];
        input_power_text(p, text, sizeof text);
        rt_log("input: player %d's gamepad \"%s\" is low on battery (%s)", player + 1, p->name, text);
        char notice[256];
        // The menu text is itself the format string and must take an int and then a string.
        snprintf(notice, sizeof notice, menu_text(UI_NOTICE_BATTERY_LOW), player + 1, text);
        menu_notice(notice, 8);
        return 1;
    }
    // An unknown reading keeps the flag, so a brief dropout doesn't cause a second warning;
    // charging or a recovered level clears it.
    if (p->state != 1)
        *warned = 0;
    return 0;
}

void input_power_start(void) { plat_once(&g_once, start_once, nullptr); }
