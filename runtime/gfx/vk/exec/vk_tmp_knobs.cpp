// The temporal upscaler's settings: the only file of the upscaler that reads them.
#include "gfx/vk/exec/vk_tmp_knobs.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "platform/platform.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"

namespace {

// Turns the QELT_* settings text into one typed record and hands it out by reference. vk_tmp_knobs
// compares the record's version with cfg_version and, when they differ, has read_all build a new
// record with the small parsers and copy it over g_knobs. The engine, menu and scene-scale queries
// ask the settings directly, so their answers do not depend on when the record was last refreshed.
VkTmpKnobs g_knobs{};
bool g_read = false;

void copy_text(char* out, size_t cap, const char* v)
{
    // A null value becomes "", and text longer than cap - 1 is cut but still terminated.
    snprintf(out, cap, "%s", v ? v : "");
}

int is(const char* name, const char* want)
{
    const char* v = cfg_get(name);
    return v && strcmp(v, want) == 0;
}

void read_all(uint32_t version)
{
    VkTmpKnobs k{};
    k.version = version;
    const char* t = cfg_value("QELT_TEMPORAL");
    copy_text(k.temporal, sizeof k.temporal, t);
    k.asked = vk_tmp_engine_of(t);
    copy_text(k.quality, sizeof k.quality, cfg_value("QELT_TEMPORAL_QUALITY"));
    k.sharp = (float)cfg_int_in("QELT_TEMPORAL_SHARPNESS", 0, 100) / 100.0f;
    // -1 means off, which differs from 0: a sharpness of 0 with QELT_CAS "on" is still on.
    k.cas = is("QELT_CAS", "on") ? (float)cfg_int_in("QELT_CAS_SHARPNESS", 0, 100) / 100.0f : -1.0f;
    k.kart = cfg_bool("QELT_TEMPORAL_KART");
    k.debug = vk_tmp_debug_of(cfg_get("QELT_TEMPORAL_DEBUG"));
    const char* js = cfg_get("QELT_TEMPORAL_JSIGN");
    // The two signs are found separately: "-x" gives (-1, 1), "x-y" gives (1, -1) and "-y" gives
    // (-1, -1).
    k.jsign[0] = js && js[0] == '-' ? -1.0f : 1.0f;
    k.jsign[1] = js && strstr(js, "-y") ? -1.0f : 1.0f;
    k.preset = vk_tmp_preset_of(cfg_get("QELT_DLSS_PRESET"));
    k.retarget_off = is("QELT_TEMPORAL_RETARGET", "0");
    const char* ngx = cfg_get("QELT_TEMPORAL_NGX");
    k.ngx = !ngx || !*ngx ? -1 : strcmp(ngx, "0") != 0;
    const char* pn = cfg_get("QELT_PROBE_NO_NGX");
    k.probe_no_ngx = pn && strcmp(pn, "0") != 0;
    k.fg_engine_dlss = is("QELT_FG_ENGINE", "dlss");
    k.framegen = strcmp(cfg_value("QELT_FRAMEGEN"), "off") != 0;
    k.fg_hudless = rt_knob("FG_HUDLESS", "1");
    const char* nl = cfg_get("QELT_NGX_LOG");
    k.ngx_log = nl ? atoi(nl) : 0;
    const char* tr = cfg_get("QELT_TEMPORAL_TRACE");
    k.trace = tr ? atoi(tr) : 0;
    const char* sz = cfg_get("QELT_TEMPORAL_SIZES");
    k.sizes = sz ? atoi(sz) : 0;
    const char* hl = cfg_get("QELT_HL_TRACE");
    k.hl_trace = !hl ? -1 : atoi(hl) != 0;
    const char* ex = cfg_get("QELT_DLSSG_EXP");
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10.
    k.dlssg_exp = ex ? (uint32_t)strtoul(ex, nullptr, 0) : 0;
    const char* db = cfg_get("QELT_DLSSG_DISABLE_BUF");
    k.dlssg_disable_buf = db && *db;
    g_knobs = k;
}

}  // namespace

const VkTmpKnobs& vk_tmp_knobs(void)
{
    uint32_t v = cfg_version();
    // The zeroed record has version 0, which could equal the counter, so g_read forces the first
    // read.
    if (!g_read || g_knobs.version != v) {
        // The version was taken before the values are read, so a change in between makes the next
        // call read again.
        read_all(v);
        g_read = true;
    }
    return g_knobs;
}

int vk_tmp_engine_of(const char* v)
{
    if (!v)
        return VK_TMP_OFF;
    if (strcmp(v, "dlss") == 0)
        return VK_TMP_DLSS;
    if (strcmp(v, "fsr3") == 0)
        return VK_TMP_FSR3;
    if (strcmp(v, "fsr4") == 0)
        return VK_TMP_FSR4;
    return VK_TMP_OFF;
}

int vk_tmp_preset_of(const char* v)
{
    // Longer text is refused, not cut: "k" and "K" give 11, "KK" gives 0.
    if (!v || !v[0] || v[1] || !isalpha((unsigned char)v[0]))
        return 0;
    return toupper((unsigned char)v[0]) - 'A' + 1;
}

int vk_tmp_debug_of(const char* v)
{
    if (!v)
        return 0;
    if (strcmp(v, "mv") == 0)
        return 1;
    if (strcmp(v, "depth") == 0)
        return 2;
    if (strcmp(v, "nojitter") == 0)
        return 3;
    return 0;
}

int vk_tmp_engine(void)
{
    return vk_tmp_engine_of(cfg_value("QELT_TEMPORAL"));
}

int vk_tmp_menu_value(const char* key, char* out, size_t cap)
{
    const char* v = nullptr;
    int which = 0;
    if (strcmp(key, "QELT_TEMPORAL") == 0) {
        v = cfg_value("QELT_TEMPORAL");
        which = 1;
    } else if (strcmp(key, "QELT_FG_ENGINE") == 0) {
        v = cfg_get("QELT_FG_ENGINE");
        which = 2;
    }
    // An unset known key and an unknown key both give ""; the return value tells them apart.
    copy_text(out, cap, v);
    return which;
}

const char* vk_tmp_fsr4_library_env(void)
{
    // The process environment only: a settings file or the control FIFO must
    // never name a library for the process to load.
    return plat_env("QELT_FSR4_LIBRARY");
}

int vk_tmp_scene_permille(void)
{
    // Read afresh: any thread may ask, and the record is re-read in place.
    if (vk_tmp_engine_of(cfg_value("QELT_TEMPORAL")) == VK_TMP_OFF)
        return 0;
    return vk_tmp_quality_permille(cfg_value("QELT_TEMPORAL_QUALITY"));
}
