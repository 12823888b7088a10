// The spill sweep: the thread "mem spill" offers the pages of old lazy pools
// (no Vulkan backing yet) to guest memory's scratch-file spill, 2 MiB at a
// time and at a limited rate; a touch brings a spilled page back by itself.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "vk_mem_internal.h"

void (*spill_test_listed)(void);

namespace {

constexpr uint64_t STEP = 2ull << 20;

struct SpillCfg {
    uint32_t sweep_ms;   // between sweeps
    uint32_t age_ms;     // the youngest pool spilled
    uint32_t mib_s;      // rate limit, 0 = none
    int any;             // also pools the CPU may access
};

struct Cand {
    const pool_t* key;
    uint64_t lo, hi;
};

Cand* cands;
int ncands, cap_cands;
std::atomic<int> started;
int64_t logged[5];
PlatMutex sweep_lock;   // one sweep at a time (the thread, a test's sweep)

// The settings as the sweep uses them, copied from the record each time it
// is read (spill_settings_read): the sweep's thread outlives a device, whose
// creation writes the record again.
std::atomic<uint32_t> s_sweep_ms{5000}, s_age_ms{10000}, s_mib_s{32};
std::atomic<int> s_any{0};

SpillCfg settings(void)
{
    vk_mem_knobs();   // read once (which copies them); after that only a flag is read
    return SpillCfg{s_sweep_ms.load(std::memory_order_relaxed), s_age_ms.load(std::memory_order_relaxed),
                    s_mib_s.load(std::memory_order_relaxed), s_any.load(std::memory_order_relaxed)};
}

// A record the sweep may spill.
bool spillable(const PoolRec* r, int any)
{
    return r && r->kind == POOL_KIND_ORDINARY && r->lazy && (any || (r->flags & POOL_CPU_NO_ACCESS));
}

// The candidates: old lazy pools. Takes pool_lock shared.
void list_candidates(uint32_t now_ms, const SpillCfg& s)
{
    ncands = 0;
    plat_mutex_lock_shared(&pool_lock);
    for (int i = 0; i < pool_index.n; i++) {
        const PoolRec* r = (const PoolRec*)pool_index.e[i].buf;
        if (!spillable(r, s.any) || (uint32_t)(now_ms - r->born_ms) < s.age_ms)
            continue;
        if (ncands == cap_cands) {
            int nc = cap_cands ? cap_cands * 2 : 64;
            Cand* n = (Cand*)realloc(cands, sizeof(Cand) * (size_t)nc);
            if (!n)
                rt_fatal("vk: out of memory for the spill sweep");
            cands = n;
            cap_cands = nc;
        }
        cands[ncands++] = Cand{r->key, r->lo, r->lo + r->size};
    }
    plat_mutex_unlock_shared(&pool_lock);
}

// Another pool's own device memory lies over guest pages of [a, hi) (a
// placed map or a host-pointer import): the GPU uses those very pages, which
// must not be dropped. pool_lock held.
bool under_own_memory(uint64_t a, uint64_t hi)
{
    const pidx* x = &pool_index;
    for (int i = pidx_upper(x, (uintptr_t)hi) - 1; i >= 0 && x->maxhi[i] > a; i--) {
        const PoolRec* o = (const PoolRec*)x->e[i].buf;
        if (o && o->kind == POOL_KIND_ORDINARY && o->mem && o->import_lo < hi && a < o->import_hi)
            return true;
    }
    return false;
}

// One step [a, end) of candidate c: spilled only while it is still the same
// lazy pool and neither an arena page of a live pool nor another pool's own
// memory lies in it. Takes pool_lock shared.
uint64_t step(const Cand& c, uint64_t a, uint64_t end, int any)
{
    uint64_t now = 0;
    vk_mem_changed(a, end - a, 0, &now);   // pages written since the last look keep their stamp
    uint64_t bytes = 0;
    plat_mutex_lock_shared(&pool_lock);
    const pidx_ent* e = pidx_find(&pool_index, (uintptr_t)a, 1);
    const PoolRec* r = e ? (const PoolRec*)e->buf : nullptr;
    if (e && e->key == c.key && spillable(r, any)) {
        // A pool initialized again smaller keeps its key: never past its end.
        uint64_t hi = end < (uint64_t)e->hi ? end : (uint64_t)e->hi;
        if (hi > a && !zc_in_use(a, hi) && !under_own_memory(a, hi))
            bytes = mem_spill(a, hi);
    }
    plat_mutex_unlock_shared(&pool_lock);
    return bytes;
}

double mib(int64_t pages) { return pages * 4096.0 / 1048576.0; }

// The pause between sweeps follows the settings record as it is now (each
// device reads it again), in naps of at most 50 ms: a shorter pause set after
// the thread started takes effect within one nap, not after the old pause.
void sweep_main(void*)
{
    uint64_t last = plat_now_ns();
    for (;;) {
        uint32_t every = settings().sweep_ms;
        plat_sleep_ms(every < 1 ? 1 : every < 50 ? every : 50);
        uint64_t now = plat_now_ns();
        if (now - last < (uint64_t)settings().sweep_ms * 1000000u)
            continue;
        spill_sweep();
        last = plat_now_ns();
    }
}

}  // namespace

uint32_t spill_pace_ms(uint64_t start_ns, uint64_t now_ns, uint64_t total, uint32_t mib_s)
{
    if (!mib_s || !total)
        return 0;
    // total * 10^9 / (rate * 2^20) without overflow for any 64-bit total.
    unsigned __int128 due = (unsigned __int128)start_ns +
                            (unsigned __int128)total * 1000000000u / ((unsigned __int128)mib_s << 20);
    if (due <= (unsigned __int128)now_ns + 1000000u)
        return 0;
    unsigned __int128 ms = (due - now_ns + 999999u) / 1000000u;
    return ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
}

uint64_t spill_sweep(void)
{
    const SpillCfg& s = settings();
    plat_mutex_lock(&sweep_lock);
    list_candidates((uint32_t)(plat_now_ns() / 1000000), s);
    if (spill_test_listed)
        spill_test_listed();
    uint64_t start = plat_now_ns(), total = 0, in_steps = 0;
    for (int i = 0; i < ncands; i++) {
        const Cand c = cands[i];
        for (uint64_t a = c.lo; a < c.hi;) {
            uint64_t end = a + STEP < c.hi ? a + STEP : c.hi;
            uint64_t t0 = plat_now_ns();
            uint64_t bytes = step(c, a, end, s.any);
            uint64_t t1 = plat_now_ns();
            total += bytes;
            in_steps += t1 - t0;
            if (bytes) {
                uint32_t ms = spill_pace_ms(start, t1, total, s.mib_s);
                if (ms)
                    plat_sleep_ms(ms);
            }
            a = end;
        }
    }
    int64_t now[5];
    mem_spill_stats(now);
    if (memcmp(now, logged, sizeof now) != 0) {
        double hold = mem_spill_hold_max_us() / 1000.0;
        rt_log("mem: spill: %.1f MiB out now (+%.1f this sweep, %d pools, %.1f ms in steps over %.1f s, longest lock "
               "%.2f ms); so far spilled %.1f MiB (all-zero %.1f), filled back by an access %.1f MiB, by a thaw %.1f "
               "MiB",
               mib(now[0]), total / 1048576.0, ncands, in_steps / 1e6, (plat_now_ns() - start) / 1e9, hold,
               mib(now[1]), mib(now[2]), mib(now[3]), mib(now[4]));
        memcpy(logged, now, sizeof now);
    }
    plat_mutex_unlock(&sweep_lock);
    return total;
}

void vk_mem_spill_start(void)
{
    if (started.exchange(1, std::memory_order_acq_rel))
        return;
    if (!mem_spill_on())
        return;
    if (!plat_thread_spawn(sweep_main, nullptr, "mem spill", 0))
        rt_log("mem: QELT_MEM_SPILL: no sweep thread, nothing spilled");
}

void spill_settings_read(void)
{
    const VkMemKnobs& k = vk_mem_knobs();
    s_sweep_ms.store(k.spill_sweep_ms, std::memory_order_relaxed);
    s_age_ms.store(k.spill_age_ms, std::memory_order_relaxed);
    s_mib_s.store(k.spill_mib_s, std::memory_order_relaxed);
    s_any.store(k.spill_any, std::memory_order_relaxed);
}
