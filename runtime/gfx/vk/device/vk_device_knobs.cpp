// The device's settings: the only file of the device folder that reads them.
#include "gfx/vk/device/vk_device_knobs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


#include "core/base/cfg.h"
#include "core/base/cfg_record.h"
#include "core/base/host.h"
#include "platform/platform.h"

namespace {

// Turns the QELT_ settings into one VkDeviceKnobs record and logs it. Small converters turn each
// setting's text into a number, a mode or a kept text; read_locked runs them all, stores the
// finished record and logs it. It is reached through vk_device_knobs, which hands it to the record
// as its reader, or through vk_device_knobs_read, which takes the record's lock itself. The GPU
// index, the GPU name and the frame generation switch bypass the record and are looked up at each
// call.
CfgRecord<VkDeviceKnobs> knobs;

// An empty setting comes back with set = 1 and an empty text, an unset one with set = 0, so users
// can tell the two apart.
VkKnobText text_of(const char* name)
{
    VkKnobText t;
    t.name = name;
    if (const char* v = cfg_get(name)) {
        t.set = 1;
        t.text = v;
    }
    return t;
}

// A non-empty whole number other than 0.
int nonzero_number(const char* v)
{
    if (!v || !*v)
        return 0;
    char* end = nullptr;
    long long x = strtoll(v, &end, 10);
    // The whole text must be digits in base 10: "-1" counts, while "12abc" and "0x10" stop at a
    // letter and give 0.
    return end != v && !*end && x != 0;
}

// An unsigned number (decimal or 0x hex); 0 when unset, empty or bad.
int u32_of(const char* name, uint32_t* out)
{
    const char* v = cfg_get(name);
    if (!v || !*v)
        return 0;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x20" and "32" both give 32, and a leading 0 means
    // octal, so "010" gives 8.
    unsigned long x = strtoul(v, &end, 0);
    // No digits, or text left after them. *out stays untouched, so a caller's preset value
    // survives.
    if (end == v || *end)
        return 0;
    *out = (uint32_t)x;
    return 1;
}

// Tests whether parsing succeeded, not the value, so a written "0" returns 0 and not def.
uint32_t u32_or(const char* name, uint32_t def)
{
    uint32_t v = def;
    return u32_of(name, &v) ? v : def;
}

// A knob mode, or -1 when unset or empty (the caller's default applies).
int mode_or_unset(const char* key)
{
    const char* v = cfg_get(key);
    return v && *v ? rt_knob_of(v, nullptr) : -1;
}

const char* mode_name(int mode)
{
    // The position is the mode number, so the order must match the modes rt_knob_of returns.
    static const char* const names[] = {"0", "1", "ab", "ba"};
    return mode < 0 ? "default" : mode < 4 ? names[mode] : "?";
}

// The pointer belongs to t and must not outlive it or a change to its text.
const char* text_shown(const VkKnobText& t) { return t.set ? t.text.c_str() : "(unset)"; }

// Reads the record (the record's lock held).
void read_locked(void)
{
    // Zeroed first: cs_subgroup keeps 0 when its setting is unset or bad.
    VkDeviceKnobs k{};
    k.validation = cfg_bool("QELT_VK_VALIDATION") ? 1 : 0;

    k.depth_clip_control = text_of("QELT_DEPTH_CLIP_CONTROL");
    const char* ffx = cfg_get("QELT_FFX_FG_LIBRARY");
    // An empty first setting falls through to the second as an unset one does.
    if (!ffx || !*ffx)
        ffx = cfg_get("QELT_FFX_LIBRARY");
    k.ffx_library = ffx && *ffx;
    k.ffx_compute_deriv_off = text_of("QELT_FFX_COMPUTE_DERIV").is("0");
    k.fg_nvof_forced = text_of("QELT_FG_NVOF").is("1");
    k.fg_nvof = rt_knob("FG_NVOF", "1");
    k.placed = nonzero_number(cfg_get("QELT_VK_PLACED"));
    k.maximal_reconvergence_off = text_of("QELT_VK_MAXIMAL_RECONVERGENCE").is("0");
    k.mem_priority = text_of("QELT_VK_MEM_PRIORITY");
    k.gpu_crumbs = rt_knob("GPU_CRUMBS", "1");
    k.spec_stats = nonzero_number(cfg_get("QELT_SPEC_STATS"));
    VkKnobText reflex = text_of("QELT_REFLEX");
    // Only "off" or an empty text disables it; "0" counts as on.
    k.reflex = reflex.given() && !reflex.is("off");
    k.antilag = text_of("QELT_ANTILAG").is("on");
    k.phase_lock = text_of("QELT_PHASE_LOCK");
    VkKnobText fb = text_of("QELT_FEEDBACK");
    k.feedback = fb.is("0") ? 0 : fb.is("restart") ? 1 : 2;
    k.depth_layout = text_of("QELT_DEPTH_LAYOUT");
    k.depth_layout_mode = rt_knob("DEPTH_LAYOUT", "1");
    k.fg_queue = text_of("QELT_FG_QUEUE");
    k.fg_queue_prio = 0.0f;
    const char* fp = cfg_get("QELT_FG_QUEUE_PRIO");
    if (fp && *fp) {
        double v = atof(fp);
        // Clamped to 0..1: "1.5" gives 1, "-2" gives 0 and "0.25" stays. Text without a number
        // reads as 0.
        k.fg_queue_prio = (float)(v < 0 ? 0 : v > 1 ? 1 : v);
    }

    k.no_float64 = nonzero_number(cfg_get("QELT_VK_NO_FLOAT64"));
    k.gpl = cfg_bool("QELT_GPL") ? 1 : 0;
    k.ssbo_align = text_of("QELT_VK_SSBO_ALIGN");
    k.subgroup = u32_or("QELT_VK_SUBGROUP", 32);
    k.subgroup_pin = cfg_bool("QELT_VK_SUBGROUP_PIN") ? 1 : 0;
    k.subgroup_pin_stages = u32_or("QELT_VK_SUBGROUP_PIN_STAGES", 0xFFFFFFFFu);
    k.cs_subgroup_set = u32_of("QELT_VK_CS_SUBGROUP", &k.cs_subgroup);

    k.gpu_mem_limit = text_of("QELT_GPU_MEM_LIMIT");
    k.vram_margin = text_of("QELT_VRAM_MARGIN");
    for (int i = 0; i < VK_KNOB_HEAPS; i++) {
        char key[40];
        // The longest key ends in HEAP15 and takes 25 characters, so 40 bytes hold it.
        snprintf(key, sizeof key, "QELT_GPU_MEM_LIMIT_HEAP%u", (unsigned)i);
        k.mem_limit_heap[i] = text_of(key);
    }

    const char* g = cfg_get("QELT_FENCE_EARLY_GUARD");
    // The default 2 covers only unset or empty; text without a number gives 0.
    k.fence_early_guard = g && *g ? atoi(g) : 2;
    k.submit_thread = rt_knob("SUBMIT_THREAD", "1");
    const char* wp = cfg_get("QELT_TRACE_WPAGE");
    k.trace_wpage = wp && *wp ? strtoull(wp, nullptr, 16) : 0;
    k.gpu_hang_ms = text_of("QELT_GPU_HANG_MS");
    const char* sim = cfg_get("QELT_GPU_SIM");
    k.gpu_sim_ms = sim && *sim ? strtod(sim, nullptr) : 0;

    k.recorder = rt_knob("VK_RECORDER", "1");
    k.rec_diff = rt_knob("REC_DIFF", "0");

    // mode_or_unset takes the full setting name, while rt_knob is given the name without QELT_.
    k.replay_core = mode_or_unset("QELT_REPLAY_CORE");
    k.replay_l3 = mode_or_unset("QELT_REPLAY_L3");
    k.replay_l3_sibling = rt_knob("REPLAY_L3_SIBLING", "1");
    k.submit_apart = rt_knob("SUBMIT_APART", "1");
    k.fast_cores = mode_or_unset("QELT_FAST_CORES");
    k.fast_cores_text = text_of("QELT_FAST_CORES");
    k.chain_fast = rt_knob("CHAIN_FAST", "0");

    k.gpu_clocks = text_of("QELT_GPU_CLOCKS");

    k.gpu_guard = text_of("QELT_GPU_GUARD");
    k.gpu_guard_test = text_of("QELT_GPU_GUARD_TEST");
    const char* ok = plat_env("QELT_GPU_OK");
    k.gpu_ok = ok && !strcmp(ok, "1");

    // Stored before logging, because the log prints the record and not k.
    knobs.set(k);
    vk_device_knobs_log();
}

}  // namespace

void vk_device_knobs_read(void)
{
    plat_mutex_lock(knobs.lock());
    read_locked();
    plat_mutex_unlock(knobs.lock());
}

int vk_device_gpu_index_live(void)
{
    const char* v = cfg_get("QELT_GPU_INDEX");
    if (!v || !*v)
        return -1;
    // Text that does not start with a number gives index 0, not -1.
    return atoi(v);
}

const char* vk_device_gpu_name_live(void)
{
    const char* v = cfg_get("QELT_GPU_NAME");
    return v && *v ? v : nullptr;
}

const VkDeviceKnobs& vk_device_knobs(void)
{
    return knobs.get(read_locked);
}

void vk_device_knobs_log(void)
{
    // Uses value() and not vk_device_knobs(): this also runs inside read_locked, where going
    // through get() would ask for the record in the middle of its own read.
    const VkDeviceKnobs& k = knobs.value();
    // The GPU index and name are fetched live here, so they show the choice at logging time.
    rt_log("vk knobs: device QELT_VK_VALIDATION=%d QELT_GPU_INDEX=%d QELT_GPU_NAME=%s QELT_DEPTH_CLIP_CONTROL=%s "
           "QELT_FFX_LIBRARY=%d QELT_FFX_COMPUTE_DERIV=%s QELT_FG_NVOF=%s%s QELT_VK_PLACED=%d "
           "QELT_VK_MAXIMAL_RECONVERGENCE=%s QELT_VK_MEM_PRIORITY=%s QELT_GPU_CRUMBS=%s QELT_SPEC_STATS=%d",
           k.validation, vk_device_gpu_index_live(),
           vk_device_gpu_name_live() ? vk_device_gpu_name_live() : "(any)",
           text_shown(k.depth_clip_control), k.ffx_library, k.ffx_compute_deriv_off ? "0" : "on",
           mode_name(k.fg_nvof), k.fg_nvof_forced ? " (forced)" : "", k.placed,
           k.maximal_reconvergence_off ? "0" : "on", text_shown(k.mem_priority), mode_name(k.gpu_crumbs),
           k.spec_stats);
    rt_log("vk knobs: device QELT_REFLEX=%d QELT_ANTILAG=%d QELT_PHASE_LOCK=%s QELT_FEEDBACK=%s "
           "QELT_DEPTH_LAYOUT=%s (mode %s) QELT_FG_QUEUE=%s QELT_FG_QUEUE_PRIO=%.2f",
           k.reflex, k.antilag, text_shown(k.phase_lock),
           k.feedback == 0 ? "0" : k.feedback == 1 ? "restart" : "on", text_shown(k.depth_layout),
           mode_name(k.depth_layout_mode), text_shown(k.fg_queue), (double)k.fg_queue_prio);
    // Sixteen bytes hold the largest 32-bit number, ten digits.
    char cs[16] = "vendor";
    if (k.cs_subgroup_set)
        snprintf(cs, sizeof cs, "%u", k.cs_subgroup);
    rt_log("vk knobs: device QELT_VK_NO_FLOAT64=%d QELT_GPL=%d QELT_VK_SSBO_ALIGN=%s QELT_VK_SUBGROUP=%u "
           "QELT_VK_SUBGROUP_PIN=%d QELT_VK_SUBGROUP_PIN_STAGES=%#x QELT_VK_CS_SUBGROUP=%s",
           k.no_float64, k.gpl, text_shown(k.ssbo_align), k.subgroup, k.subgroup_pin, k.subgroup_pin_stages, cs);
    char heaps[256] = "";
    size_t at = 0;
    for (int i = 0; i < VK_KNOB_HEAPS && at < sizeof heaps; i++)
        if (k.mem_limit_heap[i].set) {
            int w = snprintf(heaps + at, sizeof heaps - at, " QELT_GPU_MEM_LIMIT_HEAP%d=%s", i,
                             k.mem_limit_heap[i].text.c_str());
            // snprintf returns the length it wanted, even when it cut the text. With entries of 30
            // characters, eight bring at to 240 and a ninth to 270; the loop condition then stops
            // before sizeof heaps - at could wrap around. A negative result ends the loop the same
            // way.
            at = w < 0 ? sizeof heaps : at + (size_t)w;
        }
    rt_log("vk knobs: device QELT_GPU_MEM_LIMIT=%s QELT_VRAM_MARGIN=%s%s QELT_FENCE_EARLY_GUARD=%d "
           "QELT_SUBMIT_THREAD=%s QELT_TRACE_WPAGE=%#llx QELT_GPU_HANG_MS=%s QELT_GPU_SIM=%g",
           text_shown(k.gpu_mem_limit), text_shown(k.vram_margin), heaps, k.fence_early_guard,
           mode_name(k.submit_thread), (unsigned long long)k.trace_wpage, text_shown(k.gpu_hang_ms), k.gpu_sim_ms);
    rt_log("vk knobs: device QELT_VK_RECORDER=%s QELT_REC_DIFF=%s QELT_REPLAY_CORE=%s QELT_REPLAY_L3=%s "
           "QELT_REPLAY_L3_SIBLING=%s QELT_SUBMIT_APART=%s QELT_FAST_CORES=%s QELT_CHAIN_FAST=%s QELT_GPU_CLOCKS=%s",
           mode_name(k.recorder), mode_name(k.rec_diff), mode_name(k.replay_core), mode_name(k.replay_l3),
           mode_name(k.replay_l3_sibling), mode_name(k.submit_apart), mode_name(k.fast_cores),
           mode_name(k.chain_fast), text_shown(k.gpu_clocks));
}

// Anything other than exactly "off" counts as wanted.
int vk_fg_wanted(void)
{
    // Read afresh: the menu switches frame generation while the game runs.
    return strcmp(cfg_value("QELT_FRAMEGEN"), "off") != 0;
}
