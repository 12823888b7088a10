// HDR output: HDR10 (PQ, BT.2020) or SDR at each swapchain creation, the
// display's peak and paper-white luminance for the game, the HDR passes, the
// shader tone-mapper and the driver's HDR metadata, and the conversion of
// HDR10 pixels to 8-bit sRGB for screenshots.
#include <vulkan/vulkan.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_hdr_int.h"
#include "gfx/vk/device/vk.h"
#include "platform/platform.h"

namespace {

// Output state is decided when a swapchain is picked: gfx_hdr_pick gathers the display's facts,
// and gfx_hdr_pick_facts turns them into a format, an on flag and a peak and paper-white pair. The
// metadata, game output, headroom and screenshot code later read that state from atomics. The
// stored pair stays as measured; user overrides are applied to local copies at each read, so
// changing them needs no new pick.
constexpr uint32_t WHITE_DEFAULT = 203, PEAK_DEFAULT = 1000, PEAK_MAX = 10000;

std::atomic<int32_t> g_on{0};
std::atomic<uint32_t> g_peak{PEAK_DEFAULT}, g_white{WHITE_DEFAULT};

// g_cfg and the logged outcomes.
PlatMutex g_lock;
// Setting seen by the last pick, cut to seven characters. gfx_hdr_cfg_changed cuts the current
// setting the same way, so a longer value does not look changed forever.
char g_cfg[8];
int g_logged = -1;                     // outcome last logged, -1 none yet
uint32_t g_told_peak, g_told_white;    // pair last logged by gfx_hdr_output

int g_fake_knob = -1;

const char* hdr_setting(void)
{
    // Unset and empty both become "auto". Only "off" is treated specially; other text behaves like
    // "auto".
    const char* v = cfg_get("QELT_HDR");
    return v && *v ? v : "auto";
}

int hdr_off(const char* cfg) { return strcmp(cfg, "off") == 0; }

int psychov(void)
{
    const char* v = cfg_get("QELT_HDR_TONEMAP");
    return v && strcmp(v, "psychov") == 0;
}

// A whole number >= 1, else 0.
uint32_t nits_of(const char* name)
{
    const char* v = cfg_get(name);
    // strtoul would accept a sign or leading blanks and wrap "-5" to a huge value, so the first
    // character must be a digit.
    if (!v || *v < '0' || *v > '9')
        return 0;
    char* end;
    unsigned long n = strtoul(v, &end, 10);
    return n >= 1 && n <= 0xFFFFFFFFul ? (uint32_t)n : 0;
}

void overrides(uint32_t* peak, uint32_t* white)
{
    if (!psychov())
        return;
    if (uint32_t w = nits_of("QELT_HDR_WHITE"))
        *white = w;
    if (uint32_t p = nits_of("QELT_HDR_PEAK"))
        *peak = p;
    // Keeps peak at or above white even when only one is overridden: a white of 1200 over a
    // measured peak of 1000 gives 1200 for both.
    if (*peak < *white)
        *peak = *white;
}

// The measured pair is remembered across runs as QELT_HDR_SYSTEM while HDR10
// is on with the "psychov" tone-mapper.
void remember_system(void)
{
    if (!g_on.load() || !psychov())
        return;
    char v[32];
    snprintf(v, sizeof v, "%u/%u", g_peak.load(), g_white.load());
    const char* cur = cfg_get("QELT_HDR_SYSTEM");
    // An unchanged pair returns here, which keeps the frequent calls from gfx_hdr_output from
    // saving the configuration each time.
    if (cur && strcmp(cur, v) == 0)
        return;
    cfg_set("QELT_HDR_SYSTEM", v);
    cfg_save();
}

uint16_t u16_of(uint32_t v) { return v > 0xFFFF ? 0xFFFF : (uint16_t)v; }

double pq_nits(double e)
{
    // Constants of the SMPTE ST 2084 (PQ) curve. Signal 1 gives 0.1640625 / 0.1640625, hence 10000
    // nits; signal 0 makes num negative, and the clamp turns that into 0 nits instead of a NaN
    // from pow.
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    double p = pow(e, 1.0 / m2);
    double num = p - c1;
    if (num < 0)
        num = 0;
    return 10000.0 * pow(num / (c2 - c3 * p), 1.0 / m1);
}

double clamp01(double x) { return x < 0 ? 0 : x > 1 ? 1 : x; }

uint8_t srgb8(double x)
{
    // The input must already lie in 0..1, or the cast could leave the 8-bit range. 1.0 becomes
    // 255.5 and truncates to 255.
    double e = x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1.0 / 2.4) - 0.055;
    return (uint8_t)(e * 255 + 0.5);
}

} // namespace

void hdr_figures(float sdr_white, float headroom, uint32_t* peak, uint32_t* white)
{
    // A level of 2.5 gives 2.5 * 80 = 200 nits; with a headroom of 4 the peak is 800.
    uint32_t w = sdr_white > 0 ? (uint32_t)(sdr_white * 80.0 + 0.5) : WHITE_DEFAULT;
    uint32_t p = PEAK_DEFAULT;
    if (sdr_white > 0 && headroom > 1) {
        double v = (double)sdr_white * headroom * 80.0 + 0.5;
        // The cap is tested on the double, because converting a value too large for uint32_t would
        // be undefined.
        p = v >= PEAK_MAX ? PEAK_MAX : (uint32_t)v;
    }
    *white = w;
    *peak = p > w ? p : w;
}

int hdr_find_format(const VkSurfaceFormatKHR* fmts, uint32_t n, VkSurfaceFormatKHR* out)
{
    static const VkFormat order[] = {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_A2R10G10B10_UNORM_PACK32};
    // Preference is the outer loop, so the order in which the surface lists its formats does not
    // matter. Without a match, out is left untouched.
    for (VkFormat want : order)
        for (uint32_t i = 0; i < n; i++)
            if (fmts[i].colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT && fmts[i].format == want) {
                *out = fmts[i];
                return 1;
            }
    return 0;
}

int gfx_hdr_pick_facts(const VkSurfaceFormatKHR* fmts, uint32_t n, VkSurfaceFormatKHR* out, int sys,
                       float sdr_white, float headroom, int has_colorspace)
{
    const char* cfg = hdr_setting();
    plat_mutex_lock(&g_lock);
    snprintf(g_cfg, sizeof g_cfg, "%s", cfg);
    // A state of -1 (cannot tell) still allows HDR10. The format search comes last, so out is
    // written only when the result is 1.
    int on = !hdr_off(cfg) && sys != 0 && has_colorspace && hdr_find_format(fmts, n, out);
    uint32_t peak, white;
    hdr_figures(sdr_white, headroom, &peak, &white);
    g_white.store(white);
    g_peak.store(peak);
    // Logs only when the outcome flips; the initial -1 makes the first pick log too.
    if (on != g_logged) {
        g_logged = on;
        if (on)
            rt_log("gfx: HDR10 output, peak %u nits, paper white %u (QELT_HDR %s)", peak, white, cfg);
        else if (hdr_off(cfg))
            rt_log("gfx: SDR output (QELT_HDR off)");
        else if (sys != 0)
            rt_log("gfx: SDR output: the display offers no HDR10 format%s",
                   has_colorspace ? "" : " (no VK_EXT_swapchain_colorspace)");
        else
            rt_log("gfx: SDR output: the display is not in HDR");
    }
    // Stored after the pair, so a reader that sees the flag turn on does not get figures older
    // than this pick.
    g_on.store(on);
    plat_mutex_unlock(&g_lock);
    remember_system();
    return on;
}

int gfx_hdr_pick(const VkSurfaceFormatKHR* fmts, uint32_t n, VkSurfaceFormatKHR* out)
{
    float sdr_white = 0, headroom = 0;
    int sys = wsys_hdr(&sdr_white, &headroom);
    VkCtx* c = vk_ctx();
    return gfx_hdr_pick_facts(fmts, n, out, sys, sdr_white, headroom, c && c->has_colorspace);
}

int gfx_hdr_cfg_changed(void)
{
    char now[8];
    snprintf(now, sizeof now, "%s", hdr_setting());
    plat_mutex_lock(&g_lock);
    int changed = strcmp(now, g_cfg) != 0;
    plat_mutex_unlock(&g_lock);
    return changed;
}

void gfx_hdr_metadata(VkSwapchainKHR sc)
{
    VkCtx* c = vk_ctx();
    if (!g_on.load() || !c || !c->has_hdr_metadata)
        return;
    static std::atomic<PFN_vkSetHdrMetadataEXT> set{nullptr};
    PFN_vkSetHdrMetadataEXT fn = set.load();
    if (!fn) {
        fn = (PFN_vkSetHdrMetadataEXT)vkGetDeviceProcAddr(c->device, "vkSetHdrMetadataEXT");
        // A failed lookup is not cached, so the next call tries again.
        if (!fn)
            return;
        set.store(fn);
    }
    uint32_t peak = g_peak.load(), white = g_white.load();
    overrides(&peak, &white);
    VkHdrMetadataEXT md{};
    md.sType = VK_STRUCTURE_TYPE_HDR_METADATA_EXT;
    md.displayPrimaryRed = {0.708f, 0.292f};
    md.displayPrimaryGreen = {0.170f, 0.797f};
    md.displayPrimaryBlue = {0.131f, 0.046f};
    md.whitePoint = {0.3127f, 0.3290f};
    md.maxLuminance = (float)peak;
    md.minLuminance = 0.0f;
    md.maxContentLightLevel = (float)peak;
    md.maxFrameAverageLightLevel = (float)white;
    fn(c->device, 1, &sc, &md);
}

int gfx_hdr_output(uint16_t* peak, uint16_t* white)
{
    if (g_on.load()) {
        uint32_t mp = g_peak.load(), mw = g_white.load();
        uint32_t p = mp, w = mw;
        overrides(&p, &w);
        remember_system();
        plat_mutex_lock(&g_lock);
        // Logs only when overrides alter the measured pair and the result differs from the last
        // one logged.
        if ((p != g_told_peak || w != g_told_white) && (p != mp || w != mw)) {
            g_told_peak = p;
            g_told_white = w;
            rt_log("gfx: HDR to the game: peak %u nits, paper white %u (system %u, %u)", p, w, mp, mw);
        }
        plat_mutex_unlock(&g_lock);
        *peak = u16_of(p);
        *white = u16_of(w);
        return 1;
    }
    if (__atomic_load_n(&g_fake_knob, __ATOMIC_ACQUIRE) < 0)
        __atomic_store_n(&g_fake_knob, rt_knob("HDR_FAKE", "0"), __ATOMIC_RELEASE);
    // Reports HDR with the default figures although the output is SDR.
    if (rt_knob_now(g_fake_knob)) {
        *peak = PEAK_DEFAULT;
        *white = WHITE_DEFAULT;
        return 1;
    }
    *peak = 0;
    *white = WHITE_DEFAULT;
    return 0;
}

float gfx_hdr_headroom(void)
{
    uint32_t peak, white;
    if (g_on.load()) {
        peak = g_peak.load();
        white = g_white.load();
    } else {
        const char* v = cfg_get("QELT_HDR_SYSTEM");
        unsigned p = 0, w = 0;
        // With HDR10 off, the headroom comes from the pair remember_system saved; a missing,
        // malformed or zero pair returns 0. A saved "800/200" gives 4.
        if (!v || sscanf(v, "%u/%u", &p, &w) != 2 || p == 0 || w == 0)
            return 0.0f;
        peak = p;
        white = w;
    }
    overrides(&peak, &white);
    return white ? (float)peak / (float)white : 0.0f;
}

void gfx_hdr_to_srgb8(const uint8_t* in, uint8_t* out, size_t px, int a2r)
{
    uint16_t peak, white;
    gfx_hdr_output(&peak, &white);
    double W = white ? white : WHITE_DEFAULT;
    // Every 10-bit code once through the PQ curve, relative to paper white.
    double lin[1024];
    // The table spares a pow per channel and pixel. Dividing by W makes paper white 1.0, so
    // brighter values clip to 255 later.
    for (int i = 0; i < 1024; i++)
        lin[i] = pq_nits(i / 1023.0) / W;
    for (size_t i = 0; i < px; i++) {
        uint32_t v;
        memcpy(&v, in + 4 * i, 4);
        uint32_t lo = v & 0x3FF, mid = v >> 10 & 0x3FF, hi = v >> 20 & 0x3FF;
        // A2B10G10R10 keeps red in the low ten bits, A2R10G10B10 keeps blue there; green is in the
        // middle in both.
        double r = lin[a2r ? hi : lo], g = lin[mid], b = lin[a2r ? lo : hi];
        // Linear BT.2020 to BT.709. Each row sums to about 1, so greys stay grey; colours outside
        // the smaller gamut go negative or above 1 and are clamped.
        double R = clamp01(1.6605 * r - 0.5876 * g - 0.0728 * b);
        double G = clamp01(-0.1246 * r + 1.1329 * g - 0.0083 * b);
        double B = clamp01(-0.0182 * r - 0.1006 * g + 1.1187 * b);
        uint8_t* o = out + 4 * i;
        o[0] = srgb8(R);
        o[1] = srgb8(G);
        o[2] = srgb8(B);
        o[3] = 255;
    }
}

int gfx_hdr_expected(void* sdl_window)
{
    if (hdr_off(hdr_setting()))
        return 0;
    float sdr_white = 0, headroom = 0;
    // Unknown (-1) counts as expected. Formats are not examined here, so the later pick may still
    // choose SDR.
    return wsys_hdr_of((SDL_Window*)sdl_window, &sdr_white, &headroom) != 0;
}
