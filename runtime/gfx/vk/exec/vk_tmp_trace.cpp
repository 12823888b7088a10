// The temporal upscaler's measurement traces: which scene draws and
// anti-aliasing passes a frame had (QELT_TEMPORAL_TRACE), the sizes of the
// blend draws and of the game's upscale dispatches (QELT_TEMPORAL_SIZES),
// and what the picture without the HUD saw late in a run (QELT_HL_TRACE).
// Each kind of line has its own limit for the run, so that a trace never
// floods the log; the counters are atomics, since any recording thread may
// trace.
#include <atomic>

#include "core/base/host.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp_internal.h"

namespace {

constexpr auto R = std::memory_order_relaxed;

// The first frame after which the HUD-less lines are traced.
constexpr uint64_t kHlAfter = 1900;

struct Trace {
    std::atomic<int> draws{0}, aa{0};
    std::atomic<uint64_t> blend[16], upscale[16];
    std::atomic<int> kept_first{0}, kept_more{0}, sampled{0}, seen{0}, redo{0};
};
Trace g_t;

// Takes one of limit lines: 1 while some are left.
bool take(std::atomic<int>& n, int limit)
{
    if (n.load(R) >= limit)
        return false;
    return n.fetch_add(1, R) < limit;
}

// Keeps key in the first free entry of seen: 1 when it is new and was kept,
// 0 when it is there already or seen is full. Keys are never 0 (a size of
// 0 x 0 into 0 x 0 is never traced).
bool first_sight(std::atomic<uint64_t> (&seen)[16], uint64_t key)
{
    for (auto& v : seen) {
        uint64_t cur = v.load(R);
        if (cur == key)
            return false;
        if (!cur) {
            if (v.compare_exchange_strong(cur, key, R))
                return true;
            if (cur == key)
                return false;
        }
    }
    return false;
}

bool d32(VkFormat f)
{
    return f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

bool hl_on(const VkTmpState& s, uint64_t frame)
{
    return s.hl_trace >= 0 && frame > kHlAfter;
}

}  // namespace

void vk_tmp_trace_draw(const VkExec* ex, uint64_t vs_hash, int jit)
{
    const VkTmpState& s = vk_tmp_state();
    if (s.trace <= 0)
        return;
    uint64_t f = s.frame.load(R), n = (uint64_t)s.trace;
    if (f != n && f != n + 1)
        return;
    if (!d32(ex->pass_depth) || ex->pass_w < 320 || ex->pass_h < 180 || !take(g_t.draws, 300))
        return;
    const p_bind_buf* u = ex->ubo[0];
    rt_log("temporal: draw f%llu pass %ux%u depth %p jdepth %p vs %016llx ubo sizes %llx %llx %llx %llx %llx jit %d",
           (unsigned long long)f, ex->pass_w, ex->pass_h, (void*)ex->depth.image, (void*)s.jdepth.load(R),
           (unsigned long long)vs_hash, (unsigned long long)u[0].size, (unsigned long long)u[1].size,
           (unsigned long long)u[2].size, (unsigned long long)u[3].size, (unsigned long long)u[4].size, jit);
}

void vk_tmp_trace_aa(const VkExec* ex, const uint8_t* key, uint64_t fnv)
{
    const VkTmpState& s = vk_tmp_state();
    if (s.trace <= 0)
        return;
    uint64_t f = s.frame.load(R);
    if (f < (uint64_t)s.trace || !take(g_t.aa, 1500))
        return;
    uint64_t k = fnv;
    if (key) {
        k = 0;
        for (int i = 0; i < 8; i++)
            k = k << 8 | key[i];
    }
    rt_log("temporal: trace frame %llu %s %016llx pass %ux%u", (unsigned long long)f, "fs-smaa",
           (unsigned long long)k, ex->pass_w, ex->pass_h);
}

void vk_tmp_trace_blend(const VkExec* ex, uint32_t w, uint32_t h, uint32_t tw, uint32_t th, int cam)
{
    const VkTmpState& s = vk_tmp_state();
    if (s.sizes <= 0 || !first_sight(g_t.blend, vk_tmp_pack_sizes(w, h, tw, th) | 1ull << 63))
        return;
    const float* vp = ex->has_vp ? ex->vp[0] : nullptr;
    rt_log("temporal: SMAA blend %ux%u into %ux%u at frame %llu, viewport %.0f,%.0f %.0fx%.0f, camera %d, done %d, "
           "split views %u, game upscale %ux%u",
           w, h, tw, th, (unsigned long long)s.frame.load(R), vp ? vp[0] : -1.0f, vp ? vp[1] : -1.0f,
           vp ? vp[2] : -1.0f, vp ? vp[3] : -1.0f, cam, s.done.load(R), s.split_views.load(R), s.up_w.load(R),
           s.up_h.load(R));
}

void vk_tmp_trace_upscale(uint32_t w, uint32_t h, uint32_t ow, uint32_t oh)
{
    const VkTmpState& s = vk_tmp_state();
    if (s.sizes <= 0 || !first_sight(g_t.upscale, vk_tmp_pack_sizes(w, h, ow, oh) | 1ull << 63))
        return;
    rt_log("temporal: the game's upscale %ux%u -> %ux%u at frame %llu (split views so far %u)", w, h, ow, oh,
           (unsigned long long)s.frame.load(R), s.split_views.load(R));
}

void vk_tmp_trace_hl_kept(uint32_t w, uint32_t h, uint64_t frame, VkImage dst)
{
    bool first = !g_t.kept_first.exchange(1, R);
    if (!first && !(hl_on(vk_tmp_state(), frame) && take(g_t.kept_more, 10)))
        return;
    rt_log("temporal: the upscaler's picture kept before the HUD (%ux%u) f%llu dst %p", w, h,
           (unsigned long long)frame, (void*)dst);
}

void vk_tmp_trace_hl_seen(uint64_t frame, uint64_t snap_frame)
{
    if (!hl_on(vk_tmp_state(), frame))
        return;
    if (snap_frame == frame) {
        if (take(g_t.sampled, 10))
            rt_log("temporal: hl sampled in f%llu", (unsigned long long)frame);
    } else if (take(g_t.seen, 20)) {
        rt_log("temporal: hl seen in f%llu, snap of f%llu", (unsigned long long)frame, (unsigned long long)snap_frame);
    }
}

void vk_tmp_trace_hl_redo(const VkExec* ex, uint64_t frame, VkImage dst, VkImage src, uint32_t snap_w,
                          uint32_t snap_h)
{
    if (vk_tmp_state().hl_trace <= 0 || frame <= kHlAfter || !take(g_t.redo, 40))
        return;
    const VkExecTarget& t = ex->color[0];
    rt_log("temporal: hl f%llu draw into %p %ux%u fmt %d ncolor %u depth %p layers %u samples %u is3d %d blocks %d "
           "level %u (dst %p, src %p, snap %ux%u)",
           (unsigned long long)frame, (void*)t.image, t.width, t.height, (int)t.format, ex->pass_ncolor,
           (void*)ex->depth.image, t.layers, t.samples, (int)t.is3d, (int)t.blocks, t.level, (void*)dst, (void*)src,
           snap_w, snap_h);
}

void vk_tmp_trace_test_reset(void)
{
    g_t.draws.store(0);
    g_t.aa.store(0);
    for (auto& v : g_t.blend)
        v.store(0);
    for (auto& v : g_t.upscale)
        v.store(0);
    for (auto* n : {&g_t.kept_first, &g_t.kept_more, &g_t.sampled, &g_t.seen, &g_t.redo})
        n->store(0);
}
