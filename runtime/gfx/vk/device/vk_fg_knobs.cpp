// The settings of the present-side passes: the only file of their code that
// reads them.
#include "gfx/vk/device/vk_fg_knobs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "core/base/cfg.h"

int vk_fsr_wanted_live(void)
{
    const char* v = cfg_get("QELT_UPSCALER");
    return v && strcmp(v, "fsr") == 0;
}

int vk_fsr_sharpness_live(void)
{
    const char* v = cfg_get("QELT_SHARPNESS");
    if (!v || !*v)
        return 80;
    // Parsing stops at the first character that is not a digit, so "75%" gives 75; end still
    // equals v only when no number leads the text, as in "high".
    char* end = nullptr;
    long x = strtol(v, &end, 10);
    if (end == v)
        return 80;
    // The clamp runs on the long, before the cast, so a huge value ends at 100 instead of being
    // cut to some other int.
    return x < 0 ? 0 : x > 100 ? 100 : (int)x;
}

namespace {

std::mutex lat_lock;
int lat_on = -1;

}  // namespace

int vk_lat_knob(void)
{
    // Read once per process. The input threads ask at every poll; a plain
    // lock (a few polls a frame) keeps the first read ordered before the
    // rest for race checkers too, which see neither atomics nor our once.
    std::lock_guard<std::mutex> g(lat_lock);
    // -1 marks the setting as not yet read. The stored answer is 0 or 1, so this branch runs once
    // and later changes of the setting have no effect.
    if (lat_on < 0) {
        const char* t = cfg_get("QELT_LATENCY");
        // A word such as "on" parses as 0 and leaves the measurement off; "0.5" turns it on.
        lat_on = t && *t && strtod(t, nullptr) > 0 ? 1 : 0;
    }
    return lat_on;
}

int vk_rfx_mode_live(void)
{
    const char* v = cfg_get("QELT_REFLEX");
    if (v && strcmp(v, "boost") == 0)
        return 2;
    return v && strcmp(v, "on") == 0 ? 1 : 0;
}

const char* vk_fg_mode_live(void)
{
    const char* v = cfg_get("QELT_FRAMEGEN");
    // The text is passed on unchecked, so callers must cope with unknown words.
    return v && *v ? v : "off";
}

int vk_fg_vrr_live(void)
{
    const char* v = cfg_get("QELT_VRR");
    return v && *v && strcmp(v, "0") != 0 && strcmp(v, "off") != 0;
}

int vk_fg_engine_live(void)
{
    const char* v = cfg_get("QELT_FG_ENGINE");
    if (v && strcmp(v, "dlss") == 0)
        return 1;
    return v && strcmp(v, "fsr3") == 0 ? 2 : 0;
}

int vk_fg_hud_engine_live(void)
{
    const char* v = cfg_get("QELT_FG_HUD");
    return v && strcmp(v, "engine") == 0;
}

namespace {

// Falls back to def only when no number leads the text; the range is not checked.
float decimal(const char* key, float def)
{
    const char* v = cfg_get(key);
    if (!v || !*v)
        return def;
    char* end = nullptr;
    double x = strtod(v, &end);
    return end == v ? def : (float)x;
}

}  // namespace

VkFgKnobs vk_fg_knobs_read(void)
{
    // The zeroed struct supplies the defaults of fields set only conditionally below: occ_ab,
    // occ_throttling, dump_at and dump_after_us.
    VkFgKnobs k{};
    k.bench = rt_knob("FG_BENCH", "1");
    const char* ab = cfg_get("QELT_FG_AB");
    k.ab = ab && strcmp(ab, "ab") == 0;
    k.lambda = decimal("QELT_FG_LAMBDA", 0.0001f);
    k.bias = decimal("QELT_FG_BIAS", 0.003f);
    const char* xw = cfg_get("QELT_FG_XWAIT");
    k.xwait = !(xw && strcmp(xw, "0") == 0);
    const char* le = cfg_get("QELT_FG_LOG_EVERY");
    long n = le && *le ? strtol(le, nullptr, 10) : 0;
    // Text without a number parses as 0 and so also gives 1800; the upper bound keeps the cast
    // within int.
    k.log_every = n > 0 && n < 1000000000 ? (int)n : 1800;
    const char* t = cfg_get("QELT_FG_TEST");
    k.test_copy = t && strcmp(t, "copy") == 0;
    k.occ_priority = 0.25f;
    const char* occ = cfg_get("QELT_FG_OCCUPANCY");
    if (occ && *occ) {
        // The prefix is skipped first, so "ab:off" sets occ_ab and still reaches the "off" test
        // below.
        if (strncmp(occ, "ab:", 3) == 0) {
            k.occ_ab = 1;
            occ += 3;
        }
        // Parsed into temporaries because sscanf may fill only the first: "0.5" alone matches one
        // number, and the defaults 0.25 and 0 stay.
        float pr = 0, th = 0;
        if (strcmp(occ, "off") == 0) {
            k.occ_priority = 0;
        } else if (sscanf(occ, "%f,%f", &pr, &th) == 2) {
            k.occ_priority = pr;
            k.occ_throttling = th;
        }
    }
    const char* at = cfg_get("QELT_FG_DUMP");
    if (at && *at) {
        char* end = nullptr;
        long long n = strtoll(at, &end, 10);
        k.dump_at = end != at && *end == 0 && n >= 1 ? (uint64_t)n : 0;
    }
    const char* after = cfg_get("QELT_FG_DUMP_AFTER");
    if (after && *after) {
        char* end = nullptr;
        double s = strtod(after, &end);
        // Trailing text rejects the value, and NaN fails both comparisons; "2.5" becomes 2500000.
        if (end != after && *end == 0 && s >= 0.001 && s <= 3600)
            k.dump_after_us = (int64_t)(s * 1e6);
    }
    const char* dir = cfg_get("QELT_FG_DUMP_DIR");
    // A longer path is cut to 511 characters and stays terminated.
    snprintf(k.dump_dir, sizeof k.dump_dir, "%s", dir && *dir ? dir : ".");
    const char* di = cfg_get("QELT_FG_DUMP_INPUTS");
    k.dump_inputs = di && *di && strcmp(di, "0") != 0;
    k.nvof = rt_knob("FG_NVOF", "1");
    k.nvof_jitter = rt_knob("FG_NVOF_JITTER", "1");
    k.nvof_refine = rt_knob("FG_NVOF_REFINE", "0");
    k.nvof_geometry = rt_knob("FG_NVOF_GEOMETRY", "0");
    k.nvof_camera = rt_knob("FG_NVOF_CAMERA", "0");
    k.display_mv = rt_knob("FG_DISPLAY_MV", "0");
    k.flow_mv = rt_knob("FG_FLOW_MV", "0");
    k.zero_mv = rt_knob("FG_ZERO_MV", "0");
    k.still_mv = rt_knob("FG_STILL_MV", "0");
    return k;
}

int vk_of_grid_knob(void)
{
    const char* v = cfg_get("QELT_FG_NVOF_GRID");
    if (!v || !*v)
        return 0;
    char* end = nullptr;
    long g = strtol(v, &end, 10);
    // No separate test for missing digits is needed: end then stays at v, whose first character is
    // not the terminator, and the result is 0.
    return *end == 0 && (g == 1 || g == 2 || g == 4) ? (int)g : 0;
}
