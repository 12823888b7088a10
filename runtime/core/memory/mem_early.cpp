// The early-read watch: guest pages a submission's GPU work writes stay
// inaccessible until touched; a guest read of bytes the GPU has not produced
// yet waits for the writing submission.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem_internal.h"

int mem_fence_early;
uint64_t mem_early_rel;
int64_t mem_early_pages;

namespace {

struct WMask {
    uint64_t f[2], m[2];
};

int g_on = -1;
int g_setting = 3;
uint64_t* meta;
uint64_t* gpu_wrote;
uint64_t* lastf;
uint64_t* prevf;
WMask* wmask;
PlatMutex wm_lock;
MemFenceDoneFn f_done;
MemFenceWaitFn f_wait;
MemFenceQueuedFn f_queued;

// Interval counters, reset by mem_early_log.
int64_t kind_n[6][4];  // early reads, early writes, late touches, the runtime's own
int64_t waits, wait_ns, range_skips, pieces[4];
uint64_t n_timeouts, n_refused;
int slow_logs;

thread_local int gpu_locks;  // submission or completion locks this thread holds
thread_local uint64_t wq_page;

const char* const kind_name[6] = {"counter", "copy", "texture to buffer", "clear", "storage buffer", "uniform update"};

int knob_on(const char* name, const char* def)
{
    int k = rt_knob(name, def);
    return k == 1 || (k == 2 && rt_ab() == 1) || (k == 3 && rt_ab() == 0);
}

uint64_t piece_mask(uint64_t page, uint64_t a, uint64_t end)
{
    uint64_t lo = a > page ? a - page : 0, hi = end < page + MEM_PAGE ? end - page : MEM_PAGE;
    if (hi <= lo)
        return 0;
    uint64_t first = lo >> 6, last = (hi - 1) >> 6;
    return (last == 63 ? ~0ull : ((1ull << (last + 1)) - 1)) & ~((1ull << first) - 1);
}

uint64_t done_now(void) { return f_done ? f_done() : 0; }

// Whether the writer `fence` writes the piece of the page: 1 yes, 0 no, -1 unknown.
int writes_piece(uint64_t page, uint64_t fence, uint64_t bit)
{
    uint64_t bits = 0;
    if (mem_early_sub_bits(page, fence, &bits))
        return (bits & bit) != 0;
    if (!wmask)
        return -1;
    plat_mutex_lock(&wm_lock);
    const WMask& w = wmask[page >> 12];
    int r = w.f[0] == fence ? (w.m[0] & bit) != 0 : w.f[1] == fence ? (w.m[1] & bit) != 0 : -1;
    plat_mutex_unlock(&wm_lock);
    return r;
}

void restore_locked(uint64_t page)
{
    uint64_t m = meta[page >> 12];
    int prot = (int)(m & 15);
    if (prot == 15)
        prot = mem_frozen_block(page & ~(MEM_BLOCK - 1)) ? 1 : 2;
    if (!plat_mem_protect(page, MEM_PAGE, prot))
        rt_fatal("memory: early-read watch: page %#llx kept no access", (unsigned long long)page);
    trap_set(page, 0);
    mem_early_pages--;
}

} // namespace

void mem_gpu_lock_enter(void) { gpu_locks++; }
void mem_gpu_lock_leave(void) { gpu_locks--; }
uint64_t mem_early_timeouts(void) { return __atomic_load_n(&n_timeouts, __ATOMIC_RELAXED); }
uint64_t mem_early_refused(void) { return __atomic_load_n(&n_refused, __ATOMIC_RELAXED); }

int mem_early_on(void)
{
    int v = __atomic_load_n(&g_on, __ATOMIC_ACQUIRE);
    if (v >= 0)
        return v;
    const char* s = cfg_get("QELT_EARLY_READ");
    int set = 3;
    if (s && *s) {
        char* end = nullptr;
        long l = strtol(s, &end, 10);
        if (*end || l < 0 || l > 3)
            rt_log("mem: QELT_EARLY_READ=%s is not 0-3: %d", s, 3);
        else
            set = (int)l;
    }
    g_setting = set;
    int r = 0;
    if (set && mem_watch_init()) {
        meta = (uint64_t*)plat_mem_alloc_lazy(MEM_NPAGES * 8);
        gpu_wrote = (uint64_t*)plat_mem_alloc_lazy(MEM_NPAGES * 8);
        lastf = (uint64_t*)plat_mem_alloc_lazy(MEM_NPAGES * 8);
        prevf = (uint64_t*)plat_mem_alloc_lazy(MEM_NPAGES * 8);
        wmask = (WMask*)plat_mem_alloc_lazy(MEM_NPAGES * sizeof(WMask));
        if (!meta || !gpu_wrote || !lastf || !prevf || !wmask) {
            rt_log("mem: early-read watch off: its page tables could not be reserved");
        } else {
            rt_log("mem: early-read watch on (QELT_EARLY_READ=%d): what a submit's GPU work writes is watched until "
                   "touched%s",
                   set, set == 2   ? "; an early read of bytes the GPU writes waits for that submit"
                        : set == 3 ? "; an early read waits for the previous submit writing them"
                                   : "");
            r = 1;
        }
    }
    __atomic_store_n(&g_on, r, __ATOMIC_RELEASE);
    return r;
}

int mem_early_waits(void) { return mem_early_on() && g_setting >= 2; }

void mem_early_set_done(MemFenceDoneFn done, MemFenceWaitFn wait, MemFenceQueuedFn queued)
{
    f_done = done, f_wait = wait, f_queued = queued;
}

void mem_early_watch(uint64_t a, uint64_t n, uint64_t fence, int kind)
{
    if (!n || !mem_early_on() || !mem_watched(a, n))
        return;
    uint64_t done = g_setting == 3 && f_done && knob_on("EARLY_READ_SKIP", "1") ? f_done() : 0;
    plat_mutex_lock(&frz_lock);
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < a + n; p += MEM_PAGE) {
        uint64_t i = p >> 12;
        if (lastf[i] != fence) {
            prevf[i] = lastf[i];
            lastf[i] = fence;
        }
        if (done && prevf[i] <= done && !mem_fence_early)
            continue;
        uint8_t b = trap_byte(p);
        if (b == TRAP_READ)
            continue;
        if (b == TRAP_SPILL)
            mem_spill_fill_locked(p, 2);
        else if (b == TRAP_BASE)
            mem_base_fill_locked(p);
        if (g_setting >= 2 && !gpu_wrote[i])
            continue;
        if (trap_byte(p) == TRAP_EARLY) {
            meta[i] = (fence << 8) | (meta[i] & 0xff);
            continue;
        }
        uint64_t end;
        int st = plat_mem_state(p, p + MEM_PAGE, &end);
        if (st != 1 && st != 2)
            continue;
        int restore = st == 2 || mem_frozen_block(p & ~(MEM_BLOCK - 1)) ? 15 : 1;
        trap_set(p, TRAP_EARLY);
        meta[i] = (fence << 8) | ((uint64_t)(kind & 15) << 4) | (uint64_t)restore;
        if (!plat_mem_protect(p, MEM_PAGE, 0))
            trap_set(p, 0);
        else
            mem_early_pages++;
    }
    plat_mutex_unlock(&frz_lock);
}

void mem_early_gpu_wrote(uint64_t a, uint64_t n, uint64_t fence)
{
    if (!n || a >= MEM_TOP || !mem_early_on())
        return;
    uint64_t end = a + n > MEM_TOP || a + n < a ? MEM_TOP : a + n;
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < end; p += MEM_PAGE) {
        uint64_t m = piece_mask(p, a, end), i = p >> 12;
        __atomic_fetch_or(&gpu_wrote[i], m, __ATOMIC_RELAXED);
        if (!fence)
            continue;
        plat_mutex_lock(&wm_lock);
        WMask& w = wmask[i];
        if (fence == w.f[0]) {
            w.m[0] |= m;
        } else if (fence > w.f[0]) {
            w.f[1] = w.f[0], w.m[1] = w.m[0];
            w.f[0] = fence, w.m[0] = m;
        }
        plat_mutex_unlock(&wm_lock);
    }
}

uint64_t mem_early_release_locked(uint64_t a, int access)
{
    uint64_t page = a & ~(MEM_PAGE - 1), i = page >> 12;
    if (trap_byte(page) != TRAP_EARLY)
        return 0;
    restore_locked(page);
    if (!access)
        return 0;
    uint64_t m = meta[i];
    int kind = (int)((m >> 4) & 15);
    if (kind > 5)
        return 0;
    uint64_t done = done_now(), writer = m >> 8;
    int guest = mem_on_guest_thread(), write = plat_fault_write;
    kind_n[kind][!guest ? 3 : done >= writer ? 2 : write ? 1 : 0]++;
    uint64_t bit = 1ull << ((a & (MEM_PAGE - 1)) >> 6);
    if (!guest || write || g_setting < 2 || done >= writer || !(gpu_wrote[i] & bit))
        return 0;
    wq_page = page;
    if (g_setting == 2)
        return writer;
    uint64_t fence = prevf[i] > done ? prevf[i] : 0;
    if (mem_fence_early && lastf[i] > done && mem_early_rel >= lastf[i])
        fence = lastf[i];
    if (fence) {
        int w = writes_piece(page, fence, bit);
        pieces[w < 0 ? 2 : w ? 0 : 1]++;
        if (w == 0 && knob_on("EARLY_READ_RANGE", "1"))
            return 0;
    }
    if (fence && knob_on("EARLY_READ_DRY", "0"))
        return 0;
    return fence;
}

void mem_early_wait(uint64_t fence)
{
    // A thread that holds a submission or completion lock would wait for work
    // that needs that lock to complete: never wait there.
    if (gpu_locks > 0) {
        uint64_t k = __atomic_fetch_add(&n_refused, 1, __ATOMIC_RELAXED);
        if (k < 4)
            rt_log("memory: early-read wait for fence %llu refused: this thread holds a GPU submission or "
                   "completion lock",
                   (unsigned long long)fence);
        return;
    }
    uint64_t t0 = plat_now_ns();
    if (!mem_early_part_wait(wq_page, fence, f_done, f_wait) && f_wait && !f_wait(fence, 500000000))
        __atomic_fetch_add(&n_timeouts, 1, __ATOMIC_RELAXED);
    uint64_t ns = plat_now_ns() - t0;
    __atomic_fetch_add(&waits, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&wait_ns, (int64_t)ns, __ATOMIC_RELAXED);
    if (ns > 1000000 && __atomic_fetch_add(&slow_logs, 1, __ATOMIC_RELAXED) < 60)
        rt_log("mem: early-read wait %.1f ms: page %#llx for fence %llu (GPU at %llu)", ns / 1e6,
               (unsigned long long)wq_page, (unsigned long long)fence, (unsigned long long)done_now());
}

void mem_early_invalidate(uint64_t a, uint64_t n)
{
    if (g_setting != 3 || !mem_early_on() || !wmask || !knob_on("EARLY_READ_RANGE", "1") || !n ||
        !mem_watched(a, n) || !f_done)
        return;
    uint64_t done = f_done();
    plat_mutex_lock(&frz_lock);
    for (uint64_t p = a & ~(MEM_PAGE - 1); p < a + n; p += MEM_PAGE) {
        uint64_t i = p >> 12;
        if (trap_byte(p) != TRAP_EARLY)
            continue;
        uint64_t ws[2] = {prevf[i] > done ? prevf[i] : 0, mem_fence_early && lastf[i] > done ? lastf[i] : 0};
        if (!ws[0] && !ws[1])
            continue;
        uint64_t inv = piece_mask(p, a, a + n);
        bool keep = false;
        for (uint64_t w : ws) {
            if (!w || keep)
                continue;
            uint64_t bits = 0;
            int known = mem_early_sub_bits(p, w, &bits);
            if (!known) {
                plat_mutex_lock(&wm_lock);
                const WMask& m = wmask[i];
                known = m.f[0] == w || m.f[1] == w;
                bits = m.f[0] == w ? m.m[0] : m.m[1];
                plat_mutex_unlock(&wm_lock);
            }
            keep = !known || (bits & inv);
        }
        if (!keep) {
            restore_locked(p);
            range_skips++;
        }
    }
    plat_mutex_unlock(&frz_lock);
}

void mem_copy_out(uint8_t* dst, uint64_t a, uint64_t n)
{
    if (!mem_trapped_tab || !mem_early_pages || !mem_watched(a, n)) {
        memcpy(dst, (const void*)a, n);
        return;
    }
    for (uint64_t p = a; p < a + n;) {
        uint64_t e = (p & ~(MEM_PAGE - 1)) + MEM_PAGE;
        bool w = trap_byte(p) == TRAP_EARLY;
        while (e < a + n && (trap_byte(e) == TRAP_EARLY) == w)
            e += MEM_PAGE;
        if (e > a + n)
            e = a + n;
        if (!w || !plat_mem_peek(dst + (p - a), p, e - p))
            memcpy(dst + (p - a), (const void*)p, e - p);
        p = e;
    }
}

void mem_early_filled_locked(uint64_t) {}

void mem_early_log(uint64_t frame)
{
    if (!mem_early_on() || frame % 600 != 0)
        return;
    plat_mutex_lock(&frz_lock);
    char kinds[512] = "";
    size_t k = 0;
    for (int i = 0; i < 6; i++)
        if (kind_n[i][0] || kind_n[i][1] || kind_n[i][2] || kind_n[i][3])
            k += (size_t)snprintf(kinds + k, sizeof kinds - k, "; %s %lld early reads %lld early writes %lld late %lld runtime",
                                  kind_name[i], (long long)kind_n[i][0], (long long)kind_n[i][1],
                                  (long long)kind_n[i][2], (long long)kind_n[i][3]);
    rt_log("mem: early reads at frame %llu (%lld pages watched now)%s; waits %lld, %.1f ms in all; released by an "
           "invalidate of other bytes %lld; the waited writer writes the piece read %lld, not %lld, unknown %lld "
           "(known at its submit %lld); %s %lld, %s %lld, %s %lld",
           (unsigned long long)frame, (long long)mem_early_pages, k ? kinds : ": none", (long long)waits,
           wait_ns / 1e6, (long long)range_skips, (long long)pieces[0], (long long)pieces[1], (long long)pieces[2],
           (long long)pieces[3], "wait skipped", 0ll, "fill while its writer runs", 0ll,
           "write-back while its writer runs", 0ll);
    memset(kind_n, 0, sizeof kind_n);
    waits = wait_ns = range_skips = 0;
    memset(pieces, 0, sizeof pieces);
    plat_mutex_unlock(&frz_lock);
}
