// The textures' settings (vk_tex_knobs.h): the only file of the textures that
// reads them.
#include "gfx/vk/tex/vk_tex_knobs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include "core/base/cfg.h"
#include "core/base/cfg_record.h"
#include "core/base/host.h"
#include "platform/platform.h"

namespace {

// Turns the textures' settings from text into one typed record, kept here for the process.
// vk_tex_knobs_read fills a zeroed local through the read_ helpers, compares it with the stored
// record, stores it, and logs when the two differ or nothing was stored yet. vk_tex_knobs hands
// out that record, giving it the reader to fill itself with. The log takes its values from the
// stored record, so it needs a store before it. The four functions at the end bypass the record
// and ask the configuration on each call.
CfgRecord<VkTexKnobs> knobs;

// atoi of a setting, or def when unset or empty.
int setting_int(const char* name, int def)
{
    const char* s = cfg_get(name);
    // Text with no leading number gives 0, not def: with def 1, "on" yields 0 and an empty string
    // yields 1.
    return s && *s ? atoi(s) : def;
}

// Set and not starting with '0'.
int setting_lead(const char* name)
{
    const char* s = cfg_get(name);
    // Only the first character counts, so "no" is on while "01" is off.
    return s && *s && *s != '0';
}

// On unless a number atoi reads as 0.
int setting_not_zero_number(const char* name)
{
    const char* v = cfg_get(name);
    // atoi also gives 0 for text without digits, so "off" turns this off just as "0" does; unset
    // and empty stay on.
    return !(v && *v && atoi(v) == 0);
}

// On unless exactly "0".
int setting_not_zero_text(const char* name)
{
    const char* v = cfg_get(name);
    // The whole text is compared: "00" and an empty string both leave it on.
    return !(v && strcmp(v, "0") == 0);
}

// Off only when set to a number (any base) that reads as 0.
int setting_number_off(const char* name)
{
    const char* s = cfg_get(name);
    if (!s || !*s)
        return 0;
    char* end = nullptr;
    long v = strtol(s, &end, 0);
    // end stays at s when no digits were read, which keeps "off" from counting as zero. "0x0"
    // returns 1, "off" and "1" return 0.
    return end != s && v == 0;
}

const char* text(const char* s) { return s ? s : "(unset)"; }

const char* mode_name(int mode)
{
    static const char* const names[] = {"0", "1", "ab", "ba"};
    // Modes outside 0 to 3 print as "?", so the index never leaves the table.
    return mode >= 0 && mode < 4 ? names[mode] : "?";
}

void read_astc(VkTexKnobs& k)
{
    k.astc = cfg_value("QELT_ASTC");
    k.astc_time = setting_lead("QELT_ASTC_TIME");
    k.astc_bc7_off = setting_number_off("QELT_ASTC_BC7");
    k.astc_store_off = setting_number_off("QELT_ASTC_STORE");
    const char* hold = getenv("QELT_ASTC_STORE_HOLD");
    k.astc_store_hold = hold && *hold && strcmp(hold, "0") != 0;
    k.astc_bc1 = setting_int("QELT_ASTC_BC1", 1);
    k.astc_store_maxw = setting_int("QELT_ASTC_STORE_MAXW", 0x40000000);
    k.astc_probe_level = setting_int("QELT_ASTC_PROBE_LEVEL", -1);
}

void read_images(VkTexKnobs& k)
{
    const char* s = cfg_get("QELT_TEX_MAX");
    // The flag keeps an explicit 0 apart from unset, since tex_max is 0 in both cases.
    k.tex_max_set = s && *s;
    k.tex_max = k.tex_max_set ? atoll(s) : 0;
    k.tex_drop = cfg_get("QELT_TEX_DROP");
    k.tex_quality = cfg_value("QELT_TEX_QUALITY");
    k.pool_spill = setting_int("QELT_POOL_SPILL", 0);
    k.format_list_storage = setting_int("QELT_VK_FORMAT_LIST_STORAGE", 1);
    k.fix_zero = cfg_bool("QELT_FIX_ZERO");
    s = cfg_get("QELT_ANISO");
    k.aniso = s && *s ? (float)atof(s) : 0.0f;
}

void read_records(VkTexKnobs& k)
{
    k.tex_alias = cfg_bool("QELT_TEX_ALIAS") ? 1 : 0;
    k.tex_new_log = setting_int("QELT_TEX_NEW_LOG", 0);
    const char* s = cfg_get("QELT_VK_RT_RESERVE");
    k.rt_reserve_set = s && *s;
    k.rt_reserve_mib = k.rt_reserve_set ? (uint64_t)strtoull(s, nullptr, 10) : 0;
    k.tex_pool_min = cfg_get("QELT_VK_TEX_POOL_MIN");
    k.tex_pressure = cfg_get("QELT_TEX_PRESSURE");
    k.tex_released_mib = cfg_get("QELT_TEX_RELEASED_MIB");
    k.tex_overwritten = rt_knob("TEX_OVERWRITTEN", "1");
    k.tex_timing = rt_knob("TEX_TIMING", "0");
    k.sparse_merge = rt_knob("SPARSE_MERGE", "1");
}

void read_uploads(VkTexKnobs& k)
{
    const char* s = cfg_get("QELT_TRACE_ADDR");
    // "all" sets every bit; other text is read as hexadecimal with or without 0x, so "1000"
    // becomes 4096. Text that is not hexadecimal ends up as 0, the same as unset.
    if (s && !strcmp(s, "all"))
        k.trace_addr = ~0ull;
    else if (s && *s)
        k.trace_addr = strtoull(s, nullptr, 16);
    else
        k.trace_addr = 0;
    k.tex_up_log = setting_int("QELT_TEX_UP_LOG", 0);
    k.tex_up_log_at = setting_int("QELT_TEX_UP_LOG_AT", 2300);
    s = cfg_get("QELT_TEX_WB_BYTES");
    k.tex_wb_bytes = !(s && *s == '0');
    s = cfg_get("QELT_TEX_HASH_UNTRACKED");
    // Three states: -1 when unset, 0 when empty or starting with '0', 1 otherwise. Unlike
    // texpre_record, an empty string here means off, not unset.
    k.tex_hash_untracked = s ? (*s && *s != '0') : -1;
    k.tex_dup = setting_lead("QELT_TEX_DUP");
}

void read_sparse(VkTexKnobs& k)
{
    k.sparse_images = setting_not_zero_number("QELT_SPARSE_IMAGES");
    k.sparse_order = setting_not_zero_number("QELT_SPARSE_ORDER");
    k.sparse_no_buffer = setting_int("QELT_SPARSE_NO_BUFFER", 0) != 0;
    k.sparse_free = setting_int("QELT_SPARSE_FREE", 1) != 0;
    const char* sm = cfg_get("QELT_SPARSE_SYSMEM");
    // On for exactly "1"; other values, "2" included, leave it off.
    k.sparse_sysmem = sm && strcmp(sm, "1") == 0;
    k.sparse_mib = cfg_get("QELT_SPARSE_MIB");
}

void read_texpre(VkTexKnobs& k)
{
    k.texpre = cfg_get("QELT_TEXPRE");
    k.texpre_writeback = setting_not_zero_text("QELT_TEXPRE_WRITEBACK");
    k.texpre_async = setting_not_zero_text("QELT_TEXPRE_ASYNC");
    const char* rec = cfg_get("QELT_TEXPRE_RECORD");
    // -1 stands for unset or empty, so that readers can tell no choice from an explicit "0" or an
    // on.
    k.texpre_record = !rec || !*rec ? -1 : strcmp(rec, "0") != 0;
    k.texpre_max_mib = cfg_get("QELT_TEXPRE_MAX_MIB");
    const char* jobs = cfg_get("QELT_TEXPRE_JOBS");
    k.texpre_jobs = 0;
    if (jobs && *jobs) {
        char* end = nullptr;
        long v = strtol(jobs, &end, 10);
        // The whole text must be a number from 1 to 4096, tested as a long before it is narrowed
        // to int. "8" gives 8, while "8x", "0" and "4097" leave the 0 set above.
        if (end && !*end && v >= 1 && v <= 4096)
            k.texpre_jobs = (int)v;
    }
}

}  // namespace

void vk_tex_knobs_read(void)
{
    // Byte copies: a read that finds the values of the last one logs nothing.
    VkTexKnobs k;
    // Clears padding too, because memcmp below looks at every byte of the struct.
    memset(&k, 0, sizeof k);
    read_astc(k);
    read_images(k);
    read_records(k);
    read_uploads(k);
    read_sparse(k);
    read_texpre(k);
    // Must run before the store, which would make both sides equal. is_set comes first so that
    // value() is not read from an empty record. Text settings are compared as pointers, not by
    // their characters.
    int changed = !knobs.is_set() || memcmp(&k, &knobs.value(), sizeof k) != 0;
    // Stored before logging, since vk_tex_knobs_log prints the stored record and not k.
    knobs.set(k);
    if (changed)
        vk_tex_knobs_log();
}

const VkTexKnobs& vk_tex_knobs(void)
{
    return knobs.get(vk_tex_knobs_read);
}

void vk_tex_knobs_log(void)
{
    const VkTexKnobs& k = knobs.value();
    // The two _off flags are printed inverted, so the line shows "0" for a feature switched off,
    // in the sense of the setting itself.
    rt_log("vk knobs: tex QELT_ASTC=%s QELT_ASTC_TIME=%d QELT_ASTC_BC7=%s QELT_ASTC_STORE=%s "
           "QELT_ASTC_STORE_HOLD=%d QELT_ASTC_BC1=%d QELT_ASTC_STORE_MAXW=%d QELT_ASTC_PROBE_LEVEL=%d",
           text(k.astc), k.astc_time, k.astc_bc7_off ? "0" : "1", k.astc_store_off ? "0" : "1", k.astc_store_hold,
           k.astc_bc1, k.astc_store_maxw, k.astc_probe_level);
    // 24 bytes hold the longest 64-bit decimal, 20 characters with its sign, and the terminator.
    char max[24] = "(device)";
    if (k.tex_max_set)
        snprintf(max, sizeof max, "%lld", (long long)k.tex_max);
    rt_log("vk knobs: tex QELT_TEX_MAX=%s QELT_TEX_DROP=%s QELT_TEX_QUALITY=%s QELT_POOL_SPILL=%d "
           "QELT_VK_FORMAT_LIST_STORAGE=%d QELT_FIX_ZERO=%d QELT_ANISO=%g QELT_TEX_ALIAS=%d QELT_TEX_NEW_LOG=%d",
           max, text(k.tex_drop), text(k.tex_quality), k.pool_spill, k.format_list_storage, k.fix_zero,
           (double)k.aniso, k.tex_alias, k.tex_new_log);
    char reserve[24] = "(default)";
    if (k.rt_reserve_set)
        snprintf(reserve, sizeof reserve, "%llu", (unsigned long long)k.rt_reserve_mib);
    rt_log("vk knobs: tex QELT_VK_RT_RESERVE=%s QELT_VK_TEX_POOL_MIN=%s QELT_TEX_PRESSURE=%s "
           "QELT_TEX_RELEASED_MIB=%s QELT_TEX_OVERWRITTEN=%s QELT_TEX_TIMING=%s QELT_SPARSE_MERGE=%s",
           reserve, text(k.tex_pool_min), text(k.tex_pressure), text(k.tex_released_mib),
           mode_name(k.tex_overwritten), mode_name(k.tex_timing), mode_name(k.sparse_merge));
    rt_log("vk knobs: tex QELT_TRACE_ADDR=%#llx QELT_TEX_UP_LOG=%d QELT_TEX_UP_LOG_AT=%d QELT_TEX_WB_BYTES=%d "
           "QELT_TEX_HASH_UNTRACKED=%d QELT_TEX_DUP=%d QELT_SPARSE_IMAGES=%d QELT_SPARSE_ORDER=%d "
           "QELT_SPARSE_NO_BUFFER=%d QELT_SPARSE_FREE=%d QELT_SPARSE_SYSMEM=%d QELT_SPARSE_MIB=%s",
           (unsigned long long)k.trace_addr, k.tex_up_log, k.tex_up_log_at, k.tex_wb_bytes, k.tex_hash_untracked,
           k.tex_dup, k.sparse_images, k.sparse_order, k.sparse_no_buffer, k.sparse_free, k.sparse_sysmem,
           text(k.sparse_mib));
    rt_log("vk knobs: tex QELT_TEXPRE=%s QELT_TEXPRE_WRITEBACK=%d QELT_TEXPRE_ASYNC=%d QELT_TEXPRE_RECORD=%d "
           "QELT_TEXPRE_MAX_MIB=%s QELT_TEXPRE_JOBS=%d",
           text(k.texpre), k.texpre_writeback, k.texpre_async, k.texpre_record, text(k.texpre_max_mib),
           k.texpre_jobs);
}

const char* vk_tex_knobs_resolution(void) { return cfg_get("QELT_RESOLUTION"); }

const char* vk_tex_knobs_aspect(void) { return cfg_get("QELT_ASPECT"); }

const char* vk_tex_knobs_format_list(void) { return cfg_get("QELT_VK_FORMAT_LIST"); }

int vk_tex_knobs_prefetch(void)
{
    const char* s = cfg_get("QELT_TEX_PREFETCH");
    if (!s || !*s)
        return 0;
    // "create" and "2" give 2, other nonzero numbers such as "1" or "-1" give 1, and "0" or other
    // text without a leading number gives 0.
    return !strcmp(s, "create") || atoi(s) == 2 ? 2 : atoi(s) ? 1 : 0;
}
