// GPU timestamps of submissions: a pair of timestamps around every part and
// prologue, read on the completion thread; the union of the intervals is the
// GPU busy time of the frame accounting.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync_int.h"

namespace {

// Each submission borrows one pair of queries from a ring: opening resets the pair and writes its
// first timestamp, closing writes the second and queues a read on the submission's fence, and the
// read callback adds up the time and gives the pair back. Setup happens at start or at a later
// open, once GPU timing or the timeline asks for it. The totals are atomics that the callback
// fills and the statistics function drains.
constexpr uint32_t PAIRS = 1024;

struct TsRead {
    uint32_t pair;
    uint64_t fence;
};

std::atomic<int> ts_state{0};  // 0 not set up, 1 on, -1 unavailable (read by the frame accounting)
VkQueryPool ts_pool;
double ts_period;
uint64_t ts_mask;
uint32_t ts_next;
// A pair's flag is 1 from its open until its read or drop; only then may its queries be reset.
std::atomic<uint8_t> ts_busy[PAIRS];
int ts_cur = -1;
uint64_t ts_last_end;         // completion thread only
VkCtx* ts_ctx;
std::atomic<int64_t> ts_missed{0}, ts_busy_ns{0}, ts_parts{0};

void ts_setup(VkCtx* c)
{
    // Marked unavailable first, so each early return below leaves it so and later opens do not try
    // again.
    ts_state = -1;
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &n, nullptr);
    uint32_t bits = 0;
    if (c->gfx_family < n) {
        VkQueueFamilyProperties* fp = (VkQueueFamilyProperties*)calloc(n, sizeof *fp);
        if (!fp)
            rt_fatal("vk: out of memory");
        vkGetPhysicalDeviceQueueFamilyProperties(c->phys, &n, fp);
        bits = fp[c->gfx_family].timestampValidBits;
        free(fp);
    }
    float period = c->props.limits.timestampPeriod;
    // Written as a negation so that a NaN period is refused too.
    if (!bits || !(period > 0)) {
        rt_log("vk: no GPU timestamps on this queue (valid bits %u, period %.3f ns): the perf line shows no GPU time",
               bits, (double)period);
        return;
    }
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 2 * PAIRS;
    VkResult r = vkCreateQueryPool(c->device, &qi, nullptr, &ts_pool);
    if (r != VK_SUCCESS) {
        ts_pool = VK_NULL_HANDLE;
        rt_log("vk: timestamp query pool failed (%d): the perf line shows no GPU time", (int)r);
        return;
    }
    ts_period = period;
    ts_mask = vk_ts_mask_of(bits);
    ts_state = 1;
}

void ts_read_cb(void* arg)
{
    TsRead* t = (TsRead*)arg;
    uint64_t v[2] = {0, 0};
    // Without a wait flag the call returns VK_NOT_READY rather than blocking, and the part counts
    // as missed.
    VkResult r = ts_ctx && ts_pool ? vkGetQueryPoolResults(ts_ctx->device, ts_pool, 2 * t->pair, 2, sizeof v, v,
                                                           sizeof v[0], VK_QUERY_RESULT_64_BIT)
                                   : VK_NOT_READY;
    if (r != VK_SUCCESS) {
        ts_missed++;
    } else {
        uint64_t b = v[0] & ts_mask, e = v[1] & ts_mask;
        uint64_t ticks = vk_ts_busy_ticks(b, e, &ts_last_end);
        if (ticks == UINT64_MAX) {
            ts_missed++;
        } else {
            // Zero ticks means the interval lay wholly inside time already counted: it adds no
            // busy time but still counts as a part.
            if (ticks) {
                uint64_t ns = (uint64_t)((double)ticks * ts_period);
                ts_busy_ns += (int64_t)ns;
                perf_gpu_busy(ns);
            }
            vk_hook(vk_device_hooks.tl_gpu, t->fence, b, e);
            ts_parts++;
        }
    }
    // The release pairs with the acquire in vk_ts_open: a pair is reset only after its results
    // were read.
    ts_busy[t->pair].store(0, std::memory_order_release);
    free(t);
}

void gpu_stats(PerfGpu* out)
{
    out->have_gpu = ts_state == 1;
    // The exchanges hand over what gathered since the previous call and restart from zero.
    out->gpu_ns = (uint64_t)ts_busy_ns.exchange(0);
    out->gpu_parts = (uint64_t)ts_parts.exchange(0);
    out->gpu_missed = (uint64_t)ts_missed.exchange(0);
    uint64_t used = 0, budget = 0;
    int exact = 0;
    out->have_vram = vk_hook(vk_device_hooks.mem_vram, &used, &budget, &exact);
    out->vram_used = used;
    out->vram_budget = budget;
    out->vram_exact = exact;
}

} // namespace

uint64_t vk_ts_busy_ticks(uint64_t begin, uint64_t end, uint64_t* last_end)
{
    if (end < begin)
        return UINT64_MAX;
    uint64_t from = begin > *last_end ? begin : *last_end;
    uint64_t ticks = end > from ? end - from : 0;
    if (end > *last_end)
        *last_end = end;
    return ticks;
}

// 36 valid bits give 0xfffffffff; 64 is handled apart because shifting by the full width is
// undefined.
uint64_t vk_ts_mask_of(uint32_t valid_bits) { return valid_bits >= 64 ? ~0ull : (1ull << valid_bits) - 1; }

void vk_ts_start(VkCtx* c)
{
    ts_ctx = c;
    if (ts_state == 0 && (perf_gpu_timing() || vk_hook(vk_device_hooks.tl_on)))
        ts_setup(c);
    perf_gpu_stats = gpu_stats;
}

int vk_ts_open(VkCommandBuffer cb)
{
    if (ts_state == 0 && ts_ctx && (perf_gpu_timing() || vk_hook(vk_device_hooks.tl_on)))
        ts_setup(ts_ctx);
    if (ts_state != 1)
        return -1;
    uint32_t p = ts_next % PAIRS;
    // The ring is full when its oldest pair is still in flight: ts_next stays put, so the next
    // open tries this pair again.
    if (ts_busy[p].load(std::memory_order_acquire)) {
        ts_missed++;
        return -1;
    }
    ts_busy[p].store(1, std::memory_order_relaxed);
    ts_next++;
    rc_vkCmdResetQueryPool(cb, ts_pool, 2 * p, 2);
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, ts_pool, 2 * p);
    return (int)p;
}

void vk_ts_close(VkCommandBuffer cb, int pair, uint64_t fence)
{
    if (pair < 0)
        return;
    // Pair 3 owns queries 6 (begin) and 7 (end).
    rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, ts_pool, 2 * (uint32_t)pair + 1);
    TsRead* t = (TsRead*)malloc(sizeof *t);
    if (!t)
        rt_fatal("vk: out of memory");
    t->pair = (uint32_t)pair;
    t->fence = fence;
    // The callback owns t from here and frees it.
    vk_completion_add(fence, ts_read_cb, t);
}

void vk_ts_begin(VkCommandBuffer cb) { ts_cur = vk_ts_open(cb); }

void vk_ts_end(VkCommandBuffer cb, uint64_t fence)
{
    vk_ts_close(cb, ts_cur, fence);
    ts_cur = -1;
}

int vk_ts_pending(void) { return ts_cur >= 0; }

void vk_ts_drop(void)
{
    if (ts_cur >= 0)
        ts_busy[ts_cur].store(0, std::memory_order_release);
    ts_cur = -1;
}

void vk_ts_shutdown(VkCtx* c)
{
    perf_gpu_stats = nullptr;
    if (ts_pool && c)
        vkDestroyQueryPool(c->device, ts_pool, nullptr);
    ts_pool = VK_NULL_HANDLE;
    ts_state = 0;
    ts_last_end = 0;
    ts_cur = -1;
    ts_ctx = nullptr;
    for (uint32_t i = 0; i < PAIRS; i++)
        ts_busy[i].store(0);
}
