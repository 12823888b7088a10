// The written-range share of chunked recording.
//
// The written-range share lets exactly one chunk worker of a submission
// register the write-back of a range.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "platform/platform.h"

namespace {

// ---- The written-range share --------------------------------------------------------------
struct WKey {
    uint64_t addr, size;   // size 0: empty
};
struct WShare {
    PlatMutex lock;
    std::atomic<uint64_t> fence;   // 0: sharing off
    WKey* slot;
    // cap is 0 or a power of two, because probing wraps with cap - 1; n counts the filled slots.
    uint32_t cap, n;
};
WShare wshare;

uint32_t wshare_home(uint64_t addr, uint64_t size, uint32_t cap)
{
    return (uint32_t)(((addr ^ size * 0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull) >> 32) & (cap - 1);
}

void wshare_insert(WKey* slot, uint32_t cap, WKey k)
{
    for (uint32_t i = wshare_home(k.addr, k.size, cap);; i = (i + 1) & (cap - 1))
        if (!slot[i].size) {
            slot[i] = k;
            return;
        }
}

void wshare_grow(void)
{
    uint32_t cap = wshare.cap ? wshare.cap * 2 : 1024;
    WKey* s = (WKey*)calloc(cap, sizeof(WKey));
    if (!s)
        rt_fatal("vk: out of memory (written ranges)");
    for (uint32_t i = 0; i < wshare.cap; i++)
        if (wshare.slot[i].size)
            wshare_insert(s, cap, wshare.slot[i]);
    free(wshare.slot);
    wshare.slot = s;
    wshare.cap = cap;
}

}  // namespace

// Empties the table and names the fence whose ranges are shared next; storing 0 turns sharing off.
// The slot memory is kept for the next fence.
void vk_exec_wshare_set(uint64_t fence)
{
    int m = vk_exec_knobs().par_wshare;
    int on = m && rt_knob_now(m);
    plat_mutex_lock(&wshare.lock);
    if (wshare.n)
        memset(wshare.slot, 0, (size_t)wshare.cap * sizeof(WKey));
    wshare.n = 0;
    wshare.fence.store(on ? fence : 0, std::memory_order_release);
    plat_mutex_unlock(&wshare.lock);
}

// Returns 1 to the first caller with exactly this addr and size under the current fence and 0 to
// later ones. Ranges that overlap but differ count as different. A zero size, a zero fence or a
// fence that is not the current one gives 1 without touching the table.
int vk_exec_wshare_owner(uint64_t fence, uint64_t addr, uint64_t size)
{
    if (!size || !fence || wshare.fence.load(std::memory_order_acquire) != fence)
        return 1;
    plat_mutex_lock(&wshare.lock);
    int own = 1;
    // The first load ran without the lock, so vk_exec_wshare_set may have changed the fence since;
    // own then stays 1 and nothing is entered.
    if (wshare.fence.load(std::memory_order_relaxed) == fence) {
        // Keeps the table at most half full, so a probe meets an empty slot and ends: with cap
        // 1024, n = 511 still fits and n = 512 grows it to 2048.
        if (wshare.cap < 2 * wshare.n + 2)
            wshare_grow();
        for (uint32_t i = wshare_home(addr, size, wshare.cap);; i = (i + 1) & (wshare.cap - 1)) {
            WKey& k = wshare.slot[i];
            if (!k.size) {
                k = {addr, size};
                wshare.n++;
                break;
            }
            if (k.addr == addr && k.size == size) {
                own = 0;
                break;
            }
        }
    }
    plat_mutex_unlock(&wshare.lock);
    return own;
}
