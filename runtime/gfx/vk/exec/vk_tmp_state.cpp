// The temporal upscaler's engine choice, jitter sequence, published sizes and
// per-present bookkeeping.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/exec/vk_tmp_knobs.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

namespace {

VkTmpState g_state;
bool g_knobs_forced = false;   // a test reset: read the settings at the next present

// Serves the static set-up and the test reset. It leaves tlock alone, as a mutex must not be
// initialised a second time.
void init_state(VkTmpState& s)
{
    s.engine.store(0, std::memory_order_relaxed);
    s.asked = 0;
    s.fsr4_failed = 0;
    s.kart = s.debug = 0;
    s.jsign[0] = s.jsign[1] = 1.0f;
    s.sharp = 0;
    s.cas = -1;
    s.preset = 0;
    s.retarget_off = 0;
    s.sizes = 0;
    s.fg_hudless = 1;
    s.trace = 0;
    s.hl_trace = -1;
    s.dlssg_exp.store(0, std::memory_order_relaxed);
    s.dlssg_disable_buf.store(0, std::memory_order_relaxed);
    // Meant to differ from the settings' version, so that the first read_cfg does not return
    // early.
    s.cfg_seen = ~0u;
    s.logged_engine = 0;
    s.cam_ok = 0;
    memset(s.cam, 0, sizeof s.cam);
    s.cam_addr = 0;
    s.depth = {};
    s.pre = {};
    s.smaa_out = VK_NULL_HANDLE;
    s.upscale_frame.store(0, std::memory_order_relaxed);
    s.up_w.store(0, std::memory_order_relaxed);
    s.up_h.store(0, std::memory_order_relaxed);
    s.done.store(0, std::memory_order_relaxed);
    s.split_views.store(0, std::memory_order_relaxed);
    s.frame.store(1, std::memory_order_relaxed);
    s.jidx = 0;
    s.jx = s.jy = 0;
    s.jdepth = VK_NULL_HANDLE;
    s.jw = s.jh = 0;
    s.feature_ow = 0;
    // There is no history before the first evaluation, so it has to start with a reset.
    s.reset = 1;
    s.use_fence.store(0, std::memory_order_relaxed);
    for (auto* c : {&s.evals, &s.cams_miss, &s.prev_match, &s.prev_differ, &s.fails, &s.plain, &s.jit_draws, &s.blends})
        c->store(0, std::memory_order_relaxed);
    s.log_frame = 0;
    s.up_sizes.store(0, std::memory_order_relaxed);
    s.up_engine.store(0, std::memory_order_relaxed);
    s.up_ns.store(0, std::memory_order_relaxed);
    s.pres_w = s.pres_h = s.pres_tw = s.pres_th = 0;
}

// g_state is defined above in the same file and so is constructed before this runs.
struct Init {
    Init()
    {
        plat_mutex_init(&g_state.tlock);
        init_state(g_state);
    }
} g_init;

const char* engine_name(int e)
{
    switch (e) {
    case VK_TMP_DLSS:
        return "DLSS";
    case VK_TMP_FSR3:
        return "FSR 3.1";
    case VK_TMP_FSR4:
        return "FSR 4";
    default:
        return "off";
    }
}

// The engine for the asked one, given what can run.
int choose_engine(VkTmpState& s)
{
    // FSR 4 falls back to FSR 3.1 when it has failed or cannot be used, and then to off. DLSS and
    // FSR 3.1 have no such substitute: when they cannot run, the upscaler is off.
    switch (s.asked) {
    case VK_TMP_FSR4:
        if (!s.fsr4_failed) {
            const char* why = nullptr;
            if (vk_tmp_fsr4_usable(&why))
                return VK_TMP_FSR4;
        }
        return vk_tmp_fsr3_usable() ? VK_TMP_FSR3 : VK_TMP_OFF;
    case VK_TMP_FSR3:
        return vk_tmp_fsr3_usable() ? VK_TMP_FSR3 : VK_TMP_OFF;
    case VK_TMP_DLSS:
        return vk_tmp_dlss_available() ? VK_TMP_DLSS : VK_TMP_OFF;
    default:
        return VK_TMP_OFF;
    }
}

// Reads the settings when their version moved (the "vk replay" thread).
void read_cfg(VkTmpState& s)
{
    const VkTmpKnobs& k = vk_tmp_knobs();
    if (!g_knobs_forced && s.cfg_seen == k.version)
        return;
    g_knobs_forced = false;
    s.cfg_seen = k.version;
    // A recorded FSR 4 failure is forgotten only when the asked engine changes. Moving another
    // setting, such as the sharpness, does not make it try again.
    if (k.asked != s.asked) {
        s.asked = k.asked;
        s.fsr4_failed = 0;
    }
    int e = choose_engine(s);
    int was = s.engine.exchange(e, std::memory_order_acq_rel);
    // Set when an engine is on and not cleared here when it goes off again.
    if (e != VK_TMP_OFF)
        vk_usnap_host_wanted = 1;
    s.kart = k.kart;
    s.debug = k.debug;
    s.jsign[0] = k.jsign[0];
    s.jsign[1] = k.jsign[1];
    s.sharp = k.sharp;
    s.cas = k.cas;
    s.preset = k.preset;
    s.retarget_off = k.retarget_off;
    s.sizes = k.sizes;
    s.fg_hudless = k.fg_hudless;
    s.trace = k.trace;
    s.hl_trace = k.hl_trace;
    s.dlssg_exp.store(k.dlssg_exp, std::memory_order_relaxed);
    s.dlssg_disable_buf.store(k.dlssg_disable_buf, std::memory_order_relaxed);
    // One line at the first read and one for each change of engine; other settings change without
    // a message.
    if (!s.logged_engine || was != e) {
        s.logged_engine = 1;
        rt_log("temporal: %s (QELT_TEMPORAL %s, quality %s, 3D at %d/1000 of the screen's lines)%s%s", engine_name(e),
               k.temporal, k.quality, vk_tmp_quality_permille(k.quality), s.kart ? ", kart kept still" : "",
               s.debug ? ", debug view" : "");
    }
}

}  // namespace

std::atomic<int>* const vk_tmp_engine_word = &g_state.engine;

VkTmpState& vk_tmp_state(void)
{
    return g_state;
}

// Unknown names and null give 667, the same as "quality". For 1080 lines that is 1080 * 667 /
// 1000, about 720.
int vk_tmp_quality_permille(const char* name)
{
    static const struct {
        const char* name;
        int permille;
    } kTable[] = {{"native", 1000}, {"quality", 667}, {"balanced", 580}, {"performance", 500}, {"ultra", 333}};
    for (const auto& r : kTable)
        if (name && strcmp(name, r.name) == 0)
            return r.permille;
    return 667;
}

uint32_t vk_tmp_jitter_phases(uint32_t r, uint32_t o)
{
    // The sequence grows with the square of the scale, so each output pixel still gets about eight
    // samples. From 1280 to 2560 the ratio is 2 and gives 32 phases; a ratio of 3 gives 72, held
    // to 64. An unknown width counts as ratio 1 and gives 8.
    double ratio = r && o ? (double)o / (double)r : 1.0;
    double p = ceil(8.0 * ratio * ratio);
    if (p < 8)
        p = 8;
    if (p > 64)
        p = 64;
    return (uint32_t)p;
}

// Mirrors the digits of i in base b behind the point. For i = 6 and b = 2 the digits 0, 1, 1 add
// 0, 0.25 and 0.125, which makes 0.375. Zero gives 0. b must be at least 2, or the loop does not
// end.
double vk_tmp_radical_inverse(uint32_t i, uint32_t b)
{
    double f = 1.0, r = 0.0;
    while (i > 0) {
        f /= b;
        r += f * (i % b);
        i /= b;
    }
    return r;
}

// Bases 2 and 3 keep the two axes from moving in step. Offsets lie from -0.5 up to but not
// including 0.5 pixel: index 1 gives 0 and about -0.167. Index 0 would give the corner (-0.5,
// -0.5), and vk_tmp_present counts from 1.
void vk_tmp_jitter_of(uint32_t idx, float* jx, float* jy)
{
    *jx = (float)(vk_tmp_radical_inverse(idx, 2) - 0.5);
    *jy = (float)(vk_tmp_radical_inverse(idx, 3) - 0.5);
}

// Tells whether an input is one view of a split screen at scale p, in thousandths. With p = 667
// and an output of 1920x1080 the quadrant is 960x540 and the expected input 640x360; widths from
// 632 to 648 pass. On success ow and oh become the quadrant's size, otherwise they are left alone.
int vk_tmp_split_target(int p, uint32_t iw, uint32_t ih, uint32_t* ow, uint32_t* oh)
{
    if (p <= 0 || p == 1000)
        return 0;
    uint32_t hw = *ow / 2, hh = *oh / 2;
    if (iw >= hw || ih >= hh)
        return 0;
    auto near = [p](uint32_t v, uint32_t half) {
        int64_t want = ((int64_t)p * half + 500) / 1000;
        int64_t d = (int64_t)v - want;
        return d >= -8 && d <= 8;
    };
    if (!near(iw, hw) || !near(ih, hh))
        return 0;
    *ow = hw;
    *oh = hh;
    return 1;
}

// Four sizes of 16 bits in one word, so that a single atomic store keeps them together. Larger
// values lose their upper bits.
uint64_t vk_tmp_pack_sizes(uint32_t w, uint32_t h, uint32_t ow, uint32_t oh)
{
    return (uint64_t)(w & 0xffff) | (uint64_t)(h & 0xffff) << 16 | (uint64_t)(ow & 0xffff) << 32 |
           (uint64_t)(oh & 0xffff) << 48;
}

int vk_tmp_published_preset(int preset, int quality)
{
    if (preset)
        return preset;
    int dflt = quality == 0 ? 13 : quality == 3 ? 12 : 11;
    // The added 256 marks a default rather than a chosen preset. Quality 0 gives 13 + 256 = 269;
    // shifted by 8 in vk_tmp_publish, the 13 lands in bits 8 to 15 and the mark in bit 16, where
    // vk_tmp_upscale_sizes finds them.
    return dflt + 256;
}

void vk_tmp_publish(int engine, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, int preset_word)
{
    VkTmpState& s = g_state;
    s.up_sizes.store(vk_tmp_pack_sizes(w, h, ow, oh), std::memory_order_relaxed);
    s.up_engine.store(engine == VK_TMP_DLSS ? engine | preset_word << 8 : engine, std::memory_order_relaxed);
    // Stored last with release. The reader loads the time first with acquire, so the sizes and
    // engine it sees are at least as new as that time.
    s.up_ns.store(plat_now_ns(), std::memory_order_release);
}

// Returns the engine of the last upscale, or 0 if there was none or it is more than half a second
// old. The outputs are filled in either case, and null pointers are skipped. Preset number 13
// comes out as the letter M; a number outside 1 to 26 gives a zero character.
int vk_tmp_upscale_sizes(int* w, int* h, int* ow, int* oh, char* preset, int* dflt)
{
    VkTmpState& s = g_state;
    uint64_t at = s.up_ns.load(std::memory_order_acquire);
    uint64_t sz = s.up_sizes.load(std::memory_order_relaxed);
    int32_t e = s.up_engine.load(std::memory_order_relaxed);
    int n = (e >> 8) & 0xff;
    if (w)
        *w = (int)(sz & 0xffff);
    if (h)
        *h = (int)(sz >> 16 & 0xffff);
    if (ow)
        *ow = (int)(sz >> 32 & 0xffff);
    if (oh)
        *oh = (int)(sz >> 48 & 0xffff);
    if (preset)
        *preset = n >= 1 && n <= 26 ? (char)('A' + n - 1) : '\0';
    if (dflt)
        *dflt = (e >> 16) & 1;
    uint64_t now = plat_now_ns();
    if (!at || now < at || now - at > 500000000ull)
        return 0;
    return e & 0xff;
}

// Answers 0 when the menu's choice can be used, 1 when FSR 4 becomes usable at the next start, and
// 2 when it is not available. DLSS gets its answer from vk_tmp_dlss_menu_state, unless a known
// device with another vendor ID already rules it out.
int vk_tmp_menu_state(const char* key)
{
    char v[16];
    int which = vk_tmp_menu_value(key, v, sizeof v);
    if (strcmp(v, "fsr3") == 0) {
        // Before the device the library can only be found, not loaded.
        if (!vk_ctx()) {
            char path[1024];
            return vk_tmp_fsr4_library_path(path, sizeof path) ? 0 : 2;
        }
        return vk_tmp_fsr3_usable() ? 0 : 2;
    }
    if (strcmp(v, "fsr4") == 0) {
        const char* why = nullptr;
        if (vk_tmp_fsr4_usable(&why))
            return 0;
        if (!vk_ctx()) {
            char path[1024];
            return vk_tmp_fsr4_library_path(path, sizeof path) ? 0 : 2;
        }
        return why && strcmp(why, "next start") == 0 ? 1 : 2;
    }
    if (strcmp(v, "dlss") == 0) {
        VkCtx* c = vk_ctx();
        if (c && c->props.vendorID != 0x10DE)
            return 2;
        return vk_tmp_dlss_menu_state(which == 1);
    }
    return 0;
}

int vk_tmp_in_order(void)
{
    // Recognition itself needs the stream's order, not only what follows it:
    // a submission recorded in chunks before the upscale was found can show
    // the hooks the blend before the scene's camera, and the next frame then
    // had a jittered scene under the game's own upscale. So the replay stays
    // serial while an engine is on; with none the hooks do nothing.
    return g_state.engine.load(std::memory_order_acquire) != VK_TMP_OFF;
}

void vk_tmp_present_read_cfg(void)
{
    read_cfg(g_state);
}

// Closes one frame and prepares the next: settings first, then the jitter from what this frame's
// upscale left behind, and the per-frame marks cleared at the end, after their last use.
void vk_tmp_present(uint64_t frame)
{
    VkTmpState& s = g_state;
    read_cfg(s);
    int engine = s.engine.load(std::memory_order_relaxed);
    int done = s.done.load(std::memory_order_relaxed);
    if (engine || done) {
        // A frame without an upscale leaves a gap in the engine's history, so the next evaluation
        // must not build on it.
        if (!done)
            s.reset = 1;
        uint32_t r = s.jw.load(std::memory_order_relaxed);
        uint32_t fo = s.feature_ow.load(std::memory_order_relaxed);
        // With no feature width known the ratio becomes 1, which gives the shortest sequence.
        uint32_t o = fo && r ? fo : r;
        uint32_t phases = vk_tmp_jitter_phases(r, o);
        // Runs from 1 to phases and back: with 8 phases, 7 is followed by 8 and 8 by 1. If the
        // sequence gets shorter, the remainder brings the index back into range.
        s.jidx = s.jidx % phases + 1;
        float jx, jy;
        vk_tmp_jitter_of(s.jidx, &jx, &jy);
        s.jx.store(jx, std::memory_order_relaxed);
        s.jy.store(jy, std::memory_order_relaxed);
    }
    uint64_t evals = s.evals.load(std::memory_order_relaxed);
    uint64_t now_frame = s.frame.load(std::memory_order_relaxed);
    if (now_frame >= s.log_frame + 600 && (engine || evals)) {
        rt_log("temporal: %llu evaluations, jittered draws %llu, frames without a camera at the upscale %llu, the "
               "game's previous camera equal to ours %llu / differing %llu, failures %llu, plain scales %llu",
               (unsigned long long)evals, (unsigned long long)s.jit_draws.load(std::memory_order_relaxed),
               (unsigned long long)s.cams_miss.load(std::memory_order_relaxed),
               (unsigned long long)s.prev_match.load(std::memory_order_relaxed),
               (unsigned long long)s.prev_differ.load(std::memory_order_relaxed),
               (unsigned long long)s.fails.load(std::memory_order_relaxed),
               (unsigned long long)s.plain.load(std::memory_order_relaxed));
        s.log_frame = now_frame;
    }
    if (!engine) {
        // The upscaler switched off: its images and features go once the
        // last submission that used them is done.
        uint64_t fence = s.use_fence.load(std::memory_order_relaxed);
        uint64_t bytes = vk_tmp_run_off(fence);
        int feats = vk_tmp_dlss_release_after(fence);
        // Nothing is printed when there was nothing to release, which is the usual case while the
        // upscaler stays off. The size is rounded up to whole MiB.
        if (bytes || feats)
            rt_log("temporal: the upscaler is off: its images (~%llu MiB) and features released",
                   (unsigned long long)((bytes + (1u << 20) - 1) >> 20));
    }
    // Forgets this frame's camera and depth, so that an upscale in the next frame cannot run on
    // old ones; without a new depth vk_tmp_run_upscaler refuses.
    plat_mutex_lock(&s.tlock);
    s.cam_ok = 0;
    s.cam_addr = 0;
    s.depth = {};
    s.pre = {};
    s.smaa_out = VK_NULL_HANDLE;
    plat_mutex_unlock(&s.tlock);
    // Comes before the frame number moves on, so its periodic message goes by the frame just
    // finished.
    vk_tmp_retarget_present();
    if (!done)
        s.jdepth = VK_NULL_HANDLE;
    s.done.store(0, std::memory_order_relaxed);
    s.split_views.store(0, std::memory_order_relaxed);
    s.frame.store(frame + 1, std::memory_order_relaxed);
}

// Records the size of the presented picture, from which the next upscale decides whether to use a
// screen-size target. Negative sizes are stored as 0, as a cast would turn them into huge ones.
void vk_tmp_present_size(int w, int h, int tw, int th)
{
    VkTmpState& s = g_state;
    s.pres_w.store(w > 0 ? (uint32_t)w : 0, std::memory_order_relaxed);
    s.pres_h.store(h > 0 ? (uint32_t)h : 0, std::memory_order_relaxed);
    s.pres_tw.store(tw > 0 ? (uint32_t)tw : 0, std::memory_order_relaxed);
    s.pres_th.store(th > 0 ? (uint32_t)th : 0, std::memory_order_relaxed);
}

void vk_tmp_test_reset(void)
{
    init_state(g_state);
    // Makes the next read_cfg take the settings whatever their version, as the reset has just put
    // the defaults over them.
    g_knobs_forced = true;
    vk_tmp_trace_test_reset();
}
