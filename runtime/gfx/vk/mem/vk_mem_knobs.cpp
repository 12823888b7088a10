// The GPU memory's settings: the only file of the folder that reads them.
#include "gfx/vk/mem/vk_mem_knobs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include "core/base/cfg.h"
#include "core/base/cfg_record.h"
#include "core/base/host.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"
#include "vk_mem_internal.h"

namespace {

// Turns the folder's settings into one VkMemKnobs record that the other memory files read.
// vk_mem_knobs_read fills a local record, hands it to knobs.set in one step, logs it, and then
// lets the write-back, lazy base, snapshot and spill code take up the new values. vk_mem_knobs
// passes that same reader to knobs.get, so a first use without a device goes through the same
// steps. The small parsers above the reader differ on purpose in how they treat empty, malformed
// and out-of-range text, so they can't be swapped for one another.
CfgRecord<VkMemKnobs> knobs;

// The set flag is what tells an unset setting from an empty one, since both leave s as an empty
// string. snprintf cuts and terminates: a 40-character value in a VkMemText<32> keeps its first
// 31.
template <int N>
void text_of(const char* v, VkMemText<N>* out)
{
    out->set = v != nullptr;
    snprintf(out->s, sizeof out->s, "%s", v ? v : "");
}

template <int N>
void text(const char* name, VkMemText<N>* out)
{
    text_of(cfg_get(name), out);
}

// Set, not empty and not "0".
int set_on(const char* name)
{
    const char* s = cfg_get(name);
    // Compares the text, not a number, so "00" and "off" both count as on.
    return s && *s && strcmp(s, "0") != 0;
}

// Not set to exactly "0".
int on_unless_0(const char* name)
{
    const char* s = cfg_get(name);
    // Unset and empty both count as on here, where set_on takes them as off.
    return !(s && strcmp(s, "0") == 0);
}

// The spill sweep's numbers: strtoll, negative 0, clamped to 32 bits.
uint32_t spill_num(const char* name, uint32_t def)
{
    const char* s = cfg_get(name);
    if (!s || !*s)
        return def;
    // Text without a leading number gives 0, not def; def is for unset or empty. A number too
    // large for strtoll saturates and is then clamped below: "5000000000" becomes 4294967295 and
    // "-5" becomes 0.
    long long v = strtoll(s, nullptr, 10);
    return v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// The snapshot's size limits in KiB: atoll, 0 off, at most 256.
int kib_of(const char* name)
{
    // Unset, empty and non-numeric text all end as 0, so there is no separate error value. "64"
    // stays 64, "300" becomes 256 and "-1" becomes 0.
    const char* v = cfg_get(name);
    long long k = v ? atoll(v) : 0;
    if (k <= 0)
        return 0;
    return k >= 256 ? 256 : (int)k;
}

// QELT_SHADOW_RACE wins over QELT_FENCE_EARLY, which is looked at only when the first is unset,
// empty or "0". "frame" has to be tested first, because it would also pass the plain "set and not
// 0" test and end as 1.
int shadow_race_of(void)
{
    const char* s = cfg_get("QELT_SHADOW_RACE");
    const char* fe = cfg_get("QELT_FENCE_EARLY");
    if (s && strcmp(s, "frame") == 0)
        return 3;
    if (s && *s && strcmp(s, "0") != 0)
        return 1;
    if (fe && *fe && strcmp(fe, "0") != 0) {
        const char* g = cfg_get("QELT_FENCE_EARLY_GUARD");
        // Any other guard value turns the early-fence case off: QELT_FENCE_EARLY=1 with a guard of
        // "1" gives 0, and without a guard gives 2.
        return !g || !*g || strcmp(g, "2") == 0 ? 2 : 0;
    }
    return 0;
}

int cap_span_of(void)
{
    // The environment alone, not the overlay.
    const char* v = plat_env("QELT_CAP_SPAN_KIB");
    int k = 16;
    if (v && *v) {
        char* end = nullptr;
        long x = strtol(v, &end, 10);
        // The whole text must be a number in range, otherwise 16 stays: "32k" and "2000000" both
        // give 16, while "0" and "-1" are accepted as they are. An overflowing number saturates in
        // strtol and so fails the range test too.
        if (end != v && !*end && x >= -1 && x <= 1 << 20)
            k = (int)x;
    }
    return k;
}

// Sets both wb_par and wb_par_ab. The flag is cleared first and raised only for "ab", which is how
// a reader tells "ab" from a plain "4", as both store 4 threads.
void wb_par_of(VkMemKnobs* k)
{
    const char* v = cfg_get("QELT_WB_PAR");
    k->wb_par_ab = 0;
    if (!v || !*v) {
        k->wb_par = -1;
    } else if (strcmp(v, "ab") == 0) {
        k->wb_par = 4;
        k->wb_par_ab = 1;
    } else {
        char* e = nullptr;
        long n = strtol(v, &e, 10);
        // The cut to 16 is made on the long, before the cast to int. "24" gives 16, while "0",
        // "-3" and "4x" give 0, which stays distinct from the -1 of an unset value.
        k->wb_par = e != v && !*e && n >= 1 ? (int)(n < 16 ? n : 16) : 0;
    }
}

// The index is the stored knob mode, so the order of names is fixed: 2 (on in B blocks) prints
// "ab" and 3 (on in A blocks) prints "ba". A mode outside 0 to 3 prints "?" instead of reading
// past the table.
const char* mode_name(int mode)
{
    static const char* const names[] = {"0", "1", "ab", "ba"};
    return mode >= 0 && mode < 4 ? names[mode] : "?";
}

// A null pointer must not reach %s. The dash also keeps an unset setting apart from an empty one,
// which prints nothing after its "=".
const char* text_value(const char* v) { return v ? v : "-"; }

}  // namespace

// Each value is copied into out before the next name is looked up, so a lookup may reuse one
// buffer for all its answers.
void vk_mem_class_settings_of(VkMemGetFn get, VkMemClassSettings* out)
{
    auto value = [get](const char* name) { return get ? get(name) : cfg_get(name); };
    text_of(value("QELT_MEMORY"), &out->memory);
    text_of(value("QELT_MIRROR_GAP"), &out->mirror_gap);
    text_of(value("QELT_PRESNAP_PERIOD"), &out->presnap_period);
    text_of(value("QELT_MIRROR_CPU_GEN"), &out->mirror_cpu_gen);
    text_of(value("QELT_SHADOW_CPU_GEN"), &out->shadow_cpu_gen);
    text_of(value("QELT_FREEZE_IDLE"), &out->freeze_idle);
    text_of(value("QELT_WW_VOLATILE"), &out->ww_volatile);
    text_of(value("QELT_WW_VOLATILE_RUN"), &out->ww_volatile_run);
    text_of(value("QELT_WW_VOLATILE_RESET"), &out->ww_volatile_reset);
    text_of(value("QELT_SHADOW"), &out->shadow);
    text_of(value("QELT_DIRTY_CENSUS"), &out->dirty_census);
    text_of(value("QELT_READ_TRAPS"), &out->read_traps);
    text_of(value("QELT_SHADOW_WB_DEFER"), &out->shadow_wb_defer);
}

void vk_mem_knobs_read(void)
{
    // Zeroed first, so a field that no line below sets reads as 0 and not as garbage.
    VkMemKnobs k{};
    vk_mem_class_settings_of(nullptr, &k.cls);
    text("QELT_VRAM_USED", &k.vram_used);
    text("QELT_VK_MEM_PRIORITY", &k.mem_priority);
    k.mem_priority_dry = set_on("QELT_VK_MEM_PRIORITY_DRY");
    const char* hv = cfg_get("QELT_VRAM_HEADROOM");
    // An unset value skips the parser and gives 1; an empty one is still handed to
    // vk_headroom_parse.
    k.headroom = hv ? vk_headroom_parse(hv) : 1;

    const char* s = cfg_get("QELT_IMPORT_FAIL");
    k.import_fail_every = s && *s ? atoi(s) : 0;
    if (k.import_fail_every < 1)
        k.import_fail_every = 0;
    k.lazy_pools = on_unless_0("QELT_LAZY_POOLS");
    s = cfg_get("QELT_PHYS_LAZY");
    // Unset means on, but text that atoi reads as 0, the empty string included, means off.
    // on_unless_0 would take the empty string as on.
    k.phys_lazy = !s || atoi(s) != 0;
    s = cfg_get("QELT_PHYS_CHUNK");
    // Needs phys_lazy, so it has to follow the line that sets it: the default is 4 MiB with lazy
    // backing and 0 without.
    long long mib = s && *s ? atoll(s) : k.phys_lazy ? 4 : 0;
    // The test comes before the cast, as a negative count would otherwise turn into a huge
    // unsigned one. "8" gives 8388608 bytes; "0" gives ~0, the single chunk.
    k.phys_chunk = mib < 1 ? ~0ull : (uint64_t)mib << 20;
    s = cfg_get("QELT_FIX_ZERO");
    k.fix_zero = !(s && *s && strcmp(s, "0") == 0);
    text("QELT_UDMABUF", &k.udmabuf);
    k.resolve_check = set_on("QELT_RESOLVE_CHECK");
    k.sparse_trace = set_on("QELT_SPARSE_TRACE");

    k.shadow_submit = rt_knob("SHADOW_SUBMIT", "0");
    k.cap_span_kib = cap_span_of();
    k.shadow_hot = rt_knob("SHADOW_HOT", "1");
    k.shadow_early = rt_knob("SHADOW_EARLY", "1");
    k.early_base_any = rt_knob("EARLY_BASE_ANY", "1");
    s = cfg_get("QELT_SHADOW_CACHED");
    k.shadow_cached = s && *s && strcmp(s, "auto") != 0 ? atoi(s) != 0 : -1;
    k.shadow_merge = rt_knob("SHADOW_MERGE", "1");
    s = cfg_get("QELT_SHADOW_CPU_WINS");
    // The empty test keeps -1 for "not chosen"; any other text is resolved to a mode by
    // rt_knob_of.
    k.shadow_cpu_wins = s && *s ? rt_knob_of(s, nullptr) : -1;
    k.wb_order = rt_knob("WB_ORDER", "1");
    wb_par_of(&k);
    // Stored as a plain flag, so the block modes 2 and 3 count as on here. lazy_base_check below
    // compares with 1 instead and takes them as off.
    k.wb_census = rt_knob("WB_CENSUS", "0") != 0;
    k.merge_simd = rt_knob("MERGE_SIMD", "1");
    k.lazy_base = rt_knob("LAZY_BASE", "1");
    k.lazy_base_check = rt_knob("LAZY_BASE_CHECK", "0") == 1;

    k.shadow_race = shadow_race_of();
    text("QELT_SHADOW_WATCH", &k.shadow_watch);
    s = cfg_get("QELT_SHADOW_LOST");
    long lost = s && *s ? strtol(s, nullptr, 10) : 0;
    // Clamped while still a long, so a large value can't be cut by the cast: "250" gives 100 and
    // "-4" gives 0.
    k.shadow_lost = lost > 0 ? (int)(lost < 100 ? lost : 100) : 0;

    text("QELT_MIRROR_FREE", &k.mirror_free);
    k.mirror_reup = set_on("QELT_MIRROR_REUP");
    k.mirror_merge = rt_knob("MIRROR_MERGE", "1");
    k.mirror_merge_all = set_on("QELT_MIRROR_MERGE_ALL");
    k.mirror_merge_census = set_on("QELT_MIRROR_MERGE_CENSUS");
    k.mirror_merge_time = set_on("QELT_MIRROR_MERGE_TIME");
    k.mmerge_sorted = rt_knob("MMERGE_SORTED", "1");

    k.ubo_snapshot = rt_knob("UBO_SNAPSHOT", "1");
    k.ubo_ptr_snap = rt_knob("UBO_PTR_SNAP", "1");
    k.usnap_split = rt_knob("USNAP_SPLIT", "1");
    k.usnap_par = rt_knob("USNAP_PAR", "1");
    k.usnap_take_par = rt_knob("USNAP_TAKE_PAR", "1");
    k.usnap_ext = rt_knob("USNAP_EXT", "1");
    k.usnap_ssbo_kib = kib_of("QELT_USNAP_SSBO");
    k.usnap_vbuf_kib = kib_of("QELT_USNAP_VBUF");
    s = cfg_get("QELT_USNAP_SSBO_ANY");
    k.usnap_ssbo_any = s && atoi(s) > 0;
    k.usnap_at_submit = rt_knob("USNAP_AT_SUBMIT", "0");
    s = cfg_get("QELT_USNAP_CMP");
    k.usnap_cmp = s && atoi(s) > 0;
    s = cfg_get("QELT_USNAP_CMP_X");
    int xv = s ? atoi(s) : 0;
    k.usnap_cmp_x = xv > 1 ? 2 : xv > 0 ? 1 : 0;

    s = cfg_get("QELT_VRAM_LOG");
    // Negative periods are folded to 0 because the census keeps -1 in its own copy for "not read
    // yet".
    k.vram_log = s && *s ? strtoll(s, nullptr, 10) : 0;
    if (k.vram_log < 0)
        k.vram_log = 0;
    k.count_local = rt_knob("COUNT_LOCAL", "1");
    s = cfg_get("QELT_MEM_POOL_LABELS");
    // Looks at the first character only, so "01" is off here although set_on would call it on.
    k.pool_labels = s && *s && s[0] != '0';
    k.upload_time = set_on("QELT_UPLOAD_TIME");
    k.spill_sweep_ms = spill_num("QELT_MEM_SPILL_SWEEP_MS", 5000);
    k.spill_age_ms = spill_num("QELT_MEM_SPILL_AGE_MS", 10000);
    k.spill_mib_s = spill_num("QELT_MEM_SPILL_MIB_S", 32);
    k.spill_any = spill_num("QELT_MEM_SPILL_ANY", 0) != 0;

    // The device-local limit: the first heap limit set, digits only.
    k.local_limit_heap = -1;
    // Stops at the first heap with a non-empty value, even one that doesn't parse; that heap is
    // still recorded, with a limit of 0. With HEAP0 unset and HEAP1 at "4096" the result is heap 1
    // and 4294967296 bytes.
    for (int n = 0; n < 16 && k.local_limit_heap < 0; n++) {
        char key[40];
        snprintf(key, sizeof key, "QELT_GPU_MEM_LIMIT_HEAP%d", n);
        const char* v = cfg_get(key);
        if (!v || !*v)
            continue;
        k.local_limit_heap = n;
        uint64_t mib = 0;
        const char* q = v;
        // The bound on mib keeps the multiplication from wrapping: at most 1759218604441 goes in,
        // so at most 17592186044419 comes out. If it stops the loop early, the digits left over
        // make the next test fail.
        for (; *q >= '0' && *q <= '9' && mib <= (UINT64_MAX >> 20) / 10; q++)
            mib = mib * 10 + (uint64_t)(*q - '0');
        // Checked again because the last digit can take mib just past the largest count that
        // survives the shift by 20. Zero, "12a" and an oversized number all give 0.
        k.local_limit = !*q && mib > 0 && mib <= (UINT64_MAX >> 20) ? mib << 20 : 0;
    }

    // Has to come before the calls below: the log takes its values from knobs, and
    // lazy_settings_read clears a mode that is then decided from the new record.
    knobs.set(k);
    vk_mem_knobs_log();
    wb_par_settings_read();
    lazy_settings_read();
    usnap_settings_read();
    spill_settings_read();
}

const VkMemKnobs& vk_mem_knobs(void)
{
    return knobs.get(vk_mem_knobs_read);
}

// Prints the values after parsing, so QELT_SHADOW_LOST=250 shows as 100. Flags and counts print as
// numbers, knob modes through mode_name. The arguments must stay in the order of the format text,
// as nothing else ties a name to its value.
void vk_mem_knobs_log(void)
{
    // Takes the record through value(), which is given no reader, because vk_mem_knobs_read calls
    // this function itself.
    const VkMemKnobs& k = knobs.value();
    const VkMemClassSettings& c = k.cls;
    rt_log("vk knobs: mem QELT_MEMORY=%s QELT_MIRROR_GAP=%s QELT_PRESNAP_PERIOD=%s QELT_MIRROR_CPU_GEN=%s "
           "QELT_SHADOW_CPU_GEN=%s QELT_FREEZE_IDLE=%s QELT_WW_VOLATILE=%s QELT_WW_VOLATILE_RUN=%s "
           "QELT_WW_VOLATILE_RESET=%s QELT_SHADOW=%s QELT_DIRTY_CENSUS=%s QELT_READ_TRAPS=%s "
           "QELT_SHADOW_WB_DEFER=%s QELT_VRAM_USED=%s QELT_VK_MEM_PRIORITY=%s QELT_VK_MEM_PRIORITY_DRY=%d "
           "QELT_VRAM_HEADROOM=%d",
           text_value(c.memory.get()), text_value(c.mirror_gap.get()), text_value(c.presnap_period.get()),
           text_value(c.mirror_cpu_gen.get()), text_value(c.shadow_cpu_gen.get()), text_value(c.freeze_idle.get()),
           text_value(c.ww_volatile.get()), text_value(c.ww_volatile_run.get()),
           text_value(c.ww_volatile_reset.get()), text_value(c.shadow.get()), text_value(c.dirty_census.get()),
           text_value(c.read_traps.get()), text_value(c.shadow_wb_defer.get()), text_value(k.vram_used.get()),
           text_value(k.mem_priority.get()), k.mem_priority_dry, k.headroom);
    // The single chunk is printed as 0, a value that gives the same setting when typed back in,
    // and "(ab)" follows the thread count to mark it off from a plain 4.
    rt_log("vk knobs: mem QELT_IMPORT_FAIL=%d QELT_LAZY_POOLS=%d QELT_PHYS_LAZY=%d QELT_PHYS_CHUNK=%lld "
           "QELT_FIX_ZERO=%d QELT_UDMABUF=%s QELT_RESOLVE_CHECK=%d QELT_SPARSE_TRACE=%d QELT_SHADOW_SUBMIT=%s "
           "QELT_CAP_SPAN_KIB=%d QELT_SHADOW_HOT=%s QELT_SHADOW_EARLY=%s QELT_EARLY_BASE_ANY=%s "
           "QELT_SHADOW_CACHED=%d QELT_SHADOW_MERGE=%s QELT_SHADOW_CPU_WINS=%s QELT_WB_ORDER=%s QELT_WB_PAR=%d%s "
           "QELT_WB_CENSUS=%d QELT_MERGE_SIMD=%s QELT_LAZY_BASE=%s QELT_LAZY_BASE_CHECK=%d",
           k.import_fail_every, k.lazy_pools, k.phys_lazy,
           k.phys_chunk == ~0ull ? 0ll : (long long)(k.phys_chunk >> 20), k.fix_zero, text_value(k.udmabuf.get()), k.resolve_check,
           k.sparse_trace, mode_name(k.shadow_submit), k.cap_span_kib, mode_name(k.shadow_hot),
           mode_name(k.shadow_early), mode_name(k.early_base_any), k.shadow_cached, mode_name(k.shadow_merge),
           k.shadow_cpu_wins < 0 ? "-" : mode_name(k.shadow_cpu_wins), mode_name(k.wb_order), k.wb_par,
           k.wb_par_ab ? "(ab)" : "", k.wb_census, mode_name(k.merge_simd), mode_name(k.lazy_base),
           k.lazy_base_check);
    rt_log("vk knobs: mem QELT_SHADOW_RACE=%d QELT_SHADOW_WATCH=%s QELT_SHADOW_LOST=%d QELT_MIRROR_FREE=%s "
           "QELT_MIRROR_REUP=%d QELT_MIRROR_MERGE=%s QELT_MIRROR_MERGE_ALL=%d QELT_MIRROR_MERGE_CENSUS=%d "
           "QELT_MIRROR_MERGE_TIME=%d QELT_MMERGE_SORTED=%s",
           k.shadow_race, text_value(k.shadow_watch.get()), k.shadow_lost, text_value(k.mirror_free.get()), k.mirror_reup,
           mode_name(k.mirror_merge), k.mirror_merge_all, k.mirror_merge_census, k.mirror_merge_time,
           mode_name(k.mmerge_sorted));
    rt_log("vk knobs: mem QELT_UBO_SNAPSHOT=%s QELT_UBO_PTR_SNAP=%s QELT_USNAP_SPLIT=%s QELT_USNAP_PAR=%s "
           "QELT_USNAP_TAKE_PAR=%s QELT_USNAP_EXT=%s QELT_USNAP_SSBO=%d QELT_USNAP_VBUF=%d QELT_USNAP_SSBO_ANY=%d "
           "QELT_USNAP_AT_SUBMIT=%s QELT_USNAP_CMP=%d QELT_USNAP_CMP_X=%d",
           mode_name(k.ubo_snapshot), mode_name(k.ubo_ptr_snap), mode_name(k.usnap_split), mode_name(k.usnap_par),
           mode_name(k.usnap_take_par), mode_name(k.usnap_ext), k.usnap_ssbo_kib, k.usnap_vbuf_kib,
           k.usnap_ssbo_any, mode_name(k.usnap_at_submit), k.usnap_cmp, k.usnap_cmp_x);
    rt_log("vk knobs: mem QELT_VRAM_LOG=%lld QELT_COUNT_LOCAL=%s QELT_MEM_POOL_LABELS=%d QELT_UPLOAD_TIME=%d "
           "QELT_MEM_SPILL_SWEEP_MS=%u QELT_MEM_SPILL_AGE_MS=%u QELT_MEM_SPILL_MIB_S=%u QELT_MEM_SPILL_ANY=%d",
           k.vram_log, mode_name(k.count_local), k.pool_labels, k.upload_time, k.spill_sweep_ms, k.spill_age_ms,
           k.spill_mib_s, k.spill_any);
}
