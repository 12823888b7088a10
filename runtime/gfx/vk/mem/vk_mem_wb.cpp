// Write-back of GPU writes. The replay notes each guest range a submission's
// GPU work writes; the shadow sync of its part moves the notes into the
// pending table and takes their merge bases; at the submission's fence, on
// the completion thread, each range comes back into guest memory (merged by
// bytes against its base, trapped for reading, or copied) before the fence
// counts as done. The write-order page table holds back a submission that
// writes pages an earlier one wrote until that one's write-back is done. The
// "vk wb par" threads share large write-backs with the completion thread.
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "vk_mem_internal.h"

// ---- State ---------------------------------------------------------------------------

SRange* spend;
int nspend;
uint64_t s_part;
int n_want;
int n_mbase;
std::atomic<int> want_new;
uint64_t s_wb_bytes;
uint64_t (*wb_fence_seam)(void);

namespace {

struct SDone {
    uint64_t lo, hi, wb;
};

// New notes (touch_lock).
SRange* snew;
int nsnew, csnew;
int cspend;
// Retirements queued while shadow_lock was busy (sdone_lock).
PlatMutex sdone_lock;
SDone* sdone;
int nsdone, csdone;
std::atomic<int32_t> sdone_n;

int merge_mode = -1;
int wb_order = -1;   // knob mode; 0 also when the page table could not be had
PlatMutex wb_init_lock;
constexpr uint64_t kDirSlots = 0x40000, kLeafSlots = 512, kOrderTop = 1ull << 39;
uint64_t** wb_dir;
std::atomic<uint64_t> wb_need;
std::atomic<int> leaf_oom_logged;

const char* mode_words(int mode)
{
    return mode == 2 ? "in the B blocks" : mode == 3 ? "in the A blocks" : mode ? "on" : "off";
}

template <typename T>
void grow(T** p, int* cap, int need)
{
    while (need > *cap)
        vk_mem_grow((void**)p, cap, sizeof(T));
}

// The record whose range holds all of [lo, hi). pool_lock held.
PoolRec* rec_holding(uint64_t lo, uint64_t hi)
{
    if (hi <= lo)
        return nullptr;
    const pidx_ent* e = pidx_find(&pool_index, (uintptr_t)lo, hi - lo);
    return e ? (PoolRec*)e->buf : nullptr;
}

void merge_read(void)
{
    if (std::atomic_ref(merge_mode).load(std::memory_order_acquire) >= 0)
        return;
    int m = vk_mem_knobs().shadow_merge;
    int old = -1;
    if (std::atomic_ref(merge_mode).compare_exchange_strong(old, m, std::memory_order_acq_rel,
                                                            std::memory_order_acquire))
        rt_log("mem: shadow merged by bytes %s (QELT_SHADOW_MERGE)", mode_words(m));
}

// The write order's knob, decided once per device, and its page table, made
// at the first device that orders.
int order_mode(void)
{
    int m = std::atomic_ref(wb_order).load(std::memory_order_acquire);
    if (m >= 0)
        return m;
    plat_mutex_lock(&wb_init_lock);
    m = wb_order;
    if (m < 0) {
        m = vk_mem_knobs().wb_order;
        const char* words = mode_words(m);
        if (m && !wb_dir) {
            wb_dir = (uint64_t**)calloc(kDirSlots, sizeof *wb_dir);
            if (!wb_dir) {
                m = 0;
                words = "off: no memory for its page table";
            }
        }
        rt_log("mem: a submission writing bytes of an earlier one waits for its write-back %s (QELT_WB_ORDER)", words);
        std::atomic_ref(wb_order).store(m, std::memory_order_release);
    }
    plat_mutex_unlock(&wb_init_lock);
    return m;
}

// Each page of [addr, end) now belongs to fence; raises wb_need to the latest
// earlier writer of any of them.
void order_note(uint64_t addr, uint64_t end, uint64_t fence)
{
    int m = order_mode();
    if (!m || !fence || end > kOrderTop)
        return;
    uint64_t need = 0;
    for (uint64_t p = addr >> 12, last = (end - 1) >> 12; p <= last; p++) {
        uint64_t** slot = &wb_dir[p / kLeafSlots];
        uint64_t* leaf = std::atomic_ref(*slot).load(std::memory_order_acquire);
        if (!leaf) {
            uint64_t* mine = (uint64_t*)calloc(kLeafSlots, sizeof *mine);
            if (!mine) {
                if (!leaf_oom_logged.exchange(1, std::memory_order_relaxed))
                    rt_log("mem: QELT_WB_ORDER: out of memory for a page table; some pages go unordered");
                continue;
            }
            uint64_t* expect = nullptr;
            if (std::atomic_ref(*slot).compare_exchange_strong(expect, mine, std::memory_order_acq_rel,
                                                               std::memory_order_acquire)) {
                leaf = mine;
            } else {
                free(mine);
                leaf = expect;
            }
        }
        uint64_t old = std::atomic_ref(leaf[p % kLeafSlots]).exchange(fence, std::memory_order_acq_rel);
        if (old < fence && old > need)
            need = old;
    }
    if (!need || !rt_knob_now(m))
        return;
    uint64_t cur = wb_need.load(std::memory_order_relaxed);
    while (cur < need && !wb_need.compare_exchange_weak(cur, need, std::memory_order_acq_rel,
                                                        std::memory_order_relaxed)) {
    }
}

// The pending entry with exactly [lo, hi) and the lowest fence, or -1.
// shadow_lock held.
int find_pending(uint64_t lo, uint64_t hi)
{
    int k = -1;
    for (int i = 0; i < nspend; i++)
        if (spend[i].lo == lo && spend[i].hi == hi && (k < 0 || spend[i].fence < spend[k].fence))
            k = i;
    return k;
}

// Removes that entry, freeing what base it still holds. shadow_lock held.
void retire(uint64_t lo, uint64_t hi, uint64_t bytes)
{
    int k = find_pending(lo, hi);
    if (k >= 0) {
        SRange& e = spend[k];
        if (e.lazy || e.mbase)
            n_mbase--;
        if (e.lazy)
            lazy_free(e.lazy);
        else
            free(e.mbase);
        free(e.dbase);
        spend[k] = spend[--nspend];
    }
    s_wb_bytes += bytes;
}

}  // namespace

// ---- Notes and the pending table ------------------------------------------------------

uint64_t wb_recording_fence(void)
{
    uint64_t (*seam)(void) = std::atomic_ref(wb_fence_seam).load(std::memory_order_acquire);
    return seam ? seam() : vk_mem_hooks().exec.recording_fence();
}

void vk_mem_gpu_pending(uint64_t addr, uint64_t size)
{
    uint64_t fence = wb_recording_fence();
    mem_early_gpu_wrote(addr, size, fence);
    if (!size || !std::atomic_ref(shadow_live).load(std::memory_order_acquire))
        return;
    uint8_t* dbase = lost_base(addr, size);
    merge_read();
    uint64_t end = addr + size;
    PoolRec* r = nullptr;
    int merge = 0;
    if (rt_knob_now(merge_mode) && end > addr) {
        plat_mutex_lock_shared(&pool_lock);
        r = rec_holding(addr, end);
        merge = r && r->smap;
        plat_mutex_unlock_shared(&pool_lock);
        // A record without a shadow is never looked at again; keeping it could
        // leave a pointer to a record finalized meanwhile.
        if (!merge)
            r = nullptr;
    }
    if (merge)
        order_note(addr, end, fence);
    SRange e{};
    e.lo = addr;
    e.hi = end;
    e.fence = fence;
    e.pool = r;
    e.merge = (uint8_t)merge;
    e.dbase = dbase;
    e.tnote = plat_now_ns();
    plat_mutex_lock(&touch_lock);
    e.part = s_part;
    grow(&snew, &csnew, nsnew + 1);
    snew[nsnew] = e;
    std::atomic_ref(nsnew).store(nsnew + 1, std::memory_order_release);
    if (merge && !want_new.load(std::memory_order_acquire) && shadow_early_live()) {
        want_new.store(1, std::memory_order_release);
        plat_cond_signal(&touch_cv);
    }
    plat_mutex_unlock(&touch_lock);
}

void spend_take_locked(void)
{
    if (!nsnew)
        return;
    grow(&spend, &cspend, nspend + nsnew);
    for (int i = 0; i < nsnew; i++) {
        spend[nspend++] = snew[i];
        n_want += snew[i].merge;
    }
    std::atomic_ref(nsnew).store(0, std::memory_order_release);
}

void spend_take(void)
{
    if (!std::atomic_ref(nsnew).load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&touch_lock);
    spend_take_locked();
    plat_mutex_unlock(&touch_lock);
}

void sdone_drain(void)
{
    spend_take();
    if (!sdone_n.load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&sdone_lock);
    for (int i = 0; i < nsdone; i++)
        retire(sdone[i].lo, sdone[i].hi, sdone[i].wb);
    nsdone = 0;
    sdone_n.store(0, std::memory_order_release);
    plat_mutex_unlock(&sdone_lock);
}

void wback_reset(void)
{
    plat_mutex_lock(&sdone_lock);
    plat_mutex_lock(&touch_lock);
    // Entries whose write-back never came still own their bases: a lazy one
    // also keeps its guest pages base-trapped and its registry slot.
    for (int i = 0; i < nsnew; i++)
        free(snew[i].dbase);
    for (int i = 0; i < nspend; i++) {
        SRange& e = spend[i];
        if (e.lazy)
            lazy_free(e.lazy);
        else
            free(e.mbase);
        free(e.dbase);
    }
    std::atomic_ref(nsnew).store(0, std::memory_order_release);
    nspend = 0;
    nsdone = 0;
    sdone_n.store(0, std::memory_order_release);
    n_want = 0;
    n_mbase = 0;
    want_new.store(0, std::memory_order_release);
    plat_mutex_unlock(&touch_lock);
    plat_mutex_unlock(&sdone_lock);
    // The next device reads the merge and order settings again (the order's
    // page table is kept: the fences in it are done).
    std::atomic_ref(merge_mode).store(-1, std::memory_order_release);
    plat_mutex_lock(&wb_init_lock);
    std::atomic_ref(wb_order).store(-1, std::memory_order_release);
    plat_mutex_unlock(&wb_init_lock);
}

int wb_merge_on(void)
{
    int m = std::atomic_ref(merge_mode).load(std::memory_order_acquire);
    return m > 0 && rt_knob_now(m);
}

int vk_mem_gpu_may_write(uint64_t addr, uint64_t size)
{
    if (!std::atomic_ref(shadow_live).load(std::memory_order_acquire))
        return 1;
    uint64_t end = addr + size < addr ? UINT64_MAX : addr + size;
    plat_mutex_lock(&shadow_lock);
    sdone_drain();
    int any = 0;
    for (int i = 0; i < nspend && !any; i++)
        any = spend[i].lo < end && addr < spend[i].hi;
    plat_mutex_unlock(&shadow_lock);
    return any;
}

uint64_t vk_mem_wb_need_take(uint64_t fence)
{
    uint64_t w = wb_need.exchange(0, std::memory_order_acq_rel);
    return w < fence ? w : 0;
}

// ---- The write-back at the fence -------------------------------------------------------

void vk_gpu_written(uint64_t addr, uint64_t size)
{
    if (!size || !std::atomic_ref(shadow_live).load(std::memory_order_acquire)) {
        vk_gpu_written_stamp(addr, size);
        return;
    }
    uint64_t end = addr + size;
    plat_mutex_lock_shared(&pool_lock);
    PoolRec* r = end > addr ? rec_holding(addr, end) : nullptr;
    uint64_t bytes = 0;
    if (r && r->smap && addr >= r->import_lo && end <= r->import_hi) {
        const uint8_t* s = r->smap + (addr - r->import_lo);
        shadow_inval(r, addr, end);
        uint8_t* mbase = nullptr;
        uint8_t* dbase = nullptr;
        LazyBase* lazy = nullptr;
        uint64_t efence = 0;
        const char* event;
        if (std::atomic_ref(n_mbase).load(std::memory_order_acquire) || std::atomic_ref(lost_on).load(std::memory_order_relaxed) >= 2 ||
            std::atomic_ref(watch_hi).load(std::memory_order_relaxed)) {
            plat_mutex_lock(&shadow_lock);
            spend_take();
            int k = find_pending(addr, end);
            if (k >= 0) {
                SRange& e = spend[k];
                mbase = e.mbase;
                lazy = e.lazy;
                dbase = e.dbase;
                efence = e.fence;
                e.mbase = nullptr;
                e.lazy = nullptr;
                e.dbase = nullptr;
                if (mbase || lazy)
                    n_mbase--;
            }
            plat_mutex_unlock(&shadow_lock);
        }
        if (mbase || lazy) {
            free(dbase);
            mem_early_wb_check(addr, size, efence);
            bytes = merge_back(addr, size, s, lazy ? lazy_buf(lazy) : mbase, lazy);
            if (lazy)
                lazy_free(lazy);
            else
                free(mbase);
            event = "write-back merged";
        } else {
            lost_writeback(addr, size, s, dbase);
            if (read_traps && mem_trap(addr, size, (uint64_t)(uintptr_t)s)) {
                bytes = 0;
                event = "write-back trapped";
            } else {
                mem_thaw(addr, size);
                memcpy((void*)(uintptr_t)addr, s, size);
                bytes = size;
                event = "write-back copied";
            }
        }
        vk_pool_diag_note(r->flags, 2, bytes);
        watch_event(event, addr, end, efence, bytes);
    }
    int defer = rt_knob_now(wb_defer);
    if (defer && !plat_mutex_trylock(&shadow_lock)) {
        plat_mutex_lock(&sdone_lock);
        grow(&sdone, &csdone, nsdone + 1);
        sdone[nsdone++] = SDone{addr, end, bytes};
        sdone_n.store(1, std::memory_order_release);
        plat_mutex_unlock(&sdone_lock);
        plat_mutex_unlock_shared(&pool_lock);
        vk_gpu_written_stamp(addr, size);
        return;
    }
    if (!defer)
        plat_mutex_lock(&shadow_lock);
    sdone_drain();
    retire(addr, end, bytes);
    plat_mutex_unlock(&shadow_lock);
    plat_mutex_unlock_shared(&pool_lock);
    vk_gpu_written_stamp(addr, size);
}

// ---- Parallel workers ------------------------------------------------------------------

namespace {

struct WpJob {
    void (*fn)(void* ctx, int i);
    void* ctx;
    int n;
    std::atomic<int32_t> next;
    int active;
};

int wp_threads = -1;
int wp_ab;
PlatMutex wp_lock, wp_call;
PlatCond wp_work, wp_idle;
std::atomic<WpJob*> wp_job;   // the job on offer (wp_lock)
uint64_t wp_seq;   // publications so far (wp_lock); a job at the same address is still new
thread_local int wp_inside;
std::atomic<int64_t> wp_jobs, wp_items, wp_ns;   // parallel calls since the last line (wp_call)

constexpr uint64_t kSpinNs = 200000;

void run_items(WpJob* j)
{
    for (;;) {
        int i = j->next.fetch_add(1, std::memory_order_acq_rel);
        if (i >= j->n)
            return;
        j->fn(j->ctx, i);
    }
}

void worker_main(void*)
{
    wp_inside = 1;
    plat_mutex_lock(&wp_lock);
    for (;;) {
        WpJob* j = wp_job.load(std::memory_order_relaxed);
        if (j && j->next.load(std::memory_order_acquire) < j->n) {
            j->active++;
            plat_mutex_unlock(&wp_lock);
            run_items(j);
            plat_mutex_lock(&wp_lock);
            if (--j->active == 0)
                plat_cond_broadcast(&wp_idle);
            continue;
        }
        uint64_t seen = wp_seq;
        plat_mutex_unlock(&wp_lock);
        uint64_t t0 = plat_now_ns();
        while (std::atomic_ref(wp_seq).load(std::memory_order_acquire) == seen && plat_now_ns() - t0 < kSpinNs)
            __builtin_ia32_pause();
        plat_mutex_lock(&wp_lock);
        if (wp_seq == seen)
            plat_cond_wait(&wp_work, &wp_lock);
    }
}

void wp_decide(void)
{
    if (std::atomic_ref(wp_threads).load(std::memory_order_acquire) >= 0)
        return;
    plat_mutex_lock(&wp_lock);
    if (wp_threads < 0) {
        const VkMemKnobs& k = vk_mem_knobs();
        int want = k.wb_par, ab = k.wb_par_ab;
        if (want < 0) {
            uint64_t all = 0, first = 0;
            want = plat_cpu_cores(&all, &first) > 5 ? 4 : 0;
        }
        int started = 0;
        for (int i = 0; i < want; i++)
            started += plat_thread_new(worker_main, nullptr, "vk wb par") != nullptr;
        wp_ab = ab;
        rt_log("vk: fence write-backs on %d threads besides the completion thread%s (QELT_WB_PAR)", started,
               ab ? " in the B blocks" : "");
        std::atomic_ref(wp_threads).store(started, std::memory_order_release);
    }
    plat_mutex_unlock(&wp_lock);
}

}  // namespace

void wb_par_settings_read(void)
{
    // The workers started stay; whether they work only in the B blocks
    // follows the record, and the line's count starts again.
    plat_mutex_lock(&wp_call);
    if (std::atomic_ref(wp_threads).load(std::memory_order_acquire) >= 0)
        std::atomic_ref(wp_ab).store(vk_mem_knobs().wb_par_ab, std::memory_order_relaxed);
    wp_jobs.store(0, std::memory_order_relaxed);
    wp_items.store(0, std::memory_order_relaxed);
    wp_ns.store(0, std::memory_order_relaxed);
    plat_mutex_unlock(&wp_call);
}

int vk_wb_par_threads(void)
{
    wp_decide();
    if (std::atomic_ref(wp_ab).load(std::memory_order_relaxed) && !rt_ab())
        return 0;
    return wp_threads;
}

int vk_wb_par_inside(void) { return wp_inside; }

void vk_wb_par(int n, void (*fn)(void* ctx, int i), void* ctx)
{
    if (n < 1)
        return;
    if (n < 2 || wp_inside || vk_wb_par_threads() < 1 || !plat_mutex_trylock(&wp_call)) {
        for (int i = 0; i < n; i++)
            fn(ctx, i);
        return;
    }
    uint64_t t0 = plat_now_ns();
    WpJob j{fn, ctx, n, 0, 0};
    plat_mutex_lock(&wp_lock);
    wp_job.store(&j, std::memory_order_relaxed);
    std::atomic_ref(wp_seq).store(wp_seq + 1, std::memory_order_release);
    plat_cond_broadcast(&wp_work);
    plat_mutex_unlock(&wp_lock);
    wp_inside = 1;
    run_items(&j);
    wp_inside = 0;
    plat_mutex_lock(&wp_lock);
    while (j.active)
        plat_cond_wait(&wp_idle, &wp_lock);
    wp_job.store(nullptr, std::memory_order_relaxed);
    plat_mutex_unlock(&wp_lock);
    int64_t calls = wp_jobs.fetch_add(1, std::memory_order_relaxed) + 1;
    wp_items.fetch_add(n, std::memory_order_relaxed);
    wp_ns.fetch_add((int64_t)(plat_now_ns() - t0), std::memory_order_relaxed);
    if (calls >= 20000) {
        rt_log("vk: write-backs in parallel: 20000 jobs, %.1f items each, %.1f us each (QELT_WB_PAR)",
               wp_items.load(std::memory_order_relaxed) / (double)calls,
               wp_ns.load(std::memory_order_relaxed) / 1e3 / (double)calls);
        wp_jobs.store(0, std::memory_order_relaxed);
        wp_items.store(0, std::memory_order_relaxed);
        wp_ns.store(0, std::memory_order_relaxed);
    }
    plat_mutex_unlock(&wp_call);
}
