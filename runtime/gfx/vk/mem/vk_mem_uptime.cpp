// GPU timing of upload batches (QELT_UPLOAD_TIME): two timestamps per batch,
// read at retirement; the longest batch so far and any over 50 ms are logged
// with the code that recorded into them. Every call comes under the upload
// lock, which serialises this state.
#include <stdio.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk_rec.h"
#include "vk_mem_internal.h"

namespace {

// A slot is a pair of queries, 2 * s for the start and 2 * s + 1 for the end, plus one row of
// callers. vk_uptime_begin takes it and vk_uptime_done frees it, so at most 64 batches are timed
// at once.
constexpr int SLOTS = 64;
constexpr int CALLERS = 6;

struct Caller {
    uintptr_t at;
    uint32_t n;
};

// -1 until the first batch reads the knob, then zero for off and nonzero for on.
int g_uptime_on = -1;
VkQueryPool pool;
uint8_t busy[SLOTS];
Caller callers[SLOTS][CALLERS];
double max_ms;
int timed_any;   // a batch was timed: max_ms holds its length

}   // namespace

int vk_uptime_begin(VkCommandBuffer cb)
{
    if (g_uptime_on < 0) {
        g_uptime_on = vk_mem_knobs().upload_time;
        if (g_uptime_on) {
            VkCtx* c = vk_ctx();
            VkQueryPoolCreateInfo qi{};
            qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
            qi.queryCount = 2 * SLOTS;
            if (!c || vkCreateQueryPool(c->device, &qi, nullptr, &pool) != VK_SUCCESS) {
                pool = VK_NULL_HANDLE;
                g_uptime_on = 0;
            }
            rt_log("vk: QELT_UPLOAD_TIME: upload batches over 50 ms of GPU logged%s",
                   g_uptime_on ? "" : " (no query pool: off)");
        }
    }
    if (!g_uptime_on)
        return -1;
    int s = 0;
    while (s < SLOTS && busy[s])
        s++;
    // With the slots used up the batch goes untimed: the other calls accept -1 and do nothing.
    if (s == SLOTS)
        return -1;
    busy[s] = 1;
    memset(callers[s], 0, sizeof callers[s]);
    // Vulkan wants a query reset before it is written again, so the reset is recorded ahead of the
    // first timestamp.
    rc_vkCmdResetQueryPool(cb, pool, 2 * s, 2);
    rc_vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, pool, 2 * s);
    return s;
}

void vk_uptime_call(int slot, uintptr_t at)
{
    if (slot < 0)
        return;
    for (Caller& e : callers[slot]) {
        // Entries fill from the front, so a zero address marks the end of the list and is claimed
        // for a new caller. A seventh distinct address finds no entry and goes uncounted.
        if (e.at == at || !e.at) {
            e.at = at;
            e.n++;
            return;
        }
    }
}

void vk_uptime_end(VkCommandBuffer cb, int slot)
{
    if (slot >= 0)
        rc_vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 2 * slot + 1);
}

void vk_uptime_done(int slot, uint64_t seq, uint64_t stg, uint64_t texels, uint32_t calls)
{
    if (slot < 0)
        return;
    busy[slot] = 0;
    VkCtx* c = vk_ctx();
    uint64_t v[2] = {0, 0};
    // Without the wait flag this returns VK_NOT_READY when a result is missing, and the batch is
    // then skipped rather than waited for.
    if (!c || vkGetQueryPoolResults(c->device, pool, 2 * slot, 2, sizeof v, v, sizeof v[0],
                                    VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
        return;
    // timestampPeriod is in nanoseconds per tick: 1,500,000 ticks at a period of 40 make 60 ms.
    double ms = (double)(v[1] - v[0]) * c->props.limits.timestampPeriod / 1e6;
    int longest = !timed_any || ms > max_ms;
    if (!longest && ms <= 50)
        return;
    if (longest) {
        max_ms = ms;
        timed_any = 1;
    }
    char who[513];
    size_t n = 0;
    who[0] = 0;
    for (const Caller& e : callers[slot]) {
        if (!e.at || n >= sizeof who - 1)
            break;
        char name[256];
        uintptr_t base = 0;
        if (!plat_module_of(e.at, name, sizeof name, &base)) {
            snprintf(name, sizeof name, "?");
            base = 0;
        }
        int w = snprintf(who + n, sizeof who - n, " %u from %s+%#llx;", e.n, name, (unsigned long long)(e.at - base));
        if (w < 0)
            break;
        // snprintf returns the length it wanted to write. A cut entry sets n to 512, the index of
        // the terminator, and the check at the top of the loop then stops.
        n += (size_t)w < sizeof who - n ? (size_t)w : sizeof who - 1 - n;
    }
    rt_log("vk: upload batch %llu: %.1f ms GPU%s: %.1f MiB staging, %.1f M ASTC texels, %u recordings:%s",
           (unsigned long long)seq, ms, longest ? " (longest so far)" : "", stg / 1048576.0, texels / 1e6, calls,
           n ? who : " none counted");
}

void vk_uptime_shutdown(VkCtx* c)
{
    // The pool may be destroyed only once the GPU has finished the command buffers that use it.
    if (pool)
        vkDestroyQueryPool(c->device, pool, nullptr);
    pool = VK_NULL_HANDLE;
    memset(busy, 0, sizeof busy);
    g_uptime_on = -1;   // decided again with the next device
    max_ms = 0;         // whose first timed batch is its longest so far
    timed_any = 0;
}
