// The pipelines' settings (vk_pipe_knobs.h): the only file of the pipelines
// that reads them.
#include "gfx/vk/pipe/vk_pipe_knobs.h"

#include <stdlib.h>
#include <string.h>


#include "core/base/cfg.h"
#include "core/base/cfg_record.h"
#include "core/base/host.h"
#include "platform/platform.h"

namespace {

// Turns the pipelines' settings into one VkPipeKnobs record: raw strings where another place
// parses them, flags and bounded numbers for the rest. vk_pipe_knobs_read fills a zeroed local
// record through the three read_ functions, compares it with the stored one, stores it and only
// then logs, because the log prints the stored record. vk_pipe_knobs hands that same function to
// the holder's get, so first use and a forced reread share one path.
CfgRecord<VkPipeKnobs> knobs;

// Exactly the text v.
int setting_is(const char* name, const char* v)
{
    const char* s = cfg_get(name);
    return s && strcmp(s, v) == 0;
}

// Set and not starting with '0'.
int setting_lead(const char* name)
{
    const char* s = cfg_get(name);
    // Only the first character counts: "00" and "0x1" are off, "no" is on, and an empty text is
    // off.
    return s && *s && *s != '0';
}

// A whole decimal number above 0, or 0.
long setting_positive(const char* name)
{
    const char* s = cfg_get(name);
    if (!s || !*s)
        return 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    // The end check rejects trailing text: "12" gives 12, while "12x" stops at the x and gives 0.
    return end && !*end && v > 0 ? v : 0;
}

const char* text(const char* s) { return s ? s : "(unset)"; }

const char* mode_name(int mode)
{
    static const char* const names[] = {"0", "1", "ab", "ba"};
    return mode >= 0 && mode < 4 ? names[mode] : "?";
}

void read_building(VkPipeKnobs& k)
{
    k.pipe_workers = cfg_get("QELT_PIPE_WORKERS");
    const char* sync = cfg_get("QELT_PIPE_SYNC");
    k.pipe_sync = sync && *sync && strcmp(sync, "0") != 0;
    k.pipe_wait_draw = setting_is("QELT_PIPE_WAIT", "draw");
    k.gpl_draw_build = !setting_is("QELT_GPL_DRAW_BUILD", "0");
    k.pipe_prebuild = !setting_is("QELT_PIPE_PREBUILD", "0");
    k.pipeline_cache = cfg_get("QELT_PIPELINE_CACHE");
    k.pipe_autosave_s = cfg_get("QELT_PIPE_AUTOSAVE_S");
    long t = setting_positive("QELT_PAIRS_THREADS");
    // The limit is applied while the value is still a long, so a huge number cannot be mangled by
    // the cast: 200 gives 64, and 0 stays 0.
    k.pairs_threads = (int)(t < 64 ? t : 64);
    k.pairs_stall_ms = (uint64_t)setting_positive("QELT_PAIRS_STALL_MS");
}

void read_state(VkPipeKnobs& k)
{
    const char* dc = cfg_get("QELT_DRAW_CACHE");
    // Base 0 also takes hexadecimal and octal, so "0x0" is off; a word such as "yes" parses as 0
    // and is off too.
    k.draw_cache = dc && *dc && strtol(dc, nullptr, 0) != 0;
    k.shared_limit = cfg_get("QELT_VK_SHARED_LIMIT");
    k.push_stage_fs = setting_is("QELT_PUSH_STAGE", "fs");
    k.vs_outs_all = setting_is("QELT_VS_OUTS", "all");
    k.desc_template_off = setting_is("QELT_DESC_TEMPLATE", "0");
    k.dyn_vertex = cfg_get("QELT_VK_DYN_VERTEX");
    k.dyn_a2c_off = setting_is("QELT_VK_DYN_A2C", "0");
    k.int_outputs = !setting_is("QELT_INT_OUTPUTS", "0");
}

void read_diagnostics(VkPipeKnobs& k)
{
    k.fs_solid = cfg_get("QELT_FS_SOLID");
    k.pipe_stall = cfg_get("QELT_PIPE_STALL");
    k.spec_isa = cfg_get("QELT_SPEC_ISA");
    k.pipe_trace = setting_lead("QELT_PIPE_TRACE");
    k.pipe_miss = setting_lead("QELT_PIPE_MISS");
    k.spec = rt_knob("SPEC", "0");
    const char* mx = cfg_get("QELT_SPEC_MAX");
    // The default stands unless the whole text parses and fits 32 bits: "700" replaces it, "700x"
    // does not, and "0" is accepted as a limit of 0.
    k.spec_max = 512;
    if (mx && *mx) {
        char* end;
        unsigned long v = strtoul(mx, &end, 10);
        if (end != mx && *end == 0 && v <= 0xffffffffull)
            k.spec_max = (uint32_t)v;
    }
    k.cb_census = cfg_get("QELT_CB_CENSUS");
}

}  // namespace

void vk_pipe_knobs_read(void)
{
    // Byte copies: a read that finds the values of the last one logs nothing.
    VkPipeKnobs k;
    // Clears the padding along with the fields, since the memcmp below compares raw bytes and
    // would take stray stack contents for a change.
    memset(&k, 0, sizeof k);
    read_building(k);
    read_state(k);
    read_diagnostics(k);
    // is_set comes first because the first read has no earlier record to compare with; that read
    // counts as a change and is logged.
    int changed = !knobs.is_set() || memcmp(&k, &knobs.value(), sizeof k) != 0;
    knobs.set(k);
    if (changed)
        vk_pipe_knobs_log();
}

const VkPipeKnobs& vk_pipe_knobs(void)
{
    return knobs.get(vk_pipe_knobs_read);
}

void vk_pipe_knobs_log(void)
{
    const VkPipeKnobs& k = knobs.value();
    rt_log("vk knobs: pipe QELT_PIPE_WORKERS=%s QELT_PIPE_SYNC=%d QELT_PIPE_WAIT=%s QELT_GPL_DRAW_BUILD=%d "
           "QELT_PIPE_PREBUILD=%d QELT_PIPELINE_CACHE=%s QELT_PIPE_AUTOSAVE_S=%s QELT_PAIRS_THREADS=%d "
           "QELT_PAIRS_STALL_MS=%llu",
           text(k.pipe_workers), k.pipe_sync, k.pipe_wait_draw ? "draw" : "(libraries)", k.gpl_draw_build,
           k.pipe_prebuild, text(k.pipeline_cache), text(k.pipe_autosave_s), k.pairs_threads,
           (unsigned long long)k.pairs_stall_ms);
    // The two _off fields are negated so that the log shows 1 for on, as it does for the other
    // flags.
    rt_log("vk knobs: pipe QELT_DRAW_CACHE=%d QELT_VK_SHARED_LIMIT=%s QELT_PUSH_STAGE=%s QELT_VS_OUTS=%s "
           "QELT_DESC_TEMPLATE=%d QELT_VK_DYN_VERTEX=%s QELT_VK_DYN_A2C=%d QELT_INT_OUTPUTS=%d",
           k.draw_cache, text(k.shared_limit), k.push_stage_fs ? "fs" : "vs", k.vs_outs_all ? "all" : "paired",
           !k.desc_template_off, text(k.dyn_vertex), !k.dyn_a2c_off, k.int_outputs);
    rt_log("vk knobs: pipe QELT_FS_SOLID=%s QELT_PIPE_STALL=%s QELT_SPEC_ISA=%s QELT_PIPE_TRACE=%d QELT_PIPE_MISS=%d "
           "QELT_SPEC=%s QELT_SPEC_MAX=%u QELT_CB_CENSUS=%s",
           text(k.fs_solid), text(k.pipe_stall), text(k.spec_isa), k.pipe_trace, k.pipe_miss, mode_name(k.spec),
           k.spec_max, text(k.cb_census));
}
