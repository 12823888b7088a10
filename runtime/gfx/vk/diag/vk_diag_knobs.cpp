// The settings of the Vulkan diagnostics (vk_diag_knobs.h).
#include "gfx/vk/diag/vk_diag_knobs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

namespace {

// Turns the QELT_ settings into values the Vulkan diagnostics can use. vk_diag_knobs_read parses
// one group of settings into a local record and copies it over g_knobs, which vk_diag_knobs and
// the two log functions read without a lock, so the read has to come first and must not run beside
// them. The remaining functions bypass the record and look their setting up at each call, so they
// work before the record is filled.
VkDiagKnobs g_knobs;

}  // namespace

const VkDiagKnobs& vk_diag_knobs(void) { return g_knobs; }

void vk_diag_knobs_read(void)
{
    // Starts from zeros and replaces the record whole at the end, so a second read keeps nothing
    // of the first.
    VkDiagKnobs k{};
    const char* v = cfg_get("QELT_RTSTATS");
    if (v && *v && strcmp(v, "0") != 0) {
        int n = atoi(v);
        // atoi gives 0 for text without a leading number, so "abc" and "-5" both end up as 60,
        // while "10" stays 10.
        k.rtstats_every = n < 1 ? 60 : (uint32_t)n;
    }
    auto num = [](const char* name) -> uint64_t {
        const char* v = cfg_get(name);
        // Parsing stops at the first character that is not a decimal digit: "12abc" gives 12 and
        // "0x10" gives 0.
        return v && *v ? strtoull(v, nullptr, 10) : 0;
    };
    auto flag = [](const char* name) {
        const char* v = cfg_get(name);
        // Only the first character counts, so "01" is off and "no" is on.
        return v && *v && v[0] != '0';
    };
    k.dump_frame = num("QELT_DUMP");
    k.dump_log = num("QELT_DUMP_LOG");
    const char* dir = cfg_get("QELT_DUMP_DIR");
    snprintf(k.dump_dir, sizeof k.dump_dir, "%s", dir && *dir ? dir : "dump");
    k.dump_skip_runs = flag("QELT_DUMP_SKIP_RUNS");
    k.dump_ubo = flag("QELT_DUMP_UBO");
    k.dump_inflight_mib = num("QELT_DUMP_INFLIGHT_MIB");
    k.dump_png_mib = num("QELT_DUMP_PNG_MIB");
    auto text = [](const char* name, char* out, size_t cap) {
        const char* v = cfg_get(name);
        snprintf(out, cap, "%s", v ? v : "");
    };
    text("QELT_DUMP_TEX", k.dump_tex, sizeof k.dump_tex);
    text("QELT_TRACE_UBO", k.trace_ubo, sizeof k.trace_ubo);
    // Where the trace is written comes from the process environment only: a
    // game folder's settings file or the FIFO must not choose a path to
    // replace.
    const char* tu_out = plat_env("QELT_TRACE_UBO_OUT");
    snprintf(k.trace_ubo_out, sizeof k.trace_ubo_out, "%s", tu_out ? tu_out : "");
    if (!k.trace_ubo_out[0])
        snprintf(k.trace_ubo_out, sizeof k.trace_ubo_out, "ubo_trace.txt");
    text("QELT_DUMP_BUF", k.dump_buf, sizeof k.dump_buf);
    text("QELT_DUMP_DRAWS", k.dump_draws, sizeof k.dump_draws);
    text("QELT_DUMP_DRAWS_RECT", k.dump_draws_rect, sizeof k.dump_draws_rect);
    k.dump_draws_skip = num("QELT_DUMP_DRAWS_SKIP");
    g_knobs = k;
}

void vk_diag_knobs_log(void) { rt_log("vk knobs: diag QELT_RTSTATS=%u", g_knobs.rtstats_every); }

void vk_diag_knobs_log_dump(void)
{
    const VkDiagKnobs& k = g_knobs;
    rt_log("vk knobs: dump QELT_DUMP=%llu QELT_DUMP_DIR=%s QELT_DUMP_LOG=%llu QELT_DUMP_SKIP_RUNS=%d QELT_DUMP_UBO=%d "
           "QELT_DUMP_INFLIGHT_MIB=%llu QELT_DUMP_PNG_MIB=%llu",
           (unsigned long long)k.dump_frame, k.dump_dir, (unsigned long long)k.dump_log, k.dump_skip_runs,
           k.dump_ubo, (unsigned long long)k.dump_inflight_mib, (unsigned long long)k.dump_png_mib);
}

int vk_diag_mem_report(void) { return rt_knob("MEM_REPORT", "0") == 1; }

const char* vk_diag_cs_hash(void) { return cfg_get("QELT_CS_HASH"); }
const char* vk_diag_cs_hash_max(void) { return cfg_get("QELT_CS_HASH_MAX"); }
const char* vk_diag_ubo_watch(void) { return cfg_get("QELT_UBO_WATCH"); }
const char* vk_diag_cs_hash_dump(void)
{
    const char* v = cfg_get("QELT_CS_HASH_DUMP");
    return v && *v ? v : nullptr;
}

int vk_diag_pass_timing(void)
{
    const char* v = cfg_get("QELT_PASS_TIMING");
    if (!v || !*v || strcmp(v, "0") == 0)
        return 0;
    // The match is exact: "draw" gives 2, while "draws" or "2" gives 1.
    return strcmp(v, "draw") == 0 ? 2 : 1;
}

int vk_diag_gpu_crumbs(void) { return rt_knob("GPU_CRUMBS", "1"); }

int vk_diag_gpu_crumbs_draw(void) { return rt_knob("GPU_CRUMBS_DRAW", "0"); }

const char* vk_diag_dump_ubo_rows(void) { return cfg_get("QELT_DUMP_UBO_ROWS"); }

int64_t vk_diag_trace_3d(void)
{
    const char* v = cfg_get("QELT_TRACE_3D");
    // The value is signed, so "-1" comes back as -1; text without a leading number gives 0, the
    // same as unset.
    return v && *v ? strtoll(v, nullptr, 10) : 0;
}

int64_t vk_diag_trace_tl(void)
{
    const char* v = cfg_get("QELT_TRACE_TL");
    return v && *v ? strtoll(v, nullptr, 10) : 0;
}
