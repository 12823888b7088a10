// Display and graphics services: the graphics driver set-up (nv), the one
// display with its layer and native window (nn::vi), its vsync event and HDR
// answers, the display resolution told to the game, and the NVN bootstrap
// loader that hands out the host's NVN entry points.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"
#include "sdk/ov/ov.h"

namespace {

// Plays the display side of the console: it records what the game passes to nv, hands out opaque
// tokens for display, layer and window, and answers queries from the host's graphics state and the
// configured resolution. vi_initialize has to run first, because the open calls check g_vi_ready
// and then the token from the step before, display to layer to window. Settings shared between
// threads sit under g_lock, while the atomics only limit log and boot event output. Handlers read
// c->x and, where they return a value, leave it in x0.
constexpr u32 kNoDisplay = ov_result(1, 123);   // 0xF601

PlatMutex g_lock;   // exclusive for writes, shared for the display checks
OvNvState g_nv;
u64 g_display, g_layer, g_window;   // 64-byte tokens in the kernel region
int g_vi_ready;

// -1 equals neither answer, so the first query is logged whatever it returns.
std::atomic<int> g_hdr_last{-1};
// The last logged range for standard (0) and extended (1) content, packed as in luminance.
std::atomic<u32> g_lum_last[2] = {{0xFFFFFFFFu}, {0xFFFFFFFFu}};
std::atomic<int> g_nvn_first{1};

// A null output pointer is skipped. T fixes how many bytes are stored in guest memory, so callers
// name it explicitly, and memcpy puts no alignment demand on the address.
template <class T>
void put(u64 addr, T v)
{
    if (addr)
        memcpy((void*)(uintptr_t)addr, &v, sizeof v);
}

// 1 when the display service is initialised and tok is the token want.
int vi_token_is(u64 tok, const u64* want)
{
    plat_mutex_lock_shared(&g_lock);
    // tok is tested for non-zero so that it cannot match a token that has not been allocated.
    // *want is read under the lock because vi_initialize writes it.
    int ok = g_vi_ready && tok && tok == *want;
    plat_mutex_unlock_shared(&g_lock);
    return ok;
}

// Records the allocate, free and reallocate functions and their user pointer from x0 to x3; none
// of them is called here.
void set_allocator(OvNvAllocator* a, const Cpu* c)
{
    plat_mutex_lock(&g_lock);
    *a = {c->x[0], c->x[1], c->x[2], c->x[3]};
    plat_mutex_unlock(&g_lock);
}

// ---- nv ---------------------------------------------------------------------------

void nv_set_graphics_allocator(Cpu* c) { set_allocator(&g_nv.graphics, c); }
void nv_set_graphics_devtools_allocator(Cpu* c) { set_allocator(&g_nv.devtools, c); }

void nv_initialize_graphics(Cpu* c)
{
    u64 mem = c->x[0], size = c->x[1];
    // Address and size must be both zero or both non-zero; both zero is accepted and recorded.
    if ((mem == 0) != (size == 0))
        rt_fatal("nv::InitializeGraphics: work memory %#llx with size %#llx", (unsigned long long)mem,
                 (unsigned long long)size);
    plat_mutex_lock(&g_lock);
    g_nv.memory = mem;
    g_nv.memory_size = size;
    g_nv.initialized = 1;
    plat_mutex_unlock(&g_lock);
    rt_log("nv: graphics work memory %#llx+%#llx recorded", (unsigned long long)mem, (unsigned long long)size);
}

void nv_init_check(Cpu*)
{
    plat_mutex_lock_shared(&g_lock);
    int ok = g_nv.initialized;
    plat_mutex_unlock_shared(&g_lock);
    // Checked after the lock is released, using the copy taken under it.
    if (!ok)
        rt_fatal("nv::InitCheck before nv::InitializeGraphics");
}

// ---- nn::vi -------------------------------------------------------------------------

u64 token()
{
    void* p = mem_kernel_alloc(64, 16);
    if (!p)
        rt_fatal("nn::vi::Initialize: no guest memory for the display tokens");
    return (u64)(uintptr_t)p;
}

void vi_initialize(Cpu*)
{
    plat_mutex_lock(&g_lock);
    // Allocated once, so initialising again keeps the pointers the game already holds valid.
    if (!g_display) {
        g_display = token();
        g_layer = token();
        g_window = token();
    }
    g_vi_ready = 1;
    plat_mutex_unlock(&g_lock);
}

// Stores the token through x0 when x0 is set, the service is ready and x1
// (when check is given) is the token *check.
void vi_hand_out(Cpu* c, const u64* tok, const u64* check)
{
    u64 out = c->x[0];
    plat_mutex_lock_shared(&g_lock);
    // Without a check token x1 is not looked at, which suits the display, as it has no parent. The
    // token is copied under the lock and written to the game after it.
    int ok = out && g_vi_ready && (!check || c->x[1] == *check);
    u64 v = *tok;
    plat_mutex_unlock_shared(&g_lock);
    if (!ok) {
        c->x[0] = kNoDisplay;
        return;
    }
    put<u64>(out, v);
    c->x[0] = 0;
}

// These three form a chain: the layer needs the display token in x1, and the window needs the
// layer token.
void vi_open_default_display(Cpu* c) { vi_hand_out(c, &g_display, nullptr); }
void vi_create_layer(Cpu* c) { vi_hand_out(c, &g_layer, &g_display); }
void vi_get_native_window(Cpu* c) { vi_hand_out(c, &g_window, &g_layer); }

void vi_get_display_vsync_event(Cpu* c)
{
    // Kept in a local because x0 later becomes the result, while both bind calls need the event
    // address.
    u64 ev = c->x[0];
    if (!ev || !vi_token_is(c->x[1], &g_display)) {
        c->x[0] = kNoDisplay;
        return;
    }
    kern_bind_system_event(c, ev, 1);
    gfx_vsync_bind(ev);
    c->x[0] = 0;
}

// DestroyLayer, CloseDisplay, Finalize: the tokens stay for the whole run.
void vi_keep(Cpu*) {}

// The host's HDR output: on/off, peak and paper white (SDR without a presentation layer).
int hdr_state(uint16_t* peak, uint16_t* white)
{
    *peak = 0;
    *white = 203;
    int on = gfx_hdr_output(peak, white);
    // The defaults are restored when HDR is off, so whatever gfx_hdr_output left behind, SDR reads
    // as peak 0 and paper white 203.
    if (!on) {
        *peak = 0;
        *white = 203;
    }
    return on ? 1 : 0;
}

void vi_query_display_hdr_status(Cpu* c)
{
    uint16_t peak, white;
    int on = hdr_state(&peak, &white);
    // Logs only when the answer differs from the last one, so a game that polls does not flood the
    // log.
    if (g_hdr_last.exchange(on) != on)
        rt_log("vi: QueryDisplayHdrStatus -> %s (peak %u nits)", on ? "HDR10" : "SDR", (unsigned)peak);
    // The outputs differ in width: a one-byte flag, a 32-bit format and a 16-bit peak. x0 is still
    // an output pointer here and becomes the result only at the end.
    put<u8>(c->x[0], (u8)on);
    put<u32>(c->x[1], (u32)on);
    put<uint16_t>(c->x[2], peak);
    c->x[0] = 0;
}

void vi_query_display_hdr_paper_white(Cpu* c)
{
    uint16_t peak, white;
    hdr_state(&peak, &white);
    put<uint16_t>(c->x[0], white);
    c->x[0] = 0;
}

void luminance(Cpu* c, int kind)
{
    // The arguments are 16 bits wide and the calling convention leaves the upper register bits
    // undefined, so they are cut off.
    u32 lo = (u32)(uint16_t)c->x[1], hi = (u32)(uint16_t)c->x[2];
    // Both limits in one word let a single exchange detect a change: 100 and 1000 give 0x006403E8.
    u32 pair = lo << 16 | hi;
    if (g_lum_last[kind].exchange(pair) != pair)
        rt_log("vi: %s content luminance %u-%u nits", kind ? "extended" : "standard", lo, hi);
    c->x[0] = 0;
}

void vi_set_standard_luminance(Cpu* c) { luminance(c, 0); }
void vi_set_extended_luminance(Cpu* c) { luminance(c, 1); }

void vi_query_display_vrr_supported(Cpu* c)
{
    put<u8>(c->x[0], 0);
    c->x[0] = 0;
}

// Reports success for settings that are neither stored nor passed on.
void vi_accept(Cpu* c) { c->x[0] = 0; }

// Buffer maximum: 0 up to 720 lines, 1 up to 1080, 2 up to 1440, 3 above.
void vi_query_display_buffer_max_resolution(Cpu* c)
{
    int h = ov_display_height();
    // With the default heights this gives 1 in handheld mode (1080) and 3 when docked (2160).
    put<u32>(c->x[0], h <= 720 ? 0u : h <= 1080 ? 1u : h <= 1440 ? 2u : 3u);
    c->x[0] = 0;
}

void vi_query_display_current_refresh_rate(Cpu* c)
{
    put<u32>(c->x[0], 60);
    c->x[0] = 0;
}

// ---- nn::oe (display) ---------------------------------------------------------------

void oe_get_default_display_resolution(Cpu* c)
{
    // The width is derived from the height, so only the height is configurable.
    int h = ov_display_height(), w = ov_display_width(h);
    put<s32>(c->x[0], w);
    put<s32>(c->x[1], h);
    rt_log("oe: display resolution told to the game: %dx%d", w, h);
}

// The resolution never changes during a run: the event is never signalled.
void oe_get_default_display_resolution_change_event(Cpu* c)
{
    if (c->x[0])
        kern_bind_system_event(c, c->x[0], 1);
}

// ---- NVN bootstrap ------------------------------------------------------------------

void nvn_bootstrap_loader(Cpu* c)
{
    const char* name = (const char*)(uintptr_t)c->x[0];
    // The order of the tests matters: g_nvn_first is cleared only when a boot run is configured,
    // and the exchange lets one caller through, so the event is sent once.
    if (rt_config()->boot && g_nvn_first.exchange(0)) {
        // The name is the game's own text: cut it for the log line.
        char shown[128];
        snprintf(shown, sizeof shown, "%.127s", name ? name : "(null)");
        rt_boot_event("nvn", c, shown);
    }
    // x0 carries the name in and the entry point out, so the name is read before this line.
    c->x[0] = nvn_proc_address(name);
}

}  // namespace

// Returns the live state, not a copy, and takes no lock.
const OvNvState* ov_nv_state(void) { return &g_nv; }

int ov_display_height(void)
{
    int h = atoi(cfg_value("QELT_RESOLUTION"));   // "auto" reads as 0
    // Heights from 360 to 2160 are used as given, so 720 stays 720. Anything else, such as 0 from
    // a text value or 4320, falls back to the operation mode's default.
    if (h < 360 || h > 2160)
        h = ov_handheld() ? 1080 : 2160;
    return h;
}

// Multiplies by 16/9 in fixed point with 19 fraction bits. The factor is slightly above the exact
// 932067.6 so that truncation lands on the whole width: 1080 gives 1920 and 720 gives 1280, while
// 932067 would turn 1080 into 1919. The mask limits the height to 4095.
int ov_display_width(int height) { return (int)(((u64)(height & 0xFFF) * 932080u) >> 19); }

RT_OVERRIDE(ovr_nv_alloc, "_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", nv_set_graphics_allocator);
RT_OVERRIDE(ovr_nv_devtools, "_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
            nv_set_graphics_devtools_allocator);
RT_OVERRIDE(ovr_nv_init, "_ZN2nv18InitializeGraphicsEPvm", nv_initialize_graphics);
RT_OVERRIDE(ovr_nv_check, "_ZN2nv9InitCheckEv", nv_init_check);
RT_OVERRIDE(ovr_vi_init, "_ZN2nn2vi10InitializeEv", vi_initialize);
RT_OVERRIDE(ovr_vi_open, "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", vi_open_default_display);
RT_OVERRIDE(ovr_vi_layer, "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", vi_create_layer);
RT_OVERRIDE(ovr_vi_window, "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", vi_get_native_window);
RT_OVERRIDE(ovr_vi_vsync, "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE",
            vi_get_display_vsync_event);
// The three closing calls share vi_keep, so a display opened again afterwards gets the same token.
RT_OVERRIDE(ovr_vi_destroy, "_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", vi_keep);
RT_OVERRIDE(ovr_vi_close, "_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", vi_keep);
RT_OVERRIDE(ovr_vi_fini, "_ZN2nn2vi8FinalizeEv", vi_keep);
RT_OVERRIDE(ovr_vi_hdr, "_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE",
            vi_query_display_hdr_status);
RT_OVERRIDE(ovr_vi_white, "_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE", vi_query_display_hdr_paper_white);
RT_OVERRIDE(ovr_vi_std, "_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt",
            vi_set_standard_luminance);
RT_OVERRIDE(ovr_vi_ext, "_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt",
            vi_set_extended_luminance);
RT_OVERRIDE(ovr_vi_vrr, "_ZN2nn2vi24QueryDisplayVrrSupportedEPbPKNS0_7DisplayE", vi_query_display_vrr_supported);
RT_OVERRIDE(ovr_vi_vrr_cap, "_ZN2nn2vi23SetDisplayVrrCapabilityEPNS0_7DisplayEb", vi_accept);
RT_OVERRIDE(ovr_vi_swap, "_ZN2nn2vi28SetLayerExtendedSwapIntervalEPNS0_5LayerEii", vi_accept);
RT_OVERRIDE(ovr_vi_swap_clear, "_ZN2nn2vi30ClearLayerExtendedSwapIntervalEPNS0_5LayerE", vi_accept);
RT_OVERRIDE(ovr_vi_gamut, "_ZN2nn2vi35SetLayerNextHdrContentGamutMetadataEPNS0_5LayerERKNS0_23HdrContentGamutMetadataE",
            vi_accept);
RT_OVERRIDE(ovr_vi_bezier,
            "_ZN2nn2vi39SetLayerNextHdrAdjustableBezierMetadataEPNS0_5LayerERKNS0_27HdrAdjustableBezierMetadataE",
            vi_accept);
RT_OVERRIDE(ovr_vi_tone,
            "_ZN2nn2vi39SetLayerNextHdrToSdrToneMappingMetadataEPNS0_5LayerERKNS0_27HdrToSdrToneMappingMetadataE",
            vi_accept);
RT_OVERRIDE(ovr_vi_bufmax, "_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE",
            vi_query_display_buffer_max_resolution);
RT_OVERRIDE(ovr_vi_rate, "_ZN2nn2vi30QueryDisplayCurrentRefreshRateEPNS0_11RefreshRateEPKNS0_7DisplayE",
            vi_query_display_current_refresh_rate);
RT_OVERRIDE(ovr_oe_res, "_ZN2nn2oe27GetDefaultDisplayResolutionEPiS1_", oe_get_default_display_resolution);
RT_OVERRIDE(ovr_oe_res_event, "_ZN2nn2oe38GetDefaultDisplayResolutionChangeEventEPNS_2os11SystemEventE",
            oe_get_default_display_resolution_change_event);
RT_OVERRIDE(ovr_nvn_boot, "nvnBootstrapLoader", nvn_bootstrap_loader);
