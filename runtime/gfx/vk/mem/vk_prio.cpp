// Device-memory priorities: render targets high, textures in use normal,
// texture blocks no recent frame touched low. A background thread walks the
// texture memory blocks and changes a block's priority only when its class
// changed since the previous pass.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/mem/vk_mem_knobs.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

namespace {

// Keeps Vulkan memory blocks at a priority that matches their recent use. A background thread
// wakes once per period and has the texture code pass its blocks to vk_mem_prio_apply, which
// classifies each one, compares it with the table of the previous pass and calls the driver only
// on a difference. Held blocks are reference-counted by other code through vk_mem_prio_hold and
// stay at normal priority when they would otherwise be cold. Prio::lock covers starting, stopping
// and waiting, while hold_lock covers the tables and the held list; where both are needed,
// Prio::lock is taken first.
struct Held {
    VkDeviceMemory mem;
    uint32_t n;
};
// The priority last chosen for a block. A null mem marks an empty slot, so zeroed memory is an
// empty table.
struct Applied {
    VkDeviceMemory mem;
    float prio;
};

// Held blocks and both tables, under hold_lock.
PlatMutex hold_lock;
Held* held;
uint32_t n_held, cap_held;

struct Prio {
    PlatMutex lock;
    PlatCond cv;
    PlatThread* thr;
    int stop;
    int dry;
    uint32_t period_ms;
    std::atomic<uint64_t> rounds{0};
    std::atomic<uint64_t> calls{0};
    // tab is the result of the last pass and tab2 the one being filled; both have n_tab slots.
    Applied* tab;
    Applied* tab2;
    uint32_t n_tab;
};
Prio g_prio;

// -1 until vk_mem_prio_mode first decides with a device present; then 0 off, 1 on, 2 A/B.
std::atomic<int> g_mode{-1};

// Multiplicative hash. The mask only works because n_tab is a power of two.
uint32_t slot_of(VkDeviceMemory m, uint32_t n_tab)
{
    uint64_t h = (uint64_t)(uintptr_t)m;
    return (uint32_t)((h * 0x9E3779B97F4A7C15ull) >> 32) & (n_tab - 1);
}

Applied* find(Applied* tab, uint32_t n_tab, VkDeviceMemory m)
{
    if (!tab)
        return nullptr;
    for (uint32_t i = slot_of(m, n_tab), k = 0; k < n_tab; i = (i + 1) & (n_tab - 1), k++) {
        if (tab[i].mem == m)
            return &tab[i];
        // Entries are never removed singly, so the first empty slot ends the probe chain.
        if (tab[i].mem == VK_NULL_HANDLE)
            return nullptr;
    }
    return nullptr;
}

// Inserts or overwrites. There is no bound on the loop: the table must have a free slot, which
// sizing it to twice the entries ensures.
void put(Applied* tab, uint32_t n_tab, VkDeviceMemory m, float prio)
{
    for (uint32_t i = slot_of(m, n_tab);; i = (i + 1) & (n_tab - 1))
        if (tab[i].mem == VK_NULL_HANDLE || tab[i].mem == m) {
            tab[i] = {m, prio};
            return;
        }
}

Applied* table_new(uint32_t n)
{
    auto* t = (Applied*)calloc(n, sizeof(Applied));
    if (!t)
        rt_fatal("vk: out of memory for the memory priority table");
    return t;
}

// Both tables hold at least `need` entries (hold_lock held).
void tables_fit(uint32_t need)
{
    // Doubling from 256 keeps the size a power of two, e.g. a need of 600 gives 1024.
    uint32_t n = g_prio.n_tab ? g_prio.n_tab : 256;
    while (n < need)
        n *= 2;
    if (n == g_prio.n_tab && g_prio.tab && g_prio.tab2)
        return;
    // The old entries are rehashed because slots depend on the size; without them every block
    // would look new. tab2 needs no copy, as each pass clears it first.
    Applied* t = table_new(n);
    if (g_prio.tab)
        for (uint32_t i = 0; i < g_prio.n_tab; i++)
            if (g_prio.tab[i].mem != VK_NULL_HANDLE)
                put(t, n, g_prio.tab[i].mem, g_prio.tab[i].prio);
    free(g_prio.tab);
    free(g_prio.tab2);
    g_prio.tab = t;
    g_prio.tab2 = table_new(n);
    g_prio.n_tab = n;
}

Held* held_find(VkDeviceMemory m)
{
    for (uint32_t i = 0; i < n_held; i++)
        if (held[i].mem == m)
            return &held[i];
    return nullptr;
}

void visit(VkPrioRound* r, const VkMemDev* d, VkDeviceMemory mem, uint64_t bytes, int place, int hot, int is_held)
{
    int cls;
    float prio;
    if (place == 2) {
        cls = 0;
        prio = r->on ? 0.9f : 0.5f;
    } else if (place == 1) {
        cls = hot || is_held ? 1 : 2;
        prio = cls == 2 && r->on ? 0.2f : 0.5f;
    } else {
        cls = hot ? 1 : 2;
        prio = 0.5f;
    }
    r->n[cls]++;
    r->bytes[cls] += bytes;
    Applied* a = find(g_prio.tab, g_prio.n_tab, mem);
    // Exact float comparison works here, since both sides come from the same few literals. A block
    // not in the table is set even when its priority is 0.5.
    if (!a || a->prio != prio) {
        if (!r->dry && d && d->set_memory_priority)
            d->set_memory_priority(d->device, mem, prio);
        r->calls++;
    }
    // Recorded in a dry run too, so a change is counted once and not again on every pass.
    put(g_prio.tab2, g_prio.n_tab, mem, prio);
}

void prio_main(void*)
{
    plat_thread_background();
    uint64_t last_log = plat_now_ns();
    plat_mutex_lock(&g_prio.lock);
    for (;;) {
        // A fixed deadline: an early wake-up waits only for the remainder. The first pass
        // therefore comes one full period after the start.
        uint64_t until = plat_now_ns() + (uint64_t)g_prio.period_ms * 1000000ull;
        while (!g_prio.stop) {
            uint64_t now = plat_now_ns();
            if (now >= until)
                break;
            plat_cond_wait_ns(&g_prio.cv, &g_prio.lock, until - now);
        }
        if (g_prio.stop)
            break;
        int dry = g_prio.dry;
        // Released during the walk so that vk_mem_prio_stop can set its flag meanwhile; its join
        // still waits for the walk to end.
        plat_mutex_unlock(&g_prio.lock);

        int mode = vk_mem_prio_mode();
        VkPrioRound r{};
        // The A/B side is read once, so a whole round uses one side. A flip shows up as changes,
        // e.g. cold blocks going from 0.2 to 0.5.
        r.on = mode == 1 || (mode == 2 && rt_ab());
        r.dry = dry;
        uint64_t t0 = plat_now_ns();
        vk_mem_hooks().tex.mem_blocks(vk_mem_prio_apply, &r, 4096);
        double ms = (double)(plat_now_ns() - t0) / 1e6;
        g_prio.rounds.fetch_add(1);
        g_prio.calls.fetch_add(r.calls);
        uint64_t now = plat_now_ns();
        // Quiet rounds log at most once a minute.
        if (r.calls || now - last_log >= 60ull * 1000000000ull) {
            last_log = now;
            rt_log("mem: prio: reserve %u blocks %.0f MiB, texture pool used %u %.0f MiB, cold %u %.0f MiB; %u %s; "
                   "walk %.2f ms (tex_lock wait included)%s",
                   r.n[0], (double)r.bytes[0] / 1048576.0, r.n[1], (double)r.bytes[1] / 1048576.0, r.n[2],
                   (double)r.bytes[2] / 1048576.0, r.calls,
                   dry ? "would change (QELT_VK_MEM_PRIORITY_DRY)" : "changed", ms,
                   mode == 2 ? (r.on ? ", A/B side B (on)" : ", A/B side A (all 0.5)") : "");
        }
        plat_mutex_lock(&g_prio.lock);
    }
    plat_mutex_unlock(&g_prio.lock);
}

} // namespace

// Unset, empty and unknown values all mean 1. The value is parsed before the device check, so a
// bad one is logged even where the result is 0.
int vk_mem_prio_parse(const char* v, int has_priority, int has_pageable)
{
    int r = 1;
    if (!v || !*v || strcmp(v, "1") == 0)
        r = 1;
    else if (strcmp(v, "0") == 0)
        r = 0;
    else if (strcmp(v, "ab") == 0)
        r = 2;
    else
        rt_log("vk: QELT_VK_MEM_PRIORITY=%s is not 0, 1 or ab: default used", v);
    if (!has_priority)
        return 0;
    if (r == 2 && !has_pageable) {
        rt_log("vk: QELT_VK_MEM_PRIORITY=ab needs VK_EXT_pageable_device_local_memory: on instead");
        return 1;
    }
    return r;
}

int vk_mem_prio_mode(void)
{
    const VkMemDev* d = vk_mem_dev();
    // Without a device the answer is 0 but is not stored, so a later call can still decide.
    if (!d)
        return 0;
    int m = g_mode.load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    int want = vk_mem_prio_parse(vk_mem_knobs().mem_priority.get(), d->has_memory_priority, d->has_pageable);
    int expected = -1;
    // If threads race here, the first stored value wins and all of them return it.
    g_mode.compare_exchange_strong(expected, want);
    return g_mode.load(std::memory_order_acquire);
}

// The same values as in visit, which works them out itself and also treats held blocks as hot.
float vk_mem_prio_block(int place, int hot, int on)
{
    if (place == 2)
        return on ? 0.9f : 0.5f;
    if (place == 1 && !hot)
        return on ? 0.2f : 0.5f;
    return 0.5f;
}

// Nonzero only for a discrete GPU with a positive count set by the user.
size_t vk_rt_reserve_max_blocks(int discrete, int set_by_user, int blocks)
{
    return discrete && set_by_user && blocks > 0 ? (size_t)blocks : 0;
}

// A discrete GPU needs the user's setting; others take any positive count. With 4 blocks not set
// by the user, the result is 0 on discrete and 4 elsewhere.
size_t vk_rt_reserve_min_blocks(int discrete, int set_by_user, int blocks)
{
    size_t b = blocks > 0 ? (size_t)blocks : 0;
    if (discrete)
        return set_by_user ? b : 0;
    return b;
}

// Counts holds per block: after two adds and one release the block is still held. Releasing an
// unknown block does nothing. The last release moves the final entry into the gap, so Held
// pointers and order do not outlive the lock.
void vk_mem_prio_hold(VkDeviceMemory mem, int add)
{
    plat_mutex_lock(&hold_lock);
    Held* h = held_find(mem);
    if (add) {
        if (!h) {
            if (n_held == cap_held) {
                uint32_t cap = cap_held ? cap_held * 2 : 16;
                auto* nh = (Held*)realloc(held, (size_t)cap * sizeof(Held));
                if (!nh)
                    rt_fatal("vk: out of memory for the held blocks");
                held = nh;
                cap_held = cap;
            }
            h = &held[n_held++];
            *h = {mem, 0};
        }
        h->n++;
    } else if (h && --h->n == 0) {
        *h = held[--n_held];
    }
    plat_mutex_unlock(&hold_lock);
}

void vk_mem_prio_apply(VkMemBlock* b, uint32_t n, void* arg)
{
    auto* r = (VkPrioRound*)arg;
    const VkMemDev* d = vk_mem_dev();
    plat_mutex_lock(&hold_lock);
    // Twice the possible entries, so tables stay at most half full: 100 blocks and 20 held need
    // 240, hence 256 slots. The sum is 64-bit so that doubling cannot wrap.
    uint64_t need = 2ull * ((uint64_t)n + n_held);
    tables_fit(need > 0x80000000ull ? 0x80000000u : (uint32_t)need);
    memset(g_prio.tab2, 0, (size_t)g_prio.n_tab * sizeof(Applied));
    for (uint32_t i = 0; i < n; i++)
        visit(r, d, b[i].mem, b[i].bytes, b[i].place, b[i].hot, held_find(b[i].mem) != nullptr);
    // Held blocks the walk did not deliver are visited as in use, with 0 bytes so the totals are
    // unaffected. Looking in tab2 first keeps a delivered block from being visited twice.
    for (uint32_t i = 0; i < n_held; i++)
        if (!find(g_prio.tab2, g_prio.n_tab, held[i].mem))
            visit(r, d, held[i].mem, 0, 1, 1, 1);
    // The new table replaces the old one whole, so a block absent from this call is forgotten and
    // set afresh if it returns.
    Applied* t = g_prio.tab;
    g_prio.tab = g_prio.tab2;
    g_prio.tab2 = t;
    plat_mutex_unlock(&hold_lock);
}

void vk_mem_prio_start(void) { vk_mem_prio_start_ms(5000); }

// Does nothing if a thread already runs, whose period then stays as it was; 0 ms means 5000.
void vk_mem_prio_start_ms(uint32_t ms)
{
    const VkMemDev* d = vk_mem_dev();
    if (!d || !d->set_memory_priority || vk_mem_prio_mode() == 0) {
        rt_log("vk: memory priorities: no thread, they stay as allocated");
        return;
    }
    plat_mutex_lock(&g_prio.lock);
    if (g_prio.thr) {
        plat_mutex_unlock(&g_prio.lock);
        return;
    }
    g_prio.stop = 0;
    g_prio.dry = vk_mem_knobs().mem_priority_dry;
    g_prio.period_ms = ms ? ms : 5000;
    // A new device: what the last one was told means nothing for its blocks.
    plat_mutex_lock(&hold_lock);
    if (g_prio.tab)
        memset(g_prio.tab, 0, (size_t)g_prio.n_tab * sizeof(Applied));
    plat_mutex_unlock(&hold_lock);
    // Created with the lock held, so the thread cannot read the settings before this function is
    // done with them.
    g_prio.thr = plat_thread_new(prio_main, nullptr, "vk mem prio");
    int ok = g_prio.thr != nullptr;
    int dry = g_prio.dry;
    plat_mutex_unlock(&g_prio.lock);
    if (ok)
        rt_log("vk: memory priorities: a thread every %u ms sets them as textures are used%s", ms ? ms : 5000,
               dry ? " (QELT_VK_MEM_PRIORITY_DRY: counted, not set)" : "");
    else
        rt_log("vk: memory priorities: no thread, they stay as allocated");
}

void vk_mem_prio_stop(void)
{
    plat_mutex_lock(&g_prio.lock);
    // Taking the pointer under the lock lets only one caller join; a second stop finds null.
    PlatThread* t = g_prio.thr;
    g_prio.thr = nullptr;
    g_prio.stop = 1;
    plat_cond_broadcast(&g_prio.cv);
    plat_mutex_unlock(&g_prio.lock);
    // Joined after unlocking, because the thread needs the lock to see the flag and leave.
    if (t)
        plat_thread_join(t);
}

// Either pointer may be null. The two loads are separate, so a round ending between them can
// appear in only one; dry-run changes count as calls.
void vk_mem_prio_counts(uint64_t* rounds, uint64_t* calls)
{
    if (rounds)
        *rounds = g_prio.rounds.load();
    if (calls)
        *calls = g_prio.calls.load();
}
