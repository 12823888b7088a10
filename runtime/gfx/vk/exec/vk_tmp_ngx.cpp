// DLSS through NVIDIA NGX: loading the NGX core at start when DLSS is asked
// for, the Vulkan extensions it needs, its start with the parameter
// interface's check and the capabilities, the menu's answer and shutdown.
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/exec/vk_tmp_knobs.h"
#include "gfx/vk/exec/vk_tmp_ngx.h"
#include "platform/platform.h"
#include "vk_mem_alloc.h"

// Drives NVIDIA NGX for two jobs, DLSS upscaling and DLSS frame generation. The core library is
// loaded once, its extensions join the instance and device lists, and vk_tmp_device_init then
// starts it and publishes what it can do in g_ngx. For upscaling, vk_tmp_dlss_feature selects or
// creates a cached feature and vk_tmp_dlss_evaluate runs the selected one, so they go in that
// order. Frame generation keeps one feature and one parameter object in g_fg. Shutdown waits for
// the device, releases both kinds of feature and then stops NGX.
const char* vk_tmp_ngx_names[2] = {"libnvidia-ngx.so.1", "libnvidia-ngx.so"};

namespace {

struct Ngx {
    void* lib = nullptr;
    PFN_NgxInitExt2 init = nullptr;
    PFN_NgxRequiredExtensions required = nullptr;
    PFN_NgxGetCapabilityParameters caps = nullptr;
    PFN_NgxAllocateParameters alloc = nullptr;
    PFN_NgxDestroyParameters destroy = nullptr;
    PFN_NgxCreateFeature create = nullptr;
    PFN_NgxEvaluateFeature evaluate = nullptr;
    PFN_NgxReleaseFeature release = nullptr;
    PFN_NgxShutdown1 shutdown = nullptr;
    // tried limits loading to one attempt, loaded says that the required entry points were found,
    // and wanted_at_start lets the menu tell "not asked for" from "failed".
    int tried = 0, loaded = 0, wanted_at_start = 0;
    // up guards the other two: the queries test it first, and vk_tmp_device_init stores it last,
    // so a reader that sees up set also sees finished capabilities.
    std::atomic<int> up{0}, dlss{0}, fg_max{0};
    NgxParam* cap = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    int print = 0;
    // NGX said that the NVIDIA App overrides DLSS Frame Generation.
    std::atomic<int> fg_override{0};
};

Ngx g_ngx;

// The DLSS feature cache: seven features, the current one and their last use.
struct Feat {
    void* handle;
    // w x h is the largest render size the feature was created for, ow x oh its output size. A
    // frame may render smaller than w x h.
    uint32_t w, h, ow, oh;
    int q, preset, hdr;
    uint32_t view;
    // last_frame is the frame of the last successful evaluation and shows whether the history is
    // continuous. used is the g_tick of the last selection and decides which slot is evicted.
    uint64_t last_frame, used;
};
Feat g_feat[7];
// Index into g_feat of the feature the next evaluation runs, or -1 when none is selected.
int g_cur = -1;
uint64_t g_tick = 0;

// Releases at once, so the GPU must be done with the feature. Clearing the slot also nulls its
// handle, which is what marks a slot as free.
void feat_release(Feat& f)
{
    if (f.handle && g_ngx.release)
        g_ngx.release(f.handle);
    f = Feat{};
}

template <class F>
void sym(void* lib, const char* name, F* out)
{
    *out = (F)dlsym(lib, name);
}

int wanted(const VkTmpKnobs& k)
{
    // An explicit 0 or 1 from QELT_TEMPORAL_NGX wins over the engine choice; with -1, either DLSS
    // upscaling or frame generation with the DLSS engine is enough.
    if (k.ngx >= 0)
        return k.ngx;
    return k.asked == VK_TMP_DLSS || (k.framegen && k.fg_engine_dlss);
}

void ngx_log(const char* message, int level, int feature)
{
    if (!message)
        return;
    // Said whether or not NGX's messages are printed: frame generation warns
    // about the override when it starts.
    if (strstr(message, "Feature dlssg override enabled"))
        g_ngx.fg_override.store(1, std::memory_order_relaxed);
    if (!g_ngx.print)
        return;
    size_t n = strlen(message);
    // Line ends are left out through the length, as the message is not ours to change: "abc\r\n"
    // is printed as "abc".
    while (n && (message[n - 1] == '\n' || message[n - 1] == '\r'))
        n--;
    rt_log("ngx[%d/%d]: %.*s", feature, level, (int)n, message);
}

// dir with a trailing '/' as a wide string of at most 4095 characters.
void wide_dir(const char* dir, wchar_t* out, size_t cap)
{
    size_t i = 0;
    // Room is kept for the slash and the terminator. With cap 4096 the loop ends at i = 4094 at
    // the latest, so the slash lands at 4094 and the zero at 4095.
    for (; dir[i] && i + 2 < cap && i < 4094; i++)
        out[i] = (wchar_t)(unsigned char)dir[i];
    // An empty dir becomes "/"; testing i first keeps out[-1] from being read.
    if (i == 0 || out[i - 1] != L'/')
        out[i++] = L'/';
    out[i] = 0;
}

// Sets and reads back one value of each kind: the parameter table's slots
// must be where this program expects them.
int layout_ok(void)
{
    NgxParam* p = nullptr;
    if (ngx_failed(g_ngx.alloc(&p)) || !p || !p->vt)
        return 0;
    int i = 0;
    unsigned int u = 0;
    float f = 0;
    void* ptr = nullptr;
    // The chain stops at the first failing call, so values not read back keep their zeros in the
    // log line. 4000000000 does not fit a signed int and 1.25 is exact in binary, so plain
    // comparison is enough to show a wrong slot.
    int ok = !ngx_failed(p->vt->S_I(p, "Qelt.Test.I", -12345)) &&
             !ngx_failed(p->vt->S_U32(p, "Qelt.Test.U", 4000000000u)) &&
             !ngx_failed(p->vt->S_F(p, "Qelt.Test.F", 1.25f)) && !ngx_failed(p->vt->S_P(p, "Qelt.Test.P", p)) &&
             !ngx_failed(p->vt->G_I(p, "Qelt.Test.I", &i)) && !ngx_failed(p->vt->G_U32(p, "Qelt.Test.U", &u)) &&
             !ngx_failed(p->vt->G_F(p, "Qelt.Test.F", &f)) && !ngx_failed(p->vt->G_P(p, "Qelt.Test.P", &ptr));
    ok = ok && i == -12345 && u == 4000000000u && f == 1.25f && ptr == p;
    if (!ok)
        rt_log("temporal: NGX parameter layout check failed (i=%d u=%u f=%g p=%p): DLSS unavailable", i, u, (double)f,
               ptr);
    // DestroyParameters is not among the entry points the load insists on, so it is tested before
    // use.
    if (g_ngx.destroy)
        g_ngx.destroy(p);
    return ok;
}

void append(const char** ext, uint32_t* n, uint32_t max, const char* name)
{
    // A name already listed is skipped, since several parts may ask for the same extension. The
    // pointer is stored, not the text, so the string must live as long as the list.
    for (uint32_t i = 0; i < *n; i++)
        if (strcmp(ext[i], name) == 0)
            return;
    if (*n < max)
        ext[(*n)++] = name;
}

}  // namespace

int vk_tmp_ngx_core_load(void)
{
    Ngx& g = g_ngx;
    // Both extension functions and this one share the first outcome: a failed load is not tried
    // again, and asking for DLSS later in the run does not load the core.
    if (g.tried)
        return g.loaded;
    g.tried = 1;
    if (!wanted(vk_tmp_knobs())) {
        rt_log("temporal: NGX not loaded: DLSS is not asked for at start");
        return 0;
    }
    g.wanted_at_start = 1;
    const char* opened = nullptr;
    char why[256] = "";
    for (const char* name : vk_tmp_ngx_names) {
        // RTLD_NOW makes unresolved functions fail here instead of at a later call, and RTLD_LOCAL
        // keeps the library's symbols out of other libraries' lookups.
        if ((g.lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) {
            opened = name;
            break;
        }
        // The first failure is kept because the log line below names the first library; the second
        // name's error would not match it.
        if (!why[0]) {
            const char* e = dlerror();
            snprintf(why, sizeof why, "%s", e ? e : "no reason given");
        }
    }
    if (!g.lib) {
        rt_log("temporal: cannot load %s (%s): DLSS unavailable (NVIDIA's proprietary driver has it)",
               vk_tmp_ngx_names[0], why);
        return 0;
    }
    sym(g.lib, "NVSDK_NGX_VULKAN_Init_Ext2", &g.init);
    sym(g.lib, "NVSDK_NGX_VULKAN_RequiredExtensions", &g.required);
    sym(g.lib, "NVSDK_NGX_VULKAN_GetCapabilityParameters", &g.caps);
    sym(g.lib, "NVSDK_NGX_VULKAN_AllocateParameters", &g.alloc);
    sym(g.lib, "NVSDK_NGX_VULKAN_DestroyParameters", &g.destroy);
    sym(g.lib, "NVSDK_NGX_VULKAN_CreateFeature", &g.create);
    sym(g.lib, "NVSDK_NGX_VULKAN_EvaluateFeature", &g.evaluate);
    sym(g.lib, "NVSDK_NGX_VULKAN_ReleaseFeature", &g.release);
    sym(g.lib, "NVSDK_NGX_VULKAN_Shutdown1", &g.shutdown);
    // destroy and shutdown are missing from this test on purpose of use: the code that needs them
    // checks them itself.
    if (!g.init || !g.required || !g.caps || !g.alloc || !g.create || !g.evaluate || !g.release) {
        rt_log("temporal: the NGX core %s lacks Vulkan entry points: DLSS unavailable", opened);
        return 0;
    }
    g.loaded = 1;
    rt_log("temporal: NGX core %s", opened);
    return 1;
}

void vk_tmp_instance_exts(const char** ext, uint32_t* n, uint32_t max)
{
    if (!vk_tmp_ngx_core_load())
        return;
    unsigned int ni = 0, nd = 0;
    const char** ie = nullptr;
    const char** de = nullptr;
    // NGX returns both lists in one call; here the instance list counts, and vk_tmp_device_exts
    // takes the device list.
    if (ngx_failed(g_ngx.required(&ni, &ie, &nd, &de)) || !ie)
        return;
    for (unsigned int i = 0; i < ni; i++) {
        rt_log("temporal: NGX instance extension %s", ie[i]);
        append(ext, n, max, ie[i]);
    }
}

void vk_tmp_device_exts(VkInstance, VkPhysicalDevice, const VkExtensionProperties* have, uint32_t nhave,
                        const char** ext, uint32_t* n, uint32_t max)
{
    if (!vk_tmp_ngx_core_load())
        return;
    unsigned int ni = 0, nd = 0;
    const char** ie = nullptr;
    const char** de = nullptr;
    if (ngx_failed(g_ngx.required(&ni, &ie, &nd, &de)) || !de)
        return;
    // Device creation fails when an extension is requested that the device does not offer, so each
    // name is looked up in have first. At most 32 names are considered.
    for (unsigned int i = 0; i < nd && i < 32; i++) {
        bool offered = false;
        for (uint32_t j = 0; j < nhave && !offered; j++)
            offered = strcmp(have[j].extensionName, de[i]) == 0;
        if (!offered)
            rt_log("temporal: the device lacks %s, which NGX asks for", de[i]);
        else
            append(ext, n, max, de[i]);
    }
}

void vk_tmp_device_init(void)
{
    Ngx& g = g_ngx;
    const VkTmpKnobs& k = vk_tmp_knobs();
    VkCtx* c = vk_ctx();
    // The up test makes a second call skip the start; after vk_tmp_shutdown has cleared it, a new
    // device can start NGX again.
    if (!k.probe_no_ngx && g.loaded && c && !g.up.load()) {
        // Static, so the path strings outlive this call, and also large: with Linux's 4-byte
        // wchar_t the two take 32 KiB.
        static wchar_t game[4096], exe_dir[4096];
        wide_dir(cfg_game_dir(), game, 4096);
        char exe[4096];
        if (plat_exe_path(exe, sizeof exe)) {
            char* slash = strrchr(exe, '/');
            // Cutting after the last slash leaves the directory: "/opt/game/run" becomes
            // "/opt/game/".
            if (slash)
                slash[1] = 0;
            wide_dir(exe, exe_dir, 4096);
        } else {
            wide_dir("./", exe_dir, 4096);
        }
        const wchar_t* paths[2] = {game, exe_dir};
        g.print = k.ngx_log > 0;
        // The callback is passed even when printing is off, because ngx_log also watches for the
        // override message. QELT_NGX_LOG values up to 1 give level 1, larger ones level 2.
        NgxCommonInfo info{paths, 2, nullptr, ngx_log, k.ngx_log > 1 ? 2 : 1, !g.print};
        NgxResult r = g.init(NGX_APP_ID, game, c->instance, c->phys, c->device, vkGetInstanceProcAddr,
                             vkGetDeviceProcAddr, NGX_SDK_VERSION, &info);
        if (ngx_failed(r)) {
            rt_log("temporal: NGX init failed (%08x): DLSS unavailable", r);
        } else {
            // Kept for the shutdown call, which must get the device that NGX was started with.
            g.device = c->device;
            // The capabilities below are read through the same function table, so its layout is
            // proven first. On failure up stays 0 and the queries report DLSS as unavailable.
            if (layout_ok()) {
                int sr = 0, upd = 0, fg = 0;
                unsigned int frames = 1;
                if (!ngx_failed(g.caps(&g.cap)) && g.cap) {
                    g.cap->vt->G_I(g.cap, "SuperSampling.Available", &sr);
                    g.cap->vt->G_I(g.cap, "SuperSampling.NeedsUpdatedDriver", &upd);
                    g.cap->vt->G_I(g.cap, "FrameGeneration.Available", &fg);
                    // A failed query or a count of 0 falls back to one generated frame, so fg_max
                    // is at least 1 whenever frame generation is available.
                    if (ngx_failed(g.cap->vt->G_U32(g.cap, "DLSSG.MultiFrameCountMax", &frames)) || frames < 1)
                        frames = 1;
                } else {
                    g.cap = nullptr;
                    sr = fg = 0;
                }
                g.dlss.store(sr ? 1 : 0);
                g.fg_max.store(fg ? (int)frames : 0);
                g.up.store(1);
                // The factor counts the real frame too: 3 generated frames are logged as "up to
                // 4x".
                rt_log("temporal: NGX up; DLSS Super Resolution %s%s; DLSS Frame Generation %s (up to %dx)",
                       sr ? "available" : "NOT available (is libnvidia-ngx-dlss.so next to the executable?)",
                       upd ? " (the driver needs an update)" : "", fg ? "available" : "not available",
                       fg ? (int)frames + 1 : 1);
            }
        }
    }
    // The settings are read at start (and again at each present once changed).
    vk_tmp_present_read_cfg();
}

int vk_tmp_ngx_fg_max(void)
{
    return g_ngx.up.load() ? g_ngx.fg_max.load() : 0;
}

// The order matters: the device goes idle first, then the features and parameter objects are
// released while NGX still runs, and NGX stops last. The library stays loaded, so loaded keeps its
// value and vk_tmp_device_init can start NGX again.
void vk_tmp_shutdown(void)
{
    Ngx& g = g_ngx;
    VkCtx* c = vk_ctx();
    if (c && c->device)
        vkDeviceWaitIdle(c->device);
    vk_tmp_run_shutdown();
    vk_tmp_res_shutdown();
    vk_tmp_dlss_release();
    vk_tmp_ffx_shutdown();
    vk_tmp_dlssg_release();
    if (g.up.load() && g.shutdown)
        g.shutdown(g.device);
    g.up.store(0);
    g.dlss.store(0);
    g.fg_max.store(0);
    g.fg_override.store(0);
    g.cap = nullptr;
    g.device = VK_NULL_HANDLE;
}

int vk_tmp_dlss_available(void)
{
    return g_ngx.up.load() && g_ngx.dlss.load();
}

// Gives 0 when the feature can be used, 1 when DLSS was not asked for at start, and 2 when it was
// but the load, the start or the capability failed. sr selects upscaling, otherwise frame
// generation is meant.
int vk_tmp_dlss_menu_state(int sr)
{
    Ngx& g = g_ngx;
    if (g.loaded)
        return g.up.load() && (sr ? g.dlss.load() : g.fg_max.load() > 0) ? 0 : 2;
    return g.wanted_at_start ? 2 : 1;
}

void vk_tmp_ngx_test_reset(void)
{
    Ngx& g = g_ngx;
    // Both releases call into the library, so they must come before dlclose.
    vk_tmp_dlss_release();
    vk_tmp_dlssg_release();
    if (g.lib)
        dlclose(g.lib);
    g.lib = nullptr;
    g.init = nullptr;
    g.tried = g.loaded = g.wanted_at_start = 0;
    g.up.store(0);
    g.dlss.store(0);
    g.fg_max.store(0);
    g.fg_override.store(0);
    g.cap = nullptr;
}

// Picks the size to create a feature for: the current render size or the scene scaled by p
// permille, whichever is larger per axis, but not above the output. Creating for the larger size
// lets later frames of up to that size reuse the feature.
void vk_tmp_dlss_max_size(int p, uint32_t w, uint32_t h, uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh,
                          uint32_t* mw, uint32_t* mh)
{
    uint32_t x = w, y = h;
    if (p > 0) {
        // Rounds up, so the scaled scene still fits: 1920 at 667 permille is 1280.64 and gives
        // 1281. The product is 64-bit so that it cannot wrap.
        uint32_t cx = (uint32_t)(((uint64_t)sw * (uint64_t)p + 999) / 1000);
        uint32_t cy = (uint32_t)(((uint64_t)sh * (uint64_t)p + 999) / 1000);
        x = x > cx ? x : cx;
        y = y > cy ? y : cy;
    }
    x = x < ow ? x : ow;
    y = y < oh ? y : oh;
    // Growing the size must not push the width ratio into the 0.95 class of vk_tmp_dlss_quality
    // when the real width is below it. With w 1280, ow 1920 and x 1900 the ratios are 0.67 and
    // 0.99, so the real size is used.
    if (ow && (double)x / ow >= 0.95 && (double)w / ow < 0.95) {
        x = w;
        y = h;
    }
    *mw = x;
    *mh = y;
}

int vk_tmp_dlss_quality(uint32_t mw, uint32_t ow)
{
    // Only widths are compared, and an output width of 0 counts as ratio 1. For 1920 wide output,
    // 1281 gives 0.667 and so 2, 960 gives 0.5 and so 0, and 640 gives 0.33 and so 3.
    double r = ow ? (double)mw / ow : 1.0;
    if (r >= 0.95)
        return 5;
    if (r >= 0.64)
        return 2;
    if (r >= 0.55)
        return 1;
    if (r >= 0.45)
        return 0;
    return 3;
}

// Selects the feature for this frame, creating it into cb when no cached one fits, and returns 1
// with g_cur set. On failure it returns 0 and leaves g_cur alone; if that slot was evicted
// meanwhile, the handle test in vk_tmp_dlss_evaluate catches it.
int vk_tmp_dlss_feature(VkCommandBuffer cb, uint32_t w, uint32_t h, uint32_t sw, uint32_t sh, uint32_t ow,
                        uint32_t oh, int hdr, uint32_t view)
{
    Ngx& g = g_ngx;
    VkTmpState& s = vk_tmp_state();
    if (!g.up.load() || !g.create || !g.alloc || !g.destroy)
        return 0;
    uint32_t mw, mh;
    vk_tmp_dlss_max_size(vk_tmp_scene_permille(), w, h, sw, sh, ow, oh, &mw, &mh);
    g_tick++;
    for (int i = 0; i < 7; i++) {
        Feat& f = g_feat[i];
        // Output size, preset, HDR and view must match exactly, while the render size need only
        // fit. A feature made for 1281x721 therefore also serves 1100x620, and a changing
        // resolution does not create features over and over.
        if (f.handle && f.view == view && f.ow == ow && f.oh == oh && f.preset == s.preset && f.hdr == hdr &&
            f.w >= w && f.h >= h) {
            g_cur = i;
            f.used = g_tick;
            // The feature's history is usable only if it was evaluated on the frame just before;
            // after a gap, NGX must be told to drop it.
            if (f.last_frame + 1 != s.frame)
                s.reset = 1;
            s.feature_ow = ow;
            return 1;
        }
    }
    int e = -1;
    // Free slots go first, so an eviction and its wait happen only when the seven slots are taken.
    for (int i = 0; i < 7 && e < 0; i++)
        if (!g_feat[i].handle)
            e = i;
    if (e < 0) {
        e = 0;
        // The smallest tick marks the feature that has gone unselected the longest.
        for (int i = 1; i < 7; i++)
            if (g_feat[i].used < g_feat[e].used)
                e = i;
    }
    // An evicted feature may still be read by a submitted command buffer.
    if (g_feat[e].handle) {
        VkCtx* c = vk_ctx();
        if (c && c->device)
            vkDeviceWaitIdle(c->device);
        feat_release(g_feat[e]);
    }
    // Taken from the creation size, not the current render size, so that the quality agrees with
    // the Width passed below.
    int q = vk_tmp_dlss_quality(mw, ow);
    NgxParam* p = nullptr;
    if (ngx_failed(g.alloc(&p)) || !p)
        return 0;
    const NgxParamVtbl* v = p->vt;
    v->S_U32(p, "CreationNodeMask", 1);
    v->S_U32(p, "VisibilityNodeMask", 1);
    v->S_U32(p, "Width", mw);
    v->S_U32(p, "Height", mh);
    v->S_U32(p, "OutWidth", ow);
    v->S_U32(p, "OutHeight", oh);
    v->S_I(p, "PerfQualityValue", q);
    // HDR input adds bit 0 to the value 2 that both cases share.
    v->S_I(p, "DLSS.Feature.Create.Flags", hdr ? 3 : 2);
    v->S_I(p, "DLSS.Enable.Output.Subrects", 0);
    static const char* kPresets[] = {"DLSS.Hint.Render.Preset.DLAA",        "DLSS.Hint.Render.Preset.UltraQuality",
                                     "DLSS.Hint.Render.Preset.Quality",     "DLSS.Hint.Render.Preset.Balanced",
                                     "DLSS.Hint.Render.Preset.Performance", "DLSS.Hint.Render.Preset.UltraPerformance"};
    // The preset has a separate key per quality mode; setting them alike makes it apply whichever
    // quality was chosen above.
    for (const char* k : kPresets)
        v->S_U32(p, k, (unsigned)s.preset);
    void* handle = nullptr;
    NgxResult r = g.create(cb, NGX_FEATURE_SR, p, &handle);
    // Destroyed before the result is looked at, so the success and failure paths both free it.
    g.destroy(p);
    if (ngx_failed(r) || !handle) {
        rt_log("temporal: DLSS feature %ux%u -> %ux%u (quality %d) could not be created (%08x)", mw, mh, ow, oh, q, r);
        return 0;
    }
    g_feat[e] = Feat{handle, mw, mh, ow, oh, q, s.preset, hdr, view, 0, g_tick};
    g_cur = e;
    // A new feature has no history yet, so its first evaluation has to start from scratch.
    s.reset = 1;
    s.feature_ow = ow;
    rt_log("temporal: DLSS feature %ux%u -> %ux%u, quality %d, preset %d%s, view %u", mw, mh, ow, oh, q, s.preset,
           hdr ? ", HDR" : "", view);
    return 1;
}

int vk_tmp_dlss_current_quality(void)
{
    return g_cur >= 0 && g_feat[g_cur].handle ? g_feat[g_cur].q : -1;
}

namespace {

// Describes the first mip level and layer of an image. rw is set for the image NGX writes and
// clear for its inputs.
NgxResourceVK image_res(const VkTmpDlssImage& i, VkImageAspectFlags aspect, bool rw)
{
    NgxResourceVK r{};
    r.res.image.view = i.view;
    r.res.image.image = i.image;
    r.res.image.range = {aspect, 0, 1, 0, 1};
    r.res.image.format = i.format;
    r.res.image.width = i.w;
    r.res.image.height = i.h;
    r.type = 0;
    r.rw = rw;
    return r;
}

}  // namespace

// Records the upscale with the feature that vk_tmp_dlss_feature last selected, through a parameter
// object that lives for this call. destroy needs no test here, because no feature is created
// without it.
uint32_t vk_tmp_dlss_evaluate(VkCommandBuffer cb, const VkTmpDlssArgs& a)
{
    Ngx& g = g_ngx;
    if (g_cur < 0 || !g_feat[g_cur].handle || !g.evaluate)
        return NGX_FAIL;
    NgxParam* p = nullptr;
    NgxResult r = g.alloc(&p);
    // A success code with a null object is turned into NGX_FAIL, so the caller does not take a
    // skipped upscale for a done one.
    if (ngx_failed(r) || !p)
        return ngx_failed(r) ? r : NGX_FAIL;
    // NGX is given the addresses of these four locals, so they must stay in scope until evaluate
    // has returned.
    NgxResourceVK color = image_res(a.color, VK_IMAGE_ASPECT_COLOR_BIT, false);
    NgxResourceVK out = image_res(a.output, VK_IMAGE_ASPECT_COLOR_BIT, true);
    NgxResourceVK depth = image_res(a.depth, VK_IMAGE_ASPECT_DEPTH_BIT, false);
    NgxResourceVK mv = image_res(a.motion, VK_IMAGE_ASPECT_COLOR_BIT, false);
    const NgxParamVtbl* v = p->vt;
    v->S_P(p, "Color", &color);
    v->S_P(p, "Output", &out);
    v->S_P(p, "Depth", &depth);
    v->S_P(p, "MotionVectors", &mv);
    v->S_F(p, "Jitter.Offset.X", a.jx);
    v->S_F(p, "Jitter.Offset.Y", a.jy);
    v->S_F(p, "MV.Scale.X", a.mvx);
    v->S_F(p, "MV.Scale.Y", a.mvy);
    v->S_I(p, "Reset", a.reset);
    // The size rendered this frame, which can be smaller than the size the feature was created
    // for.
    v->S_U32(p, "DLSS.Render.Subrect.Dimensions.Width", a.color.w);
    v->S_U32(p, "DLSS.Render.Subrect.Dimensions.Height", a.color.h);
    v->S_F(p, "DLSS.Pre.Exposure", 1.0f);
    v->S_F(p, "DLSS.Exposure.Scale", 1.0f);
    v->S_F(p, "FrameTimeDeltaInMsec", a.frame_ms);
    r = g.evaluate(cb, g_feat[g_cur].handle, p, nullptr);
    g.destroy(p);
    // Moves on success only: a failed evaluation leaves a gap, and the next selection of this
    // feature then asks for a reset.
    if (!ngx_failed(r))
        g_feat[g_cur].last_frame = vk_tmp_state().frame;
    return r;
}

namespace {

struct Handles {
    // As long as g_feat, so one list can hold the handles of a full cache.
    void* h[7];
};

// Runs as the completion callback or directly. It owns the list and frees it, so the caller must
// not touch the list afterwards.
void release_handles(void* arg)
{
    Handles* l = static_cast<Handles*>(arg);
    for (void* h : l->h)
        if (h && g_ngx.release)
            g_ngx.release(h);
    free(l);
}

}  // namespace

// Drops the cached features without stalling: the slots are emptied now and can be refilled, while
// the handles move to a list that is released once fence has completed. With fence 0 the release
// is immediate. Returns the number of handles.
int vk_tmp_dlss_release_after(uint64_t fence)
{
    int any = 0;
    for (const Feat& f : g_feat)
        any |= f.handle != nullptr;
    if (!any)
        return 0;
    Handles* l = static_cast<Handles*>(calloc(1, sizeof(Handles)));
    if (!l)
        rt_fatal("temporal: out of memory");
    int n = 0;
    for (int i = 0; i < 7; i++) {
        if (g_feat[i].handle)
            l->h[n++] = g_feat[i].handle;
        g_feat[i] = Feat{};
    }
    g_cur = -1;
    vk_tmp_state().feature_ow = 0;
    if (fence && n)
        vk_completion_add(fence, release_handles, l);
    else
        release_handles(l);
    return n;
}

// Releases without waiting, so the device must already be idle, as it is in vk_tmp_shutdown.
void vk_tmp_dlss_release(void)
{
    for (Feat& f : g_feat)
        if (f.handle)
            feat_release(f);
    g_cur = -1;
    vk_tmp_state().feature_ow = 0;
}

// ---- DLSS Frame Generation ------------------------------------------------------------

namespace {

// DLSS Frame Generation's feature and its parameter object (allocated once),
// touched by the present thread only; the counters for the log line.
struct Dlssg {
    void* handle = nullptr;
    NgxParam* p = nullptr;
    // w x h is the back buffer size and gw x gh that of depth and motion. Together with fmt they
    // are what the feature was created for; a difference in one of them means creating it anew.
    uint32_t w = 0, h = 0, gw = 0, gh = 0;
    VkFormat fmt = VK_FORMAT_UNDEFINED;
    // failed stops further attempts until vk_tmp_dlssg_release resets the struct. reset starts at
    // 1 because there is no history yet.
    int failed = 0, reset = 1;
    uint64_t last_frame = 0, evals = 0, misses = 0, resets = 0, disabled = 0;
    // The four buffers NGX may mark a generated frame "do not show" in, one
    // per evaluation in turn (QELT_DLSSG_DISABLE_BUF).
    struct Buf {
        VkBuffer buf = VK_NULL_HANDLE;
        VmaAllocation mem = nullptr;
        uint8_t* map = nullptr;
    } db[4];
    uint64_t db_next = 0;   // calls that handed a buffer over (a failed call's too)
};
Dlssg g_fg;

// QELT_DLSSG_EXP's bits.
enum : uint32_t {
    // Bits combine: 0x48 declares inverted depth and also forces a reset on each evaluated frame.
    EXP_MV_8 = 0x1,
    EXP_NO_CAMERA_MOTION = 0x4,
    EXP_DEPTH_INVERTED = 0x8,
    EXP_MV_NEG = 0x10,
    EXP_RAW_MATRICES = 0x20,
    EXP_RESET_ALWAYS = 0x40,
    EXP_INVALID_0 = 0x80,
    EXP_LITE_0 = 0x200,
    EXP_LITE_1 = 0x400,
};

constexpr VkDeviceSize kDisableBytes = 256;

// The four "do not show" buffers: host-visible, mapped; 1 when all exist.
int disable_bufs_make(void)
{
    VkCtx* c = vk_ctx();
    if (!c || !c->vma)
        return 0;
    for (Dlssg::Buf& b : g_fg.db) {
        // Existing buffers are kept, so calling this again after the feature is recreated fills in
        // only what is missing.
        if (b.buf)
            continue;
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = kDisableBytes;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo info{};
        // Creation can succeed without giving a mapping. The buffer is useless to the host then,
        // so it is destroyed and its slot emptied, which keeps the rule that a set buf has a valid
        // map.
        if (vmaCreateBuffer(c->vma, &bi, &ai, &b.buf, &b.mem, &info) != VK_SUCCESS || !info.pMappedData) {
            if (b.buf)
                vmaDestroyBuffer(c->vma, b.buf, b.mem);
            b = Dlssg::Buf{};
            return 0;
        }
        b.map = static_cast<uint8_t*>(info.pMappedData);
        memset(b.map, 0, kDisableBytes);
        // The mapped memory may not be coherent; without the flush the GPU side might not see the
        // zeros.
        vmaFlushAllocation(c->vma, b.mem, 0, VK_WHOLE_SIZE);
    }
    return 1;
}

// The buffers go with the device (idle: the caller waited).
void disable_bufs_free(void)
{
    VkCtx* c = vk_ctx();
    for (Dlssg::Buf& b : g_fg.db) {
        if (b.buf && c && c->vma)
            vmaDestroyBuffer(c->vma, b.buf, b.mem);
        b = Dlssg::Buf{};
    }
}

constexpr int NGX_FEATURE_FG = 11;

// The 4 x 4 product a b (row-major).
void mul4(const double* a, const double* b, double* out)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            // Results go straight to out while a and b are still being read, so out must not
            // overlap either of them.
            double s = 0;
            for (int k = 0; k < 4; k++)
                s += a[i * 4 + k] * b[k * 4 + j];
            out[i * 4 + j] = s;
        }
}

// Row-major m as NGX takes it: element (row r, column c) at 4c + r.
void to_ngx(const double* m, float* out)
{
    // Transposes while narrowing to float: row 2, column 3 moves from m[11] to out[14].
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            out[4 * c + r] = (float)m[r * 4 + c];
}

// Uses the colour aspect for depth as well, because the depth handed to frame generation is an
// R32_SFLOAT colour image. type stays 0, which stands for an image here.
NgxResourceVK fg_res(const VkTmpPic& p, bool rw)
{
    NgxResourceVK r{};
    r.res.image.view = p.view;
    r.res.image.image = p.img;
    r.res.image.range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    r.res.image.format = p.fmt;
    r.res.image.width = p.w;
    r.res.image.height = p.h;
    r.rw = rw;
    return r;
}

void fg_release_idle(void)
{
    if (!g_fg.handle)
        return;
    // A submitted command buffer may still use it.
    VkCtx* c = vk_ctx();
    // vkDeviceWaitIdle requires that no other thread uses the device's queues meanwhile, hence the
    // lock around the wait and the release.
    vk_queue_lock();
    if (c && c->device)
        vkDeviceWaitIdle(c->device);
    if (g_ngx.release)
        g_ngx.release(g_fg.handle);
    vk_queue_unlock();
    g_fg.handle = nullptr;
}

}  // namespace

void vk_tmp_dlssg_matrices(const float* cam, const double* R, double* v2c, double* c2v, double* c2p, double* p2c,
                           int* ok, int raw)
{
    // T moves clip depth from -w..w to 0..w with z' = 0.5z + 0.5w: z = -w gives 0 and z = w gives
    // w. Ti undoes it with z = 2z' - w.
    static const double T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5, 0.5, 0, 0, 0, 1};
    static const double Ti[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, -1, 0, 0, 0, 1};
    double P[16], TR[16];
    // The projection is stored row-major in cam[28] to cam[43].
    for (int i = 0; i < 16; i++)
        P[i] = cam[28 + i];
    // Raw mode passes the matrices with their own depth range, for comparison with the converted
    // ones.
    if (raw) {
        memcpy(v2c, P, sizeof P);
        memcpy(c2p, R, sizeof P);
    } else {
        mul4(T, P, v2c);
        mul4(T, R, TR);
        // R works in the old depth range, so a point is first brought back with Ti, then
        // reprojected, then converted again with T.
        mul4(TR, Ti, c2p);
    }
    *ok = vk_tmp_invert4(v2c, c2v) && vk_tmp_invert4(c2p, p2c);
}

// Reads the camera from a row-major 3x4 view matrix, whose rows are the right, up and backward
// axes; forward is therefore the negated third row. The position is minus the transposed rotation
// times the translation: with no rotation and f[3] = 5, the camera stands at x = -5.
void vk_tmp_dlssg_camera(const float* f, float* pos, float* up, float* right, float* fwd)
{
    right[0] = f[0], right[1] = f[1], right[2] = f[2];
    up[0] = f[4], up[1] = f[5], up[2] = f[6];
    fwd[0] = -f[8], fwd[1] = -f[9], fwd[2] = -f[10];
    pos[0] = -(f[0] * f[3] + f[4] * f[7] + f[8] * f[11]);
    pos[1] = -(f[1] * f[3] + f[5] * f[7] + f[9] * f[11]);
    pos[2] = -(f[2] * f[3] + f[6] * f[7] + f[10] * f[11]);
}

// Records up to count generated pictures into cb and returns how many were made; they are the
// first ones in out. 0 means that none can be shown for this frame. hl may be null, bb and out may
// not.
int vk_tmp_dlssg(VkCommandBuffer cb, uint64_t frame, const VkTmpPic* bb, const VkTmpPic* hl, VkTmpPic* out,
                 int count)
{
    Ngx& g = g_ngx;
    int fmax = vk_tmp_ngx_fg_max();
    if (count <= 0 || !bb || !out || !fmax || g_fg.failed || !g.alloc || !g.create || !g.evaluate)
        return 0;
    VkTmpFgInputs in;
    if (!vk_tmp_fg_inputs(frame, &in)) {
        // A frame without inputs breaks the chain of motion, so the next evaluated frame must
        // start afresh. The log line stops after four misses.
        g_fg.reset = 1;
        if (g_fg.misses++ < 4)
            rt_log("temporal: DLSS Frame Generation: no depth or motion vectors for frame %llu (is QELT_TEMPORAL on?)",
                   (unsigned long long)frame);
        return 0;
    }
    // One parameter object serves the whole run. Should it not be available, frame generation is
    // given up instead of being retried at each present.
    if (!g_fg.p && (ngx_failed(g.alloc(&g_fg.p)) || !g_fg.p)) {
        g_fg.p = nullptr;
        g_fg.failed = 1;
        return 0;
    }
    NgxParam* p = g_fg.p;
    const NgxParamVtbl* v = p->vt;
    const uint32_t exp = vk_tmp_state().dlssg_exp.load(std::memory_order_relaxed);
    const int disable_buf = vk_tmp_state().dlssg_disable_buf.load(std::memory_order_relaxed);
    if (!g_fg.handle || g_fg.w != bb->w || g_fg.h != bb->h || g_fg.fmt != bb->fmt || g_fg.gw != in.w ||
        g_fg.gh != in.h) {
        fg_release_idle();
        v->S_U32(p, "CreationNodeMask", 1);
        v->S_U32(p, "VisibilityNodeMask", 1);
        v->S_U32(p, "Width", bb->w);
        v->S_U32(p, "Height", bb->h);
        v->S_U32(p, "DLSSG.BackbufferFormat", (unsigned)bb->fmt);
        v->S_U32(p, "DLSSG.Width", bb->w);
        v->S_U32(p, "DLSSG.Height", bb->h);
        v->S_U32(p, "DLSSG.InternalWidth", in.w);
        v->S_U32(p, "DLSSG.InternalHeight", in.h);
        v->S_U32(p, "DLSSG.DynamicResolution", 0);
        // With neither bit set the key is left alone and NGX keeps its default; with both set,
        // EXP_LITE_1 wins.
        if (exp & (EXP_LITE_0 | EXP_LITE_1))
            v->S_U32(p, "DLSSG.LiteCandidateBlendingEnabled", exp & EXP_LITE_1 ? 1 : 0);
        void* h = nullptr;
        NgxResult r = g.create(cb, NGX_FEATURE_FG, p, &h);
        if (ngx_failed(r) || !h) {
            g_fg.failed = 1;
            rt_log("temporal: DLSS Frame Generation could not be created (%08x): the port's own frame generation", r);
            return 0;
        }
        g_fg.handle = h;
        g_fg.w = bb->w, g_fg.h = bb->h, g_fg.fmt = bb->fmt, g_fg.gw = in.w, g_fg.gh = in.h;
        g_fg.reset = 1;
        // The buffers are made even while the setting is off, since it is read at each call and
        // may be switched on later. Only then is a failure worth a message.
        if (!disable_bufs_make() && disable_buf)
            rt_log("temporal: DLSS Frame Generation: no memory for the buffers it marks frames not to show in");
        if (g.fg_override.load(std::memory_order_relaxed))
            rt_log("temporal: DLSS Frame Generation: the NVIDIA App's DLSS Frame Generation override is on; its model "
                   "only blends the two frames here: turn the override off in the NVIDIA App (Graphics, DLSS "
                   "Override)");
        rt_log("temporal: DLSS Frame Generation at %ux%u (format %d), depth and motion %ux%u, up to %d generated",
               bb->w, bb->h, (int)bb->fmt, in.w, in.h, fmax);
    }
    double v2c[16], c2v[16], c2p[16], p2c[16];
    int inv = 0;
    vk_tmp_dlssg_matrices(in.cam, in.m, v2c, c2v, c2p, p2c, &inv, (exp & EXP_RAW_MATRICES) != 0);
    // A matrix without an inverse skips the frame. last_frame is not advanced, so the next frame
    // that works sees the gap and resets.
    if (!inv)
        return 0;
    // Static because the parameter object keeps pointers to these matrices after the call; they
    // are not among the keys cleared at the end.
    static float m_v2c[16], m_c2v[16], m_c2p[16], m_p2c[16];
    static const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    to_ngx(v2c, m_v2c);
    to_ngx(c2v, m_c2v);
    to_ngx(c2p, m_c2p);
    to_ngx(p2c, m_p2c);
    float pos[3], up[3], right[3], fwd[3];
    vk_tmp_dlssg_camera(in.cam, pos, up, right, fwd);

    NgxResourceVK rbb = fg_res(*bb, false);
    VkTmpPic zpic{in.depth, in.depth_view, VK_FORMAT_R32_SFLOAT, in.w, in.h};
    VkTmpPic mpic{in.mv, in.mv_view, VK_FORMAT_R16G16_SFLOAT, in.w, in.h};
    NgxResourceVK rz = fg_res(zpic, false), rmv = fg_res(mpic, false);
    NgxResourceVK rhl{};
    if (hl)
        rhl = fg_res(*hl, false);
    v->S_P(p, "DLSSG.Backbuffer", &rbb);
    v->S_P(p, "DLSSG.Depth", &rz);
    v->S_P(p, "DLSSG.MVecs", &rmv);
    v->S_P(p, "DLSSG.HUDLess", hl ? &rhl : nullptr);
    for (const char* k : {"DLSSG.UI", "DLSSG.UIAlpha", "DLSSG.BidirectionalDistortionField", "DLSSG.OutputReal",
                          "DLSSG.OutputDisableInterpolation"})
        v->S_P(p, k, nullptr);
    // The ring buffer of this evaluation was last handed over four
    // evaluations ago: what NGX wrote there is complete.
    // The ring moves on every call that hands a buffer over, made pictures
    // or not, so a buffer a failed call handed over is not read again at once.
    const uint64_t turn = g_fg.db_next;
    // Turn 5 uses buffer 1, last handed over at turn 1.
    Dlssg::Buf& db = g_fg.db[turn % 4];
    NgxResourceVK rdb{};
    if (db.map) {
        VkCtx* c = vk_ctx();
        g_fg.db_next++;
        // Makes the GPU's write visible to the host before the byte is read, in case the memory is
        // not coherent.
        vmaInvalidateAllocation(c->vma, db.mem, 0, VK_WHOLE_SIZE);
        // In the first four turns nothing has been handed over yet, so there is no answer to
        // count.
        if (turn >= 4 && db.map[0])
            g_fg.disabled++;
        // Cleared before reuse, otherwise an old mark would be counted again four turns later.
        db.map[0] = 0;
        vmaFlushAllocation(c->vma, db.mem, 0, VK_WHOLE_SIZE);
        if (disable_buf) {
            rdb.res.buffer = {db.buf, (unsigned)kDisableBytes};
            rdb.type = 1;
            rdb.rw = true;
            v->S_P(p, "DLSSG.OutputDisableInterpolation", &rdb);
        }
    }
    v->S_P(p, "DLSSG.CameraViewToClip", m_v2c);
    v->S_P(p, "DLSSG.ClipToCameraView", m_c2v);
    v->S_P(p, "DLSSG.ClipToLensClip", (void*)ident);
    v->S_P(p, "DLSSG.ClipToPrevClip", m_c2p);
    v->S_P(p, "DLSSG.PrevClipToClip", m_p2c);
    v->S_F(p, "DLSSG.JitterOffsetX", in.jx);
    v->S_F(p, "DLSSG.JitterOffsetY", in.jy);
    // The scale turns motion into a fraction of the picture: a stored 16 at width 1280 becomes
    // 0.0125. If both bits are set, EXP_MV_NEG wins over EXP_MV_8.
    const float num = exp & EXP_MV_NEG ? -1.0f : exp & EXP_MV_8 ? 8.0f : 1.0f;
    v->S_F(p, "DLSSG.MvecScaleX", num / (float)in.w);
    v->S_F(p, "DLSSG.MvecScaleY", num / (float)in.h);
    v->S_F(p, "DLSSG.CameraPinholeOffsetX", 0.0f);
    v->S_F(p, "DLSSG.CameraPinholeOffsetY", 0.0f);
    const char* axes[3] = {"X", "Y", "Z"};
    char key[64];
    for (int a = 0; a < 3; a++) {
        const struct {
            const char* name;
            float value;
        } vs[] = {{"Pos", pos[a]}, {"Up", up[a]}, {"Right", right[a]}, {"Fwd", fwd[a]}};
        for (const auto& e : vs) {
            // Builds keys such as "DLSSG.CameraUpY" from the vector's name and the axis.
            snprintf(key, sizeof key, "DLSSG.Camera%s%s", e.name, axes[a]);
            v->S_F(p, key, e.value);
        }
    }
    v->S_F(p, "DLSSG.CameraNear", in.near_);
    v->S_F(p, "DLSSG.CameraFar", in.far_);
    v->S_F(p, "DLSSG.CameraFOV", in.fov_y);
    v->S_F(p, "DLSSG.CameraAspectRatio", in.aspect);
    // The two RGBA8 formats count as standard range, other formats as HDR.
    int hdr = !(bb->fmt == VK_FORMAT_R8G8B8A8_UNORM || bb->fmt == VK_FORMAT_R8G8B8A8_SRGB);
    v->S_U32(p, "DLSSG.ColorBuffersHDR", (unsigned)hdr);
    v->S_U32(p, "DLSSG.DepthInverted", exp & EXP_DEPTH_INVERTED ? 1 : 0);
    v->S_U32(p, "DLSSG.CameraMotionIncluded", exp & EXP_NO_CAMERA_MOTION ? 0 : 1);
    // A last_frame of 0 means nothing was evaluated yet and is not taken as a gap. Otherwise the
    // numbers must follow on: frame 10 after frame 8 resets.
    int reset = in.reset || g_fg.reset || (g_fg.last_frame && frame != g_fg.last_frame + 1) ||
                (exp & EXP_RESET_ALWAYS);
    if (reset)
        g_fg.resets++;
    v->S_U32(p, "DLSSG.Reset", (unsigned)reset);
    v->S_U64(p, "DLSSG.BackbufferFrameID", frame);
    v->S_U32(p, "DLSSG.MvecJittered", 0);
    v->S_U32(p, "DLSSG.InternalWidth", in.w);
    v->S_U32(p, "DLSSG.InternalHeight", in.h);
    for (const char* k : {"DLSSG.AutomodeOverrideReset", "DLSSG.NotRenderingGameFrames", "DLSSG.OrthoProjection",
                          "DLSSG.MvecDilated", "DLSSG.MenuDetectionEnabled"})
        v->S_U32(p, k, 0);
    // 65504 is the largest finite half float, so the 16-bit motion image can hold it.
    v->S_F(p, "DLSSG.MvecInvalidValue", exp & EXP_INVALID_0 ? 0.0f : 65504.0f);
    const struct {
        const char* name;
        uint32_t w, h;
    } rects[] = {{"DLSSG.MVecsSubrect", in.w, in.h},          {"DLSSG.DepthSubrect", in.w, in.h},
                 {"DLSSG.HUDLessSubrect", bb->w, bb->h},       {"DLSSG.InputBackbufferSubrect", bb->w, bb->h},
                 {"DLSSG.OutputInterpolatedSubrect", bb->w, bb->h}, {"DLSSG.OutputRealSubrect", bb->w, bb->h}};
    for (const auto& r : rects) {
        const struct {
            const char* part;
            uint32_t value;
        } parts[] = {{"BaseX", 0}, {"BaseY", 0}, {"Width", r.w}, {"Height", r.h}};
        for (const auto& e : parts) {
            snprintf(key, sizeof key, "%s%s", r.name, e.part);
            v->S_U32(p, key, e.value);
        }
    }
    // The caller may ask for more than NGX offers: 3 asked with a maximum of 1 makes 1.
    int n = count < fmax ? count : fmax;
    v->S_U32(p, "DLSSG.MultiFrameCount", (unsigned)n);
    int made = 0;
    // NGX counts the generated frames from 1, while out starts at 0.
    for (int i = 1; i <= n; i++) {
        NgxResourceVK ro = fg_res(out[i - 1], true);
        v->S_P(p, "DLSSG.OutputInterpolated", &ro);
        v->S_U32(p, "DLSSG.MultiFrameIndex", (unsigned)i);
        NgxResult r = g.evaluate(cb, g_fg.handle, p, nullptr);
        // The loop ends at the first failure, so made stays a count of consecutive good pictures
        // from the start of out.
        if (ngx_failed(r)) {
            static int said = 0;
            if (said++ < 5)
                rt_log("temporal: DLSS Frame Generation evaluation %d of %d failed (%08x)", i, n, r);
            break;
        }
        made++;
    }
    // Nothing the evaluations were handed may stay in the parameter object.
    for (const char* k : {"DLSSG.OutputInterpolated", "DLSSG.Backbuffer", "DLSSG.Depth", "DLSSG.MVecs", "DLSSG.HUDLess",
                          "DLSSG.OutputDisableInterpolation"})
        v->S_P(p, k, nullptr);
    // Makes NGX's writes visible to whatever later commands do with the generated pictures.
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    // The host reads the "do not show" byte NGX wrote: the host is a
    // destination too.
    mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr, 0,
                         nullptr);
    g_fg.reset = 0;
    g_fg.last_frame = frame;
    if (made > 0) {
        g_fg.evals++;
        // The totals are logged for the first frame and then at intervals, closer together while
        // tracing.
        uint64_t every = vk_tmp_state().trace > 0 ? 300 : 3600;
        if (g_fg.evals == 1 || g_fg.evals % every == 0)
            rt_log("temporal: DLSS Frame Generation: %llu game frames, %d generated per game frame, %llu reset, %llu "
                   "it asked not to show",
                   (unsigned long long)g_fg.evals, made, (unsigned long long)g_fg.resets,
                   (unsigned long long)g_fg.disabled);
    }
    return made;
}

uint64_t vk_tmp_dlssg_not_shown(void)
{
    return g_fg.disabled;
}

// Does not wait, so the device must be idle. The feature goes before the parameter object, and
// resetting the struct also clears failed, which lets a later start try frame generation again.
void vk_tmp_dlssg_release(void)
{
    Ngx& g = g_ngx;
    if (g_fg.handle && g.release)
        g.release(g_fg.handle);
    if (g_fg.p && g.destroy)
        g.destroy(g_fg.p);
    disable_bufs_free();
    g_fg = Dlssg{};
}
