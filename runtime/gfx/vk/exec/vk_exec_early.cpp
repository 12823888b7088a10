// The guest writes of a submission and when they are final: a walk of the
// submission's ops (ahead of or alongside its replay) lists every guest range
// the ops write with the position of the last op writing it, so that a CPU
// read of a page may go ahead once the part of the submission that already
// ran holds the page's last write. Also the write-page trace of the replay.
//
// Threads: one walking thread fills a list (begin, ops, end); finality tests
// come from any thread (the submission thread at a part, GPU memory, guest
// threads waiting to read). Two lists take turns, each under its own lock:
// the walk of the next submission fills the other list while tests of the
// previous one still scan theirs, and reuses a list only after the tests
// scanning it have left (its lock taken exclusively). A test sees a list's
// entries only after the walk has ended (done, published under the lock).
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/memory/mem.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

#if defined(QELT_RACE_ANNOTATIONS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
// The platform's locks are futex words a race checker cannot see: each hold
// of a list's lock is announced to it (w: exclusive), and so are the counters
// that are plain atomics.
#define E_HG_ACQUIRED(m, w) ((void)(m))   // the platform's lock tells the checker itself
#define E_HG_RELEASED(m, w) ((void)(m))
#define E_HG_ATOMIC(p, n) ANNOTATE_BENIGN_RACE_SIZED(p, n, "atomic")
#else
#define E_HG_ACQUIRED(m, w) ((void)(m))
#define E_HG_RELEASED(m, w) ((void)(m))
#define E_HG_ATOMIC(p, n) ((void)(p))
#endif

namespace {

struct EWrite {
    uint64_t lo, hi;              // guest addresses, hi exclusive
    uint64_t pos;                 // op position of the last op writing the range
    uint32_t other;               // a write not by a shader's store (copy, clear, report)
};

// One submission's list. fence and done change only with m held exclusively;
// they are atomics as well so that a test of another fence can pass a list
// without its lock.
struct EList {
    PlatMutex m;
    std::atomic<uint64_t> fence;
    std::atomic<int> done;        // the walk of fence ended: e[0..n) is complete
    int lost;                     // the walker lost track of the stream (at the end)
    EWrite* e;
    int n, cap;
};

struct EState {
    int on;                       // the feature is on for the submission being walked
    uint64_t pos;                 // position of the op being walked
    NvnSubw* w;                   // made once, reused
    int cur;                      // the list being filled (-1 before the first begin)
    EList L[2];
};
EState early_state = {0, 0, nullptr, -1, {}};

// Statistics, reset when logged (every 600 submissions with the perf class).
std::atomic<uint64_t> c_subs, c_walk_ns, c_ops, c_writes, c_final, c_scan, c_final_ns;

struct HgInit {
    HgInit()
    {
        E_HG_ATOMIC(&c_subs, sizeof c_subs);
        E_HG_ATOMIC(&c_walk_ns, sizeof c_walk_ns);
        E_HG_ATOMIC(&c_ops, sizeof c_ops);
        E_HG_ATOMIC(&c_writes, sizeof c_writes);
        E_HG_ATOMIC(&c_final, sizeof c_final);
        E_HG_ATOMIC(&c_scan, sizeof c_scan);
        E_HG_ATOMIC(&c_final_ns, sizeof c_final_ns);
        for (EList& l : early_state.L) {
            E_HG_ATOMIC(&l.fence, sizeof l.fence);
            E_HG_ATOMIC(&l.done, sizeof l.done);
        }
    }
} hg_init;

bool perf(void) { return (rt_trace & RT_TRACE_PERF) != 0; }

void lock_x(EList* l)
{
    plat_mutex_lock(&l->m);
    E_HG_ACQUIRED(&l->m, 1);
}
void unlock_x(EList* l)
{
    E_HG_RELEASED(&l->m, 1);
    plat_mutex_unlock(&l->m);
}

void add(std::atomic<uint64_t>& c, uint64_t v) { c.fetch_add(v, std::memory_order_relaxed); }
uint64_t take(std::atomic<uint64_t>& c) { return c.exchange(0, std::memory_order_relaxed); }

// The walker's report of one write of n bytes at a by the op being walked.
void sink(void*, uint64_t a, uint64_t n, uint32_t other)
{
    EList* l = &early_state.L[early_state.cur];
    int from = l->n > 16 ? l->n - 16 : 0;
    for (int i = l->n - 1; i >= from; i--) {
        EWrite& w = l->e[i];
        if (w.lo == a && w.hi == a + n) {
            w.pos = early_state.pos;
            w.other |= other;
            return;
        }
    }
    if (l->n == l->cap) {
        // No test reads this list before its walk ends (done is 0), so the
        // entries may move without the lock.
        int cap = l->cap ? 2 * l->cap : 1024;
        EWrite* e = (EWrite*)realloc(l->e, (size_t)cap * sizeof(EWrite));
        if (!e)
            rt_fatal("vk: out of memory (early part writes)");
        l->e = e;
        l->cap = cap;
    }
    l->e[l->n++] = EWrite{a, a + n, early_state.pos, other};
}

void log_stats(void)
{
    const double subs = 600.0;
    uint64_t walk = take(c_walk_ns), ops = take(c_ops), writes = take(c_writes);
    uint64_t tests = take(c_final), scan = take(c_scan), fns = take(c_final_ns);
    rt_log("perf: early part per submission over 600: walk %.3f ms over %.0f ops, %.0f writes listed; final tests "
           "%.1f looking at %.0f writes, %.3f ms (QELT_EARLY_PART)",
           (double)walk / subs / 1e6, (double)ops / subs, (double)writes / subs, (double)tests / subs,
           (double)scan / subs, (double)fns / subs / 1e6);
}

}  // namespace

int (*vk_exec_early_on_seam)(void);

int vk_exec_early_wanted(void) { return vk_exec_early_on_seam ? vk_exec_early_on_seam() : mem_early_part_on() > 0; }

void vk_exec_early_begin(uint64_t fence)
{
    early_state.on = vk_exec_early_wanted();
    uint64_t k = c_subs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (perf() && k % 600 == 0)
        log_stats();
    if (early_state.cur >= 0)
        add(c_writes, (uint64_t)early_state.L[early_state.cur].n);
    if (early_state.cur >= 0 && early_state.L[early_state.cur].fence.load(std::memory_order_relaxed) == fence) {
        // The same submission walked again: its earlier list no longer answers.
        EList* p = &early_state.L[early_state.cur];
        lock_x(p);
        p->done.store(0, std::memory_order_relaxed);
        unlock_x(p);
    }
    // The other list: the previous submission's stays readable meanwhile.
    early_state.cur = early_state.cur < 0 ? 0 : early_state.cur ^ 1;
    EList* l = &early_state.L[early_state.cur];
    lock_x(l);
    l->done.store(0, std::memory_order_relaxed);
    l->fence.store(fence, std::memory_order_relaxed);
    l->n = 0;
    l->lost = 0;
    unlock_x(l);
    early_state.pos = 0;
    if (early_state.on) {
        if (!early_state.w)
            early_state.w = gfx_frontend()->subw_new(sink, nullptr);
        gfx_frontend()->subw_walk_begin(early_state.w);
    }
}

void vk_exec_early_op(const op_hdr* h, uint64_t pos)
{
    if (!early_state.on || early_state.cur < 0)
        return;
    uint64_t t0 = perf() ? plat_now_ns() : 0;
    early_state.pos = pos;
    gfx_frontend()->subw_walk_op(early_state.w, h->op, h + 1);
    if (t0) {
        add(c_walk_ns, plat_now_ns() - t0);
        add(c_ops, 1);
    }
}

void vk_exec_early_end(void)
{
    if (early_state.cur < 0)
        return;
    EList* l = &early_state.L[early_state.cur];
    lock_x(l);
    l->lost = early_state.on && gfx_frontend()->subw_walk_unknown(early_state.w);
    l->done.store(early_state.on, std::memory_order_release);
    unlock_x(l);
}

int vk_exec_early_final(uint64_t fence, uint64_t lo, uint64_t hi, uint64_t ops)
{
    add(c_final, 1);
    uint64_t t0 = perf() ? plat_now_ns() : 0;
    int r = 0;
    for (EList& l : early_state.L) {
        // Quick pass over a list of another fence or one still being walked.
        if (l.fence.load(std::memory_order_acquire) != fence || !l.done.load(std::memory_order_acquire))
            continue;
        plat_mutex_lock_shared(&l.m);
        E_HG_ACQUIRED(&l.m, 0);
        // Under the lock: the list cannot be begun again while it is scanned.
        if (l.fence.load(std::memory_order_relaxed) == fence && l.done.load(std::memory_order_relaxed) &&
            !l.lost) {
            r = 1;
            int i = 0;
            for (; i < l.n; i++) {
                const EWrite& w = l.e[i];
                if (lo < w.hi && w.lo < hi && (w.other || w.pos > ops)) {
                    r = 0;
                    i++;
                    break;
                }
            }
            add(c_scan, (uint64_t)i);
        }
        E_HG_RELEASED(&l.m, 0);
        plat_mutex_unlock_shared(&l.m);
        break;
    }
    if (t0)
        add(c_final_ns, plat_now_ns() - t0);
    return r;
}

// ---- The write-page trace ------------------------------------------------------------------

namespace {
std::atomic<int> wpage_left{64};
}

uint64_t vk_exec_wpage(void)
{
    return vk_exec_knobs().trace_wpage;
}

int vk_exec_wpage_hit(uint64_t want, uint64_t addr, uint64_t size)
{
    if (!want || !size)
        return 0;
    uint64_t page = want & ~4095ull, end = addr + size < addr ? ~0ull : addr + size;
    if (!(addr < page + 4096 && page < end))
        return 0;
    return want == page || (addr <= want && want < end);
}

void wpage_note(VkExec* ex, uint64_t addr, uint64_t size, const char* text)
{
    uint64_t want = vk_exec_wpage();
    if (!vk_exec_wpage_hit(want, addr, size))
        return;
    if (wpage_left.fetch_sub(1, std::memory_order_relaxed) <= 0)
        return;
    const prog_t* p = ex ? ex->prog : nullptr;
    rt_log("vk: written page %#llx: %s %#llx+%#llx by program %llu (stage 0 code %#llx, %u stages), submission %llu, "
           "frame %llu, op %llu",
           (unsigned long long)(want & ~4095ull), text, (unsigned long long)addr, (unsigned long long)size,
           (unsigned long long)(p ? p->serial : 0), (unsigned long long)(p && p->nstage ? p->sd[0].data : 0),
           p ? p->nstage : 0u, (unsigned long long)(ex ? ex->fence : 0),
           (unsigned long long)gfx_counters.frames.load(std::memory_order_relaxed),
           (unsigned long long)vk_exec_op_pos());
}
