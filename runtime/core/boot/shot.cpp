// Frame shots: the per-present hook with the QELT_SHOTS series, the pending
// requested shot and the end of a timed run, and the shot of the presented
// texture at full size. Texels come through the back end's texel reads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/diag/diag.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "platform/platform.h"
#include "sdk/fs/fs.h"

namespace {

// NVN formats a shot reads.
constexpr int kRgba8 = 37, kRgba8Srgb = 56, kRgb10a2 = 61, kBgra8 = 154, kBgra8Srgb = 156;
constexpr uint32_t kSeriesW = 480, kSeriesH = 270;

char* shot_req;

// The series settings, read on the first present and then only read.
struct Series {
    ShotSeries s;
    int full;
    const char* dir;
};
PlatOnce g_once;
Series g_series;
// Monotonic time of the first present (ns), 0 before it.
std::atomic<uint64_t> g_t0{0};
// An end asked for by rt_end_request: the exit code + 1, 0 when none.
std::atomic<int> g_end{0};

void series_init(void*)
{
    g_series.full = cfg_get("QELT_SHOTS_FULL") != nullptr;
    shot_series_parse(cfg_get("QELT_SHOTS"), &g_series.s);
    const char* d = cfg_get("QELT_SHOTS_DIR");
    g_series.dir = d && d[0] ? d : ".";
    if (g_series.s.hi)
        plat_file_mkdir_p(g_series.dir);
}

int is_bgra(int f) { return f == kBgra8 || f == kBgra8Srgb; }

// Level 0 of the texture as tightly packed rows of 4-byte texels, after the
// GPU finished everything submitted; free() it. oom is the fatal message when
// memory cannot be had.
uint8_t* read_whole(const tex_t* t, const char* oom)
{
    uint32_t w = t->d.width, h = t->d.height;
    uint64_t n = 4ull * w * h;
    uint8_t* px = (uint8_t*)malloc(n ? n : 1);
    if (!px)
        rt_fatal("%s", oom);
    GfxBackend* b = gfx_backend();
    if (gfx_replay_async(b))
        b->finish();
    view_t v{};
    NVNcopyRegion r{};
    r.width = (int32_t)w;
    r.height = (int32_t)h;
    r.depth = 1;
    b->read_texels(t, &v, &r, px, 4ull * w, n);
    return px;
}

void series_shot(const tex_t* t, uint64_t count)
{
    int f = t->d.format;
    if (f != kRgba8 && f != kRgba8Srgb && !is_bgra(f))
        return;
    uint32_t w = t->d.width, h = t->d.height;
    uint32_t ow = g_series.full ? w : kSeriesW, oh = g_series.full ? h : kSeriesH;
    const char* oom = "boot: out of memory for a QELT_SHOTS frame";
    int len = snprintf(nullptr, 0, "%s/f%05llu.png", g_series.dir, (unsigned long long)count);
    char* path = (char*)malloc((size_t)len + 1);
    uint64_t bytes = 4ull * ow * oh;
    uint8_t* out = (uint8_t*)malloc(bytes ? bytes : 1);
    if (!path || !out)
        rt_fatal("%s", oom);
    snprintf(path, (size_t)len + 1, "%s/f%05llu.png", g_series.dir, (unsigned long long)count);
    uint8_t* src = read_whole(t, oom);
    shot_shrink(src, w, h, out, ow, oh, is_bgra(f));
    free(src);
    rt_write_png(path, out, ow, oh);  // one that cannot be written is logged and skipped
    free(out);
    free(path);
}

// Median, p99 and maximum of the brightest 10-bit colour channel of n RGB10A2
// texels (little-endian words, red in the low bits).
void hdr_levels(const uint8_t* px, uint64_t n, unsigned* median, unsigned* p99, unsigned* max)
{
    uint64_t hist[1024] = {};
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t* p = px + 4 * i;
        uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        uint32_t r = v & 0x3FF, g = (v >> 10) & 0x3FF, b = (v >> 20) & 0x3FF;
        uint32_t m = r > g ? r : g;
        hist[m > b ? m : b]++;
    }
    // The code at a rank (from 0) of the values in ascending order.
    auto at_rank = [&hist](uint64_t rank) {
        uint64_t seen = 0;
        for (unsigned c = 0; c < 1024; c++) {
            seen += hist[c];
            if (seen > rank)
                return c;
        }
        return 0u;
    };
    *median = at_rank(n / 2);
    *p99 = at_rank(n * 99 / 100);
    *max = 0;
    for (unsigned c = 0; c < 1024; c++)
        if (hist[c])
            *max = c;
}

[[noreturn]] void timed_run_end(const tex_t* t)
{
    const RtConfig* cfg = rt_config();
    int code = 0;
    if (cfg->shot && !save_shot(t, cfg->shot))
        code = 1;  // the run asked for a picture and has none: not a pass
    GfxStats g = gfx_stats();
    rt_logf("boot: frames %llu presented (nvn calls %llu, distinct %llu, unimplemented %llu, validation errors "
            "%llu, shader failures %llu, draws skipped %llu)\n",
            (unsigned long long)g.frames, (unsigned long long)g.nvn_calls, (unsigned long long)g.nvn_distinct,
            (unsigned long long)g.unimplemented, (unsigned long long)g.validation_errors,
            (unsigned long long)g.shader_failures, (unsigned long long)g.draws_skipped);
    if (code == 0)
        stats_line();
    fflush(stdout);
    fflush(stderr);
    fs_save_flush();
    prof_write();
    // The pipeline caches are saved by the exit work that plat_exit runs.
    fflush(stderr);
    plat_exit(code);
}

}  // namespace

void rt_shot_request(const char* path)
{
    char* p = strdup(path);
    if (!p)
        rt_fatal("boot: out of memory for the shot");
    free(__atomic_exchange_n(&shot_req, p, __ATOMIC_ACQ_REL));
}

char* rt_shot_take(void) { return __atomic_exchange_n(&shot_req, (char*)nullptr, __ATOMIC_ACQ_REL); }

int save_shot(const tex_t* t, const char* path)
{
    int f = t->d.format;
    if (f != kRgba8 && f != kRgba8Srgb && f != kRgb10a2 && !is_bgra(f))
        rt_fatal("boot: --shot supports 8-bit RGBA and BGRA and the HDR RGB10A2 targets, the presented texture has "
                 "NVN format %#x",
                 (unsigned)f);
    uint32_t w = t->d.width, h = t->d.height;
    uint64_t n = (uint64_t)w * h;
    uint8_t* px = read_whole(t, "boot: out of memory for the shot");
    if (f == kRgb10a2) {
        unsigned median, p99, max;
        hdr_levels(px, n, &median, &p99, &max);
        rt_log("boot: shot of RGB10A2, brightest channel of each pixel in 10-bit codes: median %u, p99 %u, max %u",
               median, p99, max);
        gfx_hdr_to_srgb8(px, px, n, 0);
    } else if (is_bgra(f)) {
        // The texels as the target holds them, alpha included (series shots
        // are the opaque pictures).
        for (uint64_t i = 0; i < n; i++) {
            uint8_t* p = px + 4 * i;
            uint8_t r = p[0];
            p[0] = p[2];
            p[2] = r;
        }
    }
    int ok = rt_write_png(path, px, w, h);
    free(px);
    if (ok)
        rt_logf("boot: shot %s (%ux%u)\n", path, w, h);
    return ok;
}

void rt_frame_presented(const tex_t* t, uint64_t presents)
{
    plat_once(&g_once, series_init, nullptr);
    if (g_series.s.hi &&
        shot_series_due(&g_series.s, presents, g_series.s.world ? frame_step_world_us() : -1))
        series_shot(t, presents);
    if (char* p = rt_shot_take()) {
        save_shot(t, p);
        free(p);
    }
    if (int end = g_end.load(std::memory_order_acquire)) {
        fflush(stdout);
        plat_exit(end - 1);  // the exit work commits saves and writes the profiles
    }
    const RtConfig* cfg = rt_config();
    if (cfg->seconds == 0)
        return;
    if (!g_t0.load(std::memory_order_relaxed)) {
        uint64_t zero = 0, now = plat_now_ns();
        g_t0.compare_exchange_strong(zero, now ? now : 1);
    }
    int64_t el = frame_step_world_us();
    if (el < 0)
        el = (int64_t)((plat_now_ns() - g_t0.load()) / 1000);
    if (cfg->seconds * 1e6 > (double)el)
        return;
    timed_run_end(t);
}

void rt_end_request(int code)
{
    int none = 0;
    g_end.compare_exchange_strong(none, code + 1, std::memory_order_acq_rel);
}

void rt_shot_test_reset(void)
{
    g_end.store(0);
    __atomic_store_n(&g_once.state, 0u, __ATOMIC_RELEASE);
    g_series = Series{};
    g_t0.store(0);
    free(rt_shot_take());
}

int shot_series_parse(const char* v, ShotSeries* s)
{
    memset(s, 0, sizeof *s);
    if (!v || !v[0])
        return 0;
    if (v[0] == 'w') {
        double lo, hi, step;
        char tail;
        if (sscanf(v + 1, "%lf-%lf:%lf%c", &lo, &hi, &step, &tail) != 3 || !(step > 0) || !(lo >= 0) || !(hi >= 0))
            return 0;
        s->world = 1;
        s->lo = (uint64_t)(lo * 1e6 + 0.5);
        s->hi = (uint64_t)(hi * 1e6 + 0.5);
        s->step = (uint64_t)(step * 1e6 + 0.5);
        if (s->step == 0 || s->hi == 0) {
            memset(s, 0, sizeof *s);
            return 0;
        }
        s->next = s->lo;
        return 1;
    }
    unsigned long long lo, hi, step;
    char tail;
    if (sscanf(v, "%llu-%llu:%llu%c", &lo, &hi, &step, &tail) != 3 || step == 0 || hi == 0)
        return 0;
    s->lo = lo;
    s->hi = hi;
    s->step = step;
    return 1;
}

int shot_series_due(ShotSeries* s, uint64_t count, int64_t world_us)
{
    if (s->hi == 0)
        return 0;
    if (s->world) {
        if (world_us < 0 || (uint64_t)world_us < s->next || s->next > s->hi)
            return 0;
        while (s->next <= (uint64_t)world_us)
            s->next += s->step;
        return 1;
    }
    return count >= s->lo && count <= s->hi && (count - s->lo) % s->step == 0;
}

void shot_shrink(const uint8_t* src, uint32_t W, uint32_t H, uint8_t* dst, uint32_t ow, uint32_t oh, int swap_rb)
{
    for (uint32_t y = 0; y < oh; y++) {
        uint64_t y0 = (uint64_t)H * y / oh, y1 = (uint64_t)H * (y + 1) / oh;
        if (y1 < y0 + 1)
            y1 = y0 + 1;
        for (uint32_t x = 0; x < ow; x++) {
            uint64_t x0 = (uint64_t)W * x / ow, x1 = (uint64_t)W * (x + 1) / ow;
            if (x1 < x0 + 1)
                x1 = x0 + 1;
            uint64_t sum[3] = {0, 0, 0}, n = 0;
            for (uint64_t yy = y0; yy < y1 && yy < H; yy++)
                for (uint64_t xx = x0; xx < x1 && xx < W; xx++) {
                    const uint8_t* p = src + 4 * (yy * W + xx);
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                    n++;
                }
            uint8_t* o = dst + 4 * ((uint64_t)y * ow + x);
            if (n == 0)
                n = 1;
            o[0] = (uint8_t)(sum[swap_rb ? 2 : 0] / n);
            o[1] = (uint8_t)(sum[1] / n);
            o[2] = (uint8_t)(sum[swap_rb ? 0 : 2] / n);
            o[3] = 255;
        }
    }
}
